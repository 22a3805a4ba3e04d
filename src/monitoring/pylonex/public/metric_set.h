// MetricSet: the live metrics of one root, at most one per name, and the callback triggers that
// fill its callback metrics.
//
// Each metric is held through a BlockingRefCounted record (count 1 while only the set holds it).
// A reader copies the map under the metrics mutex and takes a ScopedReferences on each record,
// so a metric being removed stays valid until the reader lets go: Remove waits until the record
// is unique again. Lock order: metrics mutex, then the duplicate-name mutex; a record's mutex only
// after the metrics mutex is released. The triggers mutex is independent.
#ifndef MONITORING_PYLONEX_PUBLIC_METRIC_SET_H_
#define MONITORING_PYLONEX_PUBLIC_METRIC_SET_H_

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "core/container/btree_map.h"
#include "core/synchronization/mutex.h"

namespace monitoring {
namespace pylonex {

class CallbackTrigger;
class GenericMetric;

class BlockingRefCounted {
 public:
  explicit BlockingRefCounted(GenericMetric* metric) : metric_(metric) {}
  GenericMetric* metric() const { return metric_; }
  void Ref();
  void Unref();
  // Waits until only the holder that calls it is left.
  void WaitUntilUnique();

 private:
  bool is_unique() const { return count_ == 1; }

  GenericMetric* const metric_;
  int32_t count_ = 1;  // guarded by mu_
  core::Mutex mu_;
};

// Raises the count of each record added to it and lowers them again when it ends.
class ScopedReferences {
 public:
  ScopedReferences() = default;
  ScopedReferences(const ScopedReferences&) = delete;
  ScopedReferences& operator=(const ScopedReferences&) = delete;
  ~ScopedReferences();
  void Add(BlockingRefCounted* record);

 private:
  std::vector<BlockingRefCounted*> records_;
};

class MetricSet {
 public:
  // Told of each metric added, after the add, with no mutex held.
  class Observer {
   public:
    virtual ~Observer() = default;
    virtual void MetricsAdded(const std::set<GenericMetric*>& metrics) = 0;
  };

  MetricSet();
  MetricSet(const MetricSet&) = delete;
  MetricSet& operator=(const MetricSet&) = delete;
  // Ends the process, listing them, when metrics are still registered.
  virtual ~MetricSet();

  // Adds `metric`; false (after a warning, or the end of the process under
  // --pylonex_strict_sanity_checks) when the set holds a metric of that name.
  bool Add(GenericMetric* metric);
  // Removes `metric`, waiting while readers hold references to it.
  void Remove(GenericMetric* metric);

  void RegisterCallbackTrigger(CallbackTrigger* trigger);
  void UnregisterCallbackTrigger(CallbackTrigger* trigger);

  // The reader's hook: the metrics in name order, each referenced by `references`.
  std::vector<GenericMetric*> ReferenceMetrics(ScopedReferences* references);
  // Takes ownership of `observer`.
  void AddObserver(Observer* observer);

  int32_t version();
  uint64_t id() const { return id_; }

 private:
  struct StringPointerCompare {
    bool operator()(const std::string* a, const std::string* b) const { return *a < *b; }
  };

  core::btree_map<const std::string*, BlockingRefCounted*, StringPointerCompare> map_;
  core::Mutex mu_;  // guards map_, version_, observers_
  std::set<CallbackTrigger*> callbacks_;
  core::Mutex callbacks_mu_;
  int32_t version_ = 0;
  const uint64_t id_;
  std::vector<Observer*> observers_;
};

// Metrics refused as duplicates since the process started.
int64_t DuplicateMetricCount();
// Their names.
std::set<std::string> DuplicateMetricNames();

}  // namespace pylonex
}  // namespace monitoring

#endif  // MONITORING_PYLONEX_PUBLIC_METRIC_SET_H_
