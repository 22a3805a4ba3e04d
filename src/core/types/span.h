// core::Span<T>: a pointer and a length viewing a contiguous array of T owned elsewhere. A
// Span<const T> is a read-only view; Span<T> allows changing the elements, never the length of
// the underlying array. The viewed array must outlive the span.
//
// Built from: a pointer and a length, a C array, any container with data() and size() whose
// element pointer converts to T* (std::vector, std::array, std::string, core::InlinedVector,
// another Span), and, for Span<const T>, an initializer list (which lives only until the end of
// the full expression).
//
// Positions past the end are clamped by subspan/first/last; operator[] does not check.
#ifndef CORE_TYPES_SPAN_H_
#define CORE_TYPES_SPAN_H_

#include <algorithm>
#include <cstddef>
#include <initializer_list>
#include <iterator>
#include <type_traits>
#include <utility>

namespace core {

template <typename T>
class Span {
  template <typename C>
  using DataType = std::remove_pointer_t<decltype(std::declval<C&>().data())>;
  // Containers whose data() pointer converts to T* without changing the element type.
  template <typename C>
  using EnableIfConvertibleFrom = std::enable_if_t<
      std::is_convertible_v<DataType<C> (*)[], T (*)[]> &&
      std::is_integral_v<decltype(std::declval<C&>().size())>>;

 public:
  using element_type = T;
  using value_type = std::remove_cv_t<T>;
  using pointer = T*;
  using const_pointer = const T*;
  using reference = T&;
  using const_reference = const T&;
  using iterator = pointer;
  using const_iterator = const_pointer;
  using reverse_iterator = std::reverse_iterator<iterator>;
  using const_reverse_iterator = std::reverse_iterator<const_iterator>;
  using size_type = size_t;
  using difference_type = ptrdiff_t;

  static constexpr size_type npos = ~size_type{0};

  constexpr Span() noexcept : ptr_(nullptr), len_(0) {}
  constexpr Span(pointer array, size_type length) noexcept : ptr_(array), len_(length) {}
  template <size_t N>
  constexpr Span(T (&a)[N]) noexcept : Span(a, N) {}  // NOLINT: implicit view

  template <typename C, typename = EnableIfConvertibleFrom<C>,
            typename = std::enable_if_t<!std::is_const_v<T> ? !std::is_const_v<C> : true>>
  constexpr Span(C& c) noexcept : Span(c.data(), static_cast<size_type>(c.size())) {}  // NOLINT
  template <typename C, typename U = T, typename = std::enable_if_t<std::is_const_v<U>>,
            typename = EnableIfConvertibleFrom<const C>>
  constexpr Span(const C& c) noexcept  // NOLINT: implicit view
      : Span(c.data(), static_cast<size_type>(c.size())) {}

  template <typename U = T, typename = std::enable_if_t<std::is_const_v<U>>>
  Span(std::initializer_list<value_type> v) noexcept  // NOLINT: implicit view
      : Span(v.begin(), v.size()) {}

  constexpr pointer data() const noexcept { return ptr_; }
  constexpr size_type size() const noexcept { return len_; }
  constexpr size_type length() const noexcept { return len_; }
  constexpr bool empty() const noexcept { return len_ == 0; }

  constexpr reference operator[](size_type i) const noexcept { return ptr_[i]; }
  constexpr reference front() const noexcept { return ptr_[0]; }
  constexpr reference back() const noexcept { return ptr_[len_ - 1]; }

  constexpr iterator begin() const noexcept { return ptr_; }
  constexpr iterator end() const noexcept { return ptr_ + len_; }
  constexpr const_iterator cbegin() const noexcept { return ptr_; }
  constexpr const_iterator cend() const noexcept { return ptr_ + len_; }
  constexpr reverse_iterator rbegin() const noexcept { return reverse_iterator(end()); }
  constexpr reverse_iterator rend() const noexcept { return reverse_iterator(begin()); }

  // Drops the first / last n elements; n must not exceed size().
  constexpr void remove_prefix(size_type n) noexcept {
    ptr_ += n;
    len_ -= n;
  }
  constexpr void remove_suffix(size_type n) noexcept { len_ -= n; }

  // The elements from `pos` (clamped to size()), at most `len` of them.
  constexpr Span subspan(size_type pos = 0, size_type len = npos) const noexcept {
    pos = std::min(pos, len_);
    return Span(ptr_ + pos, std::min(len, len_ - pos));
  }
  constexpr Span first(size_type n) const noexcept { return Span(ptr_, std::min(n, len_)); }
  constexpr Span last(size_type n) const noexcept {
    n = std::min(n, len_);
    return Span(ptr_ + len_ - n, n);
  }

  // Element-wise comparison of the viewed contents.
  friend bool operator==(Span a, Span b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin());
  }
  friend bool operator!=(Span a, Span b) { return !(a == b); }

 private:
  pointer ptr_;
  size_type len_;
};

template <typename T>
constexpr Span<T> MakeSpan(T* ptr, size_t size) noexcept {
  return Span<T>(ptr, size);
}
template <typename C>
constexpr auto MakeSpan(C& c) noexcept -> Span<std::remove_pointer_t<decltype(c.data())>> {
  return {c.data(), c.size()};
}
template <typename T>
constexpr Span<const T> MakeConstSpan(const T* ptr, size_t size) noexcept {
  return Span<const T>(ptr, size);
}
template <typename C>
constexpr auto MakeConstSpan(const C& c) noexcept
    -> Span<const std::remove_pointer_t<decltype(c.data())>> {
  return {c.data(), c.size()};
}

}  // namespace core

#endif  // CORE_TYPES_SPAN_H_
