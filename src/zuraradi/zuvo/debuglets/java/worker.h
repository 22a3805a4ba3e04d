// Worker: the debugger agent's two Java threads. The main worker thread prepares the agent, waits
// until the backend answers, registers the debuggee, keeps the list of active breakpoints current
// and approves canary breakpoints; the transmission thread, started on the first non-empty list,
// formats captured hits and sends breakpoint updates. Both sleep only on their events, so a
// signal (an enqueued hit, or shutdown) always cuts a wait short.
//
// Start runs on the JVM's VM-init thread, Shutdown on its VM-death thread; the provider's
// operations run on the main worker thread, and EnableDebugger(false) once more in Shutdown.
// Shutdown first lets the transmission thread format and send what the format queue holds (hits
// captured just before the VM's exit), for at most kShutdownFlushMillis, then stops both threads.
#ifndef ZURARADI_ZUVO_DEBUGLETS_JAVA_WORKER_H_
#define ZURARADI_ZUVO_DEBUGLETS_JAVA_WORKER_H_

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/commandlineflags.h"
#include "core/synchronization/mutex.h"
#include "zuraradi/zuvo/debuglets/java/breakpoint_model.h"
#include "zuraradi/zuvo/debuglets/java/bridge.h"
#include "zuraradi/zuvo/debuglets/java/canary_control.h"
#include "zuraradi/zuvo/debuglets/java/class_path_lookup.h"
#include "zuraradi/zuvo/debuglets/java/debuggee_labels.h"
#include "zuraradi/zuvo/debuglets/java/format_queue.h"
#include "zuraradi/zuvo/debuglets/java/jni_semaphore.h"
#include "zuraradi/zuvo/debuglets/java/jvmti_agent_thread.h"

VORNEL_DECLARE_int32(hub_retry_delay_ms);
VORNEL_DECLARE_int32(debuggee_disabled_delay_ms);
VORNEL_DECLARE_int32(tesk_restart_check_seconds);

namespace zuraradi::zuvo {

class Worker {
 public:
  // What the worker drives: the agent.
  class Provider {
   public:
    virtual ~Provider() = default;
    // Prepares the agent and fills the debuggee's labels; false stops the worker.
    virtual bool OnWorkerReady(DebuggeeLabels* debuggee_labels) = 0;
    // Called on each pass of the main thread.
    virtual void OnIdle() = 0;
    // The backend's active breakpoints, after each successful list.
    virtual void OnBreakpointsUpdated(
        std::vector<std::unique_ptr<BreakpointModel>> breakpoints) = 0;
    virtual void EnableDebugger(bool is_enabled) = 0;
  };

  using EventFactory = std::function<std::unique_ptr<AutoResetEvent>()>;
  using ThreadFactory = std::function<std::unique_ptr<AgentThread>()>;

  // Whether the last restart was a failure, and the draw of a whole number of seconds from
  // [low, high) for the delay it causes.
  struct RestartCheck {
    std::function<bool()> is_failure;
    std::function<int64_t(int64_t low, int64_t high)> draw_seconds;
  };
  static RestartCheck DefaultRestartCheck();

  // `provider`, `class_path_lookup` and `format_queue` are not owned and outlive the worker.
  Worker(Provider* provider, const EventFactory& event_factory, const ThreadFactory& thread_factory,
         ClassPathLookup* class_path_lookup, std::unique_ptr<Bridge> bridge,
         FormatQueue* format_queue, RestartCheck restart_check = DefaultRestartCheck());
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;
  // Threads are not joined here: Shutdown does that.
  ~Worker();

  // Starts the main worker thread.
  void Start();
  // Lets the transmission thread send what is queued (bounded by kShutdownFlushMillis), then stops
  // both threads and waits for them.
  void Shutdown();

  // The longest Shutdown waits for the queued updates to be sent: a hub that is stuck or slow
  // must not hold the process's exit.
  static constexpr int kShutdownFlushMillis = 3000;
  // Whether the main worker thread (and with it the transmission thread) may still run: started
  // and not yet returned. Its owner must not be destroyed while it does.
  bool IsRunning() const { return main_thread_running_.load(); }

  Bridge* bridge() const { return bridge_.get(); }
  CanaryControl* canary_control() const { return canary_control_.get(); }

 private:
  static constexpr int kMinListBackoffMillis = 50;
  static constexpr int kMaxListBackoffMillis = 1000;

  void MainThreadProc();
  void RegisterDebuggee();
  void ListActiveBreakpoints();
  // After a list answer that brought nothing new (a timeout, or the ids of the last list again)
  // that the hub gave in less than the current back-off, waits for the rest of it; the back-off
  // then doubles, up to a second. A new list resets it.
  void BackOffAfterUnchangedList(int64_t call_micros);
  void TransmissionThreadProc();
  // Asks the running transmission thread for one more pass over the format queue and the bridge
  // and waits until it has made it, or for kShutdownFlushMillis.
  void FlushTransmission();

  Provider* const provider_;
  std::unique_ptr<AutoResetEvent> main_thread_event_;
  std::unique_ptr<AutoResetEvent> transmission_thread_event_;
  std::unique_ptr<AgentThread> main_thread_;
  std::unique_ptr<AgentThread> transmission_thread_;
  ClassPathLookup* const class_path_lookup_;
  std::unique_ptr<Bridge> bridge_;
  std::unique_ptr<CanaryControl> canary_control_;  // null without a callbacks monitor
  FormatQueue* const format_queue_;
  std::unique_ptr<FormatQueue::Subscription> format_queue_subscription_;
  const RestartCheck restart_check_;
  std::atomic<bool> is_shutdown_{false};
  std::atomic<bool> is_registered_{false};
  std::atomic<bool> main_thread_running_{false};
  // Set by the transmission thread while its loop runs.
  std::atomic<bool> transmission_running_{false};
  // Raised where an enqueued update could not signal the transmission thread; the main thread
  // signals it in its stead.
  std::atomic<bool> transmission_signal_missed_{false};
  // A flush: Shutdown raises `flush_requested_`; the transmission thread, after a pass that began
  // with it raised, sets `flushed_`.
  core::Mutex flush_mu_;
  std::atomic<bool> flush_requested_{false};
  bool flushed_ = false;  // guarded by flush_mu_
  DebuggeeLabels debuggee_labels_;
  // Main thread only: the ids of the last list handed on (none before the first), and the
  // current back-off between list calls that bring nothing new.
  std::optional<std::vector<std::string>> last_listed_ids_;
  int list_backoff_millis_ = kMinListBackoffMillis;
};

}  // namespace zuraradi::zuvo

#endif  // ZURARADI_ZUVO_DEBUGLETS_JAVA_WORKER_H_
