// core::flat_hash_set: an unordered set of unique values stored directly in an open-addressing
// table (see internal/raw_hash_set.h for the layout and its invariants).
//
// The interface is that of std::unordered_set with these differences:
//   - any insertion that grows the table invalidates iterators, pointers and references;
//   - erase(iterator) returns nothing; `s.erase(it++)` is safe, erasing moves no other element;
//   - with a transparent hash and equality (the default for std::string and std::string_view
//     keys) find, contains, count and erase accept any comparable key type.
// Not thread-safe: one writer or several readers at a time.
#ifndef CORE_CONTAINER_FLAT_HASH_SET_H_
#define CORE_CONTAINER_FLAT_HASH_SET_H_

#include <memory>
#include <type_traits>
#include <utility>

#include "core/container/internal/hash_function_defaults.h"
#include "core/container/internal/raw_hash_set.h"

namespace core {
namespace container_internal {

// Elements are the keys themselves.
template <typename T>
struct FlatHashSetPolicy {
  using key_type = T;
  using value_type = T;

  static const T& key(const T& v) { return v; }

  // A single argument of the key type itself needs no temporary to find its key.
  template <typename... Args>
  static constexpr bool kDecomposable =
      sizeof...(Args) == 1 && (std::is_same_v<std::remove_cvref_t<Args>, T> && ...);
  template <typename Arg>
  static const T& KeyOfArgs(const Arg& arg) {
    return arg;
  }

  template <typename Alloc>
  static void transfer(Alloc& alloc, T* dst, T* src) {
    std::allocator_traits<Alloc>::construct(alloc, dst, std::move(*src));
    std::allocator_traits<Alloc>::destroy(alloc, src);
  }
  static bool ValuesEqual(const T&, const T&) { return true; }
};

}  // namespace container_internal

template <typename T, typename Hash = container_internal::hash_default_hash<T>,
          typename Eq = container_internal::hash_default_eq<T>,
          typename Alloc = std::allocator<T>>
class flat_hash_set
    : public container_internal::raw_hash_set<container_internal::FlatHashSetPolicy<T>, Hash, Eq,
                                              Alloc> {
  using Base = container_internal::raw_hash_set<container_internal::FlatHashSetPolicy<T>, Hash,
                                                Eq, Alloc>;

 public:
  using Base::Base;
  flat_hash_set() = default;
};

}  // namespace core

#endif  // CORE_CONTAINER_FLAT_HASH_SET_H_
