// The adaptive heap-sizing worker: beside a JVM in a memory-limited container, it reads the JVM's
// performance data and the container's memory state every period and writes the JVM's proposed
// heap size into its flags. So far it locates the JVM's performance-data file; the sizing passes
// grow here (Create and Work report that they are not available yet).
//
// Thread safety: the static functions are thread-safe; a worker belongs to one thread.
#ifndef ZURARADI_JAVA_ADAPTABLEHEAP_ADAPTABLE_HEAP_WORKER_H_
#define ZURARADI_JAVA_ADAPTABLEHEAP_ADAPTABLE_HEAP_WORKER_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "core/status/status.h"
#include "core/status/statusor.h"
#include "tesk/teskletlib/memory_upscaling_data_reader.h"
#include "zuraradi/java/hsperf_reader/hsperf_reader.h"

namespace adaptable_heap_worker {

class AhsWorker {
 public:
  struct AhsOptions {
    int history_size = 0;
    double max_expansion_buffer_ratio = 0;
    int target_gc_cpu_overhead = 0;
    int sleep_time_ms = 0;
    double max_heap_shrinkage = 0;
    double max_heap_expansion = 0;
    double container_free_threshold = 0;
    double container_reserve_percentage = 0;
    double scaling_factor = 0;
    double overhead_window_seconds = 0;  // the launcher passes 60.0
    double overhead_smoothing = 0;       // the launcher passes 0.9
    int64_t container_limit_override = 0;
  };
  // From a HotSpot flag name to the address of its value; null when the JVM has no such flag.
  using FlagAddressFunction = std::function<void*(std::string_view)>;

  virtual ~AhsWorker() = default;

  // A reader of this process's performance-data file (/tmp/hsperfdata_<user>/<pid>); an error
  // status when the file cannot be found or opened.
  static core::StatusOr<std::unique_ptr<hsperf_reader::HsperfReaderInterface>>
  CreateHsperfReader();
  // The path CreateHsperfReader reads for `user` and `pid`.
  static std::string HsperfPath(std::string_view user, int pid);

  static core::StatusOr<std::unique_ptr<AhsWorker>> Create(
      const AhsOptions& options, std::unique_ptr<hsperf_reader::HsperfReaderInterface> hsperf,
      std::unique_ptr<tesk::MemoryUpscalingDataReader> upscaling,
      FlagAddressFunction flag_address);

  // One pass: sleeps the period, then measures and writes the proposed heap size.
  core::Status Work();
};

}  // namespace adaptable_heap_worker

#endif  // ZURARADI_JAVA_ADAPTABLEHEAP_ADAPTABLE_HEAP_WORKER_H_
