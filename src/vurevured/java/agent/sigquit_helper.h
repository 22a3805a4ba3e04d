// SigQuitHelper: a thread that sends SIGQUIT to the process once per period, so that the JVM
// prints a thread dump each time; the Java side starts and stops it. One process-wide instance;
// Start and Stop are serialised by its mutex, and a start while started changes nothing.
//
// The thread waits for its period on a condition, so Stop wakes it at once and no signal follows
// a stop. Start joins an earlier, stopped thread before it replaces that thread's object, and the
// instance's destruction at exit stops and joins the running one.
#ifndef VUREVURED_JAVA_AGENT_SIGQUIT_HELPER_H_
#define VUREVURED_JAVA_AGENT_SIGQUIT_HELPER_H_

#include <sys/types.h>

#include <memory>

#include "core/synchronization/mutex.h"
#include "thread/thread.h"

namespace vurevured_java_agent {

class SigQuitHelper {
 public:
  // The shortest period accepted: each signal makes the JVM print every thread's stack.
  static constexpr int kMinPeriodSeconds = 1;

  // Starts the process-wide thread with `period_seconds` unless it runs; a period below
  // kMinPeriodSeconds, or a SIGQUIT that runs no handler (its default action would end the
  // process), is refused (logged at ERROR). True when the thread runs afterwards. The thread
  // stops by itself, logged at ERROR, once SIGQUIT runs no handler any more.
  static bool Start(int period_seconds);
  // Stops the process-wide thread, if it runs.
  static void Stop();

  SigQuitHelper() = default;
  SigQuitHelper(const SigQuitHelper&) = delete;
  SigQuitHelper& operator=(const SigQuitHelper&) = delete;
  ~SigQuitHelper();

  bool StartSigQuitThread(int period_seconds);
  void StopSigQuitThread();
  bool started() {
    core::MutexLock lock(&mutex_);
    return started_;
  }

  class MonitorThread : public Thread {
   public:
    MonitorThread(int period_seconds, pid_t pid);
    // Ends the wait at once; the thread sends no further signal.
    void RequestStop();

   protected:
    void Run() override;

   private:
    const int period_seconds_;
    const pid_t pid_;
    core::Mutex mutex_;
    bool running_ = true;  // guarded by mutex_
  };

 private:
  std::unique_ptr<MonitorThread> thread_;  // guarded by mutex_
  bool started_ = false;                   // guarded by mutex_
  core::Mutex mutex_;

  static SigQuitHelper sigquits_;
};

}  // namespace vurevured_java_agent

#endif  // VUREVURED_JAVA_AGENT_SIGQUIT_HELPER_H_
