// Message: the base of every message that carries a descriptor and a reflection object, and
// MessageFactory, which maps a message type to its prototype (the default instance).
//
// A Message's unknown fields are an UnknownFieldSet in the container behind its metadata word.
// GetMetadata is the one way to its (descriptor, reflection) pair; for generated classes it runs
// the descriptor assignment of the class's file first (generated_message_reflection.h).
//
// Message supplies, once for all types, what can be done through the descriptor and reflection:
// clearing, the required-field checks and their texts, merge and copy, parsing (through the
// reflection's parse table), serialization and size (WireFormat). Generated classes replace most
// of it with their own code and name their generated merge in their ClassData, which MergeFrom
// and CopyFrom use when both messages are of the same generated class; any other pair of
// messages of one type (a generated and a hand-laid one, say) merges through reflection.
//
// The generated factory is process-wide: files register during static initialisation, types on
// the first GetPrototype of any type of their file; lookups of registered types are safe from any
// thread.
#ifndef MSG_MESSAGE_H_
#define MSG_MESSAGE_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "msg/internal/cached_size.h"
#include "msg/message_lite.h"
#include "msg/unknown_field_set.h"

namespace msg {

class Descriptor;
class Reflection;

namespace internal {
struct DescriptorTable;
}  // namespace internal

// One message type's descriptor and reflection; both null until its file is assigned.
struct Metadata {
  const Descriptor* descriptor;
  const Reflection* reflection;
};

class Message : public MessageLite {
 public:
  // What a generated class's GetClassData returns: its copy (CopyWithSourceCheck) and its
  // generated merge, each called with (destination, source).
  struct ClassData {
    void (*copy_to_from)(Message& to, const Message& from);
    void (*merge_to_from)(Message& to, const Message& from);
  };

  // The full name of the type.
  std::string GetTypeName() const override;
  void Clear() override;
  bool IsInitialized() const override;
  // The paths of the missing required fields, joined with ", ".
  std::string InitializationErrorString() const override;
  // `other` must be a Message of this type.
  void CheckTypeAndMergeFrom(const MessageLite& other) override;
  // Computes the size, stores it through SetCachedSize (truncated to int) and returns it.
  size_t ByteSizeLong() const override;
  const char* _InternalParse(const char* ptr, internal::ParseContext* ctx) override;
  uint8_t* _InternalSerialize(uint8_t* ptr, io::EpsCopyOutputStream* stream) const override;

  // Merges `from`, a message of the same type: through the class's generated merge when both
  // have the same class data, else through reflection.
  virtual void MergeFrom(const Message& from);
  // The memory this message holds, itself included (through reflection).
  virtual size_t SpaceUsedLong() const;
  // Every concrete class stores its cached size; this default ends the process.
  virtual void SetCachedSize(int size) const;
  // The message type's descriptor and reflection object.
  virtual Metadata GetMetadata() const = 0;
  // The class data of a generated class; null for others.
  virtual const ClassData* GetClassData() const;

  // Replaces this message's contents with a copy of `from` (of the same type); nothing when
  // `from` is this message.
  void CopyFrom(const Message& from);
  // The copy of every generated class's class data: to.Clear(), then to's generated merge.
  static void CopyWithSourceCheck(Message& to, const Message& from);
  // Appends the paths of the missing required fields to `errors`.
  void FindInitializationErrors(std::vector<std::string>* errors) const;

  // Adds the encoded size of the unknown fields to `total`, stores the sum in `cached_size` and
  // returns it.
  size_t ComputeUnknownFieldsSize(size_t total, internal::CachedSize* cached_size) const;
  // ComputeUnknownFieldsSize when the message has an unknown-field container; else stores and
  // returns `total`. Generated sizing ends with it.
  size_t MaybeComputeUnknownFieldsSize(size_t total, internal::CachedSize* cached_size) const;

  const Descriptor* GetDescriptor() const { return GetMetadata().descriptor; }
  const Reflection* GetReflection() const { return GetMetadata().reflection; }
  // The fields on one line in the text format, any-messages expanded; the debug switches decide
  // the markers and redaction.
  std::string ShortDebugString() const;

  const UnknownFieldSet& unknown_fields() const {
    return _internal_metadata_.unknown_fields<UnknownFieldSet>(UnknownFieldSet::default_instance());
  }
  UnknownFieldSet* mutable_unknown_fields() {
    return _internal_metadata_.mutable_unknown_fields<UnknownFieldSet>();
  }

 protected:
  Message() = default;
  explicit Message(Arena* arena) : MessageLite(arena) {}
  // Frees a heap container of unknown fields; every concrete class's destructor calls it.
  void DeleteUnknownFields() { _internal_metadata_.DeleteOutOfLineHelper<UnknownFieldSet>(); }
};

namespace internal {

// The operations of repeated message fields on elements of any Message type.
struct GenericTypeHandler {
  // A new message of the prototype's type on `arena` (the heap for null).
  static Message* NewFromPrototype(const Message* prototype, Arena* arena) {
    return static_cast<Message*>(prototype->New(arena));
  }
  static Arena* GetOwningArena(const Message* message) { return message->GetArena(); }
};

}  // namespace internal

class MessageFactory {
 public:
  MessageFactory() = default;
  MessageFactory(const MessageFactory&) = delete;
  MessageFactory& operator=(const MessageFactory&) = delete;
  virtual ~MessageFactory() = default;

  // The prototype of `type`, or null when this factory cannot make one.
  virtual const Message* GetPrototype(const Descriptor* type) = 0;

  // The process-wide factory of generated messages.
  static MessageFactory* generated_factory();
  // Records a generated file's table under its file name (static initialisation only). A second
  // table of the same name ends the process.
  static void InternalRegisterGeneratedFile(const internal::DescriptorTable* table);
  // Records (type, prototype); the caller holds the generated factory's registration mutex.
  static void InternalRegisterGeneratedMessage(const Descriptor* type, const Message* prototype);
};

}  // namespace msg

#endif  // MSG_MESSAGE_H_
