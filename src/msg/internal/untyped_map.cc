/*
 * Keeps caller-owned nodes in a power-of-two array of buckets, where a bucket is empty, a short
 * list, or a b-tree once a ninth node arrives. Insertion looks the key up first, then either
 * unlinks the old node or checks the load and perhaps resizes, and links the new node last.
 * Erasure takes a bucket hint and falls back to a lookup by key. Both keep the element count and
 * the index of the first non-empty bucket exact. Resizing relinks nodes without copying them, so
 * node pointers survive it while bucket numbers do not.
 */
#include "msg/internal/untyped_map.h"

#include <x86intrin.h>

#include <algorithm>
#include <cstring>
#include <new>

#include "core/container/hash.h"
#include "msg/internal/arena_cleanup.h"
#include "msg/map_key_value.h"

namespace msg {
namespace internal {

// With one bucket the mask is 0, so a lookup in a map that never held an element reads this zero
// entry and reports absence without a special case.
const TableEntryPtr kGlobalEmptyTable[1] = {0};

TableEntryPtr* UntypedMapBase::AllocateTable(size_t n) {
  const size_t bytes = n * sizeof(TableEntryPtr);
  void* memory = arena_ == nullptr ? ::operator new(bytes) : arena_->AllocateForArray(bytes);
  // Entry 0 means an empty bucket, so zeroing is all the set-up a new table needs.
  std::memset(memory, 0, bytes);
  return static_cast<TableEntryPtr*>(memory);
}

void UntypedMapBase::DeallocateTable(TableEntryPtr* table, size_t n) {
  if (arena_ == nullptr) ::operator delete(table, n * sizeof(TableEntryPtr));
}

void UntypedMapBase::InitializeTable() {
  num_buckets_ = kMinTableSize;
  index_of_first_non_null_ = kMinTableSize;
  table_ = AllocateTable(kMinTableSize);
  // Drawn on the first insertion; later resizes keep it, so they change a key's bucket only
  // through the mask.
  seed_ = (reinterpret_cast<uintptr_t>(this) >> 4) + __rdtsc();
}

// Recurses once per node passed, which stays shallow because lists hold at most 8 nodes. `node`
// must be in the list, or the recursion dereferences a null head.
NodeBase* EraseFromLinkedList(NodeBase* node, NodeBase* head) {
  if (head == node) return head->next;
  head->next = EraseFromLinkedList(node, head->next);
  return head;
}

namespace {

bool ListContains(NodeBase* head, const NodeBase* node) {
  for (; head != nullptr; head = head->next) {
    if (head == node) return true;
  }
  return false;
}

size_t ListLength(NodeBase* head) {
  size_t n = 0;
  for (; head != nullptr; head = head->next) ++n;
  return n;
}

template <typename Key>
bool KeysEqual(const Key& a, const Key& b) {
  if constexpr (std::is_same_v<Key, std::string>) {
    return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size()) == 0;
  } else {
    return a == b;
  }
}

}  // namespace

template <typename Key>
KeyMapBase<Key>::~KeyMapBase() {
  // No node is read during destruction, so the caller may destroy the nodes before the map.
  if (arena_ != nullptr || table_ == kGlobalEmptyTable) return;
  for (size_t b = index_of_first_non_null_; b < num_buckets_; ++b) {
    if (TableEntryIsTree(table_[b])) DestroyTree(EntryTree(table_[b]));
  }
  DeallocateTable(table_, num_buckets_);
}

template <typename Key>
uint64_t KeyMapBase<Key>::HashKey(const Key& key) {
  if constexpr (std::is_same_v<Key, std::string>) {
    return core::Hash<std::string_view>()(std::string_view(key));
  } else if constexpr (std::is_same_v<Key, MapKey>) {
    return std::hash<MapKey>()(key);
  } else {
    // Integers hash to themselves; the seed and multiplier in BucketNumberFromHash do the
    // spreading.
    return static_cast<uint64_t>(key);
  }
}

// Empty and list buckets leave `*it` untouched, so callers may use the iterator only after seeing
// that the bucket is a tree.
template <typename Key>
UntypedMapBase::NodeAndBucket KeyMapBase<Key>::FindHelper(const Key& key,
                                                          TreeIterator* it) const {
  const size_t b = BucketNumber(key);
  const TableEntryPtr entry = table_[b];
  if (TableEntryIsEmpty(entry)) return {nullptr, b};
  if (TableEntryIsList(entry)) {
    for (NodeBase* node = TableEntryToNode(entry); node != nullptr; node = node->next) {
      if (KeysEqual(NodeKey(node), key)) return {node, b};
    }
    return {nullptr, b};
  }
  Tree* tree = EntryTree(entry);
  const auto tree_key = TreeTraits<Key>::ToTreeKey(key);
  TreeIterator pos = tree->lower_bound(tree_key);
  // lower_bound yields the first key not less than the wanted one. With tree keys 3 and 9, a
  // search for 5 lands on 9, and 5 < 9 turns the result into end.
  if (pos != tree->end() && tree->key_comp()(tree_key, pos->first)) pos = tree->end();
  if (it != nullptr) *it = pos;
  return {pos == tree->end() ? nullptr : pos->second, b};
}

// `new_size` counts the node about to be added. With 8 buckets the upper cutoff is 6, so the sixth
// new key doubles the table before it is linked. With the initial single bucket the cutoff is 0,
// so the first key always reaches Resize.
template <typename Key>
void KeyMapBase<Key>::MaybeResizeForInsert(size_t new_size) {
  const size_t n = num_buckets_;
  const size_t hi_cutoff = n * 12 / 16;
  const size_t lo_cutoff = n * 12 / 64;
  if (new_size >= hi_cutoff) {
    if (n <= kMaxGrowableBuckets) Resize(n * 2);
    return;
  }
  if (new_size > lo_cutoff || n < 9) return;
  // Shrink, leaving room for a quarter more elements before the table grows again.
  const size_t estimate = new_size * 5 / 4 + 1;
  size_t shift = 1;
  while ((estimate << shift) < hi_cutoff) ++shift;
  const size_t new_num_buckets = std::max(kMinTableSize, n >> shift);
  if (new_num_buckets != n) Resize(new_num_buckets);
}

template <typename Key>
NodeBase* KeyMapBase<Key>::InsertOrReplaceNode(NodeBase* node) {
  NodeAndBucket found = FindHelper(NodeKey(node));
  NodeBase* replaced = nullptr;
  if (found.node != nullptr) {
    replaced = found.node;
    // The old node must leave first, since a tree would refuse a second entry with the same key.
    // The count drops here and is restored below, so a replacement leaves it unchanged.
    erase_no_destroy(found.bucket, replaced);
    // The erasure may have emptied the bucket (and freed its tree); insertion starts afresh.
  } else {
    MaybeResizeForInsert(num_elements_ + 1);
    // A resize changes the mask, and the first one also draws the seed, so the bucket found above
    // may be stale.
    found.bucket = BucketNumber(NodeKey(node));
  }
  InsertUnique(found.bucket, node);
  ++num_elements_;
  return replaced;
}

// Leaves num_elements_ alone, because Resize also calls this for nodes that are already counted.
template <typename Key>
void KeyMapBase<Key>::InsertUnique(size_t b, NodeBase* node) {
  const TableEntryPtr entry = table_[b];
  if (TableEntryIsEmpty(entry)) {
    node->next = nullptr;
    table_[b] = NodeToTableEntry(node);
  } else if (TableEntryIsList(entry)) {
    NodeBase* head = TableEntryToNode(entry);
    if (ListLength(head) < kMaxListLength) {
      node->next = head;
      table_[b] = NodeToTableEntry(node);
      // The bucket was occupied before, so the first non-empty index is already at or below it.
      return;
    }
    TreeConvert(b);
    InsertUniqueInTree(b, node);
  } else {
    InsertUniqueInTree(b, node);
  }
  index_of_first_non_null_ = std::min(index_of_first_non_null_, b);
}

template <typename Key>
void KeyMapBase<Key>::DestroyTree(Tree* tree) {
  tree->~Tree();
  ::operator delete(tree, sizeof(Tree));
}

template <typename Key>
void KeyMapBase<Key>::Resize(size_t new_num_buckets) {
  // One bucket means the shared read-only table, which must not be written or freed.
  if (num_buckets_ == 1) {
    InitializeTable();
    return;
  }
  TableEntryPtr* const old_table = table_;
  const size_t old_num_buckets = num_buckets_;
  const size_t old_first = index_of_first_non_null_;
  table_ = AllocateTable(new_num_buckets);
  num_buckets_ = new_num_buckets;
  // Starts at the value for an empty table; the insertions below lower it to the smallest bucket
  // used.
  index_of_first_non_null_ = new_num_buckets;
  for (size_t i = old_first; i < old_num_buckets; ++i) {
    const TableEntryPtr entry = old_table[i];
    if (TableEntryIsEmpty(entry)) continue;
    NodeBase* node;
    if (TableEntryIsList(entry)) {
      node = TableEntryToNode(entry);
    } else {
      Tree* tree = EntryTree(entry);
      // The nodes are chained through `next`, so once the first is known the tree is no longer
      // needed.
      node = tree->begin()->second;
      // On an arena the tree stays until the arena runs its destructor.
      if (arena_ == nullptr) DestroyTree(tree);
    }
    while (node != nullptr) {
      // InsertUnique overwrites `next`, so the successor is read beforehand.
      NodeBase* next = node->next;
      InsertUnique(BucketNumber(NodeKey(node)), node);
      node = next;
    }
  }
  DeallocateTable(old_table, old_num_buckets);
}

template <typename Key>
void KeyMapBase<Key>::TreeConvert(size_t b) {
  void* memory =
      arena_ == nullptr
          ? ::operator new(sizeof(Tree))
          : arena_->AllocateAlignedWithCleanup(sizeof(Tree), alignof(Tree),
                                               &cleanup::arena_destruct_object<Tree>);
  Tree* tree = new (memory) Tree(typename Tree::key_compare(),
                                 typename Tree::allocator_type(arena_));
  for (NodeBase* node = TableEntryToNode(table_[b]); node != nullptr;) {
    NodeBase* next = node->next;
    tree->insert({TreeTraits<Key>::ToTreeKey(NodeKey(node)), node});
    node->next = nullptr;
    node = next;
  }
  table_[b] = TreeToTableEntry(tree);
  NodeBase* following = nullptr;
  // The list had no key order, so the chain is rebuilt from the finished tree, backwards. Keys 2,
  // 5, 9 are visited as 9 (next null), 5 (next 9), 2 (next 5).
  for (auto it = tree->rbegin(); it != tree->rend(); ++it) {
    it->second->next = following;
    following = it->second;
  }
}

template <typename Key>
void KeyMapBase<Key>::InsertUniqueInTree(size_t b, NodeBase* node) {
  Tree* tree = EntryTree(table_[b]);
  auto it = tree->insert({TreeTraits<Key>::ToTreeKey(NodeKey(node)), node}).first;
  // Splices the node between its neighbours: adding 5 between 2 and 9 links 2 to 5 and 5 to 9. A
  // new smallest node has no predecessor to patch.
  if (it != tree->begin()) std::prev(it)->second->next = node;
  auto following = std::next(it);
  node->next = following == tree->end() ? nullptr : following->second;
}

template <typename Key>
void KeyMapBase<Key>::erase_no_destroy(size_t bucket_hint, NodeBase* node) {
  // Masking keeps a hint from a larger table in range. The hint counts only if this very node is
  // found there by address.
  size_t b = bucket_hint & (num_buckets_ - 1);
  const TableEntryPtr hinted = table_[b];
  if (hinted == NodeToTableEntry(node) ||
      (TableEntryIsList(hinted) && ListContains(TableEntryToNode(hinted), node))) {
    table_[b] = NodeToTableEntry(EraseFromLinkedList(node, TableEntryToNode(hinted)));
  } else {
    // Reached for a stale hint or a tree bucket. The node's key must still be readable, as it is
    // looked up again to get the iterator.
    TreeIterator it;
    b = FindHelper(NodeKey(node), &it).bucket;
    const TableEntryPtr entry = table_[b];
    if (TableEntryIsList(entry)) {
      table_[b] = NodeToTableEntry(EraseFromLinkedList(node, TableEntryToNode(entry)));
    } else {
      Tree* tree = EntryTree(entry);
      if (it != tree->begin()) std::prev(it)->second->next = node->next;
      tree->erase(it);
      // A shrinking tree is not turned back into a list; it stays a tree until it is empty or the
      // table is resized.
      if (tree->empty()) {
        if (arena_ == nullptr) DestroyTree(tree);
        table_[b] = 0;
      }
    }
  }
  --num_elements_;
  if (b == index_of_first_non_null_) {
    // The scan stops at once if the bucket still holds nodes, and ends at num_buckets_ when the
    // map is empty.
    while (index_of_first_non_null_ < num_buckets_ &&
           TableEntryIsEmpty(table_[index_of_first_non_null_])) {
      ++index_of_first_non_null_;
    }
  }
}

// The member templates are defined in this source file, so the header's extern template
// declarations rely on these instantiations.
template class KeyMapBase<bool>;
template class KeyMapBase<unsigned int>;
template class KeyMapBase<unsigned long>;
template class KeyMapBase<std::string>;
template class KeyMapBase<MapKey>;

}  // namespace internal
}  // namespace msg
