// Wire-format helpers shared by the hand-written test message classes.
#ifndef MSG_TESTING_TWIN_WIRE_H_
#define MSG_TESTING_TWIN_WIRE_H_

#include <cstddef>
#include <cstdint>

#include "msg/io/coded_output_stream.h"

namespace vtest {
namespace twin_wire {

// These values fill the low three bits of a tag, below the field number.
inline constexpr uint32_t kVarint = 0;
inline constexpr uint32_t kFixed64 = 1;
inline constexpr uint32_t kLengthDelimited = 2;
inline constexpr uint32_t kStartGroup = 3;
inline constexpr uint32_t kEndGroup = 4;
inline constexpr uint32_t kFixed32 = 5;

inline size_t VarintSize(uint64_t v) { return msg::io::CodedOutputStream::VarintSize64(v); }
// The wire type cannot change the size, so it is left out: 15 << 3 is 120 and fits one byte, 16 <<
// 3 is 128 and needs two.
inline size_t TagSize(uint32_t number) { return VarintSize(uint64_t{number} << 3); }
// For field 14 with 200 bytes: 1 + 2 + 200 = 203.
inline size_t LengthDelimitedSize(uint32_t number, size_t size) {
  return TagSize(number) + VarintSize(size) + size;
}

inline uint8_t* WriteVarintField(uint32_t number, uint64_t value, uint8_t* ptr,
                                 msg::io::EpsCopyOutputStream* stream) {
  // Must precede both writes, since neither of them receives the stream.
  ptr = stream->EnsureSpace(ptr);
  ptr = msg::io::EpsCopyOutputStream::WriteTag(number, kVarint, ptr);
  return msg::io::EpsCopyOutputStream::UnsafeVarint(value, ptr);
}

}  // namespace twin_wire
}  // namespace vtest

#endif  // MSG_TESTING_TWIN_WIRE_H_
