// NSSInfo: one kind of name-service lookup (user by id, group by id, user by name, group by name)
// with a time-limited process-wide cache.
//
// Per instantiation, process-wide and never freed: the cache (key -> shared record) under
// cache_lock, and a lock that makes the system calls of the kind one at a time. cache_lock is
// never held across a system call; two threads missing the same key both ask the system and the
// first insertion wins. Not-found answers are cached like found ones. Records are shared, so one
// erased from the cache stays valid for a caller that holds it. Thread-safe.
#ifndef BASE_INTERNAL_NSS_INFO_H_
#define BASE_INTERNAL_NSS_INFO_H_

#include <cerrno>
#include <cstddef>
#include <map>
#include <memory>
#include <string>
#include <type_traits>

#include "core/synchronization/mutex.h"
#include "core/time/clock.h"
#include "core/time/duration.h"
#include "core/time/time.h"

namespace nss_internal {

// The first buffer size, and the size below which a too-small buffer grows eight times (above
// it, two times).
inline constexpr size_t kInitialBufferSize = 1024;
inline constexpr size_t kFastGrowthLimit = 0x80000;

template <typename Entry, typename Key, typename KeyArg,
          int (*SystemFn)(KeyArg, Entry*, char*, size_t, Entry**)>
class NSSInfo {
 public:
  struct CacheRec {
    bool found = false;
    Entry entry{};
    std::string buffer;  // the entry's strings point into it
    core::Time expiry;
  };

  explicit NSSInfo(core::Duration ttl) : ttl_(ttl) {}

  // Looks `key` up (in the cache while its entry is fresh); true when found, the record then in
  // result().
  bool Lookup(const Key& key) {
    Cache& cache = GetCache();
    result_.reset();
    {
      core::MutexLock lock(&cache.lock);
      auto it = cache.records.find(key);
      if (it != cache.records.end()) {
        if (!(it->second->expiry < core::Now())) {
          if (it->second->found) result_ = it->second;
          return it->second->found;
        }
        cache.records.erase(it);
      }
    }
    auto rec = std::make_shared<CacheRec>();
    rec->buffer.assign(kInitialBufferSize, '\0');
    for (;;) {
      Entry* out = nullptr;
      int rc;
      {
        core::MutexLock lock(&cache.call_lock);
        rc = SystemFn(Arg(key), &rec->entry, rec->buffer.data(), rec->buffer.size(), &out);
      }
      if (rc == 0 && out != nullptr) {
        rec->found = true;
        break;
      }
      if (rc != ERANGE) break;
      const size_t growth = rec->buffer.size() < kFastGrowthLimit ? 8 : 2;
      rec->buffer.assign(rec->buffer.size() * growth, '\0');
    }
    rec->expiry = core::Now() + ttl_;
    {
      core::MutexLock lock(&cache.lock);
      cache.records.emplace(key, rec);  // an entry that appeared meanwhile stays
    }
    if (rec->found) result_ = rec;
    return rec->found;
  }

  // The found record of the last lookup, or null.
  const CacheRec* result() const { return result_.get(); }

 private:
  struct Cache {
    core::Mutex lock;       // guards records
    core::Mutex call_lock;  // one system call of this kind at a time
    std::map<Key, std::shared_ptr<CacheRec>> records;
  };

  static Cache& GetCache() {
    static Cache* const cache = new Cache;
    return *cache;
  }

  static KeyArg Arg(const Key& key) {
    if constexpr (std::is_same_v<Key, std::string>) {
      return key.c_str();
    } else {
      return key;
    }
  }

  const core::Duration ttl_;
  std::shared_ptr<CacheRec> result_;
};

}  // namespace nss_internal

#endif  // BASE_INTERNAL_NSS_INFO_H_
