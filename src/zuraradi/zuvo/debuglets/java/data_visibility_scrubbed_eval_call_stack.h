// DataVisibilityScrubbedEvalCallStack: a call-stack reader that wraps another and, after each
// read, blanks the method of every visible frame that runs on behalf of a method the
// data-visibility policy hides, so that their arguments and locals are never captured.
//
// "On behalf of": the frames that the outermost frame of a hidden method called, directly or
// indirectly. Those frames keep their place, key and location; only `frame_info.method` becomes
// null. Frames of hidden methods keep their method (the policy filters their variables itself),
// and so do the hidden frame and everything outside it. A method whose visibility cannot be
// established counts as hidden: failures scrub more, never less.
//
// Holds no lock of its own; thread safety is the wrapped reader's and the policy's.
#ifndef ZURARADI_ZUVO_DEBUGLETS_JAVA_DATA_VISIBILITY_SCRUBBED_EVAL_CALL_STACK_H_
#define ZURARADI_ZUVO_DEBUGLETS_JAVA_DATA_VISIBILITY_SCRUBBED_EVAL_CALL_STACK_H_

#include <memory>
#include <utility>
#include <vector>

#include "zuraradi/zuvo/debuglets/java/data_visibility_policy.h"
#include "zuraradi/zuvo/debuglets/java/eval_call_stack.h"

namespace zuraradi::zuvo {

class DataVisibilityScrubbedEvalCallStack : public EvalCallStack {
 public:
  // Owns `wrapped`; `policy` must outlive the reader (null hides nothing).
  DataVisibilityScrubbedEvalCallStack(std::unique_ptr<EvalCallStack> wrapped,
                                      DataVisibilityPolicy* policy)
      : wrapped_(std::move(wrapped)), policy_(policy) {}

  void Read(jthread thread, std::vector<JvmFrame>* frames) override;

  const FrameInfo& ResolveCallFrameKey(int32_t key) const override {
    return wrapped_->ResolveCallFrameKey(key);
  }
  int32_t InjectFrame(const FrameInfo& frame_info) override {
    return wrapped_->InjectFrame(frame_info);
  }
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
