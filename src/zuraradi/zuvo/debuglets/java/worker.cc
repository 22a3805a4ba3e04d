/*
 * Runs the debugger agent on two threads. The main thread binds the bridge, asks until it learns
 * whether debugging is enabled, then alternates between registering and listing breakpoints, and
 * hands the lists to the provider. The first non-empty list starts the transmission thread, which
 * drains the format queue into the bridge and sends the updates. Atomic flags carry requests
 * between threads and events cut their waits short, so a flag is set before its event is
 * signalled. Shutdown flushes queued updates while the transmission thread still loops, then stops
 * both threads.
 */
#include "zuraradi/zuvo/debuglets/java/worker.h"

#include <algorithm>
#include <climits>
#include <utility>

#include "core/log/log.h"
#include "core/random/uniform.h"
#include "core/time/duration.h"
#include "zuraradi/zuvo/common/callbacks_monitor.h"
#include "zuraradi/zuvo/debuglets/java/restart_reason_check.h"
#include "zuraradi/zuvo/debuglets/java/stopwatch.h"

// Paces three things: registering again after a failure, the pause after a failed list call, and
// resending updates that are still pending.
VORNEL_DEFINE_int32(hub_retry_delay_ms, 10000,
                    "amount of time in milliseconds to sleep before retrying failed requests to "
                    "Vespr Debugger backend");
VORNEL_DEFINE_int32(debuggee_disabled_delay_ms, 600000,
                    "amount of time in milliseconds to sleep before checking whether the debugger "
                    "was enabled back");
VORNEL_DEFINE_int32(tesk_restart_check_seconds, 60,
                    "Time to delay attach if the last tesk restart reason was FAILURE. The time "
                    "waited will be somewhere between --tesk_restart_check_seconds and "
                    "--tesk_restart_check_seconds * 2 to stagger potential failures across tasks.");

namespace zuraradi::zuvo {

namespace {

// Unsuccessful IsEnabled calls of the process.
std::atomic<int> g_is_enabled_attempts{0};

constexpr int kIsEnabledRetryMillis = 100;
// About 27.8 hours, so in practice the transmission thread sleeps until it is signalled.
constexpr int kIdleTransmissionWaitMillis = 100000000;
constexpr char kMainThreadName[] = "VesprDebugger_main_worker_thread";
constexpr char kTransmissionThreadName[] = "VesprDebugger_transmission_thread";

}  // namespace

Worker::RestartCheck Worker::DefaultRestartCheck() {
  return RestartCheck{IsRestartReasonFailure,
                      [](int64_t low, int64_t high) { return core::Uniform(low, high); }};
}

// The events are only created here: Start initializes the main one and MainThreadProc the
// transmission one, and no thread runs before Start.
Worker::Worker(Provider* provider, const EventFactory& event_factory,
               const ThreadFactory& thread_factory, ClassPathLookup* class_path_lookup,
               std::unique_ptr<Bridge> bridge, FormatQueue* format_queue,
               RestartCheck restart_check)
    : provider_(provider),
      main_thread_event_(event_factory()),
      transmission_thread_event_(event_factory()),
      main_thread_(thread_factory()),
      transmission_thread_(thread_factory()),
      class_path_lookup_(class_path_lookup),
      bridge_(std::move(bridge)),
      format_queue_(format_queue),
      restart_check_(std::move(restart_check)) {
  // Without a monitor canary_control_ stays null, which the main loop checks for.
  if (CallbacksMonitor* monitor = CallbacksMonitor::GetInstance(); monitor != nullptr) {
    canary_control_ = std::make_unique<CanaryControl>(monitor, bridge_.get());
  }
  // The thread that enqueues is the one that hit the breakpoint, which may be a recursion's,
  // with too little stack left for the Java call that signals: the main thread gives the signal
  // it could not give at its next pass, or the update would wait for the exit.
  format_queue_subscription_ = format_queue_->Subscribe([this] {
    if (!transmission_thread_event_->Signal()) transmission_signal_missed_ = true;
  });
}

Worker::~Worker() {
  // The subscription goes first because its callback uses this worker, and canary_control_ goes
  // before bridge_, to which it was given a raw pointer.
  format_queue_subscription_.reset();
  canary_control_.reset();
  bridge_.reset();
}

void Worker::Start() {
  if (!main_thread_event_->Initialize()) {
    LOG(ERROR) << "Debugger thread event could not be initialized. Debugger will not be "
                  "available.";
    return;
  }
  // Set before the thread starts, because the thread clears it at its end; setting it afterwards
  // could mark a finished thread as running.
  main_thread_running_ = true;
  if (!main_thread_->Start(kMainThreadName, [this] {
        MainThreadProc();
        // The last touch of the worker: its owner may go from here on.
        main_thread_running_ = false;
      })) {
    main_thread_running_ = false;
    LOG(ERROR) << "Java debugger worker thread could not be started. Debugger will not be "
                  "available.";
  }
}

void Worker::Shutdown() {
  // Has to precede is_shutdown_, which ends the transmission loop and would leave queued updates
  // unsent.
  FlushTransmission();
  format_queue_subscription_.reset();
  is_shutdown_.exchange(true);
  bridge_->Shutdown();
  main_thread_event_->Signal();
  // Joining the main thread covers both, since it joins the transmission thread on its way out of
  // the main loop.
  if (main_thread_->IsStarted()) main_thread_->Join();
  // Comes after the join, when RegisterDebuggee can no longer enable the debugger again.
  provider_->EnableDebugger(false);
  LOG(INFO) << "Debugger threads terminated";
}

void Worker::MainThreadProc() {
  const int32_t restart_seconds = FLAGS_tesk_restart_check_seconds;
  // A flag value of zero or less turns the delay off without asking for the restart reason.
  if (restart_seconds > 0 && restart_check_.is_failure()) {
    const int64_t low = restart_seconds;
    const int64_t high = 2 * low;  // the draw's last value is 2s - 1
    // With the default of 60 the draw gives 60 to 119 seconds. A flag so large that the top value
    // would not fit in 32 bits skips the draw and uses the flag itself.
    const int64_t delay_seconds =
        high - 1 > INT32_MAX ? low : restart_check_.draw_seconds(low, high);
    LOG(INFO) << "Last restart was a failure.  Sleeping for "
              << core::FormatDuration(core::Seconds(delay_seconds)) << ".";
    // Computed in 64 bits and capped at INT_MAX, about 24.8 days in milliseconds, because Wait is
    // given an int. Waiting on the event lets Shutdown cut the delay short.
    main_thread_event_->Wait(static_cast<int>(std::min<int64_t>(delay_seconds * 1000, INT_MAX)));
  }
  // Fills the labels that RegisterDebuggee later sends.
  if (!provider_->OnWorkerReady(&debuggee_labels_)) {
    LOG(ERROR) << "Agent initialization failed: debugger thread can't continue.";
    return;
  }
  if (!transmission_thread_event_->Initialize()) {
    LOG(ERROR) << "Transmission event could not be initialized: debugger thread can't continue.";
    return;
  }
  // A program that ends while the agent starts shuts the worker down before it binds: that is
  // no failure of the hub.
  if (is_shutdown_) {
    LOG(INFO) << "Debugger shut down before it reached the hub";
    return;
  }
  if (!bridge_->Bind(class_path_lookup_)) {
    LOG(ERROR) << "HubClient not available: debugger thread can't continue.";
    return;
  }
  bool is_enabled = false;
  while (!is_shutdown_) {
    // The return value says whether the call succeeded; the answer itself is in is_enabled. Failed
    // calls are repeated until one succeeds or shutdown begins.
    if (bridge_->IsEnabled(&is_enabled)) break;
    ++g_is_enabled_attempts;
    provider_->OnIdle();
    main_thread_event_->Wait(kIsEnabledRetryMillis);
  }
  if (g_is_enabled_attempts > 0) {
    LOG(INFO) << "Debugger had " << g_is_enabled_attempts.load()
              << " unsuccessful IsEnabled attempts.";
  }
  // If shutdown ended the loop, is_enabled is still its initial false and says nothing about the
  // hub's answer, so no warning is given.
  if (!is_shutdown_ && !is_enabled) {
    LOG(WARNING) << "The debugger is disabled on this process.";
    return;
  }
  while (!is_shutdown_) {
    // One pass either registers or lists, so a successful registration is followed by a list call
    // on the next pass.
    if (is_registered_) {
      ListActiveBreakpoints();
    } else {
      RegisterDebuggee();
    }
    // The flag is cleared before signalling, so a miss recorded by the subscriber meanwhile is not
    // lost. If this signal fails too, the flag goes back up for the next pass.
    if (transmission_signal_missed_.exchange(false) && !transmission_thread_event_->Signal()) {
      transmission_signal_missed_ = true;
    }
    if (canary_control_ != nullptr) canary_control_->ApproveHealtyBreakpoints();
    provider_->OnIdle();
  }
  if (transmission_thread_->IsStarted()) {
    // Wakes the thread from a wait that may last hours, so that it sees is_shutdown_ and the join
    // can finish.
    transmission_thread_event_->Signal();
    transmission_thread_->Join();
  }
}

void Worker::RegisterDebuggee() {
  bool is_enabled = false;
  is_registered_ = bridge_->RegisterDebuggee(&is_enabled, debuggee_labels_);
  if (!is_registered_) {
    main_thread_event_->Wait(FLAGS_hub_retry_delay_ms);
    return;
  }
  // Called for a disabled answer too, so a debugger that was on is switched off.
  provider_->EnableDebugger(is_enabled);
  if (is_enabled) return;
  // Being disabled counts as not registered, so the main loop asks again after the longer delay.
  is_registered_ = false;
  main_thread_event_->Wait(FLAGS_debuggee_disabled_delay_ms);
}

void Worker::ListActiveBreakpoints() {
  std::vector<std::unique_ptr<BreakpointModel>> breakpoints;
  // Times the hub call, so that time the hub spent holding it counts towards the backoff.
  Stopwatch call;
  switch (bridge_->ListActiveBreakpoints(&breakpoints)) {
    case HubResult::kFail:
      // Register again, but not at once: a hub that keeps failing is not asked in a tight loop.
      is_registered_ = false;
      main_thread_event_->Wait(FLAGS_hub_retry_delay_ms);
      return;
    case HubResult::kTimeout:
      // A timeout is treated like an unchanged list, and last_listed_ids_ keeps the last list that
      // did arrive.
      BackOffAfterUnchangedList(call.GetElapsedMicros());
      return;
    case HubResult::kSuccess:
      break;
  }
  // The same list again is handed on all the same (the manager finds nothing to change in it),
  // but a hub that answers it at once is not asked again at once either.
  std::vector<std::string> ids;
  ids.reserve(breakpoints.size());
  for (const auto& breakpoint : breakpoints) ids.push_back(breakpoint->id);
  // The first list has nothing to compare with and counts as changed, even when empty. The
  // comparison is by order, so the same ids in another order are a change too.
  const bool unchanged = last_listed_ids_.has_value() && *last_listed_ids_ == ids;
  last_listed_ids_ = std::move(ids);
  // Read before the provider gets the list, so its work is not taken for time spent at the hub.
  const int64_t call_micros = call.GetElapsedMicros();
  // Started before the breakpoints are handed on, so their updates find a sender. A failed start
  // does not hold back the list, and the next non-empty one tries again.
  if (!breakpoints.empty() && !transmission_thread_->IsStarted() &&
      !transmission_thread_->Start(kTransmissionThreadName, [this] { TransmissionThreadProc(); })) {
    LOG(ERROR) << "Transmission thread could not be started.";
  }
  provider_->OnBreakpointsUpdated(std::move(breakpoints));
  if (unchanged) {
    BackOffAfterUnchangedList(call_micros);
  } else {
    list_backoff_millis_ = kMinListBackoffMillis;
  }
}

void Worker::BackOffAfterUnchangedList(int64_t call_micros) {
  // Only the part of the backoff that the call has not used up is waited: with a backoff of 500
  // ms, a call of 120000 microseconds leaves 380 ms, and one of 600 ms leaves no wait.
  const int64_t rest_millis = list_backoff_millis_ - call_micros / 1000;
  // Doubles up to the maximum even when no wait follows; a changed list sets it back to the
  // minimum.
  list_backoff_millis_ = std::min(2 * list_backoff_millis_, kMaxListBackoffMillis);
  if (rest_millis > 0 && !is_shutdown_) main_thread_event_->Wait(static_cast<int>(rest_millis));
}

void Worker::FlushTransmission() {
  if (!transmission_running_) return;  // nothing was ever listed, so nothing was hit
  Stopwatch flush;
  flush_requested_ = true;
  transmission_thread_event_->Signal();
  core::MutexLock lock(&flush_mu_);
  // The wait is bounded so that an unresponsive hub cannot hold up the VM's exit for long.
  if (!flush_mu_.AwaitWithTimeout(core::Condition(&flushed_),
                                  core::Milliseconds(kShutdownFlushMillis))) {
    LOG(WARNING) << "Breakpoint updates still queued at the VM's exit were not all sent within "
                 << kShutdownFlushMillis << " ms";
    return;
  }
  // flushed_ says that a full pass ended, not that the hub took everything, so the bridge is asked
  // for leftovers.
  if (bridge_->HasPendingMessages()) {
    LOG(WARNING) << "Breakpoint updates queued at the VM's exit could not all be written to the "
                    "hub";
    return;
  }
  LOG(INFO) << "Breakpoint updates queued at the VM's exit sent in "
            << (flush.GetElapsedMicros() + 500) / 1000 << " ms";
}

void Worker::TransmissionThreadProc() {
  transmission_running_ = true;
  while (!is_shutdown_) {
    // With unsent messages the wait is the retry delay, otherwise the idle one; a signal ends
    // either early.
    transmission_thread_event_->Wait(bridge_->HasPendingMessages() ? FLAGS_hub_retry_delay_ms
                                                                   : kIdleTransmissionWaitMillis);
    // Read before the pass: a pass that began after the request sends everything queued before it.
    const bool flushing = flush_requested_;
    while (!is_shutdown_) {
      std::unique_ptr<BreakpointModel> breakpoint = format_queue_->FormatAndPop();
      if (breakpoint == nullptr) break;
      bridge_->EnqueueBreakpointUpdate(std::move(breakpoint));
    }
    // Runs even when the queue was empty, which is how messages left from a failed attempt are
    // sent again.
    bridge_->TransmitBreakpointUpdates();
    if (flushing) {
      // flushed_ is changed under the mutex that FlushTransmission waits on, so releasing the lock
      // lets its condition be evaluated again.
      core::MutexLock lock(&flush_mu_);
      flushed_ = true;
    }
  }
  // From here on FlushTransmission returns at once instead of waiting for a pass that will not
  // come.
  transmission_running_ = false;
}

}  // namespace zuraradi::zuvo
