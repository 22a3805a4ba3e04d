// CaptureDataCollector: what a snapshot hit captured, kept from the hitting thread until the
// transmission thread formats it into the breakpoint's final record.
//
// Collect runs on the hitting thread while it is stopped at the breakpoint: it reads every frame
// of the thread's stack (class and method, source file and line), the arguments and locals each
// frame has at its location, and the values of the watched expressions, and turns every value into
// its text at once, so the collector holds no Java reference afterwards. Primitive values read as
// their Java literal text, strings in double quotes, null as null and any other object by its
// type name. Variables the data-visibility policy hides are left out; one whose value alone is
// hidden carries the policy's reason instead of a value. Collect also has a labels provider and,
// while zuvo_capture_user_id holds, a user-identity provider gather their data.
//
// Format (transmission thread) writes the captured frames and watched values into the record, adds
// each provider label whose key the record lacks, and sets the user identity when there is one.
// A collector made without services (the default) captures nothing and formats nothing.
#ifndef ZURARADI_ZUVO_DEBUGLETS_JAVA_CAPTURE_DATA_COLLECTOR_H_
#define ZURARADI_ZUVO_DEBUGLETS_JAVA_CAPTURE_DATA_COLLECTOR_H_

#include <jni.h>

#include <memory>
#include <vector>

#include "base/commandlineflags.h"
#include "zuraradi/zuvo/debuglets/java/breakpoint_labels_provider.h"
#include "zuraradi/zuvo/debuglets/java/breakpoint_model.h"
#include "zuraradi/zuvo/debuglets/java/expression_evaluator.h"
#include "zuraradi/zuvo/debuglets/java/user_id_provider.h"

VORNEL_DECLARE_bool(zuvo_capture_user_id);

namespace zuraradi::zuvo {

struct JvmEvaluators;

class CaptureDataCollector {
 public:
  // `evaluators` is not owned and outlives the collector; null captures nothing.
  explicit CaptureDataCollector(JvmEvaluators* evaluators = nullptr) : evaluators_(evaluators) {}
  CaptureDataCollector(const CaptureDataCollector&) = delete;
  CaptureDataCollector& operator=(const CaptureDataCollector&) = delete;
  virtual ~CaptureDataCollector() = default;

  // Captures the hit of `thread` (stopped at the breakpoint) and evaluates `watches` in its top
  // frame.
  void Collect(const std::vector<CompiledExpression>& watches, jthread thread);

  // Writes the captured data into the breakpoint's final record.
  virtual void Format(BreakpointModel* breakpoint) const;
  // Releases the Java references the capture holds (on an attached thread); the capture keeps
  // texts only, so there are none.
  virtual void ReleaseRefs() {}

 private:
  void CollectFrames(jthread thread);

  JvmEvaluators* const evaluators_;
  std::vector<std::unique_ptr<StackFrameModel>> frames_;
  std::vector<std::unique_ptr<VariableModel>> watched_;
  std::unique_ptr<BreakpointLabelsProvider> labels_provider_;
  std::unique_ptr<UserIdProvider> user_id_provider_;
};

// The text a captured value shows: primitives as Java literals, strings quoted, null, or the
// object's type name.
std::string CapturedValueText(const JVariant& value);

}  // namespace zuraradi::zuvo

#endif  // ZURARADI_ZUVO_DEBUGLETS_JAVA_CAPTURE_DATA_COLLECTOR_H_
