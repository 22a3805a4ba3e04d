// Reflection of string, bytes and enum fields. A string field is stored in one of four ways
// (a tagged pointer to a std::string, a std::string inlined in the message, a Cord, a string
// piece), chosen by its ctype and the inlined flag of its offset word; in a real oneof a Cord or
// string piece is made separately and its slot holds the pointer. Enums are stored as int32.
#include <cstdint>
#include <string>
#include <utility>

#include "core/log/log.h"
#include "core/strings/cord.h"
#include "core/strings/str_cat.h"
#include "msg/internal/arena_string_ptr.h"
#include "msg/internal/extension_set.h"
#include "msg/internal/inlined_string_field.h"
#include "msg/internal/metadata.h"
#include "msg/internal/string_piece_field.h"
#include "msg/internal/tc_parser.h"
#include "msg/reflection.h"
#include "msg/repeated_ptr_field.h"
#include "msg/unknown_field_set.h"
#include "net/msg/proto/descriptor.msg.h"

namespace msg {

namespace {

using internal::StringKind;
using internal::StringKindOf;

// A string's offset word: the byte offset without the split flag and the inlined flag (bit 0).
constexpr uint32_t kStringOffsetMask = 0x7FFFFFFE;
// Bit 0 is free for a flag because string storage is aligned to more than one byte. A word of
// 0x80000019 masks to 0x18: the string is inlined, at byte 24 of the block that the split flag
// selects.
constexpr uint32_t kInlinedStringBit = 1;

// Shared by the string and enum accessors, which differ only in the expected type. Everything
// after it may cast the storage by that type, so each public accessor calls it before touching the
// message, directly or through the accessor it delegates to.
[[gnu::always_inline]] inline void CheckStringAccess(const Reflection& reflection,
                                                     const FieldDescriptor* field,
                                                     const char* method,
                                                     internal::FieldLabelRule rule,
                                                     FieldDescriptor::CppType expected) {
  // The message and label checks come first, so that the type is read only from a field that went
  // through them.
  internal::CheckReflectionField(reflection, field, method, rule);
  if (field->cpp_type() != expected) [[unlikely]] {
    internal::ReportReflectionUsageTypeError(reflection.descriptor(), field, method, expected);
  }
}

// Extensions keep the declared type, which separates string from bytes although both have the same
// C++ type. The cast needs the two enumerations to agree in their numbers.
internal::FieldType StringFieldType(const FieldDescriptor* field) {
  return static_cast<internal::FieldType>(field->type());
}

// Must run before an element is fetched. The unsigned comparison also catches negative numbers: -1
// turns into 4294967295, which is at least as large as any int size.
void CheckStringIndex(const Reflection& reflection, const FieldDescriptor* field,
                      const char* method, int index, int size) {
  if (static_cast<unsigned>(index) >= static_cast<unsigned>(size)) [[unlikely]] {
    internal::ReportReflectionUsageError(reflection.descriptor(), field, method,
                                         "Index is outside the repeated field.");
  }
}

// Used by SetEnum and AddEnum, where the caller hands over a value descriptor that may belong to a
// different enum. Both types are named in the message so that the mix-up can be seen from the log.
[[noreturn]] void ReportReflectionUsageEnumTypeError(const Descriptor* type,
                                                     const FieldDescriptor* field,
                                                     const char* method,
                                                     const EnumValueDescriptor* value) {
  // The expected type may be null, in which case the message shows an empty name for it.
  const EnumDescriptor* expected = field->enum_type();
  LOG(FATAL).AtLocation("generated_message_reflection", __LINE__) << core::StrCat(
      "Wire-format reflection usage error:\n  Method      : msg::Reflection::", method,
      "\n  Message type: ", type->full_name(), "\n  Field       : ", field->full_name(),
      "\n  Problem     : Enum value did not match field type:\n    Expected  : ",
      expected != nullptr ? expected->full_name() : std::string(), "\n    Actual    : ",
      value->full_name());
  // The fatal log statement ends the process, but the compiler may not know that. This keeps the
  // [[noreturn]] promise without a return path.
  __builtin_unreachable();
}

// The bytes of a singular string that is not an extension and is set (or not in a oneof),
// without a copy where the storage holds a std::string; `scratch` receives Cord and string
// piece contents.
const std::string& StoredString(const internal::ReflectionSchema& schema,
                                const FieldDescriptor* field, const void* storage, bool in_oneof,
                                std::string* scratch) {
  // The kind decides how the bytes at `storage` are interpreted, so it has to come from the same
  // field as the pointer. The result refers to the message, the descriptor's default or `scratch`,
  // and lives no longer than whichever it is.
  switch (StringKindOf(schema, field)) {
    case StringKind::kCord: {
      // In a oneof the slot holds a pointer to the Cord, otherwise the Cord itself. Reading one
      // form as the other would treat a pointer's bytes as a Cord, which is why the caller has to
      // pass `in_oneof` correctly.
      const core::Cord* cord = in_oneof ? *static_cast<const core::Cord* const*>(storage)
                                        : static_cast<const core::Cord*>(storage);
      // A Cord may be spread over several chunks, so there is no std::string to refer to and the
      // contents are flattened into `scratch`.
      core::CopyCordToString(*cord, scratch);
      return *scratch;
    }
    case StringKind::kStringPiece: {
      const internal::StringPieceField* piece =
          in_oneof ? *static_cast<const internal::StringPieceField* const*>(storage)
                   : static_cast<const internal::StringPieceField*>(storage);
      // Without a piece object there is nothing to copy, and the declared default is returned by
      // reference with `scratch` left untouched.
      if (piece == nullptr) return field->default_value_string();
      scratch->assign(piece->Get());
      return *scratch;
    }
    case StringKind::kInlined:
      return static_cast<const internal::InlinedStringField*>(storage)->Get();
    case StringKind::kString: {
      const auto* str = static_cast<const internal::ArenaStringPtr*>(storage);
      // A string still in its default state holds no value of this message, so the text comes from
      // the descriptor. Otherwise the tagged pointer leads to a real std::string that can be
      // returned without a copy.
      return str->IsDefault() ? field->default_value_string() : *str->UnsafeGetPointer();
    }
  }
  // Reached only if the kind is none of the four enumerators; each case above returns.
  return field->default_value_string();
}

}  // namespace

// ---- Reading singular strings. ----

const std::string& Reflection::GetStringReference(const Message& message,
                                                  const FieldDescriptor* field,
                                                  std::string* scratch) const {
  // The returned reference may point into the message, the descriptor or `scratch`. It must not be
  // used after the field is changed or `scratch` is reused, so a caller that needs to keep the
  // text should copy it.
  CheckStringAccess(*this, field, "GetStringReference", internal::FieldLabelRule::kSingular,
                    FieldDescriptor::CPPTYPE_STRING);
  if (field->is_extension()) [[unlikely]] {
    return GetExtensionSet(message).GetString(field->number(), field->default_value_string());
  }
  // A oneof member skips the direct path below, because its slot may belong to another member and
  // must be checked against the case first.
  const bool in_oneof = field->real_containing_oneof() != nullptr;
  if (!in_oneof && field->options().ctype() == FieldOptions_STRING) [[likely]] {
    // The common case, a std::string in place: one offset word, no copy.
    const uint32_t word = schema_.offsets[FieldIndex(field)];
    const char* base = reinterpret_cast<const char*>(&message);
    // A split field is not in the message object but in a separate block, whose address is stored
    // in the message at split_offset. The offset then counts from that block, so `base` has to be
    // replaced before the offset is added.
    if ((word & internal::ReflectionSchema::kSplitFlag) != 0 && schema_.IsSplit()) [[unlikely]] {
      base = *reinterpret_cast<const char* const*>(base + schema_.split_offset);
    }
    const char* storage = base + (word & kStringOffsetMask);
    // The flag chooses between two unrelated layouts at the same address: a whole std::string in
    // the message, or a tagged pointer to one. The inlined form has no separate default state to
    // test here.
    if ((word & kInlinedStringBit) != 0) {
      return reinterpret_cast<const internal::InlinedStringField*>(storage)->Get();
    }
    const auto* str = reinterpret_cast<const internal::ArenaStringPtr*>(storage);
    return str->IsDefault() ? field->default_value_string() : *str->UnsafeGetPointer();
  }
  // An inactive member must not be read, as the shared slot may hold a number or another member's
  // pointer. What remains is an active oneof member or a field whose ctype is not STRING.
  if (in_oneof && !HasOneofField(message, field)) return field->default_value_string();
  return StoredString(schema_, field, GetRawNonOneof(message, field), in_oneof, scratch);
}

std::string Reflection::GetString(const Message& message, const FieldDescriptor* field) const {
  CheckStringAccess(*this, field, "GetString", internal::FieldLabelRule::kSingular,
                    FieldDescriptor::CPPTYPE_STRING);
  if (field->is_extension()) {
    return GetExtensionSet(message).GetString(field->number(), field->default_value_string());
  }
  const bool in_oneof = field->real_containing_oneof() != nullptr;
  // The case is checked before the storage is interpreted. If another member is active, this field
  // reads as its declared default.
  if (in_oneof && !HasOneofField(message, field)) return field->default_value_string();
  std::string scratch;
  const std::string& value =
      StoredString(schema_, field, GetRawNonOneof(message, field), in_oneof, &scratch);
  // Comparing addresses tells where the bytes are. If they were flattened into `scratch` it is
  // moved out; otherwise they belong to the message or the descriptor and have to be copied.
  return &value == &scratch ? std::move(scratch) : value;
}

// Goes to the storage by kind instead of through GetString, so that a field already held as a Cord
// is not flattened and rebuilt.
core::Cord Reflection::GetCord(const Message& message, const FieldDescriptor* field) const {
  CheckStringAccess(*this, field, "GetCord", internal::FieldLabelRule::kSingular,
                    FieldDescriptor::CPPTYPE_STRING);
  if (field->is_extension()) {
    return core::Cord(
        GetExtensionSet(message).GetString(field->number(), field->default_value_string()));
  }
  const bool in_oneof = field->real_containing_oneof() != nullptr;
  if (in_oneof && !HasOneofField(message, field)) return core::Cord(field->default_value_string());
  const void* storage = GetRawNonOneof(message, field);
  switch (StringKindOf(schema_, field)) {
    case StringKind::kCord:
      // A copy shares the cord's nodes.
      return in_oneof ? **static_cast<const core::Cord* const*>(storage)
                      : *static_cast<const core::Cord*>(storage);
    case StringKind::kStringPiece: {
      const internal::StringPieceField* piece =
          in_oneof ? *static_cast<const internal::StringPieceField* const*>(storage)
                   : static_cast<const internal::StringPieceField*>(storage);
      // Both arms have to be a string_view, hence the explicit conversion of the default. A
      // missing piece reads as the declared default, as it does in StoredString.
      return core::Cord(piece != nullptr ? piece->Get()
                                         : std::string_view(field->default_value_string()));
    }
    // Only the inlined and the pointer form get here. StoredString returns a reference for both
    // and never writes to its scratch argument, so `unused` stays empty.
    default: {
      std::string unused;
      return core::Cord(StoredString(schema_, field, storage, in_oneof, &unused));
    }
  }
}

// ---- Writing singular strings. ----

void Reflection::SetString(Message* message, const FieldDescriptor* field,
                           std::string value) const {
  // The common case: a field known to be a plain std::string in place (singular, not split,
  // not inlined, outside any oneof) whose string is already its own takes the value by a move,
  // with the has-bit. Everything else, and the usage checks of a field not yet known, is
  // SetStringSlow's.
  if (int index; FitsFastPath(field, kFastSetString, &index)) [[likely]] {
    // The offset word is used without the mask. That works because NoteFastPath is called only for
    // a word with neither the split flag nor the inlined flag, so the word is the plain byte
    // offset.
    auto* str = reinterpret_cast<internal::ArenaStringPtr*>(reinterpret_cast<char*>(message) +
                                                            schema_.offsets[index]);
    // The tag is read on every call, since it depends on this message and not on the field. A
    // string that is still the default, or in the arena's fixed form, must not be assigned in
    // place and goes on to SetStringSlow.
    const internal::ArenaStringPtr::Tag tag = str->tag();
    if (tag == internal::ArenaStringPtr::Tag::kHeap ||
        tag == internal::ArenaStringPtr::Tag::kMutableArena) [[likely]] {
      // The has-bit is set here by hand because this path does not go through MutableField. Bit
      // 40, for example, is bit 8 of word 1.
      if (schema_.HasHasbits()) {
        const uint32_t bit = schema_.has_bit_indices[index];
        if (bit != internal::ReflectionSchema::kNoOffset) {
          reinterpret_cast<uint32_t*>(reinterpret_cast<char*>(message) +
                                      schema_.has_bits_offset)[bit / 32] |= 1u << (bit % 32);
        }
      }
      *str->UnsafeGetPointer() = std::move(value);
      return;
    }
  }
  // `value` is passed by reference and has not been moved from at this point: the fast path moves
  // it only right before its return.
  SetStringSlow(message, field, value);
}

// Takes over the caller's string by a non-const reference and may leave it moved from. Its
// branches go from extensions to strings in place and last to Cords, string pieces and oneof
// members. On the way it records plain fields, so that SetString can take the short path next
// time.
void Reflection::SetStringSlow(Message* message, const FieldDescriptor* field,
                               std::string& value) const {
  CheckStringAccess(*this, field, "SetString", internal::FieldLabelRule::kSingular,
                    FieldDescriptor::CPPTYPE_STRING);
  if (field->is_extension()) {
    *MutableExtensionSet(message)->MutableString(field->number(), StringFieldType(field), field) =
        std::move(value);
    return;
  }
  const OneofDescriptor* oneof = field->real_containing_oneof();
  // Null for a message on the heap. The string setters need it to decide where a new string is
  // allocated and who frees it.
  Arena* arena = message->GetArena();
  if (oneof == nullptr && field->options().ctype() == FieldOptions_STRING) {
    // A std::string in place that is split, inlined, the default or the arena's fixed form:
    // one offset word and the has-bit.
    const int index = FieldIndex(field);
    const uint32_t word = schema_.offsets[index];
    char* base = reinterpret_cast<char*>(message);
    // The split block must be made writable before its address is loaded, as the preparation may
    // replace the block. An address read earlier could then lead to the old one.
    if ((word & internal::ReflectionSchema::kSplitFlag) != 0 && schema_.IsSplit()) {
      PrepareSplitMessageForWrite(message);
      base = *reinterpret_cast<char**>(base + schema_.split_offset);
    }
    char* storage = base + (word & kStringOffsetMask);
    // Marking presence does not depend on where the string is: the has-bits are always in the
    // message itself, even when the string is in the split block. That is why the address starts
    // from `message` and not from `base`.
    if (schema_.HasHasbits()) {
      const uint32_t bit = schema_.has_bit_indices[index];
      if (bit != internal::ReflectionSchema::kNoOffset) {
        reinterpret_cast<uint32_t*>(reinterpret_cast<char*>(message) +
                                    schema_.has_bits_offset)[bit / 32] |= 1u << (bit % 32);
      }
    }
    if ((word & kInlinedStringBit) == 0) {
      // Only an unsplit pointer string is recorded, which is what lets SetString use the raw
      // offset word later. This line is reached after CheckStringAccess and the oneof and ctype
      // tests, so the record also stands for those.
      if ((word & internal::ReflectionSchema::kSplitFlag) == 0) NoteFastPath(field, kFastSetString);
      reinterpret_cast<internal::ArenaStringPtr*>(storage)->Set(std::move(value), arena);
      return;
    }
    auto* inlined = reinterpret_cast<internal::InlinedStringField*>(storage);
    uint32_t mask;
    // One bit per inlined string says whether it is donated, and `mask` selects that bit within
    // the returned word.
    const uint32_t* donation = DonationWord(message, field, &mask);
    // A plain move could put a heap buffer into a donated string, whose destructor the arena has
    // not been told to run. Such a string is updated through the arena instead. Without an arena
    // the bit is not looked at and the move is enough.
    if (arena != nullptr && (*donation & mask) != 0) {
      inlined->UpdateDonatedString(arena, value);
    } else {
      *inlined->UnsafeMutablePointer() = std::move(value);
    }
    return;
  }
  // Determined before the storage is touched, while the case word still names the old member. True
  // means that the shared slot does not hold a string of this field yet.
  const bool switch_in = oneof != nullptr && !HasOneofField(*message, field);
  switch (StringKindOf(schema_, field)) {
    // The Cord argument selects the other overload, which does not call back into this one, so
    // there is no recursion. The usage checks simply run a second time.
    case StringKind::kCord:
    case StringKind::kStringPiece:
      // Held as a cord or as pieces: set as the cord form sets them, oneof switching included.
      SetString(message, field, core::Cord(std::move(value)));
      return;
    case StringKind::kInlined: {
      auto* inlined = static_cast<internal::InlinedStringField*>(MutableField(message, field));
      uint32_t mask;
      const uint32_t* word = DonationWord(message, field, &mask);
      if (arena != nullptr && (*word & mask) != 0) {
        inlined->UpdateDonatedString(arena, value);
      } else {
        *inlined->UnsafeMutablePointer() = std::move(value);
      }
      return;
    }
    case StringKind::kString:
      // After another member is cleared, the slot's bytes are not a valid tagged pointer.
      // InitDefault makes them one before Set looks at the tag; a member that is already active
      // keeps its string and goes straight to Set.
      if (switch_in) {
        ClearRealOneof(message, oneof);
        static_cast<internal::ArenaStringPtr*>(MutableField(message, field))->InitDefault();
      }
      static_cast<internal::ArenaStringPtr*>(MutableField(message, field))
          ->Set(std::move(value), arena);
      return;
  }
}

// Assigns a Cord to whatever form the field is stored in. Cord and string piece fields take it
// directly and return from the switch; the two std::string forms leave the switch and share the
// flattening code below it.
void Reflection::SetString(Message* message, const FieldDescriptor* field,
                           const core::Cord& value) const {
  CheckStringAccess(*this, field, "SetString", internal::FieldLabelRule::kSingular,
                    FieldDescriptor::CPPTYPE_STRING);
  // The extension set hands out a std::string for a string extension, so the Cord is flattened
  // straight into it with no temporary.
  if (field->is_extension()) {
    core::CopyCordToString(
        value, MutableExtensionSet(message)->MutableString(field->number(),
                                                           StringFieldType(field), field));
    return;
  }
  const OneofDescriptor* oneof = field->real_containing_oneof();
  // This has to be known before ClearRealOneof resets the case, and it is used by the Cord, string
  // piece and plain string branches alike.
  const bool switch_in = oneof != nullptr && !HasOneofField(*message, field);
  Arena* arena = message->GetArena();
  switch (StringKindOf(schema_, field)) {
    case StringKind::kCord:
      if (oneof != nullptr) {
        // A oneof slot holds a pointer, so switching in needs a new Cord object after the old
        // member is gone. When the field is already active, its existing Cord is assigned to and
        // nothing is allocated.
        if (switch_in) {
          ClearRealOneof(message, oneof);
          *static_cast<core::Cord**>(MutableField(message, field)) =
              internal::NewOneofCord(arena);
        }
        **static_cast<core::Cord**>(MutableField(message, field)) = value;
        return;
      }
      *static_cast<core::Cord*>(MutableField(message, field)) = value;
      return;
    case StringKind::kStringPiece:
      if (oneof != nullptr) {
        // The same order as for a Cord: clear the old member, put a new piece object in the slot,
        // then copy. Skipping the allocation would make CopyFrom follow whatever the old member
        // left there.
        if (switch_in) {
          ClearRealOneof(message, oneof);
          *static_cast<internal::StringPieceField**>(MutableField(message, field)) =
              internal::NewOneofStringPiece(arena);
        }
        (*static_cast<internal::StringPieceField**>(MutableField(message, field)))
            ->CopyFrom(value);
        return;
      }
      static_cast<internal::StringPieceField*>(MutableField(message, field))->CopyFrom(value);
      return;
    // Neither form can hold a Cord, so both need the contents as one std::string, which is made
    // after the switch.
    case StringKind::kInlined:
    case StringKind::kString:
      break;
  }
  // The tagged pointer has to be in its default state before Set reads it, because the cleared
  // slot may still carry another member's bytes.
  if (switch_in) {
    ClearRealOneof(message, oneof);
    static_cast<internal::ArenaStringPtr*>(MutableField(message, field))->InitDefault();
  }
  std::string copy;
  core::CopyCordToString(value, &copy);
  if (StringKindOf(schema_, field) == StringKind::kInlined) {
    // A heap string moves in: a donated field stops being donated, and the message registers
    // its destructor with the arena so that the string is freed.
    auto* inlined = static_cast<internal::InlinedStringField*>(MutableField(message, field));
    // `word` is not const here, unlike in SetStringSlow: Set receives the word and the mask
    // together with the current state, so that it can change the donation bit itself.
    uint32_t mask;
    uint32_t* word = DonationWord(message, field, &mask);
    inlined->Set(std::move(copy), arena, (*word & mask) != 0, word, mask, message);
    return;
  }
  static_cast<internal::ArenaStringPtr*>(MutableField(message, field))
      ->Set(std::move(copy), arena);
}

// ---- Repeated strings. ----

namespace {

// Element `index` of a repeated string of ctype `kind`, without a copy for std::string
// elements.
const std::string& RepeatedStringElement(const void* container, StringKind kind, int index,
                                         std::string* scratch) {
  // `kind` must be the one of the field that `container` came from, since the container is untyped
  // and each kind has a different element type. The index must already be checked. A std::string
  // element is returned by reference; the other two are flattened into `scratch`.
  switch (kind) {
    case StringKind::kCord:
      core::CopyCordToString(static_cast<const RepeatedField<core::Cord>*>(container)->Get(index),
                             scratch);
      return *scratch;
    case StringKind::kStringPiece:
      scratch->assign(
          static_cast<const RepeatedPtrField<internal::StringPieceField>*>(container)
              ->Get(index)
              .Get());
      return *scratch;
    default:
      return static_cast<const RepeatedPtrField<std::string>*>(container)->Get(index);
  }
}

// The size can be read only through the right container type: Cords are in a RepeatedField by
// value, pieces and strings in a RepeatedPtrField. It uses the same kinds as
// RepeatedStringElement, so the checked size is that of the container being read.
int RepeatedStringSize(const void* container, StringKind kind) {
  switch (kind) {
    case StringKind::kCord:
      return static_cast<const RepeatedField<core::Cord>*>(container)->size();
    case StringKind::kStringPiece:
      return static_cast<const RepeatedPtrField<internal::StringPieceField>*>(container)->size();
    default:
      return static_cast<const RepeatedPtrField<std::string>*>(container)->size();
  }
}

}  // namespace

// The reference points to the element in the container or to `scratch`, so adding to the field or
// reusing `scratch` can invalidate it.
const std::string& Reflection::GetRepeatedStringReference(const Message& message,
                                                          const FieldDescriptor* field,
                                                          int index,
                                                          std::string* scratch) const {
  const char* kMethod = "GetRepeatedStringReference";
  CheckStringAccess(*this, field, kMethod, internal::FieldLabelRule::kRepeated,
                    FieldDescriptor::CPPTYPE_STRING);
  if (field->is_extension()) return GetExtensionSet(message).GetRepeatedString(field->number(), index);
  const void* container = GetRawNonOneof(message, field);
  const StringKind kind = StringKindOf(schema_, field);
  // The size has to be taken and compared before the element is fetched. With three elements, the
  // indexes 0 to 2 pass and 3 is reported.
  CheckStringIndex(*this, field, kMethod, index, RepeatedStringSize(container, kind));
  return RepeatedStringElement(container, kind, index, scratch);
}

std::string Reflection::GetRepeatedString(const Message& message, const FieldDescriptor* field,
                                          int index) const {
  const char* kMethod = "GetRepeatedString";
  CheckStringAccess(*this, field, kMethod, internal::FieldLabelRule::kRepeated,
                    FieldDescriptor::CPPTYPE_STRING);
  if (field->is_extension()) return GetExtensionSet(message).GetRepeatedString(field->number(), index);
  const void* container = GetRawNonOneof(message, field);
  const StringKind kind = StringKindOf(schema_, field);
  CheckStringIndex(*this, field, kMethod, index, RepeatedStringSize(container, kind));
  std::string scratch;
  const std::string& value = RepeatedStringElement(container, kind, index, &scratch);
  // A flattened element is already in the local `scratch` and is moved out. A std::string element
  // still belongs to the message and is copied.
  return &value == &scratch ? std::move(scratch) : value;
}

core::Cord Reflection::GetRepeatedStringAsCord(const Message& message,
                                               const FieldDescriptor* field, int index) const {
  const char* kMethod = "GetRepeatedStringAsCord";
  CheckStringAccess(*this, field, kMethod, internal::FieldLabelRule::kRepeated,
                    FieldDescriptor::CPPTYPE_STRING);
  if (field->is_extension()) {
    return core::Cord(GetExtensionSet(message).GetRepeatedString(field->number(), index));
  }
  const void* container = GetRawNonOneof(message, field);
  const StringKind kind = StringKindOf(schema_, field);
  CheckStringIndex(*this, field, kMethod, index, RepeatedStringSize(container, kind));
  // The kinds are handled here and not by way of GetRepeatedString, so a stored Cord is returned
  // as a Cord without being flattened first.
  switch (kind) {
    case StringKind::kCord:
      return static_cast<const RepeatedField<core::Cord>*>(container)->Get(index);
    case StringKind::kStringPiece:
      return core::Cord(static_cast<const RepeatedPtrField<internal::StringPieceField>*>(container)
                            ->Get(index)
                            .Get());
    default:
      return core::Cord(static_cast<const RepeatedPtrField<std::string>*>(container)->Get(index));
  }
}

// No has-bit or oneof case is involved: a repeated field counts as present when it has elements.
// The untyped container is cast by the field's kind, which must match the one it was created with.
void Reflection::AddString(Message* message, const FieldDescriptor* field,
                           std::string value) const {
  CheckStringAccess(*this, field, "AddString", internal::FieldLabelRule::kRepeated,
                    FieldDescriptor::CPPTYPE_STRING);
  if (field->is_extension()) {
    *MutableExtensionSet(message)->AddString(field->number(), StringFieldType(field), field) =
        std::move(value);
    return;
  }
  void* container = MutableRawNonOneof(message, field);
  switch (StringKindOf(schema_, field)) {
    case StringKind::kCord:
      // A std::string cannot be stored as it is in these containers, so it is converted or copied.
      // Only the default branch can move it into the new element.
      static_cast<RepeatedField<core::Cord>*>(container)->Add(core::Cord(value));
      return;
    case StringKind::kStringPiece:
      static_cast<RepeatedPtrField<internal::StringPieceField>*>(container)->Add()->CopyFrom(value);
      return;
    default:
      *static_cast<RepeatedPtrField<std::string>*>(container)->Add() = std::move(value);
      return;
  }
}

// The counterpart of AddString for text that is already a Cord. A Cord field takes it without
// flattening; the other forms copy its contents into a newly added element.
void Reflection::AddStringFromCord(Message* message, const FieldDescriptor* field,
                                   const core::Cord& value) const {
  CheckStringAccess(*this, field, "AddStringFromCord", internal::FieldLabelRule::kRepeated,
                    FieldDescriptor::CPPTYPE_STRING);
  if (field->is_extension()) {
    core::CopyCordToString(value, MutableExtensionSet(message)->AddString(
                                      field->number(), StringFieldType(field), field));
    return;
  }
  void* container = MutableRawNonOneof(message, field);
  switch (StringKindOf(schema_, field)) {
    case StringKind::kCord:
      static_cast<RepeatedField<core::Cord>*>(container)->Add(value);
      return;
    case StringKind::kStringPiece:
      static_cast<RepeatedPtrField<internal::StringPieceField>*>(container)->Add()->CopyFrom(value);
      return;
    default:
      // Add returns the new element and the Cord is flattened directly into it, which saves a
      // temporary string and a second copy.
      core::CopyCordToString(value, static_cast<RepeatedPtrField<std::string>*>(container)->Add());
      return;
  }
}

// ---- Enums. ----

int Reflection::GetEnumValue(const Message& message, const FieldDescriptor* field) const {
  // Despite its name, the string check fits enums as well, as the expected type is an argument.
  // Passing it is what justifies the int32_t read at the end.
  CheckStringAccess(*this, field, "GetEnumValue", internal::FieldLabelRule::kSingular,
                    FieldDescriptor::CPPTYPE_ENUM);
  if (field->is_extension()) {
    return GetExtensionSet(message).GetEnum(field->number(), field->default_value_enum()->number());
  }
  const OneofDescriptor* oneof = field->real_containing_oneof();
  // For an inactive member the slot belongs to another field, so the number comes from the
  // declared default and not from the message.
  if (oneof != nullptr && !HasOneofField(message, field)) {
    return field->default_value_enum()->number();
  }
  return GetRaw<int32_t>(message, field);
}

const EnumValueDescriptor* Reflection::GetEnum(const Message& message,
                                               const FieldDescriptor* field) const {
  // A stored number need not be one that the enum declares. The lookup makes a descriptor for such
  // a number, so the caller gets a value to work with instead of null. The label and type checks
  // are left to GetEnumValue.
  return field->enum_type()->FindValueByNumberCreatingIfUnknown(GetEnumValue(message, field));
}

int Reflection::GetRepeatedEnumValue(const Message& message, const FieldDescriptor* field,
                                     int index) const {
  const char* kMethod = "GetRepeatedEnumValue";
  CheckStringAccess(*this, field, kMethod, internal::FieldLabelRule::kRepeated,
                    FieldDescriptor::CPPTYPE_ENUM);
  if (field->is_extension()) return GetExtensionSet(message).GetRepeatedEnum(field->number(), index);
  const auto& elements = GetRaw<RepeatedField<int32_t>>(message, field);
  // GetRaw only finds the container and knows nothing of the index, so the range is checked here
  // before Get.
  CheckStringIndex(*this, field, kMethod, index, elements.size());
  return elements.Get(index);
}

const EnumValueDescriptor* Reflection::GetRepeatedEnum(const Message& message,
                                                       const FieldDescriptor* field,
                                                       int index) const {
  // An element with an undeclared number is given a descriptor too, as in GetEnum.
  // GetRepeatedEnumValue makes the usage and index checks first.
  return field->enum_type()->FindValueByNumberCreatingIfUnknown(
      GetRepeatedEnumValue(message, field, index));
}

// Returns true when the number has been put among the unknown fields, and the caller must then
// leave the field alone. For a closed enum that declares 0 and 1, setting 5 adds a varint 5 under
// the field's number, while the field keeps its old value and presence.
bool Reflection::DivertUnknownEnumValue(Message* message, const FieldDescriptor* field,
                                        int value) const {
  // A number is accepted as it is when the enum is open, by option or because the file is not
  // proto2, or when the enum declares it. The lookup is last, so open enums do not pay for it.
  if (field->type() != FieldDescriptor::TYPE_ENUM || field->options().cc_open_enum() ||
      field->file()->syntax() != FileDescriptor::SYNTAX_PROTO2 ||
      field->enum_type()->FindValueByNumber(value) != nullptr) {
    return false;
  }
  // Sign-extended: a negative number is a ten-byte varint, as on the wire.
  MutableUnknownFields(message)->AddVarint(field->number(),
                                           static_cast<uint64_t>(static_cast<int64_t>(value)));
  return true;
}

// The store shared by SetEnumValue and SetEnum. It checks nothing itself: both callers have
// checked the field, and either diverted an unknown number or matched the descriptor's type.
void Reflection::StoreEnumValue(Message* message, const FieldDescriptor* field, int value) const {
  if (field->is_extension()) {
    MutableExtensionSet(message)->SetEnum(field->number(), StringFieldType(field), value, field);
    return;
  }
  // The old member is removed while the case still names it. This function writes neither the
  // has-bit nor the case word itself and relies on MutableField for the field's presence.
  if (const OneofDescriptor* oneof = field->real_containing_oneof();
      oneof != nullptr && !HasOneofField(*message, field)) {
    ClearRealOneof(message, oneof);
  }
  *static_cast<int32_t*>(MutableField(message, field)) = value;
}

// The append shared by AddEnumValue and AddEnum, with the same precondition as StoreEnumValue: the
// field is known to be a repeated enum.
void Reflection::AppendEnumValue(Message* message, const FieldDescriptor* field,
                                 int value) const {
  if (field->is_extension()) {
    // An extension's packed option goes along with the value, because the extension set keeps the
    // field outside the message's own layout.
    MutableExtensionSet(message)->AddEnum(field->number(), StringFieldType(field),
                                          field->options().packed(), value, field);
    return;
  }
  MutableRaw<RepeatedField<int32_t>>(message, field)->Add(value);
}

void Reflection::SetEnumValue(Message* message, const FieldDescriptor* field, int value) const {
  CheckStringAccess(*this, field, "SetEnumValue", internal::FieldLabelRule::kSingular,
                    FieldDescriptor::CPPTYPE_ENUM);
  // The field must be checked before this call, which reads its enum type and may already add to
  // the message. A diverted number ends the operation, so an unknown value does not clear another
  // oneof member either.
  if (DivertUnknownEnumValue(message, field, value)) return;
  StoreEnumValue(message, field, value);
}

void Reflection::AddEnumValue(Message* message, const FieldDescriptor* field, int value) const {
  CheckStringAccess(*this, field, "AddEnum", internal::FieldLabelRule::kRepeated,
                    FieldDescriptor::CPPTYPE_ENUM);
  // An unknown number is kept among the unknown fields and not appended, so the size of the
  // repeated field does not grow. Adding 1, 5 and 0 to a closed enum with only 0 and 1 leaves the
  // two elements 1 and 0.
  if (DivertUnknownEnumValue(message, field, value)) return;
  AppendEnumValue(message, field, value);
}

// The common checks run before the enum-type test: without them a field of another message
// (whose enum type may match) would be written at its offset in this one.
void Reflection::SetEnum(Message* message, const FieldDescriptor* field,
                         const EnumValueDescriptor* value) const {
  CheckStringAccess(*this, field, "SetEnum", internal::FieldLabelRule::kSingular,
                    FieldDescriptor::CPPTYPE_ENUM);
  // The types are compared by address, so an enum of the same name from another descriptor pool
  // does not match. A matching type takes the place of the unknown-number test: the descriptor's
  // number is stored without a diversion.
  if (value->type() != field->enum_type()) {
    ReportReflectionUsageEnumTypeError(descriptor_, field, "SetEnum", value);
  }
  StoreEnumValue(message, field, value->number());
}

void Reflection::AddEnum(Message* message, const FieldDescriptor* field,
                         const EnumValueDescriptor* value) const {
  CheckStringAccess(*this, field, "AddEnum", internal::FieldLabelRule::kRepeated,
                    FieldDescriptor::CPPTYPE_ENUM);
  // The mismatch report does not return, so nothing is appended for a value of the wrong enum.
  if (value->type() != field->enum_type()) {
    ReportReflectionUsageEnumTypeError(descriptor_, field, "AddEnum", value);
  }
  AppendEnumValue(message, field, value->number());
}

}  // namespace msg
