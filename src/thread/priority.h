// Named request priorities and the packed request priority of the request-tags library.
//
// Header-only value types; thread-compatible, no allocation.
#ifndef THREAD_PRIORITY_H_
#define THREAD_PRIORITY_H_

#include <string_view>

namespace util {

enum Priority : int {
  kPriorityBestEffort = 10,
  kPriorityExpedited = 50,
  kPriorityAssured = 100,
};

struct NamedPriority {
  std::string_view name;
  Priority priority;
};

inline constexpr NamedPriority kNamedPriorities[] = {
    {"besteffort", kPriorityBestEffort},
    {"expedited", kPriorityExpedited},
    {"assured", kPriorityAssured},
};

// Stores the priority named exactly (case-sensitive) by `text`; false, storing nothing, otherwise.
inline bool String2Priority(std::string_view text, Priority* out) {
  for (const NamedPriority& named : kNamedPriorities) {
    if (named.name == text) {
      *out = named.priority;
      return true;
    }
  }
  return false;
}

}  // namespace util

namespace base {

using RequestClass = int;

// Request class times 2, plus 1 when the request is critical.
class RequestPriority {
 public:
  static constexpr RequestClass kDefaultClass = 4;

  constexpr RequestPriority() : RequestPriority(kDefaultClass, true) {}
  constexpr RequestPriority(RequestClass request_class, bool critical)
      : value_(request_class * 2 + (critical ? 1 : 0)) {}

  constexpr unsigned request_class() const { return static_cast<unsigned>(value_) / 2; }
  constexpr bool is_critical() const { return (value_ & 1) != 0; }
  constexpr int value() const { return value_; }

 private:
  int value_;
};

}  // namespace base

#endif  // THREAD_PRIORITY_H_
