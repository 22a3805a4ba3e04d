// A fixed list of names searched by bisection: a null-terminated array of C strings in strictly
// ascending strcmp order. The order is checked once, on the first lookup; an unsorted list is a
// broken invariant of the program and ends the process naming the two entries out of order.
// Lookups after the first are read-only and may run on any thread.
#ifndef MSG_INTERNAL_NAME_ALLOWLIST_H_
#define MSG_INTERNAL_NAME_ALLOWLIST_H_

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <string>
#include <string_view>

#include "core/log/check.h"

namespace msg {

template <const char* const* List>
class LazyInitializedWhitelist {
 public:
  static bool IsWhitelisted(std::string_view name) {
    static const size_t size = InitWhiteListSet();
    const std::string key(name);
    const char* const* end = List + size;
    const char* const* found =
        std::lower_bound(List, end, key.c_str(),
                         [](const char* a, const char* b) { return std::strcmp(a, b) < 0; });
    return found != end && std::strcmp(*found, key.c_str()) <= 0;
  }

 private:
  static size_t InitWhiteListSet() {
    size_t n = 0;
    for (; List[n] != nullptr; ++n) {
      if (n > 0) CHECK(strcmp(List[n - 1], List[n]) < 0) << List[n - 1] << " " << List[n];
    }
    return n;
  }
};

}  // namespace msg

#endif  // MSG_INTERNAL_NAME_ALLOWLIST_H_
