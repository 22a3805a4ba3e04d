// SerializedBreakpoint: a breakpoint as it crosses the hub bridge, a format name and the bytes of
// a serialized message; and the conversions between it and BreakpointModel.
#ifndef ZURARADI_ZUVO_DEBUGLETS_JAVA_SERIALIZED_BREAKPOINT_H_
#define ZURARADI_ZUVO_DEBUGLETS_JAVA_SERIALIZED_BREAKPOINT_H_

#include <memory>
#include <string>

#include "zuraradi/zuvo/debuglets/java/breakpoint_model.h"

namespace zuraradi::zuvo {

struct SerializedBreakpoint {
  std::string format;  // "v2proto"
  std::string id;      // the breakpoint's id
  std::string data;    // the serialized breakpoint message
};

// The breakpoint as a serialized record.
SerializedBreakpoint BreakpointToSerializedProto(const BreakpointModel& model);
// The breakpoint of a serialized record, or null when it cannot be read.
std::unique_ptr<BreakpointModel> SerializedProtoToBreakpoint(
    const SerializedBreakpoint& serialized);

}  // namespace zuraradi::zuvo

#endif  // ZURARADI_ZUVO_DEBUGLETS_JAVA_SERIALIZED_BREAKPOINT_H_
