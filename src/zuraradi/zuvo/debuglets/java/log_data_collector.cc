#include "zuraradi/zuvo/debuglets/java/log_data_collector.h"

#include <limits>
#include <utility>

#include "core/log/log.h"
#include "zuraradi/zuvo/debuglets/java/class_metadata_reader.h"
#include "zuraradi/zuvo/debuglets/java/jni_proxies.h"
#include "zuraradi/zuvo/debuglets/java/jni_utils.h"
#include "zuraradi/zuvo/debuglets/java/jvm_env.h"
#include "zuraradi/zuvo/debuglets/java/method_caller.h"
#include "zuraradi/zuvo/debuglets/java/object_evaluator.h"
#include "zuraradi/zuvo/debuglets/java/type_evaluator.h"
#include "zuraradi/zuvo/debuglets/java/value_formatter.h"

namespace zuraradi::zuvo {
namespace {

bool IsPlaceholderDigit(char c) { return c >= '0' && c <= '9'; }

// The toString method that log points call on an object whose class overrides
// it.
const ClassMetadataReader::Method& LogToStringMethod() {
  static const ClassMetadataReader::Method* const method = new ClassMetadataReader::Method{
      JSignature{JType::Object, "Ljava/lang/Object;"}, "toString", "()Ljava/lang/String;", 0};
  return *method;
}

// The text of a value in a log line: the formatted value, or for a value
// without one (an error) its status message.
std::string LogValueText(const NamedJVariant& value, bool quote_string) {
  if (value.value.type() == JType::Void) return FormatMessage(value.status.description);
  ValueFormatter::Options options;
  options.quote_string = quote_string;
  options.max_string_length = kLogMaxStringLength;
  std::string text;
  ValueFormatter::Format(value, options, &text, nullptr);
  return text;
}

// Whether the only member is the object's value itself (no name, nothing to
// report), as for an object shown by its text.
bool IsSingleUnnamedLogMember(const std::vector<NamedJVariant>& members) {
  return members.size() == 1 && members[0].name.empty() &&
         members[0].status.description.format.empty();
}

// The error status of an argument that has no value.
StatusMessageModel LogArgumentError(StatusMessageModel::Reference refers_to,
                                    FormatMessageModel description) {
  StatusMessageModel status;
  status.is_error = true;
  status.refers_to = refers_to;
  status.description = std::move(description);
  return status;
}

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

NamedJVariant LogDataCollector::EvaluateWatchedExpression(MethodCaller* method_caller,
                                                          const CompiledExpression& watch,
                                                          jthread thread) {
  NamedJVariant result;
  if (watch.evaluator == nullptr) {
    if (watch.error_message.format.empty()) {
      LOG(WARNING) << "Unavailable error message for watched expression that failed to compile";
    }
    result.status =
        LogArgumentError(StatusMessageModel::Reference::kVariableName, watch.error_message);
    return result;
  }
  const EvaluationContext context{thread, 0, method_caller};
  ErrorOr<JVariant> value = watch.evaluator->Evaluate(context);
  if (value.is_error()) {
    result.status =
        LogArgumentError(StatusMessageModel::Reference::kVariableValue, value.error_message());
    return result;
  }
  result.value = value.value();
  result.value.change_ref_type(JVariant::ReferenceKind::Global);
  result.well_known_jclass = WellKnownJClassFromSignature(watch.evaluator->GetStaticType());
  return result;
}

std::string LogDataCollector::ObjectText(MethodCaller* method_caller,
                                         ObjectEvaluator* object_evaluator, NamedJVariant* value) {
  jobject object = nullptr;
  value->value.get(&object);

  // An override of toString says best what the object is; the one of
  // java.lang.Object (class name and hash) says nothing, so the members do.
  if (method_caller != nullptr) {
    JniLocalRef cls = GetObjectClass(object);
    jmethodID to_string = nullptr;
    if (cls != nullptr) {
      to_string = jni()->GetMethodID(static_cast<jclass>(cls.get()), "toString",
                                     "()Ljava/lang/String;");
      if (!JniCheckNoException("GetMethodID(toString)")) to_string = nullptr;
    }
    if (to_string != nullptr) {
      JniLocalRef declaring = GetMethodDeclaringClass(to_string);
      const jobject object_class = BoundProxyClass(jniproxy::Object());
      if (declaring != nullptr && !jni()->IsSameObject(declaring.get(), object_class)) {
        ErrorOr<JVariant> text =
            method_caller->Invoke(LogToStringMethod(), JVariant::BorrowedRef(object), {});
        if (!text.is_error() && text.value().has_non_null_object()) {
          value->value = text.value();
          value->well_known_jclass = WellKnownJClass::String;
          return LogValueText(*value, false);
        }
      }
    }
  }

  std::vector<NamedJVariant> members;
  if (object_evaluator != nullptr) {
    object_evaluator->Evaluate(method_caller, object, false, &members);
  }
  if (IsSingleUnnamedLogMember(members)) return LogValueText(members[0], false);
  std::string text = "{ ";
  for (size_t i = 0; i < members.size(); ++i) {
    if (i > 0) text += ", ";
    // A member without a name or value is a note about the object (a collection's "Only first 10
    // items were captured. ..."): its text alone.
    if (!members[i].name.empty() || members[i].value.type() != JType::Void) {
      text += members[i].name;
      text += ": ";
    }
    text += LogValueText(members[i], true);
  }
  text += " }";
  return text;
}

void LogDataCollector::Collect(MethodCaller* method_caller, ObjectEvaluator* object_evaluator,
                               const std::vector<CompiledExpression>& watches, jthread thread) {
  for (const CompiledExpression& watch : watches) {
    NamedJVariant value = EvaluateWatchedExpression(method_caller, watch, thread);
    if (ValueFormatter::IsValue(value)) {
      values_.push_back(LogValueText(value, false));
    } else {
      values_.push_back(ObjectText(method_caller, object_evaluator, &value));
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
