// ClassPathLookup: the class-path services that only the application's Java side can give the
// debugger (resolving source locations, finding resources). Implemented by JvmInternals.
#ifndef ZURARADI_ZUVO_DEBUGLETS_JAVA_CLASS_PATH_LOOKUP_H_
#define ZURARADI_ZUVO_DEBUGLETS_JAVA_CLASS_PATH_LOOKUP_H_

namespace zuraradi::zuvo {

class ClassPathLookup {
 public:
  virtual ~ClassPathLookup() = default;
};

}  // namespace zuraradi::zuvo

#endif  // ZURARADI_ZUVO_DEBUGLETS_JAVA_CLASS_PATH_LOOKUP_H_
