/*
 * Implements error statuses whose single word, rep_, either encodes a bare code inline or points
 * to a reference-counted StatusRep. Reading branches on that form, while changes go through
 * PrepareToModify, which first gives the status a record of its own. Payloads, source locations
 * and the optional stack trace live in that record, the trace being stored as a payload under a
 * reserved URL. ToStringSlow gathers all of these into text.
 */
#include "core/status/status.h"

#include <cstring>

#include "core/base/internal/raw_logging.h"
#include "core/container/internal/hash.h"
#include "core/debugging/stacktrace.h"
#include "core/debugging/symbolize.h"
#include "core/numeric/int128.h"
#include "core/strings/escaping.h"
#include "core/strings/str_format.h"

namespace core {
namespace status_internal {

std::atomic<bool> g_save_stack_trace{false};

namespace {

// Marks the hook as empty: GetStatusPayloadPrinter compares against this function and turns it
// into null, so callers need only a null test.
std::optional<std::string> NoPayloadPrinter(std::string_view, const Cord&) { return std::nullopt; }

base_internal::AtomicHook<StatusPayloadPrinter> storage(NoPayloadPrinter);

}  // namespace

void SetStatusPayloadPrinter(StatusPayloadPrinter printer) { storage.Store(printer); }

StatusPayloadPrinter GetStatusPayloadPrinter() {
  const StatusPayloadPrinter printer = storage.Load();
  return printer == NoPayloadPrinter ? nullptr : printer;
}

}  // namespace status_internal

namespace {

// Indexed by the numeric code, so the order must follow the values 0 to 16.
constexpr std::string_view kCodeNames[] = {
    "OK",
    "CANCELLED",
    "UNKNOWN",
    "INVALID_ARGUMENT",
    "DEADLINE_EXCEEDED",
    "NOT_FOUND",
    "ALREADY_EXISTS",
    "PERMISSION_DENIED",
    "RESOURCE_EXHAUSTED",
    "FAILED_PRECONDITION",
    "ABORTED",
    "OUT_OF_RANGE",
    "UNIMPLEMENTED",
    "INTERNAL",
    "UNAVAILABLE",
    "DATA_LOSS",
    "UNAUTHENTICATED",
};

// Whether the location trace's header line ends in a space: decided once per process from its
// address layout.
bool LocationTraceHeaderHasSpace() {
  // The static fixes the choice on first use, so all traces of one process look alike. Code that
  // matches the header line must accept it with and without the trailing space.
  static const bool has_space = [] {
    const uint64_t x = hash_internal::MixingHashState::Seed() + 42;
    const uint128 product = uint128(x) * uint128(0x71b1a19b907d6e33u);
    return ((Uint128Low64(product) ^ Uint128High64(product)) & 1) != 0;
  }();
  return has_space;
}

}  // namespace

std::string_view StatusCodeToString(StatusCode code) {
  // The mapping keeps the index inside the table: a code of 42 reads as 2 and gives "UNKNOWN".
  return kCodeNames[status_internal::MapToLocalCode(static_cast<int>(code))];
}

// Kept out of line: the stack capture skips exactly this frame.
__attribute__((noinline)) Status::Status(StatusCode code, std::string_view message,
                                         SourceLocation location) {
  const int raw = static_cast<int>(code);
  // An OK status keeps neither message nor location and never captures a stack.
  if (raw == 0) {
    rep_ = kOkRep;
    return;
  }
  // Without a message the code fits in rep_ and nothing is allocated, but the location is dropped.
  if (message.empty()) {
    rep_ = CodeToInlinedRep(raw);
  } else {
    auto* rep = new status_internal::StatusRep(raw, message);
    if (location.file_name()[0] != '\0') rep->source_locations.push_back(location);
    rep_ = PointerToRep(rep);
  }
  if (status_internal::g_save_stack_trace.load(std::memory_order_acquire)) {
    void* frames[status_internal::kStackTraceMaxDepth];
    // Skips this constructor: the first frame is in its caller.
    const int depth = GetStackTrace(frames, status_internal::kStackTraceMaxDepth, 1);
    if (depth > 0) {
      // Zeroed so that the slots past depth have defined contents: the payload always holds the
      // full 168 bytes, however few frames were found.
      status_internal::StackTraceRecord record = {};
      record.depth = depth;
      for (int i = 0; i < depth; ++i) {
        record.frames[i] = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(frames[i]));
      }
      // Needs rep_ already set to an error, since SetPayload ignores an OK status. For an inlined
      // code this call is what creates the heap record.
      SetPayload(status_internal::kStackTraceUrl,
                 Cord(std::string_view(reinterpret_cast<const char*>(&record), sizeof(record))));
    }
  }
}

// Allocated once and never freed, so views handed out by message() remain valid even during static
// destruction.
const std::string* Status::EmptyString() {
  static const std::string* const empty = new std::string;
  return empty;
}

const std::string* Status::MovedFromString() {
  static const std::string* const moved_from = new std::string(kMovedFromString);
  return moved_from;
}

std::string_view Status::message() const {
  // The view points into the record and lasts only as long as that record does; a later change to
  // the status may replace it.
  if (!IsInlined(rep_)) return RepToPointer(rep_)->message;
  if (rep_ == kMovedFromRep) return *MovedFromString();
  return *EmptyString();
}

Span<const SourceLocation> Status::GetSourceLocations() const {
  if (IsInlined(rep_)) return {};
  return Span<const SourceLocation>(RepToPointer(rep_)->source_locations);
}

// Drops one reference and deletes the record with the last one. With two holders, fetch_sub
// returns 2 for the first to let go and the record survives; the second gets 1 and deletes it. The
// plain load spares a sole owner the atomic write.
void Status::UnrefNonInlined(uintptr_t rep) {
  status_internal::StatusRep* r = RepToPointer(rep);
  // A count of 1 means the caller holds the only reference: nobody else can change it.
  if (r->ref.load(std::memory_order_acquire) == 1 ||
      r->ref.fetch_sub(1, std::memory_order_acq_rel) == 1) {
    delete r;
  }
}

// Copy-on-write: returns a record that this status alone refers to. An inlined code gets a new
// record with an empty message, a record with count 1 is returned as it is, and a shared one is
// copied. Calling it on an OK status is fatal, as there is no error to attach anything to.
status_internal::StatusRep* Status::PrepareToModify() {
  if (ok()) {
    raw_log_internal::RawLog(LogSeverity::kFatal, "status", 363, "Check %s failed: %s", "!ok()",
                             "PrepareToModify shouldn't be called on OK status.");
  }
  if (IsInlined(rep_)) {
    auto* rep = new status_internal::StatusRep(raw_code(), std::string_view());
    rep_ = PointerToRep(rep);
    return rep;
  }
  status_internal::StatusRep* old = RepToPointer(rep_);
  if (old->ref.load(std::memory_order_acquire) == 1) return old;

  auto* rep = new status_internal::StatusRep(old->code, old->message);
  rep->source_locations = old->source_locations;
  if (old->payloads != nullptr) {
    // The vector is held by unique_ptr, so its entries have to be copied one by one into a vector
    // of the new record.
    rep->payloads = std::make_unique<status_internal::Payloads>();
    for (const status_internal::Payload& p : *old->payloads) {
      rep->payloads->push_back(status_internal::Payload{p.type_url, p.payload});
    }
  }
  rep_ = PointerToRep(rep);
  // Must come after the last read of old: the other holders may have let go since the count was
  // loaded, in which case this call deletes it.
  UnrefNonInlined(PointerToRep(old));
  return rep;
}

void Status::AddSourceLocationImpl(SourceLocation location) {
  // An error without a message is inlined and so gathers no locations; adding one would force an
  // allocation.
  if (IsInlined(rep_) || location.file_name()[0] == '\0') return;
  std::vector<SourceLocation>& locations = PrepareToModify()->source_locations;
  if (locations.size() == locations.capacity()) {
    // Doubles the capacity, so that repeated additions cost amortized constant time. The second
    // argument matters only for an empty vector, where doubling gives 0 and 1 is reserved.
    locations.reserve(std::max(2 * locations.size(), locations.size() + 1));
  }
  locations.push_back(location);
}

std::optional<Cord> Status::GetPayload(std::string_view type_url) const {
  const status_internal::Payloads* p = payloads();
  if (p == nullptr) return std::nullopt;
  for (const status_internal::Payload& entry : *p) {
    if (entry.type_url == type_url) return entry.payload;
  }
  return std::nullopt;
}

// Setting a URL that is already present replaces its bytes in place, which keeps URLs unique. On
// an OK status the call does nothing, and the early return also keeps it away from the fatal check
// in PrepareToModify.
void Status::SetPayload(std::string_view type_url, Cord payload) {
  if (ok()) return;
  status_internal::StatusRep* rep = PrepareToModify();
  if (rep->payloads == nullptr) {
    rep->payloads = std::make_unique<status_internal::Payloads>();
  }
  for (status_internal::Payload& entry : *rep->payloads) {
    if (entry.type_url == type_url) {
      entry.payload = std::move(payload);
      return;
    }
  }
  rep->payloads->push_back(status_internal::Payload{std::string(type_url), std::move(payload)});
}

void Status::ForEachPayloadImpl(void (*fn)(void*, std::string_view, const Cord&),
                                void* arg) const {
  const status_internal::Payloads* p = payloads();
  if (p == nullptr) return;
  // The order depends on the vector's address so that no caller comes to rely on it.
  const bool reversed = p->size() >= 2 && reinterpret_cast<uintptr_t>(p) % 13 > 6;
  for (size_t i = 0; i < p->size(); ++i) {
    const status_internal::Payload& entry = (*p)[reversed ? p->size() - 1 - i : i];
    // The stack trace is hidden from visitors, though GetPayload still finds it by its URL;
    // AppendStackTraces prints it in readable form.
    if (entry.type_url == status_internal::kStackTraceUrl) continue;
    fn(arg, entry.type_url, entry.payload);
  }
}

std::string Status::ToStringSlow(StatusToStringMode mode) const {
  std::string text;
  text.append(StatusCodeToString(code()));
  text.append(": ");
  text.append(message());

  // Compares against the whole flag value rather than testing for nonzero, so every bit of the
  // flag must be set in mode.
  if ((mode & StatusToStringMode::kWithPayload) == StatusToStringMode::kWithPayload) {
    const status_internal::StatusPayloadPrinter printer =
        status_internal::GetStatusPayloadPrinter();
    ForEachPayload([&](std::string_view type_url, const Cord& payload) {
      std::optional<std::string> result;
      if (printer != nullptr) result = printer(type_url, payload);
      text.append(" [");
      text.append(type_url);
      text.append("='");
      // Without a printer, or when the printer declines this URL, the raw bytes are printed
      // escaped.
      text.append(result.has_value() ? *result : CHexEscape(std::string(payload)));
      text.append("']");
    });
  }

  if ((mode & StatusToStringMode::kWithSourceLocation) ==
      StatusToStringMode::kWithSourceLocation) {
    const Span<const SourceLocation> locations = GetSourceLocations();
    if (!locations.empty()) {
      text.append("\n=== Source Location Trace: ===");
      if (LocationTraceHeaderHasSpace()) text.append(" ");
      text.append("\n");
      for (const SourceLocation& loc : locations) {
        StrAppendFormat(&text, "%s:%u\n", loc.file_name(), loc.line());
      }
    }
  }

  // Runs whatever the mode; it adds nothing when the status has no stack-trace payload.
  status_internal::AppendStackTraces(*this, &text);
  return text;
}

namespace status_internal {

void AppendStackTraces(const Status& status, std::string* out) {
  const std::optional<Cord> payload = status.GetPayload(kStackTraceUrl);
  if (!payload.has_value()) return;
  out->append("\n");
  const std::string bytes(*payload);
  // Accepts several records back to back and ignores a tail shorter than one: 400 bytes hold two
  // records of 168 and 64 bytes left over. pos never passes the size, so the unsigned subtraction
  // cannot wrap.
  for (size_t pos = 0; bytes.size() - pos >= kStackTraceRecordSize;
       pos += kStackTraceRecordSize) {
    StackTraceRecord record;
    // Copied out because the string's bytes need not be aligned for 64-bit fields.
    std::memcpy(&record, bytes.data() + pos, sizeof(record));
    // The payload can be set by any caller, so depth is checked before it bounds the loop over
    // frames. As unsigned, a negative depth becomes huge and fails the same comparison.
    if (static_cast<uint64_t>(record.depth) > kStackTraceMaxDepth) break;
    out->append("== STACK ==\n");
    for (int64_t i = 0; i < record.depth; ++i) {
      char symbol[1024];
      const void* pc = reinterpret_cast<const void*>(static_cast<uintptr_t>(record.frames[i]));
      const char* name = Symbolize(pc, symbol, sizeof(symbol)) ? symbol : "(unknown)";
      StrAppendFormat(out, "    @ 0x%08x (%s)\n", record.frames[i], name);
    }
  }
}

// Builds "prefix (status text)" on the heap; the caller owns the returned string.
std::string* MakeCheckFailString(const Status* status, const char* prefix) {
  auto* text = new std::string(NullSafeStringView(prefix));
  text->append(" (");
  text->append(status->ToString(StatusToStringMode::kWithEverything));
  text->append(")");
  return text;
}

}  // namespace status_internal

// Affects only statuses constructed afterwards; existing ones neither gain nor lose a trace.
void StatusSavesStackTrace(bool on) {
  status_internal::g_save_stack_trace.store(on, std::memory_order_release);
}

std::ostream& operator<<(std::ostream& os, const Status& status) {
  return os << status.ToString(StatusToStringMode::kWithEverything);
}

// Each use defines one function that forwards the location it was given, so the status records
// that place and not a line of this macro.
#define CORE_STATUS_CANONICAL_CONSTRUCTOR(name, code)                        \
  Status name(std::string_view message, SourceLocation location) {          \
    return Status(StatusCode::code, message, location);                      \
  }
CORE_STATUS_CANONICAL_CONSTRUCTOR(CancelledError, kCancelled)
CORE_STATUS_CANONICAL_CONSTRUCTOR(UnknownError, kUnknown)
CORE_STATUS_CANONICAL_CONSTRUCTOR(InvalidArgumentError, kInvalidArgument)
CORE_STATUS_CANONICAL_CONSTRUCTOR(DeadlineExceededError, kDeadlineExceeded)
CORE_STATUS_CANONICAL_CONSTRUCTOR(NotFoundError, kNotFound)
CORE_STATUS_CANONICAL_CONSTRUCTOR(AlreadyExistsError, kAlreadyExists)
CORE_STATUS_CANONICAL_CONSTRUCTOR(PermissionDeniedError, kPermissionDenied)
CORE_STATUS_CANONICAL_CONSTRUCTOR(FailedPreconditionError, kFailedPrecondition)
CORE_STATUS_CANONICAL_CONSTRUCTOR(OutOfRangeError, kOutOfRange)
CORE_STATUS_CANONICAL_CONSTRUCTOR(UnimplementedError, kUnimplemented)
CORE_STATUS_CANONICAL_CONSTRUCTOR(InternalError, kInternal)
#undef CORE_STATUS_CANONICAL_CONSTRUCTOR

}  // namespace core
