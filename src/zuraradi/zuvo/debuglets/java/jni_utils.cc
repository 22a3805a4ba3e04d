#include "zuraradi/zuvo/debuglets/java/jni_utils.h"

#include "util/java/jni_helper.h"

namespace zuraradi::zuvo {

std::string FormatException(jobject exception) {
  if (exception == nullptr || jni() == nullptr) return "<bad exception object>";
  util::java::IgnoreFailureJniHelper helper(jni());
  std::string text = helper.PrintStackTraceToString(static_cast<jthrowable>(exception));
  return helper.failed() || text.empty() ? "<bad exception object>" : text;
}

}  // namespace zuraradi::zuvo
