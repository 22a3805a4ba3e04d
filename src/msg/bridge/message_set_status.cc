#include "msg/bridge/message_set_status.h"

#include <optional>
#include <string>

#include "msg/util/debug_string.h"
#include "util/task/internal/status_internal.h"
#include "util/task/status.h"

namespace util {

core::Status MakeStatus(const ErrorSpace* space, int code, std::string_view message,
                        const msg::bridge::MessageSet* message_set,
                        core::SourceLocation location) {
  core::Status status = MakeStatus(space, code, message, location);
  if (message_set != nullptr && !status.ok()) {
    status.SetPayload(status_internal::kMessageSetUrl, message_set->SerializePartialAsCord());
  }
  return status;
}

msg::bridge::MessageSet MakePayloadsSet(const core::Status& status) {
  msg::bridge::MessageSet set;
  if (std::optional<core::Cord> payload = status.GetPayload(status_internal::kMessageSetUrl)) {
    set.ParsePartialFromCord(*payload);
  }
  return set;
}

namespace status_internal {

// Replaces the base utilities' default, which cannot read a message set.
std::optional<std::string> MessageSetPayloadText(const core::Cord& payload) {
  msg::bridge::MessageSet set;
  set.ParsePartialFromCord(payload);
  return msg::util::LegacyUnredactedShortDebugString(set);
}

}  // namespace status_internal
}  // namespace util

// Referenced by the link options of the message library, so that the printer above, not the base
// utilities' default, is in every program that links the message runtime.
extern "C" const int VornelMsgStatusPayloadsLinked = 1;
