#include "zuraradi/zuvo/debuglets/java/log_data_collector.h"

#include "zuraradi/zuvo/debuglets/java/capture_data_collector.h"

namespace zuraradi::zuvo {

std::string SubstituteLogParameters(const std::string& format,
                                    const std::vector<std::string>& parameters) {
  std::string text;
  for (size_t i = 0; i < format.size(); ++i) {
    if (format[i] == '$' && i + 1 < format.size() && format[i + 1] >= '0' && format[i + 1] <= '9') {
      const size_t index = static_cast<size_t>(format[i + 1] - '0');
      if (index < parameters.size()) {
        text += parameters[index];
        ++i;
        continue;
      }
    }
    text += format[i];
  }
  return text;
}

void LogDataCollector::Collect(MethodCaller* method_caller, ObjectEvaluator*,
                               const std::vector<CompiledExpression>& watches, jthread thread) {
  const EvaluationContext context{thread, 0, method_caller};
  for (const CompiledExpression& watch : watches) {
    if (watch.evaluator == nullptr) {
      values_.push_back(
          "<" +
          SubstituteLogParameters(watch.error_message.format, watch.error_message.parameters) +
          ">");
      continue;
    }
    ErrorOr<JVariant> value = watch.evaluator->Evaluate(context);
    if (value.is_error()) {
      values_.push_back(
          "<" +
          SubstituteLogParameters(value.error_message().format, value.error_message().parameters) +
          ">");
    } else {
      values_.push_back(CapturedValueText(value.value()));
    }
  }
}

std::string LogDataCollector::Format(const BreakpointModel& breakpoint) const {
  return SubstituteLogParameters(breakpoint.log_message_format, values_);
}

}  // namespace zuraradi::zuvo
