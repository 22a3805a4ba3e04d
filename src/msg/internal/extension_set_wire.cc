// Parsing and serialisation of extensions and MessageSet items.
#include <algorithm>
#include <cstring>

#include "core/log/log.h"
#include "msg/internal/extension_set.h"
#include "msg/internal/extension_set_inl.h"
#include "msg/internal/field_parsers.h"
#include "msg/internal/varint_parse.h"
#include "msg/message_lite.h"

namespace msg {
namespace internal {

namespace {

using WFL = WireFormatLite;
using io::EpsCopyOutputStream;

// The result fills the low three bits of each tag written below. FieldType is this library's
// stored type, so it is cast before the WireFormatLite lookup.
WFL::WireType WireTypeOfField(FieldType type) {
  return WFL::WireTypeForFieldType(static_cast<WFL::FieldType>(type));
}

}  // namespace

// ----- parsing -----

const char* ExtensionSet::ParseField(uint64_t tag, const char* ptr, const MessageLite* extendee,
                                     InternalMetadata* metadata, ParseContext* ctx) {
  GeneratedExtensionFinder finder(extendee);
  // A tag is the field number shifted left by three, with the wire type in the low bits. Tag 802,
  // for example, gives number 100 and wire type 2.
  const int number = static_cast<int>(tag >> 3);
  // This flag and info are outputs of the lookup and are read only once it has succeeded.
  bool was_packed_on_wire;
  ExtensionInfo info;
  if (!FindExtensionInfoFromFieldNumber(static_cast<int>(tag & 7), number, &finder, &info,
                                        &was_packed_on_wire)) {
    // A failed lookup is not a parse error. The field goes to the unknown-field parser, with the
    // message's unknown fields as its destination.
    return UnknownFieldParse(static_cast<uint32_t>(tag), metadata->mutable_unknown_fields(), ptr,
                             ctx);
  }
  return ParseFieldWithExtensionInfo<std::string>(number, was_packed_on_wire, info, metadata, ptr,
                                                  ctx);
}

// ----- sizes -----

namespace {

// The encoded size of one value of `type`, without a tag.
template <typename Ext>
size_t ScalarSize(FieldType type, const Ext& ext) {
  // The type decides which value member is read, so it must match the member that was last set.
  switch (type) {
    case WFL::TYPE_INT32:
      return WFL::Int32Size(ext.int32_t_value);
    case WFL::TYPE_SINT32:
      // Zigzag keeps small negative numbers short: -1 takes one byte here but ten as TYPE_INT32.
      return WFL::SInt32Size(ext.int32_t_value);
    case WFL::TYPE_INT64:
      return WFL::Int64Size(ext.int64_t_value);
    case WFL::TYPE_SINT64:
      return WFL::SInt64Size(ext.int64_t_value);
    case WFL::TYPE_UINT32:
      return WFL::UInt32Size(ext.uint32_t_value);
    case WFL::TYPE_UINT64:
      return WFL::UInt64Size(ext.uint64_t_value);
    case WFL::TYPE_ENUM:
      // Enums are sized like int32, so a negative value counts ten bytes. WriteScalar sign-extends
      // enums to match.
      return WFL::Int32Size(ext.enum_value);
    case WFL::TYPE_BOOL:
      return 1;
    case WFL::TYPE_FIXED32:
    case WFL::TYPE_SFIXED32:
    case WFL::TYPE_FLOAT:
      return 4;
    case WFL::TYPE_FIXED64:
    case WFL::TYPE_SFIXED64:
    case WFL::TYPE_DOUBLE:
      return 8;
  }
  // Strings, bytes, groups and messages would end here, but ByteSize handles them before it calls
  // this function.
  return 0;
}

// The payload size of a repeated numeric container, element by element.
size_t RepeatedPayloadSize(const ExtensionSet::Extension& ext) {
  // The sum holds neither tags nor a length prefix, so ByteSize can use it for both packed and
  // unpacked fields.
  size_t size = 0;
  switch (ext.type) {
    case WFL::TYPE_INT32:
      return WFL::Int32Size(*ext.repeated_int32_t_value);
    case WFL::TYPE_SINT32:
      for (int32_t v : *ext.repeated_int32_t_value) size += WFL::SInt32Size(v);
      return size;
    case WFL::TYPE_INT64:
      return WFL::Int64Size(*ext.repeated_int64_t_value);
    case WFL::TYPE_SINT64:
      return WFL::SInt64Size(*ext.repeated_int64_t_value);
    case WFL::TYPE_UINT32:
      for (uint32_t v : *ext.repeated_uint32_t_value) size += WFL::UInt32Size(v);
      return size;
    case WFL::TYPE_UINT64:
      return WFL::UInt64Size(*ext.repeated_uint64_t_value);
    case WFL::TYPE_ENUM:
      return WFL::Int32Size(*ext.repeated_enum_value);
    case WFL::TYPE_BOOL:
      return static_cast<size_t>(ext.repeated_bool_value->size());
    case WFL::TYPE_FIXED32:
    case WFL::TYPE_SFIXED32:
    case WFL::TYPE_FLOAT:
      // Fixed-width elements need only the count: three floats give 12 bytes.
      return 4 * static_cast<size_t>(ext.GetSize());
    case WFL::TYPE_FIXED64:
    case WFL::TYPE_SFIXED64:
    case WFL::TYPE_DOUBLE:
      return 8 * static_cast<size_t>(ext.GetSize());
  }
  return 0;
}

// The write pass takes nested lengths from GetCachedSize() instead of measuring again, so this
// sizing has to happen before serialisation.
size_t MessageSize(const MessageLite& message) { return message.ByteSizeLong(); }

}  // namespace

// Returns the full encoded size, tags included, and as a side effect stores the payload length of
// a packed field. The serialiser writes that stored length as the prefix, so this must run first
// and the value must not change between the two passes.
size_t ExtensionSet::Extension::ByteSize(int number) const {
  const auto field_type = static_cast<WFL::FieldType>(type);
  if (is_repeated) {
    if (is_packed) {
      const size_t payload = RepeatedPayloadSize(*this);
      // Stored before the empty check, so that a field which has become empty records 0 and does
      // not keep the length of an earlier pass.
      cached_size = static_cast<int>(payload);
      if (payload == 0) return 0;
      // A packed field is one length-delimited record whatever its element type, hence TYPE_STRING
      // for the tag. Packed int32 values 1 and 150 in field 100 have a 3-byte payload, plus a
      // 2-byte tag and a 1-byte length, 6 bytes in all.
      return WFL::TagSize(number, WFL::TYPE_STRING) + WFL::LengthDelimitedSize(payload);
    }
    const size_t count = static_cast<size_t>(GetSize());
    // Unpacked elements each carry their own tag. The values 1 and 150 in field 100 take 2 * 2 tag
    // bytes plus 3 value bytes, 7 in all. An empty field comes to 0 without a special case.
    size_t size = WFL::TagSize(number, field_type) * count;
    switch (type) {
      case WFL::TYPE_STRING:
      case WFL::TYPE_BYTES:
        for (int i = 0; i < repeated_string_value->size(); ++i) {
          size += WFL::LengthDelimitedSize(repeated_string_value->Get(i).size());
        }
        return size;
      case WFL::TYPE_GROUP:
        for (int i = 0; i < repeated_message_value->size(); ++i) {
          // A group is closed by an end tag, so no length prefix is added, unlike the message case
          // below.
          size += MessageSize(repeated_message_value->Get(i));
        }
        return size;
      case WFL::TYPE_MESSAGE:
        for (int i = 0; i < repeated_message_value->size(); ++i) {
          size += WFL::LengthDelimitedSize(MessageSize(repeated_message_value->Get(i)));
        }
        return size;
      default:
        return size + RepeatedPayloadSize(*this);
    }
  }
  // A cleared singular extension stays in the set but takes no bytes. The serialiser makes the
  // same check, which keeps size and output equal.
  if (is_cleared) return 0;
  size_t size = WFL::TagSize(number, field_type);
  switch (type) {
    case WFL::TYPE_STRING:
    case WFL::TYPE_BYTES:
      return size + WFL::LengthDelimitedSize(string_value->size());
    case WFL::TYPE_GROUP:
      return size + MessageSize(*message_value);
    case WFL::TYPE_MESSAGE:
      // is_lazy tells which of the two pointers holds the value, so it must be tested before
      // either is used.
      return size + WFL::LengthDelimitedSize(is_lazy ? lazymessage_value->ByteSizeLong()
                                                     : MessageSize(*message_value));
    default:
      return size + ScalarSize(type, *this);
  }
}

size_t ExtensionSet::ByteSize() const {
  size_t total = 0;
  ForEach([&total](int number, const Extension& ext) { total += ext.ByteSize(number); });
  return total;
}

size_t ExtensionSet::Extension::MessageSetItemByteSize(int number) const {
  // Only singular messages fit the MessageSet item layout. Others are counted as ordinary fields,
  // under the same condition as in the item serialiser.
  if (type != WFL::TYPE_MESSAGE || is_repeated) return ByteSize(number);
  if (is_cleared) return 0;
  // Start and end of group 1, the type id field 2 and the message field 3.
  size_t size = 2 * WFL::TagSize(1, WFL::TYPE_MESSAGE);
  // The extension number travels as a varint value here, not inside a tag. With number 1000 and a
  // 10-byte message, the item takes 2 bytes for the group tags, 3 for the id and 12 for the
  // message field, 17 in all.
  size += WFL::TagSize(2, WFL::TYPE_INT32) + WFL::UInt32Size(static_cast<uint32_t>(number));
  const size_t message_size =
      is_lazy ? lazymessage_value->ByteSizeLong() : MessageSize(*message_value);
  size += WFL::TagSize(3, WFL::TYPE_MESSAGE) + WFL::LengthDelimitedSize(message_size);
  return size;
}

size_t ExtensionSet::MessageSetByteSize() const {
  size_t total = 0;
  ForEach([&total](int number, const Extension& ext) {
    total += ext.MessageSetItemByteSize(number);
  });
  return total;
}

// ----- serialisation -----

namespace {

// One value of `type` at `target` (room ensured by the caller), without a tag.
template <typename Value>
uint8_t* WriteScalar(FieldType type, Value v, uint8_t* target) {
  switch (type) {
    case WFL::TYPE_INT32:
    case WFL::TYPE_ENUM:
      // Widening through int64_t copies the sign into the upper bits, so -1 is written as ten
      // bytes, the length Int32Size counts. Casting straight to uint32_t would give five bytes and
      // break the computed sizes.
      return EpsCopyOutputStream::UnsafeVarint(
          static_cast<uint64_t>(static_cast<int64_t>(static_cast<int32_t>(v))), target);
    case WFL::TYPE_SINT32:
      // Zigzag maps 0, -1, 1, -2 to 0, 1, 2, 3, so values near zero stay short whatever their
      // sign.
      return EpsCopyOutputStream::UnsafeVarint(WFL::ZigZagEncode32(static_cast<int32_t>(v)),
                                               target);
    case WFL::TYPE_SINT64:
      return EpsCopyOutputStream::UnsafeVarint(WFL::ZigZagEncode64(static_cast<int64_t>(v)),
                                               target);
    case WFL::TYPE_INT64:
    case WFL::TYPE_UINT64:
    case WFL::TYPE_UINT32:
    case WFL::TYPE_BOOL:
      return EpsCopyOutputStream::UnsafeVarint(static_cast<uint64_t>(v), target);
    case WFL::TYPE_FIXED32:
    case WFL::TYPE_SFIXED32:
    case WFL::TYPE_FLOAT:
    case WFL::TYPE_FIXED64:
    case WFL::TYPE_SFIXED64:
    case WFL::TYPE_DOUBLE:
      // The width comes from the C++ type of the value, so callers must pair each fixed type with
      // a member of that width: 4 bytes for the 32-bit types and float, 8 for the others.
      std::memcpy(target, &v, sizeof(v));
      return target + sizeof(v);
  }
  return target;
}

// Writes each element in container order. When packed is true only bare values are written, and
// the caller must already have written the tag and the payload length.
template <typename T>
uint8_t* WriteRepeatedScalars(const RepeatedField<T>& values, FieldType type, int number,
                              bool packed, uint8_t* target, EpsCopyOutputStream* stream) {
  const uint32_t tag = WFL::MakeTag(number, WireTypeOfField(type));
  for (T v : values) {
    // One call per element covers a tag of up to five bytes and a value of up to ten. The stream
    // may flush its buffer and return a different position, so the result must replace target.
    target = stream->EnsureSpace(target);
    if (!packed) target = EpsCopyOutputStream::UnsafeVarint(tag, target);
    target = WriteScalar(type, v, target);
  }
  return target;
}

}  // namespace

// Writes the bytes that ByteSize counted, branching in the same way. It relies on lengths cached
// by that earlier pass: cached_size for packed fields and GetCachedSize() for nested messages.
uint8_t* ExtensionSet::Extension::InternalSerializeFieldWithCachedSizesToArray(
    const MessageLite* extendee, const ExtensionSet* set, int number, uint8_t* target,
    EpsCopyOutputStream* stream) const {
  (void)set;
  if (is_repeated) {
    if (is_packed) {
      // An empty packed field leaves no trace, not even a tag, just as ByteSize returns 0 for it.
      if (cached_size == 0) return target;
      target = stream->EnsureSpace(target);
      // cached_size covers the payload alone, which is what the length prefix has to state. The
      // elements follow from the switch below.
      target = EpsCopyOutputStream::WriteLengthDelim(static_cast<uint32_t>(number),
                                                     static_cast<uint32_t>(cached_size), target);
    }
    // Several wire types share a container: int32, sint32 and sfixed32 all live in the int32_t
    // one. The type is therefore passed on, so that WriteScalar can choose the encoding.
    switch (type) {
      case WFL::TYPE_INT32:
      case WFL::TYPE_SINT32:
      case WFL::TYPE_SFIXED32:
        return WriteRepeatedScalars(*repeated_int32_t_value, type, number, is_packed, target,
                                    stream);
      case WFL::TYPE_INT64:
      case WFL::TYPE_SINT64:
      case WFL::TYPE_SFIXED64:
        return WriteRepeatedScalars(*repeated_int64_t_value, type, number, is_packed, target,
                                    stream);
      case WFL::TYPE_UINT32:
      case WFL::TYPE_FIXED32:
        return WriteRepeatedScalars(*repeated_uint32_t_value, type, number, is_packed, target,
                                    stream);
      case WFL::TYPE_UINT64:
      case WFL::TYPE_FIXED64:
        return WriteRepeatedScalars(*repeated_uint64_t_value, type, number, is_packed, target,
                                    stream);
      case WFL::TYPE_FLOAT:
        return WriteRepeatedScalars(*repeated_float_value, type, number, is_packed, target,
                                    stream);
      case WFL::TYPE_DOUBLE:
        return WriteRepeatedScalars(*repeated_double_value, type, number, is_packed, target,
                                    stream);
      case WFL::TYPE_BOOL:
        return WriteRepeatedScalars(*repeated_bool_value, type, number, is_packed, target,
                                    stream);
      case WFL::TYPE_ENUM:
        return WriteRepeatedScalars(*repeated_enum_value, type, number, is_packed, target,
                                    stream);
      case WFL::TYPE_STRING:
      case WFL::TYPE_BYTES:
        for (int i = 0; i < repeated_string_value->size(); ++i) {
          target = stream->EnsureSpace(target);
          target = stream->WriteString(static_cast<uint32_t>(number),
                                       repeated_string_value->Get(i), target);
        }
        return target;
      case WFL::TYPE_GROUP:
        for (int i = 0; i < repeated_message_value->size(); ++i) {
          target = WFL::InternalWriteGroup(number, repeated_message_value->Get(i), target,
                                           stream);
        }
        return target;
      case WFL::TYPE_MESSAGE:
        for (int i = 0; i < repeated_message_value->size(); ++i) {
          const MessageLite& message = repeated_message_value->Get(i);
          // Taking the cached size avoids measuring the whole subtree again at every nesting
          // level.
          target = WFL::InternalWriteMessage(number, message, message.GetCachedSize(), target,
                                             stream);
        }
        return target;
    }
    return target;
  }
  if (is_cleared) return target;
  switch (type) {
    case WFL::TYPE_STRING:
    case WFL::TYPE_BYTES:
      target = stream->EnsureSpace(target);
      return stream->WriteString(static_cast<uint32_t>(number), *string_value, target);
    case WFL::TYPE_GROUP:
      return WFL::InternalWriteGroup(number, *message_value, target, stream);
    case WFL::TYPE_MESSAGE:
      if (is_lazy) {
        // The lazy holder writes the tag as well, so it is given the field number. The prototype
        // for its message type is looked up from the extendee, which this method uses for nothing
        // else.
        return lazymessage_value->WriteMessageToArray(
            ExtensionSet::GetPrototypeForLazyMessage(extendee, number), number, target, stream);
      }
      return WFL::InternalWriteMessage(number, *message_value, message_value->GetCachedSize(),
                                       target, stream);
    default:
      break;
  }
  // Only scalars get this far, since the switch above returns for strings, groups and messages.
  // This single reservation covers both the tag and the value.
  target = stream->EnsureSpace(target);
  target = EpsCopyOutputStream::UnsafeVarint(WFL::MakeTag(number, WireTypeOfField(type)), target);
  switch (type) {
    case WFL::TYPE_INT32:
    case WFL::TYPE_SINT32:
    case WFL::TYPE_SFIXED32:
      return WriteScalar(type, int32_t_value, target);
    case WFL::TYPE_INT64:
    case WFL::TYPE_SINT64:
    case WFL::TYPE_SFIXED64:
      return WriteScalar(type, int64_t_value, target);
    case WFL::TYPE_UINT32:
    case WFL::TYPE_FIXED32:
      return WriteScalar(type, uint32_t_value, target);
    case WFL::TYPE_UINT64:
    case WFL::TYPE_FIXED64:
      return WriteScalar(type, uint64_t_value, target);
    case WFL::TYPE_FLOAT:
      return WriteScalar(type, float_value, target);
    case WFL::TYPE_DOUBLE:
      return WriteScalar(type, double_value, target);
    case WFL::TYPE_BOOL:
      return WriteScalar(type, bool_value, target);
    case WFL::TYPE_ENUM:
      return WriteScalar(type, enum_value, target);
  }
  return target;
}

// Writes the extensions with start <= number < end in ascending order. With numbers 50, 100, 150
// and 200 stored, the range 100 to 200 writes 100 and 150.
uint8_t* ExtensionSet::_InternalSerializeImpl(const MessageLite* extendee, int start, int end,
                                              uint8_t* target,
                                              EpsCopyOutputStream* stream) const {
  // The set is kept either as an ordered map or as a flat array. Both branches find the first key
  // not below start and walk until end.
  if (is_large()) {
    for (auto it = map_.large->lower_bound(start); it != map_.large->end() && it->first < end;
         ++it) {
      target = it->second.InternalSerializeFieldWithCachedSizesToArray(extendee, this, it->first,
                                                                      target, stream);
    }
    return target;
  }
  // The binary search depends on the flat array being sorted by field number.
  const KeyValue* it = std::lower_bound(
      flat_begin(), flat_end(), start, [](const KeyValue& kv, int key) { return kv.first < key; });
  for (; it != flat_end() && it->first < end; ++it) {
    target = it->second.InternalSerializeFieldWithCachedSizesToArray(extendee, this, it->first,
                                                                    target, stream);
  }
  return target;
}

uint8_t* ExtensionSet::Extension::InternalSerializeMessageSetItemWithCachedSizesToArray(
    const MessageLite* extendee, const ExtensionSet* set, int number, uint8_t* target,
    EpsCopyOutputStream* stream) const {
  // This must remain the same test as in MessageSetItemByteSize, or the bytes written would differ
  // from the size computed.
  if (type != WFL::TYPE_MESSAGE || is_repeated) {
    LOG(WARNING) << "Invalid message set extension.";
    return InternalSerializeFieldWithCachedSizesToArray(extendee, set, number, target, stream);
  }
  if (is_cleared) return target;
  target = stream->EnsureSpace(target);
  // The item is laid out as start group 1 (byte 0x0B), type id in field 2 (0x10 and the number),
  // message in field 3 (0x1A, length, content) and end group 1 (0x0C). The space reserved above
  // covers everything up to the number, at most seven bytes.
  target = EpsCopyOutputStream::UnsafeVarint(WFL::MakeTag(1, WFL::WIRETYPE_START_GROUP), target);
  target = EpsCopyOutputStream::UnsafeVarint(WFL::MakeTag(2, WFL::WIRETYPE_VARINT), target);
  target = EpsCopyOutputStream::UnsafeVarint(static_cast<uint32_t>(number), target);
  if (is_lazy) {
    // The message is written under field 3 of the item, while the prototype is still looked up by
    // the extension's own number.
    target = lazymessage_value->WriteMessageToArray(
        ExtensionSet::GetPrototypeForLazyMessage(extendee, number), 3, target, stream);
  } else {
    target = WFL::InternalWriteMessage(3, *message_value, message_value->GetCachedSize(), target,
                                       stream);
  }
  // The message may have used up the earlier reservation, so space is requested again before the
  // end tag.
  target = stream->EnsureSpace(target);
  return EpsCopyOutputStream::UnsafeVarint(WFL::MakeTag(1, WFL::WIRETYPE_END_GROUP), target);
}

uint8_t* ExtensionSet::InternalSerializeMessageSetWithCachedSizesToArray(
    const MessageLite* extendee, uint8_t* target, EpsCopyOutputStream* stream) const {
  // target is captured by reference, so each item starts where the previous one ended. The whole
  // set is written, with no number range.
  ForEach([&](int number, const Extension& ext) {
    target = ext.InternalSerializeMessageSetItemWithCachedSizesToArray(extendee, this, number,
                                                                      target, stream);
  });
  return target;
}

}  // namespace internal
}  // namespace msg
