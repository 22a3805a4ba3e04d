// JvmEvalCallStack: the call-stack reader over JVMTI.
#ifndef ZURARADI_ZUVO_DEBUGLETS_JAVA_JVM_EVAL_CALL_STACK_H_
#define ZURARADI_ZUVO_DEBUGLETS_JAVA_JVM_EVAL_CALL_STACK_H_

#include "zuraradi/zuvo/debuglets/java/eval_call_stack.h"

namespace zuraradi::zuvo {

class JvmEvalCallStack : public EvalCallStack {
 public:
  JvmEvalCallStack() = default;
};

}  // namespace zuraradi::zuvo

#endif  // ZURARADI_ZUVO_DEBUGLETS_JAVA_JVM_EVAL_CALL_STACK_H_
