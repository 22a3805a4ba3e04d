// core::InlinedVector<T, N>: a vector that keeps up to N elements inside the object and moves
// them to the heap beyond that.
//
// An allocator with a member `allocate_at_least(n)`, returning a block pointer `ptr` and an
// element count `count` >= n, gives blocks whose whole size becomes the capacity.
//
// Representation: one word holding size * 2, plus 1 when the elements live on the heap; then
// either room for N elements, or the heap pointer and the capacity. When the elements do not
// fit, they move to a heap block of twice the capacity (2 * N on the first move), or of exactly
// the needed size when more than that is needed at once.
//
// The interface is that of std::vector, minus what this system does not use. Insertions that
// exceed the capacity, and any insertion while the elements are inline, invalidate iterators
// and references. at() on a position out of range ends the process. Not thread-safe.
#ifndef CORE_CONTAINER_INLINED_VECTOR_H_
#define CORE_CONTAINER_INLINED_VECTOR_H_

#include <algorithm>
#include <cstddef>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <type_traits>
#include <utility>

#include "core/base/attributes.h"

// The heap fields of the storage union are read only while the allocated bit is set; optimisers
// that cannot follow the bit report them as maybe-uninitialised (a g++ warning clang lacks).
#pragma GCC diagnostic push
#if !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

namespace core {
namespace inlined_vector_internal {
[[noreturn]] void ReportOutOfRange(size_t pos, size_t size);

template <typename A, typename = void>
struct HasAllocateAtLeast : std::false_type {};
template <typename A>
struct HasAllocateAtLeast<A, std::void_t<decltype(std::declval<A&>().allocate_at_least(size_t{}))>>
    : std::true_type {};
}  // namespace inlined_vector_internal

template <typename T, size_t N, typename A = std::allocator<T>>
class InlinedVector {
  static_assert(N > 0, "InlinedVector needs room for at least one inline element");
  using AllocTraits = std::allocator_traits<A>;

 public:
  using value_type = T;
  using allocator_type = A;
  using size_type = size_t;
  using difference_type = ptrdiff_t;
  using reference = T&;
  using const_reference = const T&;
  using pointer = T*;
  using const_pointer = const T*;
  using iterator = T*;
  using const_iterator = const T*;
  using reverse_iterator = std::reverse_iterator<iterator>;
  using const_reverse_iterator = std::reverse_iterator<const_iterator>;

  InlinedVector() noexcept = default;
  explicit InlinedVector(const allocator_type& alloc) noexcept : alloc_(alloc) {}
  explicit InlinedVector(size_type n, const allocator_type& alloc = allocator_type())
      : alloc_(alloc) {
    resize(n);
  }
  InlinedVector(size_type n, const T& v, const allocator_type& alloc = allocator_type())
      : alloc_(alloc) {
    assign(n, v);
  }
  InlinedVector(std::initializer_list<T> list, const allocator_type& alloc = allocator_type())
      : alloc_(alloc) {
    assign(list.begin(), list.end());
  }
  template <typename InputIt,
            typename = std::enable_if_t<!std::is_integral_v<InputIt>>>
  InlinedVector(InputIt first, InputIt last, const allocator_type& alloc = allocator_type())
      : alloc_(alloc) {
    assign(first, last);
  }

  InlinedVector(const InlinedVector& other)
      : InlinedVector(other,
                      AllocTraits::select_on_container_copy_construction(other.alloc_)) {}
  InlinedVector(const InlinedVector& other, const allocator_type& alloc) : alloc_(alloc) {
    assign(other.begin(), other.end());
  }
  InlinedVector(InlinedVector&& other) noexcept : alloc_(std::move(other.alloc_)) {
    TakeFrom(other);
  }

  InlinedVector& operator=(const InlinedVector& other) {
    if (this != &other) assign(other.begin(), other.end());
    return *this;
  }
  InlinedVector& operator=(InlinedVector&& other) noexcept {
    if (this != &other) {
      DestroyAndDeallocate();
      metadata_ = 0;
      TakeFrom(other);
    }
    return *this;
  }
  InlinedVector& operator=(std::initializer_list<T> list) {
    assign(list.begin(), list.end());
    return *this;
  }

  ~InlinedVector() { DestroyAndDeallocate(); }

  // ---- Size and access. ----

  size_type size() const noexcept { return metadata_ >> 1; }
  bool empty() const noexcept { return size() == 0; }
  size_type capacity() const noexcept { return IsAllocated() ? data_.allocated.capacity : N; }
  size_type max_size() const noexcept { return AllocTraits::max_size(alloc_); }
  static constexpr size_type inlined_capacity() { return N; }

  pointer data() noexcept { return IsAllocated() ? data_.allocated.data : InlinedData(); }
  const_pointer data() const noexcept {
    return IsAllocated() ? data_.allocated.data : InlinedData();
  }

  reference operator[](size_type i) { return data()[i]; }
  const_reference operator[](size_type i) const { return data()[i]; }
  reference at(size_type i) {
    if (CORE_PREDICT_FALSE(i >= size())) inlined_vector_internal::ReportOutOfRange(i, size());
    return data()[i];
  }
  const_reference at(size_type i) const { return const_cast<InlinedVector*>(this)->at(i); }
  reference front() { return data()[0]; }
  const_reference front() const { return data()[0]; }
  reference back() { return data()[size() - 1]; }
  const_reference back() const { return data()[size() - 1]; }

  iterator begin() noexcept { return data(); }
  iterator end() noexcept { return data() + size(); }
  const_iterator begin() const noexcept { return data(); }
  const_iterator end() const noexcept { return data() + size(); }
  const_iterator cbegin() const noexcept { return begin(); }
  const_iterator cend() const noexcept { return end(); }
  reverse_iterator rbegin() noexcept { return reverse_iterator(end()); }
  reverse_iterator rend() noexcept { return reverse_iterator(begin()); }
  const_reverse_iterator rbegin() const noexcept { return const_reverse_iterator(end()); }
  const_reverse_iterator rend() const noexcept { return const_reverse_iterator(begin()); }

  allocator_type get_allocator() const { return alloc_; }

  // ---- Modification. ----

  template <typename... Args>
  reference emplace_back(Args&&... args) {
    const size_type n = size();
    if (CORE_PREDICT_FALSE(n == capacity())) {
      // The new element is built before the old ones move: `args` may refer to one of them.
      Grow(n + 1, [&](T* new_data) { Construct(new_data + n, std::forward<Args>(args)...); });
    } else {
      Construct(data() + n, std::forward<Args>(args)...);
    }
    SetSize(n + 1);
    return data()[n];
  }
  void push_back(const T& v) { emplace_back(v); }
  void push_back(T&& v) { emplace_back(std::move(v)); }
  void pop_back() {
    Destroy(data() + size() - 1);
    SetSize(size() - 1);
  }

  // Inserts before `pos`; returns an iterator to the first inserted element.
  iterator insert(const_iterator pos, const T& v) { return insert(pos, 1, v); }
  iterator insert(const_iterator pos, T&& v) { return emplace(pos, std::move(v)); }
  iterator insert(const_iterator pos, size_type count, const T& v) {
    const size_type index = static_cast<size_type>(pos - begin());
    AppendCopies(count, v);
    return RotateIntoPlace(index, count);
  }
  template <typename InputIt, typename = std::enable_if_t<!std::is_integral_v<InputIt>>>
  iterator insert(const_iterator pos, InputIt first, InputIt last) {
    const size_type index = static_cast<size_type>(pos - begin());
    const size_type old_size = size();
    if constexpr (std::is_base_of_v<std::forward_iterator_tag,
                                    typename std::iterator_traits<InputIt>::iterator_category>) {
      reserve(old_size + static_cast<size_type>(std::distance(first, last)));
    }
    for (; first != last; ++first) emplace_back(*first);
    return RotateIntoPlace(index, size() - old_size);
  }
  iterator insert(const_iterator pos, std::initializer_list<T> list) {
    return insert(pos, list.begin(), list.end());
  }
  template <typename... Args>
  iterator emplace(const_iterator pos, Args&&... args) {
    const size_type index = static_cast<size_type>(pos - begin());
    emplace_back(std::forward<Args>(args)...);
    return RotateIntoPlace(index, 1);
  }

  iterator erase(const_iterator pos) { return erase(pos, pos + 1); }
  iterator erase(const_iterator first, const_iterator last) {
    iterator f = begin() + (first - cbegin());
    iterator l = begin() + (last - cbegin());
    if (f == l) return f;  // moving the tail onto itself would self-move-assign
    iterator new_end = std::move(l, end(), f);
    DestroyRange(new_end, end());
    SetSize(static_cast<size_type>(new_end - begin()));
    return f;
  }

  void clear() noexcept {
    DestroyRange(begin(), end());
    SetSize(0);
  }

  void resize(size_type n) { ResizeWith(n, [&](T* p) { Construct(p); }); }
  void resize(size_type n, const T& v) {
    if (n > size()) {
      AppendCopies(n - size(), v);
    } else {
      ResizeWith(n, [](T*) {});
    }
  }

  void assign(size_type n, const T& v) {
    if (n <= size() || n > capacity()) {
      // The value may live in this vector: take a copy before anything is destroyed.
      T copy(v);
      clear();
      AppendCopies(n, copy);
      return;
    }
    std::fill(begin(), end(), v);
    AppendCopies(n - size(), v);
  }
  template <typename InputIt, typename = std::enable_if_t<!std::is_integral_v<InputIt>>>
  void assign(InputIt first, InputIt last) {
    clear();
    insert(end(), first, last);
  }
  void assign(std::initializer_list<T> list) { assign(list.begin(), list.end()); }

  // Makes room for `n` elements in total.
  void reserve(size_type n) {
    if (n > capacity()) Grow(n, [](T*) {});
  }

  void swap(InlinedVector& other) noexcept {
    InlinedVector tmp(std::move(other));
    other = std::move(*this);
    *this = std::move(tmp);
  }
  friend void swap(InlinedVector& a, InlinedVector& b) noexcept { a.swap(b); }

  friend bool operator==(const InlinedVector& a, const InlinedVector& b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin());
  }
  friend bool operator!=(const InlinedVector& a, const InlinedVector& b) { return !(a == b); }
  friend bool operator<(const InlinedVector& a, const InlinedVector& b) {
    return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end());
  }

 private:
  struct Allocated {
    T* data;
    size_type capacity;
  };
  union Data {
    Data() {}
    Allocated allocated;
    alignas(T) unsigned char inlined[N * sizeof(T)];
  };

  bool IsAllocated() const { return (metadata_ & 1) != 0; }
  void SetSize(size_type n) { metadata_ = (n << 1) | (metadata_ & 1); }
  T* InlinedData() { return reinterpret_cast<T*>(data_.inlined); }
  const T* InlinedData() const { return reinterpret_cast<const T*>(data_.inlined); }

  template <typename... Args>
  void Construct(T* p, Args&&... args) {
    AllocTraits::construct(alloc_, p, std::forward<Args>(args)...);
  }
  void Destroy(T* p) { AllocTraits::destroy(alloc_, p); }
  void DestroyRange(T* first, T* last) {
    if constexpr (!std::is_trivially_destructible_v<T>) {
      for (; first != last; ++first) Destroy(first);
    }
  }

  // Moves the elements to a heap block with room for at least `needed`; `construct_new` builds
  // new elements in the block before the old elements move out (they may be its arguments).
  template <typename F>
  void Grow(size_type needed, F construct_new) {
    size_type new_capacity = std::max(2 * capacity(), needed);
    T* new_data;
    if constexpr (inlined_vector_internal::HasAllocateAtLeast<A>::value) {
      auto block = alloc_.allocate_at_least(new_capacity);
      new_data = block.ptr;
      new_capacity = block.count;
    } else {
      new_data = AllocTraits::allocate(alloc_, new_capacity);
    }
    construct_new(new_data);
    T* old_data = data();
    const size_type n = size();
    for (size_type i = 0; i < n; ++i) {
      Construct(new_data + i, std::move(old_data[i]));
      Destroy(old_data + i);
    }
    if (IsAllocated()) AllocTraits::deallocate(alloc_, old_data, data_.allocated.capacity);
    data_.allocated.data = new_data;
    data_.allocated.capacity = new_capacity;
    metadata_ |= 1;
  }

  void AppendCopies(size_type count, const T& v) {
    const size_type n = size();
    if (n + count > capacity()) {
      Grow(n + count, [&](T* new_data) {
        for (size_type i = 0; i < count; ++i) Construct(new_data + n + i, v);
      });
    } else {
      T* p = data();
      for (size_type i = 0; i < count; ++i) Construct(p + n + i, v);
    }
    SetSize(n + count);
  }

  template <typename F>
  void ResizeWith(size_type n, F construct_one) {
    const size_type old = size();
    if (n <= old) {
      DestroyRange(data() + n, data() + old);
      SetSize(n);
      return;
    }
    reserve(n);
    T* p = data();
    for (size_type i = old; i < n; ++i) construct_one(p + i);
    SetSize(n);
  }

  // The last `count` elements were appended; move them before position `index`.
  iterator RotateIntoPlace(size_type index, size_type count) {
    iterator first = begin() + index;
    std::rotate(first, end() - count, end());
    return first;
  }

  // Takes the elements of `other` (with its heap block, if any), leaving it empty and inline.
  void TakeFrom(InlinedVector& other) {
    if (other.IsAllocated()) {
      data_.allocated = other.data_.allocated;
      metadata_ = other.metadata_;
    } else {
      const size_type n = other.size();
      for (size_type i = 0; i < n; ++i) {
        Construct(InlinedData() + i, std::move(other.InlinedData()[i]));
      }
      other.DestroyRange(other.InlinedData(), other.InlinedData() + n);
      metadata_ = n << 1;
    }
    other.metadata_ = 0;
  }

  // GCC may merge the identical bodies of instantiations that differ only in N and then
  // misreport the union read as out of the smaller object's bounds.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Warray-bounds"
  void DestroyAndDeallocate() {
    DestroyRange(begin(), end());
    if (IsAllocated()) {
      AllocTraits::deallocate(alloc_, data_.allocated.data, data_.allocated.capacity);
    }
  }
#pragma GCC diagnostic pop

  [[no_unique_address]] allocator_type alloc_;
  size_type metadata_ = 0;  // size * 2, plus 1 when the elements live on the heap
  Data data_;
};

}  // namespace core

#pragma GCC diagnostic pop

#endif  // CORE_CONTAINER_INLINED_VECTOR_H_
