// msg::Map<K, V>: the typed face of a map field's hash table (internal/untyped_map.h), as
// generated classes hold it. The table-driven parser fills the same table through the field's
// map description, so a node has the parser's layout: the next pointer, the key at byte 8 and
// the value at kValueOffset (8 plus the key's storage rounded up to 8 bytes).
//
// K is int32_t, uint32_t, int64_t, uint64_t, bool or std::string; V one of those, float, double
// (enums are held as int) or a generated message class, built in the node with the map's arena.
// Iteration order is the table's, which differs between maps and runs. Nodes made here on an
// arena register the destructors of their strings and messages with it; heap nodes are freed by
// the map. One thread at a time, like the message that holds the map.
#ifndef MSG_MAP_H_
#define MSG_MAP_H_

#include <cstddef>
#include <cstdint>
#include <new>
#include <string>
#include <type_traits>
#include <vector>

#include "msg/arena.h"
#include "msg/internal/arena_cleanup.h"
#include "msg/internal/tc_parser.h"
#include "msg/internal/untyped_map.h"
#include "msg/message_lite.h"

namespace msg {

namespace internal {

// The table's key type of each key type: integers by width, unsigned.
template <typename K>
using MapStorageKey = std::conditional_t<
    std::is_same_v<K, std::string>, std::string,
    std::conditional_t<std::is_same_v<K, bool>, bool,
                       std::conditional_t<sizeof(K) == 4, unsigned int, unsigned long>>>;

// The storage kind of a key or value type, as the map description names it.
template <typename T>
constexpr uint8_t MapStorageKind() {
  if constexpr (std::is_same_v<T, std::string>) {
    return MapAuxInfo::kKindString;
  } else if constexpr (std::is_base_of_v<MessageLite, T>) {
    return MapAuxInfo::kKindMessage;
  } else if constexpr (std::is_same_v<T, bool>) {
    return MapAuxInfo::kKindBool;
  } else {
    return sizeof(T) == 4 ? MapAuxInfo::kKind32 : MapAuxInfo::kKind64;
  }
}

}  // namespace internal

template <typename K, typename V>
class Map : private internal::KeyMapBase<internal::MapStorageKey<K>> {
  using Key = internal::MapStorageKey<K>;
  using Base = internal::KeyMapBase<Key>;
  using NodeBase = internal::NodeBase;

 public:
  static constexpr size_t kValueOffset = 8 + ((sizeof(Key) + 7) & ~size_t{7});
  // The node's size and the description of its storage (kinds only: enough to destroy it).
  static constexpr size_t NodeSize() { return (kValueOffset + sizeof(V) + 7) & ~size_t{7}; }
  static constexpr internal::MapAuxInfo StorageInfo() {
    return {internal::MapAuxInfo::Make(
        internal::MapAuxInfo::MakeCard(0, internal::MapStorageKind<K>()),
        internal::MapAuxInfo::MakeCard(0, internal::MapStorageKind<V>()), 0,
        static_cast<uint16_t>(kValueOffset), static_cast<uint16_t>(NodeSize()))};
  }

  explicit Map(Arena* arena = nullptr) : Base(arena) {}
  Map(const Map&) = delete;
  Map& operator=(const Map&) = delete;
  ~Map() {
    if (this->arena() == nullptr) ForEachNode([this](NodeBase* n) { Destroy(n); });
  }

  size_t size() const { return this->num_elements(); }
  bool empty() const { return size() == 0; }

  // The value of `key`, or null.
  const V* Find(const K& key) const {
    NodeBase* node = this->FindHelper(static_cast<Key>(key)).node;
    return node == nullptr ? nullptr : ValueOf(node);
  }
  // The value of `key`, inserted as zero, empty or a new message when absent.
  V& operator[](const K& key) {
    NodeBase* node = this->FindHelper(static_cast<Key>(key)).node;
    if (node == nullptr) {
      node = NewNode(key);
      this->InsertOrReplaceNode(node);
    }
    return *ValueOf(node);
  }
  // Whether `key` was present; it is not afterwards.
  bool erase(const K& key) {
    const auto found = this->FindHelper(static_cast<Key>(key));
    if (found.node == nullptr) return false;
    this->erase_no_destroy(found.bucket, found.node);
    if (this->arena() == nullptr) Destroy(found.node);
    return true;
  }
  void clear() {
    std::vector<NodeBase*> nodes;
    ForEachNode([&nodes](NodeBase* n) { nodes.push_back(n); });
    for (NodeBase* n : nodes) {
      this->erase_no_destroy(this->BucketNumber(Base::NodeKey(n)), n);
      if (this->arena() == nullptr) Destroy(n);
    }
  }

  // The hash table and the parts of its nodes, for the map field's iterators.
  const internal::KeyMapBase<Key>& table_base() const { return *this; }
  static const K& NodeKeyOf(NodeBase* n) { return KeyOf(n); }
  static V* NodeValueOf(NodeBase* n) { return ValueOf(n); }

  // Exchanges the entries: the tables themselves on one arena, copies across arenas.
  void swap(Map& other) {
    if (this == &other) return;
    if (this->arena() == other.arena()) {
      this->InternalSwapTable(&other);
      return;
    }
    Map held;
    held.MergeFrom(*this);
    clear();
    MergeFrom(other);
    other.clear();
    other.MergeFrom(held);
  }

  // The table and the nodes (strings count their objects only).
  size_t SpaceUsedExcludingSelf() const {
    if (this->table() == internal::kGlobalEmptyTable) return 0;
    return this->num_buckets() * sizeof(internal::TableEntryPtr) + size() * NodeSize();
  }

  // Calls fn(key, value) for every entry, in the table's order.
  template <typename Fn>
  void ForEach(Fn fn) const {
    ForEachNode([&fn](NodeBase* n) { fn(KeyOf(n), *ValueOf(n)); });
  }
  // Sets every key of `other` here to its value there.
  void MergeFrom(const Map& other) {
    other.ForEach([this](const K& key, const V& value) {
      if constexpr (std::is_base_of_v<MessageLite, V>) {
        V& mine = (*this)[key];
        mine.Clear();
        mine.MergeFrom(value);
      } else {
        (*this)[key] = value;
      }
    });
  }

 private:
  static char* At(NodeBase* n, size_t offset) { return reinterpret_cast<char*>(n) + offset; }
  static const K& KeyOf(NodeBase* n) { return *std::launder(reinterpret_cast<K*>(At(n, 8))); }
  static V* ValueOf(NodeBase* n) { return std::launder(reinterpret_cast<V*>(At(n, kValueOffset))); }

  NodeBase* NewNode(const K& key) {
    Arena* arena = this->arena();
    auto* node = static_cast<NodeBase*>(arena != nullptr ? arena->AllocateForArray(NodeSize())
                                                         : ::operator new(NodeSize()));
    node->next = nullptr;
    new (At(node, 8)) Key(static_cast<Key>(key));
    if constexpr (std::is_base_of_v<MessageLite, V>) {
      new (At(node, kValueOffset)) V(arena);
    } else {
      new (At(node, kValueOffset)) V();
    }
    if (arena != nullptr) {
      if constexpr (std::is_same_v<K, std::string>) {
        arena->AddCleanup(At(node, 8), &internal::cleanup::arena_destruct_object<std::string>);
      }
      if constexpr (!std::is_trivially_destructible_v<V>) {
        arena->AddCleanup(At(node, kValueOffset), &internal::cleanup::arena_destruct_object<V>);
      }
    }
    return node;
  }
  void Destroy(NodeBase* n) { internal::TcParser::DestroyMapNode(n, StorageInfo(), *this); }

  // Calls fn(node) for every node; fn may not change the table.
  template <typename Fn>
  void ForEachNode(Fn fn) const {
    const internal::TableEntryPtr* table = this->table();
    for (size_t b = this->index_of_first_non_null(); b < this->num_buckets(); ++b) {
      const internal::TableEntryPtr entry = table[b];
      if (Base::TableEntryIsEmpty(entry)) continue;
      // A tree bucket's nodes are chained in key order from the tree's first node.
      NodeBase* n = Base::TableEntryIsList(entry)
                        ? Base::TableEntryToNode(entry)
                        : static_cast<typename Base::Tree*>(Base::TableEntryToTree(entry))
                              ->begin()
                              ->second;
      while (n != nullptr) {
        NodeBase* next = n->next;
        fn(n);
        n = next;
      }
    }
  }
};

}  // namespace msg

#endif  // MSG_MAP_H_
