/*
 * Takes one snapshot or log point from its definition to its final report. Initialize schedules
 * the expiry and resolves the source line; TryActivatePendingBreakpoint compiles the expressions,
 * sets the JVMTI breakpoint and publishes the compiled form, or leaves the breakpoint pending
 * until a class load tries again. Hits arrive on application threads, read the published pointer
 * without a lock, evaluate the condition and run the capture or log action. Completion is decided
 * by an atomic exchange on completed_, so at most one final message is queued. mu_ guards the
 * resolved location, the awaited signature and the owning pointer to the compiled form.
 */
#include "zuraradi/zuvo/debuglets/java/jvm_breakpoint.h"

#include <algorithm>
#include <cstdint>
#include <ctime>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <utility>

#include "core/log/log.h"
#include "zuraradi/zuvo/debuglets/java/class_indexer.h"
#include "zuraradi/zuvo/debuglets/java/compile_expression.h"
#include "zuraradi/zuvo/debuglets/java/data_visibility_scrubbed_eval_call_stack.h"
#include "zuraradi/zuvo/debuglets/java/epoch_reclaimer.h"
#include "zuraradi/zuvo/debuglets/java/interpreted_frame.h"
#include "zuraradi/zuvo/debuglets/java/jvm_env.h"
#include "zuraradi/zuvo/debuglets/java/jvm_eval_call_stack.h"
#include "zuraradi/zuvo/debuglets/java/jvm_readers_factory.h"
#include "zuraradi/zuvo/debuglets/java/log_data_collector.h"
#include "zuraradi/zuvo/debuglets/java/method_locals.h"
#include "zuraradi/zuvo/debuglets/java/method_caller.h"
#include "zuraradi/zuvo/debuglets/java/rate_limit.h"
#include "zuraradi/zuvo/debuglets/java/statistician.h"
#include "zuraradi/zuvo/debuglets/java/stopwatch.h"
#include "zuraradi/zuvo/debuglets/java/type_util.h"

// An upper bound: a definition's own expires_in can shorten the lifetime but not extend it past
// this.
VORNEL_DEFINE_int32(breakpoint_expiration_sec, 86400, "breakpoint expiration time in seconds");
// Counted from the moment a log point runs out of quota; see DynamicLogPause::IsPaused.
VORNEL_DEFINE_int32(dynamic_log_quota_recovery_ms, 500,
                    "time to pause dynamic logs after it runs out of quota");

namespace zuraradi::zuvo {

namespace {

constexpr char kJvmBreakpointUnit[] = "jvm_breakpoint";
// Each site number goes with the unit name into one InternalErrorMessage call, so they must stay
// distinct for the internal errors to be told apart.
constexpr int kMissingLocationSite = 266;
constexpr int kLineNotFoundSite = 663;
constexpr int kSetBreakpointFailedSite = 764;
// The size of the condition cost average. Until it is filled, each evaluation is timed and no
// condition quota is charged.
constexpr int kConditionCostWindow = 32;
// Once the condition cost average holds its window, one hit in this many is timed: a read of the
// thread's CPU clock is a system call that costs about as much as a simple condition, and the
// average still charges every false hit.
constexpr uint32_t kConditionTimingInterval = 16;
// Stands in a ClassNotLoaded error where the signature would be. A breakpoint cannot wait for such
// a class, because no class load would ever match this text.
constexpr char kClassSignatureNotAvailable[] = "__JSIGNATURE_NOT_AVAILABLE__";
// Also put before the out-of-quota messages. It counts towards the byte quota of a log message: a
// text of 20 bytes asks for 30.
constexpr char kLogpointPrefix[] = "LOGPOINT: ";

// The static initialiser creates both counters, as the metrics registry expects.
[[maybe_unused]] const bool kJvmBreakpointCountersCreated = [] {
  BreakpointsSetCounter();
  BreakpointsCompletedCounter();
  return true;
}();

// The condition's method caller, made at its first call: most conditions call no method, and a
// caller is an allocation and a set-up at every hit.
class FirstCallMethodCaller : public MethodCaller {
 public:
  using Factory = std::function<std::unique_ptr<MethodCaller>(Config::MethodCallQuotaType)>;

  // Only the pointer is kept, so the factory must outlive this object. EvaluateCondition makes one
  // on the stack for each hit and points it at the factory in the evaluators.
  explicit FirstCallMethodCaller(const Factory* factory) : factory_(factory) {}

  ErrorOr<JVariant> Invoke(const ClassMetadataReader::Method& metadata, const JVariant& source,
                           std::vector<JVariant> arguments) override {
    // Later calls in the same evaluation reuse this caller. There is no locking, since one
    // instance serves a single hit on a single thread.
    if (caller_ == nullptr) caller_ = (*factory_)(Config::MethodCallQuotaType::Expression);
    return caller_->Invoke(metadata, source, std::move(arguments));
  }

 private:
  const Factory* const factory_;
  std::unique_ptr<MethodCaller> caller_;
};

// The text becomes the `action` field of both counters, so changing it splits the metric. The
// return after the switch covers a value outside the enumeration.
const char* ActionLabel(BreakpointModel::Action action) {
  switch (action) {
    case BreakpointModel::Action::kCapture:
      return "CAPTURE";
    case BreakpointModel::Action::kLog:
      return "LOG";
  }
  return "UNKNOWN";
}

// The `status` field of the completion counter: no status counts as OK, otherwise the label names
// what the status refers to.
const char* StatusLabel(const StatusMessageModel* status) {
  if (status == nullptr) return "OK";
  switch (status->refers_to) {
    case StatusMessageModel::Reference::kUnspecified:
      return "UNSPECIFIED";
    case StatusMessageModel::Reference::kBreakpointSourceLocation:
      return "BREAKPOINT_SOURCE_LOCATION";
    case StatusMessageModel::Reference::kBreakpointCondition:
      return "BREAKPOINT_CONDITION";
    case StatusMessageModel::Reference::kVariableName:
      return "VARIABLE_NAME";
    case StatusMessageModel::Reference::kVariableValue:
      return "VARIABLE_VALUE";
    case StatusMessageModel::Reference::kBreakpointExpression:
      return "BREAKPOINT_EXPRESSION";
    case StatusMessageModel::Reference::kBreakpointAge:
      return "BREAKPOINT_AGE";
    case StatusMessageModel::Reference::kBreakpointCanaryFailed:
      return "BREAKPOINT_CANARY_FAILED";
  }
  return "UNKNOWN";
}

std::unique_ptr<StatusMessageModel> ErrorStatus(StatusMessageModel::Reference refers_to,
                                                const FormatMessageModel& description) {
  return StatusMessageBuilder()
      .set_is_error(true)
      .set_refers_to(refers_to)
      .set_description(description)
      .build();
}

// True when loading a class could make the expression compile. The callers log parameter 0 as the
// class and wait for parameter 1, its signature; the size check must therefore come before
// parameter 1 is read. An absent expression also has no evaluator, hence the first test.
bool IsClassNotLoadedError(const CompiledExpression& expression) {
  return !expression.expression.empty() && expression.evaluator == nullptr &&
         expression.error_message.format == ClassNotLoaded &&
         expression.error_message.parameters.size() >= 2 &&
         expression.error_message.parameters[1] != kClassSignatureNotAvailable;
}

// Frees a JVMTI-allocated block on every path.
class BreakpointJvmtiBlock {
 public:
  explicit BreakpointJvmtiBlock(void* data = nullptr) : data_(data) {}
  // JVMTI ignores a null pointer here, so an empty block needs no test.
  ~BreakpointJvmtiBlock() { jvmti()->Deallocate(static_cast<unsigned char*>(data_)); }
  // Two owners of one block would deallocate it twice.
  BreakpointJvmtiBlock(const BreakpointJvmtiBlock&) = delete;
  BreakpointJvmtiBlock& operator=(const BreakpointJvmtiBlock&) = delete;

 private:
  void* data_;
};

// The method of `cls` called `name` with `signature`, and the start of `line` in it.
bool FindMethodLine(jclass cls, const std::string& name, const std::string& signature, int line,
                    jmethodID* method, jlocation* location) {
  *method = nullptr;
  *location = 0;
  jint method_count = 0;
  jmethodID* methods = nullptr;
  jvmtiError error = jvmti()->GetClassMethods(cls, &method_count, &methods);
  if (error != JVMTI_ERROR_NONE) {
    LOG(ERROR) << "GetClassMethods failed, error: " << error;
    return false;
  }
  // Wrapped only after the error check, because a failed call hands over no block to free.
  BreakpointJvmtiBlock methods_block(methods);
  int matched_without_line = 0;
  for (jint i = 0; i < method_count; ++i) {
    char* method_name = nullptr;
    char* method_signature = nullptr;
    error = jvmti()->GetMethodName(methods[i], &method_name, &method_signature, nullptr);
    // One unreadable method does not end the search: the wanted one may be another.
    if (error != JVMTI_ERROR_NONE) {
      LOG(ERROR) << "GetMethodName failed, error: " << error << ", ignoring...";
      continue;
    }
    BreakpointJvmtiBlock name_block(method_name);
    BreakpointJvmtiBlock signature_block(method_signature);
    // The name alone is not enough, since overloads share it: run()V and run(I)V differ only in
    // the signature.
    if (name != method_name || signature != method_signature) continue;
    jint entry_count = 0;
    jvmtiLineNumberEntry* entries = nullptr;
    error = jvmti()->GetLineNumberTable(methods[i], &entry_count, &entries);
    // The class was compiled without line numbers, so no line in it can be found. This gets its
    // own message, apart from other JVMTI failures.
    if (error == JVMTI_ERROR_ABSENT_INFORMATION) {
      LOG(ERROR) << "Class doesn't have line number debugging information";
      return false;
    }
    if (error != JVMTI_ERROR_NONE) {
      LOG(ERROR) << "GetLineNumberTable failed, error: " << error;
      return false;
    }
    BreakpointJvmtiBlock entries_block(entries);
    for (jint e = 0; e < entry_count; ++e) {
      // Only an exact match counts, as the caller passes a line that has already been adjusted to
      // a statement. A line may have several entries, such as a loop header with code before and
      // after the body; the first in table order is taken.
      if (entries[e].line_number != line) continue;
      *method = methods[i];
      *location = entries[e].start_location;
      LOG(INFO) << "Line " << line << " in method " << name << " resolved to method ID: " << *method
                << ", location: " << *location;
      return true;
    }
    ++matched_without_line;
  }
  // Tells the two failures apart in the log: the method exists but has no code at that line, or no
  // method matched at all.
  if (matched_without_line > 0) {
    LOG(ERROR) << "No statement at line " << line << " found in method " << name << " ("
               << matched_without_line << " methods matched)";
  } else {
    LOG(ERROR) << "Method " << name << " not found in the class";
  }
  return false;
}

}  // namespace

// Allocated once and never destroyed, so that a thread still running at process exit can increment
// it. Initialisation of the static is thread-safe, so the first call may come from anywhere.
monitoring::pylonex::Counter<std::string>& BreakpointsSetCounter() {
  static auto* counter = new monitoring::pylonex::Counter<std::string>(
      "/zuraradi/zuvo/breakpoints_set", "action",
      monitoring::pylonex::Metadata("Set Breakpoint.").SetCumulative());
  return *counter;
}

// The field order, action and then status, has to match the arguments of Increment in
// FinishCompletion.
monitoring::pylonex::Counter<std::string, std::string>& BreakpointsCompletedCounter() {
  static auto* counter = new monitoring::pylonex::Counter<std::string, std::string>(
      "/zuraradi/zuvo/breakpoints_completed", "action", "status",
      monitoring::pylonex::Metadata("Complete Breakpoint.").SetCumulative());
  return *counter;
}

bool JvmBreakpoint::DynamicLogPause::IsPaused() {
  core::MutexLock lock(&mu_);
  if (!paused_) return false;
  // With the default of 500, a hit 500 ms after the quota ran out is still paused; the first one
  // after that clears the flag, and logging resumes without any timer.
  if (stopwatch_.GetElapsedMillis() <= FLAGS_dynamic_log_quota_recovery_ms) return true;
  paused_ = false;
  return false;
}

void JvmBreakpoint::DynamicLogPause::OutOfQuota(DynamicLogger* logger,
                                                BreakpointModel::LogLevel level,
                                                const char* message,
                                                const ResolvedSourceLocation& location) {
  {
    // Many threads can run out of quota at once. The first sets the flag and goes on to log; the
    // others return, so each pause writes one message. The lock is released before logging, so a
    // slow logger does not hold up threads asking IsPaused.
    core::MutexLock lock(&mu_);
    if (paused_) return;
    stopwatch_.Restart();
    paused_ = true;
  }
  logger->Log(level, location, std::string(kLogpointPrefix) + message);
}

// Nothing is scheduled or armed here: that takes shared_from_this, which works only once a
// shared_ptr owns the object, so Initialize is a separate call. The raw pointers are not owned and
// must outlive the breakpoint.
JvmBreakpoint::JvmBreakpoint(Scheduler<>* scheduler, JvmEvaluators* evaluators,
                             FormatQueue* format_queue, DynamicLogger* dynamic_logger,
                             BreakpointsManager* breakpoints_manager,
                             std::unique_ptr<StatusMessageModel> setup_error,
                             std::unique_ptr<BreakpointModel> definition)
    : scheduler_(scheduler),
      evaluators_(evaluators),
      format_queue_(format_queue),
      dynamic_logger_(dynamic_logger),
      breakpoints_manager_(breakpoints_manager),
      setup_error_(std::move(setup_error)),
      definition_(std::move(definition)),
      jvmti_breakpoint_(breakpoints_manager),
      condition_cost_(kConditionCostWindow),
      condition_cost_limiter_(CreatePerBreakpointCostLimiter(kConditionCost)) {
  // Only log points get these two limiters. For a snapshot they stay null, so the ApplyDynamicLogs
  // functions must be reached from DoLogAction alone.
  if (definition_->action == BreakpointModel::Action::kLog) {
    dynamic_log_limiter_ = CreatePerBreakpointCostLimiter(kDynamicLogCalls);
    dynamic_log_bytes_limiter_ = CreatePerBreakpointCostLimiter(kDynamicLogBytes);
  }
  BreakpointsSetCounter().Increment(ActionLabel(definition_->action));
}

JvmBreakpoint::~JvmBreakpoint() {
  // A zero here means that Initialize never scheduled an expiry, so there is nothing to cancel.
  if (expiry_.second != 0) scheduler_->Cancel(expiry_);
}

// False both while pending and after completion; is_completed tells those two apart.
bool JvmBreakpoint::is_active() const { return compiled() != nullptr; }

std::shared_ptr<CompiledBreakpoint> JvmBreakpoint::compiled() const {
  // Shared: every hit copies it, on whichever threads hit at once.
  core::ReaderMutexLock lock(&mu_);
  return compiled_;
}

std::shared_ptr<ResolvedSourceLocation> JvmBreakpoint::resolved_location() const {
  core::MutexLock lock(&mu_);
  return resolved_location_;
}

void JvmBreakpoint::Initialize() {
  // The lifetime runs from creation, so a breakpoint that arrives late has less of it left. A
  // creation time of all zeros counts as unset and is replaced by the present.
  time_t base = static_cast<time_t>(definition_->create_time.seconds);
  if (definition_->create_time.seconds == 0 && definition_->create_time.nanos == 0) {
    base = scheduler_->Now();
  }
  int64_t lifetime = FLAGS_breakpoint_expiration_sec;
  if (definition_->expires_in != nullptr) {
    // The shorter one wins: with the flag at 86400 and expires_in at 3600, a breakpoint created at
    // second 1000 expires at 4600.
    lifetime = std::min<int64_t>(lifetime, definition_->expires_in->seconds);
  }
  // A weak pointer, so that a scheduled expiry does not keep a discarded breakpoint alive.
  expiry_ = scheduler_->Schedule(base + static_cast<time_t>(lifetime),
                                 std::weak_ptr<JvmBreakpoint>(shared_from_this()),
                                 &JvmBreakpoint::OnBreakpointExpired);

  // An error found before construction completes the breakpoint at once, without resolving
  // anything. It is moved out, so setup_error_ is null from here on.
  if (setup_error_ != nullptr) {
    CompleteBreakpointWithStatus(std::move(setup_error_));
    return;
  }

  // Filled in privately and published only if it has no error: a null resolved_location() thus
  // means that there is nothing to activate.
  auto location = std::make_shared<ResolvedSourceLocation>();
  if (definition_->location != nullptr) {
    evaluators_->class_path_lookup->ResolveSourceLocation(
        definition_->location->path, definition_->location->line, location.get());
  } else {
    LOG(ERROR) << "\"location\" field not set in breakpoint definition message";
    location->error_message = InternalErrorMessage(kJvmBreakpointUnit, kMissingLocationSite);
  }
  // An empty format means success. A missing definition location ends here as well, so the code
  // past this point, activation included, may dereference definition_->location.
  if (!location->error_message.format.empty()) {
    CompleteWithError(StatusMessageModel::Reference::kBreakpointSourceLocation,
                      location->error_message);
    return;
  }
  LOG(INFO) << "Breakpoint " << id()
            << " initialized to pending state, path: " << definition_->location->path
            << ", line number: " << definition_->location->line
            << ", resolved class signature: " << location->class_signature
            << ", resolved method name: " << location->method_name
            << ", adjusted line number: " << location->adjusted_line_number;
  {
    core::MutexLock lock(&mu_);
    // Published before the activation, which reads it back through resolved_location(). The lock
    // ends with this block because the activation takes mu_ itself.
    resolved_location_ = std::move(location);
  }
  TryActivatePendingBreakpoint();
}

// Turns false once activation has written the adjusted line into the definition. If 10 was asked
// for and 12 resolved, it is true until the definition says 12, so a later activation after a
// class redefinition does not report the move again.
bool JvmBreakpoint::IsSourceLineAdjusted() const {
  std::shared_ptr<ResolvedSourceLocation> location = resolved_location();
  return location != nullptr && definition_->location != nullptr &&
         location->adjusted_line_number != definition_->location->line;
}

// May run many times: from Initialize, on a class load and after a redefinition. Each run ends
// with the breakpoint armed, completed with an error, or still pending for the next try.
void JvmBreakpoint::TryActivatePendingBreakpoint() {
  if (is_completed()) return;
  std::shared_ptr<ResolvedSourceLocation> location = resolved_location();
  if (compiled() != nullptr || location == nullptr) return;

  JniLocalRef cls(evaluators_->class_indexer->FindClassBySignature(location->class_signature));
  if (cls == nullptr) {
    LOG(INFO) << "Class signature is valid, but class is not loaded yet, leaving it as pending, "
                 "breakpoint ID: "
              << id() << ", path: " << definition_->location->path
              << ", line: " << definition_->location->line;
    // Nothing needs remembering: OnClassPrepared compares each loaded class with the resolved
    // signature.
    return;
  }
  jmethodID method = nullptr;
  jlocation jvm_location = 0;
  if (!FindMethodLine(static_cast<jclass>(cls.get()), location->method_name,
                      location->method_descriptor, location->adjusted_line_number, &method,
                      &jvm_location)) {
    LOG(ERROR) << "Resolved source location not found, class signature: "
               << location->class_signature << ", method: " << location->method_name
               << ", adjusted line: " << location->adjusted_line_number;
    // The class is loaded, so waiting would not help: a line that its code lacks is final.
    CompleteWithError(StatusMessageModel::Reference::kBreakpointSourceLocation,
                      InternalErrorMessage(kJvmBreakpointUnit, kLineNotFoundSite));
    return;
  }

  std::shared_ptr<CompiledBreakpoint> compiled =
      CompileBreakpointExpressions(static_cast<jclass>(cls.get()), method, jvm_location);
  // The condition must compile, because without it the breakpoint could not tell which hits count.
  // A broken watch is merely reported, further down.
  if (!definition_->condition.empty()) {
    if (IsClassNotLoadedError(compiled->condition)) {
      LOG(WARNING) << "Failed to set breakpoint " << id()
                   << " because breakpoint condition uses class "
                   << compiled->condition.error_message.parameters[0]
                   << " which has not been loaded yet. Leaving breakpoint in pending state.";
      core::MutexLock lock(&mu_);
      // OnClassPrepared retries when this class loads. One signature is enough even if several
      // classes are missing: the retry compiles everything afresh and stops at the next missing
      // one.
      awaited_class_signature_ = compiled->condition.error_message.parameters[1];
      return;
    }
    if (compiled->condition.evaluator == nullptr) {
      LOG(WARNING) << "Failed to set breakpoint " << id()
                   << " because breakpoint condition could not be compiled";
      CompleteWithError(StatusMessageModel::Reference::kBreakpointCondition,
                        compiled->condition.error_message);
      return;
    }
  }
  for (const CompiledExpression& watch : compiled->watches) {
    // Errors other than a missing class pass through here: the breakpoint is still armed, and the
    // watch is reported with its own error.
    if (!IsClassNotLoadedError(watch)) continue;
    LOG(WARNING) << "Failed to set breakpoint " << id()
                 << " because breakpoint expression uses class "
                 << watch.error_message.parameters[0]
                 << " which has not been loaded yet. Leaving breakpoint in pending state.";
    core::MutexLock lock(&mu_);
    awaited_class_signature_ = watch.error_message.parameters[1];
    return;
  }

  if (IsSourceLineAdjusted()) {
    LOG(INFO) << "Breakpoint " << id() << " location adjusted from line "
              << definition_->location->line << " to line " << location->adjusted_line_number;
    {
      core::MutexLock lock(&mu_);
      definition_->location->line = location->adjusted_line_number;
    }
    SendInterimBreakpointUpdate(*compiled);
  } else if (std::any_of(
                 compiled->watches.begin(), compiled->watches.end(),
                 [](const CompiledExpression& watch) { return watch.evaluator == nullptr; })) {
    // Tells the user about a watch that did not compile before any hit. With an adjusted line, the
    // update above already carries these errors.
    SendInterimBreakpointUpdate(*compiled);
  }

  LOG(INFO) << "Activating breakpoint " << id() << ", path: " << definition_->location->path
            << ", line: " << definition_->location->line;
  // Done before arming, so that the first hit finds this work finished and does not do it on the
  // application's thread.
  if (definition_->action == BreakpointModel::Action::kCapture) {
    PrepareCapture(method, jvm_location);
  }
  bool cancelled = false;
  // completed_ itself is passed, because an expiry or a reset on another thread may complete the
  // breakpoint while this one is still compiling.
  if (!jvmti_breakpoint_.SetUnlessCancelled(method, jvm_location, shared_from_this(), completed_,
                                            &cancelled)) {
    std::ostringstream hex_location;
    hex_location << std::hex << jvm_location;
    LOG(ERROR) << "Failed to set JVMTI breakpoint " << id() << ", method = " << method
               << ", location = 0x" << hex_location.str();
    BreakpointBuilder builder;
    {
      core::MutexLock lock(&mu_);
      builder = BreakpointBuilder(*definition_);
    }
    builder.set_status(
        ErrorStatus(StatusMessageModel::Reference::kUnspecified,
                    InternalErrorMessage(kJvmBreakpointUnit, kSetBreakpointFailedSite)));
    CompleteBreakpoint(std::move(builder), nullptr);
    return;
  }
  // Returns without publishing: completion drops the compiled form, and storing one now would make
  // a finished breakpoint look active.
  if (cancelled) return;
  std::shared_ptr<CompiledBreakpoint> replaced;
  {
    core::MutexLock lock(&mu_);
    // The owner and the raw pointer change together under the lock. The release store pairs with
    // the acquire load in OnJvmBreakpointHit, so a hit that sees the pointer sees a complete
    // object. A hit between arming and this store finds null and is ignored.
    replaced = std::exchange(compiled_, std::move(compiled));
    published_compiled_.store(compiled_.get(), std::memory_order_release);
  }
  // Non-null if another thread activated the breakpoint in the meantime. Hits may still be reading
  // that form, so it is retired and not freed directly.
  EpochReclaimer::Retire(std::move(replaced));
}

std::shared_ptr<CompiledBreakpoint> JvmBreakpoint::CompileBreakpointExpressions(
    jclass cls, jmethodID method, jlocation location) {
  // Bound to the exact method and location, because the local variables an expression can use
  // depend on both. One factory serves the condition and all watches.
  JvmReadersFactory readers_factory(evaluators_, method, location);
  auto compiled = std::make_shared<CompiledBreakpoint>();
  compiled->cls.Assign(cls);
  compiled->method = method;
  compiled->location = location;
  compiled->condition = CompileCondition(&readers_factory);
  for (const std::string& expression : definition_->expressions) {
    // Failures are kept inside each entry and never skipped, so the watches stay in the order of
    // the definition's expressions.
    compiled->watches.push_back(CompileExpression(expression, &readers_factory));
  }
  return compiled;
}

CompiledExpression JvmBreakpoint::CompileCondition(ReadersFactory* readers_factory) {
  // No evaluator and no error text: a hit takes this to mean that there is no condition. A
  // condition that failed to compile also has no evaluator, so activation must refuse it before
  // anything is published.
  if (definition_->condition.empty()) return CompiledExpression();
  CompiledExpression condition = CompileExpression(definition_->condition, readers_factory);
  if (condition.evaluator == nullptr) {
    LOG(WARNING) << "Breakpoint condition could not be compiled, condition: "
                 << definition_->condition << ", error message: " << condition.error_message;
    return condition;
  }
  const JSignature& type = condition.evaluator->GetStaticType();
  // Only the primitive type passes; an expression yielding a java.lang.Boolean object is refused.
  if (type.type == JType::Boolean) return condition;
  LOG(WARNING) << "Breakpoint condition does not evaluate to boolean, return type: "
               << static_cast<int>(type.type);
  // A fresh result without an evaluator, so the caller handles it like a failed compilation. Its
  // error format is not ClassNotLoaded, so it completes the breakpoint and does not leave it
  // pending.
  CompiledExpression refused;
  refused.error_message = FormatMessageModel{ConditionNotBoolean, {TypeNameFromSignature(type)}};
  refused.expression = definition_->condition;
  return refused;
}

void JvmBreakpoint::SendInterimBreakpointUpdate(const CompiledBreakpoint& compiled) {
  BreakpointBuilder builder;
  {
    core::MutexLock lock(&mu_);
    // Copied under the lock because activation may change the line in the definition.
    builder = BreakpointBuilder(*definition_);
  }
  std::vector<std::unique_ptr<VariableModel>> expressions;
  for (const CompiledExpression& watch : compiled.watches) {
    VariableBuilder variable;
    variable.set_name(watch.expression);
    if (watch.evaluator != nullptr) {
      // Nothing has been captured yet, so a watch that compiled is listed with an empty value, and
      // one that did not carries its error as a status.
      variable.set_value("");
    } else {
      variable.set_status(
          ErrorStatus(StatusMessageModel::Reference::kVariableName, watch.error_message));
    }
    expressions.push_back(variable.build());
  }
  builder.set_evaluated_expressions(std::move(expressions));
  // Neither is_final_state nor completed_ is set: the breakpoint lives on after this message.
  format_queue_->Enqueue(builder.build(), nullptr);
}

void JvmBreakpoint::OnClassPrepared(const std::string& type_name, const std::string& signature) {
  // Tested first because the call comes for classes that have nothing to do with this breakpoint,
  // and an armed one needs none of them.
  if (is_active()) return;
  bool matches = false;
  {
    core::MutexLock lock(&mu_);
    // Either of two loads can help: the class that holds the line, or the one that the last
    // compilation found missing.
    matches = resolved_location_ != nullptr && (signature == resolved_location_->class_signature ||
                                                signature == awaited_class_signature_);
  }
  if (!matches) return;
  LOG(INFO) << "Class " << type_name << " loaded (" << signature
            << "), trying to activate pending breakpoint " << id();
  TryActivatePendingBreakpoint();
}

void JvmBreakpoint::ResetToPending() {
  // The manager resets a breakpoint it forgets: it must not be armed again.
  completed_.store(true);
  // After the flag, so that an activation running at the same time finds completed_ set and is
  // cancelled.
  jvmti_breakpoint_.Clear(shared_from_this());
  DropCompiled();
}

void JvmBreakpoint::OnClassRedefined() {
  if (is_completed()) return;
  LOG(INFO) << "The class of breakpoint " << id() << " was redefined; arming it in the new code";
  // Redefining a class makes the JVM drop its breakpoints, so there is nothing left to clear, only
  // our own record to forget.
  jvmti_breakpoint_.Forget();
  // Needed before the retry, which returns at once while a compiled form exists.
  DropCompiled();
  // From its line again: the new code's line table may put it elsewhere, or nowhere.
  TryActivatePendingBreakpoint();
}

void JvmBreakpoint::OnBreakpointExpired() {
  LOG(INFO) << "Completing expired breakpoint " << id();
  // Picks only the wording. If a hit completed the breakpoint first, the exchange in
  // CompleteBreakpoint fails and no expiry is sent.
  const bool is_log = definition_->action == BreakpointModel::Action::kLog;
  CompleteWithError(StatusMessageModel::Reference::kBreakpointAge,
                    UserMessage(is_log ? LogpointExpired : SnapshotExpired));
}

void JvmBreakpoint::OnJvmBreakpointHit(jthread thread, jmethodID method, jlocation location) {
  // A completed snapshot's JVMTI breakpoint is cleared on the transmission thread: the hits until
  // then are dropped without a word.
  if (is_completed()) return;
  // Read, not copied: every application thread may hit at once. It stays valid for the section,
  // however the breakpoint completes meanwhile.
  EpochReclaimer::Section section;
  // Valid for as long as `section` lives, and so for the condition and the action below. Null
  // means not yet published, or already dropped.
  const CompiledBreakpoint* compiled = published_compiled_.load(std::memory_order_acquire);
  if (compiled == nullptr) {
    LOG(INFO) << "Breakpoint " << id() << " is in pending state, ignoring breakpoint hit";
    return;
  }
  const bool has_condition = compiled->condition.evaluator != nullptr;
  // Without a condition the clock starts with the action, once it is known that there is one to
  // time: a paused log point's hit reads no clock.
  std::optional<Stopwatch> stopwatch;
  if (has_condition && IsConditionTimed()) stopwatch.emplace(Stopwatch::ThreadClock);
  // What the condition cost this hit: measured when timed, the average otherwise.
  int64_t condition_nanos = 0;
  bool matches = true;
  if (has_condition) {
    matches = EvaluateCondition(compiled->condition, thread, method, location);
    if (stopwatch.has_value()) {
      condition_nanos = stopwatch->GetElapsedNanos();
      // Only measured costs enter the average; adding the average back on untimed hits would make
      // it stop following real changes.
      condition_cost_.Add(condition_nanos);
      if (statConditionEvaluationTime != nullptr) {
        statConditionEvaluationTime->add(static_cast<double>(condition_nanos / 1000));
      }
    } else {
      condition_nanos = condition_cost_.Average();
    }
  }
  if (!matches) {
    // A false result may also come from a failed evaluation, which has completed the breakpoint:
    // no quota is charged then. Hits whose condition is true are not charged to the condition
    // quota at all.
    if (!is_completed()) ApplyConditionQuota();
    return;
  }
  // Rounds to the nearest microsecond: 1499 ns gives 1 and 1500 ns gives 2.
  const auto rounded_micros = [](int64_t nanos) {
    return static_cast<double>((nanos + 500) / 1000);
  };
  if (definition_->action == BreakpointModel::Action::kLog && IsLogPaused()) {
    // The action writes nothing and costs next to nothing: the time is the condition's.
    if (statDynamicLogTime != nullptr) statDynamicLogTime->add(rounded_micros(condition_nanos));
    return;
  }
  // An action after an untimed condition is timed from here, with the cost average standing for
  // the condition; after a timed one the stopwatch runs on from the condition's start.
  int64_t untimed_nanos = 0;
  if (!stopwatch.has_value()) {
    stopwatch.emplace(Stopwatch::ThreadClock);
    // With an average of 3000 ns and an action of 7000 ns, 10 microseconds are recorded. After a
    // timed condition this stays 0, since the stopwatch already includes it.
    untimed_nanos = condition_nanos;
  }
  const auto action_micros = [&] {
    return rounded_micros(stopwatch->GetElapsedNanos() + untimed_nanos);
  };
  if (definition_->action == BreakpointModel::Action::kLog) {
    DoLogAction(thread, *compiled);
    if (statDynamicLogTime != nullptr) statDynamicLogTime->add(action_micros());
  } else if (definition_->action == BreakpointModel::Action::kCapture) {
    DoCaptureAction(thread, *compiled);
    if (statCaptureTime != nullptr) statCaptureTime->add(action_micros());
  }
}

bool JvmBreakpoint::IsLogPaused() {
  // An unavailable logger is not a pause: the action completes the log point with its error.
  return dynamic_logger_ != nullptr && dynamic_logger_->IsAvailable() &&
         dynamic_log_pause_.IsPaused();
}

bool JvmBreakpoint::IsConditionTimed() {
  // An unfilled average cannot stand in for a measurement, so each hit is timed until it is full.
  if (!condition_cost_.IsFilled()) return true;
  // Drawn on the thread, which writes nothing shared: a counter on the breakpoint is a cache line
  // that every hitting thread writes. A draw rather than a count, so that breakpoints hit in turn
  // on one thread are each timed alike.
  thread_local uint64_t draw = 0x9e3779b97f4a7c15u ^ reinterpret_cast<uintptr_t>(&draw);
  draw ^= draw << 13;
  draw ^= draw >> 7;
  draw ^= draw << 17;
  // True for about one draw in 16, but not at a fixed distance: two timed hits may follow each
  // other.
  return draw % kConditionTimingInterval == 0;
}

bool JvmBreakpoint::EvaluateCondition(const CompiledExpression& condition, jthread thread,
                                      jmethodID method, jlocation location) {
  // The breakpoint's frame is interpreted: its primitive locals are read in place, without the
  // VM operation of a JVMTI read.
  InterpretedFrame frame;
  frame.Locate(thread, method, location);
  std::optional<FirstCallMethodCaller> method_caller;
  if (evaluators_->method_caller_factory) method_caller.emplace(&evaluators_->method_caller_factory);
  // Depth 0 is the frame that hit the breakpoint. The context points at `frame` and
  // `method_caller` on this stack, so it must not outlive the call. Without a factory the caller
  // is null.
  EvaluationContext context{thread, 0, method_caller.has_value() ? &*method_caller : nullptr};
  context.interpreted_frame = &frame;
  const ErrorOr<JVariant> result = condition.evaluator->Evaluate(context);
  if (result.is_error()) {
    LOG(WARNING) << "Evaluation of breakpoint condition failed, breakpoint ID: " << id()
                 << ", evaluation error message: " << result.error_message();
    // One failed evaluation ends the breakpoint for good, with the evaluation's own message. The
    // hit is then treated as not matching.
    CompleteWithError(StatusMessageModel::Reference::kBreakpointCondition, result.error_message());
    return false;
  }
  jboolean value = JNI_FALSE;
  // get succeeds only for a boolean, which CompileCondition has already required of the static
  // type. Anything else counts as no match and leaves the breakpoint armed.
  if (result.value().get(&value)) return value != JNI_FALSE;
  LOG(WARNING) << "Breakpoint condition result is not boolean, breakpoint ID = " << id();
  return false;
}

void JvmBreakpoint::ApplyConditionQuota() {
  if (!condition_cost_.IsFilled()) return;
  // The unit is nanoseconds: with an average of 2000, each false hit asks both limiters for 2000
  // tokens, whether or not that hit was timed.
  const int64_t cost = condition_cost_.Average();
  // The breakpoint's own limit comes first, so one that is refused here takes nothing from the
  // budget shared by all.
  if (!condition_cost_limiter_->RequestTokens(cost)) {
    LOG(WARNING) << "Cost of condition evaluations exceeded per-breakpoint limit, breakpoint ID: "
                 << id();
    CompleteWithError(StatusMessageModel::Reference::kBreakpointCondition,
                      UserMessage(ConditionEvaluationCostExceededPerBreakpointLimit));
    return;
  }
  if (!breakpoints_manager_->GetGlobalConditionCostLimiter()->RequestTokens(cost)) {
    LOG(WARNING) << "Cost of condition evaluations exceeded global limit, breakpoint ID: " << id();
    CompleteWithError(StatusMessageModel::Reference::kBreakpointCondition,
                      UserMessage(ConditionEvaluationCostExceededGlobalLimit));
  }
}

void JvmBreakpoint::PrepareCapture(jmethodID method, jlocation location) {
  // The agent's reader is the JVMTI one, wrapped by the scrubbing one; another reader (a test's)
  // describes its frames at the hit.
  EvalCallStack* reader = evaluators_->eval_call_stack;
  // Both casts may fail, and then nothing is prepared. Unwrapping has to come first, because the
  // scrubbing reader is not itself a JvmEvalCallStack.
  if (auto* scrubbed = dynamic_cast<DataVisibilityScrubbedEvalCallStack*>(reader)) {
    reader = scrubbed->wrapped();
  }
  if (auto* jvm_reader = dynamic_cast<JvmEvalCallStack*>(reader)) {
    jvm_reader->Prepare(method, location);
  }
  if (evaluators_->method_locals != nullptr) evaluators_->method_locals->GetLocalVariables(method);
}

void JvmBreakpoint::DoCaptureAction(jthread thread, const CompiledBreakpoint& compiled) {
  // Only the thread that wins the completion captures: a snapshot is taken and sent once.
  bool expected = false;
  // This takes the place of CompleteBreakpoint's exchange, so the end of the method must go to
  // FinishCompletion directly: CompleteBreakpoint would find the flag set and send nothing.
  if (!completed_.compare_exchange_strong(expected, true)) return;
  // The manager is told before the collection starts. FinishCompletion makes the same call again,
  // so it has to stand being repeated.
  breakpoints_manager_->CompleteBreakpoint(id());
  auto collector = std::make_unique<CaptureDataCollector>(evaluators_);
  // Must happen here, on the stopped thread, while its frames still hold the values.
  collector->Collect(compiled.watches, thread);
  BreakpointBuilder builder;
  {
    core::MutexLock lock(&mu_);
    builder = BreakpointBuilder(*definition_);
  }
  // Clearing the JVMTI breakpoint is a VM operation, which brings every thread to a safepoint:
  // the transmission thread does it, and the hitting thread resumes without waiting for it.
  FinishCompletion(std::move(builder), std::move(collector), ClearOnTransmission::kYes);
}

void JvmBreakpoint::DoLogAction(jthread thread, const CompiledBreakpoint& compiled) {
  if (dynamic_logger_ == nullptr || !dynamic_logger_->IsAvailable()) {
    // A log point without a logger is of no use, so it ends with an error at its first matching
    // hit.
    CompleteWithError(StatusMessageModel::Reference::kUnspecified,
                      UserMessage(DynamicLoggerNotAvailable));
    return;
  }
  // The caller found the log point not paused (IsLogPaused).
  std::shared_ptr<ResolvedSourceLocation> location = resolved_location();
  if (location == nullptr) {
    LOG(WARNING) << "Source location is not available";
    return;
  }
  // Charged before the watches are evaluated, so that a hit over the limit costs no evaluation.
  if (!ApplyDynamicLogsCallQuota(*location)) return;
  std::unique_ptr<MethodCaller> method_caller;
  if (evaluators_->method_caller_factory) {
    method_caller = evaluators_->method_caller_factory(Config::MethodCallQuotaType::DynamicLog);
  }
  LogDataCollector collector;
  collector.Collect(method_caller.get(), evaluators_->object_evaluator, compiled.watches, thread);
  const std::string message = kLogpointPrefix + collector.Format(*definition_);
  // The size is known only after formatting. A refused message is dropped whole, although its
  // evaluation is done and its call token spent.
  if (!ApplyDynamicLogsByteQuota(*location, static_cast<int64_t>(message.size()))) return;
  dynamic_logger_->Log(definition_->log_level, *location, message);
}

bool JvmBreakpoint::ApplyDynamicLogsCallQuota(const ResolvedSourceLocation& location) {
  // The global limiter is asked only if the breakpoint's own agrees. If the global one then
  // refuses, the own token is already gone.
  if (dynamic_log_limiter_->RequestTokens(1) &&
      breakpoints_manager_->GetGlobalDynamicLogLimiter()->RequestTokens(1)) {
    return true;
  }
  dynamic_log_pause_.OutOfQuota(dynamic_logger_, definition_->log_level, DynamicLogOutOfCallQuota,
                                location);
  return false;
}

bool JvmBreakpoint::ApplyDynamicLogsByteQuota(const ResolvedSourceLocation& location,
                                              int64_t bytes) {
  // Asks in the same order as the call quota. Both share one pause, so running out of either
  // silences the log point for the same recovery time.
  if (dynamic_log_bytes_limiter_->RequestTokens(bytes) &&
      breakpoints_manager_->GetGlobalDynamicLogBytesLimiter()->RequestTokens(bytes)) {
    return true;
  }
  dynamic_log_pause_.OutOfQuota(dynamic_logger_, definition_->log_level, DynamicLogOutOfBytesQuota,
                                location);
  return false;
}

void JvmBreakpoint::CompleteBreakpointWithStatus(std::unique_ptr<StatusMessageModel> status) {
  BreakpointBuilder builder;
  {
    core::MutexLock lock(&mu_);
    // The copy is taken under the lock, because activation can still be changing the line.
    builder = BreakpointBuilder(*definition_);
  }
  builder.set_status(std::move(status));
  CompleteBreakpoint(std::move(builder), nullptr);
}

void JvmBreakpoint::CompleteWithError(StatusMessageModel::Reference refers_to,
                                      FormatMessageModel description) {
  CompleteBreakpointWithStatus(ErrorStatus(refers_to, description));
}

bool JvmBreakpoint::CompleteBreakpoint(BreakpointBuilder builder,
                                       std::unique_ptr<CaptureDataCollector> collector) {
  bool expected = false;
  // An error, an expiry and a capturing hit can race; the exchange lets one win. The loser's
  // builder is discarded and it gets false.
  if (!completed_.compare_exchange_strong(expected, true)) return false;
  FinishCompletion(std::move(builder), std::move(collector));
  return true;
}

void JvmBreakpoint::FinishCompletion(BreakpointBuilder builder,
                                     std::unique_ptr<CaptureDataCollector> collector,
                                     ClearOnTransmission clear_on_transmission) {
  std::unique_ptr<BreakpointModel> final_copy = builder.build();
  final_copy->is_final_state = true;
  // Counted before the message is moved into the queue below, after which final_copy is null.
  BreakpointsCompletedCounter().Increment(ActionLabel(final_copy->action),
                                         StatusLabel(final_copy->status.get()));
  breakpoints_manager_->CompleteBreakpoint(id());
  std::function<void()> deferred;
  if (clear_on_transmission == ClearOnTransmission::kYes) {
    // The copied shared pointer keeps the breakpoint alive until the queue has run this, even if
    // the manager lets go of it first.
    deferred = [self = shared_from_this()] { self->jvmti_breakpoint_.Clear(self); };
  } else {
    jvmti_breakpoint_.Clear(shared_from_this());
  }
  // Queued last: the queue wakes the transmission thread, whose formatting would otherwise
  // compete for the processors with the clearing's VM operation while the hit thread waits.
  format_queue_->Enqueue(std::move(final_copy), std::move(collector), std::move(deferred));
  DropCompiled();
}

void JvmBreakpoint::DropCompiled() {
  std::shared_ptr<CompiledBreakpoint> dropped;
  {
    core::MutexLock lock(&mu_);
    // Moving leaves compiled_ null, so is_active turns false at once and new hits find no pointer.
    // It is handed over outside the lock, which keeps the reclaimer's work out of it.
    dropped = std::move(compiled_);
    published_compiled_.store(nullptr, std::memory_order_release);
  }
  // A hit may still be reading it: released once the hits that began before now have ended.
  EpochReclaimer::Retire(std::move(dropped));
}

}  // namespace zuraradi::zuvo
