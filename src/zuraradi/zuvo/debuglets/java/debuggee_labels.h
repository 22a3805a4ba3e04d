// DebuggeeLabels: the labels that describe the debugged program to the backend.
#ifndef ZURARADI_ZUVO_DEBUGLETS_JAVA_DEBUGGEE_LABELS_H_
#define ZURARADI_ZUVO_DEBUGLETS_JAVA_DEBUGGEE_LABELS_H_

namespace zuraradi::zuvo {

class DebuggeeLabels {
 public:
  DebuggeeLabels() = default;
};

}  // namespace zuraradi::zuvo

#endif  // ZURARADI_ZUVO_DEBUGLETS_JAVA_DEBUGGEE_LABELS_H_
