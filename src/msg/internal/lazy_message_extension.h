// ExtensionSet::LazyMessageExtensionImpl: a singular message extension held as a LazyField, so
// that its bytes are parsed only when the message is first asked for. Every operation forwards
// to the field; the prototype passed in is the extension's message type.
//
// A new holder is parsed without a message. On the heap the holder owns its message and deletes
// it with itself; on an arena only the held bytes are cleaned up with the arena, since the
// message is the arena's. Thread safety is the LazyField's: GetMessage may race with itself,
// everything else needs exclusive access.
#ifndef MSG_INTERNAL_LAZY_MESSAGE_EXTENSION_H_
#define MSG_INTERNAL_LAZY_MESSAGE_EXTENSION_H_

#include <cstddef>
#include <cstdint>

#include "msg/internal/extension_set.h"
#include "msg/internal/lazy_field.h"

namespace msg {
namespace internal {

class ExtensionSet::LazyMessageExtensionImpl final : public ExtensionSet::LazyMessageExtension {
 public:
  LazyMessageExtensionImpl() : field_(LazyField::StartParsed{}) {}
  ~LazyMessageExtensionImpl() override;

  // A new empty holder on `arena` (its bytes cleaned up with the arena) or on the heap.
  static LazyMessageExtensionImpl* Create(Arena* arena);

  LazyMessageExtension* New(Arena* arena) const override;
  const MessageLite& GetMessage(const MessageLite& prototype, Arena* arena) const override;
  MessageLite* MutableMessage(const MessageLite& prototype, Arena* arena) override;
  void SetAllocatedMessage(MessageLite* message, Arena* arena) override;
  void UnsafeArenaSetAllocatedMessage(MessageLite* message, Arena* arena) override;
  MessageLite* ReleaseMessage(const MessageLite& prototype, Arena* arena) override;
  MessageLite* UnsafeArenaReleaseMessage(const MessageLite& prototype, Arena* arena) override;
  bool IsInitialized(const MessageLite* prototype, Arena* arena) const override;
  bool IsEagerSerializeSafe(const MessageLite* prototype, Arena* arena) const override;
  int ByteSize() const override { return static_cast<int>(ByteSizeLong()); }
  size_t ByteSizeLong() const override;
  size_t SpaceUsedLong() const override;
  void MergeFrom(const MessageLite* prototype, const LazyMessageExtension& other,
                 Arena* arena) override;
  void MergeFromMessage(const MessageLite& message, Arena* arena) override;
  void Clear() override;
  const char* _InternalParse(const MessageLite& prototype, Arena* arena, int verify_option,
                             const char* ptr, ParseContext* ctx) override;
  uint8_t* WriteMessageToArray(const MessageLite* prototype, int number, uint8_t* target,
                               io::EpsCopyOutputStream* stream) const override;

  const LazyField& field() const { return field_; }

 private:
  // The arena's clean-up of a holder: the held bytes only.
  static void DestroyFieldOnArena(void* holder);

  LazyField field_;
};

}  // namespace internal
}  // namespace msg

#endif  // MSG_INTERNAL_LAZY_MESSAGE_EXTENSION_H_
