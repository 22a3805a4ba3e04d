// Reflection of sub-message fields (plain pointers, lazy fields, oneof members, repeated
// elements, extensions) with their arena ownership, the oneof queries and the default instances
// of sub-message types.
#include <cstdint>

#include "core/log/check.h"
#include "msg/arena.h"
#include "msg/descriptor.h"
#include "msg/internal/extension_set.h"
#include "msg/internal/lazy_field.h"
#include "msg/internal/tc_parser.h"
#include "msg/internal/weak_field_map.h"
#include "msg/map_field.h"
#include "msg/reflection.h"
#include "msg/repeated_ptr_field.h"
#include "net/msg/proto/descriptor.msg.h"

namespace msg {

namespace {

// The label rule is tested before the value type, so a repeated message field passed to a singular
// method is reported for its label. The method text goes into the report as given: both
// SetAllocatedMessage and UnsafeArenaSetAllocatedMessage appear there as "SetAllocatedMessage".
[[gnu::always_inline]] inline void CheckMessageAccess(const Reflection& reflection,
                                                      const FieldDescriptor* field,
                                                      const char* method,
                                                      internal::FieldLabelRule rule) {
  internal::CheckReflectionField(reflection, field, method, rule);
  if (field->cpp_type() != FieldDescriptor::CPPTYPE_MESSAGE) [[unlikely]] {
    internal::ReportReflectionUsageTypeError(reflection.descriptor(), field, method,
                                             FieldDescriptor::CPPTYPE_MESSAGE);
  }
}

// The cast relies on both enumerations giving a field type the same number. The extension set
// takes the number in this form when it stores a sub-message.
internal::FieldType MessageFieldType(const FieldDescriptor* field) {
  return static_cast<internal::FieldType>(field->type());
}

// A message field's offset word: the byte offset without the split flag and the lazy flag.
constexpr uint32_t kMessageOffsetMask = 0x7FFFFFFE;

// Deletes a heap message handed to an arena, when the arena is reset or destroyed.
void DeleteHandedMessage(void* message) { delete static_cast<MessageLite*>(message); }

}  // namespace

// Gives the shared, read-only instance that stands for an unset sub-message and that New is called
// on to make a real one. With the generated factory the answer is cached in the field descriptor,
// so a second call needs no factory lookup.
const Message* Reflection::GetDefaultMessageInstance(const FieldDescriptor* field) const {
  if (message_factory_ == MessageFactory::generated_factory()) {
    if (const Message* cached = field->cached_default_message(); cached != nullptr) {
      return cached;
    }
    const Message* prototype = message_factory_->GetPrototype(field->message_type());
    field->set_cached_default_message(prototype);
    return prototype;
  }
  // These four kinds have no plain Message pointer of their own at the field's offset: an
  // extension is in the extension set, a weak field in the weak-field map, a lazy field is a
  // LazyField object, and oneof members share storage. They go straight to the factory.
  if (!field->is_extension() && !field->options().weak() && !IsLazyField(field) &&
      field->real_containing_oneof() == nullptr) {
    // A dynamic factory links its default instances through their own slots.
    const Message* linked = GetRaw<const Message*>(*schema_.default_instance, field);
    if (linked != nullptr) return linked;
  }
  return message_factory_->GetPrototype(field->message_type());
}

// Gives the LazyField of a oneof member, switching the oneof to that member if another one or none
// is set. A lazy oneof member is stored as a pointer to a LazyField, while a lazy field outside a
// oneof is a LazyField in place, so the two need different casts throughout this code.
internal::LazyField* Reflection::MutableLazyOneofSlot(Message* message,
                                                      const FieldDescriptor* field) const {
  const OneofDescriptor* oneof = field->real_containing_oneof();
  if (!HasOneofField(*message, field)) {
    // The old member goes first, because MutableField records the new member as the set one. In
    // the other order ClearRealOneof would take the old member's bytes for a LazyField pointer.
    ClearRealOneof(message, oneof);
    *static_cast<internal::LazyField**>(MutableField(message, field)) =
        internal::NewOneofLazyField(message->GetArena());
  }
  return *MutableRaw<internal::LazyField*>(message, field);
}

// Reads without creating anything for an unset plain, weak or oneof field: the shared default
// instance is returned instead. The factory argument reaches just extensions and lazy fields; the
// other kinds take their default from message_factory_.
const Message& Reflection::GetMessage(const Message& message, const FieldDescriptor* field,
                                      MessageFactory* factory) const {
  CheckMessageAccess(*this, field, "GetMessage", internal::FieldLabelRule::kSingular);
  if (factory == nullptr) factory = message_factory_;
  if (field->is_extension()) {
    return GetExtensionSet(message).GetMessage(field->number(), field->message_type(), factory);
  }
  const OneofDescriptor* oneof = field->real_containing_oneof();
  // The case is tested before the slot is read, since the slot of an unset member may hold the
  // value of another member, such as a string.
  if (oneof != nullptr && !HasOneofField(message, field)) {
    return *GetDefaultMessageInstance(field);
  }
  if (IsLazyField(field)) {
    const internal::LazyField* lazy = oneof != nullptr
                                          ? GetRaw<const internal::LazyField*>(message, field)
                                          : &GetRaw<internal::LazyField>(message, field);
    // A read may parse here: bytes kept unparsed become a message on the first call, built with
    // this factory and the message's arena, and later calls return that same object.
    return static_cast<const Message&>(
        lazy->GetDynamic(field->message_type(), factory, message.GetArena()));
  }
  if (field->options().weak()) {
    const Message* sub = GetWeakFieldMap(message).Get(field);
    return sub != nullptr ? *sub : *GetDefaultMessageInstance(field);
  }
  // The pointer alone decides, not the presence bit. A null slot gives the default instance.
  const Message* sub = GetRaw<const Message*>(message, field);
  return sub != nullptr ? *sub : *GetDefaultMessageInstance(field);
}

// Returns the field's own sub-message, creating it on the message's arena if there is none, and
// leaves the field present. The steps test the kinds in the order extension, lazy, weak, oneof,
// plain, because each kind keeps its sub-message in a different place.
Message* Reflection::MutableMessage(Message* message, const FieldDescriptor* field,
                                    MessageFactory* factory) const {
  CheckMessageAccess(*this, field, "MutableMessage", internal::FieldLabelRule::kSingular);
  if (factory == nullptr) factory = message_factory_;
  if (field->is_extension()) {
    return MutableExtensionSet(message)->MutableMessage(field, factory);
  }
  Arena* arena = message->GetArena();
  const OneofDescriptor* oneof = field->real_containing_oneof();
  if (IsLazyField(field)) {
    internal::LazyField* lazy = oneof != nullptr
                                    ? MutableLazyOneofSlot(message, field)
                                    : static_cast<internal::LazyField*>(MutableField(message, field));
    return static_cast<Message*>(lazy->MutableDynamic(field->message_type(), factory, arena));
  }
  if (field->options().weak()) {
    // The map hands out the address of the entry's pointer, so storing the new message through it
    // is enough to fill the entry.
    Message** slot = MutableWeakFieldMap(message)->MutableSlot(field);
    if (*slot == nullptr) {
      *slot = static_cast<Message*>(GetDefaultMessageInstance(field)->New(arena));
    }
    return *slot;
  }
  if (oneof != nullptr && !HasOneofField(*message, field)) {
    // Frees what the oneof held and only then lets MutableField switch the case. After the clear
    // the slot's old content means nothing, so it is overwritten without being looked at.
    ClearRealOneof(message, oneof);
    auto** slot = static_cast<Message**>(MutableField(message, field));
    *slot = static_cast<Message*>(GetDefaultMessageInstance(field)->New(arena));
    return *slot;
  }
  // MutableField marks the field present even when the slot already holds a sub-message, so a kept
  // but cleared object becomes visible again without a new allocation.
  auto** slot = static_cast<Message**>(MutableField(message, field));
  if (*slot == nullptr) *slot = static_cast<Message*>(GetDefaultMessageInstance(field)->New(arena));
  return *slot;
}

// Stores the pointer as it is and compares no arenas. The caller must see to it that the
// sub-message lives as long as the message: on the same arena, on the heap for a heap message, or
// registered with the arena as SetAllocatedMessage does. Null clears the field.
void Reflection::UnsafeArenaSetAllocatedMessage(Message* message, Message* sub_message,
                                                const FieldDescriptor* field) const {
  CheckMessageAccess(*this, field, "SetAllocatedMessage", internal::FieldLabelRule::kSingular);
  if (field->options().weak() && !field->is_extension()) {
    MutableWeakFieldMap(message)->UnsafeArenaSetAllocated(sub_message, field);
    return;
  }
  if (field->is_extension()) {
    MutableExtensionSet(message)->UnsafeArenaSetAllocatedMessage(
        field->number(), MessageFieldType(field), field, sub_message);
    return;
  }
  Arena* arena = message->GetArena();
  const OneofDescriptor* oneof = field->real_containing_oneof();
  if (oneof != nullptr) {
    // Null empties the oneof whichever member it holds, not just when this field is the one set.
    if (sub_message == nullptr) {
      ClearRealOneof(message, oneof);
      return;
    }
    if (IsLazyField(field)) {
      MutableLazyOneofSlot(message, field)->UnsafeArenaSetAllocated(sub_message, arena);
      return;
    }
    // The member already held is kept, not freed and then stored again.
    if (HasOneofField(*message, field) && *MutableRaw<Message*>(message, field) == sub_message) {
      return;
    }
    ClearRealOneof(message, oneof);
    *static_cast<Message**>(MutableField(message, field)) = sub_message;
    return;
  }
  // Presence follows the pointer, and is updated before the slot so that the early return below
  // still marks a kept sub-message present.
  if (sub_message != nullptr) {
    SetBit(message, field);
  } else {
    ClearBit(message, field);
  }
  if (IsLazyField(field)) {
    MutableRaw<internal::LazyField>(message, field)->UnsafeArenaSetAllocated(sub_message, arena);
    return;
  }
  Message** slot = MutableRaw<Message*>(message, field);
  // The sub-message the field already holds is only marked present: freeing it first would
  // leave the field pointing at freed memory.
  if (*slot == sub_message) return;
  // Only a message outside an arena owns its old sub-message and deletes it. On an arena the old
  // one stays until the arena ends.
  if (arena == nullptr) delete *slot;
  *slot = sub_message;
}

// Chooses by where the two objects live: same arena or both on the heap, the pointer is stored;
// heap sub-message into an arena message, the arena takes over its deletion; sub-message from a
// different arena, its content is copied.
void Reflection::SetAllocatedMessage(Message* message, Message* sub_message,
                                     const FieldDescriptor* field) const {
  if (sub_message == nullptr || sub_message->GetArena() == message->GetArena()) {
    UnsafeArenaSetAllocatedMessage(message, sub_message, field);
    return;
  }
  if (sub_message->GetArena() == nullptr) {
    // The message's arena cannot be null here: the two arenas differ and the sub-message's is
    // null. The cleanup is what frees the sub-message later, because a message on an arena does
    // not delete the sub-messages it holds.
    message->GetArena()->AddCleanup(sub_message, &DeleteHandedMessage);
    UnsafeArenaSetAllocatedMessage(message, sub_message, field);
    return;
  }
  // On another arena: the field gets a copy and the given message stays with its arena.
  Message* copy = MutableMessage(message, field);
  // MutableMessage may return a sub-message with old content. Without the clear, the merge would
  // keep old fields that the new message leaves unset and append to old repeated fields.
  copy->Clear();
  copy->CheckTypeAndMergeFrom(*sub_message);
}

// Takes the sub-message out and leaves the field unset. For a heap message the caller then owns
// the result and deletes it; on an arena no copy is made, so the result still depends on that
// arena. Null means that nothing was held.
Message* Reflection::UnsafeArenaReleaseMessage(Message* message, const FieldDescriptor* field,
                                               MessageFactory* factory) const {
  CheckMessageAccess(*this, field, "ReleaseMessage", internal::FieldLabelRule::kSingular);
  if (factory == nullptr) factory = message_factory_;
  if (field->is_extension()) {
    return MutableExtensionSet(message)->UnsafeArenaReleaseMessage(field, factory);
  }
  // A weak field is held in the weak-field map, never in a slot of its own: its entry is taken
  // out of the map.
  if (field->options().weak()) return MutableWeakFieldMap(message)->Release(field);
  const OneofDescriptor* oneof = field->real_containing_oneof();
  if (oneof == nullptr) ClearBit(message, field);
  const bool lazy = IsLazyField(field);
  if (oneof != nullptr) {
    // A member that is not set returns null and leaves the oneof alone, so the member that is set
    // keeps its value.
    if (!HasOneofField(*message, field)) return nullptr;
    if (lazy) {
      // The message is taken out of the LazyField before ClearRealOneof disposes of that LazyField
      // and resets the case. Clearing first would destroy the message to be returned.
      auto* released = static_cast<Message*>(
          (*MutableRaw<internal::LazyField*>(message, field))
              ->UnsafeArenaReleaseDynamic(field->message_type(), factory, message->GetArena()));
      ClearRealOneof(message, oneof);
      return released;
    }
    *MutableOneofCase(message, oneof) = 0;
  } else if (lazy) {
    return static_cast<Message*>(
        MutableRaw<internal::LazyField>(message, field)
            ->UnsafeArenaReleaseDynamic(field->message_type(), factory, message->GetArena()));
  }
  // For a oneof member the case is already zero at this point. ClearRealOneof is not used on this
  // path, since on the heap it would free the message being handed out.
  Message** slot = MutableRaw<Message*>(message, field);
  Message* released = *slot;
  *slot = nullptr;
  return released;
}

const Message& Reflection::GetRepeatedMessage(const Message& message,
                                              const FieldDescriptor* field, int index) const {
  const char* kMethod = "GetRepeatedMessage";
  CheckMessageAccess(*this, field, kMethod, internal::FieldLabelRule::kRepeated);
  if (field->is_extension()) {
    return static_cast<const Message&>(
        GetExtensionSet(message).GetRepeatedMessage(field->number(), index));
  }
  // A map field answers from its entries, rebuilt from the map when the map is newer.
  const auto& elements = field->is_map()
                             ? GetRaw<internal::MapFieldBase>(message, field).GetRepeatedField()
                             : GetRaw<RepeatedPtrField<MessageLite>>(message, field);
  // The unsigned comparison covers both ends at once: index -1 becomes 4294967295, which is not
  // below any size, so negative and too large indexes are both reported.
  if (static_cast<unsigned>(index) >= static_cast<unsigned>(elements.size())) {
    internal::ReportReflectionUsageError(descriptor_, field, kMethod,
                                         "Index is outside the repeated field.");
  }
  return static_cast<const Message&>(elements.Get(index));
}

Message* Reflection::AddMessage(Message* message, const FieldDescriptor* field,
                                MessageFactory* factory) const {
  // The common case: a field known to be a plain repeated message field in place (not split,
  // not a map) that kept a cleared element, which is reused. Everything else, and the usage
  // checks of a field not yet known, is AddMessageSlow's.
  if (int index; FitsFastPath(field, kFastAddMessage, &index)) [[likely]] {
    // The mask drops the top and the bottom bit of the word: 0x80000041 would give the byte offset
    // 0x40. The pointer is built from the message itself, which holds because split fields are not
    // noted for this path.
    auto* elements = reinterpret_cast<RepeatedPtrField<MessageLite>*>(
        reinterpret_cast<char*>(message) + (schema_.offsets[index] & kMessageOffsetMask));
    if (MessageLite* cleared = elements->AddFromCleared(); cleared != nullptr) [[likely]] {
      return static_cast<Message*>(cleared);
    }
  }
  return AddMessageSlow(message, field, factory);
}

// Handles each kind of repeated message field and runs the usage checks. Once a field passes them
// and turns out to be plain and in place, it is noted so that later calls can try the short path
// in AddMessage first.
Message* Reflection::AddMessageSlow(Message* message, const FieldDescriptor* field,
                                    MessageFactory* factory) const {
  CheckMessageAccess(*this, field, "AddMessage", internal::FieldLabelRule::kRepeated);
  if (factory == nullptr) factory = message_factory_;
  if (field->is_extension()) {
    return MutableExtensionSet(message)->AddMessage(field, factory);
  }
  if (field->is_map()) [[unlikely]] {
    // The new entry goes to the entries, which become the newer view.
    return static_cast<Message*>(
        MutableRaw<internal::MapFieldBase>(message, field)->MutableRepeatedField()->Add(
            *factory->GetPrototype(field->message_type())));
  }
  // Repeated fields are never oneof members: one offset word, split-aware.
  const uint32_t word = schema_.offsets[FieldIndex(field)];
  char* base = reinterpret_cast<char*>(message);
  // The pointer to the split part is read after PrepareSplitMessageForWrite, so the element goes
  // into the block that this call leaves in place for writing.
  if ((word & internal::ReflectionSchema::kSplitFlag) != 0 && schema_.IsSplit()) {
    PrepareSplitMessageForWrite(message);
    base = *reinterpret_cast<char**>(base + schema_.split_offset);
  } else if ((word & internal::ReflectionSchema::kSplitFlag) == 0) {
    // Reached only after the checks and past the extension and map branches, which is what lets
    // AddMessage skip them. A word with the split flag is not noted, even when the schema is not
    // split.
    NoteFastPath(field, kFastAddMessage);
  }
  auto* elements =
      reinterpret_cast<RepeatedPtrField<MessageLite>*>(base + (word & kMessageOffsetMask));
  if (MessageLite* cleared = elements->AddFromCleared(); cleared != nullptr) {
    return static_cast<Message*>(cleared);
  }
  // The first element's type carries over (a dynamic element type stays dynamic).
  const MessageLite* prototype = elements->size() > 0
                                     ? &elements->Get(0)
                                     : factory->GetPrototype(field->message_type());
  return static_cast<Message*>(elements->Add(*prototype));
}

// Gives the LazyField itself without parsing it, so its state and held bytes can be inspected. A
// field that is not lazy ends the process at the CHECK, before its storage is read as a LazyField.
const internal::LazyField* Reflection::GetLazyField(const Message& message,
                                                    const FieldDescriptor* field) const {
  CheckMessageAccess(*this, field, "GetLazyField", internal::FieldLabelRule::kSingular);
  CHECK(IsLazyField(field));
  if (field->real_containing_oneof() != nullptr) {
    return GetRaw<const internal::LazyField*>(message, field);
  }
  return &GetRaw<internal::LazyField>(message, field);
}

internal::LazyField* Reflection::MutableLazyField(Message* message,
                                                  const FieldDescriptor* field) const {
  CheckMessageAccess(*this, field, "MutableLazyField", internal::FieldLabelRule::kSingular);
  // Oneof members are refused because their slot holds a pointer to a LazyField, so the cast below
  // would be wrong for them. MutableField also marks the field present.
  CHECK(IsLazyField(field) && field->real_containing_oneof() == nullptr && !field->is_extension());
  return static_cast<internal::LazyField*>(MutableField(message, field));
}

// ---- Oneofs. ----

void Reflection::ClearOneof(Message* message, const OneofDescriptor* oneof) const {
  // A synthetic oneof wraps a single field whose presence is tracked as for an ordinary field. It
  // has no case to reset, so the work goes to that field here and in the two queries below.
  if (oneof->is_synthetic()) {
    ClearField(message, oneof->field(0));
    return;
  }
  ClearRealOneof(message, oneof);
}

bool Reflection::HasOneof(const Message& message, const OneofDescriptor* oneof) const {
  if (oneof->is_synthetic()) return HasField(message, oneof->field(0));
  return GetOneofCase(message, oneof) != 0;
}

const FieldDescriptor* Reflection::GetOneofFieldDescriptor(const Message& message,
                                                           const OneofDescriptor* oneof) const {
  if (oneof->is_synthetic()) {
    const FieldDescriptor* member = oneof->field(0);
    return HasField(message, member) ? member : nullptr;
  }
  // The case is the field number of the member that is set, with 0 for none. A case of 10, for
  // example, is looked up as field number 10 of this type.
  const uint32_t number = GetOneofCase(message, oneof);
  if (number == 0) return nullptr;
  return descriptor_->FindFieldByNumber(static_cast<int>(number));
}

const FieldDescriptor* Reflection::FindKnownExtensionByNumber(int number) const {
  // A type without an extension set cannot hold extensions, so the pool is not asked.
  if (!schema_.HasExtensionSet()) return nullptr;
  return descriptor_pool_->FindExtensionByNumber(descriptor_, number);
}

}  // namespace msg
