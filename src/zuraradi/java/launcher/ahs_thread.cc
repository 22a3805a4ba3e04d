// The heap-sizing thread: runs the adaptive heap-sizing worker beside the JVM for as long as the
// launcher runs, with settings from the ahs_ flags. Its failures only log and end the thread; the
// JVM runs on with a fixed heap.
#include <errno.h>
#include <pthread.h>
#include <stdlib.h>
#include <string.h>

#include <memory>
#include <string>
#include <string_view>

#include "core/flags/flag.h"
#include "core/log/check.h"
#include "core/log/log.h"
#include "core/synchronization/condition.h"
#include "core/synchronization/mutex.h"
#include "core/time/duration.h"
#include "vurevured/java/agent/public/vm_access.h"
#include "zuraradi/java/adaptableheap/adaptable_heap_worker.h"
#include "zuraradi/java/launcher/launcher_impl.h"

// StartAHSThread reads this first and returns 0 without making a thread while it is false, so the
// other ahs_ flags then change nothing here.
CORE_FLAG(bool, use_adaptable_heap_sizing, false,
          "Set this to true to enable Adaptable Heap Sizing (AHS). AHS works by automatically and "
          "dynamically adjusting the Java heap size in container environments so that Xms and Xmx "
          "values do not need to be set.");
CORE_FLAG(int32_t, ahs_history_size, 50,
          "Amount of historical entries to store for previous values of heap sizes and gc cpu "
          "overheads.");
CORE_FLAG(double, ahs_max_expansion_buffer_ratio, 0.8,
          "Maximum amount of remaining free space that is made available for heap expansions.");
CORE_FLAG(int32_t, ahs_target_gc_cpu_overhead, 20,
          "Target value of GC CPU overhead that the job should try to achieve.");
// Becomes the wait between passes in AHSThreadRoutine; the worker itself is handed 0 in its place.
CORE_FLAG(int32_t, ahs_thread_sleep_time_ms, 1000,
          "The amount of time the ahs thread sleeps between loops.");
CORE_FLAG(double, ahs_max_heap_shrinkage, 0.75,
          "Even with no GC CPU overhead, the heap can only shrink to this ratio of the previous "
          "heap size. This is to prevent the heap from shrinking too fast based on a short period "
          "of low GC usage.");
CORE_FLAG(double, ahs_max_heap_expansion, 0.5,
          "Even with high GC CPU overhead, the heap can only expand by this ratio of the previous "
          "heap size. This is to prevent the heap from expanding too fast based on a short period "
          "of high GC usage.");
// Zero is accepted, but a negative value such as -0.1 makes the thread routine log an error and
// end before it creates a worker.
CORE_FLAG(double, ahs_container_free_threshold, 0.25,
          "When the amount of free space in the container is below this ratio, we adjust the "
          "algorithm to allow for an increased GC CPU overhead target, and for the heap to shrink "
          "more than the usual amount, since we prefer not to get MEMORY_EXCEEDED errors.");
CORE_FLAG(double, ahs_container_reserve_percentage, 0.05,
          "Percentage of the container limit's space we want to leave free at all times, to "
          "account for fluctuations in non-heap memory usage.");
CORE_FLAG(double, ahs_scaling_factor, 0.8,
          "The larger this value, the more quickly the heap size grows or shrinks with proportion "
          "to divergence from target GC CPU overhead.");
CORE_FLAG(int64_t, ahs_container_limit_override, 0,
          "Used to manually specify a container limit, rather than searching tesk for the actual "
          "container limit. Can be used in Tolvane cases when the container limit value set by "
          "Tolvane is not appropriate. A value <= 0 signifies that we are not overriding the limit "
          "and instead using the actual container limit.");

namespace zuraradi_java_launcher {
namespace internal {

namespace {

using adaptable_heap_worker::AhsWorker;

// The two options no flag feeds.
constexpr double kMaxTargetGcCpuOverhead = 60.0;
constexpr double kAverageDecayFactor = 0.9;

// Takes a snapshot of the flags when the thread starts, so a flag set later does not reach a
// worker already running. No range is checked here: a new option that needs a check must get one
// in AHSThreadRoutine or in the worker.
AhsWorker::AhsOptions OptionsFromFlags() {
  AhsWorker::AhsOptions options;
  options.history_size = core::GetFlag(FLAGS_ahs_history_size);
  options.max_expansion_buffer_ratio = core::GetFlag(FLAGS_ahs_max_expansion_buffer_ratio);
  options.target_gc_cpu_overhead = core::GetFlag(FLAGS_ahs_target_gc_cpu_overhead);
  options.thread_sleep_time_ms = core::GetFlag(FLAGS_ahs_thread_sleep_time_ms);
  options.max_heap_shrinkage = core::GetFlag(FLAGS_ahs_max_heap_shrinkage);
  options.max_heap_expansion = core::GetFlag(FLAGS_ahs_max_heap_expansion);
  options.container_free_threshold = core::GetFlag(FLAGS_ahs_container_free_threshold);
  options.container_reserve_percentage = core::GetFlag(FLAGS_ahs_container_reserve_percentage);
  options.scaling_factor = core::GetFlag(FLAGS_ahs_scaling_factor);
  options.max_target_gc_cpu_overhead = kMaxTargetGcCpuOverhead;
  options.average_decay_factor = kAverageDecayFactor;
  options.container_limit_override = core::GetFlag(FLAGS_ahs_container_limit_override);
  return options;
}

}  // namespace

// Returns 0 both when heap sizing is off and when the thread was created. Not getting the thread
// at all is fatal through CHECK, unlike the failures inside the routine, which end only that
// thread. The lock covers the replacement of ahs_thread_, so two callers cannot free or overwrite
// the handle at once.
int LauncherImpl::StartAHSThread(JvmOptions*) {
  if (!core::GetFlag(FLAGS_use_adaptable_heap_sizing)) return 0;
  core::MutexLock lock(&mu_);
  // Releases the handle storage of an earlier call, if there was one; on a null pointer free does
  // nothing. This frees only the stored pthread_t and does not stop or join a thread.
  free(ahs_thread_);
  ahs_thread_ = static_cast<pthread_t*>(malloc(sizeof(pthread_t)));
  CHECK(ahs_thread_ != nullptr) << "failed malloc: " << strerror(errno);
  // The routine receives this launcher as its argument and keeps using it until it returns, so the
  // launcher has to outlive the thread.
  const int status = pthread_create(ahs_thread_, nullptr, &LauncherImpl::AHSThreadRoutine, this);
  // pthread_create returns its error number instead of setting errno, which is why status goes to
  // strerror here and errno is used for malloc above.
  CHECK(status == 0) << "failed to create thread: " << strerror(status);
  return 0;
}

// Runs in stages: check the options, open the performance data, look for upscaling data, create
// the worker, then alternate waiting and working. Each stage that fails logs its own message and
// returns, so a single cause is reported. The result is null in every case and tells a joiner
// nothing about success.
void* LauncherImpl::AHSThreadRoutine(void* arg) {
  auto* self = static_cast<LauncherImpl*>(arg);
  AhsWorker::AhsOptions options = OptionsFromFlags();
  // The pause between passes is taken here, where Shutdown can end it, not in the worker's pass.
  const core::Duration pause = core::Milliseconds(options.thread_sleep_time_ms);
  // Must come after the pause is computed from the same field, or the pause would be zero as well.
  options.thread_sleep_time_ms = 0;
  if (options.container_free_threshold < 0) {
    LOG(ERROR) << "AHS worker initialization failed. The process will continue to run, but with "
                  "AHS disabled. AhsOptions value `container_free_threshold` should be "
                  "nonnegative: "
               << options.container_free_threshold;
    return nullptr;
  }
  auto hsperf = AhsWorker::CreateHsperfReader();
  if (!hsperf.ok()) {
    LOG(ERROR) << "AHS hsperf reader initialization failed. The process will  continue to run, "
                  "but with AHS disabled. Initialization error message: "
               << hsperf.status();
    return nullptr;
  }
  // The cluster agent's memory-upscaling data is optional: outside a cluster task there is none,
  // and the heap is sized within the container's own limit.
  auto upscaling = tesk::MemoryUpscalingDataReader::Create();
  std::unique_ptr<tesk::MemoryUpscalingDataReader> upscaling_reader;
  if (upscaling.ok()) {
    upscaling_reader = std::move(upscaling).value();
  } else {
    VLOG(1) << "No memory-upscaling data: " << upscaling.status();
  }
  // Noted now because the reader is moved into the worker below, after which the pointer here is
  // null whether or not there was data.
  const bool has_upscaling = upscaling_reader != nullptr;
  // The JVM's flags are reached once the worker exists: a worker that cannot be made needs none.
  auto access = std::make_shared<vurevured_java_agent::VMAccess*>(nullptr);
  // The lambda shares the pointer cell, not the pointer's present value, so the assignment made
  // after the worker exists is seen by later lookups. Until then every lookup answers null. The
  // name is copied into a std::string because a string_view need not end in a zero byte, which
  // c_str() supplies.
  AhsWorker::FlagAddressFunction flag_address = [access](std::string_view name) -> void* {
    return *access == nullptr ? nullptr
                              : (*access)->HotSpotFlagValueAddress(std::string(name).c_str());
  };
  auto worker = AhsWorker::Create(options, std::move(hsperf).value(), std::move(upscaling_reader),
                                  flag_address);
  if (!worker.ok()) {
    LOG(ERROR) << "AHS worker initialization failed. The process will continue to run, but with "
                  "AHS disabled. Initialization error message: "
               << worker.status();
    return nullptr;
  }
  *access = vurevured_java_agent::VMAccess::CreateInstance();
  // An override of 0 or less leaves the note about the flag out of this line, matching the flag's
  // rule that only positive values override.
  LOG(INFO) << "Adaptive heap sizing: memory of the control group " << (*worker)->container_path()
            << " (version " << (*worker)->cgroup_version() << " hierarchy"
            << (options.container_limit_override > 0 ? ", limit overridden by flag" : "") << "), "
            << (has_upscaling ? "with" : "without") << " the cluster agent's memory-upscaling data";
  // The wait comes before the work, so with the default of 1000 ms the first pass runs about a
  // second after the worker was made, and a stop during that second means no pass at all.
  while (self->running_.load(std::memory_order_acquire)) {
    // Returns with ahs_mu_ held whether the condition became true or the time ran out, so the
    // Unlock below is needed on both paths. The result is true when ahs_stopping_ was set, which
    // ends the loop without waiting out the pause. The lock is released before Work(), so a pass
    // does not hold up whoever sets the flag.
    const bool stopping =
        self->ahs_mu_.LockWhenWithTimeout(core::Condition(&self->ahs_stopping_), pause);
    self->ahs_mu_.Unlock();
    if (stopping) break;
    core::Status status = (*worker)->Work();
    // A pass may fail simply because the JVM is going away, so that case is logged quietly. This
    // test has to stay ahead of the general one below, which would report the same failure as an
    // error.
    if (!status.ok() && self->vm_ending_.load(std::memory_order_acquire)) {
      VLOG(1) << "Heap sizing ends with the JVM: " << status;
      break;
    }
    if (!status.ok()) {
      // There is no retry: one failed pass ends heap sizing for the rest of the process.
      LOG(ERROR) << "AHS Worker Work() failed, so quitting - is hsperf file still valid? Error "
                    "message: "
                 << status;
      break;
    }
  }
  return nullptr;
}

}  // namespace internal
}  // namespace zuraradi_java_launcher
