// The hash table behind every map field: UntypedMapBase holds the buckets, KeyMapBase<Key> adds
// the key handling for one key kind (bool, unsigned int, unsigned long, std::string).
//
// The table never sees the value type. Callers allocate nodes (a NodeBase, the key at byte 8,
// the value wherever the map type puts it) and hand them in; the table links, finds and moves
// them and hands replaced or erased nodes back for the caller to destroy.
//
// Data invariants, true after every operation:
//   - a bucket entry is 0 (empty), a node pointer with bit 0 clear (a list of 1 to 8 nodes) or
//     a tree pointer plus 1 (a b-tree of the bucket's nodes, which are also chained through
//     `next` in ascending tree-key order, the last node's next null);
//   - every node lies in the bucket its hash selects, and keys are unique;
//   - index_of_first_non_null() is the smallest non-empty bucket, or num_buckets() when empty;
//   - a map that never held an element points at the shared read-only kGlobalEmptyTable.
// Bucket order depends on a per-map seed drawn from the map's address and the time-stamp
// counter, so it differs between maps and between runs.
//
// Allocation: tables and trees come from the map's arena (never freed one by one) or from the
// global allocator. Find and erase never allocate. Not thread-safe: one user at a time.
#ifndef MSG_INTERNAL_UNTYPED_MAP_H_
#define MSG_INTERNAL_UNTYPED_MAP_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "core/container/btree_map.h"
#include "msg/arena.h"

namespace msg {
namespace internal {

struct NodeBase {
  NodeBase* next;
};

// A node of key kind Key: the key sits at byte 8, the value after it at an offset the map type
// fixes.
template <typename Key>
struct KeyNode : NodeBase {
  Key key;
};

// Allocator of the bucket trees: draws from the map's arena (never giving anything back) or,
// without one, from the global allocator.
template <typename T>
class MapAllocator {
 public:
  using value_type = T;

  explicit MapAllocator(Arena* arena = nullptr) : arena_(arena) {}
  template <typename U>
  MapAllocator(const MapAllocator<U>& other) : arena_(other.arena()) {}  // NOLINT: rebinding

  T* allocate(size_t n) {
    const size_t bytes = (n * sizeof(T) + 7) & ~size_t{7};
    if (arena_ == nullptr) return static_cast<T*>(::operator new(bytes));
    return static_cast<T*>(arena_->AllocateForArray(bytes));
  }
  void deallocate(T* p, size_t) {
    if (arena_ == nullptr) ::operator delete(p);
  }

  Arena* arena() const { return arena_; }

  template <typename U>
  bool operator==(const MapAllocator<U>& other) const {
    return arena_ == other.arena();
  }

 private:
  Arena* arena_;
};

// Tree keys: integer keys zero-extended to 64 bits; string keys by reference to the node's key,
// in byte-wise order.
using IntegerTreeKey = uint64_t;
using StringTreeKey = std::reference_wrapper<const std::string>;
struct StringTreeKeyLess {
  bool operator()(const StringTreeKey& a, const StringTreeKey& b) const {
    return std::string_view(a.get()) < std::string_view(b.get());
  }
};

template <typename Key>
struct TreeTraits {
  using TreeKey = IntegerTreeKey;
  using Compare = std::less<IntegerTreeKey>;
  static TreeKey ToTreeKey(const Key& key) { return static_cast<IntegerTreeKey>(key); }
};
template <>
struct TreeTraits<std::string> {
  using TreeKey = StringTreeKey;
  using Compare = StringTreeKeyLess;
  static TreeKey ToTreeKey(const std::string& key) { return std::cref(key); }
};

template <typename Key>
using MapTree = core::btree_map<typename TreeTraits<Key>::TreeKey, NodeBase*,
                                typename TreeTraits<Key>::Compare,
                                MapAllocator<std::pair<const typename TreeTraits<Key>::TreeKey,
                                                       NodeBase*>>>;

using TableEntryPtr = uintptr_t;

// The one-entry table of every map that never held an element; never written.
extern const TableEntryPtr kGlobalEmptyTable[1];

class UntypedMapBase {
 public:
  struct NodeAndBucket {
    NodeBase* node;
    size_t bucket;
  };

  static constexpr size_t kMinTableSize = 8;
  static constexpr size_t kMaxListLength = 8;
  static constexpr uint64_t kBucketMultiplier = 0x9E3779B97F4A7C15;
  // Above this many buckets the table stops growing.
  static constexpr size_t kMaxGrowableBuckets = size_t{1} << 59;

  explicit UntypedMapBase(Arena* arena) : arena_(arena) {}
  UntypedMapBase(const UntypedMapBase&) = delete;
  UntypedMapBase& operator=(const UntypedMapBase&) = delete;

  size_t num_elements() const { return num_elements_; }
  size_t num_buckets() const { return num_buckets_; }
  uint64_t seed() const { return seed_; }
  size_t index_of_first_non_null() const { return index_of_first_non_null_; }
  const TableEntryPtr* table() const { return table_; }
  Arena* arena() const { return arena_; }

  static bool TableEntryIsEmpty(TableEntryPtr entry) { return entry == 0; }
  static bool TableEntryIsTree(TableEntryPtr entry) { return (entry & 1) != 0; }
  static bool TableEntryIsList(TableEntryPtr entry) { return entry != 0 && (entry & 1) == 0; }
  static NodeBase* TableEntryToNode(TableEntryPtr entry) {
    return reinterpret_cast<NodeBase*>(entry);
  }
  static TableEntryPtr NodeToTableEntry(NodeBase* node) {
    return reinterpret_cast<TableEntryPtr>(node);
  }
  static void* TableEntryToTree(TableEntryPtr entry) {
    return reinterpret_cast<void*>(entry - 1);
  }
  static TableEntryPtr TreeToTableEntry(void* tree) {
    return reinterpret_cast<TableEntryPtr>(tree) + 1;
  }

  // Exchanges the tables of two maps on the same arena (or both on the heap).
  void InternalSwapTable(UntypedMapBase* other) {
    std::swap(num_elements_, other->num_elements_);
    std::swap(num_buckets_, other->num_buckets_);
    std::swap(seed_, other->seed_);
    std::swap(index_of_first_non_null_, other->index_of_first_non_null_);
    std::swap(table_, other->table_);
  }

  // The bucket of a key whose (unseeded) hash is `hash`.
  size_t BucketNumberFromHash(uint64_t hash) const {
    return static_cast<size_t>(((hash ^ seed_) * kBucketMultiplier) >> 32) &
           static_cast<uint32_t>(num_buckets_ - 1);
  }

 protected:
  TableEntryPtr* AllocateTable(size_t n);
  void DeallocateTable(TableEntryPtr* table, size_t n);
  // The first insertion: a fresh 8-bucket table and the map's seed.
  void InitializeTable();

  size_t num_elements_ = 0;
  size_t num_buckets_ = 1;
  uint64_t seed_ = 0;
  size_t index_of_first_non_null_ = 1;
  TableEntryPtr* table_ = const_cast<TableEntryPtr*>(kGlobalEmptyTable);
  Arena* arena_;
};

// Removes `node` from the list starting at `head`; returns the new head.
NodeBase* EraseFromLinkedList(NodeBase* node, NodeBase* head);

template <typename Key>
class KeyMapBase : public UntypedMapBase {
 public:
  using KeyNode = internal::KeyNode<Key>;
  using Tree = MapTree<Key>;
  using TreeIterator = typename Tree::iterator;

  explicit KeyMapBase(Arena* arena) : UntypedMapBase(arena) {}
  // A heap map frees its table and trees; the nodes belong to the caller.
  ~KeyMapBase();

  static const Key& NodeKey(NodeBase* node) { return static_cast<KeyNode*>(node)->key; }
  static uint64_t HashKey(const Key& key);
  size_t BucketNumber(const Key& key) const { return BucketNumberFromHash(HashKey(key)); }

  // The node holding `key` (or null) and the key's bucket. With a tree bucket and `it` given,
  // *it is set to the key's position (end when absent).
  NodeAndBucket FindHelper(const Key& key, TreeIterator* it = nullptr) const;

  // Links `node` (key and value filled) into the table; returns the node that held the same key
  // before, now unlinked, or null.
  NodeBase* InsertOrReplaceNode(NodeBase* node);

  // Unlinks `node`, which is in the table; `bucket_hint` may be stale.
  void erase_no_destroy(size_t bucket_hint, NodeBase* node);

  // Redistributes the nodes over `new_num_buckets` buckets (the first call makes the 8-bucket
  // table and ignores the count).
  void Resize(size_t new_num_buckets);

  // Turns the list of bucket `b` into a tree.
  void TreeConvert(size_t b);

  // Adds `node`, whose key is absent, to the tree bucket `b`.
  void InsertUniqueInTree(size_t b, NodeBase* node);

 private:
  static Tree* EntryTree(TableEntryPtr entry) { return static_cast<Tree*>(TableEntryToTree(entry)); }
  void InsertUnique(size_t b, NodeBase* node);
  void DestroyTree(Tree* tree);
  void MaybeResizeForInsert(size_t new_size);
};

extern template class KeyMapBase<bool>;
extern template class KeyMapBase<unsigned int>;
extern template class KeyMapBase<unsigned long>;
extern template class KeyMapBase<std::string>;

}  // namespace internal
}  // namespace msg

#endif  // MSG_INTERNAL_UNTYPED_MAP_H_
