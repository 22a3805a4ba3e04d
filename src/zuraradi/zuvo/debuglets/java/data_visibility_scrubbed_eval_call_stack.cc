/*
 * Lets the wrapped reader fill the stack, then goes over it in two passes. The first runs from the
 * last, outermost frame inward and stops at the first method not shown to be visible. The second
 * runs from there to the top and nulls the visible methods. No frame is looked up twice, so a
 * failing one logs once per read.
 */
#include "zuraradi/zuvo/debuglets/java/data_visibility_scrubbed_eval_call_stack.h"

#include <jvmti.h>

#include <string>

#include "core/log/log.h"
#include "zuraradi/zuvo/debuglets/java/jni_utils.h"
#include "zuraradi/zuvo/debuglets/java/jvm_env.h"

namespace zuraradi::zuvo {

namespace {

// A text that JVMTI allocated, released with Deallocate at scope exit.
class ScrubbedJvmtiText {
 public:
  ScrubbedJvmtiText() = default;
  ~ScrubbedJvmtiText() {
    if (text_ != nullptr) jvmti()->Deallocate(reinterpret_cast<unsigned char*>(text_));
  }
  // A copy would pass the same pointer to Deallocate a second time.
  ScrubbedJvmtiText(const ScrubbedJvmtiText&) = delete;
  ScrubbedJvmtiText& operator=(const ScrubbedJvmtiText&) = delete;

  char** out() { return &text_; }
  std::string str() const { return text_ == nullptr ? std::string() : std::string(text_); }

 private:
  char* text_ = nullptr;
};

// Whether the policy lets frames of `method` show their data; any failure answers no.
bool isMethodVisible(DataVisibilityPolicy* policy, jmethodID method) {
  // A null method has no class to ask about; it counts as visible, and blanking it again changes
  // nothing.
  if (method == nullptr) return true;

  jclass raw_class = nullptr;
  if (jvmti()->GetMethodDeclaringClass(method, &raw_class) != JVMTI_ERROR_NONE) {
    LOG(ERROR) << "DataVisibilityScrubbedEvalCallStack failed to get "
               << "declaring class.";
    return false;
  }
  JniLocalRef declaring_class(raw_class);

  std::unique_ptr<DataVisibilityPolicy::Class> rules = policy->GetClassVisibility(raw_class);
  // Without rules the name is not read, so a failure to read it cannot hide the method.
  if (rules == nullptr) return true;

  ScrubbedJvmtiText name, signature;
  jvmtiError error = jvmti()->GetMethodName(method, name.out(), signature.out(), nullptr);
  if (error != JVMTI_ERROR_NONE) {
    LOG(ERROR) << "GetMethodName failed, error: " << error;
    return false;
  }
  jint modifiers = 0;
  error = jvmti()->GetMethodModifiers(method, &modifiers);
  if (error != JVMTI_ERROR_NONE) {
    LOG(ERROR) << "GetMethodModifiers failed, error: " << error;
    return false;
  }
  return rules->IsMethodVisible(name.str(), signature.str(), modifiers);
}

}  // namespace

void DataVisibilityScrubbedEvalCallStack::Read(jthread thread, std::vector<JvmFrame>* frames) {
  wrapped_->Read(thread, frames);
  if (policy_ == nullptr) return;

  // The outermost frame of a hidden method; everything it called runs on its behalf.
  size_t hidden = frames->size();
  while (hidden > 0) {
    --hidden;
    if (!isMethodVisible(policy_, (*frames)[hidden].frame_info.method)) break;
    if (hidden == 0) return;  // every frame is visible
  }
  if (frames->empty()) return;

  // With A B C D E, top first, and B and D hidden, `hidden` is 3: C and A are blanked while B
  // keeps its method.
  for (size_t j = hidden; j-- > 0;) {
    jvmtiFrameInfo& info = (*frames)[j].frame_info;
    if (isMethodVisible(policy_, info.method)) info.method = nullptr;
  }
}

}  // namespace zuraradi::zuvo
