// LogDataCollector: the arguments of one log-point hit. Collect evaluates them
// on the hitting thread and keeps their texts (as a snapshot shows values);
// Format puts them into the log point's message format, where $0, $1 ... stand
// for the arguments in order. A placeholder without an argument becomes
// "Invalid parameter $N"; an argument that failed shows its error message.
//
// SubstitutePlaceholders and FormatMessage implement the placeholder syntax of
// every user message of the debugger: "$$" is one "$", "$" and a run of decimal
// digits is a parameter, any other "$" stays as written.
#ifndef ZURARADI_ZUVO_DEBUGLETS_JAVA_LOG_DATA_COLLECTOR_H_
#define ZURARADI_ZUVO_DEBUGLETS_JAVA_LOG_DATA_COLLECTOR_H_

#include <jni.h>

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "zuraradi/zuvo/debuglets/java/breakpoint_model.h"
#include "zuraradi/zuvo/debuglets/java/expression_evaluator.h"

namespace zuraradi::zuvo {

class ObjectEvaluator;

class LogDataCollector {
 public:
  // Evaluates `watches` in the top frame of `thread`, calling methods through
  // `method_caller`.
  void Collect(MethodCaller* method_caller, ObjectEvaluator* object_evaluator,
               const std::vector<CompiledExpression>& watches, jthread thread);
  // The breakpoint's log_message_format with the collected texts substituted.
  std::string Format(const BreakpointModel& breakpoint) const;

 private:
  std::vector<std::string> values_;
};

// The text of an out-of-range log placeholder; its parameter 0 is the index.
inline constexpr char kInvalidParameterIndex[] = "Invalid parameter $$$0";

// `format` read once from left to right: "$$" gives "$"; "$" followed by the
// longest run of decimal digits gives `parameter` (index) (an index beyond
// int32 reads as the largest int32); any other character, a "$" before a
// non-digit included, and a trailing "$" are copied.
std::string SubstitutePlaceholders(std::string_view format,
                                   const std::function<std::string(int32_t)>& parameter);

// The message's format with parameter i in place of $i, or the empty text when
// it has none.
std::string FormatMessage(const FormatMessageModel& message);

}  // namespace zuraradi::zuvo

#endif  // ZURARADI_ZUVO_DEBUGLETS_JAVA_LOG_DATA_COLLECTOR_H_
