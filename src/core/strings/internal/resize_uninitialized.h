// Growing a std::string to a size whose new characters the caller is about to overwrite.
//
// The standard library offers no way to skip writing the new characters before C++23, so they
// are zero-filled; what these helpers control is the capacity: Resize gives a string that must
// grow exactly the capacity it needs (the smallest the string type offers), the amortized form
// grows geometrically so that repeated appends stay linear.
#ifndef CORE_STRINGS_INTERNAL_RESIZE_UNINITIALIZED_H_
#define CORE_STRINGS_INTERNAL_RESIZE_UNINITIALIZED_H_

#include <cstring>
#include <string>

namespace core {
namespace strings_internal {

struct ResizeUninitializedTraits {
  // Sets the size to n, keeping the first min(size, n) characters. When the string must grow,
  // the new buffer is exactly n characters (a string constructed with its length allocates
  // exactly that much, while growing one in place may round the capacity up).
  static void Resize(std::string* s, size_t n) {
    if (n <= s->capacity()) {
      s->resize(n);
      return;
    }
    std::string grown(n, '\0');
    memcpy(grown.data(), s->data(), s->size());
    s->swap(grown);
  }
};

// Exact-capacity resize; see ResizeUninitializedTraits::Resize.
inline void STLStringResizeUninitialized(std::string* s, size_t n) {
  ResizeUninitializedTraits::Resize(s, n);
}

// Resize that at least doubles the capacity when it must grow, and does not reallocate when
// the capacity suffices.
inline void STLStringResizeUninitializedAmortized(std::string* s, size_t n) {
  if (n > s->capacity()) {
    const size_t doubled = 2 * s->capacity();
    s->reserve(n > doubled ? n : doubled);
  }
  s->resize(n);
}

}  // namespace strings_internal
}  // namespace core

#endif  // CORE_STRINGS_INTERNAL_RESIZE_UNINITIALIZED_H_
