// LockFreeHashTable: a chained hash table that readers search without any lock or atomic
// read-modify-write, and that writers grow and extend under the table's mutex. Entries are never
// removed; nothing the table made is freed before the table ends.
//
// A bucket array holds the heads of its chains. A chain holds entry nodes (the key and the
// value) and link nodes (standing for an entry that another chain already threads through its
// own next pointer). Growing makes an array of twice the buckets whose chains are all link nodes,
// publishes it with a release store and keeps the old array, so that a reader still walking an old
// chain reaches every entry it would have reached before.
//
// Thread safety: Find and ForEach from any thread at any time; Insert serialises on the mutex.
// The table does not own the values.
#ifndef MONITORING_PYLONEX_INTERNAL_LOCKFREE_HASHTABLE_H_
#define MONITORING_PYLONEX_INTERNAL_LOCKFREE_HASHTABLE_H_

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include "core/log/check.h"
#include "core/synchronization/mutex.h"

namespace ruv {
namespace internal_lockfree_hashtable {

template <typename Key, typename Value, typename Hash, typename Eq = std::equal_to<Key>>
class LockFreeHashTable {
 public:
  struct Entry;

  struct Node {
    std::atomic<Node*> next{nullptr};
    bool is_entry = false;
    const Entry* entry = nullptr;  // for a link node: the entry it stands for
  };

  struct Entry : Node {
    Entry(const Key& k, Value* v) : key(k), value(v) { this->is_entry = true; }
    const Key key;
    Value* const value;
  };

  // `min_buckets`: the initial bucket count, rounded up to a power of two.
  explicit LockFreeHashTable(size_t min_buckets) {
    size_t n = 1;
    while (n < min_buckets) n *= 2;
    arrays_.push_back(std::make_unique<BucketArray>(n));
    current_.store(arrays_.back().get(), std::memory_order_release);
  }
  LockFreeHashTable(const LockFreeHashTable&) = delete;
  LockFreeHashTable& operator=(const LockFreeHashTable&) = delete;

  // The value of `key`, or null. Takes no lock.
  Value* Find(const Key& key) const {
    const BucketArray* array = current_.load(std::memory_order_acquire);
    return FindIn(*array, key, Hash()(key));
  }

  // Stores `value` under `key` unless the key is present. Returns the value in the table and
  // whether it is `value`.
  std::pair<Value*, bool> Insert(const Key& key, Value* value) {
    const size_t h = Hash()(key);
    core::MutexLock lock(&mu_);
    BucketArray* array = current_.load(std::memory_order_relaxed);
    if (Value* present = FindIn(*array, key, h)) return {present, false};
    if (static_cast<double>(count_.load(std::memory_order_relaxed)) >=
        kMaxLoad * static_cast<double>(array->size)) {
      array = Resize(*array);
    }
    entries_.push_back(std::make_unique<Entry>(key, value));
    Entry* entry = entries_.back().get();
    std::atomic<Node*>& head = array->heads[h & array->mask];
    entry->next.store(head.load(std::memory_order_relaxed), std::memory_order_relaxed);
    head.store(entry, std::memory_order_release);
    count_.fetch_add(1, std::memory_order_relaxed);
    return {value, true};
  }

  // Calls fn(const Entry&) once for every entry of the current array, bucket by bucket.
  template <typename F>
  void ForEach(F&& fn) const {
    const BucketArray* array = current_.load(std::memory_order_acquire);
    for (size_t i = 0; i < array->size; ++i) {
      for (const Node* n = array->heads[i].load(std::memory_order_acquire); n != nullptr;
           n = n->next.load(std::memory_order_acquire)) {
        fn(*EntryOf(n));
      }
    }
  }

  size_t size() const { return count_.load(std::memory_order_relaxed); }
  size_t bucket_count() const { return current_.load(std::memory_order_acquire)->size; }

 private:
  static constexpr double kMaxLoad = 0.7;

  struct BucketArray {
    explicit BucketArray(size_t max_size) : size(max_size), mask(max_size - 1) {
      CHECK(max_size >= 1u) << "max_size >= 1u";
      CHECK(((max_size - 1) & max_size) == 0u) << "(max_size - 1) & max_size == 0u";
      heads = std::make_unique<std::atomic<Node*>[]>(max_size);
      for (size_t i = 0; i < max_size; ++i) heads[i].store(nullptr, std::memory_order_relaxed);
    }
    const size_t size;
    const size_t mask;
    std::unique_ptr<std::atomic<Node*>[]> heads;
  };

  static const Entry* EntryOf(const Node* n) {
    return n->is_entry ? static_cast<const Entry*>(n) : n->entry;
  }

  static Value* FindIn(const BucketArray& array, const Key& key, size_t h) {
    for (const Node* n = array.heads[h & array.mask].load(std::memory_order_acquire); n != nullptr;
         n = n->next.load(std::memory_order_acquire)) {
      const Entry* e = EntryOf(n);
      if (Eq()(e->key, key)) return e->value;
    }
    return nullptr;
  }

  // Relinks every entry into an array of twice the buckets through link nodes, publishes it and
  // keeps the old one. Under mu_.
  BucketArray* Resize(const BucketArray& old) {
    auto grown = std::make_unique<BucketArray>(old.size * 2);
    for (size_t i = 0; i < old.size; ++i) {
      for (const Node* n = old.heads[i].load(std::memory_order_relaxed); n != nullptr;
           n = n->next.load(std::memory_order_relaxed)) {
        const Entry* e = EntryOf(n);
        links_.push_back(std::make_unique<Node>());
        Node* link = links_.back().get();
        link->entry = e;
        std::atomic<Node*>& head = grown->heads[Hash()(e->key) & grown->mask];
        link->next.store(head.load(std::memory_order_relaxed), std::memory_order_relaxed);
        head.store(link, std::memory_order_relaxed);
      }
    }
    arrays_.push_back(std::move(grown));
    BucketArray* published = arrays_.back().get();
    current_.store(published, std::memory_order_release);
    return published;
  }

  core::Mutex mu_;
  std::atomic<size_t> count_{0};
  std::atomic<BucketArray*> current_{nullptr};
  // Every array made, the current one last; with the nodes, freed when the table ends.
  std::vector<std::unique_ptr<BucketArray>> arrays_;  // guarded by mu_
  std::vector<std::unique_ptr<Entry>> entries_;       // guarded by mu_
  std::vector<std::unique_ptr<Node>> links_;          // guarded by mu_
};

}  // namespace internal_lockfree_hashtable
}  // namespace ruv

#endif  // MONITORING_PYLONEX_INTERNAL_LOCKFREE_HASHTABLE_H_
