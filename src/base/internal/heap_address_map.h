// AddressMap: a map from heap addresses to values, for addresses that cluster (heap objects).
//
// The address space is cut into 1 MiB clusters, each into 8,192 blocks of 128 bytes. A hash table
// of 4,096 slots chains the clusters; each cluster keeps, per block, a singly linked list of the
// entries whose key lies in that block (newest first). Entries come from a free list refilled 64
// at a time. Every chunk the map obtains (the slot array, each cluster, each batch of entries) is
// zero-filled, linked into one list and given back only when the map is destroyed.
//
// The map takes all its memory from the allocator and deallocator it is built with, never from
// the process allocator, so it can be updated inside allocation hooks. Not thread-safe: the owner
// serialises every call.
#ifndef BASE_INTERNAL_HEAP_ADDRESS_MAP_H_
#define BASE_INTERNAL_HEAP_ADDRESS_MAP_H_

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace base {
namespace internal {

template <class Value>
class AddressMap {
 public:
  using Allocator = void* (*)(size_t size);
  using DeAllocator = void (*)(void* p);
  using Key = const void*;

  AddressMap(Allocator alloc, DeAllocator dealloc) : alloc_(alloc), dealloc_(dealloc) {
    hashtable_ = New<Cluster*>(kHashSize);
  }
  ~AddressMap() {
    for (Object* obj = allocated_; obj != nullptr;) {
      Object* next = obj->next;
      dealloc_(obj);
      obj = next;
    }
  }
  AddressMap(const AddressMap&) = delete;
  AddressMap& operator=(const AddressMap&) = delete;

  // The value stored under exactly `key`, or null.
  const Value* Find(Key key) const { return const_cast<AddressMap*>(this)->FindMutable(key); }
  Value* FindMutable(Key key) {
    const uintptr_t num = reinterpret_cast<uintptr_t>(key);
    Cluster* c = FindCluster(num, /*create=*/false);
    if (c == nullptr) return nullptr;
    for (Entry* e = c->blocks[BlockID(num)]; e != nullptr; e = e->next) {
      if (e->key == key) return &e->value;
    }
    return nullptr;
  }

  // Stores `value` under `key`, replacing the value of an existing entry.
  void Insert(Key key, Value value) {
    const uintptr_t num = reinterpret_cast<uintptr_t>(key);
    Cluster* c = FindCluster(num, /*create=*/true);
    const int block = BlockID(num);
    for (Entry* e = c->blocks[block]; e != nullptr; e = e->next) {
      if (e->key == key) {
        e->value = value;
        return;
      }
    }
    if (free_ == nullptr) {
      Entry* batch = New<Entry>(kAllocCount);
      for (int i = 0; i < kAllocCount - 1; ++i) batch[i].next = &batch[i + 1];
      free_ = batch;
    }
    Entry* e = free_;
    free_ = e->next;
    e->key = key;
    e->value = value;
    e->next = c->blocks[block];
    c->blocks[block] = e;
  }

  // Removes the entry of `key`; false when there is none. The old value goes to *removed.
  bool FindAndRemove(Key key, Value* removed) {
    const uintptr_t num = reinterpret_cast<uintptr_t>(key);
    Cluster* c = FindCluster(num, /*create=*/false);
    if (c == nullptr) return false;
    for (Entry** p = &c->blocks[BlockID(num)]; *p != nullptr; p = &(*p)->next) {
      Entry* e = *p;
      if (e->key == key) {
        *removed = e->value;
        *p = e->next;
        e->next = free_;
        free_ = e;
        return true;
      }
    }
    return false;
  }

  // The entry whose object [start, start + size_of(value)) contains `key`, or whose start equals
  // it (objects of size 0). Searches back from the key's block, giving up once the distance from
  // the key exceeds `max_size`. Stores the entry's start in *res_key.
  template <typename SizeOf>
  Value* FindInside(SizeOf size_of, size_t max_size, Key key, Key* res_key) {
    const uintptr_t key_num = reinterpret_cast<uintptr_t>(key);
    uintptr_t num = key_num;
    for (;;) {
      Cluster* c = FindCluster(num, /*create=*/false);
      if (c != nullptr) {
        for (;;) {
          const int block = BlockID(num);
          // The whole list is read first: entries are in insertion order, not address order.
          bool had_smaller_key = false;
          for (Entry* e = c->blocks[block]; e != nullptr; e = e->next) {
            const uintptr_t e_num = reinterpret_cast<uintptr_t>(e->key);
            if (e_num > key_num) continue;
            if (e_num == key_num || key_num - e_num < size_of(e->value)) {
              *res_key = e->key;
              return &e->value;
            }
            had_smaller_key = true;
          }
          // Objects do not overlap: one that starts below the key and ends before it hides every
          // object further back.
          if (had_smaller_key) return nullptr;
          if (block == 0) break;
          num = (num | (kBlockSize - 1)) - kBlockSize;
          if (key_num - num > max_size) return nullptr;
        }
      }
      if ((num >> kClusterBits) == 0) return nullptr;
      num = (num | (kClusterSize - 1)) - kClusterSize;
      if (key_num - num > max_size) return nullptr;
    }
  }

  // Calls fn(key, value) for every entry in walk order: hash slots, their cluster chains, blocks,
  // then each block's list from its head.
  template <typename Fn>
  void Iterate(Fn&& fn) const {
    for (int h = 0; h < kHashSize; ++h) {
      for (Cluster* c = hashtable_[h]; c != nullptr; c = c->next) {
        for (int b = 0; b < kClusterBlocks; ++b) {
          for (Entry* e = c->blocks[b]; e != nullptr; e = e->next) fn(e->key, &e->value);
        }
      }
    }
  }

 private:
  static constexpr int kBlockBits = 7;
  static constexpr uintptr_t kBlockSize = uintptr_t{1} << kBlockBits;
  static constexpr int kClusterBits = 20;
  static constexpr uintptr_t kClusterSize = uintptr_t{1} << kClusterBits;
  static constexpr int kClusterBlocks = 1 << (kClusterBits - kBlockBits);
  static constexpr int kHashBits = 12;
  static constexpr int kHashSize = 1 << kHashBits;
  static constexpr uint32_t kHashMultiplier = 2654435769u;
  static constexpr int kAllocCount = 64;

  struct Entry {
    Entry* next;
    Key key;
    Value value;
  };
  struct Cluster {
    Cluster* next;
    uintptr_t id;
    Entry* blocks[kClusterBlocks];
  };
  // Header of every chunk obtained from the allocator.
  struct Object {
    Object* next;
    // Keeps the payload aligned for any entry.
    alignas(16) char payload[1];
  };

  static int BlockID(uintptr_t num) {
    return static_cast<int>((num >> kBlockBits) & (kClusterBlocks - 1));
  }
  static int HashInt(uintptr_t id) {
    const uint32_t product = static_cast<uint32_t>(id) * kHashMultiplier;
    return static_cast<int>(product >> (32 - kHashBits));
  }

  Cluster* FindCluster(uintptr_t address, bool create) {
    const uintptr_t id = address >> kClusterBits;
    const int h = HashInt(id);
    for (Cluster* c = hashtable_[h]; c != nullptr; c = c->next) {
      if (c->id == id) return c;
    }
    if (!create) return nullptr;
    Cluster* c = New<Cluster>(1);
    c->id = id;
    c->next = hashtable_[h];
    hashtable_[h] = c;
    return c;
  }

  // `n` zeroed objects of type T in one chunk, owned by the map.
  template <class T>
  T* New(int n) {
    const size_t size = offsetof(Object, payload) + sizeof(T) * static_cast<size_t>(n);
    Object* obj = static_cast<Object*>(alloc_(size));
    memset(obj, 0, size);
    obj->next = allocated_;
    allocated_ = obj;
    return reinterpret_cast<T*>(obj->payload);
  }

  Cluster** hashtable_ = nullptr;
  Entry* free_ = nullptr;
  Object* allocated_ = nullptr;
  Allocator alloc_;
  DeAllocator dealloc_;
};

}  // namespace internal
}  // namespace base

#endif  // BASE_INTERNAL_HEAP_ADDRESS_MAP_H_
