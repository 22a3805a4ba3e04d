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
#include <utility>

#include "core/container/internal/hash_function_defaults.h"
#include "core/container/internal/raw_hash_set.h"

namespace core {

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
