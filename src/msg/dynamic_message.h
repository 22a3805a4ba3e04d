// DynamicMessageFactory: message objects for types known only through their descriptors. For each
// type the factory lays out an object at run time, builds a prototype (the type's default
// instance) and a Reflection over that layout; messages of the type are made from the prototype
// with New. Everything a message does beyond construction, destruction and its metadata is the
// Message base's, through reflection. Every descriptor gets a dynamic type, compiled-in ones
// included: the factory never hands out generated classes.
//
// Layout of a message object, offsets from its start: the DynamicMessage object, the has-bit
// words (one bit per field with a has-bit, in declaration order), one 32-bit case word per real
// oneof, the ExtensionSet (types with extension ranges), the storage of every field that is
// neither weak nor in a real oneof (declaration order, each at its storage's alignment), one
// 8-byte slot per real oneof and the weak-field map (types with weak fields). No field is split
// or inlined.
//
// Thread safety: GetPrototype takes the factory's mutex for the whole build of a type and of every
// type it refers to. Prototypes and reflections are immutable once built. Messages may be created
// from several threads; construction takes the mutex only for map fields. Messages must not
// outlive their factory: their reflection and type record belong to it.
#ifndef MSG_DYNAMIC_MESSAGE_H_
#define MSG_DYNAMIC_MESSAGE_H_

#include <cstdint>
#include <memory>

#include "core/container/flat_hash_map.h"
#include "core/synchronization/mutex.h"
#include "msg/message.h"

namespace msg {

class Descriptor;
class DescriptorPool;
class DynamicMessage;

class DynamicMessageFactory : public MessageFactory {
 public:
  // One per type: the layout, the schema arrays, the reflection and the prototype.
  struct TypeInfo;

  DynamicMessageFactory();
  ~DynamicMessageFactory() override;

  // The prototype of `type`, built with its layout on the first request. Read-only.
  const Message* GetPrototype(const Descriptor* type) override;

 private:
  friend class DynamicMessage;

  // GetPrototype with `prototypes_mutex_` held: the type's prototype, its record built first
  // when there is none (and recorded before anything else, so that a type reaching itself
  // finds it).
  const Message* GetPrototypeNoLock(const Descriptor* type);

  core::flat_hash_map<const Descriptor*, std::unique_ptr<TypeInfo>> prototypes_;
  core::Mutex prototypes_mutex_;
};

}  // namespace msg

#endif  // MSG_DYNAMIC_MESSAGE_H_
