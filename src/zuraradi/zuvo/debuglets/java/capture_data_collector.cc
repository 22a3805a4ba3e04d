#include "zuraradi/zuvo/debuglets/java/capture_data_collector.h"

#include <jvmti.h>

#include <map>
#include <string>
#include <utility>

#include "core/log/log.h"
#include "zuraradi/zuvo/debuglets/java/jni_utils.h"
#include "zuraradi/zuvo/debuglets/java/jvm_env.h"
#include "zuraradi/zuvo/debuglets/java/jvm_evaluators.h"
#include "zuraradi/zuvo/debuglets/java/method_locals.h"
#include "zuraradi/zuvo/debuglets/java/type_util.h"

VORNEL_DEFINE_bool(zuvo_capture_user_id, true, "capture the end user identity with snapshots");

namespace zuraradi::zuvo {

namespace {

constexpr char kStringClassSignature[] = "Ljava/lang/String;";

// Frees JVMTI-allocated memory at scope exit.
class CaptureJvmtiText {
 public:
  CaptureJvmtiText() = default;
  ~CaptureJvmtiText() { jvmti()->Deallocate(reinterpret_cast<unsigned char*>(text_)); }
  CaptureJvmtiText(const CaptureJvmtiText&) = delete;
  CaptureJvmtiText& operator=(const CaptureJvmtiText&) = delete;
  char** out() { return &text_; }
  std::string str() const { return text_ == nullptr ? "" : text_; }

 private:
  char* text_ = nullptr;
};

// The source line of `location` in `method`, or -1.
int32_t CaptureLineOfLocation(jmethodID method, jlocation location) {
  jint count = 0;
  jvmtiLineNumberEntry* table = nullptr;
  if (jvmti()->GetLineNumberTable(method, &count, &table) != JVMTI_ERROR_NONE) return -1;
  int32_t line = -1;
  jlocation best = -1;
  for (jint i = 0; i < count; ++i) {
    if (table[i].start_location <= location && table[i].start_location > best) {
      best = table[i].start_location;
      line = table[i].line_number;
    }
  }
  jvmti()->Deallocate(reinterpret_cast<unsigned char*>(table));
  return line;
}

// A captured variable: its value's text, or the reason it has none.
std::unique_ptr<VariableModel> CaptureVariable(const std::string& name, const JSignature& type,
                                               const ErrorOr<JVariant>& value,
                                               StatusMessageModel::Reference error_reference) {
  VariableBuilder builder;
  builder.set_name(name).set_type(TypeNameFromSignature(type));
  if (value.is_error()) {
    builder.set_status(StatusMessageBuilder()
                           .set_is_error(true)
                           .set_refers_to(error_reference)
                           .set_description(value.error_message())
                           .build());
  } else {
    builder.set_value(CapturedValueText(value.value()));
  }
  return builder.build();
}

// The variable's value in the frame of `context`, or the reader's message.
ErrorOr<JVariant> CaptureLocalValue(const LocalVariableReader& reader,
                                    const EvaluationContext& context) {
  JVariant value;
  FormatMessageModel error;
  if (!reader.ReadValue(context, &value, &error)) return error;
  return value;
}

}  // namespace

std::string CapturedValueText(const JVariant& value) {
  if (value.type() != JType::Object) return value.ToString(true);
  jobject object = nullptr;
  value.get(&object);
  if (object == nullptr) return "null";
  const std::string signature = GetObjectClassSignature(object);
  if (signature == kStringClassSignature) return "\"" + JniToNativeString(object) + "\"";
  return TypeNameFromJObjectSignature(signature);
}

void CaptureDataCollector::Collect(const std::vector<CompiledExpression>& watches, jthread thread) {
  if (evaluators_ == nullptr) return;
  CollectFrames(thread);

  std::unique_ptr<MethodCaller> method_caller;
  if (evaluators_->method_caller_factory) {
    method_caller = evaluators_->method_caller_factory(Config::MethodCallQuotaType::Expression);
  }
  const EvaluationContext context{thread, 0, method_caller.get()};
  for (const CompiledExpression& watch : watches) {
    if (watch.evaluator == nullptr) {
      watched_.push_back(
          VariableBuilder()
              .set_name(watch.expression)
              .set_status(StatusMessageBuilder()
                              .set_is_error(true)
                              .set_refers_to(StatusMessageModel::Reference::kVariableName)
                              .set_description(watch.error_message)
                              .build())
              .build());
      continue;
    }
    watched_.push_back(CaptureVariable(watch.expression, watch.evaluator->GetStaticType(),
                                       watch.evaluator->Evaluate(context),
                                       StatusMessageModel::Reference::kVariableValue));
  }

  if (evaluators_->breakpoint_labels_provider_factory) {
    labels_provider_ = evaluators_->breakpoint_labels_provider_factory();
    if (labels_provider_ != nullptr) labels_provider_->Collect();
  }
  if (FLAGS_zuvo_capture_user_id && evaluators_->user_id_provider_factory) {
    user_id_provider_ = evaluators_->user_id_provider_factory();
    if (user_id_provider_ != nullptr) user_id_provider_->Collect();
  }
}

void CaptureDataCollector::CollectFrames(jthread thread) {
  jint frame_count = 0;
  jvmtiError error = jvmti()->GetFrameCount(thread, &frame_count);
  if (error != JVMTI_ERROR_NONE || frame_count <= 0) {
    LOG(ERROR) << "GetFrameCount failed, error: " << error;
    return;
  }
  std::vector<jvmtiFrameInfo> frames(static_cast<size_t>(frame_count));
  jint count = 0;
  error = jvmti()->GetStackTrace(thread, 0, frame_count, frames.data(), &count);
  if (error != JVMTI_ERROR_NONE) {
    LOG(ERROR) << "GetStackTrace failed, error: " << error;
    return;
  }
  for (jint depth = 0; depth < count; ++depth) {
    const jvmtiFrameInfo& info = frames[static_cast<size_t>(depth)];
    StackFrameBuilder frame;
    JniLocalRef cls = GetMethodDeclaringClass(info.method);
    const std::string class_signature = cls == nullptr ? "" : GetClassSignature(cls.get());
    CaptureJvmtiText method_name;
    jvmti()->GetMethodName(info.method, method_name.out(), nullptr, nullptr);
    frame.set_function(TypeNameFromJObjectSignature(class_signature) + "." + method_name.str());
    CaptureJvmtiText source_file;
    if (cls != nullptr && jvmti()->GetSourceFileName(static_cast<jclass>(cls.get()),
                                                     source_file.out()) == JVMTI_ERROR_NONE) {
      frame.set_location(ConstructFilePath(class_signature.c_str(), source_file.str().c_str()),
                         CaptureLineOfLocation(info.method, info.location));
    }
    if (evaluators_->method_locals != nullptr && info.location >= 0) {
      std::shared_ptr<const MethodLocals::Entry> locals =
          evaluators_->method_locals->GetLocalVariables(info.method);
      const EvaluationContext context{thread, depth, nullptr};
      for (const auto& reader : locals->locals) {
        if (!reader->IsDefinedAtLocation(info.location)) continue;
        std::unique_ptr<VariableModel> variable = CaptureVariable(
            reader->GetName(), reader->GetStaticType(), CaptureLocalValue(*reader, context),
            StatusMessageModel::Reference::kVariableValue);
        if (reader->IsArgument()) {
          frame.add_argument(std::move(variable));
        } else {
          frame.add_local(std::move(variable));
        }
      }
    }
    frames_.push_back(frame.build());
  }
}

void CaptureDataCollector::Format(BreakpointModel* breakpoint) const {
  for (const auto& frame : frames_) {
    breakpoint->stack_frames.push_back(StackFrameBuilder(*frame).build());
  }
  for (const auto& watched : watched_) {
    breakpoint->evaluated_expressions.push_back(VariableBuilder(*watched).build());
  }
  if (labels_provider_ != nullptr) {
    for (auto& [key, value] : labels_provider_->Format()) breakpoint->labels.emplace(key, value);
  }
  if (FLAGS_zuvo_capture_user_id && user_id_provider_ != nullptr) {
    std::string kind, id;
    if (user_id_provider_->Format(&kind, &id)) {
      breakpoint->evaluated_user_id = std::make_unique<UserIdModel>(UserIdModel{kind, id});
    }
  }
}

}  // namespace zuraradi::zuvo
