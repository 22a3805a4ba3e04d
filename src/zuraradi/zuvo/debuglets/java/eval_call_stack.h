// EvalCallStack: the reader of the call stacks of suspended Java threads that breakpoint hits
// capture.
#ifndef ZURARADI_ZUVO_DEBUGLETS_JAVA_EVAL_CALL_STACK_H_
#define ZURARADI_ZUVO_DEBUGLETS_JAVA_EVAL_CALL_STACK_H_

#include <jni.h>

namespace zuraradi::zuvo {

class EvalCallStack {
 public:
  virtual ~EvalCallStack() = default;

  // The JVM has unloaded the compiled code of `method` at `code_address`: whatever the reader
  // keeps about that code is stale. A reader that keeps nothing ignores it.
  virtual void JvmtiOnCompiledMethodUnload(jmethodID /*method*/, const void* /*code_address*/) {}
};

}  // namespace zuraradi::zuvo

#endif  // ZURARADI_ZUVO_DEBUGLETS_JAVA_EVAL_CALL_STACK_H_
