// util::ErrorSpace: a named vocabulary of error codes that still maps each code onto a canonical
// core::StatusCode, and the process-wide registry of spaces by name.
//
// A space is a constant record of three operations (name, text of a code, canonical code), built
// at compile time by ErrorSpaceImpl from a class T with the static functions
//   static std::string_view space_name();
//   static std::string code_to_string(int code);
//   static core::StatusCode canonical_code(int code);
// and identified by its address. Spaces are registered during static initialisation through
//   template struct util::ErrorSpace::Registerer<T>;
// Registrations queue their getter until the first Find, which builds the read-only static map;
// later registrations go to a lock-protected dynamic map. The name "generic" always answers the
// generic space and is never stored. Register and Find are thread-safe; Find of a name in the
// static map takes no lock.
#ifndef UTIL_TASK_ERROR_SPACE_H_
#define UTIL_TASK_ERROR_SPACE_H_

#include <string>
#include <string_view>

#include "core/status/status.h"

namespace util {

namespace error {

// The canonical codes, and a reserved value that switches must not name.
enum Code : int {
  OK = 0,
  CANCELLED = 1,
  UNKNOWN = 2,
  INVALID_ARGUMENT = 3,
  DEADLINE_EXCEEDED = 4,
  NOT_FOUND = 5,
  ALREADY_EXISTS = 6,
  PERMISSION_DENIED = 7,
  RESOURCE_EXHAUSTED = 8,
  FAILED_PRECONDITION = 9,
  ABORTED = 10,
  OUT_OF_RANGE = 11,
  UNIMPLEMENTED = 12,
  INTERNAL = 13,
  UNAVAILABLE = 14,
  DATA_LOSS = 15,
  UNAUTHENTICATED = 16,
  DO_NOT_USE_RESERVED_FOR_FUTURE_EXPANSION_USE_DEFAULT_IN_SWITCH_INSTEAD_ = 20,
};

// True for 0 to 16 and 20.
constexpr bool Code_IsValid(int value) { return (value >= 0 && value <= 16) || value == 20; }

}  // namespace error

class ErrorSpace;
using ErrorSpaceGetter = const ErrorSpace* (*)();

namespace internal_status {
template <typename T>
struct ErrorSpaceInstance {
  static constexpr T value{};
};
}  // namespace internal_status

class ErrorSpace {
 public:
  ErrorSpace(const ErrorSpace&) = delete;
  ErrorSpace& operator=(const ErrorSpace&) = delete;

  std::string_view SpaceName() const { return space_name_(this); }
  std::string String(int code) const { return code_to_string_(this, code); }
  core::StatusCode CanonicalCode(int code) const { return canonical_code_(this, code); }

  // Queues or adds the space that `getter` returns; always true.
  static bool Register(ErrorSpaceGetter getter);
  // The space registered under `name`, or null.
  static const ErrorSpace* Find(std::string_view name);

  // The constant record of the space class T.
  template <typename T>
  static const ErrorSpace* GetBase() {
    return &internal_status::ErrorSpaceInstance<T>::value;
  }

  // Explicitly instantiate once per space to register it at static initialisation.
  template <typename T>
  struct Registerer {
    static bool register_token;
  };

 protected:
  using SpaceNameFn = std::string_view (*)(const ErrorSpace*);
  using CodeToStringFn = std::string (*)(const ErrorSpace*, int);
  using CanonicalCodeFn = core::StatusCode (*)(const ErrorSpace*, int);

  constexpr ErrorSpace(SpaceNameFn space_name, CodeToStringFn code_to_string,
                       CanonicalCodeFn canonical_code)
      : space_name_(space_name), code_to_string_(code_to_string), canonical_code_(canonical_code) {}

 private:
  SpaceNameFn space_name_;
  CodeToStringFn code_to_string_;
  CanonicalCodeFn canonical_code_;
};

template <typename T>
bool ErrorSpace::Registerer<T>::register_token = ErrorSpace::Register(&ErrorSpace::GetBase<T>);

// Base of a space class T (which derives from ErrorSpaceImpl<T>): forwards the three operations
// to T's static functions.
template <typename T>
class ErrorSpaceImpl : public ErrorSpace {
 public:
  constexpr ErrorSpaceImpl() : ErrorSpace(&SpaceNameImpl, &CodeToStringImpl, &CanonicalCodeImpl) {}

 private:
  static std::string_view SpaceNameImpl(const ErrorSpace*) { return T::space_name(); }
  static std::string CodeToStringImpl(const ErrorSpace*, int code) {
    return T::code_to_string(code);
  }
  static core::StatusCode CanonicalCodeImpl(const ErrorSpace*, int code) {
    return T::canonical_code(code);
  }
};

// The space of the canonical codes: name "generic"; texts "OK", the lower-case code names,
// "unknown" for 20 and the decimal form otherwise; codes 0 to 16 are their own canonical codes.
class GenericErrorSpace : public ErrorSpaceImpl<GenericErrorSpace> {
 public:
  static std::string_view space_name() { return "generic"; }
  static std::string code_to_string(int code);
  static core::StatusCode canonical_code(int code);
};

const ErrorSpace* CanonicalErrorSpace();

}  // namespace util

#endif  // UTIL_TASK_ERROR_SPACE_H_
