// Small helpers shared by message fields: a string's and a Cord's heap use and a heap copy of a
// message; and the form of outside text in log lines. All are thread-compatible;
// DuplicateIfNonNullInternal allocates.
#ifndef MSG_INTERNAL_HELPERS_H_
#define MSG_INTERNAL_HELPERS_H_

#include <cstddef>
#include <string>
#include <string_view>

namespace core {
class Cord;
}  // namespace core

namespace msg {

class MessageLite;

namespace internal {

// The capacity of `s`'s heap buffer; 0 when its characters are stored inline.
size_t StringSpaceUsedExcludingSelfLong(const std::string& s);
// What a Cord holds on the heap besides its own object; 0 when its bytes are stored inline.
size_t CordSpaceUsedExcludingSelfLong(const core::Cord& cord);

// Null for null; otherwise a new heap message of `message`'s type holding a copy of it.
MessageLite* DuplicateIfNonNullInternal(const MessageLite* message);

// `text` (a name from schema bytes, say) for a log line: control bytes and DEL as \x and two
// hex digits, a backslash doubled, so that no outside name can end or forge a record.
std::string LoggedText(std::string_view text);

}  // namespace internal
}  // namespace msg

#endif  // MSG_INTERNAL_HELPERS_H_
