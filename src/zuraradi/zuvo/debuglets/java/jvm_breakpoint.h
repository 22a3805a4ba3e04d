// JvmBreakpoint: one breakpoint of the debugger, a snapshot (CAPTURE) or a log point (LOG) at a
// source file and line.
//
// Activation: Initialize resolves the source location to a class, method and adjusted line and
// schedules the expiry; the breakpoint then waits, pending, until its class (or a class one of its
// expressions names) is prepared. Activation finds the line in the method's line table, compiles
// the condition and watched expressions for that method and location, reports an adjusted line or
// broken watched expressions in one interim update, and sets the JVMTI breakpoint: the breakpoint
// is active while it holds a compiled breakpoint. A snapshot's activation also has the call-stack
// reader and the method locals describe the breakpoint's own frame, which its capture reads first.
//
// Hits (application threads): the condition is evaluated under a CPU-cost budget, with the
// primitive locals of the breakpoint's frame read in place (InterpretedFrame). Each false hit is
// charged the average CPU cost of the last 32 timed evaluations; every evaluation is timed until
// there are 32, then one in 16 at random (a read of the thread's CPU clock costs a system call). A matching
// hit captures a snapshot, which completes the breakpoint, or writes a log line, which leaves the
// log point armed under call-rate and byte-rate quotas (running out pauses it for
// dynamic_log_quota_recovery_ms; a hit of a paused log point reads no CPU clock).
//
// Completion, for any cause, happens once: a completed flag set by compare-and-swap admits one
// completion. The final copy goes to the format queue, the manager drops the id and the JVMTI
// breakpoint is cleared; a snapshot's hitting thread leaves that clearing (a VM operation) to the
// transmission thread, which does it when it takes the final copy, and the hits in between are
// dropped. Activation tests the flag under the JVMTI handle's mutex right before
// setting the JVMTI breakpoint, and a hit tests it first, so a completed breakpoint is never armed
// again and a snapshot is captured and sent once however many threads hit it at once. A reset by
// the manager (removal by the backend, shutdown) sets the flag as well: that breakpoint is
// forgotten and must not be armed again either.
//
// Threads: Initialize and expiry run on the worker thread, class-prepared events and hits on any
// application thread, possibly at once. The compiled breakpoint and the resolved location are
// shared pointers copied under the breakpoint's mutex, so each operation works on one consistent
// version; a hit reads the compiled breakpoint without the mutex or a copy, in an epoch section
// (EpochReclaimer), and a dropped one is retired. Lock order: the JVMTI handle's mutex, then the manager's; the breakpoint's own mutex is
// never held while calling out.
#ifndef ZURARADI_ZUVO_DEBUGLETS_JAVA_JVM_BREAKPOINT_H_
#define ZURARADI_ZUVO_DEBUGLETS_JAVA_JVM_BREAKPOINT_H_

#include <jni.h>
#include <jvmti.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/commandlineflags.h"
#include "core/synchronization/mutex.h"
#include "monitoring/pylonex/public/counter.h"
#include "zuraradi/zuvo/debuglets/java/auto_jvmti_breakpoint.h"
#include "zuraradi/zuvo/debuglets/java/breakpoint.h"
#include "zuraradi/zuvo/debuglets/java/breakpoint_model.h"
#include "zuraradi/zuvo/debuglets/java/breakpoints_manager.h"
#include "zuraradi/zuvo/debuglets/java/capture_data_collector.h"
#include "zuraradi/zuvo/debuglets/java/class_path_lookup.h"
#include "zuraradi/zuvo/debuglets/java/dynamic_logger.h"
#include "zuraradi/zuvo/debuglets/java/expression_evaluator.h"
#include "zuraradi/zuvo/debuglets/java/format_queue.h"
#include "zuraradi/zuvo/debuglets/java/jni_utils.h"
#include "zuraradi/zuvo/debuglets/java/jvm_evaluators.h"
#include "zuraradi/zuvo/debuglets/java/leaky_bucket.h"
#include "zuraradi/zuvo/debuglets/java/moving_average.h"
#include "zuraradi/zuvo/debuglets/java/scheduler.h"
#include "zuraradi/zuvo/debuglets/java/stopwatch.h"

VORNEL_DECLARE_int32(breakpoint_expiration_sec);
VORNEL_DECLARE_int32(dynamic_log_quota_recovery_ms);

namespace zuraradi::zuvo {

// User messages of breakpoints.
inline constexpr char ConditionNotBoolean[] =
    "Condition does not evaluate to boolean (return type: $0)";
inline constexpr char LogpointExpired[] = "The logpoint has expired";
inline constexpr char SnapshotExpired[] = "The snapshot has expired";
inline constexpr char ConditionEvaluationCostExceededPerBreakpointLimit[] =
    "Cancelled. The condition evaluation at this location might affect application performance. "
    "Please simplify the condition or move the location to a less frequently called statement.";
inline constexpr char ConditionEvaluationCostExceededGlobalLimit[] =
    "Cancelled. The condition evaluation cost for all active snapshots and logpoints might affect "
    "the application performance.";
inline constexpr char DynamicLoggerNotAvailable[] = "Logpoints are not available";
inline constexpr char DynamicLogOutOfCallQuota[] =
    "Logpoint is paused due to high call rate until log quota is restored";
inline constexpr char DynamicLogOutOfBytesQuota[] =
    "Logpoint is paused due to high byte rate until log quota is restored";

// "/zuraradi/zuvo/breakpoints_set" by action, and "/zuraradi/zuvo/breakpoints_completed" by
// action and status.
monitoring::pylonex::Counter<std::string>& BreakpointsSetCounter();
monitoring::pylonex::Counter<std::string, std::string>& BreakpointsCompletedCounter();

// What activation compiled: everything a hit needs.
struct CompiledBreakpoint {
  JavaClass cls;  // a global reference: keeps the class, and so the method id, valid
  jmethodID method = nullptr;
  jlocation location = 0;
  CompiledExpression condition;  // all empty without a condition
  std::vector<CompiledExpression> watches;
};

class JvmBreakpoint : public Breakpoint, public std::enable_shared_from_this<JvmBreakpoint> {
 public:
  // Log points pause their logging after running out of quota.
  class DynamicLogPause {
   public:
    // True while paused and no more than dynamic_log_quota_recovery_ms have passed since the
    // pause began; a pause older than that ends here.
    bool IsPaused();
    // Begins a pause unless one is on; the first caller writes one line saying so.
    void OutOfQuota(DynamicLogger* logger, BreakpointModel::LogLevel level, const char* message,
                    const ResolvedSourceLocation& location);

   private:
    core::Mutex mu_;
    bool paused_ = false;  // guarded by mu_
    Stopwatch stopwatch_;  // guarded by mu_; restarted when a pause begins
  };

  // None of the pointers is owned; `setup_error` may be null. Must be owned by a shared pointer
  // before Initialize.
  JvmBreakpoint(Scheduler<>* scheduler, JvmEvaluators* evaluators, FormatQueue* format_queue,
                DynamicLogger* dynamic_logger, BreakpointsManager* breakpoints_manager,
                std::unique_ptr<StatusMessageModel> setup_error,
                std::unique_ptr<BreakpointModel> definition);
  JvmBreakpoint(const JvmBreakpoint&) = delete;
  JvmBreakpoint& operator=(const JvmBreakpoint&) = delete;
  ~JvmBreakpoint() override;

  const std::string& id() const override { return definition_->id; }
  void Initialize() override;
  void ResetToPending() override;
  void OnClassPrepared(const std::string& type_name, const std::string& signature) override;
  void OnClassRedefined() override;
  void OnJvmBreakpointHit(jthread thread, jmethodID method, jlocation location) override;
  void CompleteBreakpointWithStatus(std::unique_ptr<StatusMessageModel> status) override;

  // Whether a compiled breakpoint is set.
  bool is_active() const;
  // Whether the breakpoint completed or was reset by the manager.
  bool is_completed() const { return completed_.load(); }

 private:
  void TryActivatePendingBreakpoint();
  void OnBreakpointExpired();
  bool IsSourceLineAdjusted() const;
  std::shared_ptr<CompiledBreakpoint> CompileBreakpointExpressions(jclass cls, jmethodID method,
                                                                   jlocation location);
  CompiledExpression CompileCondition(ReadersFactory* readers_factory);
  void SendInterimBreakpointUpdate(const CompiledBreakpoint& compiled);

  // Evaluates the condition in the frame of the hit: `method` at `location` of `thread`.
  bool EvaluateCondition(const CompiledExpression& condition, jthread thread, jmethodID method,
                         jlocation location);
  // Whether this hit's condition is timed: every hit until the cost average holds its window, then
  // one in kConditionTimingInterval, drawn at random on the hitting thread.
  bool IsConditionTimed();
  void ApplyConditionQuota();
  // Fills the caches that a capture at `location` of `method` reads: the frame's description and
  // the method's local-variable table, otherwise fetched by the hitting thread.
  void PrepareCapture(jmethodID method, jlocation location);
  void DoCaptureAction(jthread thread, const CompiledBreakpoint& compiled);
  // Whether a log point's action would write nothing now: its logger is there and it is paused.
  bool IsLogPaused();
  // The log action of a hit whose log point is not paused.
  void DoLogAction(jthread thread, const CompiledBreakpoint& compiled);
  bool ApplyDynamicLogsCallQuota(const ResolvedSourceLocation& location);
  bool ApplyDynamicLogsByteQuota(const ResolvedSourceLocation& location, int64_t bytes);

  // Completes with a final copy built from `builder`, once: false when the breakpoint had already
  // completed (the copy and collector are then dropped).
  bool CompleteBreakpoint(BreakpointBuilder builder,
                          std::unique_ptr<CaptureDataCollector> collector);
  // Whether a completion leaves the clearing of the JVMTI breakpoint to the transmission thread
  // (the format queue's deferred work) instead of clearing it at once.
  enum class ClearOnTransmission { kNo, kYes };
  // The completion after the completed flag was won.
  void FinishCompletion(BreakpointBuilder builder, std::unique_ptr<CaptureDataCollector> collector,
                        ClearOnTransmission clear_on_transmission = ClearOnTransmission::kNo);
  void CompleteWithError(StatusMessageModel::Reference refers_to, FormatMessageModel description);

  std::shared_ptr<CompiledBreakpoint> compiled() const;
  // Drops the compiled breakpoint; hits under way keep reading it until they end.
  void DropCompiled();
  std::shared_ptr<ResolvedSourceLocation> resolved_location() const;

  Scheduler<>* const scheduler_;
  JvmEvaluators* const evaluators_;
  FormatQueue* const format_queue_;
  DynamicLogger* const dynamic_logger_;
  BreakpointsManager* const breakpoints_manager_;
  std::unique_ptr<StatusMessageModel> setup_error_;
  // Read by every thread; written only by activation (the adjusted line) before any hit.
  const std::unique_ptr<BreakpointModel> definition_;
  AutoJvmtiBreakpoint jvmti_breakpoint_;
  Scheduler<>::Id expiry_{0, 0};
  MovingAverage condition_cost_;
  std::unique_ptr<LeakyBucket> condition_cost_limiter_;
  std::unique_ptr<LeakyBucket> dynamic_log_limiter_;        // LOG only
  std::unique_ptr<LeakyBucket> dynamic_log_bytes_limiter_;  // LOG only
  DynamicLogPause dynamic_log_pause_;
  std::atomic<bool> completed_{false};

  mutable core::Mutex mu_;
  std::shared_ptr<ResolvedSourceLocation> resolved_location_;  // guarded by mu_
  std::string awaited_class_signature_;                        // guarded by mu_
  std::shared_ptr<CompiledBreakpoint> compiled_;               // guarded by mu_
  // compiled_ as hits read it, in an epoch section (EpochReclaimer) and without the mutex.
  std::atomic<const CompiledBreakpoint*> published_compiled_{nullptr};
};

}  // namespace zuraradi::zuvo

#endif  // ZURARADI_ZUVO_DEBUGLETS_JAVA_JVM_BREAKPOINT_H_
