// Statuses in an error space: making them, rewriting their message, space and canonical code,
// copying payloads, and their text. A status made in a space other than the generic one carries
// the error-space payload (util/task/internal/status_internal.h) naming the space and its code.
// All functions are thread-safe; statuses are values.
#ifndef UTIL_TASK_STATUS_H_
#define UTIL_TASK_STATUS_H_

#include <string>
#include <string_view>

#include "core/status/status.h"
#include "core/types/source_location.h"
#include "util/task/error_space.h"

namespace util {

// OK for code 0. Otherwise an error with the space's canonical code of `code`; a space whose
// canonical code is OK gives a status that is not OK yet whose code reads OK. The generic space
// attaches no payload.
core::Status MakeStatus(const ErrorSpace* space, int code, std::string_view message,
                        core::SourceLocation location = core::SourceLocation::current());

// The status moved into (space, code), keeping its message, other payloads and locations.
core::Status SetErrorSpaceAndCode(const core::Status& status, const ErrorSpace* space, int code);

// Gives a status of an error space the canonical code `code` (OK: the space's own canonical code);
// a status outside an error space keeps its code.
void SetCanonicalCode(core::StatusCode code, core::Status* status);

// The status with its message replaced; an OK status stays OK.
core::Status SetMessage(const core::Status& status, std::string_view message);

// The status with "; <text>" appended to its message (the text alone for an empty message); an OK
// status or an empty text is returned unchanged.
core::Status Annotate(const core::Status& status, std::string_view text);

// Copies every payload but the error-space payload from `source` onto *target; stack traces of
// the source come before the target's own.
void CopyPayloads(core::Status* target, const core::Status& source);

// "OK", or "<space>::<code text>: <message>", then " " and the one-line text of the message set
// when the status carries one, then the other payloads as " [<url>='<escaped bytes>']" and the
// saved stack traces.
std::string StatusToString(const core::Status& status);

// Whether the status carries a message-set payload. Making such statuses and reading the set back
// (MakeStatus with a message set, MakePayloadsSet) need the message runtime:
// msg/bridge/message_set_status.h.
bool HasPayload(const core::Status& status);

}  // namespace util

#endif  // UTIL_TASK_STATUS_H_
