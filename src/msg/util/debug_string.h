// The one-line debug text of a message, as status payloads and logs show it.
//
// A message with reflection is printed by the text printer, any-messages expanded. A message
// without reflection is known only through its serialized bytes: every field is printed as the
// text format prints a field its schema does not name, by number. Thread-safe for distinct
// messages; allocates.
#ifndef MSG_UTIL_DEBUG_STRING_H_
#define MSG_UTIL_DEBUG_STRING_H_

#include <string>

#include "msg/message_lite.h"

namespace msg {
namespace util {

// The message's fields on one line, each followed by a blank except the last, with nothing
// redacted and no marker. Without reflection: "N: value" for numbers (varints in unsigned decimal, fixed-size fields as 0x and 8 or
// 16 hex digits), "N { ... }" for groups and for length-delimited fields whose bytes form a
// non-empty field set, "N: \"...\"" with C escapes for other length-delimited fields.
std::string LegacyUnredactedShortDebugString(const MessageLite& message);

}  // namespace util
}  // namespace msg

#endif  // MSG_UTIL_DEBUG_STRING_H_
