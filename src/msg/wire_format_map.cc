/*
 * Turns map fields into wire bytes, one length-delimited entry per key with the key as field 1 and
 * the value as field 2, and computes the matching sizes. Keys and values share the integral
 * helpers; strings, enums, floating-point numbers and messages are handled by their callers. An
 * entry is sized before it is written, because its length comes first and because sizing a message
 * value refreshes the cached size that the writer then uses. Deterministic output visits sorted
 * copies of the keys, other output follows the map's own order. DynamicMapSorter orders entries
 * that are held as repeated messages instead.
 */
#include "msg/wire_format_map.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "core/log/log.h"
#include "msg/descriptor.h"
#include "msg/internal/wire_format_lite.h"
#include "msg/io/coded_output_stream.h"
#include "msg/io/eps_copy_output_stream.h"
#include "msg/map_field.h"
#include "msg/map_key_value.h"
#include "msg/message.h"
#include "msg/reflection.h"

namespace msg {
namespace internal {
namespace {

using Out = io::EpsCopyOutputStream;
using io::CodedOutputStream;

// Field numbers below 16 give one-byte tags, for example 0x08 for a varint key and 0x12 for a
// string value. The constant kEntryTagBytes depends on that.
constexpr uint32_t kKeyNumber = 1;
constexpr uint32_t kValueNumber = 2;
constexpr uint32_t kMapWireVarint = 0;
constexpr uint32_t kMapWireFixed64 = 1;
constexpr uint32_t kMapWireFixed32 = 5;
// The two one-byte tags of key and value in an entry's payload.
constexpr size_t kEntryTagBytes = 2;

// Negative 32-bit values go out as 64-bit varints: -1 becomes ten bytes. Without the extension it
// would take five, and a reader of 64-bit integers would see 4294967295.
uint64_t MapSignExtended(int32_t value) { return static_cast<uint64_t>(int64_t{value}); }

// Copies the representation instead of converting the number, so 1.0f yields 0x3F800000, and
// negative zero and NaN bits survive.
uint32_t MapFloatBits(float value) {
  uint32_t bits;
  std::memcpy(&bits, &value, sizeof(bits));
  return bits;
}

// The 64-bit counterpart of MapFloatBits: 1.0 yields 0x3FF0000000000000.
uint64_t MapDoubleBits(double value) {
  uint64_t bits;
  std::memcpy(&bits, &value, sizeof(bits));
  return bits;
}

// Counts the length prefix as well as the bytes: an empty string takes 1, "abc" takes 4, and 200
// bytes take 202 because the prefix grows to two.
size_t MapStringDataSize(const std::string& s) {
  return CodedOutputStream::VarintSize32(static_cast<uint32_t>(s.size())) + s.size();
}

// The integer and bool kinds, which keys and values write alike (`Ref` is a `MapKey` or a
// `MapValueConstRef`: the same getters). Null for any other kind.
template <typename Ref>
uint8_t* WriteMapIntegral(FieldDescriptor::Type type, uint32_t number, const Ref& ref,
                          uint8_t* target) {
  // Space must already be ensured by the caller. For other kinds nothing is written before null is
  // returned, so the caller can go on with the same target.
  switch (type) {
    case FieldDescriptor::TYPE_INT32:
      target = Out::WriteTag(number, kMapWireVarint, target);
      return Out::UnsafeVarint(MapSignExtended(ref.GetInt32Value()), target);
    case FieldDescriptor::TYPE_INT64:
      target = Out::WriteTag(number, kMapWireVarint, target);
      return Out::UnsafeVarint(static_cast<uint64_t>(ref.GetInt64Value()), target);
    case FieldDescriptor::TYPE_UINT32:
      target = Out::WriteTag(number, kMapWireVarint, target);
      return Out::UnsafeVarint(ref.GetUInt32Value(), target);
    case FieldDescriptor::TYPE_UINT64:
      target = Out::WriteTag(number, kMapWireVarint, target);
      return Out::UnsafeVarint(ref.GetUInt64Value(), target);
    case FieldDescriptor::TYPE_SINT32:
      target = Out::WriteTag(number, kMapWireVarint, target);
      // ZigZag maps -1 to 1 and 1 to 2, so small negative values take one byte here, against ten
      // for TYPE_INT32.
      return Out::UnsafeVarint(WireFormatLite::ZigZagEncode32(ref.GetInt32Value()), target);
    case FieldDescriptor::TYPE_SINT64:
      target = Out::WriteTag(number, kMapWireVarint, target);
      return Out::UnsafeVarint(WireFormatLite::ZigZagEncode64(ref.GetInt64Value()), target);
    case FieldDescriptor::TYPE_BOOL:
      // Bool takes one byte after the tag, the 1 that MapIntegralDataSize reports.
      target = Out::WriteTag(number, kMapWireVarint, target);
      *target++ = ref.GetBoolValue() ? 1 : 0;
      return target;
    case FieldDescriptor::TYPE_FIXED32:
      target = Out::WriteTag(number, kMapWireFixed32, target);
      return CodedOutputStream::WriteLittleEndian32ToArray(ref.GetUInt32Value(), target);
    case FieldDescriptor::TYPE_SFIXED32:
      target = Out::WriteTag(number, kMapWireFixed32, target);
      // The cast keeps the two's complement bits; a fixed-size field needs no sign extension.
      return CodedOutputStream::WriteLittleEndian32ToArray(
          static_cast<uint32_t>(ref.GetInt32Value()), target);
    case FieldDescriptor::TYPE_FIXED64:
      target = Out::WriteTag(number, kMapWireFixed64, target);
      return CodedOutputStream::WriteLittleEndian64ToArray(ref.GetUInt64Value(), target);
    case FieldDescriptor::TYPE_SFIXED64:
      target = Out::WriteTag(number, kMapWireFixed64, target);
      return CodedOutputStream::WriteLittleEndian64ToArray(
          static_cast<uint64_t>(ref.GetInt64Value()), target);
    default:
      return nullptr;
  }
}

// The payload size of the integer and bool kinds, alike for keys and values; 0 for any other
// kind (every integral kind takes at least one byte).
template <typename Ref>
size_t MapIntegralDataSize(FieldDescriptor::Type type, const Ref& ref) {
  // Each case must count what the same case of WriteMapIntegral stores after the tag; a change to
  // one needs the same change in the other, or the entry's length prefix is wrong.
  switch (type) {
    case FieldDescriptor::TYPE_INT32:
      // Sized as 64 bits to agree with the sign-extended write: 150 takes two bytes, -1 takes ten.
      return CodedOutputStream::VarintSize64(MapSignExtended(ref.GetInt32Value()));
    case FieldDescriptor::TYPE_INT64:
      return CodedOutputStream::VarintSize64(static_cast<uint64_t>(ref.GetInt64Value()));
    case FieldDescriptor::TYPE_UINT32:
      return CodedOutputStream::VarintSize32(ref.GetUInt32Value());
    case FieldDescriptor::TYPE_UINT64:
      return CodedOutputStream::VarintSize64(ref.GetUInt64Value());
    case FieldDescriptor::TYPE_SINT32:
      return CodedOutputStream::VarintSize32(WireFormatLite::ZigZagEncode32(ref.GetInt32Value()));
    case FieldDescriptor::TYPE_SINT64:
      return CodedOutputStream::VarintSize64(WireFormatLite::ZigZagEncode64(ref.GetInt64Value()));
    case FieldDescriptor::TYPE_BOOL:
      return 1;
    case FieldDescriptor::TYPE_FIXED32:
    case FieldDescriptor::TYPE_SFIXED32:
      return 4;
    case FieldDescriptor::TYPE_FIXED64:
    case FieldDescriptor::TYPE_SFIXED64:
      return 8;
    default:
      return 0;
  }
}

// Field 1 of an entry; `Key` is a MapKey or a MapKeyView (the same getters).
template <typename Key>
uint8_t* WriteMapKeyField(const FieldDescriptor* key_field, const Key& key, uint8_t* target,
                          io::EpsCopyOutputStream* stream) {
  // The integral writer does no space check of its own, so room for tag and value is secured here
  // first.
  target = stream->EnsureSpace(target);
  const FieldDescriptor::Type type = key_field->type();
  if (uint8_t* end = WriteMapIntegral(type, kKeyNumber, key, target); end != nullptr) return end;
  if (type == FieldDescriptor::TYPE_STRING) {
    return stream->WriteString(kKeyNumber, key.GetStringValue(), target);
  }
  // Kinds that cannot be map keys, such as floating-point numbers, bytes and messages, end here,
  // and a fatal log stops the process. The return after it merely completes the function.
  LOG(FATAL) << "Unsupported";
  return target;
}

// The key's bytes after its tag, for a key field of type `type`.
template <typename Key>
size_t MapKeyFieldDataSize(FieldDescriptor::Type type, const Key& key) {
  // Zero can serve as "not an integral kind" because even the value 0 occupies one varint byte.
  if (size_t size = MapIntegralDataSize(type, key); size != 0) return size;
  if (type == FieldDescriptor::TYPE_STRING) return MapStringDataSize(key.GetStringValue());
  LOG(FATAL) << "Unsupported";
  return 0;
}

// The value's bytes after its tag, for a value field of type `type`.
size_t MapValueFieldDataSize(FieldDescriptor::Type type, const MapValueConstRef& value) {
  if (size_t size = MapIntegralDataSize(type, value); size != 0) return size;
  switch (type) {
    case FieldDescriptor::TYPE_ENUM:
      // Enum numbers may be negative and are sign-extended like int32, which gives ten bytes for
      // such a value.
      return CodedOutputStream::VarintSize64(MapSignExtended(value.GetEnumValue()));
    case FieldDescriptor::TYPE_FLOAT:
      return 4;
    case FieldDescriptor::TYPE_DOUBLE:
      return 8;
    case FieldDescriptor::TYPE_STRING:
    case FieldDescriptor::TYPE_BYTES:
      return MapStringDataSize(value.GetStringValue());
    case FieldDescriptor::TYPE_MESSAGE: {
      // Besides returning the size, ByteSizeLong refreshes the sizes cached in the sub-message.
      // WriteMapEntryField relies on that when it asks for GetCachedSize, so a cheaper size source
      // here would break the write.
      const size_t size = value.GetMessageValue().ByteSizeLong();
      return CodedOutputStream::VarintSize32(static_cast<uint32_t>(size)) + size;
    }
    default:
      LOG(FATAL) << "Unsupported";
      return 0;
  }
}

// One whole entry: its tag, the payload length, key and value.
template <typename Key>
uint8_t* WriteMapEntryField(const FieldDescriptor* field, const FieldDescriptor* key_field,
                            const FieldDescriptor* value_field, const Key& key,
                            const MapValueConstRef& value, uint8_t* target,
                            io::EpsCopyOutputStream* stream) {
  // The length precedes the contents, so both parts are measured first. For field 5 with int32 key
  // 1 and string value "ab" the payload is 1 + 3 + 2 = 6, and the entry reads 2A 06 08 01 12 02 61
  // 62.
  const size_t payload = MapKeyFieldDataSize(key_field->type(), key) +
                         MapValueFieldDataSize(value_field->type(), value) + kEntryTagBytes;
  target = stream->EnsureSpace(target);
  target = Out::WriteLengthDelim(static_cast<uint32_t>(field->number()),
                                 static_cast<uint32_t>(payload), target);
  target = WriteMapKeyField(key_field, key, target, stream);
  // A string key can be of any length and use up the room ensured earlier, so it is ensured again
  // before the value's tag.
  target = stream->EnsureSpace(target);
  const FieldDescriptor::Type value_type = value_field->type();
  // Null here means that the value is of another kind and that target has not moved.
  if (uint8_t* end = WriteMapIntegral(value_type, kValueNumber, value, target); end != nullptr) {
    return end;
  }
  switch (value_type) {
    case FieldDescriptor::TYPE_ENUM:
      target = Out::WriteTag(kValueNumber, kMapWireVarint, target);
      return Out::UnsafeVarint(MapSignExtended(value.GetEnumValue()), target);
    case FieldDescriptor::TYPE_FLOAT:
      target = Out::WriteTag(kValueNumber, kMapWireFixed32, target);
      return CodedOutputStream::WriteLittleEndian32ToArray(MapFloatBits(value.GetFloatValue()),
                                                           target);
    case FieldDescriptor::TYPE_DOUBLE:
      target = Out::WriteTag(kValueNumber, kMapWireFixed64, target);
      return CodedOutputStream::WriteLittleEndian64ToArray(MapDoubleBits(value.GetDoubleValue()),
                                                           target);
    case FieldDescriptor::TYPE_STRING:
    case FieldDescriptor::TYPE_BYTES:
      return stream->WriteString(kValueNumber, value.GetStringValue(), target);
    case FieldDescriptor::TYPE_MESSAGE: {
      const Message& sub = value.GetMessageValue();
      // The cached size was set while the payload was computed above, so the inner length prefix
      // agrees with the entry's length as long as the message does not change in between.
      return WireFormatLite::InternalWriteMessage(kValueNumber, sub, sub.GetCachedSize(), target,
                                                  stream);
    }
    case FieldDescriptor::TYPE_GROUP:
      return WireFormatLite::InternalWriteGroup(kValueNumber, value.GetMessageValue(), target,
                                                stream);
    default:  // the integral kinds, written above
      break;
  }
  return target;
}

}  // namespace

// Writes the key's tag too, whereas MapKeyDataOnlyByteSize leaves it out; a caller that adds up
// sizes has to count that one byte itself.
uint8_t* SerializeMapKeyWithCachedSizes(const FieldDescriptor* key_field, const MapKey& key,
                                        uint8_t* target, io::EpsCopyOutputStream* stream) {
  return WriteMapKeyField(key_field, key, target, stream);
}

size_t MapKeyDataOnlyByteSize(const FieldDescriptor* key_field, const MapKey& key) {
  return MapKeyFieldDataSize(key_field->type(), key);
}

// For strings and messages the result includes the length prefix, though not the value's tag.
// Measuring a message value also refreshes its cached size.
size_t MapValueRefDataOnlyByteSize(const FieldDescriptor* value_field,
                                   const MapValueConstRef& value) {
  return MapValueFieldDataSize(value_field->type(), value);
}

// `field` must be a map field: the key and value fields are taken from its entry type. The entry
// is measured inside, so no size has to be passed in.
uint8_t* InternalSerializeMapEntry(const FieldDescriptor* field, const MapKey& key,
                                   const MapValueConstRef& value, uint8_t* target,
                                   io::EpsCopyOutputStream* stream) {
  const Descriptor* entry = field->message_type();
  return WriteMapEntryField(field, entry->map_key(), entry->map_value(), key, value, target,
                            stream);
}

std::vector<MapKey> MapKeySorter::SortKey(const Message& message, const Reflection* reflection,
                                          const FieldDescriptor* field) {
  std::vector<MapKey> keys;
  // The iterator calls take a mutable message, hence the cast; the loop itself just reads keys.
  Message* walked = const_cast<Message*>(&message);
  const MapIterator end = reflection->MapEnd(walked, field);
  for (MapIterator it = reflection->MapBegin(walked, field); it != end; ++it) {
    keys.emplace_back();
    // Copies the key, since the vector is sorted and returned after the iterator has moved on.
    keys.back().CopyFrom(it.GetKey());
  }
  // Keys within one map are distinct, so an unstable sort still gives a single possible order.
  std::sort(keys.begin(), keys.end(), MapKeyComparator());
  return keys;
}

// Switches on the type of `a` alone, so both keys must have the same type, as keys of one map do.
// Equal keys compare false both ways, which std::sort requires.
bool MapKeySorter::MapKeyComparator::operator()(const MapKey& a, const MapKey& b) const {
  switch (a.type()) {
    case FieldDescriptor::CPPTYPE_INT32:
      return a.GetInt32Value() < b.GetInt32Value();
    case FieldDescriptor::CPPTYPE_INT64:
      return a.GetInt64Value() < b.GetInt64Value();
    case FieldDescriptor::CPPTYPE_UINT32:
      return a.GetUInt32Value() < b.GetUInt32Value();
    case FieldDescriptor::CPPTYPE_UINT64:
      return a.GetUInt64Value() < b.GetUInt64Value();
    case FieldDescriptor::CPPTYPE_BOOL:
      // False sorts before true; the other three combinations give false.
      return !a.GetBoolValue() && b.GetBoolValue();
    case FieldDescriptor::CPPTYPE_STRING:
      // std::string compares its bytes as unsigned characters, a prefix first.
      return a.GetStringValue() < b.GetStringValue();
    default:
      LOG(ERROR) << "Invalid key for map field.";
      return false;
  }
}

// Asks whether the map form of the field is valid, as opposed to the form that holds entries as
// repeated messages. SerializeMapView and MapViewDataSize read the map form.
bool MapViewIsCurrent(const Message& message, const Reflection* reflection,
                      const FieldDescriptor* field) {
  return reflection->GetMapData(message, field)->IsMapValid();
}

uint8_t* SerializeMapView(const FieldDescriptor* field, const Message& message,
                          const Reflection* reflection, uint8_t* target,
                          io::EpsCopyOutputStream* stream) {
  const FieldDescriptor* key_field = field->message_type()->map_key();
  const FieldDescriptor* value_field = field->message_type()->map_value();
  // Sorting costs a copy of each key and a lookup per entry, so it is done just when the stream
  // asks for reproducible output.
  if (stream->IsSerializationDeterministic()) {
    for (const MapKey& key : MapKeySorter::SortKey(message, reflection, field)) {
      MapValueConstRef value;
      // The key was collected from this same map, so the lookup finds it provided that the message
      // does not change during the write.
      reflection->LookupMapValue(message, field, key, &value);
      target = WriteMapEntryField(field, key_field, value_field, key, value, target, stream);
    }
    return target;
  }
  // The map's own order, keys read in place.
  reflection->GetMapData(message, field)
      ->ForEachMapEntry([&](const MapKeyView& key, const MapValueConstRef& value) {
        // `target` is captured by reference, so each entry starts where the previous one ended and
        // the final position reaches the return below.
        target = WriteMapEntryField(field, key_field, value_field, key, value, target, stream);
      });
  return target;
}

// The sum does not depend on the order of entries, so one unsorted pass fits both modes of
// SerializeMapView. It also caches the sizes of message values.
size_t MapViewDataSize(const FieldDescriptor* field, const Message& message,
                       const Reflection* reflection) {
  const FieldDescriptor::Type key_type = field->message_type()->map_key()->type();
  const FieldDescriptor::Type value_type = field->message_type()->map_value()->type();
  size_t size = 0;
  reflection->GetMapData(message, field)
      ->ForEachMapEntry([&](const MapKeyView& key, const MapValueConstRef& value) {
        const size_t entry = MapKeyFieldDataSize(key_type, key) +
                             MapValueFieldDataSize(value_type, value) + kEntryTagBytes;
        // Adds the payload and its length prefix but not the field's own tag, which the caller
        // adds once per entry. A payload of 6 counts 7 here, while the written entry takes 8 with
        // a one-byte tag.
        size += entry + CodedOutputStream::VarintSize32(static_cast<uint32_t>(entry));
      });
  return size;
}

}  // namespace internal

// The pointers returned refer to entries inside `message` and last no longer than they do. `count`
// merely reserves capacity; the number of entries comes from FieldSize.
std::vector<const Message*> DynamicMapSorter::Sort(const Message& message, int count,
                                                   const Reflection* reflection,
                                                   const FieldDescriptor* field) {
  std::vector<const Message*> entries;
  entries.reserve(static_cast<size_t>(count));
  const int size = reflection->FieldSize(message, field);
  for (int i = 0; i < size; ++i) entries.push_back(&reflection->GetRepeatedMessage(message, field, i));
  // The repeated form can hold the same key twice. A stable sort keeps such entries in their
  // original order, so a reader that lets the last one win gets the same result.
  std::stable_sort(entries.begin(), entries.end(),
                   MapEntryMessageComparator(field->message_type()->map_key()));
  return entries;
}

// `field_` is the key field of the entry type, so both messages must be entries of the same map
// field. Values play no part in the order.
bool DynamicMapSorter::MapEntryMessageComparator::operator()(const Message* a,
                                                             const Message* b) const {
  const Reflection* ra = a->GetReflection();
  const Reflection* rb = b->GetReflection();
  switch (field_->cpp_type()) {
    case FieldDescriptor::CPPTYPE_INT32:
      return ra->GetInt32(*a, field_) < rb->GetInt32(*b, field_);
    case FieldDescriptor::CPPTYPE_INT64:
      return ra->GetInt64(*a, field_) < rb->GetInt64(*b, field_);
    case FieldDescriptor::CPPTYPE_UINT32:
      return ra->GetUInt32(*a, field_) < rb->GetUInt32(*b, field_);
    case FieldDescriptor::CPPTYPE_UINT64:
      return ra->GetUInt64(*a, field_) < rb->GetUInt64(*b, field_);
    case FieldDescriptor::CPPTYPE_BOOL:
      return !ra->GetBool(*a, field_) && rb->GetBool(*b, field_);
    case FieldDescriptor::CPPTYPE_STRING: {
      // std::string compares its bytes as unsigned characters, a prefix first.
      return ra->GetString(*a, field_) < rb->GetString(*b, field_);
    }
    default:
      // With false for each pair all entries count as equal, and the stable sort leaves them in
      // their original order.
      LOG(ERROR) << "Invalid key for map field.";
      return false;
  }
}

}  // namespace msg
