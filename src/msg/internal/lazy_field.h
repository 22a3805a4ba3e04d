// LazyField: a sub-message field kept as its wire bytes until the message is first asked for.
//
// The state word holds a message pointer (8-byte aligned, possibly null) in its upper bits and
// one of the six states below in its low three bits. The const accessors (GetByPrototype,
// IsEagerSerializeSafe, IsInitialized) may run on several threads at once: each thread that
// finds the field unparsed parses its own copy and one compare-and-swap publishes a single
// result; a heap field deletes the losing copy. Every other operation needs exclusive access.
// A field on an arena never deletes a message; a heap field deletes the message it replaces or
// drops, but not the one it holds when destroyed (its owner does that).
#ifndef MSG_INTERNAL_LAZY_FIELD_H_
#define MSG_INTERNAL_LAZY_FIELD_H_

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "core/strings/cord.h"

namespace msg {

class Arena;
class Descriptor;
class MessageFactory;
class MessageLite;

namespace io {
class EpsCopyOutputStream;
}

namespace internal {

class ParseContext;

class LazyField {
 public:
  enum State : uintptr_t {
    kUnparsed = 0,                   // the bytes hold the value
    kUnparsedMaybeUninitialized = 1,  // as above; required fields may be missing
    kParsed = 2,                     // the message holds the value
    kParsedMaybeUninitialized = 3,    // as above, parsed from bytes of state 1
    kCleared = 4,                    // no value; a message, if any, is cleared and kept
    kParseError = 5,                 // the message holds what parsed before the error
  };

  // 0 merges into the message; any other value lets a field without a message object take a
  // merged message as bytes.
  using MergeFromDestination = int;

  LazyField() = default;
  // A field that starts parsed without a message, as a new lazily held extension does.
  struct StartParsed {};
  explicit LazyField(StartParsed) : word_(kParsed) {}
  LazyField(const LazyField&) = delete;
  LazyField& operator=(const LazyField&) = delete;

  // The message, or `prototype` when the field holds none; parses on first use.
  const MessageLite& GetByPrototype(const MessageLite* prototype, Arena* arena,
                                    ParseContext* ctx = nullptr) const;
  MessageLite* MutableByPrototype(const MessageLite* prototype, Arena* arena,
                                  ParseContext* ctx = nullptr);
  // A message the caller owns (a heap copy when the field is on an arena); null when the
  // field's value is a message it never made.
  MessageLite* ReleaseByPrototype(const MessageLite* prototype, Arena* arena);
  MessageLite* UnsafeArenaReleaseByPrototype(const MessageLite* prototype, Arena* arena);
  void SetAllocated(MessageLite* message, Arena* arena);
  void UnsafeArenaSetAllocated(MessageLite* message, Arena* arena);
  void Clear();

  // Reflection's forms of the three above, for fields of messages with descriptors: the
  // prototype is `factory`'s of `type`. GetDynamic may race with itself like GetByPrototype.
  const MessageLite& GetDynamic(const Descriptor* type, MessageFactory* factory,
                                Arena* arena) const;
  MessageLite* MutableDynamic(const Descriptor* type, MessageFactory* factory, Arena* arena);
  MessageLite* UnsafeArenaReleaseDynamic(const Descriptor* type, MessageFactory* factory,
                                         Arena* arena);
  // The memory of the held bytes (0 when they are inline) and, once parsed, of the message.
  size_t SpaceUsedExcludingSelfLong() const;

  void MergeFrom(const MessageLite* prototype, const LazyField& other, Arena* arena);
  bool MergeFromCord(const MessageLite* prototype, const core::Cord& bytes, Arena* arena);
  void MergeFromMessage(const MessageLite& message, Arena* arena,
                        MergeFromDestination destination);
  void MergeMaybeUninitializedState(const LazyField& other);
  static void InternalSwap(LazyField* a, LazyField* b);

  bool IsInitialized(const MessageLite* prototype, Arena* arena) const;
  bool IsEagerSerializeSafe(const MessageLite* prototype, Arena* arena) const;

  // Writes the field with its tag and length prefix.
  uint8_t* InternalWrite(const MessageLite* prototype, int number, uint8_t* ptr,
                         io::EpsCopyOutputStream* stream) const;
  // Payload plus its length prefix, and payload alone.
  size_t ByteSizeLong() const;
  size_t MessageByteSizeLong() const;

  // Parses the held bytes into `message`, inheriting depth and flags from `outer` (may be
  // null); true when the bytes parsed to their end.
  bool ParseWithOuterContext(MessageLite* message, ParseContext* outer) const;
  // The rate-limited INFO record of a failed parse of held bytes.
  static void LogParseError(const MessageLite* message);

  // The parser's read of one occurrence of the field: `ptr` is at the field's bytes with
  // their limit pushed. `verify` is 1 when a verify function for the bytes is in the context.
  const char* _InternalParse(const MessageLite* prototype, Arena* arena, int verify,
                             const char* ptr, ParseContext* ctx);
  const char* _InternalParseVerify(const MessageLite* prototype, Arena* arena, int verify,
                                   const char* ptr, ParseContext* ctx);

  State state() const { return TagOf(word_.load(std::memory_order_acquire)); }
  // The message object the field holds (possibly an old one kept for reuse), or null.
  MessageLite* message() const { return MessageOf(word_.load(std::memory_order_acquire)); }
  const core::Cord& bytes() const { return bytes_; }
  bool IsMaybeUninitialized() const;

 private:
  static constexpr uintptr_t kTagMask = 7;
  static State TagOf(uintptr_t word) { return static_cast<State>(word & kTagMask); }
  static MessageLite* MessageOf(uintptr_t word) {
    return reinterpret_cast<MessageLite*>(word & ~kTagMask);
  }
  static uintptr_t Pack(const MessageLite* message, State state) {
    return reinterpret_cast<uintptr_t>(message) | state;
  }
  void Store(MessageLite* message, State state) {
    word_.store(Pack(message, state), std::memory_order_release);
  }
  // Parses a new message from the held bytes for the word `seen` (states 0 and 1) and
  // publishes it by compare-and-swap; returns the word in place afterwards.
  uintptr_t ParseAndPublish(uintptr_t seen, const MessageLite* prototype, Arena* arena,
                            ParseContext* ctx) const;
  // Makes the field parsed for modification: any held bytes of state 0 or 1 are parsed into
  // the held message (cleared first) or a new one, the bytes dropped, state 2 stored.
  MessageLite* TakeParsed(const MessageLite* prototype, Arena* arena, ParseContext* ctx);

  // A new field has no value: cleared, without a message.
  mutable std::atomic<uintptr_t> word_{kCleared};
  core::Cord bytes_;
};

}  // namespace internal
}  // namespace msg

#endif  // MSG_INTERNAL_LAZY_FIELD_H_
