// ViewableHashMap: an open-addressing hash map from keys to heap objects that readers search
// without a lock, under a read-side lock of the process-wide read-copy-update domain, while
// writers change it under the map's mutex. Values are shared with readers and never copied
// (KnownThreadSafe); the map owns them and a copy of each key.
//
// Representation (RawHashImpl): one 64-byte-aligned array of 16-byte buckets; the table word holds
// the array's address with the base-2 logarithm of its bucket count in the low bits. A bucket's
// key word is 0 when the bucket never held a key, 1 when its key was removed, and otherwise the
// address of the heap copy of the key; its value word is the value's address. The probe of hash h
// over n buckets visits (h + 1) mod n, (h + 2) mod n, ... and ends at a never-used bucket.
//
// Invariants: nempty counts the never-used buckets and nfull the live ones; a value is stored
// before its key, so that a reader that sees the key sees the value; a grown array is filled
// privately and published with one store of the table word; the old array, and anything removed,
// is freed only after a grace period of the domain.
//
// Thread safety: Find, ApplyIfPresent and Iterate from any thread at any time; Insert serialises
// on the writer mutex. Find and ApplyIfPresent of a present key allocate nothing and take no lock.
#ifndef DUNMERRICK_API_BASE_RCU_VIEWABLE_HASH_MAP_H_
#define DUNMERRICK_API_BASE_RCU_VIEWABLE_HASH_MAP_H_

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <new>
#include <utility>

#include "core/log/check.h"
#include "core/synchronization/mutex.h"
#include "dunmerrick/api/base/rcu/global_domain.h"

namespace rcu {

// Marks a map's value type as one that readers share without copying.
template <typename T>
struct KnownThreadSafe {
  using element_type = T;
};

namespace internal {

inline ::dunmerrick::api::base::rcu::Domain& MapDomain() { return GlobalDomain::d; }

// Owns a read-side lock of the process-wide domain; giving up the pointer releases it.
class RcuDeleter {
 public:
  using Handle = ::dunmerrick::api::base::rcu::Domain::Handle;
  RcuDeleter() = default;
  explicit RcuDeleter(Handle token) : token_(token) {}
  template <typename T>
  void operator()(T*) const {
    MapDomain().ReaderUnlock(token_);
  }

 private:
  Handle token_ = 0;
};

template <typename T>
using RcuPtr = std::unique_ptr<T, RcuDeleter>;

struct RawBucket {
  std::atomic<uintptr_t> key;
  std::atomic<uintptr_t> value;
};
static_assert(sizeof(RawBucket) == 16);

inline constexpr uintptr_t kEmptyKeyWord = 0;
inline constexpr uintptr_t kDeletedKeyWord = 1;

// The bucket array and its counts; every change happens under the owning map's writer mutex.
template <typename Key, typename Hash, typename Eq>
class RawHashImpl {
 public:
  static constexpr int kInitialLogBuckets = 6;  // 64 buckets
  static constexpr uintptr_t kAlignMask = 63;
  static constexpr uintptr_t kLogMask = 31;

  RawHashImpl() : table_(MakeArray(kInitialLogBuckets)), nempty_(size_t{1} << kInitialLogBuckets) {}
  RawHashImpl(const RawHashImpl&) = delete;
  RawHashImpl& operator=(const RawHashImpl&) = delete;

  // Retires every key copy and value, and the array, through the domain.
  ~RawHashImpl() {
    const uintptr_t word = table_.load(std::memory_order_relaxed);
    RawBucket* b = Buckets(word);
    for (size_t i = 0; i < BucketCount(word); ++i) {
      const uintptr_t k = b[i].key.load(std::memory_order_relaxed);
      if (k <= kDeletedKeyWord) continue;
      MapDomain().CallRaw(&DeleteKey, reinterpret_cast<void*>(k));
    }
    MapDomain().CallRaw(&FreeArray, b);
  }

  static RawBucket* Buckets(uintptr_t word) {
    return reinterpret_cast<RawBucket*>(word & ~kAlignMask);
  }
  static size_t BucketCount(uintptr_t word) { return size_t{1} << (word & kLogMask); }

  // The table word; readers load it once per operation, after taking their read lock.
  uintptr_t word() const { return table_.load(std::memory_order_acquire); }
  size_t nempty() const { return nempty_; }
  size_t nfull() const { return nfull_; }

  // The bucket holding `key` in the array of `word`, or null. Inlined: it is every reader's probe.
  __attribute__((always_inline)) static RawBucket* FindIn(uintptr_t word, const Key& key,
                                                          size_t h) {
    RawBucket* b = Buckets(word);
    const size_t n = BucketCount(word);
    for (size_t i = 1; i <= n; ++i) {
      RawBucket& bucket = b[(h + i) & (n - 1)];
      const uintptr_t k = bucket.key.load(std::memory_order_acquire);
      if (k == kEmptyKeyWord) return nullptr;
      if (k == kDeletedKeyWord) continue;
      if (Eq()(*reinterpret_cast<const Key*>(k), key)) return &bucket;
    }
    return nullptr;
  }

  // The bucket for `key`, which is absent or present: grows the array first when fewer than a
  // quarter of its buckets were never used. Under the writer mutex.
  RawBucket* Place(const Key& key, size_t h) {
    if (static_cast<double>(BucketCount(word())) * 0.25 > static_cast<double>(nempty_)) Rehash();
    const uintptr_t w = word();
    RawBucket* b = Buckets(w);
    const size_t n = BucketCount(w);
    for (size_t i = 1; i <= n; ++i) {
      RawBucket& bucket = b[(h + i) & (n - 1)];
      const uintptr_t k = bucket.key.load(std::memory_order_relaxed);
      if (k == kDeletedKeyWord) continue;
      if (k == kEmptyKeyWord) {
        --nempty_;
        ++nfull_;
        return &bucket;
      }
      if (Eq()(*reinterpret_cast<const Key*>(k), key)) return &bucket;
    }
    LOG(FATAL) << "Check failed: a hash table with room has no bucket for a key";
    return nullptr;
  }

  // Moves the live entries to an array of at least twice their number; the old array is freed
  // after a grace period. Under the writer mutex.
  void Rehash() {
    const size_t entries = nfull_;
    const size_t want = 2 * std::max<size_t>(entries, 2);
    int log = 0;
    while ((size_t{1} << log) < want) ++log;
    const uintptr_t old_word = word();
    const uintptr_t new_word = MakeArray(log);
    const size_t new_size = size_t{1} << log;
    RawBucket* nb = Buckets(new_word);
    nfull_ = 0;
    nempty_ = new_size;
    RawBucket* ob = Buckets(old_word);
    for (size_t i = 0; i < BucketCount(old_word); ++i) {
      const uintptr_t k = ob[i].key.load(std::memory_order_relaxed);
      if (k <= kDeletedKeyWord) continue;
      --nempty_;
      ++nfull_;
      const size_t h = Hash()(*reinterpret_cast<const Key*>(k));
      for (size_t j = 1; j <= new_size; ++j) {
        RawBucket& bucket = nb[(h + j) & (new_size - 1)];
        if (bucket.key.load(std::memory_order_relaxed) != kEmptyKeyWord) continue;
        bucket.value.store(ob[i].value.load(std::memory_order_relaxed), std::memory_order_relaxed);
        bucket.key.store(k, std::memory_order_relaxed);
        break;
      }
    }
    CHECK(nempty_ == new_size - entries) << "nempty_ == new_size - entries";
    CHECK(nfull_ == entries) << "nfull_ == entries";
    table_.store(new_word, std::memory_order_release);
    MapDomain().CallRaw(&FreeArray, ob);
  }

  static void DeleteKey(void* key) { delete static_cast<Key*>(key); }

 private:
  static uintptr_t MakeArray(int log) {
    const size_t n = size_t{1} << log;
    void* memory = std::aligned_alloc(kAlignMask + 1, n * sizeof(RawBucket));
    CHECK(memory != nullptr) << "out of memory for a hash table of " << n << " buckets";
    CHECK(0 == (reinterpret_cast<uintptr_t>(memory) & kAlignMask)) << "0 == x & 63";
    RawBucket* b = static_cast<RawBucket*>(memory);
    for (size_t i = 0; i < n; ++i) new (&b[i]) RawBucket{{kEmptyKeyWord}, {0}};
    return reinterpret_cast<uintptr_t>(b) | static_cast<uintptr_t>(log);
  }
  static void FreeArray(void* array) { std::free(array); }

  std::atomic<uintptr_t> table_;
  size_t nempty_;
  size_t nfull_ = 0;
};

}  // namespace internal

template <typename Key, typename V, typename Hash, typename Eq>
class ViewableHashMap {
 public:
  using Value = typename V::element_type;

  // Starts the domain's callback thread if nothing did, since the map retires memory through it.
  ViewableHashMap() { ::dunmerrick::api::base::rcu::Domain::EnableCleanup(); }
  ViewableHashMap(const ViewableHashMap&) = delete;
  ViewableHashMap& operator=(const ViewableHashMap&) = delete;
  // Retires the values; they are deleted after a grace period, the key copies with them.
  ~ViewableHashMap() {
    const uintptr_t word = raw_.word();
    internal::RawBucket* b = Impl::Buckets(word);
    for (size_t i = 0; i < Impl::BucketCount(word); ++i) {
      if (b[i].key.load(std::memory_order_relaxed) <= internal::kDeletedKeyWord) continue;
      const uintptr_t v = b[i].value.load(std::memory_order_relaxed);
      internal::MapDomain().CallRaw(&DeleteValue, reinterpret_cast<void*>(v));
    }
  }

  // The value of `key` with a read lock that lasts as long as the pointer; null when absent.
  internal::RcuPtr<Value> Find(const Key& key) const {
    const size_t h = Hash()(key);
    const auto token = internal::MapDomain().ReaderLock();
    Value* v = LockedValue(key, h);
    if (v == nullptr) {
      internal::MapDomain().ReaderUnlock(token);
      return internal::RcuPtr<Value>(nullptr, internal::RcuDeleter(token));
    }
    return internal::RcuPtr<Value>(v, internal::RcuDeleter(token));
  }

  // Calls fn(Value*) on the value of `key` under a read lock held only for the call, and returns
  // true; returns false without calling fn when the key is absent. The probe is inlined into the
  // caller, which needs the value only for the call. Allocates nothing and takes no lock.
  template <typename F>
  __attribute__((always_inline)) bool ApplyIfPresent(const Key& key, F&& fn) const {
    const size_t h = Hash()(key);
    const auto token = internal::MapDomain().ReaderLock();
    Value* v = LockedValue(key, h);
    if (v != nullptr) fn(v);
    internal::MapDomain().ReaderUnlock(token);
    return v != nullptr;
  }

  struct InsertResult {
    internal::RcuPtr<Value> value;  // the value in the map afterwards, under a read lock
    bool inserted;                  // whether it is `value` given to Insert
  };

  // Stores `value` under `key` unless the key is present; the key is copied. A value that is not
  // stored is destroyed before Insert returns.
  InsertResult Insert(const Key& key, std::unique_ptr<Value> value) {
    CHECK(value != nullptr) << "t != nullptr";
    const size_t h = Hash()(key);
    core::MutexLock lock(&mu_);
    const auto token = internal::MapDomain().ReaderLock();
    internal::RawBucket* found = Impl::FindIn(raw_.word(), key, h);
    const uintptr_t seen =
        found == nullptr ? 0 : found->value.load(std::memory_order_relaxed);
    if (seen != 0) {
      return {internal::RcuPtr<Value>(reinterpret_cast<Value*>(seen), internal::RcuDeleter(token)),
              false};
    }
    internal::RawBucket* bucket = raw_.Place(key, h);
    CHECK(bucket->value.load(std::memory_order_relaxed) == seen)
        << "oldv.get() == DoInsert(b, k, std::move(newv)).release()";
    Value* v = value.release();
    bucket->value.store(reinterpret_cast<uintptr_t>(v), std::memory_order_release);
    if (bucket->key.load(std::memory_order_relaxed) == internal::kEmptyKeyWord) {
      bucket->key.store(reinterpret_cast<uintptr_t>(new Key(key)), std::memory_order_release);
    }
    return {internal::RcuPtr<Value>(v, internal::RcuDeleter(token)), true};
  }

  // Calls fn(const Value&) for every value of the array current when the walk starts.
  template <typename F>
  void Iterate(F&& fn) const {
    const auto token = internal::MapDomain().ReaderLock();
    const uintptr_t word = raw_.word();
    internal::RawBucket* b = Impl::Buckets(word);
    for (size_t i = 0; i < Impl::BucketCount(word); ++i) {
      if (b[i].key.load(std::memory_order_acquire) <= internal::kDeletedKeyWord) continue;
      fn(*reinterpret_cast<const Value*>(b[i].value.load(std::memory_order_acquire)));
    }
    internal::MapDomain().ReaderUnlock(token);
  }

  size_t bucket_count() const {
    core::MutexLock lock(&mu_);
    return Impl::BucketCount(raw_.word());
  }
  size_t size() const {
    core::MutexLock lock(&mu_);
    return raw_.nfull();
  }

 private:
  using Impl = internal::RawHashImpl<Key, Hash, Eq>;
  static void DeleteValue(void* v) { delete static_cast<Value*>(v); }

  // The value of `key` (of hash `h`) in the current array, or null; the caller holds a read lock.
  __attribute__((always_inline)) Value* LockedValue(const Key& key, size_t h) const {
    internal::RawBucket* bucket = Impl::FindIn(raw_.word(), key, h);
    return bucket == nullptr
               ? nullptr
               : reinterpret_cast<Value*>(bucket->value.load(std::memory_order_acquire));
  }

  Impl raw_;
  mutable core::Mutex mu_;
};

}  // namespace rcu

#endif  // DUNMERRICK_API_BASE_RCU_VIEWABLE_HASH_MAP_H_
