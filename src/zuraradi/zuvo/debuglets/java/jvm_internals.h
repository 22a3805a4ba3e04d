// JvmInternals: brings the debugger's own Java classes into the JVM and answers the class-path
// questions through them. Owned by the monitoring agent, which outlives the debugger agent that
// uses it.
#ifndef ZURARADI_ZUVO_DEBUGLETS_JAVA_JVM_INTERNALS_H_
#define ZURARADI_ZUVO_DEBUGLETS_JAVA_JVM_INTERNALS_H_

#include "zuraradi/zuvo/debuglets/java/class_path_lookup.h"

namespace zuraradi::zuvo {

class JvmInternals : public ClassPathLookup {
 public:
  JvmInternals() = default;
  JvmInternals(const JvmInternals&) = delete;
  JvmInternals& operator=(const JvmInternals&) = delete;
  ~JvmInternals() override = default;
};

}  // namespace zuraradi::zuvo

#endif  // ZURARADI_ZUVO_DEBUGLETS_JAVA_JVM_INTERNALS_H_
