// The allocator's periodic housekeeping, the body of the "MemoryReleaser" thread: returning memory
// to the system at the background release rate, draining the caches of idle CPUs, moving per-CPU
// budget towards the CPUs that miss, resizing the per-CPU slab, and trimming and resizing the
// transfer caches.
//
// Intervals and the release amount are measured on a monotonic clock: a step of the wall clock
// in either direction neither stalls the upkeep nor releases a burst.
//
// A program that is starting frees much of what it allocated (a JVM loading classes and compiling
// does) and would carry those pages to its peak when they leave at the release rate alone. For the
// first kStartupSeconds of the loop a pass runs every quarter second (Nap), and each one also
// releases the page heap's free memory beyond kStartupCushionBytes; then the loop settles to one
// pass a second and the paced release. The loop reaches the rest of
// the allocator through an environment type (StaticBackgroundEnv for the process's allocator), so
// that tests drive it on a fake clock. It takes no lock of its own.
#ifndef PCMALLOC_BACKGROUND_ACTIONS_H_
#define PCMALLOC_BACKGROUND_ACTIONS_H_

#include <cstddef>
#include <cstdint>

namespace pcmalloc {
namespace pcmalloc_internal {

inline constexpr int64_t kNanosPerSecond = 1000000000;

// The schedule, in whole seconds since the action last ran.
inline constexpr int64_t kIdleReclaimIntervalSeconds = 30;
inline constexpr int64_t kShuffleIntervalSeconds = 5;
inline constexpr int64_t kSlabResizeIntervalSeconds = 29;
inline constexpr int64_t kPlunderIntervalSeconds = 5;
inline constexpr int64_t kTransferCacheResizeIntervalSeconds = 2;
// The start-up phase.
inline constexpr int64_t kStartupSeconds = 10;
inline constexpr size_t kStartupCushionBytes = 1 << 20;

// One pass after another. `Env` provides:
//   int64_t NowNanos();            a monotonic time
//   void Sleep();                  about one second
//   void Nap();                    about a quarter second
//   bool StartupRelease();         whether the start-up phase applies
//   bool PerCpuCachesActive();
//   void CheckPerCpuUsable();      ends the process when the thread cannot use per-CPU caches
//   void ReclaimIdleCpus();
//   bool ShuffleEnabled();         void ShuffleCpuCaches();
//   bool DynamicSlabEnabled();     void ResizeSlabIfNeeded();
//   void PlunderShardedTransferCaches();
//   void PlunderTransferCaches();  void ResizeTransferCaches();
//   uint64_t ReleaseRate();        bytes per second
//   void Release(size_t bytes);
//   void ReleaseFreeBeyond(size_t cushion);   the page heap's free memory beyond `cushion`
template <typename Env>
class BackgroundActions {
 public:
  explicit BackgroundActions(Env* env) : env_(env) {
    const int64_t now = env_->NowNanos();
    last_release_ = last_reclaim_ = last_shuffle_ = last_slab_resize_ = last_plunder_ =
        last_transfer_resize_ = start_ = now;
  }

  void Pass() {
    const int64_t now = env_->NowNanos();
    if (env_->PerCpuCachesActive()) {
      env_->CheckPerCpuUsable();
      if (Due(now, last_reclaim_, kIdleReclaimIntervalSeconds)) {
        last_reclaim_ = now;
        env_->ReclaimIdleCpus();
      }
      if (env_->ShuffleEnabled() && Due(now, last_shuffle_, kShuffleIntervalSeconds)) {
        env_->ShuffleCpuCaches();
        last_shuffle_ = now;
      }
      if (env_->DynamicSlabEnabled() && Due(now, last_slab_resize_, kSlabResizeIntervalSeconds)) {
        env_->ResizeSlabIfNeeded();
        last_slab_resize_ = now;
      }
    }
    env_->PlunderShardedTransferCaches();
    if (Due(now, last_plunder_, kPlunderIntervalSeconds)) {
      env_->PlunderTransferCaches();
      last_plunder_ = now;
    }
    if (Due(now, last_transfer_resize_, kTransferCacheResizeIntervalSeconds)) {
      env_->ResizeTransferCaches();
      last_transfer_resize_ = now;
    }
    const double rate = static_cast<double>(env_->ReleaseRate());
    const double seconds =
        static_cast<double>(now - last_release_) / static_cast<double>(kNanosPerSecond);
    const int64_t bytes = static_cast<int64_t>(seconds * rate);
    if (bytes > 0) env_->Release(static_cast<size_t>(bytes));
    const bool starting = env_->StartupRelease() && !Due(now, start_, kStartupSeconds);
    if (starting) env_->ReleaseFreeBeyond(kStartupCushionBytes);
    last_release_ = now;
    if (starting) {
      env_->Nap();
    } else {
      env_->Sleep();
    }
  }

 private:
  // Whether the whole seconds since `last` reach `interval`.
  static bool Due(int64_t now, int64_t last, int64_t interval) {
    return (now - last) / kNanosPerSecond >= interval;
  }

  Env* env_;
  int64_t start_;
  int64_t last_release_;
  int64_t last_reclaim_;
  int64_t last_shuffle_;
  int64_t last_slab_resize_;
  int64_t last_plunder_;
  int64_t last_transfer_resize_;
};

// The environment of the process's allocator.
struct StaticBackgroundEnv {
  // CLOCK_MONOTONIC in nanoseconds.
  int64_t NowNanos();
  void Sleep();
  void Nap();
  bool StartupRelease();
  bool PerCpuCachesActive();
  void CheckPerCpuUsable();
  void ReclaimIdleCpus();
  bool ShuffleEnabled();
  void ShuffleCpuCaches();
  bool DynamicSlabEnabled();
  void ResizeSlabIfNeeded();
  void PlunderShardedTransferCaches();
  void PlunderTransferCaches();
  void ResizeTransferCaches();
  uint64_t ReleaseRate();
  void Release(size_t bytes);
  void ReleaseFreeBeyond(size_t cushion);
};

}  // namespace pcmalloc_internal
}  // namespace pcmalloc

#endif  // PCMALLOC_BACKGROUND_ACTIONS_H_
