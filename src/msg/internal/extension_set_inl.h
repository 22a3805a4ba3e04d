// The storing of one parsed extension value, shared by the set's two parse paths: lite messages
// keep what an extension cannot hold as wire bytes, messages with descriptors in their
// UnknownFieldSet. Included only by the extension set's own sources.
#ifndef MSG_INTERNAL_EXTENSION_SET_INL_H_
#define MSG_INTERNAL_EXTENSION_SET_INL_H_

#include <cstdint>
#include <cstring>
#include <string>

#include "core/log/log.h"
#include "msg/internal/extension_set.h"
#include "msg/internal/field_parsers.h"
#include "msg/internal/varint_parse.h"
#include "msg/unknown_field_set.h"

namespace msg {
namespace internal {

namespace extension_set_parse {

// Lite messages keep rejected values as raw wire bytes, so tag and value are both appended here
// and come back out when the message is written. The type of the unknown store selects this
// overload or the one below.
inline void AddUnknownVarint(std::string* unknown, int number, uint64_t value) {
  UnknownFieldLiteParserHelper(unknown).AddVarint(static_cast<uint32_t>(number), value);
}
inline void AddUnknownVarint(UnknownFieldSet* unknown, int number, uint64_t value) {
  unknown->AddVarint(number, value);
}

// Copies the bytes as they lie, without a swap, so the value is right on a little-endian host.
// memcpy is needed because the input position has no particular alignment. The caller must have
// sizeof(T) readable bytes at p.
template <typename T>
T LoadLittleEndian(const char* p) {
  T value;
  std::memcpy(&value, p, sizeof(T));
  return value;
}

// The check is a function plus an argument that is handed back to it, so one function can serve
// several enums.
inline bool IsValidEnum(const ExtensionInfo& info, int value) {
  return info.enum_validity_check.func(info.enum_validity_check.arg, value);
}

}  // namespace extension_set_parse

// Stores one value of extension `number`, whose tag has already been read, and returns the
// position after it, or null when the input is malformed. was_packed_on_wire says how the bytes
// are laid out and info how the value is recorded; the two may disagree. Unknown is the type of
// the message's unknown store, needed for enum values that fail their check.
template <typename Unknown>
const char* ExtensionSet::ParseFieldWithExtensionInfo(int number, bool was_packed_on_wire,
                                                      const ExtensionInfo& info,
                                                      InternalMetadata* metadata,
                                                      const char* ptr, ParseContext* ctx) {
  using WFL = WireFormatLite;
  using extension_set_parse::AddUnknownVarint;
  using extension_set_parse::IsValidEnum;
  using extension_set_parse::LoadLittleEndian;
  const FieldDescriptor* descriptor = info.descriptor;
  const FieldType type = info.type;
  if (was_packed_on_wire) {
    // The record is made with the registered packedness, not that of the wire: a packed run for an
    // extension registered unpacked is accepted here and written back unpacked. The record exists
    // before an element is read, so an empty run leaves an empty repeated field.
    void* field = MutableRawRepeatedField(number, type, info.is_packed, descriptor);
    switch (type) {
      case WFL::TYPE_DOUBLE:
        return PackedDoubleParser(field, ptr, ctx);
      case WFL::TYPE_FLOAT:
        return PackedFloatParser(field, ptr, ctx);
      case WFL::TYPE_INT64:
        return PackedInt64Parser(field, ptr, ctx);
      case WFL::TYPE_UINT64:
        return PackedUInt64Parser(field, ptr, ctx);
      case WFL::TYPE_INT32:
        return PackedInt32Parser(field, ptr, ctx);
      case WFL::TYPE_FIXED64:
        return PackedFixed64Parser(field, ptr, ctx);
      case WFL::TYPE_FIXED32:
        return PackedFixed32Parser(field, ptr, ctx);
      case WFL::TYPE_BOOL:
        return PackedBoolParser(field, ptr, ctx);
      case WFL::TYPE_UINT32:
        return PackedUInt32Parser(field, ptr, ctx);
      case WFL::TYPE_SFIXED32:
        return PackedSFixed32Parser(field, ptr, ctx);
      case WFL::TYPE_SFIXED64:
        return PackedSFixed64Parser(field, ptr, ctx);
      case WFL::TYPE_SINT32:
        return PackedSInt32Parser(field, ptr, ctx);
      case WFL::TYPE_SINT64:
        return PackedSInt64Parser(field, ptr, ctx);
      // Enums cannot use a plain packed parser, since each element has to be checked before it is
      // added. With 0 to 2 valid, the run 1, 5, 2 stores 1 and 2 and sends 5 to the unknown
      // fields.
      case WFL::TYPE_ENUM: {
        auto* values = static_cast<RepeatedField<int>*>(field);
        return ctx->ReadPackedVarint(ptr, [&](uint64_t v) {
          const int value = static_cast<int>(v);
          if (IsValidEnum(info, value)) {
            values->Add(value);
          } else {
            // A rejected element becomes a varint field of its own, outside the packed run. The
            // full 64-bit v is passed on, not the narrowed value, so no bits of the input are
            // lost.
            AddUnknownVarint(metadata->mutable_unknown_fields<Unknown>(), number, v);
          }
        });
      }
      // Strings, bytes, messages and groups have no packed form, so a caller must not pass
      // was_packed_on_wire for them; doing so ends the process.
      default:
        LOG(FATAL) << "Non-primitive types can't be packed.";
        return nullptr;
    }
  }

  switch (type) {
// Reads the varint at its full 64 bits and narrows it in Decode. The record is touched after the
// read has succeeded, so a truncated varint creates none. An int32 of -1 sent as ten bytes gives
// raw with all bits set and casts back to -1.
#define MSG_PARSE_EXTENSION_VARINT(TYPE, Name, CppType, Decode)                        \
  case WFL::TYPE_##TYPE: {                                                             \
    uint64_t raw;                                                                      \
    ptr = VarintParse(ptr, &raw);                                                      \
    if (ptr == nullptr) return nullptr;                                                \
    const CppType value = Decode;                                                      \
    if (info.is_repeated) {                                                            \
      Add##Name(number, type, info.is_packed, value, descriptor);                      \
    } else {                                                                           \
      Set##Name(number, type, value, descriptor);                                      \
    }                                                                                  \
    return ptr;                                                                        \
  }
    // Decode differs where a cast would be wrong: a bool is true for any non-zero raw, and the
    // sint types undo zigzag, so raw 3 becomes -2.
    MSG_PARSE_EXTENSION_VARINT(INT32, Int32, int32_t, static_cast<int32_t>(raw))
    MSG_PARSE_EXTENSION_VARINT(INT64, Int64, int64_t, static_cast<int64_t>(raw))
    MSG_PARSE_EXTENSION_VARINT(UINT32, UInt32, uint32_t, static_cast<uint32_t>(raw))
    MSG_PARSE_EXTENSION_VARINT(UINT64, UInt64, uint64_t, raw)
    MSG_PARSE_EXTENSION_VARINT(BOOL, Bool, bool, raw != 0)
    MSG_PARSE_EXTENSION_VARINT(SINT32, Int32, int32_t,
                               static_cast<int32_t>(ZigZagDecode32(static_cast<uint32_t>(raw))))
    MSG_PARSE_EXTENSION_VARINT(SINT64, Int64, int64_t, static_cast<int64_t>(ZigZagDecode64(raw)))
#undef MSG_PARSE_EXTENSION_VARINT
#define MSG_PARSE_EXTENSION_FIXED(TYPE, Name, CppType)                                 \
  case WFL::TYPE_##TYPE: {                                                             \
    const CppType value = LoadLittleEndian<CppType>(ptr);                              \
    ptr += sizeof(CppType);                                                            \
    if (info.is_repeated) {                                                            \
      Add##Name(number, type, info.is_packed, value, descriptor);                      \
    } else {                                                                           \
      Set##Name(number, type, value, descriptor);                                      \
    }                                                                                  \
    return ptr;                                                                        \
  }
    MSG_PARSE_EXTENSION_FIXED(DOUBLE, Double, double)
    MSG_PARSE_EXTENSION_FIXED(FLOAT, Float, float)
    MSG_PARSE_EXTENSION_FIXED(FIXED64, UInt64, uint64_t)
    MSG_PARSE_EXTENSION_FIXED(FIXED32, UInt32, uint32_t)
    MSG_PARSE_EXTENSION_FIXED(SFIXED64, Int64, int64_t)
    MSG_PARSE_EXTENSION_FIXED(SFIXED32, Int32, int32_t)
#undef MSG_PARSE_EXTENSION_FIXED
    case WFL::TYPE_ENUM: {
      uint64_t raw;
      ptr = VarintParse(ptr, &raw);
      if (ptr == nullptr) return nullptr;
      const int value = static_cast<int>(raw);
      // Checked before a record is touched, so a rejected singular value leaves the extension as
      // it was. The check sees the low 32 bits, while the unknown store gets all 64.
      if (!IsValidEnum(info, value)) {
        AddUnknownVarint(metadata->mutable_unknown_fields<Unknown>(), number, raw);
      } else if (info.is_repeated) {
        AddEnum(number, type, info.is_packed, value, descriptor);
      } else {
        SetEnum(number, type, value, descriptor);
      }
      return ptr;
    }
    // Both types pass TYPE_STRING to the record, so ExtensionType reports a string for a bytes
    // extension. Writing is not affected, as both have the same length-delimited wire form.
    case WFL::TYPE_BYTES:
    case WFL::TYPE_STRING: {
      // Bytes are recorded as strings: the two differ in nothing the set does with them.
      std::string* value = info.is_repeated ? AddString(number, WFL::TYPE_STRING, descriptor)
                                            : MutableString(number, WFL::TYPE_STRING, descriptor);
      return InlineGreedyStringParser(value, ptr, ctx);
    }
    // The prototype must have been registered, as it is dereferenced unconditionally. A repeated
    // group adds a new message per occurrence; a singular one is parsed into the message that
    // MutableMessage returns.
    case WFL::TYPE_GROUP: {
      const MessageLite& prototype = *info.message_info.prototype;
      MessageLite* value = info.is_repeated ? AddMessage(number, type, prototype, descriptor)
                                            : MutableMessage(number, type, prototype, descriptor);
      // A group has no length prefix: it ends at an end tag with the same number, so the start tag
      // is rebuilt here for ParseGroup to match against.
      const uint32_t start_tag = WFL::MakeTag(number, WFL::WIRETYPE_START_GROUP);
      return ctx->ParseGroup(value, ptr, start_tag);
    }
    // Differs from a group in the framing alone: the length prefix at ptr bounds the message, so
    // no tag is needed.
    case WFL::TYPE_MESSAGE: {
      const MessageLite& prototype = *info.message_info.prototype;
      MessageLite* value = info.is_repeated ? AddMessage(number, type, prototype, descriptor)
                                            : MutableMessage(number, type, prototype, descriptor);
      return ctx->ParseMessage(value, ptr);
    }
  }
  // Reached when type matches none of the cases; the caller sees a parse failure.
  return nullptr;
}

}  // namespace internal
}  // namespace msg

#endif  // MSG_INTERNAL_EXTENSION_SET_INL_H_
