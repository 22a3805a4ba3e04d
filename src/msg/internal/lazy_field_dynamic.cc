// The lazy field's entry points for reflection, which holds a message type and a factory rather
// than a prototype.
#include "msg/descriptor.h"
#include "msg/internal/helpers.h"
#include "msg/internal/lazy_field.h"
#include "msg/message.h"

namespace msg {
namespace internal {

const MessageLite& LazyField::GetDynamic(const Descriptor* type, MessageFactory* factory,
                                         Arena* arena) const {
  return GetByPrototype(factory->GetPrototype(type), arena);
}

MessageLite* LazyField::MutableDynamic(const Descriptor* type, MessageFactory* factory,
                                       Arena* arena) {
  return MutableByPrototype(factory->GetPrototype(type), arena);
}

MessageLite* LazyField::UnsafeArenaReleaseDynamic(const Descriptor* type, MessageFactory* factory,
                                                  Arena* arena) {
  // A cleared field without a message has nothing to release.
  const uintptr_t word = word_.load(std::memory_order_relaxed);
  if (TagOf(word) == kCleared && MessageOf(word) == nullptr) return nullptr;
  return UnsafeArenaReleaseByPrototype(factory->GetPrototype(type), arena);
}

size_t LazyField::SpaceUsedExcludingSelfLong() const {
  const uintptr_t word = word_.load(std::memory_order_acquire);
  size_t bytes = CordSpaceUsedExcludingSelfLong(bytes_);
  // An unparsed field counts only its bytes, whatever old message the word keeps.
  if (TagOf(word) >= kParsed && MessageOf(word) != nullptr) {
    bytes += static_cast<const Message*>(MessageOf(word))->SpaceUsedLong();
  }
  return bytes;
}

}  // namespace internal
}  // namespace msg
