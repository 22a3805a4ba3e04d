// Dynamic message types: the layout computed per type, the message object over it, and the
// factory that owns the type records.
#include "msg/dynamic_message.h"

#include <atomic>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "core/log/check.h"
#include "core/log/log.h"
#include "core/strings/cord.h"
#include "msg/arena.h"
#include "msg/descriptor.h"
#include "msg/internal/arena_cleanup.h"
#include "msg/internal/arena_string_ptr.h"
#include "msg/internal/extension_set.h"
#include "msg/internal/lazy_field.h"
#include "msg/internal/string_piece_field.h"
#include "msg/internal/weak_field_map.h"
#include "msg/map_field.h"
#include "msg/reflection.h"
#include "msg/repeated_field.h"
#include "msg/repeated_ptr_field.h"
#include "net/msg/proto/descriptor.msg.h"

namespace msg {

// The storage kinds of a field outside a real oneof.
enum class DynamicStorage {
  kBool,
  // Singular int32, uint32, float and enum fields share this kind because construction just copies
  // four bytes. Their repeated forms are split by element type, since the container must be
  // constructed and destroyed as the same RepeatedField type.
  k32,
  k64,
  kString,
  kCord,
  kStringPiece,
  kLazy,
  kMessage,
  kRepeated32,
  kRepeated64,
  kRepeatedBool,
  kRepeatedFloat,
  kRepeatedDouble,
  kRepeatedUInt32,
  kRepeatedUInt64,
  kRepeatedInt64,
  kRepeatedString,
  kRepeatedCord,
  kRepeatedStringPiece,
  kRepeatedMessage,
  kMap,
  // Result for a C++ type or ctype that matches no case. It takes no bytes in the layout, and
  // construction and destruction pass over it.
  kUnknown,
};

// One field stored in the message itself (neither weak nor in a real oneof), as construction
// and destruction need it: decided once per type.
struct DynamicFieldSlot {
  // Bytes from the start of the message object, already rounded up to the alignment of the storage
  // kind.
  uint32_t offset;
  DynamicStorage storage;
  // The declared default of a scalar, bool or enum, in the field's own width.
  uint64_t default_bits;
  // Not owned. Construction goes back to it for what default_bits cannot hold: the default text of
  // cord and string piece fields, and the entry type of a map.
  const FieldDescriptor* field;
};

namespace {

// The offset word of weak fields and real-oneof members: never read as an offset.
constexpr uint32_t kDynamicUnusedOffsetWord = 0x40000000u;
// Fills has_bit_indices for fields without a has bit, so that index 0 can mean the first bit.
constexpr uint32_t kDynamicNoHasbit = 0xFFFFFFFFu;
// Tells the reflection schema that a part is absent. The type record marks the same thing with -1
// in its signed offsets.
constexpr uint32_t kDynamicNone = 0xFFFFFFFFu;
constexpr size_t kDynamicWordAlign = 8;
// Each real oneof gets one slot of this size, shared by its members, because at most one of them
// is set at a time.
constexpr size_t kDynamicOneofSlotBytes = 8;
constexpr int kDynamicHasbitsPerWord = 32;
// What the arrays of a destroyed record are overwritten with.
constexpr int kDynamicDeadByte = 0xCD;

// Rounds n up to a multiple of align, which must not be zero. With align 8, 13 becomes (13 + 7) /
// 8 * 8 = 16, while 16 stays 16.
size_t DynamicAlignTo(size_t n, size_t align) { return (n + align - 1) / align * align; }

// Layout and prototype linking both ask this, and they must agree: a lazy field's place holds a
// LazyField object, so storing a plain message pointer there would overwrite it.
bool IsDynamicLazyField(const FieldDescriptor* field) {
  return field->options().lazy() || field->options().unverified_lazy();
}

// The switch has no default label; a ctype outside the three cases drops out of it and yields
// kUnknown.
DynamicStorage StringStorageOf(const FieldDescriptor* field) {
  switch (field->options().ctype()) {
    case FieldOptions_STRING:
      return field->is_repeated() ? DynamicStorage::kRepeatedString : DynamicStorage::kString;
    case FieldOptions_CORD:
      return field->is_repeated() ? DynamicStorage::kRepeatedCord : DynamicStorage::kCord;
    case FieldOptions_STRING_PIECE:
      return field->is_repeated() ? DynamicStorage::kRepeatedStringPiece
                                  : DynamicStorage::kStringPiece;
  }
  return DynamicStorage::kUnknown;
}

// Maps are looked for among repeated message fields and laziness among singular ones, so a
// repeated message field marked lazy is stored as an ordinary repeated field.
DynamicStorage StorageOf(const FieldDescriptor* field) {
  const bool repeated = field->is_repeated();
  switch (field->cpp_type()) {
    case FieldDescriptor::CPPTYPE_BOOL:
      return repeated ? DynamicStorage::kRepeatedBool : DynamicStorage::kBool;
    case FieldDescriptor::CPPTYPE_INT32:
    case FieldDescriptor::CPPTYPE_ENUM:
      return repeated ? DynamicStorage::kRepeated32 : DynamicStorage::k32;
    case FieldDescriptor::CPPTYPE_UINT32:
      return repeated ? DynamicStorage::kRepeatedUInt32 : DynamicStorage::k32;
    case FieldDescriptor::CPPTYPE_FLOAT:
      return repeated ? DynamicStorage::kRepeatedFloat : DynamicStorage::k32;
    case FieldDescriptor::CPPTYPE_INT64:
      return repeated ? DynamicStorage::kRepeatedInt64 : DynamicStorage::k64;
    case FieldDescriptor::CPPTYPE_UINT64:
      return repeated ? DynamicStorage::kRepeatedUInt64 : DynamicStorage::k64;
    case FieldDescriptor::CPPTYPE_DOUBLE:
      return repeated ? DynamicStorage::kRepeatedDouble : DynamicStorage::k64;
    case FieldDescriptor::CPPTYPE_STRING:
      return StringStorageOf(field);
    case FieldDescriptor::CPPTYPE_MESSAGE:
      if (repeated)
        return field->is_map() ? DynamicStorage::kMap : DynamicStorage::kRepeatedMessage;
      return IsDynamicLazyField(field) ? DynamicStorage::kLazy : DynamicStorage::kMessage;
  }
  return DynamicStorage::kUnknown;
}

struct DynamicSizeAlign {
  size_t size;
  size_t align;
};

template <typename T>
constexpr DynamicSizeAlign SizeAlignOf() {
  return {sizeof(T), alignof(T)};
}

// The type sized here must be the one SharedCtor constructs and the destructor destroys for the
// same kind. If they differ, a field could run into its neighbour or sit at a wrong alignment. A
// new storage kind therefore needs a case in all three switches.
DynamicSizeAlign StorageSizeAlign(DynamicStorage storage) {
  using internal::ArenaStringPtr;
  using internal::DynamicMapField;
  using internal::LazyField;
  using internal::StringPieceField;
  switch (storage) {
    case DynamicStorage::kBool:
      return SizeAlignOf<bool>();
    case DynamicStorage::k32:
      return SizeAlignOf<uint32_t>();
    case DynamicStorage::k64:
      return SizeAlignOf<uint64_t>();
    case DynamicStorage::kString:
      return SizeAlignOf<ArenaStringPtr>();
    case DynamicStorage::kCord:
      return SizeAlignOf<core::Cord>();
    case DynamicStorage::kStringPiece:
      return SizeAlignOf<StringPieceField>();
    case DynamicStorage::kLazy:
      return SizeAlignOf<LazyField>();
    case DynamicStorage::kMessage:
      // Just the pointer lives in the message; the sub-message is a separate object.
      return SizeAlignOf<Message*>();
    case DynamicStorage::kRepeated32:
      return SizeAlignOf<RepeatedField<int32_t>>();
    case DynamicStorage::kRepeatedUInt32:
      return SizeAlignOf<RepeatedField<uint32_t>>();
    case DynamicStorage::kRepeatedFloat:
      return SizeAlignOf<RepeatedField<float>>();
    case DynamicStorage::kRepeated64:
    case DynamicStorage::kRepeatedInt64:
      return SizeAlignOf<RepeatedField<int64_t>>();
    case DynamicStorage::kRepeatedUInt64:
      return SizeAlignOf<RepeatedField<uint64_t>>();
    case DynamicStorage::kRepeatedDouble:
      return SizeAlignOf<RepeatedField<double>>();
    case DynamicStorage::kRepeatedBool:
      return SizeAlignOf<RepeatedField<bool>>();
    case DynamicStorage::kRepeatedString:
      return SizeAlignOf<RepeatedPtrField<std::string>>();
    case DynamicStorage::kRepeatedCord:
      return SizeAlignOf<RepeatedField<core::Cord>>();
    case DynamicStorage::kRepeatedStringPiece:
      return SizeAlignOf<RepeatedPtrField<StringPieceField>>();
    case DynamicStorage::kRepeatedMessage:
      return SizeAlignOf<RepeatedPtrField<MessageLite>>();
    case DynamicStorage::kMap:
      return SizeAlignOf<DynamicMapField>();
    case DynamicStorage::kUnknown:
      break;
  }
  // Alignment 1 rather than 0, because DynamicAlignTo divides by it.
  return {0, 1};
}

// Copies the default's bytes to the front of default_bits, and SharedCtor copies the same number
// back from the front, so the result does not depend on byte order. An int32 default of -1 fills
// the first four bytes with 0xFF and leaves the other four zero; k32 storage then copies exactly
// those first four.
DynamicFieldSlot SlotOf(const FieldDescriptor* field, uint32_t offset) {
  DynamicFieldSlot slot{offset, StorageOf(field), 0, field};
  // Repeated fields start out empty, so their default bits stay zero and unread.
  if (field->is_repeated()) return slot;
  switch (field->cpp_type()) {
    case FieldDescriptor::CPPTYPE_BOOL: {
      const bool v = field->default_value_bool();
      std::memcpy(&slot.default_bits, &v, sizeof(v));
      break;
    }
    case FieldDescriptor::CPPTYPE_INT32: {
      const int32_t v = field->default_value_int32();
      std::memcpy(&slot.default_bits, &v, sizeof(v));
      break;
    }
    case FieldDescriptor::CPPTYPE_UINT32: {
      const uint32_t v = field->default_value_uint32();
      std::memcpy(&slot.default_bits, &v, sizeof(v));
      break;
    }
    case FieldDescriptor::CPPTYPE_FLOAT: {
      const float v = field->default_value_float();
      std::memcpy(&slot.default_bits, &v, sizeof(v));
      break;
    }
    case FieldDescriptor::CPPTYPE_ENUM: {
      // An enum is stored as its number, not as a pointer to the value descriptor, which lets it
      // share the 32-bit path.
      const int32_t v = field->default_value_enum()->number();
      std::memcpy(&slot.default_bits, &v, sizeof(v));
      break;
    }
    case FieldDescriptor::CPPTYPE_INT64: {
      const int64_t v = field->default_value_int64();
      std::memcpy(&slot.default_bits, &v, sizeof(v));
      break;
    }
    case FieldDescriptor::CPPTYPE_UINT64: {
      const uint64_t v = field->default_value_uint64();
      std::memcpy(&slot.default_bits, &v, sizeof(v));
      break;
    }
    case FieldDescriptor::CPPTYPE_DOUBLE: {
      const double v = field->default_value_double();
      std::memcpy(&slot.default_bits, &v, sizeof(v));
      break;
    }
    // String and message fields have no default that fits in the bits; SharedCtor sets up their
    // storage by kind instead.
    default:
      break;
  }
  return slot;
}

}  // namespace

// The record of one message type, built by GetPrototypeNoLock and owned by the factory's map.
// Messages and the reflection schema keep raw pointers into it, so it must stay at one address and
// outlive them; copying is disabled.
struct DynamicMessageFactory::TypeInfo {
  TypeInfo() = default;
  TypeInfo(const TypeInfo&) = delete;
  TypeInfo& operator=(const TypeInfo&) = delete;
  ~TypeInfo();

  // Bytes of a whole message: the C++ object plus the has bits, fields and other parts placed
  // behind it. New allocates this many on the heap and operator delete hands the same number back.
  int32_t size = 0;
  // -1 when no field of the type has a has bit.
  int32_t has_bits_offset = -1;
  // Stays 0 for a type without real oneofs. The loops over the case words then run zero times, so
  // the value is not used as an address there.
  int32_t oneof_case_offset = 0;
  int32_t extensions_offset = -1;
  DynamicMessageFactory* factory = nullptr;
  const DescriptorPool* pool = nullptr;
  const Descriptor* type = nullptr;
  // One entry per field, by field index, followed by one per real oneof. With 3 fields and 1 real
  // oneof, offsets[3] is the place of the oneof's shared slot.
  std::unique_ptr<uint32_t[]> offsets;
  // Null when no field has a has bit, otherwise one entry per field.
  std::unique_ptr<uint32_t[]> has_bit_indices;
  // Null until the prototype has been constructed, because building the reflection needs the
  // prototype's address.
  std::unique_ptr<const Reflection> reflection;
  // Owned; deleted first when the record goes.
  const DynamicMessage* prototype = nullptr;
  int32_t weak_field_map_offset = -1;
  // The fields stored in the message itself, in declaration order.
  std::vector<DynamicFieldSlot> slots;
};

// A message whose fields lie behind the C++ object in the same allocation, at offsets taken from
// the type record. sizeof(DynamicMessage) therefore covers just the header, and the memory must
// come from an allocation of the type's full size.
class DynamicMessage final : public Message {
 public:
  using TypeInfo = DynamicMessageFactory::TypeInfo;

  // A message on the heap, or bound to `arena`. `memory` holds the type's size, zero-filled.
  DynamicMessage(const TypeInfo* type_info, Arena* arena);
  // The prototype: recorded as the type's prototype before anything else.
  DynamicMessage(TypeInfo* type_info, bool lock_factory);
  ~DynamicMessage() override;

  // Frees the whole object, fields included, with the size it was allocated with.
  void operator delete(DynamicMessage* message, std::destroying_delete_t);

  MessageLite* New(Arena* arena) const override;
  // Relaxed order is enough: the number stands alone and no other data is published through it.
  int GetCachedSize() const override { return cached_byte_size_.load(std::memory_order_relaxed); }
  void SetCachedSize(int size) const override {
    cached_byte_size_.store(size, std::memory_order_relaxed);
  }
  Metadata GetMetadata() const override { return {type_info_->type, type_info_->reflection.get()}; }

  // Points the prototype's plain message fields at the prototypes of their types.
  void CrossLinkPrototypes();

  // The offset of the metadata word, the same in every dynamic message.
  uint32_t MetadataOffset() const {
    // Measured on a live object, since the word belongs to a base class and its position is needed
    // as a plain number for the reflection schema.
    return static_cast<uint32_t>(reinterpret_cast<const char*>(&_internal_metadata_) -
                                 reinterpret_cast<const char*>(this));
  }

 private:
  // Decides ownership of the plain message fields: the prototype borrows what they point at, while
  // other messages own it. A record whose prototype is still unset also counts as yes.
  bool is_prototype() const {
    return type_info_->prototype == this || type_info_->prototype == nullptr;
  }
  // `lock_factory` says whether the prototype lookup for map entries may take the factory's mutex.
  // It must be false when the caller already holds it.
  void SharedCtor(bool lock_factory);
  // Plain address arithmetic without a check. Pass it offsets of parts that exist, not -1 or
  // kDynamicUnusedOffsetWord.
  void* FieldPtr(uint32_t offset) { return reinterpret_cast<char*>(this) + offset; }
  template <typename T>
  T* At(uint32_t offset) {
    return reinterpret_cast<T*>(FieldPtr(offset));
  }
  bool IsRealOneofMember(const FieldDescriptor* field) const {
    return field->real_containing_oneof() != nullptr;
  }

  // Not owned. New, the destructor and operator delete read it, so the factory has to outlive the
  // messages made from its prototypes.
  const TypeInfo* type_info_;
  mutable std::atomic<int> cached_byte_size_{0};
};

DynamicMessage::DynamicMessage(const TypeInfo* type_info, Arena* arena)
    : Message(arena), type_info_(type_info) {
  // Ordinary messages are created outside the factory's lock, so map fields look up their entry
  // prototype through the locking call.
  SharedCtor(true);
}

DynamicMessage::DynamicMessage(TypeInfo* type_info, bool lock_factory) : type_info_(type_info) {
  // Must precede SharedCtor, because constructing a map field can lead back to this type. For a
  // type A with a map from int32 to A, building the entry type links its value field to A's
  // prototype; that lookup finds A's record and returns this pointer, which would still be null if
  // it were set later.
  type_info->prototype = this;
  SharedCtor(lock_factory);
}

// Constructs the parts behind the C++ object in place. It does not write has bits or oneof value
// slots and relies on the caller having zeroed the memory for them.
void DynamicMessage::SharedCtor(bool lock_factory) {
  const Descriptor* type = type_info_->type;
  Arena* arena = GetArena();
  if (type_info_->weak_field_map_offset >= 0) {
    new (FieldPtr(static_cast<uint32_t>(type_info_->weak_field_map_offset)))
        internal::WeakFieldMap(arena);
  }
  // A case word of 0 means that no member of the oneof is set, so the value slot needs no setup.
  for (int i = 0; i < type->real_oneof_decl_count(); ++i) {
    *At<uint32_t>(static_cast<uint32_t>(type_info_->oneof_case_offset) + 4 * i) = 0;
  }
  if (type_info_->extensions_offset >= 0) {
    new (FieldPtr(static_cast<uint32_t>(type_info_->extensions_offset)))
        internal::ExtensionSet(arena);
  }
  for (const DynamicFieldSlot& slot : type_info_->slots) {
    const FieldDescriptor* field = slot.field;
    void* place = FieldPtr(slot.offset);
    switch (slot.storage) {
      case DynamicStorage::kBool:
        std::memcpy(place, &slot.default_bits, sizeof(bool));
        break;
      case DynamicStorage::k32:
        std::memcpy(place, &slot.default_bits, sizeof(uint32_t));
        break;
      case DynamicStorage::k64:
        std::memcpy(place, &slot.default_bits, sizeof(uint64_t));
        break;
      case DynamicStorage::kString:
        static_cast<internal::ArenaStringPtr*>(place)->InitDefault();
        break;
      case DynamicStorage::kCord: {
        auto* cord = field->has_default_value() ? new (place)
                                                      core::Cord(field->default_value_string())
                                                : new (place) core::Cord();
        // An arena message gets no destructor call of its own, as New registers none. A cord can
        // hold memory outside the arena, so its destructor is registered here to run when the
        // arena goes.
        if (arena != nullptr)
          arena->AddCleanup(cord, &internal::cleanup::arena_destruct_object<core::Cord>);
        break;
      }
      case DynamicStorage::kStringPiece: {
        auto* piece = new (place) internal::StringPieceField(arena);
        if (field->has_default_value()) piece->SetAliased(field->default_value_string());
        break;
      }
      case DynamicStorage::kLazy: {
        auto* lazy = new (place) internal::LazyField();
        // Registered for the same reason as for cords: nothing else would run this destructor for
        // a message on an arena.
        if (arena != nullptr) {
          arena->AddCleanup(lazy, &internal::cleanup::arena_destruct_object<internal::LazyField>);
        }
        break;
      }
      // Null stands for a sub-message that has not been created. In the prototype,
      // CrossLinkPrototypes later replaces it with the prototype of the field's type.
      case DynamicStorage::kMessage:
        *static_cast<Message**>(place) = nullptr;
        break;
      case DynamicStorage::kRepeated32:
        new (place) RepeatedField<int32_t>(arena);
        break;
      case DynamicStorage::kRepeatedUInt32:
        new (place) RepeatedField<uint32_t>(arena);
        break;
      case DynamicStorage::kRepeatedFloat:
        new (place) RepeatedField<float>(arena);
        break;
      case DynamicStorage::kRepeated64:
      case DynamicStorage::kRepeatedInt64:
        new (place) RepeatedField<int64_t>(arena);
        break;
      case DynamicStorage::kRepeatedUInt64:
        new (place) RepeatedField<uint64_t>(arena);
        break;
      case DynamicStorage::kRepeatedDouble:
        new (place) RepeatedField<double>(arena);
        break;
      case DynamicStorage::kRepeatedBool:
        new (place) RepeatedField<bool>(arena);
        break;
      case DynamicStorage::kRepeatedString:
        new (place) RepeatedPtrField<std::string>(arena);
        break;
      case DynamicStorage::kRepeatedCord: {
        auto* cords = new (place) RepeatedField<core::Cord>(arena);
        // The elements are cords, so the container's destructor has to run even though the
        // container was given the arena.
        if (arena != nullptr) {
          arena->AddCleanup(cords,
                            &internal::cleanup::arena_destruct_object<RepeatedField<core::Cord>>);
        }
        break;
      }
      case DynamicStorage::kRepeatedStringPiece:
        new (place) RepeatedPtrField<internal::StringPieceField>(arena);
        break;
      case DynamicStorage::kRepeatedMessage:
        new (place) RepeatedPtrField<MessageLite>(arena);
        break;
      case DynamicStorage::kMap: {
        const Descriptor* entry = field->message_type();
        // While a prototype is being built the mutex is already held, and the locking call would
        // try to take it a second time on the same thread. The nested lookup may build the entry
        // type's record on the spot.
        const Message* entry_prototype = lock_factory
                                             ? type_info_->factory->GetPrototype(entry)
                                             : type_info_->factory->GetPrototypeNoLock(entry);
        new (place) internal::DynamicMapField(entry_prototype, arena);
        break;
      }
      case DynamicStorage::kUnknown:
        break;
    }
  }
}

// Takes apart by hand what SharedCtor constructed in place, since the compiler knows nothing of
// the parts behind the object. The type record and its descriptor must still be alive here.
DynamicMessage::~DynamicMessage() {
  const Descriptor* type = type_info_->type;
  DeleteUnknownFields();
  if (type_info_->extensions_offset >= 0) {
    At<internal::ExtensionSet>(static_cast<uint32_t>(type_info_->extensions_offset))
        ->~ExtensionSet();
  }
  if (type_info_->weak_field_map_offset >= 0) {
    auto* weak =
        At<internal::WeakFieldMap>(static_cast<uint32_t>(type_info_->weak_field_map_offset));
    weak->ClearAll();
    weak->~WeakFieldMap();
  }
  // Oneof members: the set one alone owns storage, which reflection knows how to free.
  if (type_info_->reflection != nullptr) {
    // The index serves both the case words and oneof_decl, which relies on the real oneofs coming
    // first among the type's oneofs. Clearing goes through the reflection, so that must still
    // exist while a message with a set oneof is destroyed.
    for (int i = 0; i < type->real_oneof_decl_count(); ++i) {
      if (*At<uint32_t>(static_cast<uint32_t>(type_info_->oneof_case_offset) + 4 * i) != 0) {
        type_info_->reflection->ClearOneof(this, type->oneof_decl(i));
      }
    }
  }
  const bool prototype = is_prototype();
  for (const DynamicFieldSlot& slot : type_info_->slots) {
    void* place = FieldPtr(slot.offset);
    switch (slot.storage) {
      case DynamicStorage::kString:
        static_cast<internal::ArenaStringPtr*>(place)->Destroy();
        break;
      case DynamicStorage::kCord:
        static_cast<core::Cord*>(place)->~Cord();
        break;
      case DynamicStorage::kStringPiece:
        static_cast<internal::StringPieceField*>(place)->~StringPieceField();
        break;
      case DynamicStorage::kLazy: {
        auto* lazy = static_cast<internal::LazyField*>(place);
        delete lazy->message();
        lazy->~LazyField();
        break;
      }
      case DynamicStorage::kMessage:
        // The prototype points at other prototypes, which it does not own.
        if (!prototype) delete *static_cast<Message**>(place);
        break;
      case DynamicStorage::kRepeated32:
        static_cast<RepeatedField<int32_t>*>(place)->~RepeatedField();
        break;
      case DynamicStorage::kRepeatedUInt32:
        static_cast<RepeatedField<uint32_t>*>(place)->~RepeatedField();
        break;
      case DynamicStorage::kRepeatedFloat:
        static_cast<RepeatedField<float>*>(place)->~RepeatedField();
        break;
      case DynamicStorage::kRepeated64:
      case DynamicStorage::kRepeatedInt64:
        static_cast<RepeatedField<int64_t>*>(place)->~RepeatedField();
        break;
      case DynamicStorage::kRepeatedUInt64:
        static_cast<RepeatedField<uint64_t>*>(place)->~RepeatedField();
        break;
      case DynamicStorage::kRepeatedDouble:
        static_cast<RepeatedField<double>*>(place)->~RepeatedField();
        break;
      case DynamicStorage::kRepeatedBool:
        static_cast<RepeatedField<bool>*>(place)->~RepeatedField();
        break;
      case DynamicStorage::kRepeatedString:
        static_cast<RepeatedPtrField<std::string>*>(place)->~RepeatedPtrField();
        break;
      case DynamicStorage::kRepeatedCord:
        static_cast<RepeatedField<core::Cord>*>(place)->~RepeatedField();
        break;
      case DynamicStorage::kRepeatedStringPiece:
        static_cast<RepeatedPtrField<internal::StringPieceField>*>(place)->~RepeatedPtrField();
        break;
      case DynamicStorage::kRepeatedMessage:
        static_cast<RepeatedPtrField<MessageLite>*>(place)->~RepeatedPtrField();
        break;
      case DynamicStorage::kMap:
        static_cast<internal::DynamicMapField*>(place)->~DynamicMapField();
        break;
      // Plain values have no destructor to run, and unknown storage was never constructed.
      case DynamicStorage::kBool:
      case DynamicStorage::k32:
      case DynamicStorage::k64:
      case DynamicStorage::kUnknown:
        break;
    }
  }
}

// A destroying delete is entered before the destructor has run, so the size can still be read
// through type_info_. The size must come from the record: the allocation is larger than
// sizeof(DynamicMessage) once the type has fields stored in it.
void DynamicMessage::operator delete(DynamicMessage* message, std::destroying_delete_t) {
  const size_t size = static_cast<size_t>(message->type_info_->size);
  // The language does not run the destructor for this form of delete, so it is called explicitly,
  // after the size has been saved.
  message->~DynamicMessage();
  ::operator delete(static_cast<void*>(message), size);
}

MessageLite* DynamicMessage::New(Arena* arena) const {
  const size_t size = static_cast<size_t>(type_info_->size);
  // The arena request is rounded up to whole words, so a size of 61 asks for 64 bytes. The heap
  // request keeps the exact size, because operator delete returns that same number.
  void* memory = arena != nullptr ? arena->AllocateForArray(DynamicAlignTo(size, kDynamicWordAlign))
                                  : ::operator new(size);
  // Has bits and oneof slots get their initial zeros from here, as the constructor does not write
  // the has bits or those slots.
  std::memset(memory, 0, size);
  return new (memory) DynamicMessage(type_info_, arena);
}

// Lets a reader of the default instance reach the default of a sub-message through the field
// itself. It runs with the factory's mutex held, hence the lookup without locking. For a type that
// contains itself, the lookup finds the record being built and the field ends up pointing at its
// own prototype.
void DynamicMessage::CrossLinkPrototypes() {
  // In any other message these places hold owned sub-messages; overwriting them would leak those
  // and make the destructor delete a prototype.
  CHECK(is_prototype());
  const Descriptor* type = type_info_->type;
  DynamicMessageFactory* factory = type_info_->factory;
  for (int i = 0; i < type->field_count(); ++i) {
    const FieldDescriptor* field = type->field(i);
    // What remains are the fields stored as a plain Message pointer. Repeated and lazy fields hold
    // other objects in their place, and weak fields and real-oneof members have no usable offset.
    if (field->cpp_type() != FieldDescriptor::CPPTYPE_MESSAGE || field->is_repeated() ||
        IsDynamicLazyField(field) || field->options().weak() || IsRealOneofMember(field)) {
      continue;
    }
    *At<const Message*>(type_info_->offsets[i]) =
        factory->GetPrototypeNoLock(field->message_type());
  }
}

DynamicMessageFactory::TypeInfo::~TypeInfo() {
  // Has to come before the arrays are overwritten and the reflection is dropped, because the
  // prototype's destructor works from this record.
  delete const_cast<DynamicMessage*>(prototype);
  // Counts the field entries alone; the entries for real oneofs at the end of `offsets` are not
  // overwritten. The descriptor is read here, so it must outlive the factory.
  const size_t field_bytes = sizeof(uint32_t) * static_cast<size_t>(type->field_count());
  if (offsets != nullptr) std::memset(offsets.get(), kDynamicDeadByte, field_bytes);
  if (has_bit_indices != nullptr) std::memset(has_bit_indices.get(), kDynamicDeadByte, field_bytes);
  reflection.reset();
}

DynamicMessageFactory::DynamicMessageFactory() = default;

// Messages created from the prototypes read their type record on destruction, so heap messages
// have to be deleted before the factory.
DynamicMessageFactory::~DynamicMessageFactory() {
  // No prototype deletes another, so the records may go in any order.
  for (auto& [type, info] : prototypes_) info.reset();
}

// The lock covers the whole build, nested types included, so another thread cannot obtain a
// prototype whose reflection or links are unfinished. The result stays owned by the factory.
const Message* DynamicMessageFactory::GetPrototype(const Descriptor* type) {
  core::MutexLock lock(&prototypes_mutex_);
  return GetPrototypeNoLock(type);
}

// The caller must hold prototypes_mutex_. On first request it computes the layout, constructs the
// prototype, builds the reflection and then links the message fields; later requests return the
// recorded prototype.
const Message* DynamicMessageFactory::GetPrototypeNoLock(const Descriptor* type) {
  std::unique_ptr<TypeInfo>& slot = prototypes_[type];
  // During a recursive build this can hit a record that is still unfinished. Its prototype pointer
  // is already set and can be stored, but its reflection may still be null.
  if (slot != nullptr) return slot->prototype;
  slot = std::make_unique<TypeInfo>();
  // `slot` may move when recursive builds grow the map; keep the record itself.
  TypeInfo* info = slot.get();
  // The type and factory must be in place before the prototype is constructed, because SharedCtor
  // reads both.
  info->type = type;
  info->pool = type->file()->pool();
  info->factory = this;

  const int field_count = type->field_count();
  const int real_oneofs = type->real_oneof_decl_count();
  info->offsets = std::make_unique<uint32_t[]>(static_cast<size_t>(field_count + real_oneofs));

  // Parts are laid out behind the C++ object in this order: has bits, oneof case words, extension
  // set, fields, oneof value slots, weak field map. `size` is the end of what has been placed so
  // far.
  size_t size = sizeof(DynamicMessage);
  int has_bits = 0;
  for (int i = 0; i < field_count; ++i) {
    if (!internal::cpp::HasHasbit(type->field(i))) continue;
    // The index array is created at the first field with a has bit and filled with the no-bit
    // mark, which also covers the fields already passed. If field 0 has none and fields 1 and 2
    // do, the entries become kDynamicNoHasbit, 0 and 1.
    if (has_bits == 0) {
      info->has_bits_offset = static_cast<int32_t>(sizeof(DynamicMessage));
      info->has_bit_indices = std::make_unique<uint32_t[]>(static_cast<size_t>(field_count));
      for (int j = 0; j < field_count; ++j) info->has_bit_indices[j] = kDynamicNoHasbit;
    }
    info->has_bit_indices[i] = static_cast<uint32_t>(has_bits++);
  }
  if (has_bits > 0) {
    // Rounds up to whole 32-bit words: 32 bits need (32 + 31) / 32 = 1 word and 33 bits need 2.
    const size_t words =
        static_cast<size_t>((has_bits + kDynamicHasbitsPerWord - 1) / kDynamicHasbitsPerWord);
    size = DynamicAlignTo(size + sizeof(uint32_t) * words, kDynamicWordAlign);
  }
  if (real_oneofs > 0) {
    info->oneof_case_offset = static_cast<int32_t>(size);
    size = DynamicAlignTo(size + sizeof(uint32_t) * static_cast<size_t>(real_oneofs),
                          kDynamicWordAlign);
  }
  if (type->extension_range_count() > 0) {
    info->extensions_offset = static_cast<int32_t>(size);
    size = DynamicAlignTo(size + sizeof(internal::ExtensionSet), kDynamicWordAlign);
  }
  bool has_weak = false;
  for (int i = 0; i < field_count; ++i) {
    const FieldDescriptor* field = type->field(i);
    if (field->options().weak()) {
      info->offsets[i] = kDynamicUnusedOffsetWord;
      has_weak = true;
      continue;
    }
    // Members of a real oneof get no place of their own and no entry in `slots`, so construction
    // and destruction leave them to the case word and the reflection.
    if (field->real_containing_oneof() != nullptr) continue;
    const DynamicStorage storage = StorageOf(field);
    if (storage == DynamicStorage::kUnknown) LOG(ERROR) << "Can't get here.";
    const DynamicSizeAlign sa = StorageSizeAlign(storage);
    // Fields follow declaration order, with padding where alignment demands it. If a bool ends at
    // 41, a following int32 goes to (41 + 3) / 4 * 4 = 44 and the next field starts its search at
    // 48.
    const size_t offset = DynamicAlignTo(size, sa.align);
    info->offsets[i] = static_cast<uint32_t>(offset);
    info->slots.push_back(SlotOf(field, static_cast<uint32_t>(offset)));
    size = offset + sa.size;
  }
  // The shared value slots are recorded after the field entries, so oneof k is found at
  // offsets[field_count + k].
  for (int k = 0; k < real_oneofs; ++k) {
    const size_t offset = DynamicAlignTo(size, kDynamicWordAlign);
    info->offsets[field_count + k] = static_cast<uint32_t>(offset);
    size = offset + kDynamicOneofSlotBytes;
  }
  if (has_weak) {
    info->weak_field_map_offset = static_cast<int32_t>(DynamicAlignTo(size, kDynamicWordAlign));
    size = static_cast<size_t>(info->weak_field_map_offset) + sizeof(internal::WeakFieldMap);
  }
  info->size = static_cast<int32_t>(size);
  // The member entries were still zero, which would look like the start of the object; the marker
  // makes them recognisable as unused.
  for (int i = 0; i < field_count; ++i) {
    if (type->field(i)->real_containing_oneof() != nullptr) {
      info->offsets[i] = kDynamicUnusedOffsetWord;
    }
  }

  // Uses the same global allocation as New does on the heap, so the prototype can be deleted
  // through the same operator delete.
  void* memory = ::operator new(size);
  std::memset(memory, 0, size);
  // No locking, since the caller of this function holds the mutex.
  auto* prototype = new (memory) DynamicMessage(info, false);

  // Restates the record for the reflection. The array pointers are borrowed from the record, not
  // copied here, so the arrays must live as long as the reflection uses them.
  internal::ReflectionSchema schema{};
  schema.default_instance = prototype;
  schema.offsets = info->offsets.get();
  schema.has_bit_indices = info->has_bit_indices.get();
  schema.has_bits_offset =
      info->has_bits_offset >= 0 ? static_cast<uint32_t>(info->has_bits_offset) : kDynamicNone;
  schema.metadata_offset = prototype->MetadataOffset();
  schema.extensions_offset =
      info->extensions_offset >= 0 ? static_cast<uint32_t>(info->extensions_offset) : kDynamicNone;
  schema.oneof_case_offset = static_cast<uint32_t>(info->oneof_case_offset);
  schema.object_size = info->size;
  schema.weak_field_map_offset = info->weak_field_map_offset;
  schema.inlined_string_indices = nullptr;
  // No dynamic string is inlined, so there are no donation words to exchange or check.
  schema.inlined_string_donated_offset = kDynamicNone;
  schema.split_offset = kDynamicNone;
  schema.sizeof_split = kDynamicNone;
  info->reflection = std::make_unique<const Reflection>(type, schema, info->pool, this);

  // Comes after the record is filled in, as linking may build further types that refer back to
  // this one. It must finish before the return, because the prototype becomes visible to other
  // threads once the lock is released.
  prototype->CrossLinkPrototypes();
  return prototype;
}

}  // namespace msg
