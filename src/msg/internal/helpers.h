// Small helpers shared by message fields: a string's and a Cord's heap use and a heap copy of a
// message. All are thread-compatible; DuplicateIfNonNullInternal allocates.
#ifndef MSG_INTERNAL_HELPERS_H_
#define MSG_INTERNAL_HELPERS_H_

#include <cstddef>
#include <string>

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

}  // namespace internal
}  // namespace msg

#endif  // MSG_INTERNAL_HELPERS_H_
