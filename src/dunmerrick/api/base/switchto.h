// Switch-to and kernel thread ids: the production kernel's direct hand-over of the processor from
// one thread to another, and the kernel-assigned thread id (QTID) that names a thread as a target.
//
// On a kernel without switch-to every call answers -38 (ENOSYS), Available() answers false and
// CurrentQTID() answers -1; callers then take their plain-Linux paths. The availability and the
// deadline form are decided on first use and kept (two threads may decide at once and reach the
// same answer). All functions may be called from any thread; nothing allocates.
#ifndef DUNMERRICK_API_BASE_SWITCHTO_H_
#define DUNMERRICK_API_BASE_SWITCHTO_H_

#include <time.h>

#include <atomic>
#include <cstdint>

#include "core/synchronization/internal/kernel_timeout.h"

namespace dunmerrick {
namespace api {
namespace base {

class SwitchTo {
 public:
  using DestinationTarget = int64_t;  // a thread's QTID
  using SourceTarget = uintptr_t;     // an opaque value the caller registers for itself
  using KernelTimeout = core::synchronization_internal::KernelTimeout;

  static constexpr int kDefaultWaitFlags = 0;
  static constexpr int kDefaultSwitchFlags = 0;
  // The time argument is an absolute deadline in nanoseconds since the epoch (0: none), not a
  // pointer to a relative timespec.
  static constexpr int kAbsoluteTimeFlag = 4;

  // Operations of the switch-to call.
  enum Operation : int {
    kSetSourceTarget = 0,
    kWait = 1,
    kSwitch = 2,
    kResume = 3,
    kSwitchAndWait = 6,
  };

  SwitchTo() = delete;

  // Whether switch-to can be used: the kernel gives QTIDs and offers switch-to.
  static bool Available();
  // The caller's QTID.
  static DestinationTarget GetDestinationTarget();
  // 0, or the kernel's negative errno.
  static int SetSourceTarget(SourceTarget source);
  // Blocks until another thread resumes or switches to the caller, or the deadline passes.
  static int64_t WaitUntil(KernelTimeout deadline);
  // Runs the target on the caller's processor and blocks the caller until it is resumed.
  static int64_t SwitchUntil(DestinationTarget target, KernelTimeout deadline);
  static int64_t SwitchTimeout(DestinationTarget target, timespec* relative);
  // Makes a blocked target runnable (or lets its next wait return at once).
  static int64_t Resume(DestinationTarget target);

  // One switch-to call; the kernel's answer. Clears the processor's MMX state afterwards.
  static int64_t Call(Operation op, int64_t target, int flags, long time);

  // Whether the kernel takes absolute deadlines (decided with Available).
  static bool has_absolute() { return has_absolute_.load(std::memory_order_relaxed); }

 private:
  // Threads that decide at the same time store the same answer.
  static std::atomic<bool> has_absolute_;
};

class VornelThreadID {
 public:
  VornelThreadID() = delete;

  static bool Available();
  // The caller's QTID, or -1 when the kernel gives none. Cached per thread and process id, so a
  // forked child asks again.
  static int64_t CurrentQTID();
};

}  // namespace base
}  // namespace api
}  // namespace dunmerrick

#endif  // DUNMERRICK_API_BASE_SWITCHTO_H_
