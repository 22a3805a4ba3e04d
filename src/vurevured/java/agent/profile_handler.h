// The process's one dispatcher of the profiling signal SIGPROF: it owns the profiling timer (the
// process interval timer, or a POSIX timer for the process's or one thread's CPU clock, or the
// real-time clock), installs SignalHandler for SIGPROF while callbacks are registered, and calls
// each registered callback on the ticks its own frequency falls due on.
//
// Thread safety: RegisterCallback and UnregisterCallback may be called from any thread; they are
// serialised by a mutex and change the callback list inside a ListChange, which waits for the
// ticks being dispatched and makes every tick that arrives meanwhile drop itself (the signal
// handler never waits). Ticks on different threads are dispatched at once: a timer that
// interrupts several busy threads together reaches each of them. Callbacks run inside the signal
// handler, possibly on several threads at a time, so they must be async-signal-safe and
// thread-safe, and must not (un)register.
#ifndef VUREVURED_JAVA_AGENT_PROFILE_HANDLER_H_
#define VUREVURED_JAVA_AGENT_PROFILE_HANDLER_H_

#include <signal.h>
#include <time.h>

#include <atomic>
#include <cstdint>
#include <vector>

#include "core/base/internal/spinlock.h"
#include "core/synchronization/mutex.h"
#include "javaprofiler/call_trace.h"

namespace vurevured_java_agent {

// Supplied by callers of the profiler: copies a trace into the stored slot instead of the
// profiler, keeping to `max_frames` frames.
class TraceCopier {
 public:
  virtual ~TraceCopier() = default;
  virtual void CopyTrace(vornel::javaprofiler::JVMPI_CallTrace* destination,
                         vornel::javaprofiler::JVMPI_CallTrace* source, int max_frames) = 0;
};

// Options of the profiling timer and the CPU profiler. Passed by pointer through exported C
// functions: the order and widths of the members are fixed. All zero: the process interval timer,
// no filter, no copier, JVM-activity counting on.
struct ProfilerOptions {
  enum ClockType : int32_t { kCpuClock = 0, kWallClock = 1 };

  // When set, the CPU profiler drops every tick for which it returns 0.
  int (*sample_filter)(void* sample_filter_arg, void* ucontext);
  void* sample_filter_arg;
  // 1: a POSIX timer drives the signal; anything else: setitimer(ITIMER_PROF).
  uint32_t timer_type;
  ClockType clock_type;
  // A kernel thread id; when above 0 the POSIX timer signals that thread only and measures its
  // CPU time.
  int32_t thread_id;
  bool disable_jvm_activity;
  TraceCopier* trace_copier;
};

using ProfileCallback = void (*)(int signal, siginfo_t* info, void* ucontext, void* callback_arg);

struct ProfileHandlerToken {
  ProfileCallback callback;
  void* callback_arg;
  int frequency;
};

// Ticks dispatched by SignalHandler since the process started; never reset.
extern std::atomic<uint64_t> elapsed_profile_ticks_;

// The SIGPROF handler: dispatches the tick to the callbacks of PersistentData's handler.
void SignalHandler(int signal, siginfo_t* info, void* ucontext);

class ProfileHandler {
 public:
  // The highest timer frequency: one tick per microsecond.
  static constexpr int kMaxFrequency = 1000000;

  ProfileHandler() = default;
  ProfileHandler(const ProfileHandler&) = delete;
  ProfileHandler& operator=(const ProfileHandler&) = delete;
  // Stops the timer and deletes every token.
  virtual ~ProfileHandler();

  // Installs SignalHandler and starts the timer at `frequency` ticks per second (clamped to
  // kMaxFrequency) with `*options`. False for a frequency of 0 or less (nothing changes) and when
  // the kernel refuses the timer (the POSIX timer, or the process interval timer).
  virtual bool Start(int frequency, const ProfilerOptions* options);
  // Stops the timer, ignores SIGPROF.
  virtual void Stop();

  // Adds a callback at `frequency` ticks per second and restarts the timer at the highest
  // frequency registered; `options` null keeps the current ones. Null, with nothing registered,
  // for a frequency of 0 or less. The token is owned by the handler until unregistered.
  ProfileHandlerToken* RegisterCallback(ProfileCallback callback, void* callback_arg,
                                        int frequency, const ProfilerOptions* options);
  // Removes and deletes the token (null: nothing); restarts the timer while callbacks remain.
  void UnregisterCallback(ProfileHandlerToken* token);

  // Installs a plain handler (SIG_IGN) for SIGPROF.
  static void SetHandler(void (*handler)(int));
  // Installs `action` for SIGPROF with SA_RESTART | SA_SIGINFO and an empty mask; returns the
  // previous action.
  static struct sigaction SetHandlerInternal(struct sigaction* action);
  // Programs ITIMER_PROF; (0, 0) stops it. False (logged) when the kernel refuses it.
  static bool SetSigprofInterval(int seconds, int microseconds);
  // Creates and arms the POSIX timer; false (logged) on failure.
  bool CreateAndStartTimer(int interval_usec, const ProfilerOptions* options);

  // For SignalHandler.
  void Dispatch(int signal, siginfo_t* info, void* ucontext);

  int frequency() const { return frequency_; }
  bool running() const { return running_; }

  // Holds the callback list, the frequency and the options for a change: waits until no tick is
  // being dispatched; ticks that arrive until its end are dropped. Changes are serialised.
  class ListChange {
   public:
    explicit ListChange(ProfileHandler* handler);
    ~ListChange();
    ListChange(const ListChange&) = delete;
    ListChange& operator=(const ListChange&) = delete;

   private:
    ProfileHandler* handler_;
  };

 private:
  int interval_usec_ = 0;
  bool running_ = false;
  std::vector<ProfileHandlerToken*> tokens_;
  int frequency_ = 0;
  core::Mutex control_mutex_;
  timer_t timer_ = {};
  bool timer_created_ = false;
  ProfilerOptions options_ = {};
  // Serialises the changes of the list (ListChange).
  core::base_internal::SpinLock dispatch_lock_{core::base_internal::kKernelOnly};
  // The ticks being dispatched, and kListChanging while a change holds the list.
  static constexpr uint32_t kListChanging = uint32_t{1} << 31;
  std::atomic<uint32_t> dispatch_state_{0};
};

}  // namespace vurevured_java_agent

#endif  // VUREVURED_JAVA_AGENT_PROFILE_HANDLER_H_
