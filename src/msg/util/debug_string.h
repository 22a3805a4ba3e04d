// The one-line text form of a message, as status payloads and log lines show it.
//
// A message of this runtime has no reflection, so it prints as its own wire form read as unknown
// fields: "<number>: <value>" for varints (unsigned decimal), fixed32 and fixed64 values ("0x" and
// 8 or 16 lower-case hex digits) and length-delimited values that are not themselves a field set
// (C-escaped in double quotes); "<number> { ... }" for groups and for length-delimited values that
// parse as a field set, nested at most 10 deep (deeper values print as strings). Bytes that do not
// parse as a field set print as nothing. No redaction, no markers. Thread-safe.
#ifndef MSG_UTIL_DEBUG_STRING_H_
#define MSG_UTIL_DEBUG_STRING_H_

#include <string>

#include "msg/message_lite.h"

namespace msg {
namespace util {

// The message's fields separated by single blanks, without a trailing blank.
std::string LegacyUnredactedShortDebugString(const MessageLite& message);

}  // namespace util
}  // namespace msg

#endif  // MSG_UTIL_DEBUG_STRING_H_
