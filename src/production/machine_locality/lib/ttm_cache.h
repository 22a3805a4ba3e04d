// TTMCache<T>: a value computed once and replaced, never modified, when its validator says the
// machine may have changed under the process (a task migrated live to another machine, or a test
// adjusted the value).
//
// The current value is one heap object published through the process-wide read-copy-update
// domain: a read pins it with the domain's per-CPU read count, copies it and unpins, taking no
// lock; a reload swaps a fresh object in with one atomic exchange and hands the old one to the
// domain, which destroys it once every reader that may still see it has finished. Reloads are not
// serialised: two readers that both see a grown migration count both reload, and the last
// publication wins.
#ifndef PRODUCTION_MACHINE_LOCALITY_LIB_TTM_CACHE_H_
#define PRODUCTION_MACHINE_LOCALITY_LIB_TTM_CACHE_H_

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "core/debugging/leak_check.h"
#include "core/synchronization/mutex.h"
#include "dunmerrick/api/base/rcu/global_domain.h"
#include "tesk/teskletlib/migration_info.h"

namespace production {
namespace machine_locality {
namespace internal {

// When a cache reloads before a read. "Unless adjusted" types follow kAdjustedValue while the
// value-adjustment switch (testing::testvalue::internal_enable) is on.
enum class CacheType : int {
  kNever = 0,
  kAlways = 1,
  kMigrationCount = 2,               // while the migration count exceeds the last one seen
  kAdjustedValue = 3,                // while the adjusted value changes
  kNeverUnlessAdjusted = 4,
  kAlwaysUnlessAdjusted = 5,
  kMigrationCountUnlessAdjusted = 6,
};

inline constexpr char ttm_invalid_initial_hostname[] = "ttm_cache::default_invalid_hostname";
// The value-adjustment label of the host name.
inline constexpr char kHostnameAdjustLabel[] = "machine_locality.hostname";

// Whether the value-adjustment switch is on.
bool Adjustable();
// Passes *value through the adjustment hook under kHostnameAdjustLabel.
void AdjustHostname(std::string* value);

// Decides, before each read of a cache, whether and how often it reloads. Thread-safe: the last
// count is an atomic that only grows; the adjusted-value check holds the validator's mutex.
class CacheValidator {
 public:
  // `info` is needed by the migration-count types (without it they never reload).
  CacheValidator(CacheType type, std::unique_ptr<tesk::MigrationInfo> info);
  CacheValidator(const CacheValidator&) = delete;
  CacheValidator& operator=(const CacheValidator&) = delete;

  CacheType type() const { return type_; }
  // Calls reload(arg) as often as the type's rule asks.
  void MaybeReload(void (*reload)(void*), void* arg);

 private:
  // The rule in force now: one of kNever, kAlways, kMigrationCount, kAdjustedValue.
  CacheType Rule() const;
  // Advances *counter by one when the adjusted value changed since the last check, or on the
  // first check; whether it did.
  bool test_migration_count(uint32_t* counter);

  const CacheType type_;
  const std::unique_ptr<tesk::MigrationInfo> info_;
  std::atomic<uint32_t> last_count_{0};
  core::Mutex mu_;
  std::string last_value_ = ttm_invalid_initial_hostname;  // guarded by mu_
  bool seen_ = false;                                       // guarded by mu_
};

// The validator for this environment: kAdjustedValue while values may be adjusted; else, with
// task migration enabled, kMigrationCountUnlessAdjusted over the default migration directory
// (kAlwaysUnlessAdjusted when that cannot be read); else kNeverUnlessAdjusted.
std::unique_ptr<CacheValidator> AutoCacheValidator();

}  // namespace internal

template <typename T>
class TTMCache {
 public:
  using Loader = std::function<T()>;

  // Loads the first value now.
  TTMCache(Loader loader, std::unique_ptr<internal::CacheValidator> validator)
      : loader_(std::move(loader)), validator_(std::move(validator)) {
    Domain().EnableCleanup();
    Publish(this);
  }
  TTMCache(const TTMCache&) = delete;
  TTMCache& operator=(const TTMCache&) = delete;
  // No read may run any more. Values replaced earlier are the domain's to destroy.
  ~TTMCache() { delete current_.load(std::memory_order_acquire); }

  // Validates (reloading as the validator asks), then copies the current value out.
  T Get() {
    validator_->MaybeReload(&TTMCache::Publish, this);
    auto& domain = Domain();
    const auto token = domain.ReaderLock();
    T copy = *current_.load(std::memory_order_acquire);
    domain.ReaderUnlock(token);
    return copy;
  }

 private:
  static ::dunmerrick::api::base::rcu::Domain& Domain() { return ::rcu::internal::GlobalDomain::d; }

  static void Publish(void* self) {
    auto* cache = static_cast<TTMCache*>(self);
    T* fresh = new T(cache->loader_());
    T* old = cache->current_.exchange(fresh, std::memory_order_acq_rel);
    if (old == nullptr) return;
    // Until its grace period ends, the domain holds the old value only in per-CPU memory that
    // the leak checker does not scan.
    core::DoIgnoreLeak(old);
    Domain().CallRaw(&TTMCache::Destroy, old);
  }
  static void Destroy(void* value) { delete static_cast<T*>(value); }

  const Loader loader_;
  const std::unique_ptr<internal::CacheValidator> validator_;
  std::atomic<T*> current_{nullptr};
};

}  // namespace machine_locality
}  // namespace production

#endif  // PRODUCTION_MACHINE_LOCALITY_LIB_TTM_CACHE_H_
