// The collection side of the registry that this process keeps: its own metric
// "/pylonex/last_collection_time" (never set, since nothing serves collections here) and the
// flags that the command line accepts for it.
#include "base/commandlineflags.h"
#include "base/vornel_initializer.h"
#include "monitoring/pylonex/public/metric.h"

VORNEL_DEFINE_int32(pylonex_index_map_soft_limit, 1000,
                    "Soft upper limit for the number of stream indices to allocate per session");
VORNEL_DEFINE_double(pylonex_min_ratio_prunable, 0.1,
                     "Minimum ratio of reclaimable to total allocated stream indices required as "
                     "a precondition to the index map pruning process");
VORNEL_DEFINE_bool(pylonex_manuallysampledmetrics_collection_api, true,
                   "If true, manually sampled metrics are collected through the registry's "
                   "collection interface instead of the older manual-sampling protocol");

extern "C" void VornelPylonexCollectLinked() {}

namespace monitoring {
namespace pylonex {
namespace {

Metric<long>* last_collection_time = nullptr;

void CreateLastCollectionTimeMetric() {
  last_collection_time = Metric<long>::New(
      "/pylonex/last_collection_time",
      Metadata("The timestamp of the last RPC to Pylonex.MonitorStreams, in microseconds since "
               "the UNIX epoch")
          .SetForEyesOnly()
          .SetUnits(units::kMicroseconds));
}

}  // namespace
}  // namespace pylonex
}  // namespace monitoring

REGISTER_MODULE_INITIALIZER(pylonex_collect, {
  monitoring::pylonex::CreateLastCollectionTimeMetric();
});
