// The registry's roots: the default root, where metrics declared with a plain name register,
// and the metamonitoring root of the registry's own users. Each root is a process-wide metric set
// created on first use and never destroyed.
#ifndef MONITORING_PYLONEX_PUBLIC_ROOT_H_
#define MONITORING_PYLONEX_PUBLIC_ROOT_H_

#include "core/flags/flag.h"
#include "monitoring/pylonex/public/metric_set.h"

// Turns the registry's warnings about broken declarations into the end of the process.
CORE_DECLARE_FLAG(bool, pylonex_strict_sanity_checks);

namespace monitoring {
namespace pylonex {

class Root {
 public:
  Root(const Root&) = delete;
  Root& operator=(const Root&) = delete;

  // The root of metrics declared with a plain name.
  static Root* GetDefault();

  MetricSet* metric_set() { return &metric_set_; }

 private:
  friend Root* internal_root_make();
  Root() = default;

  MetricSet metric_set_;
};

namespace internal {
// The root of the registry's own metrics.
Root* GetMetamonitoringRoot();
// The value of --pylonex_strict_sanity_checks.
inline bool StrictSanityChecks() { return core::GetFlag(FLAGS_pylonex_strict_sanity_checks); }
}  // namespace internal

}  // namespace pylonex
}  // namespace monitoring

#endif  // MONITORING_PYLONEX_PUBLIC_ROOT_H_
