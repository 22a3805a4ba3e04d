// What msgc's generated message classes call to size and write their fields: the varint forms
// of each scalar type, and sizes and writers of tagged, packed and unknown fields. Each writer
// makes room for what it writes, so a serialiser needs no EnsureSpace of its own. Also the
// message count of a message-set message.
#ifndef MSG_INTERNAL_GENERATED_MESSAGE_UTIL_H_
#define MSG_INTERNAL_GENERATED_MESSAGE_UTIL_H_

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "msg/internal/extension_set.h"
#include "msg/internal/wire_format_lite.h"
#include "msg/io/coded_output_stream.h"
#include "msg/io/eps_copy_output_stream.h"
#include "msg/repeated_field.h"

namespace msg::internal {

// The varint that stands for a value of each varint-encoded type.
inline uint64_t EncodeInt32(int32_t v) { return static_cast<uint64_t>(int64_t{v}); }
inline uint64_t EncodeInt64(int64_t v) { return static_cast<uint64_t>(v); }
inline uint64_t EncodeUInt32(uint32_t v) { return v; }
inline uint64_t EncodeUInt64(uint64_t v) { return v; }
inline uint64_t EncodeSInt32(int32_t v) { return WireFormatLite::ZigZagEncode32(v); }
inline uint64_t EncodeSInt64(int64_t v) { return WireFormatLite::ZigZagEncode64(v); }
inline uint64_t EncodeBool(bool v) { return v ? 1 : 0; }

inline size_t VarintSize(uint64_t v) { return io::CodedOutputStream::VarintSize64(v); }
inline size_t TagSize(uint32_t number) { return VarintSize(uint64_t{number} << 3); }
// A field of `size` payload bytes after its tag and length.
inline size_t LengthDelimitedFieldSize(uint32_t number, size_t size) {
  return TagSize(number) + VarintSize(size) + size;
}

// The payload bytes of a packed varint field.
template <typename T>
size_t PackedVarintBytes(const RepeatedField<T>& field, uint64_t (*encode)(T)) {
  size_t n = 0;
  for (T v : field) n += VarintSize(encode(v));
  return n;
}
// A packed field's whole size; nothing when it is empty.
inline size_t PackedFieldSize(uint32_t number, size_t bytes) {
  return bytes == 0 ? 0 : LengthDelimitedFieldSize(number, bytes);
}

inline uint8_t* WriteVarintField(uint32_t number, uint64_t value, uint8_t* ptr,
                                 io::EpsCopyOutputStream* stream) {
  ptr = stream->EnsureSpace(ptr);
  ptr = io::EpsCopyOutputStream::WriteTag(number, 0, ptr);
  return io::EpsCopyOutputStream::UnsafeVarint(value, ptr);
}

template <typename T>
uint8_t* WriteFixedField(uint32_t number, T value, uint8_t* ptr,
                         io::EpsCopyOutputStream* stream) {
  static_assert(sizeof(T) == 4 || sizeof(T) == 8);
  ptr = stream->EnsureSpace(ptr);
  ptr = io::EpsCopyOutputStream::WriteTag(number, sizeof(T) == 4 ? 5 : 1, ptr);
  std::memcpy(ptr, &value, sizeof(T));
  return ptr + sizeof(T);
}

template <typename T>
uint8_t* WritePackedVarintField(uint32_t number, const RepeatedField<T>& field,
                                uint64_t (*encode)(T), uint8_t* ptr,
                                io::EpsCopyOutputStream* stream) {
  if (field.empty()) return ptr;
  ptr = stream->EnsureSpace(ptr);
  ptr = io::EpsCopyOutputStream::WriteLengthDelim(
      number, static_cast<uint32_t>(PackedVarintBytes(field, encode)), ptr);
  for (T v : field) {
    ptr = io::EpsCopyOutputStream::UnsafeVarint(encode(v), stream->EnsureSpace(ptr));
  }
  return ptr;
}

template <typename T>
uint8_t* WritePackedFixedField(uint32_t number, const RepeatedField<T>& field, uint8_t* ptr,
                               io::EpsCopyOutputStream* stream) {
  if (field.empty()) return ptr;
  ptr = stream->EnsureSpace(ptr);
  const int bytes = field.size() * static_cast<int>(sizeof(T));
  ptr = io::EpsCopyOutputStream::WriteLengthDelim(number, static_cast<uint32_t>(bytes), ptr);
  return stream->WriteRaw(field.begin(), bytes, ptr);
}

inline uint8_t* WriteUnknownFields(const std::string& unknown, uint8_t* ptr,
                                   io::EpsCopyOutputStream* stream) {
  if (unknown.empty()) return ptr;
  return stream->WriteRaw(unknown.data(), static_cast<int>(unknown.size()), ptr);
}

// A message-set message's count of messages: the distinct field numbers among its unknown fields
// plus the extensions it has set.
int MessageSetNumMessages(const ExtensionSet& extensions, const std::string& unknown);

}  // namespace msg::internal

#endif  // MSG_INTERNAL_GENERATED_MESSAGE_UTIL_H_
