// The reflection core: the schema's encodings, storage and split copy-on-write, presence,
// clearing, sizes, the listing of present fields, memory accounting and the usage reports.
#include "msg/reflection.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "core/log/check.h"
#include "core/log/log.h"
#include "core/strings/cord.h"
#include "core/strings/str_cat.h"
#include "msg/internal/arena_string_ptr.h"
#include "msg/internal/extension_set.h"
#include "msg/internal/helpers.h"
#include "msg/internal/inlined_string_field.h"
#include "msg/internal/lazy_field.h"
#include "msg/internal/metadata.h"
#include "msg/internal/string_piece_field.h"
#include "msg/internal/tc_parser.h"
#include "msg/internal/weak_field_map.h"
#include "msg/map_field.h"
#include "msg/repeated_ptr_field.h"
#include "msg/tablegen/parse_table_builder.h"
#include "msg/unknown_field_set.h"
#include "net/msg/proto/descriptor.msg.h"

namespace msg {

namespace {

using internal::ReflectionSchema;

// The offset word's byte offset for fields whose bit 0 is a flag, and for the others.
constexpr uint32_t kFlaggedOffsetMask = 0x7FFFFFFE;
constexpr uint32_t kPlainOffsetMask = ReflectionSchema::kPlainOffsetMask;
// In a string field's offset word this bit marks inlined storage, in a message field's word a lazy
// field. A string word of 0x29 therefore means an inlined string at offset 0x28.
constexpr uint32_t kInlinedOrEagerLazyBit = 1;
// ListFields' running number once the pieces came out of order.
constexpr uint32_t kFieldsOutOfOrder = 0xFFFFFFFF;
// The value-type names of the usage reports, by CppType.
constexpr const char* kUsageCppTypeNames[FieldDescriptor::MAX_CPPTYPE + 1] = {
    "INVALID_CPPTYPE", "CPPTYPE_INT32",  "CPPTYPE_INT64",   "CPPTYPE_UINT32",
    "CPPTYPE_UINT64",  "CPPTYPE_DOUBLE", "CPPTYPE_FLOAT",   "CPPTYPE_BOOL",
    "CPPTYPE_ENUM",    "CPPTYPE_STRING", "CPPTYPE_MESSAGE",
};
// The header word of a repeated field's element array, in memory accounting.
constexpr size_t kArrayHeaderBytes = 8;

// Types whose offset word may carry a flag in bit 0. For the others the bit belongs to the
// address: a bool can sit at offset 0x29, and masking it would read the neighbouring byte at 0x28.
bool HasFlaggedOffset(FieldDescriptor::Type type) {
  return type == FieldDescriptor::TYPE_STRING || type == FieldDescriptor::TYPE_MESSAGE ||
         type == FieldDescriptor::TYPE_BYTES;
}

using internal::StringKind;
using internal::StringKindOf;

bool IsMapField(const FieldDescriptor* field) { return field->is_map(); }

// A field is lazy by its options or by the flag in its own offset word. The extension test must
// come before the table lookup, since an extension's index does not refer to this schema's
// offsets. The answer says nothing about repeated fields; IsLazyField adds that condition.
bool IsLazyMessageField(const ReflectionSchema& schema, const FieldDescriptor* field) {
  if (field->options().lazy() || field->options().unverified_lazy()) return true;
  return !field->is_extension() && field->type() == FieldDescriptor::TYPE_MESSAGE &&
         (schema.offsets[field->index()] & kInlinedOrEagerLazyBit) != 0;
}

// Plain byte arithmetic from the start of the message, with no check of any kind: T has to be
// exactly what is stored at the offset, and the offset has to come from this message's own schema.
template <typename T>
const T& At(const Message& message, uint32_t offset) {
  return *reinterpret_cast<const T*>(reinterpret_cast<const char*>(&message) + offset);
}

template <typename T>
T* MutableAt(Message* message, uint32_t offset) {
  return reinterpret_cast<T*>(reinterpret_cast<char*>(message) + offset);
}

bool FieldNumberLess(const FieldDescriptor* a, const FieldDescriptor* b) {
  return a->number() < b->number();
}

// Writes the part that both usage reports share; each caller then appends its own "Problem" line.
void ReportUsageHead(const Descriptor* type, const FieldDescriptor* field, const char* method,
                     std::string* out) {
  core::StrAppend(
      out, "Wire-format reflection usage error:\n  Method      : msg::Reflection::", method,
      "\n  Message type: ", type->full_name(), "\n  Field       : ", field->full_name());
}

}  // namespace

namespace internal {

// Names the storage class behind a string field, and thereby the type its raw slot is cast to in
// HasBit, the clearing methods, FieldSize and FieldSpaceUsed. The ctype option wins over the
// inlined flag. Extensions skip the flag test because their index does not refer to this schema's
// offsets. Inside a one-of or a repeated field, kInlined is handled the same way as kString.
StringKind StringKindOf(const ReflectionSchema& schema, const FieldDescriptor* field) {
  switch (field->options().ctype()) {
    case FieldOptions_CORD:
      return StringKind::kCord;
    case FieldOptions_STRING_PIECE:
      return StringKind::kStringPiece;
    default:
      break;
  }
  if (!field->is_extension() && (schema.offsets[field->index()] & kInlinedOrEagerLazyBit) != 0) {
    return StringKind::kInlined;
  }
  return StringKind::kString;
}

// The rule says what the method demands, not what the field is: kSingular therefore produces the
// message about a repeated field.
void ReportReflectionLabelError(const FieldDescriptor* field, const char* method,
                                FieldLabelRule rule) {
  ReportReflectionUsageError(field->containing_type(), field, method,
                             rule == FieldLabelRule::kSingular
                                 ? "Field is repeated; the method requires a singular field."
                                 : "Field is singular; the method requires a repeated field.");
}

void ReportReflectionUsageError(const Descriptor* type, const FieldDescriptor* field,
                                const char* method, const char* description) {
  std::string text;
  ReportUsageHead(type, field, method, &text);
  core::StrAppend(&text, "\n  Problem     : ", description);
  LOG(FATAL).AtLocation("generated_message_reflection", __LINE__) << text;
  // Relies on the fatal log never returning. Callers count on that too: RemoveLast goes straight
  // on to remove an element after its report for an empty field.
  __builtin_unreachable();
}

void ReportReflectionUsageTypeError(const Descriptor* type, const FieldDescriptor* field,
                                    const char* method, FieldDescriptor::CppType expected) {
  std::string text;
  ReportUsageHead(type, field, method, &text);
  // Both names are looked up by CppType value, so kUsageCppTypeNames must stay in the order of
  // that enum, with the invalid entry at 0.
  core::StrAppend(&text,
                  "\n  Problem     : Field is not the right type for this message:\n"
                  "    Expected  : ",
                  kUsageCppTypeNames[expected],
                  "\n    Field type: ", kUsageCppTypeNames[field->cpp_type()]);
  LOG(FATAL).AtLocation("generated_message_reflection", __LINE__) << text;
  __builtin_unreachable();
}

// The members of a one-of share one slot, whose word stands after the words of the fields: in a
// type with 5 fields, one-of 1 uses offsets[6]. The flags are masked off, so the result is a clean
// byte distance. It counts from the message, or from the split block for a split field; the
// callers make that distinction.
uint32_t ReflectionSchema::GetFieldOffset(const FieldDescriptor* field) const {
  const OneofDescriptor* oneof = field->real_containing_oneof();
  const uint32_t word = oneof != nullptr
                            ? offsets[field->containing_type()->field_count() + oneof->index()]
                            : offsets[field->index()];
  return word & (HasFlaggedOffset(field->type()) ? kFlaggedOffsetMask : kPlainOffsetMask);
}

}  // namespace internal

// A null pool means the pool of generated types. The loop leaves last_non_weak_field_index_ at the
// last field that is not weak, so with weak fields at 3 and 4 of five it is 2. It stays -1 when
// there is none, and the loops that run up to and including it then do nothing. Weak fields may
// still lie below that index, which is why those loops test for them again. The fast_paths_ array
// has one byte per field, starting at zero.
Reflection::Reflection(const Descriptor* descriptor, const internal::ReflectionSchema& schema,
                       const DescriptorPool* pool, MessageFactory* factory)
    : descriptor_(descriptor),
      first_field_(descriptor->field(0)),
      schema_(schema),
      descriptor_pool_(pool != nullptr ? pool : DescriptorPool::internal_generated_pool()),
      message_factory_(factory),
      last_non_weak_field_index_(-1),
      fast_paths_(new std::atomic<uint8_t>[descriptor->field_count()]()) {
  for (int i = 0; i < descriptor->field_count(); ++i) {
    if (!descriptor->field(i)->options().weak()) last_non_weak_field_index_ = i;
  }
}

// ---- Bookkeeping members. ----

const internal::InternalMetadata& Reflection::GetInternalMetadata(const Message& message) const {
  return At<internal::InternalMetadata>(message, schema_.metadata_offset);
}

internal::InternalMetadata* Reflection::MutableInternalMetadata(Message* message) const {
  return MutableAt<internal::InternalMetadata>(message, schema_.metadata_offset);
}

const UnknownFieldSet& Reflection::GetUnknownFields(const Message& message) const {
  return GetInternalMetadata(message).unknown_fields<UnknownFieldSet>(
      UnknownFieldSet::default_instance());
}

UnknownFieldSet* Reflection::MutableUnknownFields(Message* message) const {
  return MutableInternalMetadata(message)->mutable_unknown_fields<UnknownFieldSet>();
}

// Meaningful only for a type that has an extension set. ListFields and SpaceUsedLong ask the
// schema first; the per-field methods come here only for a field that is an extension.
const internal::ExtensionSet& Reflection::GetExtensionSet(const Message& message) const {
  return At<internal::ExtensionSet>(message, schema_.extensions_offset);
}

internal::ExtensionSet* Reflection::MutableExtensionSet(Message* message) const {
  return MutableAt<internal::ExtensionSet>(message, schema_.extensions_offset);
}

// As with extensions, the offset counts only if the type has weak fields, which ListFields and
// SpaceUsedLong check beforehand.
const internal::WeakFieldMap& Reflection::GetWeakFieldMap(const Message& message) const {
  return At<internal::WeakFieldMap>(message, static_cast<uint32_t>(schema_.weak_field_map_offset));
}

internal::WeakFieldMap* Reflection::MutableWeakFieldMap(Message* message) const {
  return MutableAt<internal::WeakFieldMap>(message,
                                           static_cast<uint32_t>(schema_.weak_field_map_offset));
}

// ---- Storage. ----

const void* Reflection::GetRawNonOneof(const Message& message, const FieldDescriptor* field) const {
  const uint32_t offset = schema_.GetFieldOffset(field);
  // A split field lives in a separate block, and its offset counts from there. Reading never
  // copies that block, so the result may point into the one shared with the default instance and
  // must not be written through.
  if (schema_.IsSplit(field)) {
    const char* split = At<const char*>(message, schema_.split_offset);
    return split + offset;
  }
  return reinterpret_cast<const char*>(&message) + offset;
}

// Copy-on-write for the split block. A message that still points to the default instance's block
// gets a block of its own; one that already has its own is left alone, so repeated calls cost a
// pointer comparison. On an arena the size is rounded up to a multiple of 8: 20 bytes become (20 +
// 7) & ~7 = 24.
void Reflection::PrepareSplitMessageForWrite(Message* message) const {
  char** split = MutableAt<char*>(message, schema_.split_offset);
  const char* shared = At<const char*>(*schema_.default_instance, schema_.split_offset);
  if (*split != shared) return;
  Arena* arena = message->GetArena();
  char* own =
      arena != nullptr
          ? static_cast<char*>(arena->Allocate((size_t{schema_.sizeof_split} + 7) & ~size_t{7}))
          : static_cast<char*>(::operator new(schema_.sizeof_split));
  // The new block starts as a byte copy of the shared one, so the split fields not being written
  // keep their default state, including pointers to shared defaults. The copy has to be complete
  // before the message is pointed at it.
  std::memcpy(own, shared, schema_.sizeof_split);
  *split = own;
}

void* Reflection::MutableRawNonOneof(Message* message, const FieldDescriptor* field) const {
  const uint32_t offset = schema_.GetFieldOffset(field);
  if (schema_.IsSplit(field)) {
    PrepareSplitMessageForWrite(message);
    // The pointer is read after the preparation, which may just have replaced it. A pointer
    // fetched earlier could still lead into the shared block, and a write there would show in
    // other messages.
    return *MutableAt<char*>(message, schema_.split_offset) + offset;
  }
  return reinterpret_cast<char*>(message) + offset;
}

// Marks the field present and hands out its slot for writing. For a one-of it overwrites the case
// without releasing the previous member, so a caller that switches members has to run
// ClearRealOneof first; otherwise the old storage is lost and its bytes are taken for the new
// type. For a field without a has-bit SetBit does nothing, and the value written decides presence.
void* Reflection::MutableField(Message* message, const FieldDescriptor* field) const {
  if (const OneofDescriptor* oneof = field->real_containing_oneof(); oneof != nullptr) {
    *MutableOneofCase(message, oneof) = static_cast<uint32_t>(field->number());
  } else {
    SetBit(message, field);
  }
  return MutableRawNonOneof(message, field);
}

// Finds the donation flag of an inlined string: index 37 gives word 1 and mask 1 << 5. The word is
// shared by up to 32 strings, so it must be tested and changed through the mask.
uint32_t* Reflection::DonationWord(Message* message, const FieldDescriptor* field,
                                   uint32_t* mask) const {
  const uint32_t bit = schema_.inlined_string_indices[field->index()];
  *mask = 1u << (bit % 32);
  return MutableAt<uint32_t>(message, schema_.inlined_string_donated_offset) + bit / 32;
}

// Limits the lazy test to singular message fields. The options are looked at without regard to
// type or label, so IsLazyMessageField alone could say yes for a repeated field, whose slot holds
// a different type.
bool Reflection::IsLazyField(const FieldDescriptor* field) const {
  return field->cpp_type() == FieldDescriptor::CPPTYPE_MESSAGE && !field->is_repeated() &&
         IsLazyMessageField(schema_, field);
}

// The case word holds the number of the member that is set, or 0 for none; field numbers start at
// 1, so the two cannot be confused.
uint32_t Reflection::GetOneofCase(const Message& message, const OneofDescriptor* oneof) const {
  return At<uint32_t>(message, schema_.GetOneofCaseOffset(oneof));
}

uint32_t* Reflection::MutableOneofCase(Message* message, const OneofDescriptor* oneof) const {
  return MutableAt<uint32_t>(message, schema_.GetOneofCaseOffset(oneof));
}

bool Reflection::HasOneofField(const Message& message, const FieldDescriptor* field) const {
  return GetOneofCase(message, field->real_containing_oneof()) ==
         static_cast<uint32_t>(field->number());
}

// ---- Presence. ----

bool Reflection::HasBit(const Message& message, const FieldDescriptor* field) const {
  // Fields with a has-bit are answered from the bit alone, whatever the value: bit 37 is bit 5 of
  // word 1.
  const uint32_t bit = schema_.HasBitIndex(field);
  if (bit != ReflectionSchema::kNoOffset) {
    const uint32_t* words = &At<uint32_t>(message, schema_.has_bits_offset);
    return (words[bit / 32] >> (bit % 32)) & 1u;
  }
  // No has-bit: the stored value tells, floating-point values by their bits.
  switch (field->cpp_type()) {
    case FieldDescriptor::CPPTYPE_MESSAGE:
      if (IsLazyField(field)) {
        const auto& lazy = GetRaw<internal::LazyField>(message, field);
        // Bytes that are still unparsed, or that failed to parse, count as present, and nothing is
        // parsed to find out. In the remaining states the message pointer decides.
        switch (lazy.state()) {
          case internal::LazyField::kUnparsed:
          case internal::LazyField::kUnparsedMaybeUninitialized:
          case internal::LazyField::kParseError:
            return true;
          case internal::LazyField::kCleared:
            return false;
          default:
            return lazy.message() != nullptr;
        }
      }
      // The default instance never has a sub-message, whatever its slot contains. In other
      // messages a pointer that is not null means present, which is why ClearSingular has to null
      // it.
      if (&message == schema_.default_instance) return false;
      return GetRaw<const Message*>(message, field) != nullptr;
    case FieldDescriptor::CPPTYPE_STRING:
      switch (StringKindOf(schema_, field)) {
        case StringKind::kCord:
          return !GetRaw<core::Cord>(message, field).empty();
        case StringKind::kStringPiece:
          return !GetRaw<internal::StringPieceField>(message, field).Get().empty();
        case StringKind::kInlined:
          return !GetRaw<internal::InlinedStringField>(message, field).Get().empty();
        case StringKind::kString:
          return !GetRaw<internal::ArenaStringPtr>(message, field).Get().empty();
      }
      break;
    case FieldDescriptor::CPPTYPE_BOOL:
      return GetRaw<uint8_t>(message, field) != 0;
    case FieldDescriptor::CPPTYPE_INT32:
    case FieldDescriptor::CPPTYPE_UINT32:
    case FieldDescriptor::CPPTYPE_ENUM:
    case FieldDescriptor::CPPTYPE_FLOAT:
      // The float is compared as an integer, so -0.0 with bits 0x80000000 counts as present
      // although it equals zero, and +0.0 does not. The 64-bit case below treats double in the
      // same way.
      return GetRaw<uint32_t>(message, field) != 0;
    case FieldDescriptor::CPPTYPE_INT64:
    case FieldDescriptor::CPPTYPE_UINT64:
    case FieldDescriptor::CPPTYPE_DOUBLE:
      return GetRaw<uint64_t>(message, field) != 0;
  }
  LOG(FATAL) << "Reached impossible case in HasBit().";
  return false;
}

// Without a has-bit there is nothing to record, as HasBit then judges by the stored value.
// ClearBit is silent for the same reason, so clearing such a field also depends on resetting its
// value.
void Reflection::SetBit(Message* message, const FieldDescriptor* field) const {
  const uint32_t bit = schema_.HasBitIndex(field);
  if (bit == ReflectionSchema::kNoOffset) return;
  MutableAt<uint32_t>(message, schema_.has_bits_offset)[bit / 32] |= 1u << (bit % 32);
}

void Reflection::ClearBit(Message* message, const FieldDescriptor* field) const {
  const uint32_t bit = schema_.HasBitIndex(field);
  if (bit == ReflectionSchema::kNoOffset) return;
  MutableAt<uint32_t>(message, schema_.has_bits_offset)[bit / 32] &= ~(1u << (bit % 32));
}

bool Reflection::HasField(const Message& message, const FieldDescriptor* field) const {
  internal::CheckReflectionField(*this, field, "HasField", internal::FieldLabelRule::kSingular);
  // Extensions go first because the tests after this one use the schema's tables, which do not
  // cover them. The one-of test precedes HasBit because its members share a slot, and the value
  // there may belong to a sibling.
  if (field->is_extension()) return GetExtensionSet(message).Has(field->number());
  if (field->real_containing_oneof() != nullptr) return HasOneofField(message, field);
  if (field->options().weak()) return GetWeakFieldMap(message).Has(field);
  return HasBit(message, field);
}

// ---- Clearing. ----

void Reflection::ClearRealOneof(Message* message, const OneofDescriptor* oneof) const {
  // Releases whichever member is set, found by the number in the case word, and then zeroes the
  // case. Scalars own nothing and need only the zero. The slot keeps its old bytes, so the zeroed
  // case is what stops later code from reading a freed pointer.
  uint32_t* oneof_case = MutableOneofCase(message, oneof);
  if (*oneof_case == 0) return;
  const FieldDescriptor* member = descriptor_->FindFieldByNumber(static_cast<int>(*oneof_case));
  // On an arena the arena owns every member's storage (separately made Cords and lazy fields
  // have their destructors registered with it).
  if (member != nullptr && message->GetArena() == nullptr) {
    void* slot = MutableRawNonOneof(message, member);
    if (member->cpp_type() == FieldDescriptor::CPPTYPE_MESSAGE) {
      if (IsLazyField(member)) {
        // In a one-of the slot holds a pointer to the lazy field, whereas a lazy field outside a
        // one-of is embedded in the message. Cords and string pieces below differ in the same way.
        auto* lazy = *static_cast<internal::LazyField**>(slot);
        if (lazy != nullptr) internal::DeleteOneofLazyField(lazy);
      } else {
        delete *static_cast<Message**>(slot);
      }
    } else if (member->cpp_type() == FieldDescriptor::CPPTYPE_STRING) {
      switch (StringKindOf(schema_, member)) {
        case StringKind::kCord:
          if (auto* cord = *static_cast<core::Cord**>(slot); cord != nullptr) {
            internal::arena_delete_object<core::Cord>(cord);
          }
          break;
        case StringKind::kStringPiece:
          if (auto* piece = *static_cast<internal::StringPieceField**>(slot); piece != nullptr) {
            internal::DeleteOneofStringPiece(piece);
          }
          break;
        // The inlined flag has no effect inside a one-of: the slot is an ArenaStringPtr for both
        // kinds.
        case StringKind::kInlined:
        case StringKind::kString:
          static_cast<internal::ArenaStringPtr*>(slot)->Destroy();
          break;
      }
    }
  }
  *oneof_case = 0;
}

void Reflection::ClearSingular(Message* message, const FieldDescriptor* field) const {
  // Presence has to be read before the bit is cleared. For a field without a has-bit, a zero or
  // empty value counts as absent and is left as it is.
  if (!HasBit(*message, field)) return;
  ClearBit(message, field);
  switch (field->cpp_type()) {
    // The slot goes back to the declared default, not to zero: an int32 declared with default 7
    // holds 7 again.
    case FieldDescriptor::CPPTYPE_INT32:
      *MutableRaw<int32_t>(message, field) = field->default_value_int32();
      return;
    case FieldDescriptor::CPPTYPE_INT64:
      *MutableRaw<int64_t>(message, field) = field->default_value_int64();
      return;
    case FieldDescriptor::CPPTYPE_UINT32:
      *MutableRaw<uint32_t>(message, field) = field->default_value_uint32();
      return;
    case FieldDescriptor::CPPTYPE_UINT64:
      *MutableRaw<uint64_t>(message, field) = field->default_value_uint64();
      return;
    case FieldDescriptor::CPPTYPE_FLOAT:
      *MutableRaw<float>(message, field) = field->default_value_float();
      return;
    case FieldDescriptor::CPPTYPE_DOUBLE:
      *MutableRaw<double>(message, field) = field->default_value_double();
      return;
    case FieldDescriptor::CPPTYPE_BOOL:
      *MutableRaw<bool>(message, field) = field->default_value_bool();
      return;
    case FieldDescriptor::CPPTYPE_ENUM:
      *MutableRaw<int32_t>(message, field) = field->default_value_enum()->number();
      return;
    case FieldDescriptor::CPPTYPE_STRING:
      switch (StringKindOf(schema_, field)) {
        case StringKind::kCord:
          if (field->has_default_value()) {
            *MutableRaw<core::Cord>(message, field) = field->default_value_string();
          } else {
            MutableRaw<core::Cord>(message, field)->Clear();
          }
          return;
        case StringKind::kStringPiece:
          if (field->has_default_value()) {
            MutableRaw<internal::StringPieceField>(message, field)
                ->SetAliased(field->default_value_string());
          } else {
            MutableRaw<internal::StringPieceField>(message, field)->Clear();
          }
          return;
        case StringKind::kInlined: {
          // Emptied in place, or given its declared default back as a value is written: into
          // a donated field's arena storage.
          auto* inlined = MutableRaw<internal::InlinedStringField>(message, field);
          // clear() needs no new storage, so whether the string is donated matters only on the
          // path that writes a default value.
          if (!field->has_default_value()) {
            inlined->UnsafeMutablePointer()->clear();
            return;
          }
          uint32_t mask;
          const uint32_t* word = DonationWord(message, field, &mask);
          // Both conditions are needed: the flag bit counts only on an arena, and an arena message
          // may also hold strings that are not donated, which take the plain assignment.
          if (message->GetArena() != nullptr && (*word & mask) != 0) {
            inlined->UpdateDonatedString(message->GetArena(), field->default_value_string());
          } else {
            *inlined->UnsafeMutablePointer() = field->default_value_string();
          }
          return;
        }
        case StringKind::kString: {
          auto* str = MutableRaw<internal::ArenaStringPtr>(message, field);
          // The order matters: Destroy has to see the old pointer to release it, and InitDefault
          // then overwrites that pointer.
          str->Destroy();
          str->InitDefault();
          return;
        }
      }
      return;
    case FieldDescriptor::CPPTYPE_MESSAGE: {
      if (IsLazyField(field)) {
        MutableRaw<internal::LazyField>(message, field)->Clear();
        return;
      }
      Message** sub = MutableRaw<Message*>(message, field);
      // Without a has-bit the pointer itself is the presence, so it must become null, and the
      // object is deleted unless an arena owns it. With a has-bit the object stays allocated and
      // is only emptied, ready for reuse, because the bit already says absent. That branch
      // dereferences the pointer unchecked and so expects a set bit to come with an allocated
      // sub-message.
      if (schema_.HasBitIndex(field) == ReflectionSchema::kNoOffset) {
        if (message->GetArena() == nullptr) delete *sub;
        *sub = nullptr;
      } else {
        (*sub)->Clear();
      }
      return;
    }
  }
}

void Reflection::ClearRepeated(Message* message, const FieldDescriptor* field) const {
  switch (field->cpp_type()) {
    // Types of equal width share one instantiation, so a repeated float is cleared as int32. This
    // works because clearing does not interpret the elements; code that reads values must use the
    // real type.
    case FieldDescriptor::CPPTYPE_INT32:
    case FieldDescriptor::CPPTYPE_UINT32:
    case FieldDescriptor::CPPTYPE_FLOAT:
    case FieldDescriptor::CPPTYPE_ENUM:
      MutableRaw<RepeatedField<int32_t>>(message, field)->Clear();
      return;
    case FieldDescriptor::CPPTYPE_INT64:
    case FieldDescriptor::CPPTYPE_UINT64:
    case FieldDescriptor::CPPTYPE_DOUBLE:
      MutableRaw<RepeatedField<int64_t>>(message, field)->Clear();
      return;
    case FieldDescriptor::CPPTYPE_BOOL:
      MutableRaw<RepeatedField<bool>>(message, field)->Clear();
      return;
    case FieldDescriptor::CPPTYPE_STRING:
      switch (StringKindOf(schema_, field)) {
        case StringKind::kCord:
          MutableRaw<RepeatedField<core::Cord>>(message, field)->Clear();
          return;
        case StringKind::kStringPiece:
          MutableRaw<RepeatedPtrField<internal::StringPieceField>>(message, field)->Clear();
          return;
        // Takes in kInlined as well: repeated strings are held as std::string pointers whatever
        // the flag says.
        default:
          MutableRaw<RepeatedPtrField<std::string>>(message, field)->Clear();
          return;
      }
    case FieldDescriptor::CPPTYPE_MESSAGE:
      MutableRaw<RepeatedPtrField<MessageLite>>(message, field)->Clear();
      return;
  }
}

void Reflection::ClearField(Message* message, const FieldDescriptor* field) const {
  // The order of the tests below carries meaning. Extensions have no slot in the schema. Map
  // fields are also repeated and have to be caught before ClearRepeated would cast them to a plain
  // pointer list. A weak field goes to the weak map only if it is singular.
  internal::CheckReflectionField(*this, field, "ClearField", internal::FieldLabelRule::kAny);
  if (field->is_extension()) {
    MutableExtensionSet(message)->ClearExtension(field->number());
    return;
  }
  if (IsMapField(field)) {
    MutableRaw<internal::MapFieldBase>(message, field)->Clear();
    return;
  }
  if (field->options().weak() && !field->is_repeated()) {
    MutableWeakFieldMap(message)->UnsafeArenaSetAllocated(nullptr, field);
    return;
  }
  if (field->is_repeated()) {
    ClearRepeated(message, field);
    return;
  }
  if (const OneofDescriptor* oneof = field->real_containing_oneof(); oneof != nullptr) {
    // Clearing a member that is not set must leave its sibling alone, so the one-of is cleared
    // only if this very field is the one set.
    if (HasOneofField(*message, field)) ClearRealOneof(message, oneof);
    return;
  }
  ClearSingular(message, field);
}

// ---- Repeated sizes. ----

int Reflection::FieldSize(const Message& message, const FieldDescriptor* field) const {
  internal::CheckReflectionField(*this, field, "FieldSize", internal::FieldLabelRule::kRepeated);
  if (field->is_extension()) return GetExtensionSet(message).ExtensionSize(field->number());
  // Has to come before the type switch: a map field's type is message, and the last case there
  // would read its storage as an ordinary list of messages.
  if (IsMapField(field)) {
    // The entries count only while they are current; otherwise the map does.
    const auto& map = GetRaw<internal::MapFieldBase>(message, field);
    return map.IsRepeatedFieldValid() ? map.GetRepeatedField().size() : map.size();
  }
  switch (field->cpp_type()) {
    case FieldDescriptor::CPPTYPE_INT32:
    case FieldDescriptor::CPPTYPE_UINT32:
    case FieldDescriptor::CPPTYPE_FLOAT:
    case FieldDescriptor::CPPTYPE_ENUM:
      // As in ClearRepeated, the width of the element picks the type, since a count does not
      // depend on how the elements are read.
      return GetRaw<RepeatedField<int32_t>>(message, field).size();
    case FieldDescriptor::CPPTYPE_INT64:
    case FieldDescriptor::CPPTYPE_UINT64:
    case FieldDescriptor::CPPTYPE_DOUBLE:
      return GetRaw<RepeatedField<int64_t>>(message, field).size();
    case FieldDescriptor::CPPTYPE_BOOL:
      return GetRaw<RepeatedField<bool>>(message, field).size();
    case FieldDescriptor::CPPTYPE_STRING:
      switch (StringKindOf(schema_, field)) {
        case StringKind::kCord:
          return GetRaw<RepeatedField<core::Cord>>(message, field).size();
        case StringKind::kStringPiece:
          return GetRaw<RepeatedPtrField<internal::StringPieceField>>(message, field).size();
        default:
          return GetRaw<RepeatedPtrField<std::string>>(message, field).size();
      }
    case FieldDescriptor::CPPTYPE_MESSAGE:
      return GetRaw<RepeatedPtrField<MessageLite>>(message, field).size();
  }
  LOG(FATAL) << "Can't get here.";
  return 0;
}

void Reflection::RemoveLast(Message* message, const FieldDescriptor* field) const {
  internal::CheckReflectionField(*this, field, "RemoveLast", internal::FieldLabelRule::kRepeated);
  // Removing from an empty field would leave a negative count behind.
  if (FieldSize(*message, field) == 0) {
    internal::ReportReflectionUsageError(descriptor_, field, "RemoveLast",
                                         "Field is empty; there is no element to remove.");
  }
  if (field->is_extension()) {
    MutableExtensionSet(message)->RemoveLast(field->number());
    return;
  }
  if (IsMapField(field)) {
    // "Last" refers to the list of entries, since a map has no last element of its own; hence the
    // detour through the mutable list form.
    MutableRaw<internal::MapFieldBase>(message, field)->MutableRepeatedField()->RemoveLast();
    return;
  }
  switch (field->cpp_type()) {
    case FieldDescriptor::CPPTYPE_INT32:
    case FieldDescriptor::CPPTYPE_UINT32:
    case FieldDescriptor::CPPTYPE_FLOAT:
    case FieldDescriptor::CPPTYPE_ENUM:
      MutableRaw<RepeatedField<int32_t>>(message, field)->RemoveLast();
      return;
    case FieldDescriptor::CPPTYPE_INT64:
    case FieldDescriptor::CPPTYPE_UINT64:
    case FieldDescriptor::CPPTYPE_DOUBLE:
      MutableRaw<RepeatedField<int64_t>>(message, field)->RemoveLast();
      return;
    case FieldDescriptor::CPPTYPE_BOOL:
      MutableRaw<RepeatedField<bool>>(message, field)->RemoveLast();
      return;
    case FieldDescriptor::CPPTYPE_STRING:
      switch (StringKindOf(schema_, field)) {
        case StringKind::kCord:
          MutableRaw<RepeatedField<core::Cord>>(message, field)->RemoveLast();
          return;
        case StringKind::kStringPiece:
          MutableRaw<RepeatedPtrField<internal::StringPieceField>>(message, field)->RemoveLast();
          return;
        default:
          MutableRaw<RepeatedPtrField<std::string>>(message, field)->RemoveLast();
          return;
      }
    case FieldDescriptor::CPPTYPE_MESSAGE:
      MutableRaw<RepeatedPtrField<MessageLite>>(message, field)->RemoveLast();
      return;
  }
}

// ---- Listing. ----

void Reflection::ListFields(const Message& message,
                            std::vector<const FieldDescriptor*>* output) const {
  // Collects the present fields in three stages, ordinary fields in declaration order, then weak
  // fields, then extensions, and returns them sorted by number. The variable last follows the
  // numbers so that a sort is done only when a piece really came out of order. Whatever the caller
  // had in the vector is dropped first, also when the message is the default instance.
  output->clear();
  if (&message == schema_.default_instance) return;
  if (output->capacity() < static_cast<size_t>(descriptor_->field_count())) {
    output->reserve(static_cast<size_t>(descriptor_->field_count()));
  }
  uint32_t last = 0;
  auto append = [&](const FieldDescriptor* field) {
    const uint32_t number = static_cast<uint32_t>(field->number());
    // The marker is the largest uint32_t, so it sticks: any later number is smaller and sets it
    // again. For 1, 5, 3, 7 the variable goes 1, 5, marker, marker.
    last = number < last ? kFieldsOutOfOrder : number;
    output->push_back(field);
  };
  // The address of the has-bit words is computed once, so the loop can test bits directly. It is
  // null for a type without has-bits, and then each singular field outside a one-of goes through
  // HasBit.
  const uint32_t* has_bits =
      schema_.HasHasbits() ? &At<uint32_t>(message, schema_.has_bits_offset) : nullptr;
  for (int i = 0; i <= last_non_weak_field_index_; ++i) {
    const FieldDescriptor* field = descriptor_->field(i);
    if (field->options().weak()) continue;
    if (field->is_repeated()) {
      if (FieldSize(message, field) > 0) append(field);
      continue;
    }
    if (field->real_containing_oneof() != nullptr) {
      if (HasOneofField(message, field)) append(field);
      continue;
    }
    const uint32_t bit = schema_.HasBitIndex(field);
    if (has_bits != nullptr && bit != ReflectionSchema::kNoOffset) {
      if ((has_bits[bit / 32] >> (bit % 32)) & 1u) append(field);
    } else if (HasBit(message, field)) {
      append(field);
    }
  }
  if (last == kFieldsOutOfOrder) {
    // Sorted already here so that the back of the list holds the greatest number, against which
    // the weak fields and extensions are compared. The marker implies at least two entries, so
    // back() is valid.
    std::sort(output->begin(), output->end(), FieldNumberLess);
    last = static_cast<uint32_t>(output->back()->number());
  }
  if (schema_.HasWeakFields()) {
    const size_t first_weak = output->size();
    GetWeakFieldMap(message).AppendFieldsToList(descriptor_, output);
    // Only the first weak number is compared with what came before, and the back is taken as the
    // new maximum. That presumes the map appends its fields in ascending order.
    if (output->size() > first_weak) {
      const uint32_t number = static_cast<uint32_t>((*output)[first_weak]->number());
      last = number < last ? kFieldsOutOfOrder : static_cast<uint32_t>(output->back()->number());
    }
  }
  if (schema_.HasExtensionSet()) {
    const size_t first_extension = output->size();
    GetExtensionSet(message).AppendToList(descriptor_, descriptor_pool_, output);
    if (output->size() > first_extension) {
      const uint32_t number = static_cast<uint32_t>((*output)[first_extension]->number());
      // Fields 1 and 200 followed by extension 100 set the marker and lead to the final sort. If
      // the weak fields already set it, this comparison holds for any extension number, so the
      // marker is not lost. As above, the extensions are expected in ascending order.
      if (number < last) {
        last = kFieldsOutOfOrder;
      } else {
        last = number;
      }
    }
  }
  if (last == kFieldsOutOfOrder) std::sort(output->begin(), output->end(), FieldNumberLess);
}

// ---- Memory accounting. ----

size_t Reflection::FieldSpaceUsed(const Message& message, const FieldDescriptor* field) const {
  // Counts capacity, not size, because the memory is held either way. Room for 4 elements of 8
  // bytes gives 4 * 8 + 8 = 40, and an array that was never allocated gives 0.
  auto scalar_array = [](int capacity, size_t element_bytes) -> size_t {
    return capacity >= 1 ? static_cast<size_t>(capacity) * element_bytes + kArrayHeaderBytes : 0;
  };
  if (field->is_repeated()) {
    switch (field->cpp_type()) {
      case FieldDescriptor::CPPTYPE_INT64:
      case FieldDescriptor::CPPTYPE_UINT64:
      case FieldDescriptor::CPPTYPE_DOUBLE:
        return scalar_array(GetRaw<RepeatedField<int64_t>>(message, field).Capacity(), 8);
      case FieldDescriptor::CPPTYPE_INT32:
      case FieldDescriptor::CPPTYPE_UINT32:
      case FieldDescriptor::CPPTYPE_FLOAT:
      case FieldDescriptor::CPPTYPE_ENUM:
        return scalar_array(GetRaw<RepeatedField<int32_t>>(message, field).Capacity(), 4);
      case FieldDescriptor::CPPTYPE_BOOL:
        return scalar_array(GetRaw<RepeatedField<bool>>(message, field).Capacity(), 1);
      case FieldDescriptor::CPPTYPE_STRING:
        switch (StringKindOf(schema_, field)) {
          case StringKind::kCord:
            return GetRaw<RepeatedField<core::Cord>>(message, field).SpaceUsedExcludingSelfLong();
          case StringKind::kStringPiece: {
            const auto& pieces =
                GetRaw<RepeatedPtrField<internal::StringPieceField>>(message, field);
            // The pointer slots are counted by capacity; the header and the elements are added
            // only if an element array exists. Each element is a separate object, so its own size
            // is added to its buffer. The string case below follows the same pattern.
            size_t bytes = static_cast<size_t>(pieces.Capacity()) * sizeof(void*);
            if (!pieces.has_element_array()) return bytes;
            bytes += kArrayHeaderBytes;
            pieces.ForEachAllocated([&bytes](const void* element) {
              bytes += static_cast<const internal::StringPieceField*>(element)->buffer_capacity() +
                       sizeof(internal::StringPieceField);
            });
            return bytes;
          }
          default: {
            const auto& strings = GetRaw<RepeatedPtrField<std::string>>(message, field);
            size_t bytes = static_cast<size_t>(strings.Capacity()) * sizeof(void*);
            if (!strings.has_element_array()) return bytes;
            bytes += kArrayHeaderBytes;
            strings.ForEachAllocated([&bytes](const void* element) {
              bytes += internal::StringSpaceUsedExcludingSelfLong(
                           *static_cast<const std::string*>(element)) +
                       sizeof(std::string);
            });
            return bytes;
          }
        }
      case FieldDescriptor::CPPTYPE_MESSAGE: {
        const auto& messages = GetRaw<RepeatedPtrField<MessageLite>>(message, field);
        size_t bytes = static_cast<size_t>(messages.Capacity()) * sizeof(void*);
        if (!messages.has_element_array()) return bytes;
        bytes += kArrayHeaderBytes;
        messages.ForEachAllocated([&bytes](const void* element) {
          // No sizeof is added here, unlike for strings, because SpaceUsedLong already starts from
          // the size of the object.
          bytes += static_cast<const Message*>(element)->SpaceUsedLong();
        });
        return bytes;
      }
    }
    return 0;
  }
  const bool in_oneof = field->real_containing_oneof() != nullptr;
  // The slot belongs to whichever member is set. Going on for another one would read a sibling's
  // bytes as the wrong type, and would count the same storage twice.
  if (in_oneof && !HasOneofField(message, field)) return 0;
  switch (field->cpp_type()) {
    case FieldDescriptor::CPPTYPE_MESSAGE: {
      if (&message == schema_.default_instance) return 0;
      if (IsLazyField(field)) {
        const internal::LazyField* lazy =
            in_oneof ? GetRaw<const internal::LazyField*>(message, field)
                     : &GetRaw<internal::LazyField>(message, field);
        if (lazy == nullptr) return 0;
        // The lazy field's own size is added only in a one-of, where it is a separate object.
        // Elsewhere it is embedded and already part of the message's object size. Cords and string
        // pieces follow the same rule.
        return lazy->SpaceUsedExcludingSelfLong() + (in_oneof ? sizeof(internal::LazyField) : 0);
      }
      const Message* sub = GetRaw<const Message*>(message, field);
      return sub != nullptr ? sub->SpaceUsedLong() : 0;
    }
    case FieldDescriptor::CPPTYPE_STRING:
      switch (StringKindOf(schema_, field)) {
        case StringKind::kCord:
          if (in_oneof) {
            return internal::CordSpaceUsedExcludingSelfLong(
                       *GetRaw<const core::Cord*>(message, field)) +
                   sizeof(core::Cord);
          }
          return internal::CordSpaceUsedExcludingSelfLong(GetRaw<core::Cord>(message, field));
        case StringKind::kStringPiece:
          if (in_oneof) {
            const auto* piece = GetRaw<const internal::StringPieceField*>(message, field);
            return piece != nullptr ? piece->buffer_capacity() + sizeof(internal::StringPieceField)
                                    : 0;
          }
          return GetRaw<internal::StringPieceField>(message, field).buffer_capacity();
        case StringKind::kInlined:
          // The string object lies within the message, so only what it holds outside itself is
          // counted.
          return internal::StringSpaceUsedExcludingSelfLong(
              GetRaw<internal::InlinedStringField>(message, field).Get());
        case StringKind::kString: {
          const auto& str = GetRaw<internal::ArenaStringPtr>(message, field);
          // Outside a one-of, a string still at its default costs the message nothing. Otherwise
          // the std::string is a separate object, so its size is added to that of its buffer.
          if (str.IsDefault() && !in_oneof) return 0;
          return internal::StringSpaceUsedExcludingSelfLong(str.Get()) + sizeof(std::string);
        }
      }
      return 0;
    // Singular scalars lie entirely within the message and are covered by its object size.
    default:
      return 0;
  }
}

// Starts from the object's own size and adds what hangs off it, so the parts are asked for their
// space without themselves wherever they are embedded. Sub-messages come back here through
// FieldSpaceUsed, which makes the total cover the whole tree.
size_t Reflection::SpaceUsedLong(const Message& message) const {
  size_t total = static_cast<size_t>(schema_.object_size);
  total += static_cast<size_t>(GetUnknownFields(message).SpaceUsedExcludingSelfLong());
  if (schema_.HasExtensionSet()) total += GetExtensionSet(message).SpaceUsedExcludingSelfLong();
  if (schema_.HasWeakFields()) total += GetWeakFieldMap(message).SpaceUsedLong();
  for (int i = 0; i <= last_non_weak_field_index_; ++i) {
    const FieldDescriptor* field = descriptor_->field(i);
    // The weak map has already reported these fields above; counting them here would add them
    // twice.
    if (field->options().weak()) continue;
    // A map field would pass as a repeated message field in FieldSpaceUsed and be read as the
    // wrong type, so it is measured by its own class.
    if (IsMapField(field)) {
      total += GetRaw<internal::MapFieldBase>(message, field).SpaceUsedExcludingSelfLong();
      continue;
    }
    total += FieldSpaceUsed(message, field);
  }
  return total;
}

}  // namespace msg
