// CaptureDataCollector: the snapshot of one breakpoint hit, kept from the hitting thread until the
// transmission thread formats it into the breakpoint's final record.
//
// Collect runs on the hitting thread while it is stopped at the breakpoint. It reads the call
// stack through the evaluators' call-stack reader, evaluates the watched expressions in the top
// frame, reads the arguments and locals of the top kMaxFramesWithLocals frames (both take
// variables from one walk of the thread's live frames where the JVM offers it, see live_frames.h,
// and through JVMTI for any frame or variable the walk does not hold), and expands the objects
// those values reach, breadth first, through the object evaluator: first everything reached from
// watched expressions, then everything reached from the stack. Every object is expanded at most
// once however many values refer to it; expansion stops once the running weight of the capture
// (ValueFormatter::GetTotalDataSize of every value kept) exceeds kMaxCaptureSize, and the objects
// left over are never expanded. Every Java value kept is a JNI global reference, so the thread
// may resume as soon as Collect returns. Collect also has a labels provider and,
// while zuvo_capture_user_id holds, a user-identity provider gather their data.
//
// Format (transmission thread, after Collect, before ReleaseRefs) writes the frames, the watched
// values and the variable table into the record: a variable that refers to an expanded object
// carries the object's index in the table, and entry 0 stands for every object left out. It adds
// each provider label whose key the record lacks, and sets the user identity when there is one.
// ReleaseRefs deletes every reference the capture holds; the collector is then only destroyed.
//
// A collector serves one hit and is not synchronised: the hitting thread fills it, then its owner
// (the format queue) serialises the rest. Collect, Format, ReleaseRefs and the destructor need a
// thread attached to the JVM. A collector made without services (the default) captures nothing.
#ifndef ZURARADI_ZUVO_DEBUGLETS_JAVA_CAPTURE_DATA_COLLECTOR_H_
#define ZURARADI_ZUVO_DEBUGLETS_JAVA_CAPTURE_DATA_COLLECTOR_H_

#include <jni.h>
#include <jvmti.h>

#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "base/commandlineflags.h"
#include "zuraradi/zuvo/debuglets/java/breakpoint_labels_provider.h"
#include "zuraradi/zuvo/debuglets/java/breakpoint_model.h"
#include "zuraradi/zuvo/debuglets/java/eval_call_stack.h"
#include "zuraradi/zuvo/debuglets/java/expression_evaluator.h"
#include "zuraradi/zuvo/debuglets/java/jobject_map.h"
#include "zuraradi/zuvo/debuglets/java/method_caller.h"
#include "zuraradi/zuvo/debuglets/java/named_jvariant.h"
#include "zuraradi/zuvo/debuglets/java/user_id_provider.h"

VORNEL_DECLARE_bool(zuvo_capture_user_id);

namespace zuraradi::zuvo {

struct JvmEvaluators;
class LiveFrames;

// The status of variable-table entry 0, which stands for every object the capture left out.
inline constexpr char OutOfBufferSpace[] = "Buffer full. Use an expression to see more data";
// Why no watched expression is evaluated when the top frame was scrubbed.
inline constexpr char ExpressionSensitiveData[] =
    "Expression is not allowed for this breakpoint because it may expose sensitive data";

class CaptureDataCollector {
 public:
  // Frames 0 to kMaxFramesWithLocals - 1 have their arguments and locals read.
  static constexpr int kMaxFramesWithLocals = 5;
  // Object expansion stops once the capture's weight exceeds this.
  static constexpr int32_t kMaxCaptureSize = 0xFFFF;

  // One frame of the captured stack.
  struct CallFrame {
    int32_t frame_info_key = -1;  // in the evaluators' call-stack reader
    std::vector<NamedJVariant> arguments;
    std::vector<NamedJVariant> locals;
  };

  // One watched expression: either not evaluated (a compile error, possibly empty) or its result.
  struct EvaluatedExpression {
    std::string expression;
    FormatMessageModel compile_error_message;
    NamedJVariant evaluation_result;  // its name stays empty
  };

  // One object queued for, or done with, expansion.
  struct MemoryObject {
    jobject object_ref = nullptr;  // borrowed from the value that reached it
    StatusMessageModel status;
    std::vector<NamedJVariant> members;
  };

  // `evaluators` is not owned and outlives the collector; null captures nothing.
  explicit CaptureDataCollector(JvmEvaluators* evaluators = nullptr);
  CaptureDataCollector(const CaptureDataCollector&) = delete;
  CaptureDataCollector& operator=(const CaptureDataCollector&) = delete;
  virtual ~CaptureDataCollector();

  // Captures the hit of `thread` (stopped at the breakpoint, the calling thread) with the
  // breakpoint's compiled watched expressions.
  void Collect(const std::vector<CompiledExpression>& watches, jthread thread);

  // Writes the snapshot into the breakpoint's final record (see the header comment).
  virtual void Format(BreakpointModel* breakpoint) const;
  // Deletes every Java reference the capture holds; the collector cannot be formatted afterwards.
  virtual void ReleaseRefs();

 protected:
  // Reads the arguments and locals that `method` has defined at `location` in the frame of
  // `context`, in the order of the method's local-variable table: from `live` (a walk of the
  // thread's frames whose frame at the context's depth is that frame; may be null) where it
  // holds the value, through JVMTI otherwise.
  virtual void ReadLocalVariables(const EvaluationContext& context, jmethodID method,
                                  jlocation location, const LiveFrames* live,
                                  std::vector<NamedJVariant>* arguments,
                                  std::vector<NamedJVariant>* locals);

 private:
  void CollectWatchExpressions(const std::vector<CompiledExpression>& watches, jthread thread,
                               const std::vector<EvalCallStack::JvmFrame>& frames,
                               const LiveFrames* live);
  static void EvaluateWatchedExpression(const EvaluationContext& context,
                                        const ExpressionEvaluator& evaluator,
                                        NamedJVariant* result);
  void CollectCallStack(jthread thread, const std::vector<EvalCallStack::JvmFrame>& frames,
                        const LiveFrames* live, MethodCaller* method_caller);
  // Adds the value's weight to the capture and queues the object it refers to, once per object.
  void AddValue(const NamedJVariant& value);
  void EnqueueRef(const NamedJVariant& value);
  void EvaluateEnqueuedObjects(bool is_watch_expression, MethodCaller* method_caller);

  std::unique_ptr<VariableModel> FormatVariable(const NamedJVariant& value,
                                                bool is_watch_expression) const;
  void FormatWatchedExpressions(std::vector<std::unique_ptr<VariableModel>>* out) const;
  static void FormatByteArray(const std::vector<NamedJVariant>& members,
                              std::vector<std::unique_ptr<VariableModel>>* out);
  std::string GetFunctionName(size_t frame_index) const;

  JvmEvaluators* const evaluators_;
  std::unique_ptr<BreakpointLabelsProvider> labels_provider_;
  std::unique_ptr<UserIdProvider> user_id_provider_;
  std::vector<CallFrame> call_frames_;
  std::vector<EvaluatedExpression> watch_results_;
  // Every object ever queued for expansion; keys are the references the values own.
  JobjectMap<JObject_NoRef, int32_t> unique_objects_;
  std::deque<MemoryObject> pending_objects_;
  // The expanded objects; a position is the object's id, 0 the placeholder of those left out.
  std::deque<MemoryObject> memory_objects_;
  // Expanded object -> its id. Lookups are not changes, and Format, which is const, looks up.
  mutable JobjectMap<JObject_NoRef, int32_t> object_ids_;
  int32_t total_size_ = 0;
};

}  // namespace zuraradi::zuvo

#endif  // ZURARADI_ZUVO_DEBUGLETS_JAVA_CAPTURE_DATA_COLLECTOR_H_
