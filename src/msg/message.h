// Message: the base of every message that carries a descriptor and a reflection object, and
// MessageFactory, which maps a message type to its prototype (the default instance).
//
// A Message's unknown fields are an UnknownFieldSet in the container behind its metadata word.
// GetMetadata is the one way to its (descriptor, reflection) pair; for generated classes it runs
// the descriptor assignment of the class's file first (generated_message_reflection.h).
//
// The generated factory is process-wide: files register during static initialisation, types on
// the first GetPrototype of any type of their file; lookups of registered types are safe from any
// thread.
#ifndef MSG_MESSAGE_H_
#define MSG_MESSAGE_H_

#include <cstddef>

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
  // The message type's descriptor and reflection object.
  virtual Metadata GetMetadata() const = 0;
  // The memory this message holds, itself included (through reflection).
  virtual size_t SpaceUsedLong() const;

  const Descriptor* GetDescriptor() const { return GetMetadata().descriptor; }
  const Reflection* GetReflection() const { return GetMetadata().reflection; }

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
