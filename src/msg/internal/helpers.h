// Small helpers shared by message fields: a string's heap use and a heap copy of a message.
// Both are thread-compatible; DuplicateIfNonNullInternal allocates.
#ifndef MSG_INTERNAL_HELPERS_H_
#define MSG_INTERNAL_HELPERS_H_

#include <cstddef>
#include <string>

namespace msg {

class MessageLite;

namespace internal {

// The capacity of `s`'s heap buffer; 0 when its characters are stored inline.
size_t StringSpaceUsedExcludingSelfLong(const std::string& s);

// Null for null; otherwise a new heap message of `message`'s type holding a copy of it.
MessageLite* DuplicateIfNonNullInternal(const MessageLite* message);

}  // namespace internal
}  // namespace msg

#endif  // MSG_INTERNAL_HELPERS_H_
