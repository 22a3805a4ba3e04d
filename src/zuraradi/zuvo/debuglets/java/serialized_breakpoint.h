// SerializedBreakpoint: a breakpoint as it crosses the hub bridge: the format name "v2proto", the
// breakpoint's id and the bytes of a serialised v2 breakpoint message
// (schema/breakpoint_v2.schema); and the conversions between it and BreakpointModel. Both are pure
// functions: any thread may run them at once.
#ifndef ZURARADI_ZUVO_DEBUGLETS_JAVA_SERIALIZED_BREAKPOINT_H_
#define ZURARADI_ZUVO_DEBUGLETS_JAVA_SERIALIZED_BREAKPOINT_H_

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "zuraradi/zuvo/debuglets/java/breakpoint_model.h"
#include "zuraradi/zuvo/debuglets/java/schema/breakpoint_v2.msg.h"

namespace zuraradi::zuvo {

inline constexpr char kV2ProtoFormat[] = "v2proto";

struct SerializedBreakpoint {
  std::string format;  // "v2proto"
  std::string id;      // the breakpoint's id
  std::string data;    // the serialized breakpoint message
};

// The breakpoint as a serialized record: everything the backend reads of an update.
SerializedBreakpoint BreakpointToSerializedProto(const BreakpointModel& model);
// The breakpoint definition of a serialized record (id, canary flag, action, location,
// condition, expressions, log message and level, create time, labels, expiry), or null when its
// format is not exactly "v2proto" (silently) or its data does not parse (logged).
std::unique_ptr<BreakpointModel> SerializedProtoToBreakpoint(
    const SerializedBreakpoint& serialized);

// The steps the first conversion is built from.
void ConvertStatusMessage(const StatusMessageModel& model,
                          vornel::zuraradi::vesprdebugger::v2::StatusMessage* message);
// Appends one message per variable through `add_variable`, which appends an empty one to the
// repeated field and returns it.
void ConvertVariablesList(
    const std::vector<std::unique_ptr<VariableModel>>& models,
    const std::function<vornel::zuraradi::vesprdebugger::v2::Variable*()>& add_variable);

}  // namespace zuraradi::zuvo

#endif  // ZURARADI_ZUVO_DEBUGLETS_JAVA_SERIALIZED_BREAKPOINT_H_
