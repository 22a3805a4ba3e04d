// DataVisibilityScrubbedEvalCallStack: a call-stack reader that wraps another and filters what it
// yields through a data-visibility policy, so that frames of hidden methods are never captured.
#ifndef ZURARADI_ZUVO_DEBUGLETS_JAVA_DATA_VISIBILITY_SCRUBBED_EVAL_CALL_STACK_H_
#define ZURARADI_ZUVO_DEBUGLETS_JAVA_DATA_VISIBILITY_SCRUBBED_EVAL_CALL_STACK_H_

#include <memory>
#include <utility>

#include "zuraradi/zuvo/debuglets/java/data_visibility_policy.h"
#include "zuraradi/zuvo/debuglets/java/eval_call_stack.h"

namespace zuraradi::zuvo {

class DataVisibilityScrubbedEvalCallStack : public EvalCallStack {
 public:
  // Owns `wrapped`; `policy` must outlive the reader.
  DataVisibilityScrubbedEvalCallStack(std::unique_ptr<EvalCallStack> wrapped,
                                      DataVisibilityPolicy* policy)
      : wrapped_(std::move(wrapped)), policy_(policy) {}

  void JvmtiOnCompiledMethodUnload(jmethodID method, const void* code_address) override {
    wrapped_->JvmtiOnCompiledMethodUnload(method, code_address);
  }

  EvalCallStack* wrapped() const { return wrapped_.get(); }
  DataVisibilityPolicy* policy() const { return policy_; }

 private:
  std::unique_ptr<EvalCallStack> wrapped_;
  DataVisibilityPolicy* const policy_;
};

}  // namespace zuraradi::zuvo

#endif  // ZURARADI_ZUVO_DEBUGLETS_JAVA_DATA_VISIBILITY_SCRUBBED_EVAL_CALL_STACK_H_
