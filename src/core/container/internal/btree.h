// The B-tree behind core::btree_map: an ordered container of unique keys whose nodes hold many
// values each (about 256 bytes per node), so that a search touches few cache lines.
//
// Invariants:
//   - every node holds between kMinNodeValues and kNodeSlots values (the root: at least one),
//     sorted by key; an internal node with n values has n + 1 children, and every key in child
//     i lies between values i - 1 and i of the node;
//   - every leaf is at the same depth; `parent` and `position` of each node name its parent and
//     its index among the parent's children; the root's parent is null;
//   - `rightmost_` is the last leaf (end() points one past its last value); an empty tree has no
//     nodes at all.
// Insertion and erasure invalidate every iterator (values move between nodes). Not thread-safe.
#ifndef CORE_CONTAINER_INTERNAL_BTREE_H_
#define CORE_CONTAINER_INTERNAL_BTREE_H_

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <memory>
#include <new>
#include <type_traits>
#include <utility>

#include "core/base/attributes.h"

namespace core {
namespace container_internal {

[[noreturn]] void ReportMissingBtreeKey();

// Params: key_type, value_type, key_compare, allocator_type,
//   static const key_type& key(const value_type&),
//   static void transfer(Alloc&, value_type* dst, value_type* src)  (move, then destroy src).
template <typename Params>
class btree {
 public:
  using key_type = typename Params::key_type;
  using value_type = typename Params::value_type;
  using key_compare = typename Params::key_compare;
  using allocator_type = typename Params::allocator_type;
  using size_type = size_t;
  using difference_type = ptrdiff_t;

  static constexpr size_t kTargetNodeSize = 256;

 private:
  using AllocTraits = std::allocator_traits<allocator_type>;
  using ValueAlloc = typename AllocTraits::template rebind_alloc<value_type>;
  using ValueTraits = std::allocator_traits<ValueAlloc>;

  static constexpr size_t kNodeHeaderSize = sizeof(void*) + 4;
  static constexpr size_t kNodeSlots = std::clamp<size_t>(
      (kTargetNodeSize - kNodeHeaderSize) / sizeof(value_type), 3, 255);
  static constexpr size_t kMinNodeValues = (kNodeSlots - 1) / 2;

  struct Node {
    Node* parent;
    uint8_t position;  // index among the parent's children
    uint8_t count;     // values held
    bool leaf;
    alignas(value_type) unsigned char storage[kNodeSlots][sizeof(value_type)];

    value_type* slot(size_t i) { return reinterpret_cast<value_type*>(storage[i]); }
    const key_type& key(size_t i) { return Params::key(*slot(i)); }
  };
  struct InternalNode : Node {
    Node* children[kNodeSlots + 1];
  };
  using LeafAlloc = typename AllocTraits::template rebind_alloc<Node>;
  using InternalAlloc = typename AllocTraits::template rebind_alloc<InternalNode>;

  static Node*& child(Node* n, size_t i) { return static_cast<InternalNode*>(n)->children[i]; }
  static void set_child(Node* n, size_t i, Node* c) {
    child(n, i) = c;
    c->parent = n;
    c->position = static_cast<uint8_t>(i);
  }

 public:
  template <typename Ref, typename Ptr>
  class iterator_base {
    friend class btree;

   public:
    using iterator_category = std::bidirectional_iterator_tag;
    using value_type = typename btree::value_type;
    using difference_type = ptrdiff_t;
    using reference = Ref;
    using pointer = Ptr;

    iterator_base() = default;
    // A mutable iterator converts to a const one.
    template <typename R, typename P,
              typename = std::enable_if_t<!std::is_same_v<iterator_base<R, P>, iterator_base> &&
                                          std::is_convertible_v<P, Ptr>>>
    iterator_base(const iterator_base<R, P>& other)  // NOLINT: implicit like the standard's
        : node_(other.node_), position_(other.position_) {}

    reference operator*() const { return *node_->slot(position_); }
    pointer operator->() const { return node_->slot(position_); }

    iterator_base& operator++() {
      if (node_->leaf && ++position_ < node_->count) return *this;
      increment_slow();
      return *this;
    }
    iterator_base& operator--() {
      if (node_->leaf && --position_ >= 0) return *this;
      decrement_slow();
      return *this;
    }
    iterator_base operator++(int) {
      iterator_base tmp = *this;
      ++*this;
      return tmp;
    }
    iterator_base operator--(int) {
      iterator_base tmp = *this;
      --*this;
      return tmp;
    }
    friend bool operator==(const iterator_base& a, const iterator_base& b) {
      return a.node_ == b.node_ && a.position_ == b.position_;
    }
    friend bool operator!=(const iterator_base& a, const iterator_base& b) { return !(a == b); }

   private:
    template <typename, typename>
    friend class iterator_base;
    iterator_base(Node* node, int position) : node_(node), position_(position) {}

    void increment_slow() {
      if (node_->leaf) {
        // Past the last value of a leaf: climb to the first ancestor with a value to the right.
        iterator_base save = *this;
        while (position_ == node_->count && node_->parent != nullptr) {
          position_ = node_->position;
          node_ = node_->parent;
        }
        if (position_ == node_->count) *this = save;  // end()
      } else {
        node_ = child(node_, static_cast<size_t>(position_) + 1);
        while (!node_->leaf) node_ = child(node_, 0);
        position_ = 0;
      }
    }
    void decrement_slow() {
      if (node_->leaf) {
        iterator_base save = *this;
        while (position_ < 0 && node_->parent != nullptr) {
          position_ = node_->position - 1;
          node_ = node_->parent;
        }
        if (position_ < 0) *this = save;  // before begin(): undefined, stay put
      } else {
        node_ = child(node_, static_cast<size_t>(position_));
        while (!node_->leaf) node_ = child(node_, node_->count);
        position_ = node_->count - 1;
      }
    }

    Node* node_ = nullptr;
    int position_ = 0;
  };

  using iterator = iterator_base<value_type&, value_type*>;
  using const_iterator = iterator_base<const value_type&, const value_type*>;

  btree() = default;
  btree(const key_compare& comp, const allocator_type& alloc) : comp_(comp), alloc_(alloc) {}
  btree(const btree& other)
      : comp_(other.comp_),
        alloc_(AllocTraits::select_on_container_copy_construction(other.alloc_)) {
    for (const value_type& v : other) insert_unique(Params::key(v), v);
  }
  btree(btree&& other) noexcept
      : comp_(std::move(other.comp_)),
        alloc_(std::move(other.alloc_)),
        root_(std::exchange(other.root_, nullptr)),
        rightmost_(std::exchange(other.rightmost_, nullptr)),
        size_(std::exchange(other.size_, 0)) {}
  btree& operator=(const btree& other) {
    if (this != &other) {
      btree tmp(other);
      swap(tmp);
    }
    return *this;
  }
  btree& operator=(btree&& other) noexcept {
    if (this != &other) {
      clear();
      swap(other);
    }
    return *this;
  }
  ~btree() { clear(); }

  iterator begin() {
    if (root_ == nullptr) return iterator();
    Node* n = root_;
    while (!n->leaf) n = child(n, 0);
    return iterator(n, 0);
  }
  iterator end() { return root_ == nullptr ? iterator() : iterator(rightmost_, rightmost_->count); }
  const_iterator begin() const { return const_cast<btree*>(this)->begin(); }
  const_iterator end() const { return const_cast<btree*>(this)->end(); }

  size_type size() const { return size_; }
  bool empty() const { return size_ == 0; }
  const key_compare& key_comp() const { return comp_; }
  allocator_type get_allocator() const { return alloc_; }

  // The first value whose key is not less than `key`.
  template <typename K>
  iterator lower_bound(const K& key) {
    if (root_ == nullptr) return end();
    Node* n = root_;
    iterator result = end();
    while (true) {
      size_t pos = node_lower_bound(n, key);
      if (pos < n->count) result = iterator(n, static_cast<int>(pos));
      if (n->leaf) return result;
      n = child(n, pos);
    }
  }
  // The first value whose key is greater than `key`.
  template <typename K>
  iterator upper_bound(const K& key) {
    if (root_ == nullptr) return end();
    Node* n = root_;
    iterator result = end();
    while (true) {
      size_t pos = node_upper_bound(n, key);
      if (pos < n->count) result = iterator(n, static_cast<int>(pos));
      if (n->leaf) return result;
      n = child(n, pos);
    }
  }
  template <typename K>
  iterator find(const K& key) {
    iterator it = lower_bound(key);
    if (it == end() || comp_(key, Params::key(*it))) return end();
    return it;
  }

  // Inserts a value built from `args` unless a value with `key` is present. `key` must be the
  // key that the built value will have. Returns the value with that key and whether it is new.
  template <typename K, typename... Args>
  std::pair<iterator, bool> insert_unique(const K& key, Args&&... args) {
    if (root_ == nullptr) {
      root_ = rightmost_ = new_leaf();
    }
    Node* n = root_;
    size_t pos;
    while (true) {
      pos = node_lower_bound(n, key);
      if (pos < n->count && !comp_(key, n->key(pos))) {
        return {iterator(n, static_cast<int>(pos)), false};
      }
      if (n->leaf) break;
      n = child(n, pos);
    }
    // Build the value before any node changes: `args` may refer to values of this tree.
    alignas(value_type) unsigned char raw[sizeof(value_type)];
    value_type* tmp = reinterpret_cast<value_type*>(raw);
    ValueTraits::construct(value_alloc(), tmp, std::forward<Args>(args)...);
    if (n->count == kNodeSlots) {
      size_t mid = split(n);
      if (pos > mid) {
        pos -= mid + 1;
        n = child(n->parent, n->position + 1u);
      }
    }
    for (size_t i = n->count; i > pos; --i) transfer(n->slot(i), n->slot(i - 1));
    transfer(n->slot(pos), tmp);
    ++n->count;
    ++size_;
    return {iterator(n, static_cast<int>(pos)), true};
  }

  // The same position as a mutable iterator.
  static iterator MakeMutable(const_iterator it) { return iterator(it.node_, it.position_); }

  // Erases the value at `it`; returns the position of the value that followed it.
  iterator erase(iterator it) {
    alignas(value_type) unsigned char raw[sizeof(value_type)];
    value_type* erased = reinterpret_cast<value_type*>(raw);
    remove(it, erased);
    iterator next = lower_bound(Params::key(*erased));
    ValueTraits::destroy(value_alloc(), erased);
    return next;
  }
  template <typename K>
  size_type erase_unique(const K& key) {
    iterator it = find(key);
    if (it == end()) return 0;
    alignas(value_type) unsigned char raw[sizeof(value_type)];
    value_type* erased = reinterpret_cast<value_type*>(raw);
    remove(it, erased);
    ValueTraits::destroy(value_alloc(), erased);
    return 1;
  }

  void clear() {
    if (root_ != nullptr) delete_subtree(root_);
    root_ = rightmost_ = nullptr;
    size_ = 0;
  }

  void swap(btree& other) noexcept {
    using std::swap;
    swap(comp_, other.comp_);
    if constexpr (AllocTraits::propagate_on_container_swap::value) swap(alloc_, other.alloc_);
    swap(root_, other.root_);
    swap(rightmost_, other.rightmost_);
    swap(size_, other.size_);
  }

  // Checks every structural invariant; for tests. Returns false on the first violation.
  bool Verify() const {
    if (root_ == nullptr) return size_ == 0 && rightmost_ == nullptr;
    if (root_->parent != nullptr) return false;
    size_t count = 0;
    int leaf_depth = -1;
    if (!VerifyNode(root_, 0, &leaf_depth, &count)) return false;
    Node* last = root_;
    while (!last->leaf) last = child(last, last->count);
    return count == size_ && last == rightmost_;
  }

 private:
  template <typename K>
  size_t node_lower_bound(Node* n, const K& key) const {
    size_t lo = 0, hi = n->count;
    while (lo < hi) {
      size_t mid = (lo + hi) / 2;
      if (comp_(n->key(mid), key)) {
        lo = mid + 1;
      } else {
        hi = mid;
      }
    }
    return lo;
  }
  template <typename K>
  size_t node_upper_bound(Node* n, const K& key) const {
    size_t lo = 0, hi = n->count;
    while (lo < hi) {
      size_t mid = (lo + hi) / 2;
      if (comp_(key, n->key(mid))) {
        hi = mid;
      } else {
        lo = mid + 1;
      }
    }
    return lo;
  }

  ValueAlloc& value_alloc() { return alloc_; }
  void transfer(value_type* dst, value_type* src) { Params::transfer(value_alloc(), dst, src); }

  Node* new_leaf() {
    LeafAlloc a(alloc_);
    Node* n = std::allocator_traits<LeafAlloc>::allocate(a, 1);
    ::new (static_cast<void*>(n)) Node;
    n->parent = nullptr;
    n->position = 0;
    n->count = 0;
    n->leaf = true;
    return n;
  }
  Node* new_internal() {
    InternalAlloc a(alloc_);
    InternalNode* n = std::allocator_traits<InternalAlloc>::allocate(a, 1);
    ::new (static_cast<void*>(n)) InternalNode;
    n->parent = nullptr;
    n->position = 0;
    n->count = 0;
    n->leaf = false;
    return n;
  }
  void free_node(Node* n) {
    if (n->leaf) {
      LeafAlloc a(alloc_);
      std::allocator_traits<LeafAlloc>::deallocate(a, n, 1);
    } else {
      InternalAlloc a(alloc_);
      std::allocator_traits<InternalAlloc>::deallocate(a, static_cast<InternalNode*>(n), 1);
    }
  }
  void delete_subtree(Node* n) {
    for (size_t i = 0; i < n->count; ++i) ValueTraits::destroy(value_alloc(), n->slot(i));
    if (!n->leaf) {
      for (size_t i = 0; i <= n->count; ++i) delete_subtree(child(n, i));
    }
    free_node(n);
  }

  // Splits the full node `left`: its upper half moves to a new right sibling and the median
  // value goes up into the parent (split first if full; a new root if `left` was the root).
  // Returns the number of values left in `left`.
  size_t split(Node* left) {
    if (left->parent == nullptr) {
      Node* new_root = new_internal();
      set_child(new_root, 0, left);
      root_ = new_root;
    } else if (left->parent->count == kNodeSlots) {
      split(left->parent);
    }
    Node* parent = left->parent;
    const size_t mid = left->count / 2;
    Node* right = left->leaf ? new_leaf() : new_internal();
    const size_t right_count = left->count - mid - 1;
    for (size_t i = 0; i < right_count; ++i) transfer(right->slot(i), left->slot(mid + 1 + i));
    if (!left->leaf) {
      for (size_t i = 0; i <= right_count; ++i) set_child(right, i, child(left, mid + 1 + i));
    }
    right->count = static_cast<uint8_t>(right_count);

    // Open a gap at the left node's position in the parent for the median and the new child.
    const size_t p = left->position;
    for (size_t i = parent->count; i > p; --i) transfer(parent->slot(i), parent->slot(i - 1));
    for (size_t i = parent->count + 1; i > p + 1; --i) set_child(parent, i, child(parent, i - 1));
    transfer(parent->slot(p), left->slot(mid));
    set_child(parent, p + 1, right);
    ++parent->count;
    left->count = static_cast<uint8_t>(mid);
    if (left == rightmost_) rightmost_ = right;
    return mid;
  }

  // Moves the value at `it` into `out` and restores the invariants.
  void remove(iterator it, value_type* out) {
    Node* n = it.node_;
    size_t pos = static_cast<size_t>(it.position_);
    transfer(out, n->slot(pos));
    if (!n->leaf) {
      // Fill the hole with the predecessor, the last value of the left subtree's last leaf.
      Node* leaf = child(n, pos);
      while (!leaf->leaf) leaf = child(leaf, leaf->count);
      transfer(n->slot(pos), leaf->slot(leaf->count - 1u));
      n = leaf;
      pos = leaf->count - 1u;
    }
    for (size_t i = pos + 1; i < n->count; ++i) transfer(n->slot(i - 1), n->slot(i));
    --n->count;
    --size_;
    rebalance(n);
  }

  // Repairs an underfull node by borrowing from a sibling or merging with one, upwards.
  void rebalance(Node* n) {
    while (n != root_ && n->count < kMinNodeValues) {
      Node* parent = n->parent;
      const size_t i = n->position;
      Node* left = i > 0 ? child(parent, i - 1) : nullptr;
      Node* right = i < parent->count ? child(parent, i + 1) : nullptr;
      if (left != nullptr && left->count > kMinNodeValues) {
        rotate_right(left, n, i - 1);
        return;
      }
      if (right != nullptr && right->count > kMinNodeValues) {
        rotate_left(n, right, i);
        return;
      }
      if (left != nullptr) {
        merge(left, n, i - 1);
      } else {
        merge(n, right, i);
      }
      n = parent;
    }
    if (n == root_ && n->count == 0) {
      if (n->leaf) {
        root_ = rightmost_ = nullptr;
      } else {
        root_ = child(n, 0);
        root_->parent = nullptr;
        root_->position = 0;
      }
      free_node(n);
    }
  }

  // Moves the separator `s` of the parent down to the front of `n`, and the last value of its
  // left sibling up into the separator.
  void rotate_right(Node* left, Node* n, size_t s) {
    Node* parent = n->parent;
    for (size_t i = n->count; i > 0; --i) transfer(n->slot(i), n->slot(i - 1));
    transfer(n->slot(0), parent->slot(s));
    transfer(parent->slot(s), left->slot(left->count - 1u));
    if (!n->leaf) {
      for (size_t i = n->count + 1u; i > 0; --i) set_child(n, i, child(n, i - 1));
      set_child(n, 0, child(left, left->count));
    }
    ++n->count;
    --left->count;
  }
  // The mirror image: separator `s` to the end of `n`, the first value of `right` up.
  void rotate_left(Node* n, Node* right, size_t s) {
    Node* parent = n->parent;
    transfer(n->slot(n->count), parent->slot(s));
    transfer(parent->slot(s), right->slot(0));
    for (size_t i = 1; i < right->count; ++i) transfer(right->slot(i - 1), right->slot(i));
    if (!n->leaf) {
      set_child(n, n->count + 1u, child(right, 0));
      for (size_t i = 1; i <= right->count; ++i) set_child(right, i - 1, child(right, i));
    }
    ++n->count;
    --right->count;
  }
  // Appends separator `s` and all of `right` to `left`, then removes both from the parent.
  void merge(Node* left, Node* right, size_t s) {
    Node* parent = left->parent;
    const size_t base = left->count;
    transfer(left->slot(base), parent->slot(s));
    for (size_t i = 0; i < right->count; ++i) transfer(left->slot(base + 1 + i), right->slot(i));
    if (!left->leaf) {
      for (size_t i = 0; i <= right->count; ++i) set_child(left, base + 1 + i, child(right, i));
    }
    left->count = static_cast<uint8_t>(base + 1 + right->count);
    for (size_t i = s + 1; i < parent->count; ++i) transfer(parent->slot(i - 1), parent->slot(i));
    for (size_t i = s + 2; i <= parent->count; ++i) set_child(parent, i - 1, child(parent, i));
    --parent->count;
    if (right == rightmost_) rightmost_ = left;
    free_node(right);
  }

  bool VerifyNode(Node* n, int depth, int* leaf_depth, size_t* count) const {
    if (n != root_ && n->count < kMinNodeValues) return false;
    if (n->count == 0 || n->count > kNodeSlots) return false;
    for (size_t i = 1; i < n->count; ++i) {
      if (!comp_(n->key(i - 1), n->key(i))) return false;
    }
    *count += n->count;
    if (n->leaf) {
      if (*leaf_depth < 0) *leaf_depth = depth;
      return *leaf_depth == depth;
    }
    for (size_t i = 0; i <= n->count; ++i) {
      Node* c = child(n, i);
      if (c->parent != n || c->position != i) return false;
      // Keys of child i lie between the node's values i - 1 and i.
      if (i > 0 && !comp_(n->key(i - 1), c->key(0))) return false;
      if (i < n->count && !comp_(c->key(c->count - 1u), n->key(i))) return false;
      if (!VerifyNode(c, depth + 1, leaf_depth, count)) return false;
    }
    return true;
  }

  [[no_unique_address]] key_compare comp_;
  [[no_unique_address]] ValueAlloc alloc_;
  Node* root_ = nullptr;
  Node* rightmost_ = nullptr;
  size_type size_ = 0;
};

}  // namespace container_internal
}  // namespace core

#endif  // CORE_CONTAINER_INTERNAL_BTREE_H_
