/*
 * Writes single fields in the wire format, computes the encoded size of repeated integers and
 * checks strings for UTF-8. The Write methods put a tag and then a value into a CodedOutputStream,
 * while the InternalWrite methods advance a raw target pointer that the stream has to renew
 * through EnsureSpace. The size methods add up value bytes only, with a vector loop for int32. The
 * two Verify methods share PrintUTF8ErrorLog, whose rate limit is state common to the whole
 * process.
 */
#include "msg/internal/wire_format_lite.h"

#include <emmintrin.h>

#include <algorithm>
#include <string>

#include "base/stack_trace_dump.h"
#include "core/log/check.h"
#include "core/log/internal/conditions.h"
#include "core/log/log.h"
#include "core/strings/cord.h"
#include "msg/message_lite.h"
#include "util/utf8/internal/unilib.h"
#include "util/utf8/utf8_range.h"

namespace msg {
namespace internal {

// Indexed by field type, so the rows must stay in the numeric order of the field type enum; slot 0
// only fills the place before the first type. Several types share a row value: string and bytes
// are both CPPTYPE_STRING, and group and message are both CPPTYPE_MESSAGE.
const WireFormatLite::CppType
    WireFormatLite::kFieldTypeToCppTypeMap[WireFormatLite::MAX_FIELD_TYPE + 1] = {
        static_cast<CppType>(0),  // unused
        CPPTYPE_DOUBLE,           // double
        CPPTYPE_FLOAT,            // float
        CPPTYPE_INT64,            // int64
        CPPTYPE_UINT64,           // uint64
        CPPTYPE_INT32,            // int32
        CPPTYPE_UINT64,           // fixed64
        CPPTYPE_UINT32,           // fixed32
        CPPTYPE_BOOL,             // bool
        CPPTYPE_STRING,           // string
        CPPTYPE_MESSAGE,          // group
        CPPTYPE_MESSAGE,          // message
        CPPTYPE_STRING,           // bytes
        CPPTYPE_UINT32,           // uint32
        CPPTYPE_ENUM,             // enum
        CPPTYPE_INT32,            // sfixed32
        CPPTYPE_INT64,            // sfixed64
        CPPTYPE_INT32,            // sint32
        CPPTYPE_INT64,            // sint64
};

// Uses the same index as the table above. Group and message part ways here: a group is delimited
// by tags, a message by a length.
const WireFormatLite::WireType
    WireFormatLite::kWireTypeForFieldType[WireFormatLite::MAX_FIELD_TYPE + 1] = {
        static_cast<WireType>(-1),  // unused
        WIRETYPE_FIXED64,           // double
        WIRETYPE_FIXED32,           // float
        WIRETYPE_VARINT,            // int64
        WIRETYPE_VARINT,            // uint64
        WIRETYPE_VARINT,            // int32
        WIRETYPE_FIXED64,           // fixed64
        WIRETYPE_FIXED32,           // fixed32
        WIRETYPE_VARINT,            // bool
        WIRETYPE_LENGTH_DELIMITED,  // string
        WIRETYPE_START_GROUP,       // group
        WIRETYPE_LENGTH_DELIMITED,  // message
        WIRETYPE_LENGTH_DELIMITED,  // bytes
        WIRETYPE_VARINT,            // uint32
        WIRETYPE_VARINT,            // enum
        WIRETYPE_FIXED32,           // sfixed32
        WIRETYPE_FIXED64,           // sfixed64
        WIRETYPE_VARINT,            // sint32
        WIRETYPE_VARINT,            // sint64
};

void WireFormatLite::WriteInt32(int field_number, int32_t value, io::CodedOutputStream* output) {
  WriteTag(field_number, WIRETYPE_VARINT, output);
  // Sign extension to 64 bits makes a negative value take ten bytes, the same bytes WriteInt64
  // gives for it. A reader can therefore decode the field as int32 or int64 and get the same
  // number.
  output->WriteVarint32SignExtended(value);
}
void WireFormatLite::WriteInt64(int field_number, int64_t value, io::CodedOutputStream* output) {
  WriteTag(field_number, WIRETYPE_VARINT, output);
  output->WriteVarint64(static_cast<uint64_t>(value));
}
void WireFormatLite::WriteUInt32(int field_number, uint32_t value,
                                 io::CodedOutputStream* output) {
  WriteTag(field_number, WIRETYPE_VARINT, output);
  output->WriteVarint32(value);
}
void WireFormatLite::WriteUInt64(int field_number, uint64_t value,
                                 io::CodedOutputStream* output) {
  WriteTag(field_number, WIRETYPE_VARINT, output);
  output->WriteVarint64(value);
}
void WireFormatLite::WriteSInt32(int field_number, int32_t value,
                                 io::CodedOutputStream* output) {
  WriteTag(field_number, WIRETYPE_VARINT, output);
  // ZigZag maps 0, -1, 1, -2 to 0, 1, 2, 3, so small negative numbers stay at one byte instead of
  // ten.
  output->WriteVarint32(ZigZagEncode32(value));
}
void WireFormatLite::WriteSInt64(int field_number, int64_t value,
                                 io::CodedOutputStream* output) {
  WriteTag(field_number, WIRETYPE_VARINT, output);
  output->WriteVarint64(ZigZagEncode64(value));
}
void WireFormatLite::WriteFixed32(int field_number, uint32_t value,
                                  io::CodedOutputStream* output) {
  WriteTag(field_number, WIRETYPE_FIXED32, output);
  // Takes four bytes whatever the value, where a varint needs five from 2^28 upwards.
  output->WriteLittleEndian32(value);
}
void WireFormatLite::WriteFixed64(int field_number, uint64_t value,
                                  io::CodedOutputStream* output) {
  WriteTag(field_number, WIRETYPE_FIXED64, output);
  output->WriteLittleEndian64(value);
}
void WireFormatLite::WriteBool(int field_number, bool value, io::CodedOutputStream* output) {
  WriteTag(field_number, WIRETYPE_VARINT, output);
  output->WriteVarint32(value ? 1 : 0);
}
void WireFormatLite::WriteString(int field_number, std::string_view value,
                                 io::CodedOutputStream* output) {
  // Must come before the tag is written: the size is narrowed to uint32_t and to int below, and a
  // larger one would yield a prefix that disagrees with the data.
  CHECK(value.size() <= kInt32MaxSize);
  WriteTag(field_number, WIRETYPE_LENGTH_DELIMITED, output);
  output->WriteVarint32(static_cast<uint32_t>(value.size()));
  output->WriteRaw(value.data(), static_cast<int>(value.size()));
}

// A group carries no length, so no cached size is needed; the end tag with the same field number
// closes it.
uint8_t* WireFormatLite::InternalWriteGroup(int field_number, const MessageLite& value,
                                            uint8_t* target, io::EpsCopyOutputStream* stream) {
  target = stream->EnsureSpace(target);
  target = io::EpsCopyOutputStream::WriteTag(static_cast<uint32_t>(field_number),
                                             WIRETYPE_START_GROUP, target);
  target = value._InternalSerialize(target, stream);
  // The body may have used up the room reserved above, so space is ensured again before the end
  // tag.
  target = stream->EnsureSpace(target);
  return io::EpsCopyOutputStream::WriteTag(static_cast<uint32_t>(field_number),
                                           WIRETYPE_END_GROUP, target);
}

// cached_size must equal the number of bytes that _InternalSerialize is about to write. It goes
// out first as the prefix, and a stale size would make a reader end the sub-message at the wrong
// place.
uint8_t* WireFormatLite::InternalWriteMessage(int field_number, const MessageLite& value,
                                              int cached_size, uint8_t* target,
                                              io::EpsCopyOutputStream* stream) {
  target = stream->EnsureSpace(target);
  target = io::EpsCopyOutputStream::WriteLengthDelim(static_cast<uint32_t>(field_number),
                                                     static_cast<uint32_t>(cached_size), target);
  return value._InternalSerialize(target, stream);
}

namespace {

// Lane sums of the vector loop are flushed into the total before they could overflow: a lane
// gains at most 18 per step.
constexpr int kStepsPerFlush = 1 << 24;

size_t HorizontalSum(__m128i v) {
  // _mm_store_si128 requires a 16-byte aligned address. The lanes are never negative here, so
  // widening each one before adding is exact.
  alignas(16) int32_t lanes[4];
  _mm_store_si128(reinterpret_cast<__m128i*>(lanes), v);
  return static_cast<size_t>(lanes[0]) + static_cast<size_t>(lanes[1]) +
         static_cast<size_t>(lanes[2]) + static_cast<size_t>(lanes[3]);
}

// Extra bytes of four values beyond the first: one for each boundary 2^7, 2^14, 2^21, 2^28 a
// non-negative value reaches, nine for a negative one (ten bytes in all).
inline __m128i ExtraBytes(__m128i v) {
  const __m128i b7 = _mm_set1_epi32((1 << 7) - 1);
  const __m128i b14 = _mm_set1_epi32((1 << 14) - 1);
  const __m128i b21 = _mm_set1_epi32((1 << 21) - 1);
  const __m128i b28 = _mm_set1_epi32((1 << 28) - 1);
  const __m128i nine = _mm_set1_epi32(9);
  // Each compare gives -1 where true.
  __m128i sum = _mm_add_epi32(_mm_cmpgt_epi32(v, b7), _mm_cmpgt_epi32(v, b14));
  sum = _mm_add_epi32(sum, _mm_add_epi32(_mm_cmpgt_epi32(v, b21), _mm_cmpgt_epi32(v, b28)));
  // The shift spreads the sign bit over the lane, so the mask leaves 9 for a negative value and 0
  // otherwise. The compares are signed, so a negative value passes none of them and its count
  // stays at nine.
  const __m128i negative = _mm_and_si128(_mm_srai_epi32(v, 31), nine);
  // Subtracting the sum of -1s adds one per boundary: 300 exceeds only 127, so its lane becomes 0
  // - (-1) = 1, two bytes in all.
  return _mm_sub_epi32(negative, sum);
}

}  // namespace

// Counts one byte for each value up front and then adds only the extra bytes. With 20 values, two
// vector steps cover 16 and the scalar loop takes the last four.
size_t WireFormatLite::Int32Size(const RepeatedField<int>& value) {
  const int n = value.size();
  const int* data = value.begin();
  size_t total = static_cast<size_t>(n);  // one byte each
  int i = 0;
  while (n - i >= 8) {
    __m128i acc = _mm_setzero_si128();
    const int steps = std::min((n - i) / 8, kStepsPerFlush);
    for (int s = 0; s < steps; ++s, i += 8) {
      // Unaligned loads, because nothing here guarantees that the field's data starts on a 16-byte
      // boundary.
      const __m128i lo = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + i));
      const __m128i hi = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + i + 4));
      acc = _mm_add_epi32(acc, _mm_add_epi32(ExtraBytes(lo), ExtraBytes(hi)));
    }
    total += HorizontalSum(acc);
  }
  // The first byte of each value is already in total, hence the -1.
  for (; i < n; ++i) total += Int32Size(data[i]) - 1;
  return total;
}

// Sums the scalar size of each value; an empty field gives 0. The result is the payload without
// any tag or length prefix.
size_t WireFormatLite::Int64Size(const RepeatedField<long>& value) {
  size_t total = 0;
  for (long v : value) total += Int64Size(v);
  return total;
}

size_t WireFormatLite::UInt64Size(const RepeatedField<unsigned long>& value) {
  size_t total = 0;
  for (unsigned long v : value) total += UInt64Size(v);
  return total;
}

// Differs from Int64Size in using the ZigZag size: -1 counts one byte here and ten there.
size_t WireFormatLite::SInt64Size(const RepeatedField<long>& value) {
  size_t total = 0;
  for (long v : value) total += SInt64Size(v);
  return total;
}

namespace {

const char* OperationText(WireFormatLite::Operation op) {
  switch (op) {
    case WireFormatLite::PARSE:
      return "parsing";
    case WireFormatLite::SERIALIZE:
      return "serializing";
  }
  // Reached only for a value outside the two enumerators.
  return "";
}

// The rate limit of the records logged below verbose level 1: one a second, process-wide.
core::log_internal::LogEveryNSecState utf8_error_log_limit;
constexpr double kUtf8ErrorLogIntervalSeconds = 1;

}  // namespace

// The limit outlives a single test, so without a reset a record logged by one test could suppress
// the one the next test expects.
void ResetUTF8ErrorLogLimitForTesting() { utf8_error_log_limit.ResetForTesting(); }

void PrintUTF8ErrorLog(std::string_view message_name, std::string_view field_name,
                       const char* operation_str, bool emit_stacktrace) {
  // Returns before the stack trace and the text are built, which spares that cost when nothing can
  // be logged.
  if (!VLOG_IS_ON(0)) return;
  std::string stacktrace;
  if (emit_stacktrace) stacktrace = base::CurrentStackTrace();
  std::string quoted_field_name;
  // The message name is used only together with a field name: "M" and "f" give " 'M.f'", an empty
  // message name gives " 'f'", and an empty field name leaves the whole part out.
  if (!field_name.empty()) {
    quoted_field_name = " '";
    if (!message_name.empty()) {
      quoted_field_name.append(message_name);
      quoted_field_name += '.';
    }
    quoted_field_name.append(field_name);
    quoted_field_name += '\'';
  }
  std::string text = "String field";
  text += quoted_field_name;
  text += " contains invalid UTF-8 data when ";
  text += operation_str;
  text += " a wire-format. Use the 'bytes' type if you intend to send raw bytes. ";
  text += stacktrace;
  // At verbose level 1 the short circuit skips ShouldLog, so those records are not limited and do
  // not touch the limit's state.
  if (VLOG_IS_ON(1) || utf8_error_log_limit.ShouldLog(kUtf8ErrorLogIntervalSeconds)) {
    LOG(ERROR) << text;
  }
}

// Only reports: the data is left as it is, and the caller decides what a false result means. The
// log is written on failure only, and names the field without its message.
bool WireFormatLite::VerifyUtf8String(const char* data, int size, Operation op,
                                      const char* field_name) {
  if (utf8_range::IsStructurallyValid(std::string_view(data, static_cast<size_t>(size)))) {
    return true;
  }
  PrintUTF8ErrorLog("", field_name, OperationText(op), false);
  return false;
}

// Same contract as VerifyUtf8String, for data held in a Cord, but the record also carries a stack
// trace.
bool WireFormatLite::VerifyUtf8Cord(const core::Cord& data, Operation op,
                                    const char* field_name) {
  if (UniLib::IsStructurallyValid(data)) return true;
  PrintUTF8ErrorLog("", field_name, OperationText(op), true);
  return false;
}

}  // namespace internal
}  // namespace msg
