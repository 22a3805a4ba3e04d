#include "zuraradi/zuvo/debuglets/java/log_data_collector.h"

#include <limits>

#include "core/log/log.h"
#include "zuraradi/zuvo/debuglets/java/capture_data_collector.h"

namespace zuraradi::zuvo {
namespace {

bool IsPlaceholderDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

std::string SubstitutePlaceholders(std::string_view format,
                                   const std::function<std::string(int32_t)>& parameter) {
  constexpr int32_t kMaxIndex = std::numeric_limits<int32_t>::max();
  std::string text;
  text.reserve(format.size());
  size_t i = 0;
  while (i < format.size()) {
    const char c = format[i];
    if (c != '$' || i + 1 == format.size()) {
      text += c;
      ++i;
      continue;
    }
    const char next = format[i + 1];
    if (next == '$') {
      text += '$';
      i += 2;
      continue;
    }
    if (!IsPlaceholderDigit(next)) {
      text += '$';
      ++i;
      continue;
    }
    // An index too long for int32 saturates rather than overflowing; no message
    // has that many parameters, so it reads as out of range.
    int32_t index = 0;
    for (++i; i < format.size() && IsPlaceholderDigit(format[i]); ++i) {
      const int32_t digit = format[i] - '0';
      index = index > (kMaxIndex - digit) / 10 ? kMaxIndex : index * 10 + digit;
    }
    text += parameter(index);
  }
  return text;
}

std::string FormatMessage(const FormatMessageModel& message) {
  return SubstitutePlaceholders(message.format, [&message](int32_t index) -> std::string {
    if (index < 0 || static_cast<size_t>(index) >= message.parameters.size()) return "";
    return message.parameters[static_cast<size_t>(index)];
  });
}

void LogDataCollector::Collect(MethodCaller* method_caller, ObjectEvaluator*,
                               const std::vector<CompiledExpression>& watches, jthread thread) {
  const EvaluationContext context{thread, 0, method_caller};
  for (const CompiledExpression& watch : watches) {
    if (watch.evaluator == nullptr) {
      if (watch.error_message.format.empty()) {
        LOG(WARNING) << "Unavailable error message for watched expression that failed to compile";
      }
      values_.push_back(FormatMessage(watch.error_message));
      continue;
    }
    ErrorOr<JVariant> value = watch.evaluator->Evaluate(context);
    if (value.is_error()) {
      values_.push_back(FormatMessage(value.error_message()));
    } else {
      values_.push_back(CapturedValueText(value.value()));
    }
  }
}

std::string LogDataCollector::Format(const BreakpointModel& breakpoint) const {
  return SubstitutePlaceholders(breakpoint.log_message_format, [this](int32_t index) {
    if (index >= 0 && static_cast<size_t>(index) < values_.size()) {
      return values_[static_cast<size_t>(index)];
    }
    return SubstitutePlaceholders(kInvalidParameterIndex,
                                  [index](int32_t) { return std::to_string(index); });
  });
}

}  // namespace zuraradi::zuvo
