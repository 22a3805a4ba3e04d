// core::flat_hash_map: an unordered map with unique keys whose (key, value) pairs are stored
// directly in an open-addressing table (see internal/raw_hash_set.h for the layout and its
// invariants).
//
// The interface is that of std::unordered_map with these differences:
//   - any insertion that grows the table invalidates iterators, pointers and references;
//   - erase(iterator) returns nothing; `m.erase(it++)` is safe, erasing moves no other element;
//   - at() on a missing key ends the process (there are no exceptions);
//   - with a transparent hash and equality (the default for std::string and std::string_view
//     keys) find, contains, count, erase, at, try_emplace and operator[] accept any comparable
//     key type; try_emplace and operator[] build the stored key from it only when inserting.
// Not thread-safe: one writer or several readers at a time.
#ifndef CORE_CONTAINER_FLAT_HASH_MAP_H_
#define CORE_CONTAINER_FLAT_HASH_MAP_H_

#include <memory>
#include <type_traits>
#include <utility>

#include "core/container/internal/hash_function_defaults.h"
#include "core/container/internal/raw_hash_map.h"

namespace core {
namespace container_internal {

// Elements are (const key, value) pairs.
template <typename K, typename V>
struct FlatHashMapPolicy {
  using key_type = K;
  using mapped_type = V;
  using value_type = std::pair<const K, V>;

  static const K& key(const value_type& v) { return v.first; }

  // (key, mapped) or a pair whose first member is of the key type.
  template <typename... Args>
  struct Decompose : std::false_type {};
  template <typename A, typename B>
  struct Decompose<A, B> : std::is_same<std::remove_cvref_t<A>, K> {};
  template <typename P>
  struct Decompose<P> : std::false_type {};
  template <typename A, typename B>
  struct Decompose<std::pair<A, B>> : std::is_same<std::remove_cvref_t<A>, K> {};
  template <typename A, typename B>
  struct Decompose<std::pair<A, B>&> : std::is_same<std::remove_cvref_t<A>, K> {};
  template <typename A, typename B>
  struct Decompose<const std::pair<A, B>&> : std::is_same<std::remove_cvref_t<A>, K> {};

  template <typename... Args>
  static constexpr bool kDecomposable = Decompose<Args...>::value;
  template <typename A, typename B>
  static const K& KeyOfArgs(const A& a, const B&) {
    return a;
  }
  template <typename P>
  static const K& KeyOfArgs(const P& p) {
    return p.first;
  }

  // The source is destroyed right after, so its key may be moved from despite being const.
  template <typename Alloc>
  static void transfer(Alloc& alloc, value_type* dst, value_type* src) {
    std::allocator_traits<Alloc>::construct(alloc, dst, std::move(const_cast<K&>(src->first)),
                                            std::move(src->second));
    std::allocator_traits<Alloc>::destroy(alloc, src);
  }
  static bool ValuesEqual(const value_type& a, const value_type& b) { return a.second == b.second; }
};

}  // namespace container_internal

template <typename K, typename V, typename Hash = container_internal::hash_default_hash<K>,
          typename Eq = container_internal::hash_default_eq<K>,
          typename Alloc = std::allocator<std::pair<const K, V>>>
class flat_hash_map
    : public container_internal::raw_hash_map<container_internal::FlatHashMapPolicy<K, V>, Hash,
                                              Eq, Alloc> {
  using Base = container_internal::raw_hash_map<container_internal::FlatHashMapPolicy<K, V>,
                                                Hash, Eq, Alloc>;

 public:
  using Base::Base;
  flat_hash_map() = default;
};

}  // namespace core

#endif  // CORE_CONTAINER_FLAT_HASH_MAP_H_
