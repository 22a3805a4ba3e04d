// core::btree_map: an ordered map with unique keys, kept in a B-tree whose nodes are about 256
// bytes (see internal/btree.h for the invariants).
//
// The interface is that of std::map with these differences:
//   - insertion and erasure invalidate all iterators, pointers and references (values move
//     between nodes); erase(iterator) returns the position of the next value;
//   - at() on a missing key ends the process (there are no exceptions);
//   - a position hint is accepted but not needed: insertion always finds its place from the
//     root, so a wrong hint costs nothing;
//   - with a transparent comparator (one that has `is_transparent`) the lookups accept any key
//     type it compares.
// The comparator object is kept and used for every comparison; nodes come from the allocator.
// Not thread-safe.
#ifndef CORE_CONTAINER_BTREE_MAP_H_
#define CORE_CONTAINER_BTREE_MAP_H_

#include <functional>
#include <initializer_list>
#include <memory>
#include <tuple>
#include <utility>

#include "core/base/attributes.h"
#include "core/container/internal/btree.h"

namespace core {
namespace container_internal {

template <typename K, typename V, typename Compare, typename Alloc>
struct BtreeMapParams {
  using key_type = K;
  using mapped_type = V;
  using value_type = std::pair<const K, V>;
  using key_compare = Compare;
  using allocator_type = Alloc;

  static const K& key(const value_type& v) { return v.first; }
  // The source is destroyed right after, so its key may be moved from despite being const.
  template <typename A>
  static void transfer(A& alloc, value_type* dst, value_type* src) {
    std::allocator_traits<A>::construct(alloc, dst, std::move(const_cast<K&>(src->first)),
                                        std::move(src->second));
    std::allocator_traits<A>::destroy(alloc, src);
  }
};

template <typename T, typename = void>
struct IsTransparentCompare : std::false_type {};
template <typename T>
struct IsTransparentCompare<T, std::void_t<typename T::is_transparent>> : std::true_type {};

}  // namespace container_internal

template <typename K, typename V, typename Compare = std::less<K>,
          typename Alloc = std::allocator<std::pair<const K, V>>>
class btree_map {
  using Params = container_internal::BtreeMapParams<K, V, Compare, Alloc>;
  using Tree = container_internal::btree<Params>;
  template <typename Key>
  using key_arg =
      std::conditional_t<container_internal::IsTransparentCompare<Compare>::value, Key, K>;

 public:
  using key_type = K;
  using mapped_type = V;
  using value_type = std::pair<const K, V>;
  using key_compare = Compare;
  using allocator_type = Alloc;
  using size_type = size_t;
  using difference_type = ptrdiff_t;
  using reference = value_type&;
  using const_reference = const value_type&;
  using iterator = typename Tree::iterator;
  using const_iterator = typename Tree::const_iterator;
  using reverse_iterator = std::reverse_iterator<iterator>;
  using const_reverse_iterator = std::reverse_iterator<const_iterator>;

  btree_map() = default;
  explicit btree_map(const key_compare& comp, const allocator_type& alloc = allocator_type())
      : tree_(comp, alloc) {}
  explicit btree_map(const allocator_type& alloc) : tree_(key_compare(), alloc) {}
  template <typename InputIt>
  btree_map(InputIt first, InputIt last, const key_compare& comp = key_compare(),
            const allocator_type& alloc = allocator_type())
      : tree_(comp, alloc) {
    insert(first, last);
  }
  btree_map(std::initializer_list<value_type> init, const key_compare& comp = key_compare(),
            const allocator_type& alloc = allocator_type())
      : btree_map(init.begin(), init.end(), comp, alloc) {}

  // ---- Iteration and size. ----

  iterator begin() { return tree_.begin(); }
  iterator end() { return tree_.end(); }
  const_iterator begin() const { return tree_.begin(); }
  const_iterator end() const { return tree_.end(); }
  const_iterator cbegin() const { return tree_.begin(); }
  const_iterator cend() const { return tree_.end(); }
  reverse_iterator rbegin() { return reverse_iterator(end()); }
  reverse_iterator rend() { return reverse_iterator(begin()); }
  const_reverse_iterator rbegin() const { return const_reverse_iterator(end()); }
  const_reverse_iterator rend() const { return const_reverse_iterator(begin()); }

  size_type size() const { return tree_.size(); }
  bool empty() const { return tree_.empty(); }
  void clear() { tree_.clear(); }
  key_compare key_comp() const { return tree_.key_comp(); }
  allocator_type get_allocator() const { return tree_.get_allocator(); }

  // ---- Insertion. Each returns the value with the key and whether it was inserted. ----

  std::pair<iterator, bool> insert(const value_type& v) { return tree_.insert_unique(v.first, v); }
  std::pair<iterator, bool> insert(value_type&& v) {
    return tree_.insert_unique(v.first, std::move(v));
  }
  iterator insert(const_iterator, const value_type& v) { return insert(v).first; }
  iterator insert(const_iterator, value_type&& v) { return insert(std::move(v)).first; }
  template <typename InputIt>
  void insert(InputIt first, InputIt last) {
    for (; first != last; ++first) emplace(*first);
  }
  void insert(std::initializer_list<value_type> init) { insert(init.begin(), init.end()); }

  template <typename... Args>
  std::pair<iterator, bool> emplace(Args&&... args) {
    // Build the value first to learn its key.
    value_type v(std::forward<Args>(args)...);
    return tree_.insert_unique(v.first, std::move(v));
  }
  template <typename... Args>
  iterator emplace_hint(const_iterator, Args&&... args) {
    return emplace(std::forward<Args>(args)...).first;
  }

  // Inserts (key, mapped built from args) when `key` is absent; otherwise changes nothing and
  // leaves `args` untouched.
  template <typename... Args>
  std::pair<iterator, bool> try_emplace(const key_type& key, Args&&... args) {
    return tree_.insert_unique(key, std::piecewise_construct, std::forward_as_tuple(key),
                               std::forward_as_tuple(std::forward<Args>(args)...));
  }
  template <typename... Args>
  std::pair<iterator, bool> try_emplace(key_type&& key, Args&&... args) {
    return tree_.insert_unique(key, std::piecewise_construct, std::forward_as_tuple(std::move(key)),
                               std::forward_as_tuple(std::forward<Args>(args)...));
  }
  template <typename... Args>
  iterator try_emplace(const_iterator, const key_type& key, Args&&... args) {
    return try_emplace(key, std::forward<Args>(args)...).first;
  }
  template <typename M>
  std::pair<iterator, bool> insert_or_assign(const key_type& key, M&& value) {
    auto res = try_emplace(key, std::forward<M>(value));
    if (!res.second) res.first->second = std::forward<M>(value);
    return res;
  }

  mapped_type& operator[](const key_type& key) { return try_emplace(key).first->second; }
  mapped_type& operator[](key_type&& key) { return try_emplace(std::move(key)).first->second; }

  // The value of `key`, which must be present: a missing key ends the process.
  template <typename Key = key_type>
  mapped_type& at(const key_arg<Key>& key) {
    iterator it = tree_.find(key);
    if (CORE_PREDICT_FALSE(it == end())) container_internal::ReportMissingBtreeKey();
    return it->second;
  }
  template <typename Key = key_type>
  const mapped_type& at(const key_arg<Key>& key) const {
    return const_cast<btree_map*>(this)->template at<Key>(key);
  }

  // ---- Lookup. ----

  template <typename Key = key_type>
  iterator find(const key_arg<Key>& key) {
    return tree_.find(key);
  }
  template <typename Key = key_type>
  const_iterator find(const key_arg<Key>& key) const {
    return const_cast<Tree&>(tree_).find(key);
  }
  template <typename Key = key_type>
  bool contains(const key_arg<Key>& key) const {
    return find<Key>(key) != end();
  }
  template <typename Key = key_type>
  size_type count(const key_arg<Key>& key) const {
    return contains<Key>(key) ? 1 : 0;
  }
  template <typename Key = key_type>
  iterator lower_bound(const key_arg<Key>& key) {
    return tree_.lower_bound(key);
  }
  template <typename Key = key_type>
  const_iterator lower_bound(const key_arg<Key>& key) const {
    return const_cast<Tree&>(tree_).lower_bound(key);
  }
  template <typename Key = key_type>
  iterator upper_bound(const key_arg<Key>& key) {
    return tree_.upper_bound(key);
  }
  template <typename Key = key_type>
  const_iterator upper_bound(const key_arg<Key>& key) const {
    return const_cast<Tree&>(tree_).upper_bound(key);
  }
  template <typename Key = key_type>
  std::pair<iterator, iterator> equal_range(const key_arg<Key>& key) {
    return {lower_bound<Key>(key), upper_bound<Key>(key)};
  }

  // ---- Erasure. ----

  // Erases the value at `pos`; returns the position of the value that followed it.
  iterator erase(const_iterator pos) { return tree_.erase(MakeMutable(pos)); }
  iterator erase(iterator pos) { return tree_.erase(pos); }
  // Erases [first, last); returns the position that followed the range.
  iterator erase(const_iterator first, const_iterator last) {
    if (first == last) return MakeMutable(first);
    if (last == cend()) {
      iterator it = MakeMutable(first);
      while (it != end()) it = tree_.erase(it);
      return end();
    }
    // Erasing moves values, so the end of the range is tracked by its key.
    const key_type last_key = last->first;
    iterator it = MakeMutable(first);
    while (it != end() && key_comp()(it->first, last_key)) it = tree_.erase(it);
    return it;
  }
  template <typename Key = key_type>
  size_type erase(const key_arg<Key>& key) {
    return tree_.erase_unique(key);
  }

  void swap(btree_map& other) noexcept { tree_.swap(other.tree_); }
  friend void swap(btree_map& a, btree_map& b) noexcept { a.swap(b); }

  friend bool operator==(const btree_map& a, const btree_map& b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin());
  }
  friend bool operator!=(const btree_map& a, const btree_map& b) { return !(a == b); }

  // Checks the tree's structural invariants; for tests.
  bool VerifyTree() const { return tree_.Verify(); }

 private:
  static iterator MakeMutable(const_iterator it) { return Tree::MakeMutable(it); }

  Tree tree_;
};

}  // namespace core

#endif  // CORE_CONTAINER_BTREE_MAP_H_
