#include "zuraradi/zuvo/debuglets/java/jvm_dynamic_logger.h"

#include <cstddef>

#include "core/log/log.h"
#include "zuraradi/zuvo/debuglets/java/jni_proxies.h"
#include "zuraradi/zuvo/debuglets/java/jni_utils.h"
#include "zuraradi/zuvo/debuglets/java/type_util.h"

namespace zuraradi::zuvo {

namespace {

// Replaces the global reference `*field` by one to what `call` returned: null when it raised (the
// exception logged under the call's name). The call's local references go with `result`.
void ReplaceWithResult(ExceptionOr<JniLocalRef> result, jobject* field) {
  result.LogException();
  JNIEnv* env = jni();
  if (*field != nullptr) env->DeleteGlobalRef(*field);
  *field = result.HasException() ? nullptr : JniNewGlobalRef(result.GetData().get());
}

void DeleteGlobal(jobject* field) {
  if (*field == nullptr) return;
  jni()->DeleteGlobalRef(*field);
  *field = nullptr;
}

}  // namespace

JvmDynamicLogger::~JvmDynamicLogger() {
  if (jni() == nullptr) return;  // the JVM is gone: nothing to release
  DeleteGlobal(&error_level_);
  DeleteGlobal(&warning_level_);
  DeleteGlobal(&info_level_);
  DeleteGlobal(&logger_);
}

void JvmDynamicLogger::Initialize() {
  DeleteGlobal(&logger_);
  jniproxy::DynamicLogHelperClass* helper = jniproxy::DynamicLogHelper();
  if (helper == nullptr) {
    LOG(ERROR) << "DynamicLogHelper is not bound";
    return;
  }
  ReplaceWithResult(helper->getInfoLevel(), &info_level_);
  ReplaceWithResult(helper->getWarningLevel(), &warning_level_);
  ReplaceWithResult(helper->getSevereLevel(), &error_level_);
  ReplaceWithResult(helper->getLogger(), &logger_);
  if (logger_ != nullptr) {
    // Records of INFO and above pass, whatever the application's configuration says. A failure
    // leaves the configured level.
    ExceptionOr<std::nullptr_t> set = jniproxy::Logger()->setLevel(logger_, info_level_);
    set.ReleaseException();
  }
}

void JvmDynamicLogger::Log(BreakpointModel::LogLevel level,
                           const ResolvedSourceLocation& source_location,
                           const std::string& message) {
  if (!IsAvailable()) {
    LOG(WARNING) << "Dynamic logger not available";
    return;
  }
  jobject level_object = nullptr;
  switch (level) {
    case BreakpointModel::LogLevel::kInfo:
      level_object = info_level_;
      break;
    case BreakpointModel::LogLevel::kWarning:
      level_object = warning_level_;
      break;
    case BreakpointModel::LogLevel::kError:
      level_object = error_level_;
      break;
  }
  // A failure of the application's logging is dropped with the exception.
  jniproxy::Logger()
      ->logp(logger_, level_object, TypeNameFromJObjectSignature(source_location.class_signature),
             source_location.method_name, message)
      .ReleaseException();
}

}  // namespace zuraradi::zuvo
