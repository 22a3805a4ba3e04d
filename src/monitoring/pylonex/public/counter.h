// Counter: a cumulative count per tuple of string field values, for one or two fields. Each
// Increment adds 1 to the cell of the values given, making the cell on first use; cells are never
// removed. Declared with the metric's name, its field names and its metadata, which are kept for
// the registry's readers.
//
// Thread safety: any thread may increment and read at once; one mutex guards the cells.
#ifndef MONITORING_PYLONEX_PUBLIC_COUNTER_H_
#define MONITORING_PYLONEX_PUBLIC_COUNTER_H_

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "core/synchronization/mutex.h"
#include "monitoring/pylonex/public/metadata.h"
#include "monitoring/pylonex/public/metric_name.h"

namespace monitoring {
namespace pylonex {

class Counter {
 public:
  // `field_names` holds one or two names; any other count ends the process.
  Counter(const MetricName& name, std::vector<std::string> field_names, Metadata metadata);
  Counter(const Counter&) = delete;
  Counter& operator=(const Counter&) = delete;

  // Adds 1 to the cell of `values`, one value per field in the declared order; a count of values
  // other than the field count ends the process.
  void Increment(const std::vector<std::string>& values);

  // The count of the cell of `values`; 0 for a cell never incremented.
  int64_t GetValue(const std::vector<std::string>& values) const;

  const std::string& name() const { return name_; }
  const std::vector<std::string>& field_names() const { return field_names_; }
  const Metadata& metadata() const { return metadata_; }

 private:
  const std::string name_;
  const std::vector<std::string> field_names_;
  const Metadata metadata_;
  mutable core::Mutex mu_;
  std::map<std::vector<std::string>, int64_t> cells_;  // guarded by mu_
};

}  // namespace pylonex
}  // namespace monitoring

#endif  // MONITORING_PYLONEX_PUBLIC_COUNTER_H_
