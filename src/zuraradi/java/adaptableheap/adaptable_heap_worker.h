// The adaptive heap-sizing worker: beside a JVM in a memory-limited container, it reads the JVM's
// performance data and the container's memory usage and limit every period, and writes two JVM
// flags in place: "CurrentMaxExpansionSize", how far the heap may grow at once without filling
// the container, and "ProposedHeapSize", the heap size that steers the GC's share of the process
// CPU time towards a target that rises as the container fills. Only the G1 collector is
// accepted. The launcher's heap-sizing thread creates the worker and calls Work once per period
// until the first failure; the worker creates no thread.
//
// Three figures of the last pass are published to Java through the natives of
// com.vornel.zuraradi.java.ahs.AdaptableHeapExport: the target GC CPU overhead the pass used, the
// configured target, and the weighted average overhead (all in percent; 0, 0, 0 until a worker
// is created).
//
// Thread safety: the static functions are thread-safe; a worker belongs to one thread. The
// published figures are relaxed atomics, each read whole; a reader may see figures of different
// passes. The flags are written with one aligned 8-byte store each, which the JVM reads at will.
#ifndef ZURARADI_JAVA_ADAPTABLEHEAP_ADAPTABLE_HEAP_WORKER_H_
#define ZURARADI_JAVA_ADAPTABLEHEAP_ADAPTABLE_HEAP_WORKER_H_

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/status/status.h"
#include "core/status/statusor.h"
#include "core/time/duration.h"
#include "tesk/teskletlib/memory_upscaling_data_reader.h"
#include "zuraradi/java/hsperf_reader/hsperf_reader.h"

namespace adaptable_heap_worker {

class AhsWorker {
 public:
  // The launcher fills these from its ahs_ flags; the defaults equal the flags' defaults.
  struct AhsOptions {
    int history_size = 50;                     // entries each history keeps (below 1: 1)
    double max_expansion_buffer_ratio = 0.8;   // share of the free space heap growth may take
    int target_gc_cpu_overhead = 20;           // percent
    int thread_sleep_time_ms = 1000;           // pause at the start of every pass
    double max_heap_shrinkage = 0.75;          // least ratio of the last heap size proposed
    double max_heap_expansion = 0.5;           // most growth per pass, ratio of the last size
    double container_free_threshold = 0.25;    // below this free ratio the target rises
    double container_reserve_percentage = 0.05;  // share of the limit always kept free
    double scaling_factor = 0.8;               // gain per unit of divergence from the target
    double max_target_gc_cpu_overhead = 60.0;  // the target when the container is full
    double average_decay_factor = 0.9;         // weight of an entry relative to the next newer
    int64_t container_limit_override = 0;      // above 0: the container limit in bytes
  };

  struct AhsMetrics {
    std::atomic<double> computed_target_gc_cpu_overhead{0};
    std::atomic<double> flag_target_gc_cpu_overhead{0};
    std::atomic<double> effective_average_gc_cpu_overhead{0};
  };

  // From a HotSpot flag name to the address of its value; null when the JVM has no such flag.
  using FlagAddressFunction = std::function<void*(std::string_view)>;

  // The figures the natives publish.
  static AhsMetrics ahs_metrics_;

  virtual ~AhsWorker() = default;
  AhsWorker(const AhsWorker&) = delete;
  AhsWorker& operator=(const AhsWorker&) = delete;

  // A reader of this process's performance-data file: the first match of /tmp/hsperfdata_*/<pid>
  // by path whose directory is a directory of the effective user that neither group nor others
  // may write, and which is a regular file of that user (others' candidates are passed over).
  static core::StatusOr<std::unique_ptr<hsperf_reader::HsperfReaderInterface>>
  CreateHsperfReader();
  // The performance-data path of `user` and `pid`.
  static std::string HsperfPath(std::string_view user, int pid);

  // A worker for the JVM behind `hsperf` (which must run G1), its memory control directory and
  // the flags `flag_address` finds; `upscaling` may be null (no upscaling data: outside a
  // cluster task). Publishes the configured target twice and 0 first, whatever follows. The
  // control directory is the AHS_TMPDIR environment variable's value when that is set and not
  // empty, else the cluster task's memory container, else the process's own memory control
  // group (version 2 where the unified hierarchy has the memory controller, else version 1).
  static core::StatusOr<std::unique_ptr<AhsWorker>> Create(
      const AhsOptions& options, std::unique_ptr<hsperf_reader::HsperfReaderInterface> hsperf,
      std::unique_ptr<tesk::MemoryUpscalingDataReader> upscaling,
      FlagAddressFunction flag_address);

  // One pass: sleeps the period, then measures and writes both flags. A failure leaves the
  // flags as they were written last (the expansion size may be new and the proposal old).
  core::Status Work();

  // Oldest first.
  const std::deque<int64_t>& previous_heap_sizes() const { return previous_heap_sizes_; }
  const std::deque<double>& previous_gc_cpu_overheads() const {
    return previous_gc_cpu_overheads_;
  }
  // The memory control directory, ending in "/".
  const std::string& container_path() const { return container_path_; }
  // The version of its control-group hierarchy: 1 (memory.memsw.usage_in_bytes or
  // memory.usage_in_bytes, and memory.stat's hierarchical limits) or 2 (memory.current, and the
  // smallest memory.max of the group and its ancestors). A limit of neither kind (none set) is
  // the machine's memory.
  int cgroup_version() const { return cgroup_version_; }

 private:
  AhsWorker() = default;

  AhsOptions options_;
  int history_capacity_ = 1;
  core::Duration previous_cpu_usage_;
  core::Duration previous_gc_thread_time_;
  std::deque<int64_t> previous_heap_sizes_;
  std::deque<double> previous_gc_cpu_overheads_;
  std::string container_path_;
  int cgroup_version_ = 1;
  std::unique_ptr<hsperf_reader::HsperfReaderInterface> hsperf_reader_;
  std::unique_ptr<tesk::MemoryUpscalingDataReader> memory_upscaling_data_reader_;
  FlagAddressFunction flag_address_getter_;
};

// The computations of a pass, apart from its measurements (used by Work; visible for tests).
namespace ahs_internal {

// The weighted average of `history` (oldest first): the newest entry weighs 1, each older one
// `decay` times the next newer one. NaN for an empty history.
double WeightedAverage(const std::deque<double>& history, double decay);
double WeightedAverage(const std::deque<int64_t>& history, double decay);

// The GC's share of the process CPU time in percent; none when no CPU time passed.
std::optional<double> GcCpuOverhead(core::Duration gc_time, core::Duration cpu_time);

// The container limit: the override when above 0, else the larger of memory.stat's
// hierarchical_memsw_limit and the upscaling reader's potential (0 when unavailable).
core::StatusOr<int64_t> GetContainerLimit(
    const std::unique_ptr<tesk::MemoryUpscalingDataReader>& reader,
    const AhsWorker::AhsOptions& options, const std::string& container_path);

int64_t ComputeNewCurrentMaxExpansionSize(int64_t container_limit, int64_t container_usage,
                                          int64_t current_heap_size,
                                          const AhsWorker::AhsOptions& options);

// Writes the effective average and (unless the free ratio is negative) the computed target into
// `metrics`. -1 for a negative free ratio.
int64_t ComputeNewProposedHeapSize(int64_t container_limit, int64_t free_container_space,
                                   std::deque<double> overheads, std::deque<int64_t> heap_sizes,
                                   const AhsWorker::AhsOptions& options,
                                   AhsWorker::AhsMetrics& metrics);

// Why the candidate performance-data file at `path` is passed over, or empty when it is taken:
// it must be a regular file of the effective user in a directory of that user that nobody else
// may write to, since any local user can create hsperfdata_<name>/<our pid> in the shared
// temporary directory. A file that went away (its JVM ended) is named as gone.
std::string HsperfFileProblem(const std::string& path);

}  // namespace ahs_internal

}  // namespace adaptable_heap_worker

#endif  // ZURARADI_JAVA_ADAPTABLEHEAP_ADAPTABLE_HEAP_WORKER_H_
