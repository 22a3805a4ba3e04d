/*
 * Parses nested length-delimited messages by narrowing the stream's limit to the prefixed size and
 * spending one depth level, then undoing both.
 */
#include "msg/internal/parse_context.h"

#include "msg/message_lite.h"

namespace msg {
namespace internal {

const char* ParseContext::ReadSizeAndPushLimitAndDepth(const char* ptr, LimitToken* token) {
  int size;
  ptr = ReadSize(ptr, &size);
  if (ptr == nullptr || depth_ <= 0) return nullptr;
  *token = PushLimit(ptr, size);
  --depth_;
  return ptr;
}

const char* ParseContext::ParseMessage(MessageLite* message, const char* ptr) {
  LimitToken token;
  ptr = ReadSizeAndPushLimitAndDepth(ptr, &token);
  if (ptr == nullptr) return nullptr;
  ptr = message->_InternalParse(ptr, this);
  // Depth is given back before the limit check, so a failed sub-message restores it too.
  ++depth_;
  if (!PopLimit(token)) return nullptr;
  return ptr;
}

}  // namespace internal
}  // namespace msg
