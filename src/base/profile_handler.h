// The process-wide owner of the interval timer that drives sampling CPU profilers.
//
// ProfileHandler chooses the timer (profiling time, or real time when CPUPROFILE_REALTIME is set),
// its frequency (CPUPROFILE_FREQUENCY, else FREQUENCY: 1 to 4000 ticks a second, 100 when unset or
// not a plain positive number) and its signal (SIGPROF or SIGALRM), and keeps every registered
// thread covered by a running timer, whether the kernel shares interval timers between threads
// or keeps one per thread. It acts only when it may own its signal: the "profiling" signal group
// allows it and the program is not the Java launcher executable, whose JVM owns the profiling
// signals. There it never arms a timer or changes a signal's action.
//
// The handler is made once, on the first registration, and never destroyed; all of its state is
// guarded by its spin lock, and registration may come from any thread at any time.
#ifndef BASE_PROFILE_HANDLER_H_
#define BASE_PROFILE_HANDLER_H_

#include <cstdint>

#include "core/base/internal/spinlock.h"

class ProfileHandler {
 public:
  // How registrations so far found the timers (`sharing_state()`).
  enum SharingState : int {
    kUntouched = 0,        // no thread registered yet
    kFirstTimerSet = 1,    // the first thread's timer runs
    kTimersShared = 2,     // one timer serves every thread
    kTimerPerThread = 3,   // each thread starts its own
  };

  // The handler, made on first use.
  static ProfileHandler* Instance();

  ProfileHandler(const ProfileHandler&) = delete;
  ProfileHandler& operator=(const ProfileHandler&) = delete;

  // Registers the calling thread: starts its timer, or settles whether timers are shared.
  void RegisterThread();

  // How many times the calling thread has registered, allowed to act or not.
  static int RegistrationsOfCallingThread();

  int32_t ticks_per_second() const;
  int timer_type() const;     // ITIMER_PROF or ITIMER_REAL
  int signal_number() const;  // SIGPROF or SIGALRM
  bool may_own_signal() const;
  int sharing_state() const;

 private:
  ProfileHandler();

  void StartTimer();
  void StopTimer();
  bool IsTimerRunning();

  mutable core::base_internal::SpinLock state_lock_;
  int32_t ticks_per_second_ = 100;
  int timer_type_ = 0;
  int signal_number_ = 0;
  bool may_own_signal_ = false;
  int sharing_state_ = kUntouched;
  // Profiling callbacks registered with the handler; nothing in this program registers one.
  int callback_count_ = 0;
};

extern "C" {
// Makes the handler on first use and registers the calling thread with it.
void ProfileHandlerRegisterThread();
// The thread library's registration of each thread it starts: ProfileHandlerRegisterThread.
void ProfilerRegisterThread();
// Whether a CPU profiler instance profiles every thread (int as bool); this program makes none.
int ProfilingIsEnabledForAllThreads();
}

#endif  // BASE_PROFILE_HANDLER_H_
