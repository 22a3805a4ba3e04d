#include "zuraradi/zuvo/debuglets/java/serialized_breakpoint.h"

namespace zuraradi::zuvo {

// The message format of breakpoints joins with the breakpoint conversion; until then no record
// carries a breakpoint.
SerializedBreakpoint BreakpointToSerializedProto(const BreakpointModel&) { return {}; }

std::unique_ptr<BreakpointModel> SerializedProtoToBreakpoint(const SerializedBreakpoint&) {
  return nullptr;
}

}  // namespace zuraradi::zuvo
