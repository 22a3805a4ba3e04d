// core::btree_set: an ordered set of unique values kept in the same B-tree as core::btree_map
// (nodes of about 256 bytes; see internal/btree.h for the invariants).
//
// The interface is that of std::set with the differences of core::btree_map: insertion and
// erasure invalidate all iterators; a position hint is accepted but not needed; with a transparent
// comparator the lookups accept any key type it compares. The comparator object is kept and used
// for every comparison. Not thread-safe.
#ifndef CORE_CONTAINER_BTREE_SET_H_
#define CORE_CONTAINER_BTREE_SET_H_

#include <functional>
#include <memory>
#include <type_traits>
#include <utility>

#include "core/container/btree_map.h"
#include "core/container/internal/btree.h"

namespace core {
namespace container_internal {

template <typename K, typename Compare, typename Alloc>
struct BtreeSetParams {
  using key_type = K;
  using value_type = K;
  using key_compare = Compare;
  using allocator_type = Alloc;

  static const K& key(const value_type& v) { return v; }
  template <typename A>
  static void transfer(A& alloc, value_type* dst, value_type* src) {
    std::allocator_traits<A>::construct(alloc, dst, std::move(*src));
    std::allocator_traits<A>::destroy(alloc, src);
  }
};

}  // namespace container_internal

template <typename K, typename Compare = std::less<K>, typename Alloc = std::allocator<K>>
class btree_set {
  using Params = container_internal::BtreeSetParams<K, Compare, Alloc>;
  using Tree = container_internal::btree<Params>;
  template <typename Key>
  using key_arg =
      std::conditional_t<container_internal::IsTransparentCompare<Compare>::value, Key, K>;

 public:
  using key_type = K;
  using value_type = K;
  using key_compare = Compare;
  using allocator_type = Alloc;
  using size_type = size_t;
  using iterator = typename Tree::const_iterator;
  using const_iterator = typename Tree::const_iterator;

  btree_set() = default;
  explicit btree_set(const key_compare& comp, const allocator_type& alloc = allocator_type())
      : tree_(comp, alloc) {}

  const_iterator begin() const { return const_cast<Tree&>(tree_).begin(); }
  const_iterator end() const { return const_cast<Tree&>(tree_).end(); }
  size_type size() const { return tree_.size(); }
  bool empty() const { return tree_.empty(); }
  void clear() { tree_.clear(); }
  key_compare key_comp() const { return tree_.key_comp(); }

  // Inserts `v` unless an equal value is there; returns that value's position and whether `v` was
  // inserted.
  std::pair<const_iterator, bool> insert(const value_type& v) { return tree_.insert_unique(v, v); }
  const_iterator insert(const_iterator, const value_type& v) { return insert(v).first; }

  template <typename Key = key_type>
  const_iterator find(const key_arg<Key>& key) const {
    return const_cast<Tree&>(tree_).find(key);
  }
  template <typename Key = key_type>
  const_iterator lower_bound(const key_arg<Key>& key) const {
    return const_cast<Tree&>(tree_).lower_bound(key);
  }
  template <typename Key = key_type>
  const_iterator upper_bound(const key_arg<Key>& key) const {
    return const_cast<Tree&>(tree_).upper_bound(key);
  }

  // Erases the value at `pos`; returns the position of the value that followed it.
  const_iterator erase(const_iterator pos) { return tree_.erase(Tree::MakeMutable(pos)); }
  template <typename Key = key_type>
  size_type erase(const key_arg<Key>& key) {
    return tree_.erase_unique(key);
  }

 private:
  Tree tree_;
};

}  // namespace core

#endif  // CORE_CONTAINER_BTREE_SET_H_
