// LogDataCollector: the arguments of one log-point hit. Collect evaluates them
// on the hitting thread and turns each into one text at once, so no Java
// reference outlives the hit; Format puts them into the log point's message
// format, where $0, $1 ... stand for the arguments in order. A placeholder
// without an argument becomes "Invalid parameter $N"; an argument that failed
// shows its error message.
//
// An argument's text: a primitive, string or null as the value itself (strings
// unquoted and cut at 256 UTF-16 units with " ..."); any other object as the
// result of its own toString, called through the log point's method caller,
// when its class overrides the one of java.lang.Object; otherwise, or when that
// call fails or returns null, as the object evaluator's members:
// "{ name: value, ... }" with string members quoted.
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
#include "zuraradi/zuvo/debuglets/java/named_jvariant.h"

namespace zuraradi::zuvo {

class ObjectEvaluator;

class LogDataCollector {
 public:
  // Evaluates `watches` in the top frame of `thread`, calling methods through
  // `method_caller` and expanding objects with `object_evaluator` (either may
  // be null: then no method is called and no object is expanded).
  void Collect(MethodCaller* method_caller, ObjectEvaluator* object_evaluator,
               const std::vector<CompiledExpression>& watches, jthread thread);
  // The breakpoint's log_message_format with the collected texts substituted.
  std::string Format(const BreakpointModel& breakpoint) const;

 private:
  // The value of one argument: a global reference for an object, the compile
  // or evaluation error as the status otherwise.
  static NamedJVariant EvaluateWatchedExpression(MethodCaller* method_caller,
                                                 const CompiledExpression& watch, jthread thread);
  // The text of `value`, a non-null object other than a string.
  static std::string ObjectText(MethodCaller* method_caller, ObjectEvaluator* object_evaluator,
                                NamedJVariant* value);

  std::vector<std::string> values_;
};

// The most UTF-16 units of a string that a log line shows.
inline constexpr int32_t kLogMaxStringLength = 256;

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
