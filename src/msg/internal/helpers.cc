#include "msg/internal/helpers.h"

#include "core/strings/cord.h"
#include "msg/internal/string_layout.h"
#include "msg/message_lite.h"

namespace msg {
namespace internal {

size_t StringSpaceUsedExcludingSelfLong(const std::string& s) {
  return string_layout::IsInline(s) ? 0 : s.capacity();
}

size_t CordSpaceUsedExcludingSelfLong(const core::Cord& cord) {
  return cord.size() > core::cord_internal::InlineData::kMaxInline ? cord.size() : 0;
}

MessageLite* DuplicateIfNonNullInternal(const MessageLite* message) {
  if (message == nullptr) return nullptr;
  MessageLite* copy = message->New(nullptr);
  copy->CheckTypeAndMergeFrom(*message);
  return copy;
}

}  // namespace internal
}  // namespace msg
