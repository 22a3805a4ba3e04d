// core::node_hash_map: an unordered map with unique keys whose (key, value) pairs are allocated
// one by one and reached from the open-addressing table through a pointer per slot (see
// internal/raw_hash_set.h for the table and its invariants).
//
// Its interface is flat_hash_map's (see flat_hash_map.h), with one difference: an element stays
// at its address from insertion until it is erased, however the table grows, so pointers and
// references to keys and values stay valid (iterators do not). Prefer flat_hash_map unless
// something holds on to elements. Not thread-safe: one writer or several readers at a time.
#ifndef CORE_CONTAINER_NODE_HASH_MAP_H_
#define CORE_CONTAINER_NODE_HASH_MAP_H_

#include <memory>
#include <utility>

#include "core/container/flat_hash_map.h"
#include "core/container/internal/hash_function_defaults.h"
#include "core/container/internal/raw_hash_map.h"

namespace core {
namespace container_internal {

// Slots hold pointers to (const key, value) pairs allocated with the map's allocator.
template <typename K, typename V>
struct NodeHashMapPolicy : FlatHashMapPolicy<K, V> {
  using value_type = std::pair<const K, V>;
  using slot_type = value_type*;

  static value_type& element(slot_type* slot) { return **slot; }

  template <typename Alloc, typename... Args>
  static void construct(Alloc& alloc, slot_type* slot, Args&&... args) {
    using NodeAlloc = typename std::allocator_traits<Alloc>::template rebind_alloc<value_type>;
    using NodeTraits = std::allocator_traits<NodeAlloc>;
    NodeAlloc nodes(alloc);
    value_type* node = NodeTraits::allocate(nodes, 1);
    NodeTraits::construct(nodes, node, std::forward<Args>(args)...);
    *slot = node;
  }
  template <typename Alloc>
  static void destroy(Alloc& alloc, slot_type* slot) {
    using NodeAlloc = typename std::allocator_traits<Alloc>::template rebind_alloc<value_type>;
    using NodeTraits = std::allocator_traits<NodeAlloc>;
    NodeAlloc nodes(alloc);
    NodeTraits::destroy(nodes, *slot);
    NodeTraits::deallocate(nodes, *slot, 1);
  }
  // Moving a slot moves the pointer; the element stays where it is.
  template <typename Alloc>
  static void transfer(Alloc&, slot_type* dst, slot_type* src) {
    *dst = *src;
  }
};

}  // namespace container_internal

template <typename K, typename V, typename Hash = container_internal::hash_default_hash<K>,
          typename Eq = container_internal::hash_default_eq<K>,
          typename Alloc = std::allocator<std::pair<const K, V>>>
class node_hash_map
    : public container_internal::raw_hash_map<container_internal::NodeHashMapPolicy<K, V>, Hash,
                                              Eq, Alloc> {
  using Base = container_internal::raw_hash_map<container_internal::NodeHashMapPolicy<K, V>,
                                                Hash, Eq, Alloc>;

 public:
  using Base::Base;
  node_hash_map() = default;
};

}  // namespace core

#endif  // CORE_CONTAINER_NODE_HASH_MAP_H_
