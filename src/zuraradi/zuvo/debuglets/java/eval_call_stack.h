// EvalCallStack: the reader of the call stacks of suspended Java threads that breakpoint hits
// capture.
#ifndef ZURARADI_ZUVO_DEBUGLETS_JAVA_EVAL_CALL_STACK_H_
#define ZURARADI_ZUVO_DEBUGLETS_JAVA_EVAL_CALL_STACK_H_

namespace zuraradi::zuvo {

class EvalCallStack {
 public:
  virtual ~EvalCallStack() = default;
};

}  // namespace zuraradi::zuvo

#endif  // ZURARADI_ZUVO_DEBUGLETS_JAVA_EVAL_CALL_STACK_H_
