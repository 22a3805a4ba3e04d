/*
 * Decides when a cached value must be recomputed because the process migrated or a test adjusted
 * the host name. The constructor records a baseline, and each MaybeReload call resolves the rule
 * in force, compares the current state with what was last seen, and calls reload until nothing
 * newer shows up. Reloads run without the mutex, which guards only the comparison of adjusted
 * values. AutoCacheValidator picks the rule from the environment.
 */
#include "production/machine_locality/lib/ttm_cache.h"

#include <utility>

#include "core/base/internal/fast_type_id.h"
#include "core/base/internal/platform_hooks.h"
#include "util/testing/testvalue.h"

namespace production {
namespace machine_locality {
namespace internal {
namespace {

// Raises *last to `count` unless it is already higher: a reader that finished an older reload
// late must not take the count back.
void StoreMax(std::atomic<uint32_t>* last, uint32_t count) {
  // A failed exchange refreshes seen, so the loop also ends when another thread has stored an
  // equal or higher count. The release order pairs with the acquire loads in MaybeReload: a thread
  // that sees the count also sees the value published before it.
  uint32_t seen = last->load(std::memory_order_relaxed);
  while (seen < count &&
         !last->compare_exchange_weak(seen, count, std::memory_order_release,
                                      std::memory_order_relaxed)) {
  }
}

}  // namespace

bool Adjustable() { return testing::testvalue::internal_enable.load(std::memory_order_relaxed); }

void AdjustHostname(std::string* value) {
  testing::testvalue::InternalAdjust(
      kHostnameAdjustLabel,
      reinterpret_cast<uint64_t>(core::base_internal::FastTypeId<std::string>()), value);
}

CacheValidator::CacheValidator(CacheType type, std::unique_ptr<tesk::MigrationInfo> info)
    : type_(type), info_(std::move(info)) {
  if (Adjustable()) {
    AdjustHostname(&last_value_);
    seen_ = true;
  }
  if ((type_ == CacheType::kMigrationCount ||
       type_ == CacheType::kMigrationCountUnlessAdjusted) && info_ != nullptr) {
    // Only migrations after this point cause a reload: with a count of 2 here, the first reload
    // comes when 3 is read.
    last_count_.store(info_->GetNumberOfMigrations(), std::memory_order_relaxed);
  }
  if (type_ == CacheType::kAdjustedValue && Adjustable()) AdjustHostname(&last_value_);
}

// Evaluated on each MaybeReload call, so turning the switch on or off affects validators that
// already exist.
CacheType CacheValidator::Rule() const {
  switch (type_) {
    case CacheType::kNeverUnlessAdjusted:
      return Adjustable() ? CacheType::kAdjustedValue : CacheType::kNever;
    case CacheType::kAlwaysUnlessAdjusted:
      return Adjustable() ? CacheType::kAdjustedValue : CacheType::kAlways;
    case CacheType::kMigrationCountUnlessAdjusted:
      return Adjustable() ? CacheType::kAdjustedValue : CacheType::kMigrationCount;
    default:
      return type_;
  }
}

bool CacheValidator::test_migration_count(uint32_t* counter) {
  // Each check starts from the same fixed name, so the results differ only if the hook's answer
  // does.
  std::string value = ttm_invalid_initial_hostname;
  if (Adjustable()) AdjustHostname(&value);
  core::MutexLock lock(&mu_);
  if (seen_ && value == last_value_) return false;
  last_value_ = std::move(value);
  seen_ = true;
  ++*counter;
  return true;
}

void CacheValidator::MaybeReload(void (*reload)(void*), void* arg) {
  switch (Rule()) {
    case CacheType::kAlways:
      reload(arg);
      return;
    case CacheType::kMigrationCount: {
      if (info_ == nullptr) return;
      // A migration that lands during a reload is seen by the next pass of the loop.
      uint32_t count = info_->GetNumberOfMigrations();
      while (count > last_count_.load(std::memory_order_acquire)) {
        reload(arg);
        // Stored after the reload; otherwise another reader could see the new count, skip its own
        // reload and copy the old value.
        StoreMax(&last_count_, count);
        count = info_->GetNumberOfMigrations();
      }
      return;
    }
    case CacheType::kAdjustedValue:
      // Repeats until a check finds the value unchanged, so an adjustment made during a reload is
      // picked up too.
      for (;;) {
        uint32_t count = last_count_.load(std::memory_order_acquire);
        if (!test_migration_count(&count)) return;
        reload(arg);
        StoreMax(&last_count_, count);
      }
    default:
      return;
  }
}

std::unique_ptr<CacheValidator> AutoCacheValidator() {
  if (Adjustable()) return std::make_unique<CacheValidator>(CacheType::kAdjustedValue, nullptr);
  if (tesk::IsTeskTaskMigrationEnabled()) {
    core::StatusOr<std::unique_ptr<tesk::MigrationInfo>> info = tesk::MigrationInfo::Create();
    if (info.ok()) {
      return std::make_unique<CacheValidator>(CacheType::kMigrationCountUnlessAdjusted,
                                              *std::move(info));
    }
    // Without readable migration information a move cannot be noticed, so the value is recomputed
    // before each read.
    return std::make_unique<CacheValidator>(CacheType::kAlwaysUnlessAdjusted, nullptr);
  }
  return std::make_unique<CacheValidator>(CacheType::kNeverUnlessAdjusted, nullptr);
}

}  // namespace internal
}  // namespace machine_locality
}  // namespace production
