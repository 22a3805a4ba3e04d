// LogDataCollector: the arguments of one log-point hit. Collect evaluates them on the hitting
// thread and keeps their texts (as a snapshot shows values); Format puts them into the log point's
// message format, where $0 to $9 stand for the arguments in order. A placeholder without an
// argument stays as written; an argument that failed shows its message in angle brackets.
#ifndef ZURARADI_ZUVO_DEBUGLETS_JAVA_LOG_DATA_COLLECTOR_H_
#define ZURARADI_ZUVO_DEBUGLETS_JAVA_LOG_DATA_COLLECTOR_H_

#include <jni.h>

#include <string>
#include <vector>

#include "zuraradi/zuvo/debuglets/java/breakpoint_model.h"
#include "zuraradi/zuvo/debuglets/java/expression_evaluator.h"

namespace zuraradi::zuvo {

class ObjectEvaluator;

class LogDataCollector {
 public:
  // Evaluates `watches` in the top frame of `thread`, calling methods through `method_caller`.
  void Collect(MethodCaller* method_caller, ObjectEvaluator* object_evaluator,
               const std::vector<CompiledExpression>& watches, jthread thread);
  // The breakpoint's log_message_format with the collected texts substituted.
  std::string Format(const BreakpointModel& breakpoint) const;

 private:
  std::vector<std::string> values_;
};

// `format` with each $N (one digit) replaced by parameters[N] when there is one.
std::string SubstituteLogParameters(const std::string& format,
                                    const std::vector<std::string>& parameters);

}  // namespace zuraradi::zuvo

#endif  // ZURARADI_ZUVO_DEBUGLETS_JAVA_LOG_DATA_COLLECTOR_H_
