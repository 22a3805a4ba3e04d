#include "monitoring/pylonex/public/counter.h"

#include <utility>

#include "core/log/check.h"

namespace monitoring {
namespace pylonex {

Counter::Counter(const MetricName& name, std::vector<std::string> field_names, Metadata metadata)
    : name_(name.name()), field_names_(std::move(field_names)), metadata_(std::move(metadata)) {
  CHECK(field_names_.size() == 1 || field_names_.size() == 2)
      << ": Counter '" << name_ << "' needs one or two fields, not " << field_names_.size();
}

void Counter::Increment(const std::vector<std::string>& values) {
  CHECK(values.size() == field_names_.size())
      << ": Counter '" << name_ << "' incremented with " << values.size() << " values for "
      << field_names_.size() << " fields";
  core::MutexLock lock(&mu_);
  ++cells_[values];
}

int64_t Counter::GetValue(const std::vector<std::string>& values) const {
  core::ReaderMutexLock lock(&mu_);
  auto it = cells_.find(values);
  return it == cells_.end() ? 0 : it->second;
}

}  // namespace pylonex
}  // namespace monitoring
