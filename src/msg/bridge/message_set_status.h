// Statuses that carry a message set: the half of util/task/status.h that needs the message runtime.
// The set travels as a status payload under util::status_internal::kMessageSetUrl, serialised
// partially; util::HasPayload tells whether a status has one, and util::StatusToString and
// core::Status::ToString print it in its one-line text form (msg/util/debug_string.h).
// Thread-safe; statuses are values.
#ifndef MSG_BRIDGE_MESSAGE_SET_STATUS_H_
#define MSG_BRIDGE_MESSAGE_SET_STATUS_H_

#include <string_view>

#include "core/status/status.h"
#include "core/types/source_location.h"
#include "msg/bridge/message_set.msg.h"
#include "util/task/error_space.h"

namespace util {

// util::MakeStatus(space, code, message, location), and for an error with a non-null
// `message_set`, the set as the status's message-set payload.
core::Status MakeStatus(const ErrorSpace* space, int code, std::string_view message,
                        const msg::bridge::MessageSet* message_set,
                        core::SourceLocation location = core::SourceLocation::current());

// The message set of the status's message-set payload, as much of it as parses; empty when the
// status has none.
msg::bridge::MessageSet MakePayloadsSet(const core::Status& status);

}  // namespace util

#endif  // MSG_BRIDGE_MESSAGE_SET_STATUS_H_
