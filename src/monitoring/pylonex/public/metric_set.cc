/*
 * Keeps metrics keyed by name and makes removal wait for readers. Add wraps a metric in a counted
 * record and maps it, ReferenceMetrics raises the counts of the mapped records, and Remove unmaps
 * a record, then blocks until the other references are gone before freeing it. A name already
 * taken is refused and noted in process-wide state, which the module initialiser reports when it
 * runs. The set must be emptied before it is destroyed.
 */
#include "monitoring/pylonex/public/metric_set.h"

#include <atomic>
#include <memory>
#include <utility>

#include "base/vornel_initializer.h"
#include "core/flags/flag.h"
#include "core/log/check.h"
#include "core/log/log.h"
#include "monitoring/pylonex/public/generic_metric.h"
#include "monitoring/pylonex/public/root.h"
#include "util/random/global_id.h"

extern "C" void VornelPylonexMetricSetLinked() {}

namespace monitoring {
namespace pylonex {

namespace {

std::atomic<int64_t> duplicate_metric_count{0};

// Allocated on first use and never freed, so it can be used during static construction and
// destruction, as can the names below.
core::Mutex& DuplicateMetricsMutex() {
  static core::Mutex* const mu = new core::Mutex;
  return *mu;
}

std::set<std::string>& DuplicateMetrics() {
  static std::set<std::string>* const names = new std::set<std::string>;
  return *names;
}

}  // namespace

// Counts refusals, not names: one name refused three times adds 3 here but a single entry to
// DuplicateMetricNames.
int64_t DuplicateMetricCount() { return duplicate_metric_count.load(); }

std::set<std::string> DuplicateMetricNames() {
  core::MutexLock lock(&DuplicateMetricsMutex());
  return DuplicateMetrics();
}

void BlockingRefCounted::Ref() {
  core::MutexLock lock(&mu_);
  ++count_;
}

void BlockingRefCounted::Unref() {
  core::MutexLock lock(&mu_);
  --count_;
}

void BlockingRefCounted::WaitUntilUnique() {
  // LockWhen sleeps until the count is 1 and returns with mu_ held, hence the bare Unlock.
  mu_.LockWhen(core::Condition(this, &BlockingRefCounted::is_unique));
  mu_.Unlock();
}

ScopedReferences::~ScopedReferences() {
  for (BlockingRefCounted* record : records_) record->Unref();
}

void ScopedReferences::Add(BlockingRefCounted* record) {
  record->Ref();
  records_.push_back(record);
}

MetricSet::MetricSet() : id_(util::random::NewGlobalID()) {}

MetricSet::~MetricSet() {
  {
    core::MutexLock lock(&mu_);
    if (!map_.empty()) {
      std::string names;
      for (const auto& [name, record] : map_) names += "\n  " + *name;
      LOG(FATAL) << "MetricSet::~MetricSet() requires that there be no "
                 << "remaining metrics in that metric set.  The following "
                 << "metrics are still registered:" << names;
    }
  }
  for (auto it = observers_.rbegin(); it != observers_.rend(); ++it) delete *it;
}

bool MetricSet::Add(GenericMetric* metric) {
  auto new_metric = std::make_unique<BlockingRefCounted>(metric);
  BlockingRefCounted* record = new_metric.get();
  bool added = false;
  {
    ScopedReferences references;
    // Raises the count from 1 to 2 before the record can be found in the map, so a Remove on
    // another thread waits until the observers have run. An observer must not remove this metric
    // from within MetricsAdded: it would wait for a reference that its own caller holds.
    references.Add(record);
    std::vector<Observer*> observers;
    mu_.Lock();
    if (map_.find(&metric->name()) != map_.end()) {
      LOG_IF(FATAL, internal::StrictSanityChecks()) << "Duplicate metric with name: " << metric->name();
      LOG(WARNING) << "Duplicate metric with name: " << metric->name();
      duplicate_metric_count.fetch_add(1);
      {
        core::MutexLock lock(&DuplicateMetricsMutex());
        DuplicateMetrics().insert(metric->name());
      }
      mu_.Unlock();
    } else {
      // The key points at the metric's own name, so that string must stay put while the entry
      // exists. The map takes over the record from new_metric.
      CHECK((map_.insert(std::make_pair(&metric->name(), new_metric.release())) .second))
          << metric->name();
      ++version_;
      // Copied so the calls can run unlocked; an observer added after this point does not hear of
      // this metric.
      observers = observers_;
      mu_.Unlock();
      added = true;
      for (Observer* observer : observers) observer->MetricsAdded({metric});
    }
  }
  if (!added) record->WaitUntilUnique();  // new_metric still owns it and frees it
  return added;
}

void MetricSet::Remove(GenericMetric* metric) {
  BlockingRefCounted* record = nullptr;
  {
    core::MutexLock lock(&mu_);
    auto it = map_.find(&metric->name());
    if (it == map_.end()) {
      LOG_IF(FATAL, internal::StrictSanityChecks()) << "Attempting to uninstall an unknown metric: "
                                    << metric->name();
      LOG(WARNING) << "Attempting to uninstall an unknown metric: " << metric->name();
      return;
    }
    if (it->second->metric() != metric) {
      LOG_IF(FATAL, internal::StrictSanityChecks()) << "Inconsistency found while uninstalling metric: "
                                    << metric->name();
      LOG(WARNING) << "Inconsistency found while uninstalling metric: " << metric->name();
      return;
    }
    record = it->second;
    // Once the entry is gone no reader can take a new reference, since ReferenceMetrics works from
    // the map under mu_, so the count can only fall. The wait comes after mu_ is released, which
    // keeps the rest of the set usable meanwhile.
    map_.erase(it);
    ++version_;
  }
  record->WaitUntilUnique();
  delete record;
}

void MetricSet::RegisterCallbackTrigger(CallbackTrigger* trigger) {
  core::MutexLock lock(&callbacks_mu_);
  auto p = callbacks_.insert(trigger);
  CHECK(p.second);
}

void MetricSet::UnregisterCallbackTrigger(CallbackTrigger* trigger) {
  core::MutexLock lock(&callbacks_mu_);
  auto found = callbacks_.find(trigger);
  CHECK(found != callbacks_.end());
  callbacks_.erase(found);
}

// The returned pointers may be used only while `references` lives, since after that a waiting
// Remove can return.
std::vector<GenericMetric*> MetricSet::ReferenceMetrics(ScopedReferences* references) {
  core::MutexLock lock(&mu_);
  std::vector<GenericMetric*> metrics;
  for (const auto& [name, record] : map_) {
    references->Add(record);
    metrics.push_back(record->metric());
  }
  return metrics;
}

void MetricSet::AddObserver(Observer* observer) {
  core::MutexLock lock(&mu_);
  observers_.push_back(observer);
}

int32_t MetricSet::version() {
  core::MutexLock lock(&mu_);
  return version_;
}

namespace {

void ReportDuplicateMetrics() {
  // A copy, so the duplicates mutex is not held while logging. Names refused after this run are
  // missing from the report.
  const std::set<std::string> names = DuplicateMetricNames();
  if (names.empty()) return;
  std::string joined;
  for (const std::string& name : names) {
    if (!joined.empty()) joined += ", ";
    joined += name;
  }
  LOG_IF(FATAL, internal::StrictSanityChecks()) << "duplicate metrics: " << joined;
  LOG(WARNING) << "duplicate metrics: " << joined;
}

}  // namespace

}  // namespace pylonex
}  // namespace monitoring

REGISTER_MODULE_INITIALIZER(pylonex_metricset, {
  monitoring::pylonex::ReportDuplicateMetrics();
});
