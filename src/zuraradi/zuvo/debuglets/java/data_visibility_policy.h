// DataVisibilityPolicy: which classes, fields and methods of the application the debugger must
// never show.
#ifndef ZURARADI_ZUVO_DEBUGLETS_JAVA_DATA_VISIBILITY_POLICY_H_
#define ZURARADI_ZUVO_DEBUGLETS_JAVA_DATA_VISIBILITY_POLICY_H_

namespace zuraradi::zuvo {

class DataVisibilityPolicy {
 public:
  virtual ~DataVisibilityPolicy() = default;
};

}  // namespace zuraradi::zuvo

#endif  // ZURARADI_ZUVO_DEBUGLETS_JAVA_DATA_VISIBILITY_POLICY_H_
