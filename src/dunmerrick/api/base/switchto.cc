/*
 * Sends every switch-to operation through Call and turns deadlines into the form the kernel
 * accepts: absolute nanoseconds in the time argument, or a pointer to a relative timespec.
 * Available decides that form together with support itself, and until it has run the relative form
 * is used. Interrupted waits are entered again here, so callers do not see EINTR from them. Thread
 * ids come from a per-thread cache checked against the process id.
 */
#include "dunmerrick/api/base/switchto.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <limits>

#include "dunmerrick/api/base/vornel_syscalls.h"

namespace dunmerrick {
namespace api {
namespace base {

namespace {

enum AvailableState : int { kNotAsked = 0, kAvailable = 1, kNotAvailable = 2 };

std::atomic<int> switchto_available_state{kNotAsked};

// The cached QTID counts only while current_pid equals getpid(). The initial 0 matches no caller's
// process id, so a thread's first call asks the kernel.
thread_local int64_t current_qtid = -1;
thread_local int32_t current_pid = 0;

// Arguments 5 and 6 of every switch-to call.
constexpr long kUnusedArgument = 0;
constexpr long kSignalSetBytes = 8;
constexpr int64_t kNanosPerSecond = 1000000000;

timespec RelativeTimespec(SwitchTo::KernelTimeout deadline) {
  const int64_t nanos = deadline.InNanosecondsFromNow();  // 0 once passed, never negative
  timespec ts;
  // For example, 2,500,000,000 ns becomes 2 s and 500,000,000 ns; the remainder keeps tv_nsec
  // below one second.
  ts.tv_sec = static_cast<time_t>(nanos / kNanosPerSecond);
  ts.tv_nsec = static_cast<long>(nanos % kNanosPerSecond);
  return ts;
}

// The absolute-deadline argument: nanoseconds since the epoch, 0 for no deadline.
long AbsoluteNanos(SwitchTo::KernelTimeout deadline) {
  return deadline.has_timeout() ? static_cast<long>(deadline.MakeAbsNanos()) : 0;
}

}  // namespace

std::atomic<bool> SwitchTo::has_absolute_{false};

bool SwitchTo::Available() {
  const int state = switchto_available_state.load(std::memory_order_acquire);
  if (state != kNotAsked) return state == kAvailable;
  const bool available = 
      VornelThreadID::Available() && VornelSyscalls::EnsureSupported(kSwitchTo);
  // Stored before the release store below, so a thread that reads a decided state with acquire
  // also sees the matching deadline form.
  has_absolute_.store(VornelSyscalls::HaveVersion(kSwitchTo, 1, 6), std::memory_order_relaxed);
  switchto_available_state.store(available ? kAvailable : kNotAvailable,
                                 std::memory_order_release);
  return available;
}

SwitchTo::DestinationTarget SwitchTo::GetDestinationTarget() {
  return VornelThreadID::CurrentQTID();
}

int64_t SwitchTo::Call(Operation op, int64_t target, int flags, long time) {
  const int64_t answer = VornelSyscalls::Invoke(kSwitchTo, op, static_cast<long>(target), flags,
                                                time, kUnusedArgument, kSignalSetBytes);
  // The memory clobber makes the compiler reload values afterwards, as other threads may have
  // changed them while this one was switched out.
  __asm__ volatile("emms" ::: "memory");
  return answer;
}

int SwitchTo::SetSourceTarget(SourceTarget source) {
  const int64_t answer = Call(kSetSourceTarget, static_cast<int64_t>(source), 0, 0);
  return answer < 0 ? static_cast<int>(answer) : 0;
}

int64_t SwitchTo::WaitUntil(KernelTimeout deadline) {
  int flags = kDefaultWaitFlags;
  long time = 0;
  // Declared outside the branch because time may hold its address for as long as the loop below
  // runs.
  timespec relative;
  // The flag is set even without a deadline, where a time of 0 means none. In the relative form
  // the same 0 is a null pointer.
  if (has_absolute()) {
    flags |= kAbsoluteTimeFlag;
    time = AbsoluteNanos(deadline);
  } else if (deadline.has_timeout()) {
    relative = RelativeTimespec(deadline);
    time = reinterpret_cast<long>(&relative);
  }
  int64_t answer;
  do {
    answer = Call(kWait, 0, flags, time);
  } while (answer == -EINTR);
  return answer;
}

int64_t SwitchTo::SwitchTimeout(DestinationTarget target, timespec* relative) {
  const long time = reinterpret_cast<long>(relative);
  int64_t answer = Call(kSwitch, target, kDefaultSwitchFlags, time);
  // Interrupted after the switch: the caller has been switched away; it goes on waiting.
  while (answer == -EINTR) answer = Call(kWait, 0, kDefaultWaitFlags, time);
  return answer;
}

int64_t SwitchTo::SwitchUntil(DestinationTarget target, KernelTimeout deadline) {
  if (has_absolute()) {
    const long time = AbsoluteNanos(deadline);
    int64_t answer = Call(kSwitch, target, kDefaultSwitchFlags | kAbsoluteTimeFlag, time);
    while (answer == -EINTR) answer = Call(kWait, 0, kDefaultWaitFlags | kAbsoluteTimeFlag, time);
    return answer;
  }
  if (!deadline.has_timeout()) return SwitchTimeout(target, nullptr);
  timespec relative = RelativeTimespec(deadline);
  return SwitchTimeout(target, &relative);
}

int64_t SwitchTo::Resume(DestinationTarget target) { return Call(kResume, target, 0, 0); }

bool VornelThreadID::Available() { return VornelSyscalls::HaveVersion(kGetQtid, 0, 0); }

int64_t VornelThreadID::CurrentQTID() {
  const int32_t pid = static_cast<int32_t>(getpid());
  if (current_pid == pid) return current_qtid;
  long qtid = 0;
  // A failure leaves the cache untouched, so the next call asks again.
  if (VornelSyscalls::get_qtid(&qtid) != 0) return -1;
  current_pid = pid;
  current_qtid = qtid;
  return qtid;
}

}  // namespace base
}  // namespace api
}  // namespace dunmerrick
