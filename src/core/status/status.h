// core::Status: the error value of every fallible operation. A status is OK, or carries a
// canonical code, a message, the source locations at which it was created and passed on, and
// payloads keyed by type URL; when the process asks for it (StatusSavesStackTrace) each error
// also records the stack of the point where it was made.
//
// Representation: one word, `rep_`:
//   0                   OK
//   code * 4            an error with no message, locations or payloads (bits 0 and 1 clear)
//   kMovedFromRep (54)  the value a move leaves behind: INTERNAL, "Status accessed after move."
//   record address + 1  a shared, reference-counted status_internal::StatusRep (bit 0 set)
// OK and messageless errors never allocate; copies share the record; a record is changed only
// while no other status refers to it (copy on write).
//
// Thread safety: a status is a value. Distinct statuses, even copies sharing a record, may be used
// from different threads; one status object is changed by one thread at a time.
#ifndef CORE_STATUS_STATUS_H_
#define CORE_STATUS_STATUS_H_

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "core/status/internal/status_internal.h"
#include "core/strings/cord.h"
#include "core/types/source_location.h"
#include "core/types/span.h"

namespace core {

enum class StatusCode : int {
  kOk = 0,
  kCancelled = 1,
  kUnknown = 2,
  kInvalidArgument = 3,
  kDeadlineExceeded = 4,
  kNotFound = 5,
  kAlreadyExists = 6,
  kPermissionDenied = 7,
  kResourceExhausted = 8,
  kFailedPrecondition = 9,
  kAborted = 10,
  kOutOfRange = 11,
  kUnimplemented = 12,
  kInternal = 13,
  kUnavailable = 14,
  kDataLoss = 15,
  kUnauthenticated = 16,
};

// The printed name of a canonical code ("NOT_FOUND"); codes outside 0 to 16 print "UNKNOWN".
std::string_view StatusCodeToString(StatusCode code);

// What the text of a status includes beyond code and message (a bit set). The stack-trace
// section is printed whenever a status has one, whatever the mode.
enum class StatusToStringMode : int {
  kWithNoExtraData = 0,
  kWithPayload = 1 << 0,
  kWithSourceLocation = 1 << 1,
  kWithEverything = ~0,
};
constexpr StatusToStringMode operator&(StatusToStringMode a, StatusToStringMode b) {
  return static_cast<StatusToStringMode>(static_cast<int>(a) & static_cast<int>(b));
}
constexpr StatusToStringMode operator|(StatusToStringMode a, StatusToStringMode b) {
  return static_cast<StatusToStringMode>(static_cast<int>(a) | static_cast<int>(b));
}

class Status;
namespace status_internal {
void AppendStackTraces(const Status& status, std::string* out);
}  // namespace status_internal

class [[nodiscard]] Status final {
 public:
  // OK.
  Status() noexcept : rep_(kOkRep) {}

  // Code 0 gives OK whatever the message. An empty message gives the inlined word (the location
  // is dropped); otherwise a record holding the message and, when its file name is nonempty, the
  // location. Any `code` is kept as the raw code; `code()` maps it to a canonical one.
  Status(StatusCode code, std::string_view message,
         SourceLocation location = SourceLocation::current());

  Status(const Status& x) : rep_(x.rep_) { Ref(rep_); }
  Status& operator=(const Status& x) {
    if (rep_ != x.rep_) {
      Ref(x.rep_);
      const uintptr_t old = rep_;
      rep_ = x.rep_;
      Unref(old);
    }
    return *this;
  }
  Status(Status&& x) noexcept : rep_(x.rep_) { x.rep_ = kMovedFromRep; }
  Status& operator=(Status&& x) noexcept {
    if (this != &x) {
      const uintptr_t old = rep_;
      rep_ = x.rep_;
      x.rep_ = kMovedFromRep;
      Unref(old);
    }
    return *this;
  }
  ~Status() { Unref(rep_); }

  bool ok() const { return rep_ == kOkRep; }
  // The code as stored, which may lie outside the canonical range.
  int raw_code() const {
    if (!IsInlined(rep_)) return RepToPointer(rep_)->code;
    return static_cast<int>(static_cast<intptr_t>(rep_) >> 2);
  }
  StatusCode code() const {
    return static_cast<StatusCode>(status_internal::MapToLocalCode(raw_code()));
  }
  // Empty for OK and messageless errors; "Status accessed after move." for a moved-from status.
  std::string_view message() const;

  // The recorded locations, oldest first; empty unless the status holds a record.
  Span<const SourceLocation> GetSourceLocations() const;
  // Appends `location` (nonempty file name) to a status that holds a record; else nothing.
  void AddSourceLocation(SourceLocation location = SourceLocation::current()) {
    AddSourceLocationImpl(location);
  }
  void AddSourceLocationImpl(SourceLocation location);

  // A copy (sharing bytes) of the payload stored under `type_url`, the stack-trace payload
  // included.
  std::optional<Cord> GetPayload(std::string_view type_url) const;
  // Stores `payload` under `type_url`, replacing an earlier one; ignored on an OK status.
  void SetPayload(std::string_view type_url, Cord payload);

  // Calls `visitor(type_url, payload)` for each payload except the stack-trace payload. The order
  // is unspecified; callers must not depend on it.
  template <typename Visitor>
  void ForEachPayload(Visitor&& visitor) const {
    ForEachPayloadImpl(
        [](void* v, std::string_view url, const Cord& payload) {
          (*static_cast<std::remove_reference_t<Visitor>*>(v))(url, payload);
        },
        const_cast<void*>(static_cast<const void*>(&visitor)));
  }

  // "OK" for an OK status; otherwise "<CODE NAME>: <message>" followed by what `mode` selects and
  // the stack-trace section.
  std::string ToString(StatusToStringMode mode = StatusToStringMode::kWithEverything) const {
    return ok() ? std::string("OK") : ToStringSlow(mode);
  }

  friend void swap(Status& a, Status& b) noexcept { std::swap(a.rep_, b.rep_); }

  static constexpr char kMovedFromString[] = "Status accessed after move.";
  // The message of messageless statuses, built on first use.
  static const std::string* EmptyString();
  // The moved-from message, built once on first use and never freed.
  static const std::string* MovedFromString();

  // The stored word, for tests of the representation.
  uintptr_t RawRepForTesting() const { return rep_; }

 private:
  friend void status_internal::AppendStackTraces(const Status& status, std::string* out);

  static constexpr uintptr_t kOkRep = 0;
  static constexpr uintptr_t kMovedFromRep = static_cast<uintptr_t>(StatusCode::kInternal) * 4 + 2;
  static_assert(kMovedFromRep == 54);

  static bool IsInlined(uintptr_t rep) { return (rep & 1) == 0; }
  static status_internal::StatusRep* RepToPointer(uintptr_t rep) {
    return reinterpret_cast<status_internal::StatusRep*>(rep - 1);
  }
  static uintptr_t PointerToRep(status_internal::StatusRep* p) {
    return reinterpret_cast<uintptr_t>(p) + 1;
  }
  static uintptr_t CodeToInlinedRep(int code) {
    return static_cast<uintptr_t>(static_cast<intptr_t>(code) * 4);
  }
  static void Ref(uintptr_t rep) {
    if (!IsInlined(rep)) RepToPointer(rep)->ref.fetch_add(1, std::memory_order_relaxed);
  }
  static void Unref(uintptr_t rep) {
    if (!IsInlined(rep)) UnrefNonInlined(rep);
  }
  static void UnrefNonInlined(uintptr_t rep);

  // The record this status may change: created from an inlined word, cloned when shared.
  status_internal::StatusRep* PrepareToModify();
  const status_internal::Payloads* payloads() const {
    return IsInlined(rep_) ? nullptr : RepToPointer(rep_)->payloads.get();
  }
  void ForEachPayloadImpl(void (*fn)(void*, std::string_view, const Cord&), void* arg) const;
  std::string ToStringSlow(StatusToStringMode mode) const;

  uintptr_t rep_;
};

// Canonical constructors: the code in the name with `message`.
Status CancelledError(std::string_view message,
                      SourceLocation location = SourceLocation::current());
Status UnknownError(std::string_view message, SourceLocation location = SourceLocation::current());
Status InvalidArgumentError(std::string_view message,
                            SourceLocation location = SourceLocation::current());
Status DeadlineExceededError(std::string_view message,
                             SourceLocation location = SourceLocation::current());
Status NotFoundError(std::string_view message, SourceLocation location = SourceLocation::current());
Status AlreadyExistsError(std::string_view message,
                          SourceLocation location = SourceLocation::current());
Status PermissionDeniedError(std::string_view message,
                             SourceLocation location = SourceLocation::current());
Status FailedPreconditionError(std::string_view message,
                               SourceLocation location = SourceLocation::current());
Status OutOfRangeError(std::string_view message,
                       SourceLocation location = SourceLocation::current());
Status UnimplementedError(std::string_view message,
                          SourceLocation location = SourceLocation::current());
Status InternalError(std::string_view message, SourceLocation location = SourceLocation::current());

// True when the canonical code is the one in the name (IsUnknown also for raw codes outside the
// canonical range).
inline bool IsNotFound(const Status& s) { return s.code() == StatusCode::kNotFound; }
inline bool IsOutOfRange(const Status& s) { return s.code() == StatusCode::kOutOfRange; }
inline bool IsPermissionDenied(const Status& s) {
  return s.code() == StatusCode::kPermissionDenied;
}
inline bool IsUnknown(const Status& s) { return s.code() == StatusCode::kUnknown; }

// The canonical code of a Linux error number; numbers outside 0 to 126 give UNKNOWN.
StatusCode ErrnoToStatusCode(int error_number);
// OK for 0; otherwise ErrnoToStatusCode(error_number) with "<message>: <error text>".
Status ErrnoToStatus(int error_number, std::string_view message,
                     SourceLocation location = SourceLocation::current());

// A view of `s`, or an empty view for null.
inline std::string_view NullSafeStringView(const char* s) {
  return s == nullptr ? std::string_view() : std::string_view(s);
}

// Makes every error status built from now on record its creation stack.
void StatusSavesStackTrace(bool on);

// Writes the full text (every section).
std::ostream& operator<<(std::ostream& os, const Status& status);

namespace status_internal {
// A new string (the caller owns it): "<prefix> (<full text of status>)"; null prefix = "".
std::string* MakeCheckFailString(const Status* status, const char* prefix);
}  // namespace status_internal

}  // namespace core

#endif  // CORE_STATUS_STATUS_H_
