// The reflection-based writer and its sizes. Every size function mirrors one branch of the
// writer, so ByteSize is the writer's byte count for every field kind.
#include <cstring>
#include <string>
#include <vector>

#include "core/log/log.h"
#include "core/strings/cord.h"
#include "msg/descriptor.h"
#include "msg/internal/extension_set.h"
#include "msg/internal/lazy_field.h"
#include "msg/internal/wire_format_lite.h"
#include "msg/io/coded_output_stream.h"
#include "msg/io/eps_copy_output_stream.h"
#include "msg/map_field.h"
#include "msg/message.h"
#include "msg/reflection.h"
#include "msg/unknown_field_set.h"
#include "msg/wire_format.h"
#include "net/msg/proto/descriptor.msg.h"
#include "msg/wire_format_map.h"

namespace msg {
namespace internal {
namespace {

using Out = io::EpsCopyOutputStream;
using io::CodedOutputStream;

// These numbers go into the low three bits of a tag, below the field number, so field 1 as a
// varint gets the tag byte 0x08 and as length-delimited 0x0A. The two group types, 3 and 4, have
// no constant here: groups go through WireFormatLite, and the message-set item spells its tags out
// as bytes.
constexpr uint32_t kWireVarint = 0;
constexpr uint32_t kWireFixed64 = 1;
constexpr uint32_t kWireLengthDelimited = 2;
constexpr uint32_t kWireFixed32 = 5;

bool IsMessageSetWireType(const Descriptor* descriptor) {
  return descriptor->options().message_set_wire_format();
}

// The fields the writer puts out, in order: every declared field of a map-entry type, else the
// present ones.
void SerializedFieldList(const Message& message, const Descriptor* descriptor,
                         const Reflection* reflection,
                         std::vector<const FieldDescriptor*>* fields) {
  // An entry carries its key and value even when they hold defaults. WrittenValueCount has a
  // matching branch that returns 1 for such fields; if only one of the two changed, an unset key
  // would be listed but then counted as zero values and dropped.
  if (descriptor->options().map_entry()) {
    // Every field, set or not; a member of a oneof only when it is the one set.
    for (int i = 0; i < descriptor->field_count(); ++i) {
      const FieldDescriptor* field = descriptor->field(i);
      if (field->real_containing_oneof() == nullptr || reflection->HasField(message, field)) {
        fields->push_back(field);
      }
    }
    return;
  }
  reflection->ListFields(message, fields);
}

// Looks at the ctype option alone and not at the field's type, so it means something only for
// string and bytes fields, the kinds its caller passes.
bool IsCordHeldString(const FieldDescriptor* field) {
  return field->options().ctype() == FieldOptions_CORD;
}

// A message-set item: an extension of a message-set type with a singular message value.
bool IsMessageSetItem(const FieldDescriptor* field) {
  // For an extension, containing_type() is the message being extended, so this tests the option of
  // the extended type and not of the type that declares the extension.
  return field->is_extension() && IsMessageSetWireType(field->containing_type()) &&
         field->cpp_type() == FieldDescriptor::CPPTYPE_MESSAGE && !field->is_repeated();
}

// The lazy field `field` of `message` when the writer hands the field to it (anything but a
// message that was only ever parsed, which is written as a message); null otherwise.
const LazyField* LazyFieldWrittenByItself(const FieldDescriptor* field, const Message& message,
                                          const Reflection* reflection) {
  // The order of the tests matters: an unset oneof member is turned away before GetLazyField is
  // asked for its object. Presence is tested here for oneof members only; for other lazy fields it
  // rests on the field list the caller walks.
  if (field->is_repeated() || field->is_extension() ||
      !(reflection->IsLazilyVerifiedLazyField(field) ||
        reflection->IsEagerlyVerifiedLazyField(field)) ||
      (field->real_containing_oneof() != nullptr && !reflection->HasField(message, field))) {
    return nullptr;
  }
  const LazyField* lazy = reflection->GetLazyField(message, field);
  // All three conditions must hold. A field that still has its bytes, or is in some other state,
  // goes out through the LazyField even if a message object exists. When this is true the null
  // result sends both the writer and FieldByteSize down their ordinary message branches.
  const bool parsed_only = lazy->message() != nullptr && lazy->bytes().empty() &&
                           (lazy->state() == LazyField::kParsed ||
                            lazy->state() == LazyField::kParsedMaybeUninitialized);
  return parsed_only ? nullptr : lazy;
}

// The number of values the writer puts out for a field that is not a map in map form.
int WrittenValueCount(const FieldDescriptor* field, const Message& message,
                      const Reflection* reflection) {
  // The writer and the size functions both take their count from here, so they agree on how many
  // values exist. An empty repeated field gives 0, which makes the writer return without output.
  if (field->is_repeated()) return reflection->FieldSize(message, field);
  if (field->containing_type()->options().map_entry()) return 1;
  return reflection->HasField(message, field) ? 1 : 0;
}

// The wire type fills only the three low bits and cannot change the length, so it is left at zero.
// Field 15 gives 120, which fits one byte; field 16 gives 128, which needs two.
uint32_t ReflectionTagSize(const FieldDescriptor* field) {
  return static_cast<uint32_t>(
      CodedOutputStream::VarintSize32(static_cast<uint32_t>(field->number()) << 3));
}

// A string value as the writer sees it: a Cord for Cord fields, a reference otherwise.
class ReflectedStringValue {
 public:
  // A negative index means a singular field, as in the value readers below. The reflection getters
  // are handed scratch_ for strings they cannot refer to directly, so ref_ may point into the
  // message or into this very object. Pass the object by reference: in a copy, ref_ could still
  // point at the first object's scratch_.
  ReflectedStringValue(const FieldDescriptor* field, const Message& message, const Reflection* reflection,
              int index) {
    is_cord_ = IsCordHeldString(field);
    if (is_cord_) {
      cord_ = index < 0 ? reflection->GetCord(message, field)
                        : reflection->GetRepeatedStringAsCord(message, field, index);
    } else {
      ref_ = index < 0 ? &reflection->GetStringReference(message, field, &scratch_)
                       : &reflection->GetRepeatedStringReference(message, field, index, &scratch_);
    }
  }
  size_t size() const { return is_cord_ ? cord_.size() : ref_->size(); }
  bool is_cord() const { return is_cord_; }
  const core::Cord& cord() const { return cord_; }
  // Valid only when is_cord() is false, since ref_ stays null for a Cord value. Callers test
  // is_cord() first.
  const std::string& str() const { return *ref_; }

 private:
  bool is_cord_ = false;
  core::Cord cord_;
  std::string scratch_;
  const std::string* ref_ = nullptr;
};

// Writes tag, length and bytes of one value. The caller must have called EnsureSpace, because the
// Cord path puts its tag straight into the buffer. UTF-8 is checked before any output, and only
// for string fields that ask for it; bytes fields skip the check.
uint8_t* WriteReflectedString(const FieldDescriptor* field, const ReflectedStringValue& value, uint8_t* target,
                          Out* stream) {
  const uint32_t number = static_cast<uint32_t>(field->number());
  const bool validate =
      field->type() == FieldDescriptor::TYPE_STRING && field->requires_utf8_validation();
  if (value.is_cord()) {
    if (validate) {
      WireFormatLite::VerifyUtf8Cord(value.cord(), WireFormatLite::SERIALIZE,
                                     field->full_name().c_str());
    }
    // WriteCordOutline takes no field number, so the tag is written here, while WriteString below
    // is given the number and writes its own.
    target = Out::WriteTag(number, kWireLengthDelimited, target);
    return stream->WriteCordOutline(value.cord(), target);
  }
  if (validate) {
    WireFormatLite::VerifyUtf8String(value.str().data(), static_cast<int>(value.str().size()),
                                     WireFormatLite::SERIALIZE, field->full_name().c_str());
  }
  return stream->WriteString(number, value.str(), target);
}

// The varint value of one element of a varint-typed field as it goes on the wire.
uint64_t VarintWireValue(const FieldDescriptor* field, const Message& message,
                         const Reflection* reflection, int index) {
  const bool repeated = index >= 0;
  switch (field->type()) {
    case FieldDescriptor::TYPE_INT32: {
      const int32_t v = repeated ? reflection->GetRepeatedInt32(message, field, index)
                                 : reflection->GetInt32(message, field);
      // Widening through int64_t extends the sign, so -1 becomes 64 one-bits and takes ten bytes
      // as a varint. Going through uint32_t instead would give a five-byte value and a different
      // encoding.
      return static_cast<uint64_t>(int64_t{v});
    }
    case FieldDescriptor::TYPE_INT64:
      return static_cast<uint64_t>(repeated ? reflection->GetRepeatedInt64(message, field, index)
                                            : reflection->GetInt64(message, field));
    case FieldDescriptor::TYPE_UINT32:
      return repeated ? reflection->GetRepeatedUInt32(message, field, index)
                      : reflection->GetUInt32(message, field);
    case FieldDescriptor::TYPE_UINT64:
      return repeated ? reflection->GetRepeatedUInt64(message, field, index)
                      : reflection->GetUInt64(message, field);
    case FieldDescriptor::TYPE_SINT32:
      // ZigZag keeps small negative numbers short: 0, -1, 1, -2 become 0, 1, 2, 3. The 32-bit
      // result is unsigned and widens with zeros, so it takes at most five bytes.
      return WireFormatLite::ZigZagEncode32(repeated
                                                ? reflection->GetRepeatedInt32(message, field, index)
                                                : reflection->GetInt32(message, field));
    case FieldDescriptor::TYPE_SINT64:
      return WireFormatLite::ZigZagEncode64(repeated
                                                ? reflection->GetRepeatedInt64(message, field, index)
                                                : reflection->GetInt64(message, field));
    case FieldDescriptor::TYPE_ENUM: {
      const int v = repeated ? reflection->GetRepeatedEnumValue(message, field, index)
                             : reflection->GetEnumValue(message, field);
      // Enum values follow the int32 rule: a negative one is sign-extended and takes ten bytes.
      return static_cast<uint64_t>(int64_t{v});
    }
    case FieldDescriptor::TYPE_BOOL:
      return (repeated ? reflection->GetRepeatedBool(message, field, index)
                       : reflection->GetBool(message, field))
                 ? 1
                 : 0;
    default:
      LOG(FATAL) << "Cannot get here";
  }
  return 0;
}

// The little-endian bits of one element of a fixed-width field; `width` receives 4 or 8.
uint64_t FixedWireValue(const FieldDescriptor* field, const Message& message,
                        const Reflection* reflection, int index, int* width) {
  const bool repeated = index >= 0;
  *width = 4;
  // The four-byte types return from this first switch with width still 4. Other types leave
  // through the default, get width 8 and are matched by the second switch.
  switch (field->type()) {
    case FieldDescriptor::TYPE_FIXED32:
      return repeated ? reflection->GetRepeatedUInt32(message, field, index)
                      : reflection->GetUInt32(message, field);
    case FieldDescriptor::TYPE_SFIXED32:
      // The cast to uint32_t comes before the widening, so -1 is returned as 0x00000000FFFFFFFF
      // with the upper half clear.
      return static_cast<uint32_t>(repeated ? reflection->GetRepeatedInt32(message, field, index)
                                            : reflection->GetInt32(message, field));
    case FieldDescriptor::TYPE_FLOAT: {
      const float v = repeated ? reflection->GetRepeatedFloat(message, field, index)
                               : reflection->GetFloat(message, field);
      uint32_t bits;
      // Copies the bit pattern and does not convert the number: 1.0f gives 0x3F800000, where a
      // cast would give 1.
      std::memcpy(&bits, &v, sizeof(bits));
      return bits;
    }
    default:
      break;
  }
  *width = 8;
  switch (field->type()) {
    case FieldDescriptor::TYPE_FIXED64:
      return repeated ? reflection->GetRepeatedUInt64(message, field, index)
                      : reflection->GetUInt64(message, field);
    case FieldDescriptor::TYPE_SFIXED64:
      return static_cast<uint64_t>(repeated ? reflection->GetRepeatedInt64(message, field, index)
                                            : reflection->GetInt64(message, field));
    case FieldDescriptor::TYPE_DOUBLE: {
      const double v = repeated ? reflection->GetRepeatedDouble(message, field, index)
                                : reflection->GetDouble(message, field);
      uint64_t bits;
      std::memcpy(&bits, &v, sizeof(bits));
      return bits;
    }
    default:
      LOG(FATAL) << "Cannot get here";
  }
  return 0;
}

// Bool is left out although it takes one byte per value, because its wire type is varint.
// WritePackedRun adds it by hand where only the constant width matters.
bool IsFixedWidthFieldType(FieldDescriptor::Type type) {
  switch (type) {
    case FieldDescriptor::TYPE_FIXED32:
    case FieldDescriptor::TYPE_SFIXED32:
    case FieldDescriptor::TYPE_FLOAT:
    case FieldDescriptor::TYPE_FIXED64:
    case FieldDescriptor::TYPE_SFIXED64:
    case FieldDescriptor::TYPE_DOUBLE:
      return true;
    default:
      return false;
  }
}

// Any width other than 4 is taken as 8, so pass only what FixedWireValue stored. The function
// writes directly to the pointer and reserves nothing; the caller must have the room.
uint8_t* WriteFixedBits(uint64_t bits, int width, uint8_t* target) {
  return width == 4
             ? CodedOutputStream::WriteLittleEndian32ToArray(static_cast<uint32_t>(bits), target)
             : CodedOutputStream::WriteLittleEndian64ToArray(bits, target);
}

// Writes one tag, one length and then the bare values. The count must be at least 1, since the
// fixed-width path reads element 0; InternalSerializeField returns earlier on an empty field.
uint8_t* WritePackedRun(const FieldDescriptor* field, const Message& message,
                     const Reflection* reflection, int count, uint8_t* target, Out* stream) {
  const uint32_t number = static_cast<uint32_t>(field->number());
  // This one reservation covers both the tag and the length varint that follows it in either
  // branch.
  target = stream->EnsureSpace(target);
  target = Out::WriteTag(number, kWireLengthDelimited, target);
  const FieldDescriptor::Type type = field->type();
  if (type == FieldDescriptor::TYPE_STRING || type == FieldDescriptor::TYPE_BYTES ||
      type == FieldDescriptor::TYPE_GROUP || type == FieldDescriptor::TYPE_MESSAGE) {
    LOG(FATAL) << "Invalid descriptor";
  }
  if (IsFixedWidthFieldType(type) || type == FieldDescriptor::TYPE_BOOL) {
    int width = 1;
    // Called only for the width it stores; the value of element 0 is dropped and read again in the
    // loop. Bool keeps the width of 1.
    if (type != FieldDescriptor::TYPE_BOOL) FixedWireValue(field, message, reflection, 0, &width);
    // With a constant width the length needs no pass over the values: three doubles give 3 * 8 =
    // 24 bytes.
    const size_t bytes = static_cast<size_t>(count) * static_cast<size_t>(width);
    target = Out::UnsafeVarint(bytes, target);
    // The run's bytes, gathered and copied in one piece.
    std::string run(bytes, '\0');
    uint8_t* out = reinterpret_cast<uint8_t*>(run.data());
    for (int i = 0; i < count; ++i) {
      if (type == FieldDescriptor::TYPE_BOOL) {
        *out++ = reflection->GetRepeatedBool(message, field, i) ? 1 : 0;
      } else {
        out = WriteFixedBits(FixedWireValue(field, message, reflection, i, &width), width, out);
      }
    }
    return stream->WriteRaw(run.data(), static_cast<int>(bytes), target);
  }
  // The length precedes the values, so they are walked once to measure and again to write, and the
  // message must not change in between. For int32 values 1, 300 and -1 the length is 1 + 2 + 10 =
  // 13.
  target = Out::UnsafeVarint(WireFormat::FieldDataOnlyByteSize(field, message), target);
  for (int i = 0; i < count; ++i) {
    // Reserved anew for each value, since a long run would outgrow a single reservation; one
    // varint is at most ten bytes.
    target = stream->EnsureSpace(target);
    target = Out::UnsafeVarint(VarintWireValue(field, message, reflection, i), target);
  }
  return target;
}

// The bytes of `count` values of a field that is not a map in map form: no tags, no packed
// length prefix.
size_t ValuesDataSize(const FieldDescriptor* field, const Message& message,
                      const Reflection* reflection, int count) {
  const bool repeated = field->is_repeated();
  size_t size = 0;
  switch (field->type()) {
    case FieldDescriptor::TYPE_FLOAT:
    case FieldDescriptor::TYPE_FIXED32:
    case FieldDescriptor::TYPE_SFIXED32:
      return static_cast<size_t>(count) * 4;
    case FieldDescriptor::TYPE_DOUBLE:
    case FieldDescriptor::TYPE_FIXED64:
    case FieldDescriptor::TYPE_SFIXED64:
      return static_cast<size_t>(count) * 8;
    case FieldDescriptor::TYPE_BOOL:
      return static_cast<size_t>(count);
    case FieldDescriptor::TYPE_INT32:
    case FieldDescriptor::TYPE_INT64:
    case FieldDescriptor::TYPE_UINT32:
    case FieldDescriptor::TYPE_UINT64:
    case FieldDescriptor::TYPE_SINT32:
    case FieldDescriptor::TYPE_SINT64:
    case FieldDescriptor::TYPE_ENUM:
      for (int i = 0; i < count; ++i) {
        size += CodedOutputStream::VarintSize64(
            VarintWireValue(field, message, reflection, repeated ? i : -1));
      }
      return size;
    case FieldDescriptor::TYPE_STRING:
    case FieldDescriptor::TYPE_BYTES:
      for (int i = 0; i < count; ++i) {
        const size_t length =
            ReflectedStringValue(field, message, reflection, repeated ? i : -1).size();
        // A 200-byte string costs 200 + 2 = 202, and an empty one still costs a byte for its zero
        // length.
        size += length + CodedOutputStream::VarintSize32(static_cast<uint32_t>(length));
      }
      return size;
    case FieldDescriptor::TYPE_GROUP:
    case FieldDescriptor::TYPE_MESSAGE:
      for (int i = 0; i < count; ++i) {
        const Message& sub = repeated ? reflection->GetRepeatedMessage(message, field, i)
                                      : reflection->GetMessage(message, field);
        // This call does more than measure: it leaves the size cached in the sub-message, and the
        // writer later reads it back with GetCachedSize for the length prefix.
        const size_t sub_size = sub.ByteSizeLong();
        size += sub_size;
        // A group is closed by an end tag and has no length; FieldByteSize accounts for that tag
        // by doubling the tag size.
        if (field->type() == FieldDescriptor::TYPE_MESSAGE) {
          size += CodedOutputStream::VarintSize32(static_cast<uint32_t>(sub_size));
        }
      }
      return size;
  }
  return size;
}

}  // namespace

// Writes the known fields in list order, then the unknown ones. A size pass must come first, with
// no change to the message after it, because nested lengths are taken from cached sizes and not
// computed here.
uint8_t* WireFormat::_InternalSerialize(const Message& message, uint8_t* target,
                                        io::EpsCopyOutputStream* stream) {
  const Descriptor* descriptor = message.GetDescriptor();
  const Reflection* reflection = message.GetReflection();
  std::vector<const FieldDescriptor*> fields;
  SerializedFieldList(message, descriptor, reflection, &fields);
  for (const FieldDescriptor* field : fields) {
    target = InternalSerializeField(field, message, target, stream);
  }
  const UnknownFieldSet& unknown = reflection->GetUnknownFields(message);
  // Unknown fields of a message-set type are put back in item form; ByteSize makes the same choice
  // between its two unknown-field sizes.
  if (IsMessageSetWireType(descriptor)) {
    return InternalSerializeUnknownMessageSetItemsToArray(unknown, target, stream);
  }
  return InternalSerializeUnknownFieldsToArray(unknown, target, stream);
}

// Tries the special forms first: lazy, message-set item, current map view. What remains is written
// value by value or as a packed run. FieldByteSize tests the same forms in the same order, so a
// branch added or moved here needs its twin there, or enclosing lengths stop matching the bytes.
uint8_t* WireFormat::InternalSerializeField(const FieldDescriptor* field, const Message& message,
                                            uint8_t* target, io::EpsCopyOutputStream* stream) {
  const Reflection* reflection = message.GetReflection();
  if (const LazyField* lazy = LazyFieldWrittenByItself(field, message, reflection)) {
    target = stream->EnsureSpace(target);
    return lazy->InternalWrite(reflection->GetDefaultMessageInstance(field), field->number(),
                               target, stream);
  }
  if (IsMessageSetItem(field)) return InternalSerializeMessageSetItem(field, message, target, stream);
  // While the map view is current the entries come from the map itself. Otherwise the field is
  // handled below like a repeated message field, with its entries as the elements.
  if (field->is_map() && MapViewIsCurrent(message, reflection, field)) {
    return SerializeMapView(field, message, reflection, target, stream);
  }

  const int count = WrittenValueCount(field, message, reflection);
  // Also keeps an empty packed field from putting out a tag and a zero length, in line with the 0
  // that FieldByteSize returns for it.
  if (count == 0) return target;
  // A map in its repeated form is written in key order on a deterministic stream.
  std::vector<const Message*> sorted_entries;
  // A single entry has no order to settle, so sorting starts at two. Order does not alter the byte
  // count, which is why the size functions do not sort.
  if (field->is_map() && count > 1 && stream->IsSerializationDeterministic()) {
    sorted_entries = DynamicMapSorter::Sort(message, count, reflection, field);
  }
  if (field->is_packed()) return WritePackedRun(field, message, reflection, count, target, stream);

  const uint32_t number = static_cast<uint32_t>(field->number());
  const bool repeated = field->is_repeated();
  for (int i = 0; i < count; ++i) {
    const int index = repeated ? i : -1;
    // Reserves for one value at a time; the tag and a scalar of up to ten bytes are then written
    // without further checks.
    target = stream->EnsureSpace(target);
    switch (field->type()) {
      case FieldDescriptor::TYPE_INT32:
      case FieldDescriptor::TYPE_INT64:
      case FieldDescriptor::TYPE_UINT32:
      case FieldDescriptor::TYPE_UINT64:
      case FieldDescriptor::TYPE_SINT32:
      case FieldDescriptor::TYPE_SINT64:
      case FieldDescriptor::TYPE_ENUM:
      case FieldDescriptor::TYPE_BOOL:
        target = Out::WriteTag(number, kWireVarint, target);
        target = Out::UnsafeVarint(VarintWireValue(field, message, reflection, index), target);
        break;
      case FieldDescriptor::TYPE_FIXED32:
      case FieldDescriptor::TYPE_SFIXED32:
      case FieldDescriptor::TYPE_FLOAT:
      case FieldDescriptor::TYPE_FIXED64:
      case FieldDescriptor::TYPE_SFIXED64:
      case FieldDescriptor::TYPE_DOUBLE: {
        int width = 0;
        const uint64_t bits = FixedWireValue(field, message, reflection, index, &width);
        // The width stored by FixedWireValue also picks the wire type, so the tag and the number
        // of bytes after it cannot disagree.
        target = Out::WriteTag(number, width == 4 ? kWireFixed32 : kWireFixed64, target);
        target = WriteFixedBits(bits, width, target);
        break;
      }
      case FieldDescriptor::TYPE_GROUP:
      case FieldDescriptor::TYPE_MESSAGE: {
        // sorted_entries is filled only for a map of two or more entries on a deterministic
        // stream; then i counts in key order. Otherwise i is the stored position, and a singular
        // field ignores it.
        const Message& sub = !sorted_entries.empty() ? *sorted_entries[static_cast<size_t>(i)]
                             : repeated ? reflection->GetRepeatedMessage(message, field, i)
                                        : reflection->GetMessage(message, field);
        // A message is preceded by its cached size, which has to be the one from the size pass. A
        // group needs none, since its end is marked by a tag.
        target = field->type() == FieldDescriptor::TYPE_GROUP
                     ? WireFormatLite::InternalWriteGroup(field->number(), sub, target, stream)
                     : WireFormatLite::InternalWriteMessage(field->number(), sub,
                                                            sub.GetCachedSize(), target, stream);
        break;
      }
      case FieldDescriptor::TYPE_STRING:
      case FieldDescriptor::TYPE_BYTES:
        // The temporary lives until the end of this full expression, so a reference into its
        // scratch_ stays valid throughout the write.
        target = WriteReflectedString(field, ReflectedStringValue(field, message, reflection, index), target,
                                  stream);
        break;
    }
  }
  return target;
}

// An item is a group holding the type id and the message. For extension number 1000 with a
// five-byte message the bytes are 0B, 10, E8 07, then 1A 05 and the message, then 0C. The
// extension must be set.
uint8_t* WireFormat::InternalSerializeMessageSetItem(const FieldDescriptor* field,
                                                     const Message& message, uint8_t* target,
                                                     io::EpsCopyOutputStream* stream) {
  const Reflection* reflection = message.GetReflection();
  target = stream->EnsureSpace(target);
  *target++ = 0x0B;  // start of item (group 1)
  *target++ = 0x10;  // type id (field 2, varint)
  target = Out::UnsafeVarint(static_cast<uint32_t>(field->number()), target);
  if (reflection->IsLazyExtension(message, field)) {
    const ExtensionSet::Extension* extension =
        reflection->GetExtensionSet(message).FindOrNull(field->number());
    // The 3 is the field number of the message inside the item. The extension's own number has
    // already gone out as the type id.
    target = extension->lazymessage_value->WriteMessageToArray(
        reflection->GetDefaultMessageInstance(field), 3, target, stream);
  } else {
    const Message& sub = reflection->GetMessage(message, field);
    target = WireFormatLite::InternalWriteMessage(3, sub, sub.GetCachedSize(), target, stream);
  }
  // Writing the message may have used up the earlier reservation, so the end byte needs its own.
  target = stream->EnsureSpace(target);
  *target++ = 0x0C;  // end of item
  return target;
}

// Besides returning the total, the walk makes nested messages cache their sizes, which the writer
// depends on. Both functions build their list with SerializedFieldList, so they cover the same
// fields.
size_t WireFormat::ByteSize(const Message& message) {
  const Descriptor* descriptor = message.GetDescriptor();
  const Reflection* reflection = message.GetReflection();
  std::vector<const FieldDescriptor*> fields;
  SerializedFieldList(message, descriptor, reflection, &fields);
  size_t size = 0;
  for (const FieldDescriptor* field : fields) size += FieldByteSize(field, message);
  const UnknownFieldSet& unknown = reflection->GetUnknownFields(message);
  return size + (IsMessageSetWireType(descriptor) ? ComputeUnknownMessageSetItemsSize(unknown)
                                              : ComputeUnknownFieldsSize(unknown));
}

size_t WireFormat::FieldByteSize(const FieldDescriptor* field, const Message& message) {
  const Reflection* reflection = message.GetReflection();
  // A lazy field that writes itself (its held bytes, as they came) has its own size, which a
  // parsed and re-encoded message need not have.
  if (const LazyField* lazy = LazyFieldWrittenByItself(field, message, reflection)) {
    return ReflectionTagSize(field) + lazy->ByteSizeLong();
  }
  if (IsMessageSetItem(field)) {
    const size_t sub = reflection->GetMessage(message, field).ByteSizeLong();
    // The 4 stands for four single-byte tags: item start, type id, message and item end. Extension
    // number 1000 with a five-byte message gives 4 + 2 + 1 + 5 = 12.
    return 4 + CodedOutputStream::VarintSize32(static_cast<uint32_t>(field->number())) +
           CodedOutputStream::VarintSize32(static_cast<uint32_t>(sub)) + sub;
  }
  if (field->is_map() && MapViewIsCurrent(message, reflection, field)) {
    // Entries in a map field share one field number, so their tags have equal size and can be
    // added by multiplying.
    const size_t entries = static_cast<size_t>(reflection->GetMapData(message, field)->size());
    return MapViewDataSize(field, message, reflection) + entries * ReflectionTagSize(field);
  }
  // The values are counted once, for their bytes and their tags alike.
  const int count = WrittenValueCount(field, message, reflection);
  const size_t data = ValuesDataSize(field, message, reflection, count);
  if (field->is_packed()) {
    // A packed value takes at least one byte, so zero data means no values, and then neither tag
    // nor length is written.
    if (data == 0) return 0;
    // One tag serves the whole run: 13 data bytes in field 4 give 13 + 1 + 1 = 15.
    return data + CodedOutputStream::VarintSize32(static_cast<uint32_t>(data)) + ReflectionTagSize(field);
  }
  // Start and end tags of a group differ only in the wire type bits, so both have the same size.
  const size_t tags = field->type() == FieldDescriptor::TYPE_GROUP ? 2 * ReflectionTagSize(field)
                                                                   : ReflectionTagSize(field);
  // A count of zero makes the whole sum zero. Three unpacked bools in field 16 give 3 + 3 * 2 = 9.
  return data + static_cast<size_t>(count) * tags;
}

// WritePackedRun writes this result as the length of a varint run, so it must stay free of the
// field's tags and of the packed length prefix.
size_t WireFormat::FieldDataOnlyByteSize(const FieldDescriptor* field, const Message& message) {
  const Reflection* reflection = message.GetReflection();
  if (field->is_map() && MapViewIsCurrent(message, reflection, field)) {
    return MapViewDataSize(field, message, reflection);
  }
  return ValuesDataSize(field, message, reflection,
                        WrittenValueCount(field, message, reflection));
}

}  // namespace internal
}  // namespace msg
