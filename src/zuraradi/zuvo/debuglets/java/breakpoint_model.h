// BreakpointModel: one breakpoint as the debugger holds it natively, converted from and to the
// serialized records that cross the hub bridge.
#ifndef ZURARADI_ZUVO_DEBUGLETS_JAVA_BREAKPOINT_MODEL_H_
#define ZURARADI_ZUVO_DEBUGLETS_JAVA_BREAKPOINT_MODEL_H_

#include <string>

namespace zuraradi::zuvo {

struct BreakpointModel {
  std::string id;
};

}  // namespace zuraradi::zuvo

#endif  // ZURARADI_ZUVO_DEBUGLETS_JAVA_BREAKPOINT_MODEL_H_
