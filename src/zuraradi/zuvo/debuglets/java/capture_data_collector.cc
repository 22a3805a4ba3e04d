/*
 * Captures the state of a thread in one pass and turns it into a breakpoint model later. Collect
 * evaluates the watched expressions, then reads the variables of the upper stack frames; after
 * each of these steps it explores the queued objects breadth first until a shared size budget is
 * spent. Explored objects land in memory_objects_, and their position there is the index by which
 * variables refer to them. Format only reads the stored results, so it must run after Collect and
 * before ReleaseRefs, which drops the captured values.
 */
#include "zuraradi/zuvo/debuglets/java/capture_data_collector.h"

#include <algorithm>
#include <map>
#include <string>
#include <utility>

#include "core/log/log.h"
#include "zuraradi/zuvo/debuglets/java/byte_array_text.h"
#include "zuraradi/zuvo/debuglets/java/config.h"
#include "zuraradi/zuvo/debuglets/java/jni_utils.h"
#include "zuraradi/zuvo/debuglets/java/jvm_env.h"
#include "zuraradi/zuvo/debuglets/java/jvm_evaluators.h"
#include "zuraradi/zuvo/debuglets/java/live_frames.h"
#include "zuraradi/zuvo/debuglets/java/method_locals.h"
#include "zuraradi/zuvo/debuglets/java/object_evaluator.h"
#include "zuraradi/zuvo/debuglets/java/type_util.h"
#include "zuraradi/zuvo/debuglets/java/value_formatter.h"

VORNEL_DEFINE_bool(zuvo_capture_user_id, true,
                   "If true, the agent also captures the end user identity for audit logging");

namespace zuraradi::zuvo {

namespace {

constexpr char kCapturedByteArrayType[] = "byte[]";

// The weight a value adds to the capture: at least 1.
int32_t CapturedValueWeight(const NamedJVariant& value) {
  // The floor of 1 makes a value that reports no size still use up budget, so a long chain of such
  // objects cannot be followed without end.
  return std::max<int32_t>(1, ValueFormatter::GetTotalDataSize(value));
}

bool HasCaptureStatus(const StatusMessageModel& status) {
  // The message text decides, not is_error: a note with is_error false also counts as a status and
  // is shown instead of the value.
  return !status.description.format.empty();
}

}  // namespace

CaptureDataCollector::CaptureDataCollector(JvmEvaluators* evaluators) : evaluators_(evaluators) {
  // Takes up position 0, so the first explored object gets id 1 and index 0 stays free to mean
  // "not captured".
  memory_objects_.emplace_back();  // id 0: the objects left out
}

CaptureDataCollector::~CaptureDataCollector() { ReleaseRefs(); }

void CaptureDataCollector::Collect(const std::vector<CompiledExpression>& watches, jthread thread) {
  if (evaluators_ == nullptr) return;
  // Labels and the user id are gathered here, at capture time, and written out by Format from the
  // providers kept in the members.
  if (evaluators_->breakpoint_labels_provider_factory) {
    labels_provider_ = evaluators_->breakpoint_labels_provider_factory();
    if (labels_provider_ != nullptr) labels_provider_->Collect();
  }
  if (FLAGS_zuvo_capture_user_id && evaluators_->user_id_provider_factory) {
    user_id_provider_ = evaluators_->user_id_provider_factory();
    if (user_id_provider_ != nullptr) user_id_provider_->Collect();
  }

  // One caller serves both object passes and the reading of locals, so they share a single pretty
  // printer quota. It stays null when there is no factory.
  std::unique_ptr<MethodCaller> printers_caller;
  if (evaluators_->method_caller_factory) {
    printers_caller =
        evaluators_->method_caller_factory(Config::MethodCallQuotaType::PrettyPrinters);
  }
  std::vector<EvalCallStack::JvmFrame> frames;
  // Without eval_call_stack there are no frames, so Format, which uses it for each frame without a
  // check, never touches it.
  if (evaluators_->eval_call_stack != nullptr) evaluators_->eval_call_stack->Read(thread, &frames);

  // One walk of the frames whose variables are read, for the watched expressions and the stack;
  // each frame is used only where it lines up with JVMTI's.
  const std::unique_ptr<LiveFrames> live = LiveFrames::Walk(
      static_cast<jint>(std::min(frames.size(), static_cast<size_t>(kMaxFramesWithLocals))));
  CollectWatchExpressions(watches, thread, frames, live.get());
  // Runs before the stack is read so that objects reached from watched expressions get the budget
  // first.
  EvaluateEnqueuedObjects(true, printers_caller.get());
  CollectCallStack(thread, frames, live.get(), printers_caller.get());
  // If the first pass spent the budget, this one explores nothing and drops what the stack queued;
  // those variables then refer to entry 0.
  EvaluateEnqueuedObjects(false, printers_caller.get());
}

void CaptureDataCollector::CollectWatchExpressions(
    const std::vector<CompiledExpression>& watches, jthread thread,
    const std::vector<EvalCallStack::JvmFrame>& frames, const LiveFrames* live) {
  watch_results_.clear();
  // Sized to match watches, so result i belongs to expression i.
  watch_results_.resize(watches.size());
  if (watches.empty()) return;  // lining the walk up costs JVMTI calls
  // A null method in the top frame withholds every watched expression: none is evaluated, and each
  // gets the sensitive data message.
  const bool top_frame_scrubbed = !frames.empty() && frames[0].frame_info.method == nullptr;
  const bool top_lined_up = live != nullptr && !frames.empty() &&
                            live->IsFrameOf(0, frames[0].frame_info.method,
                                            frames[0].frame_info.location);
  for (size_t i = 0; i < watches.size(); ++i) {
    const CompiledExpression& watch = watches[i];
    EvaluatedExpression& result = watch_results_[i];
    result.expression = watch.expression;
    if (top_frame_scrubbed) {
      result.compile_error_message = FormatMessageModel{ExpressionSensitiveData, {}};
    } else if (watch.evaluator != nullptr) {
      std::unique_ptr<MethodCaller> caller;
      if (evaluators_->method_caller_factory) {
        // Each expression gets a caller of its own, so one costly expression does not use up the
        // quota of the next.
        caller = evaluators_->method_caller_factory(Config::MethodCallQuotaType::Expression);
      }
      // Expressions are evaluated against the top frame, depth 0. The walked frames are passed on
      // only if their top frame has the same method and location, as otherwise values could come
      // from the wrong frame.
      const EvaluationContext context{thread, 0, caller.get(), top_lined_up ? live : nullptr};
      EvaluateWatchedExpression(context, *watch.evaluator, &result.evaluation_result);
      AddValue(result.evaluation_result);
    } else {
      result.compile_error_message = watch.error_message;
      // The empty message also means that FormatWatchedExpressions will not treat this entry as a
      // compile error, hence the log line.
      if (watch.error_message.format.empty()) {
        LOG(WARNING) << "Unavailable error message for watched expression that failed to compile";
      }
    }
  }
}

void CaptureDataCollector::EvaluateWatchedExpression(const EvaluationContext& context,
                                                     const ExpressionEvaluator& evaluator,
                                                     NamedJVariant* result) {
  ErrorOr<JVariant> evaluated = evaluator.Evaluate(context);
  if (evaluated.is_error()) {
    result->status.is_error = true;
    result->status.refers_to = StatusMessageModel::Reference::kVariableValue;
    result->status.description = evaluated.error_message();
  } else {
    result->value = evaluated.value();
  }
  result->well_known_jclass = WellKnownJClassFromSignature(evaluator.GetStaticType());
  // JNI local references end with the native call or frame that made them; a global one keeps the
  // object reachable until Format has run.
  result->value.change_ref_type(JVariant::ReferenceKind::Global);
}

void CaptureDataCollector::CollectCallStack(jthread thread,
                                            const std::vector<EvalCallStack::JvmFrame>& frames,
                                            const LiveFrames* live, MethodCaller* method_caller) {
  call_frames_.clear();
  call_frames_.resize(frames.size());
  for (size_t i = 0; i < frames.size(); ++i) {
    CallFrame& frame = call_frames_[i];
    frame.frame_info_key = frames[i].frame_info_key;
    const jvmtiFrameInfo& info = frames[i].frame_info;
    // Deeper frames and frames without a method keep their key, so they still appear in the
    // formatted stack, but with no variables.
    if (i >= static_cast<size_t>(kMaxFramesWithLocals) || info.method == nullptr) continue;
    const EvaluationContext context{thread, static_cast<jint>(i), method_caller};
    const bool lined_up =
        live != nullptr && live->IsFrameOf(static_cast<jint>(i), info.method, info.location);
    ReadLocalVariables(context, info.method, info.location, lined_up ? live : nullptr,
                       &frame.arguments, &frame.locals);
    for (const NamedJVariant& argument : frame.arguments) AddValue(argument);
    for (const NamedJVariant& local : frame.locals) AddValue(local);
  }
}

void CaptureDataCollector::ReadLocalVariables(const EvaluationContext& context, jmethodID method,
                                              jlocation location, const LiveFrames* live,
                                              std::vector<NamedJVariant>* arguments,
                                              std::vector<NamedJVariant>* locals) {
  arguments->clear();
  locals->clear();
  // Both lists are already cleared, so the frame simply shows no variables.
  if (method == nullptr || evaluators_->method_locals == nullptr) return;
  std::shared_ptr<const MethodLocals::Entry> entry =
      evaluators_->method_locals->GetLocalVariables(method);
  size_t argument_count = 0;
  size_t local_count = 0;
  // Counts first, so that both vectors get their final size before being filled through iterators.
  // With two arguments and one local in scope, and another local out of scope, the sizes are 2 and
  // 1. The second loop must apply the same two tests, or an iterator would run past its end.
  for (const auto& reader : entry->locals) {
    if (!reader->IsDefinedAtLocation(location)) continue;
    ++(reader->IsArgument() ? argument_count : local_count);
  }
  arguments->resize(argument_count);
  locals->resize(local_count);
  auto next_argument = arguments->begin();
  auto next_local = locals->begin();
  // The context is copied because the caller's is const and carries no live frames.
  EvaluationContext read_context = context;
  read_context.live_frames = live;
  for (const auto& reader : entry->locals) {
    if (!reader->IsDefinedAtLocation(location)) continue;
    NamedJVariant& slot = *(reader->IsArgument() ? next_argument++ : next_local++);
    slot.name = reader->GetName();
    FormatMessageModel error;
    if (ReadLocalVariable(*reader, read_context, &slot.value, &error)) {
      slot.well_known_jclass = WellKnownJClassFromSignature(reader->GetStaticType());
    } else {
      // A value that cannot be shown (hidden by policy, unreadable) is a note, not an error.
      slot.status.is_error = false;
      slot.status.refers_to = StatusMessageModel::Reference::kVariableValue;
      slot.status.description = std::move(error);
    }
    // Done for failed reads too. It must come before AddValue, which takes the object handle out
    // of the value for the queue.
    slot.value.change_ref_type(JVariant::ReferenceKind::Global);
  }
}

void CaptureDataCollector::AddValue(const NamedJVariant& value) {
  // The weight is charged each time a value appears, even when the object it refers to is already
  // queued or explored.
  total_size_ += CapturedValueWeight(value);
  EnqueueRef(value);
}

void CaptureDataCollector::EnqueueRef(const NamedJVariant& value) {
  // Values shown as text need no table entry, and a null reference leads to no object to explore.
  if (ValueFormatter::IsValue(value) || !value.value.has_non_null_object()) return;
  jobject object = nullptr;
  value.value.get(&object);
  JobjectMap<JObject_NoRef, int32_t>::Entry* entry = nullptr;
  // Insert returns false for an object seen before, in either pass. Each object is therefore
  // queued at most once, and a cycle such as A to B to A ends.
  if (!unique_objects_.Insert(object, 0, &entry)) return;
  MemoryObject pending;
  pending.object_ref = object;
  pending_objects_.push_back(std::move(pending));
}

void CaptureDataCollector::EvaluateEnqueuedObjects(bool is_watch_expression,
                                                   MethodCaller* method_caller) {
  // The loop takes the front of the queue before looking at its size, so it must not start empty;
  // the check at the end of each round keeps this true.
  if (pending_objects_.empty()) return;
  // Checked between objects, not between members: an object started at exactly kMaxCaptureSize is
  // still read in full, so the total can end above the limit.
  while (total_size_ <= kMaxCaptureSize) {
    MemoryObject object = std::move(pending_objects_.front());
    pending_objects_.pop_front();
    if (evaluators_->object_evaluator != nullptr) {
      evaluators_->object_evaluator->Evaluate(method_caller, object.object_ref,
                                              is_watch_expression, &object.members);
    }
    // Members join the back of the queue, which makes the walk breadth first: objects near the
    // variables are captured before deeper ones.
    for (NamedJVariant& member : object.members) {
      member.value.change_ref_type(JVariant::ReferenceKind::Global);
      AddValue(member);
    }
    JobjectMap<JObject_NoRef, int32_t>::Entry* entry = nullptr;
    // The id is the position the object is about to take, so this has to come before the
    // push_back.
    object_ids_.Insert(object.object_ref, static_cast<int32_t>(memory_objects_.size()), &entry);
    memory_objects_.push_back(std::move(object));
    if (pending_objects_.empty()) return;
  }
  // The budget is spent: what is left stays in unique_objects_, so it is never queued again.
  pending_objects_.clear();
}

void CaptureDataCollector::ReleaseRefs() {
  // The maps keyed by object are emptied first, while the values whose objects they were filled
  // from still exist.
  object_ids_.RemoveAll();
  unique_objects_.RemoveAll();
  watch_results_.clear();
  call_frames_.clear();
  pending_objects_.clear();
  memory_objects_.clear();
}

std::string CaptureDataCollector::GetFunctionName(size_t frame_index) const {
  const EvalCallStack::FrameInfo& info =
      evaluators_->eval_call_stack->ResolveCallFrameKey(call_frames_[frame_index].frame_info_key);
  return TypeNameFromJObjectSignature(info.class_signature) + "." + info.method_name;
}

// Replaces the stack frames, expressions and variable table of the breakpoint, while labels are
// added to those it already has. Being const, it leaves the capture as it was.
void CaptureDataCollector::Format(BreakpointModel* breakpoint) const {
  breakpoint->stack_frames.clear();
  for (size_t i = 0; i < call_frames_.size(); ++i) {
    const CallFrame& frame = call_frames_[i];
    // Only a key was stored per frame; names, file and line are looked up here, which keeps that
    // work out of Collect.
    const EvalCallStack::FrameInfo& info =
        evaluators_->eval_call_stack->ResolveCallFrameKey(frame.frame_info_key);
    StackFrameBuilder builder;
    builder.set_function(GetFunctionName(i));
    builder.set_location(
        ConstructFilePath(info.class_signature.c_str(), info.source_file_name.c_str()),
        info.line_number);
    for (const NamedJVariant& argument : frame.arguments) {
      builder.add_argument(FormatVariable(argument, false));
    }
    for (const NamedJVariant& local : frame.locals) builder.add_local(FormatVariable(local, false));
    breakpoint->stack_frames.push_back(builder.build());
  }

  FormatWatchedExpressions(&breakpoint->evaluated_expressions);

  breakpoint->variable_table.clear();
  // Each round must add exactly one entry, in this order, because var_table_index is a position in
  // this table.
  for (size_t id = 0; id < memory_objects_.size(); ++id) {
    const MemoryObject& object = memory_objects_[id];
    // Shared by all references to objects that got no id: they show an error saying the buffer
    // space ran out.
    if (id == 0) {
      breakpoint->variable_table.push_back(
          VariableBuilder()
              .set_status(StatusMessageBuilder()
                              .set_is_error(true)
                              .set_refers_to(StatusMessageModel::Reference::kVariableValue)
                              .set_description(FormatMessageModel{OutOfBufferSpace, {}})
                              .build())
              .build());
      continue;
    }
    // A value-like object (a string reached through a reference of another static type) is
    // shown as its one value.
    if (object.members.size() == 1 && object.members[0].name.empty() &&
        !HasCaptureStatus(object.members[0].status)) {
      breakpoint->variable_table.push_back(FormatVariable(object.members[0], false));
      continue;
    }
    auto variable = std::make_unique<VariableModel>();
    // The type comes from the object's own class, which can differ from the static type of the
    // variable that led to it.
    variable->type = TypeNameFromSignature(
        JSignatureFromSignature(GetObjectClassSignature(object.object_ref)));
    if (HasCaptureStatus(object.status)) {
      variable->status = StatusMessageBuilder(object.status).build();
    }
    // The texts made from the whole array go in front of its single elements, which are still
    // listed below.
    if (variable->type == kCapturedByteArrayType) {
      FormatByteArray(object.members, &variable->members);
    }
    for (const NamedJVariant& member : object.members) {
      variable->members.push_back(FormatVariable(member, false));
    }
    breakpoint->variable_table.push_back(std::move(variable));
  }

  if (labels_provider_ != nullptr) {
    for (auto& [key, value] : labels_provider_->Format()) breakpoint->labels.emplace(key, value);
  }
  // The flag is tested again here, so turning it off after the capture still keeps the user id out
  // of the breakpoint.
  if (FLAGS_zuvo_capture_user_id && user_id_provider_ != nullptr) {
    std::string kind;
    std::string id;
    if (user_id_provider_->Format(&kind, &id)) {
      breakpoint->evaluated_user_id = std::make_unique<UserIdModel>(UserIdModel{kind, id});
    }
  }
}

std::unique_ptr<VariableModel> CaptureDataCollector::FormatVariable(
    const NamedJVariant& value, bool is_watch_expression) const {
  auto variable = std::make_unique<VariableModel>();
  variable->name = value.name;
  // A status wins over the value: a variable that could not be read shows its message and neither
  // text nor table index.
  if (HasCaptureStatus(value.status)) {
    variable->status = StatusMessageBuilder(value.status).build();
  } else if (ValueFormatter::IsValue(value)) {
    ValueFormatter::Options options;
    options.quote_string = true;
    // Watched expressions have a string limit of their own, apart from the one for locals,
    // arguments and members.
    options.max_string_length = is_watch_expression
                                    ? ValueFormatter::kMaxExpressionStringLength
                                    : ValueFormatter::kMaxBudgetStringLength;
    std::string text;
    variable->status = ValueFormatter::Format(value, options, &text, &variable->type);
    variable->value = Nullable<std::string>(std::move(text));
  } else {
    jobject object = nullptr;
    value.value.get(&object);
    const int32_t* id = object_ids_.Find(object);
    // An object dropped when the budget ran out has no id and points to entry 0. Objects found
    // several times share one id, so they are shown once in the table.
    variable->var_table_index = Nullable<int32_t>(id == nullptr ? 0 : *id);
  }
  return variable;
}

void CaptureDataCollector::FormatWatchedExpressions(
    std::vector<std::unique_ptr<VariableModel>>* out) const {
  out->clear();
  for (const EvaluatedExpression& watch : watch_results_) {
    // An expression that failed to compile has no result to format, so its error refers to the
    // name; a failure during evaluation is stored in the result and refers to the value.
    if (!watch.compile_error_message.format.empty()) {
      std::unique_ptr<StatusMessageModel> status =
          StatusMessageBuilder()
              .set_is_error(true)
              .set_refers_to(StatusMessageModel::Reference::kVariableName)
              .set_description(watch.compile_error_message)
              .build();
      out->push_back(
          VariableBuilder().set_name(watch.expression).set_status(std::move(status)).build());
      continue;
    }
    out->push_back(FormatVariable(watch.evaluation_result, true));
  }
}

void CaptureDataCollector::FormatByteArray(const std::vector<NamedJVariant>& members,
                                           std::vector<std::unique_ptr<VariableModel>>* out) {
  std::vector<uint8_t> bytes;
  for (const NamedJVariant& member : members) {
    jbyte byte = 0;
    // Members that do not hold a byte are skipped. The cast turns the signed Java byte into its
    // unsigned form, so -1 becomes 255.
    if (member.value.get(&byte)) bytes.push_back(static_cast<uint8_t>(byte));
  }
  AppendByteArrayTexts(bytes, out);
}

}  // namespace zuraradi::zuvo
