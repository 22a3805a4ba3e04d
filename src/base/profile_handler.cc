// The profiling timer's owner; see the header.
#include "base/profile_handler.h"

#include <errno.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/time.h>

#include <cstdio>
#include <string>

#include "base/java_launcher_linkage.h"
#include "base/signal_handler_install.h"
#include "core/base/internal/call_once.h"
#include "core/base/internal/raw_logging.h"
#include "core/base/internal/strerror.h"

namespace {

constexpr int32_t kDefaultTicksPerSecond = 100;
// At this limit a tick comes every 250 microseconds.
constexpr int32_t kMaxTicksPerSecond = 4000;
constexpr int32_t kMicrosPerSecond = 1000000;

// Guards the creation of the single handler, so threads that arrive together get the same object.
core::once_flag profile_handler_once;
ProfileHandler* profile_handler_instance = nullptr;

// Each thread has its own count, so it needs no lock.
thread_local int profile_handler_thread_registrations = 0;

// The ticks per second the environment asks for: a plain number above 0, at most 4000.
int32_t TicksPerSecondFromEnvironment() {
  const char* text = getenv("CPUPROFILE_FREQUENCY");
  // The second variable is consulted only if the first is unset; an unusable value in the first
  // does not fall through to it.
  if (text == nullptr) text = getenv("FREQUENCY");
  if (text == nullptr) return kDefaultTicksPerSecond;
  unsigned number = 0;
  char trailing = '\0';
  // The %c catches anything after the number. "250" fills one field and is accepted, "250Hz" fills
  // two and gives the default, and so does text without a number.
  if (sscanf(text, "%u%c", &number, &trailing) != 1) return kDefaultTicksPerSecond;
  // Values above the int32_t range turn negative here and get the default. "-5" does too, because
  // %u accepts the sign and wraps.
  const int32_t ticks = static_cast<int32_t>(number);
  if (ticks <= 0) return kDefaultTicksPerSecond;
  // A request for 9000 is lowered to 4000.
  return ticks < kMaxTicksPerSecond ? ticks : kMaxTicksPerSecond;
}

// A failed system call that leaves the handler unusable ends the process.
[[noreturn]] void ProfileHandlerCheckFailed(const char* condition) {
  // errno is turned into text first, because logging may change it.
  const std::string reason = core::base_internal::StrError(errno);
  RAW_LOG(FATAL, "Check %s failed: %s", condition, reason.c_str());
  // Keeps the noreturn promise even if the log call came back.
  abort();
}

}  // namespace

ProfileHandler* ProfileHandler::Instance() {
  core::call_once(profile_handler_once, [] { profile_handler_instance = new ProfileHandler; });
  return profile_handler_instance;
}

ProfileHandler::ProfileHandler() {
  core::base_internal::SpinLockHolder hold(&state_lock_);
  // Only the presence of the variable counts, so even "0" selects wall-clock time. Timer and
  // signal must match: ITIMER_REAL sends SIGALRM and ITIMER_PROF sends SIGPROF.
  if (getenv("CPUPROFILE_REALTIME") != nullptr) {
    timer_type_ = ITIMER_REAL;
    signal_number_ = SIGALRM;
  } else {
    timer_type_ = ITIMER_PROF;
    signal_number_ = SIGPROF;
  }
  may_own_signal_ = ShouldInstallDefaultSignalHandler("profiling", signal_number_);
  // The launcher's JVM owns the profiling signals.
  if (JavaLauncherLinkage()) may_own_signal_ = false;
  ticks_per_second_ = TicksPerSecondFromEnvironment();
  // By now the timer type, signal number and rate are set, so the getters work even when the
  // signal belongs to someone else.
  if (!may_own_signal_) return;
  struct sigaction sa = {};
  // The default action of both signals ends the process. Ignoring them lets the timer run before a
  // real handler is installed.
  sa.sa_handler = SIG_IGN;
  sa.sa_flags = SA_RESTART;
  sigemptyset(&sa.sa_mask);
  if (sigaction(signal_number_, &sa, nullptr) != 0) {
    ProfileHandlerCheckFailed("sigaction(signal_number_, &sa, nullptr) == 0");
  }
}

// The first two registrations find out whether interval timers belong to the process or to each
// thread; later ones follow the result. It counts calls, not distinct threads.
void ProfileHandler::RegisterThread() {
  // Counted before the ownership check, so the number is right even when no timer is started.
  ++profile_handler_thread_registrations;
  core::base_internal::SpinLockHolder hold(&state_lock_);
  if (!may_own_signal_) return;
  switch (sharing_state_) {
    case kUntouched:
      // This timer is the probe that the next registration looks for.
      StartTimer();
      sharing_state_ = kFirstTimerSet;
      break;
    case kFirstTimerSet:
      // The first thread's timer is still running here only if threads share one timer.
      if (IsTimerRunning()) {
        sharing_state_ = kTimersShared;
        // One shared timer already serves all threads, so it can stop while no callback wants its
        // ticks.
        if (callback_count_ == 0) StopTimer();
      } else {
        sharing_state_ = kTimerPerThread;
        // The calling thread has no timer of its own yet, so it needs one, as does each thread
        // that registers after it.
        StartTimer();
      }
      break;
    case kTimersShared:
      break;
    case kTimerPerThread:
      StartTimer();
      break;
  }
}

int ProfileHandler::RegistrationsOfCallingThread() { return profile_handler_thread_registrations; }

// The getters take the state lock because the constructor and RegisterThread use these fields
// under it.
int32_t ProfileHandler::ticks_per_second() const {
  core::base_internal::SpinLockHolder hold(&state_lock_);
  return ticks_per_second_;
}

int ProfileHandler::timer_type() const {
  core::base_internal::SpinLockHolder hold(&state_lock_);
  return timer_type_;
}

int ProfileHandler::signal_number() const {
  core::base_internal::SpinLockHolder hold(&state_lock_);
  return signal_number_;
}

bool ProfileHandler::may_own_signal() const {
  core::base_internal::SpinLockHolder hold(&state_lock_);
  return may_own_signal_;
}

int ProfileHandler::sharing_state() const {
  core::base_internal::SpinLockHolder hold(&state_lock_);
  return sharing_state_;
}

// Called with the state lock held. The rate must be above 0, which the environment parser ensures,
// because it is a divisor here.
void ProfileHandler::StartTimer() {
  struct itimerval timer;
  // The microsecond field takes less than a second: one tick a second is a whole second.
  const int32_t interval_usec = kMicrosPerSecond / ticks_per_second_;
  // At 100 ticks a second the interval is 10000 microseconds, so 0 seconds and 10000. At 1 tick it
  // is 1 second and 0 microseconds.
  timer.it_interval.tv_sec = interval_usec / kMicrosPerSecond;
  timer.it_interval.tv_usec = interval_usec % kMicrosPerSecond;
  // The first tick comes after one full interval. A zero it_value would leave the timer off.
  timer.it_value = timer.it_interval;
  setitimer(timer_type_, &timer, nullptr);
}

void ProfileHandler::StopTimer() {
  // An all-zero value disarms the timer.
  struct itimerval timer = {};
  setitimer(timer_type_, &timer, nullptr);
}

bool ProfileHandler::IsTimerRunning() {
  struct itimerval current_timer;
  if (getitimer(timer_type_, &current_timer) != 0) {
    ProfileHandlerCheckFailed("0 == getitimer(timer_type_, &current_timer)");
  }
  // getitimer reports the time left until the next tick, and zero in both fields means the timer
  // is disarmed.
  return current_timer.it_value.tv_sec != 0 || current_timer.it_value.tv_usec != 0;
}

// C linkage gives the function an unmangled name. The first call also creates the handler.
extern "C" void ProfileHandlerRegisterThread() { ProfileHandler::Instance()->RegisterThread(); }

// A second name for the same registration, so a thread that calls both is counted twice.
extern "C" void ProfilerRegisterThread() { ProfileHandlerRegisterThread(); }

extern "C" int ProfilingIsEnabledForAllThreads() {
  // Only a CPU profiler instance profiles every thread, and nothing in this program makes one.
  return 0;
}
