// LockFreeHashTable: a hash map whose lookups take no lock, for tables that are written rarely,
// never shrink and are read from every thread (the generated message factory's type map).
//
// Insertions and growth are serialised by a write mutex. Readers load the current bucket array
// and the chain pointers with acquire semantics; a node is completely written before the store
// that links it, and a grown array is completely built before the store that publishes it.
// Nothing ever published is freed while the table exists: arrays replaced by growth are retired
// and kept, and a value node stays linked into the chains of every array that held it (through
// link nodes where its own next pointer already belongs to another chain). Entries are never
// removed.
#ifndef MSG_INTERNAL_LOCK_FREE_HASH_TABLE_H_
#define MSG_INTERNAL_LOCK_FREE_HASH_TABLE_H_

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <new>
#include <utility>
#include <vector>

#include "core/container/hash.h"
#include "core/log/check.h"
#include "core/synchronization/mutex.h"

namespace msg::internal {

// Keys compared with ==, hashed with core::Hash; values copied in.
template <typename K, typename V>
struct LockFreeHashMapPolicy {
  using key_type = K;
  using mapped_type = V;
  static size_t HashKey(const K& key) { return core::Hash<K>()(key); }
};

template <typename Policy>
class LockFreeHashTable {
  struct Array;

 public:
  using key_type = typename Policy::key_type;
  using mapped_type = typename Policy::mapped_type;

  struct Node {
    std::atomic<Node*> next;
    uint8_t kind;  // kValueNode or kLinkNode
    int count;     // the number of chains this node is linked into (written under the mutex)
  };
  struct ValueNode : Node {
    key_type key;
    mapped_type value;
  };
  struct LinkNode : Node {
    ValueNode* target;
  };
  static constexpr uint8_t kLinkNode = 0;
  static constexpr uint8_t kValueNode = 1;

  LockFreeHashTable() : current_(AllocateArray(kInitialCapacity)) {}
  LockFreeHashTable(const LockFreeHashTable&) = delete;
  LockFreeHashTable& operator=(const LockFreeHashTable&) = delete;

  ~LockFreeHashTable() {
    ReleaseChains(current_.load(std::memory_order_relaxed));
    for (Array* array : retired_arrays_) ReleaseChains(array);
    FreeArray(current_.load(std::memory_order_relaxed));
    for (Array* array : retired_arrays_) FreeArray(array);
  }

  // The entry of `key`, or null. Takes no lock.
  const ValueNode* find(const key_type& key) const { return FindIn(Acquire(), key, Hash(key)); }

  // Inserts (key, value) unless the key is present; returns the entry and whether it is new.
  std::pair<const ValueNode*, bool> TryEmplaceInternal(const key_type& key,
                                                       const mapped_type& value) {
    return InsertInternal(key, value);
  }

  size_t size() const { return count_.load(std::memory_order_relaxed); }
  // The current array's bucket count.
  size_t capacity() const { return Acquire()->capacity; }

  // A reader's handle on the array current when it was taken: lookups through it see the
  // chains of that array, which growth leaves untouched.
  class Snapshot {
   public:
    const ValueNode* find(const key_type& key) const {
      return LockFreeHashTable::FindIn(array_, key, Hash(key));
    }
    size_t capacity() const { return array_->capacity; }

   private:
    friend class LockFreeHashTable;
    explicit Snapshot(const Array* array) : array_(array) {}
    const Array* array_;
  };
  Snapshot snapshot() const { return Snapshot(Acquire()); }

 private:
  static constexpr size_t kInitialCapacity = 4;

  // One block: this header, then `capacity` bucket heads.
  struct Array {
    size_t capacity;
    size_t mask;
    std::atomic<Node*>* buckets() { return reinterpret_cast<std::atomic<Node*>*>(this + 1); }
    const std::atomic<Node*>* buckets() const {
      return reinterpret_cast<const std::atomic<Node*>*>(this + 1);
    }
  };

  static size_t Hash(const key_type& key) { return Policy::HashKey(key); }

  const Array* Acquire() const { return current_.load(std::memory_order_acquire); }

  static const ValueNode* Target(const Node* node) {
    return node->kind == kValueNode ? static_cast<const ValueNode*>(node)
                                    : static_cast<const LinkNode*>(node)->target;
  }

  static const ValueNode* FindIn(const Array* array, const key_type& key, size_t hash) {
    for (const Node* node = array->buckets()[hash & array->mask].load(std::memory_order_acquire);
         node != nullptr; node = node->next.load(std::memory_order_acquire)) {
      const ValueNode* value = Target(node);
      if (value->key == key) return value;
    }
    return nullptr;
  }

  static Array* AllocateArray(size_t max_size) {
    CHECK_GE(max_size, 1u);
    CHECK_EQ((max_size - 1) & max_size, 0u);
    void* block = ::operator new(sizeof(Array) + max_size * sizeof(std::atomic<Node*>));
    Array* array = new (block) Array{max_size, max_size - 1};
    std::atomic<Node*>* buckets = array->buckets();
    for (size_t i = 0; i < max_size; ++i) new (&buckets[i]) std::atomic<Node*>(nullptr);
    return array;
  }

  static void FreeArray(Array* array) {
    array->~Array();
    ::operator delete(array);
  }

  std::pair<const ValueNode*, bool> InsertInternal(const key_type& key, const mapped_type& value) {
    const size_t hash = Hash(key);
    if (const ValueNode* found = FindIn(Acquire(), key, hash); found != nullptr) {
      return {found, false};
    }
    core::MutexLock lock(&write_mutex_);
    Array* array = current_.load(std::memory_order_relaxed);
    if (const ValueNode* found = FindIn(array, key, hash); found != nullptr) return {found, false};
    if (static_cast<float>(count_.load(std::memory_order_relaxed)) >=
        0.7f * static_cast<float>(array->capacity)) {
      array = Resize(array);
    }
    std::atomic<Node*>& head = array->buckets()[hash & array->mask];
    ValueNode* node = new ValueNode;
    node->next.store(head.load(std::memory_order_relaxed), std::memory_order_relaxed);
    node->kind = kValueNode;
    node->count = 1;
    node->key = key;
    node->value = value;
    head.store(node, std::memory_order_release);
    count_.fetch_add(1, std::memory_order_relaxed);
    return {node, true};
  }

  // Doubles the array, linking every value node into the new chains without touching the old
  // ones, and publishes the new array. Called with the write mutex held.
  Array* Resize(Array* old_array) {
    Array* grown = AllocateArray(old_array->capacity * 2);
    for (size_t b = 0; b < old_array->capacity; ++b) {
      for (Node* node = old_array->buckets()[b].load(std::memory_order_relaxed); node != nullptr;
           node = node->next.load(std::memory_order_relaxed)) {
        ValueNode* value = const_cast<ValueNode*>(Target(node));
        // Every linked node counts its chains, and entries are never removed, so a count of 0
        // here would be a node some reader may still be walking: never write into it.
        CHECK_GE(value->count, 1);
        std::atomic<Node*>& head = grown->buckets()[Hash(value->key) & grown->mask];
        Node* current_head = head.load(std::memory_order_relaxed);
        if (current_head != nullptr || value->next.load(std::memory_order_relaxed) != nullptr) {
          LinkNode* link = new LinkNode;
          link->next.store(current_head, std::memory_order_relaxed);
          link->kind = kLinkNode;
          link->count = 1;
          link->target = value;
          head.store(link, std::memory_order_relaxed);
        } else {
          head.store(value, std::memory_order_relaxed);
        }
        ++value->count;
      }
    }
    retired_arrays_.push_back(old_array);
    current_.store(grown, std::memory_order_release);
    return grown;
  }

  static void UnrefNode(Node* node) {
    if (node->count < 2) {
      if (node->kind == kLinkNode) {
        LinkNode* link = static_cast<LinkNode*>(node);
        UnrefNode(link->target);
        delete link;
      } else {
        delete static_cast<ValueNode*>(node);
      }
    } else {
      --node->count;
    }
  }

  static void ReleaseChains(Array* array) {
    for (size_t b = 0; b < array->capacity; ++b) {
      Node* node = array->buckets()[b].load(std::memory_order_relaxed);
      while (node != nullptr) {
        Node* next = node->next.load(std::memory_order_relaxed);
        UnrefNode(node);
        node = next;
      }
    }
  }

  core::Mutex write_mutex_;
  std::vector<Array*> retired_arrays_;
  std::atomic<size_t> count_{0};
  std::atomic<Array*> current_;
};

}  // namespace msg::internal

#endif  // MSG_INTERNAL_LOCK_FREE_HASH_TABLE_H_
