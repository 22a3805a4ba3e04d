// WireFormatLite: the static primitives of the binary wire format shared by serialisers and
// parsers: field and wire types, tagged writers of each scalar type to a CodedOutputStream,
// group and sub-message writers into an EpsCopyOutputStream, encoded sizes of whole repeated
// fields, and UTF-8 checks of string fields.
//
// Writers never fail; output errors stay in the stream's error state. A string above INT_MAX
// bytes handed to WriteString ends the process. A failed UTF-8 check only reports: it returns
// false and writes an ERROR record, at most once per second for the process unless verbose
// logging of level 1 is on for this file. Everything is thread-safe on caller-owned objects.
#ifndef MSG_INTERNAL_WIRE_FORMAT_LITE_H_
#define MSG_INTERNAL_WIRE_FORMAT_LITE_H_

#include <climits>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "msg/io/coded_output_stream.h"
#include "msg/io/eps_copy_output_stream.h"
#include "msg/repeated_field.h"

namespace core {
class Cord;
}  // namespace core

namespace msg {

class MessageLite;

namespace internal {

class WireFormatLite {
 public:
  enum WireType : int {
    WIRETYPE_VARINT = 0,
    WIRETYPE_FIXED64 = 1,
    WIRETYPE_LENGTH_DELIMITED = 2,
    WIRETYPE_START_GROUP = 3,
    WIRETYPE_END_GROUP = 4,
    WIRETYPE_FIXED32 = 5,
  };

  enum FieldType : int {
    TYPE_DOUBLE = 1,
    TYPE_FLOAT = 2,
    TYPE_INT64 = 3,
    TYPE_UINT64 = 4,
    TYPE_INT32 = 5,
    TYPE_FIXED64 = 6,
    TYPE_FIXED32 = 7,
    TYPE_BOOL = 8,
    TYPE_STRING = 9,
    TYPE_GROUP = 10,
    TYPE_MESSAGE = 11,
    TYPE_BYTES = 12,
    TYPE_UINT32 = 13,
    TYPE_ENUM = 14,
    TYPE_SFIXED32 = 15,
    TYPE_SFIXED64 = 16,
    TYPE_SINT32 = 17,
    TYPE_SINT64 = 18,
    MAX_FIELD_TYPE = 18,
  };

  enum CppType : int {
    CPPTYPE_INT32 = 1,
    CPPTYPE_INT64 = 2,
    CPPTYPE_UINT32 = 3,
    CPPTYPE_UINT64 = 4,
    CPPTYPE_DOUBLE = 5,
    CPPTYPE_FLOAT = 6,
    CPPTYPE_BOOL = 7,
    CPPTYPE_ENUM = 8,
    CPPTYPE_STRING = 9,
    CPPTYPE_MESSAGE = 10,
  };

  enum Operation : int {
    PARSE = 0,
    SERIALIZE = 1,
  };

  static constexpr size_t kInt32MaxSize = INT_MAX;

  // Indexed by field type; entry 0 is unused.
  static const CppType kFieldTypeToCppTypeMap[MAX_FIELD_TYPE + 1];
  static const WireType kWireTypeForFieldType[MAX_FIELD_TYPE + 1];

  static CppType FieldTypeToCppType(FieldType type) { return kFieldTypeToCppTypeMap[type]; }
  static WireType WireTypeForFieldType(FieldType type) { return kWireTypeForFieldType[type]; }
  static constexpr uint32_t MakeTag(int field_number, WireType type) {
    return (static_cast<uint32_t>(field_number) << 3) | static_cast<uint32_t>(type);
  }
  static constexpr uint32_t ZigZagEncode32(int32_t n) {
    return (static_cast<uint32_t>(n) << 1) ^ static_cast<uint32_t>(n >> 31);
  }
  static constexpr uint64_t ZigZagEncode64(int64_t n) {
    return (static_cast<uint64_t>(n) << 1) ^ static_cast<uint64_t>(n >> 63);
  }

  // Tagged writers: each makes room before the tag and again before the value.
  static void WriteTag(int field_number, WireType type, io::CodedOutputStream* output) {
    output->WriteTag(MakeTag(field_number, type));
  }
  static void WriteInt32(int field_number, int32_t value, io::CodedOutputStream* output);
  static void WriteInt64(int field_number, int64_t value, io::CodedOutputStream* output);
  static void WriteUInt32(int field_number, uint32_t value, io::CodedOutputStream* output);
  static void WriteUInt64(int field_number, uint64_t value, io::CodedOutputStream* output);
  static void WriteSInt32(int field_number, int32_t value, io::CodedOutputStream* output);
  static void WriteSInt64(int field_number, int64_t value, io::CodedOutputStream* output);
  static void WriteFixed32(int field_number, uint32_t value, io::CodedOutputStream* output);
  static void WriteFixed64(int field_number, uint64_t value, io::CodedOutputStream* output);
  static void WriteBool(int field_number, bool value, io::CodedOutputStream* output);
  static void WriteString(int field_number, std::string_view value, io::CodedOutputStream* output);

  // The group's start tag, the message's fields and the end tag.
  static uint8_t* InternalWriteGroup(int field_number, const MessageLite& value, uint8_t* target,
                                     io::EpsCopyOutputStream* stream);
  // The tag, `cached_size` (the message's last ByteSizeLong) as the length, and the message.
  static uint8_t* InternalWriteMessage(int field_number, const MessageLite& value,
                                       int cached_size, uint8_t* target,
                                       io::EpsCopyOutputStream* stream);

  // Encoded sizes of single values (tags not included).
  static size_t Int32Size(int32_t value) {
    return io::CodedOutputStream::VarintSize32SignExtended(value);
  }
  static size_t UInt32Size(uint32_t value) { return io::CodedOutputStream::VarintSize32(value); }
  static size_t Int64Size(int64_t value) {
    return io::CodedOutputStream::VarintSize64(static_cast<uint64_t>(value));
  }
  static size_t UInt64Size(uint64_t value) { return io::CodedOutputStream::VarintSize64(value); }
  static size_t SInt32Size(int32_t value) { return UInt32Size(ZigZagEncode32(value)); }
  static size_t SInt64Size(int64_t value) { return UInt64Size(ZigZagEncode64(value)); }
  static size_t TagSize(int field_number, FieldType type) {
    const size_t size = io::CodedOutputStream::VarintSize32(MakeTag(field_number, WIRETYPE_VARINT));
    return type == TYPE_GROUP ? 2 * size : size;
  }
  static size_t LengthDelimitedSize(size_t length) {
    return length + io::CodedOutputStream::VarintSize32(static_cast<uint32_t>(length));
  }

  // Sums of the element sizes of whole repeated fields (tags not included). Int32Size works
  // eight elements a step with vector compares.
  static size_t Int32Size(const RepeatedField<int>& value);
  static size_t Int64Size(const RepeatedField<long>& value);
  static size_t UInt64Size(const RepeatedField<unsigned long>& value);
  static size_t SInt64Size(const RepeatedField<long>& value);

  // Whether the bytes are valid UTF-8; a failure is logged with `field_name` (no stack trace).
  static bool VerifyUtf8String(const char* data, int size, Operation op, const char* field_name);
  // The same for a Cord; the record carries the current stack trace.
  static bool VerifyUtf8Cord(const core::Cord& data, Operation op, const char* field_name);
};

// Logs the invalid-UTF-8 record of a field (see the header comment for the rate limit); returns
// without logging when verbose logging for this file is below 0.
void PrintUTF8ErrorLog(std::string_view message_name, std::string_view field_name,
                       const char* operation_str, bool emit_stacktrace);
// Opens the rate limit again: the next record below verbose level 1 is logged. For tests.
void ResetUTF8ErrorLogLimitForTesting();

}  // namespace internal
}  // namespace msg

#endif  // MSG_INTERNAL_WIRE_FORMAT_LITE_H_
