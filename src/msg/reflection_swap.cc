// Swapping two messages of one type through reflection. Messages on one arena (or both on the
// heap) exchange their storage in place: pointers, containers and fixed-size values change
// owner, no field data is copied. Messages on different arenas go through a temporary copy on
// the arena of one of them.
#include <algorithm>
#include <cstring>
#include <string>
#include <utility>

#include "core/log/check.h"
#include "core/log/log.h"
#include "core/strings/cord.h"
#include "msg/descriptor.h"
#include "msg/internal/arena_string_ptr.h"
#include "msg/internal/extension_set.h"
#include "msg/internal/inlined_string_field.h"
#include "msg/internal/lazy_field.h"
#include "msg/internal/metadata.h"
#include "msg/internal/string_piece_field.h"
#include "msg/internal/weak_field_map.h"
#include "msg/map_field.h"
#include "msg/reflection.h"
#include "msg/repeated_field.h"
#include "msg/repeated_ptr_field.h"
#include "net/msg/proto/descriptor.msg.h"

namespace msg {
namespace {

// Both the has-bits and the donation bits lie in uint32_t words, and InternalSwap divides by this
// to turn a count of bits into a count of words.
constexpr int kSwapHasbitsPerWord = 32;
// Bit 0 of the first donation word speaks for the whole message and not for one string, so n
// inlined strings need n + 1 bits. SwapInlinedStrings compares it between the two messages.
constexpr uint32_t kSwapDonationReservedBit = 0x1u;

// Exchanges the bytes of two objects of type T that hold no pointers into themselves.
template <typename T>
void SwapObjectBytes(T* a, T* b) {
  // Raw storage, so no constructor, destructor or assignment of T runs and ownership moves with
  // the bytes. An arena pointer kept inside T stays right only if both messages share the arena.
  // The two objects must be distinct, because memcpy does not allow overlap; the early returns on
  // equal messages keep to that.
  alignas(T) unsigned char tmp[sizeof(T)];
  std::memcpy(tmp, static_cast<void*>(a), sizeof(T));
  std::memcpy(static_cast<void*>(a), static_cast<const void*>(b), sizeof(T));
  std::memcpy(static_cast<void*>(b), tmp, sizeof(T));
}

// The width of a oneof member's storage in its slot.
size_t OneofMemberWidth(const FieldDescriptor* field) {
  // An int32 member gives 4 bytes, a bool 1, a double 8. SwapOneofField copies this many bytes
  // into a uint64_t, so a width above 8 would overrun that buffer.
  switch (field->cpp_type()) {
    case FieldDescriptor::CPPTYPE_BOOL:
      return sizeof(bool);
    case FieldDescriptor::CPPTYPE_INT32:
    case FieldDescriptor::CPPTYPE_UINT32:
    case FieldDescriptor::CPPTYPE_FLOAT:
    case FieldDescriptor::CPPTYPE_ENUM:
      return sizeof(uint32_t);
    case FieldDescriptor::CPPTYPE_INT64:
    case FieldDescriptor::CPPTYPE_UINT64:
    case FieldDescriptor::CPPTYPE_DOUBLE:
    // Every string kind and every message is held through one word.
    case FieldDescriptor::CPPTYPE_STRING:
    case FieldDescriptor::CPPTYPE_MESSAGE:
      return sizeof(uint64_t);
  }
  // An unlisted type ends the process instead of producing a wrong copy length. LOG(FATAL) does
  // not return, and the next line tells the compiler so.
  LOG(FATAL) << "unimplemented type: " << static_cast<int>(field->cpp_type());
  __builtin_unreachable();
}

}  // namespace

namespace internal {

// The per-field exchanges of a shallow swap; both messages share one arena (or none).
class SwapFieldHelper {
 public:
  template <bool kUnsafeShallow>
  static void SwapRepeatedStringField(const Reflection* r, Message* lhs, Message* rhs,
                                      const FieldDescriptor* field) {
    // Instantiating with false fails to compile. The parameter makes the caller spell out that
    // storage is exchanged without a look at arenas.
    static_assert(kUnsafeShallow);
    // The ctype picks the container class to cast to. Cords lie in a RepeatedField and the other
    // two kinds in a RepeatedPtrField, so a wrong case would swap the wrong number or layout of
    // bytes.
    switch (field->options().ctype()) {
      case FieldOptions_STRING:
        SwapObjectBytes(r->MutableRaw<RepeatedPtrField<std::string>>(lhs, field),
                        r->MutableRaw<RepeatedPtrField<std::string>>(rhs, field));
        return;
      case FieldOptions_STRING_PIECE:
        SwapObjectBytes(r->MutableRaw<RepeatedPtrField<StringPieceField>>(lhs, field),
                        r->MutableRaw<RepeatedPtrField<StringPieceField>>(rhs, field));
        return;
      case FieldOptions_CORD:
        SwapObjectBytes(r->MutableRaw<RepeatedField<core::Cord>>(lhs, field),
                        r->MutableRaw<RepeatedField<core::Cord>>(rhs, field));
        return;
    }
  }

  template <bool kUnsafeShallow>
  static void SwapRepeatedMessageField(const Reflection* r, Message* lhs, Message* rhs,
                                       const FieldDescriptor* field) {
    static_assert(kUnsafeShallow);
    // A map's storage is a MapFieldBase and not a RepeatedPtrField, so it has to leave here before
    // the byte swap below.
    if (field->is_map()) {
      r->MutableRaw<MapFieldBase>(lhs, field)
          ->UnsafeShallowSwap(r->MutableRaw<MapFieldBase>(rhs, field));
      return;
    }
    // MessageLite stands in for the element's real class: the container's own bytes are exchanged
    // and no element is read.
    SwapObjectBytes(r->MutableRaw<RepeatedPtrField<MessageLite>>(lhs, field),
                    r->MutableRaw<RepeatedPtrField<MessageLite>>(rhs, field));
  }

  template <bool kUnsafeShallow>
  static void SwapMessageField(const Reflection* r, Message* lhs, Message* rhs,
                               const FieldDescriptor* field) {
    static_assert(kUnsafeShallow);
    // This test comes before the plain pointer swap because a lazy field is stored as a LazyField,
    // which must not be read as a Message*.
    if (r->IsLazyField(field)) {
      LazyField::InternalSwap(r->MutableRaw<LazyField>(lhs, field),
                              r->MutableRaw<LazyField>(rhs, field));
      return;
    }
    // InternalSwap skips weak fields and exchanges the two weak field maps whole, so this branch
    // serves a weak field handed singly to UnsafeShallowSwapField.
    if (field->options().weak()) {
      r->MutableWeakFieldMap(lhs)->SwapField(r->MutableWeakFieldMap(rhs), field);
      return;
    }
    // The submessages stay where they are and change parent. A null pointer is exchanged like any
    // other value. The has-bit is not touched here; InternalSwap moves those words later.
    std::swap(*r->MutableRaw<Message*>(lhs, field), *r->MutableRaw<Message*>(rhs, field));
  }

  template <bool kUnsafeShallow>
  static void SwapStringField(const Reflection* r, Message* lhs, Message* rhs,
                              const FieldDescriptor* field) {
    static_assert(kUnsafeShallow);
    // The kind comes from the schema and not from the ctype alone, as a singular string may also
    // be stored inline in the message.
    switch (StringKindOf(r->schema(), field)) {
      case StringKind::kCord:
        SwapObjectBytes(r->MutableRaw<core::Cord>(lhs, field),
                        r->MutableRaw<core::Cord>(rhs, field));
        return;
      case StringKind::kStringPiece:
        SwapObjectBytes(r->MutableRaw<StringPieceField>(lhs, field),
                        r->MutableRaw<StringPieceField>(rhs, field));
        return;
      case StringKind::kInlined:
        SwapInlinedStrings<true>(r, lhs, rhs, field);
        return;
      case StringKind::kString:
        SwapNonInlinedStrings<true>(r, lhs, rhs, field);
        return;
    }
  }

  template <bool kUnsafeShallow>
  static void SwapInlinedStrings(const Reflection* r, Message* lhs, Message* rhs,
                                 const FieldDescriptor* field) {
    static_assert(kUnsafeShallow);
    // A std::string may point into itself (its short form), so it is swapped as a string,
    // not byte by byte.
    std::swap(*r->MutableRaw<InlinedStringField>(lhs, field)->UnsafeMutablePointer(),
              *r->MutableRaw<InlinedStringField>(rhs, field)->UnsafeMutablePointer());
    const uint32_t offset = r->schema().inlined_string_donated_offset;
    // A type without donation words has no registration state to bring into line, so the swapped
    // strings are the whole job.
    if (offset == ReflectionSchema::kNoOffset) return;
    const uint32_t lhs_word =
        *reinterpret_cast<const uint32_t*>(reinterpret_cast<const char*>(lhs) + offset);
    const uint32_t rhs_word =
        *reinterpret_cast<const uint32_t*>(reinterpret_cast<const char*>(rhs) + offset);
    // Word 0 is enough, since bit 0 describes the message. These two flags are true when the bit
    // is set.
    const bool lhs_registered = (lhs_word & kSwapDonationReservedBit) != 0;
    const bool rhs_registered = (rhs_word & kSwapDonationReservedBit) != 0;
    // With equal bits the two messages are in the same state, and neither needs a registration
    // because of the swap.
    if (lhs_registered == rhs_registered) return;
    // The message whose bit is set is the one that registers. With lhs_word 0x1 and rhs_word 0x0
    // that is lhs.
    Message* registering = lhs_registered ? lhs : rhs;
    // This has to happen while the fields are being swapped, because InternalSwap afterwards
    // checks that bit 0 agrees in both messages before it exchanges the donation words.
    registering->OnDemandRegisterArenaDtor(registering->GetArena());
  }

  template <bool kUnsafeShallow>
  static void SwapNonInlinedStrings(const Reflection* r, Message* lhs, Message* rhs,
                                    const FieldDescriptor* field) {
    static_assert(kUnsafeShallow);
    // The holders change places, so the text of neither string is copied, whatever its length.
    SwapObjectBytes(r->MutableRaw<ArenaStringPtr>(lhs, field),
                    r->MutableRaw<ArenaStringPtr>(rhs, field));
  }

  // Swaps the bare values of one singular number, bool or enum. An enum is read as int32_t.
  // Presence is not handled here, so a caller that swaps a single field must see to the has-bits
  // itself.
  static void SwapNonMessageNonStringField(const Reflection* r, Message* lhs, Message* rhs,
                                           const FieldDescriptor* field) {
    switch (field->cpp_type()) {
#define MSG_SWAP_VALUE(CPPTYPE, TYPE)                                              \
  case FieldDescriptor::CPPTYPE:                                                   \
    std::swap(*r->MutableRaw<TYPE>(lhs, field), *r->MutableRaw<TYPE>(rhs, field)); \
    return;
      MSG_SWAP_VALUE(CPPTYPE_INT32, int32_t)
      MSG_SWAP_VALUE(CPPTYPE_INT64, int64_t)
      MSG_SWAP_VALUE(CPPTYPE_UINT32, uint32_t)
      MSG_SWAP_VALUE(CPPTYPE_UINT64, uint64_t)
      MSG_SWAP_VALUE(CPPTYPE_FLOAT, float)
      MSG_SWAP_VALUE(CPPTYPE_DOUBLE, double)
      MSG_SWAP_VALUE(CPPTYPE_BOOL, bool)
      MSG_SWAP_VALUE(CPPTYPE_ENUM, int32_t)
#undef MSG_SWAP_VALUE
      default:
        // Strings and messages have their own helpers, so arriving here means the dispatch was
        // wrong, and the process ends.
        break;
    }
    LOG(FATAL) << "Unimplemented type: " << static_cast<int>(field->cpp_type());
  }

  // The repeated numbers, bools and enums: the two containers whole.
  static void SwapRepeatedValues(const Reflection* r, Message* lhs, Message* rhs,
                                 const FieldDescriptor* field) {
    // The element type must match the field's, since it names the container class that is cast to.
    // The cost does not depend on the number of elements.
    switch (field->cpp_type()) {
#define MSG_SWAP_REPEATED(CPPTYPE, TYPE)                             \
  case FieldDescriptor::CPPTYPE:                                     \
    SwapObjectBytes(r->MutableRaw<RepeatedField<TYPE>>(lhs, field),  \
                    r->MutableRaw<RepeatedField<TYPE>>(rhs, field)); \
    return;
      MSG_SWAP_REPEATED(CPPTYPE_INT32, int32_t)
      MSG_SWAP_REPEATED(CPPTYPE_INT64, int64_t)
      MSG_SWAP_REPEATED(CPPTYPE_UINT32, uint32_t)
      MSG_SWAP_REPEATED(CPPTYPE_UINT64, uint64_t)
      MSG_SWAP_REPEATED(CPPTYPE_FLOAT, float)
      MSG_SWAP_REPEATED(CPPTYPE_DOUBLE, double)
      MSG_SWAP_REPEATED(CPPTYPE_BOOL, bool)
      MSG_SWAP_REPEATED(CPPTYPE_ENUM, int32_t)
#undef MSG_SWAP_REPEATED
      default:
        break;
    }
    LOG(FATAL) << "Unimplemented type: " << static_cast<int>(field->cpp_type());
  }
};

}  // namespace internal

void Reflection::Swap(Message* message1, Message* message2) const {
  // Swapping a message with itself changes nothing, and the byte copies further down may not be
  // given the same object twice.
  if (message1 == message2) return;
  // Fields are found by offsets from this object's schema, so a message of another class would be
  // read and written in the wrong places. Hence the same Reflection object is required, not merely
  // an equal descriptor.
  CHECK(message1->GetReflection() == this)
      << "First argument to Swap() (of type \"" << message1->GetDescriptor()->full_name()
      << "\") is not compatible with this reflection object (which is for type \""
      << descriptor_->full_name()
      << "\").  Note that the exact same class is required; not just the same descriptor.";
  CHECK(message2->GetReflection() == this)
      << "Second argument to Swap() (of type \"" << message2->GetDescriptor()->full_name()
      << "\") is not compatible with this reflection object (which is for type \""
      << descriptor_->full_name()
      << "\").  Note that the exact same class is required; not just the same descriptor.";
  // Two heap messages both report a null arena, so they too take the in-place path.
  if (message1->GetArena() == message2->GetArena()) {
    InternalSwap(message1, message2);
    return;
  }
  // Different arenas: the temporary lives on the arena of one of them and is left there.
  Message* on_arena = message1->GetArena() != nullptr ? message1 : message2;
  // The arenas differ here, so at most one is null, and on_arena is the message whose arena is not
  // null.
  Message* other = on_arena == message1 ? message2 : message1;
  Message* temp = static_cast<Message*>(on_arena->New(on_arena->GetArena()));
  // The order matters. With on_arena = A and other = B, temp becomes B, then other becomes A, then
  // the last swap gives on_arena B and leaves A in temp. Overwriting other before temp has its
  // content would lose B.
  temp->MergeFrom(*other);
  other->CopyFrom(*on_arena);
  // temp was made on the arena of on_arena, so this call goes to the in-place path and recurses no
  // further.
  Swap(on_arena, temp);
}

// Exchanges everything field by field or block by block. It does not check its preconditions: both
// messages must have this reflection and the same arena, as Swap ensures.
void Reflection::InternalSwap(Message* lhs, Message* rhs) const {
  if (lhs == rhs) return;
  MutableInternalMetadata(lhs)->Swap(MutableInternalMetadata(rhs));

  for (int i = 0; i <= last_non_weak_field_index_; ++i) {
    const FieldDescriptor* field = descriptor_->field(i);
    // Oneof members and weak fields are exchanged as groups further down. Swapping one here as
    // well would undo or corrupt that exchange.
    if (field->real_containing_oneof() != nullptr || field->options().weak()) continue;
    // A split field lives in the separate part, whose pointer is swapped once below. Swapping the
    // value too would put it back, or write into a part shared with the default instance.
    if (schema_.IsSplit(field)) continue;
    UnsafeShallowSwapField(lhs, rhs, field);
  }
  if (schema_.IsSplit()) {
    // Every split field moves with its part; a part still shared with the default instance
    // stays shared, now by the other message.
    SwapObjectBytes(reinterpret_cast<void**>(reinterpret_cast<char*>(lhs) + schema_.split_offset),
                    reinterpret_cast<void**>(reinterpret_cast<char*>(rhs) + schema_.split_offset));
  }
  // One exchange of the maps covers the weak fields that the loop above left out.
  if (schema_.HasWeakFields()) {
    SwapObjectBytes(MutableWeakFieldMap(lhs), MutableWeakFieldMap(rhs));
  }
  for (int i = 0; i < descriptor_->real_oneof_decl_count(); ++i) {
    SwapOneofField<true>(lhs, rhs, descriptor_->oneof_decl(i));
  }

  if (schema_.HasHasbits()) {
    // The words that hold has-bits: up to the highest bit any field has. (Counting every
    // singular field instead would reach past the has-bit words of a type whose singular
    // fields have no has-bit.)
    int bits = 0;
    for (int i = 0; i < descriptor_->field_count(); ++i) {
      const uint32_t index = schema_.HasBitIndex(descriptor_->field(i));
      if (index != internal::ReflectionSchema::kNoOffset) {
        // The index counts from zero, so the number of bits needed is the index plus one.
        bits = std::max(bits, static_cast<int>(index) + 1);
      }
    }
    // Rounds up: a highest index of 31 gives 32 bits and (32 + 31) / 32 = 1 word, while index 32
    // gives 33 bits and 2 words. With no has-bits the result is 0.
    const int words = (bits + kSwapHasbitsPerWord - 1) / kSwapHasbitsPerWord;
    auto* lhs_bits =
        reinterpret_cast<uint32_t*>(reinterpret_cast<char*>(lhs) + schema_.has_bits_offset);
    auto* rhs_bits =
        reinterpret_cast<uint32_t*>(reinterpret_cast<char*>(rhs) + schema_.has_bits_offset);
    for (int w = 0; w < words; ++w) std::swap(lhs_bits[w], rhs_bits[w]);
  }

  if (schema_.inlined_string_donated_offset != internal::ReflectionSchema::kNoOffset) {
    int inlined = 0;
    for (int i = 0; i < descriptor_->field_count(); ++i) {
      const FieldDescriptor* field = descriptor_->field(i);
      // Leaves the singular string fields outside oneofs and weak storage, from which the inlined
      // ones are counted.
      if (field->is_extension() || field->is_repeated() ||
          field->real_containing_oneof() != nullptr || field->options().weak() ||
          field->cpp_type() != FieldDescriptor::CPPTYPE_STRING) {
        continue;
      }
      if (internal::StringKindOf(schema_, field) == internal::StringKind::kInlined) ++inlined;
    }
    // One bit more than the strings is needed for the reserved bit. 31 strings fit one word, (31 +
    // 32) / 32 = 1, but 32 strings need two.
    const int words = inlined > 0 ? (inlined + kSwapHasbitsPerWord) / kSwapHasbitsPerWord : 0;
    auto* lhs_donated_array = reinterpret_cast<uint32_t*>(reinterpret_cast<char*>(lhs) +
                                                          schema_.inlined_string_donated_offset);
    auto* rhs_donated_array = reinterpret_cast<uint32_t*>(reinterpret_cast<char*>(rhs) +
                                                          schema_.inlined_string_donated_offset);
    if (words > 0) {
      // The reserved bit travels with word 0 in the swap below. Were it different, each message
      // would take over the other's registration state, which is why the process ends instead.
      CHECK(((lhs_donated_array[0] & kSwapDonationReservedBit) == 0) ==
            ((rhs_donated_array[0] & kSwapDonationReservedBit) == 0))
          << "(lhs_donated_array[0] & 0x1u) == 0 == (rhs_donated_array[0] & 0x1u) == 0";
    }
    for (int w = 0; w < words; ++w) std::swap(lhs_donated_array[w], rhs_donated_array[w]);
  }

  // Extensions are not among the descriptor's own fields, so none of the loops above has moved
  // them.
  if (schema_.HasExtensionSet()) MutableExtensionSet(lhs)->InternalSwap(MutableExtensionSet(rhs));
}

// Picks the helper by label first and then by value type. It moves the field's storage alone:
// has-bits, oneof case words and donation words are left to the caller.
void Reflection::UnsafeShallowSwapField(Message* lhs, Message* rhs,
                                        const FieldDescriptor* field) const {
  using internal::SwapFieldHelper;
  if (!field->is_repeated()) {
    switch (field->cpp_type()) {
      case FieldDescriptor::CPPTYPE_MESSAGE:
        SwapFieldHelper::SwapMessageField<true>(this, lhs, rhs, field);
        return;
      case FieldDescriptor::CPPTYPE_STRING:
        SwapFieldHelper::SwapStringField<true>(this, lhs, rhs, field);
        return;
      default:
        SwapFieldHelper::SwapNonMessageNonStringField(this, lhs, rhs, field);
        return;
    }
  }
  switch (field->cpp_type()) {
    case FieldDescriptor::CPPTYPE_STRING:
      SwapFieldHelper::SwapRepeatedStringField<true>(this, lhs, rhs, field);
      return;
    case FieldDescriptor::CPPTYPE_MESSAGE:
      SwapFieldHelper::SwapRepeatedMessageField<true>(this, lhs, rhs, field);
      return;
    default:
      SwapFieldHelper::SwapRepeatedValues(this, lhs, rhs, field);
      return;
  }
}

// Exchanges the active members and the case words of one oneof. The two sides may hold different
// members of different widths, or one side may be unset.
template <bool kUnsafeShallow>
void Reflection::SwapOneofField(Message* lhs, Message* rhs, const OneofDescriptor* oneof) const {
  static_assert(kUnsafeShallow);
  uint32_t* lhs_case = MutableOneofCase(lhs, oneof);
  uint32_t* rhs_case = MutableOneofCase(rhs, oneof);
  const uint32_t c1 = *lhs_case;
  const uint32_t c2 = *rhs_case;
  // With neither side set, the slots hold nothing worth moving and the case words are already
  // equal.
  if (c1 == 0 && c2 == 0) return;
  // Every member shares the oneof's slot; each side's member moves by its own width, which
  // is all the slot may hold for it.
  const uint32_t slot = schema_.offsets[descriptor_->field_count() + oneof->index()] &
                        internal::ReflectionSchema::kPlainOffsetMask;
  char* lhs_slot = reinterpret_cast<char*>(lhs) + slot;
  char* rhs_slot = reinterpret_cast<char*>(rhs) + slot;
  // Room for the widest member, 8 bytes. It is a plain byte buffer here and its numeric value is
  // not used.
  uint64_t temp = 0;
  size_t lhs_width = 0;
  if (c1 != 0) {
    // The case word holds the field number of the active member, and 0 means unset.
    lhs_width = OneofMemberWidth(descriptor_->FindFieldByNumber(static_cast<int>(c1)));
    std::memcpy(&temp, lhs_slot, lhs_width);
  }
  // If lhs holds an int32 and rhs a double, 4 bytes were saved, 8 are copied to lhs, and 4 go back
  // to rhs. An unset rhs copies nothing; the bytes left in lhs are ignored once its case becomes
  // 0.
  if (c2 != 0) {
    const size_t rhs_width = OneofMemberWidth(descriptor_->FindFieldByNumber(static_cast<int>(c2)));
    std::memcpy(lhs_slot, rhs_slot, rhs_width);
  }
  if (c1 != 0) std::memcpy(rhs_slot, &temp, lhs_width);
  *lhs_case = c2;
  *rhs_case = c1;
}

// The template is defined in this source file, so the instantiation is emitted here for use from
// other sources.
template void Reflection::SwapOneofField<true>(Message* lhs, Message* rhs,
                                               const OneofDescriptor* oneof) const;

}  // namespace msg
