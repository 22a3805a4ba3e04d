/*
 * Turns raw bytes into integers: fixed-width values in the byte order given at construction, and
 * LEB128 values of either sign. SetOffsetSize and SetAddressSize each select a four- or eight-byte
 * reader, and must run before ReadOffset and ReadAddress respectively. Fixed-width reads take no
 * end pointer, so the caller must make sure the bytes exist; LEB128 reads stop at the given end.
 */
#include "util/debuginfo/byte_reader.h"

#include "core/log/check.h"

namespace dwarf2reader {
namespace {

constexpr unsigned kLEB128PayloadBits = 7;
constexpr uint8_t kLEB128PayloadMask = 0x7f;
constexpr uint8_t kLEB128ContinueBit = 0x80;
constexpr uint8_t kSLEB128SignBit = 0x40;
constexpr unsigned kValueBits = 64;

}  // namespace

ByteReader::ByteReader(Endianness endianness)
    : endianness_(endianness == ENDIANNESS_LITTLE ? ENDIANNESS_LITTLE : ENDIANNESS_BIG) {}

ByteReader::~ByteReader() = default;

void ByteReader::SetOffsetSize(uint8_t size) {
  CHECK(size == 4 || size == 8);
  offset_size_ = size;
  // Choosing the reader here spares ReadOffset a test of the size on each call.
  offset_reader_ = size == 4 ? &ByteReader::ReadFourBytes : &ByteReader::ReadEightBytes;
}

void ByteReader::SetAddressSize(uint8_t size) {
  CHECK(size == 4 || size == 8);
  address_size_ = size;
  address_reader_ = size == 4 ? &ByteReader::ReadFourBytes : &ByteReader::ReadEightBytes;
}

// Starts at the most significant byte and shifts it up as the others follow: little-endian 0x34
// 0x12 gives 0x12, then 0x1234. `n` must not exceed 8, or the leading bytes are shifted out.
uint64_t ByteReader::ReadBytes(const char* buffer, int n) const {
  // Unsigned bytes keep values from 0x80 up from being sign-extended into the result.
  const auto* bytes = reinterpret_cast<const unsigned char*>(buffer);
  uint64_t value = 0;
  if (endianness_ == ENDIANNESS_LITTLE) {
    for (int i = n - 1; i >= 0; --i) value = value << 8 | bytes[i];
  } else {
    for (int i = 0; i < n; ++i) value = value << 8 | bytes[i];
  }
  return value;
}

uint8_t ByteReader::ReadOneByte(const char* buffer) const { return static_cast<uint8_t>(*buffer); }

uint16_t ByteReader::ReadTwoBytes(const char* buffer) const {
  return static_cast<uint16_t>(ReadBytes(buffer, 2));
}

uint64_t ByteReader::ReadFourBytes(const char* buffer) const { return ReadBytes(buffer, 4); }

uint64_t ByteReader::ReadEightBytes(const char* buffer) const { return ReadBytes(buffer, 8); }

uint64_t ByteReader::ReadOffset(const char* buffer) const {
  CHECK(this->offset_reader_);
  return (this->*offset_reader_)(buffer);
}

uint64_t ByteReader::ReadAddress(const char* buffer) const {
  CHECK(this->address_reader_);
  return (this->*address_reader_)(buffer);
}

// Each byte adds seven bits, lowest first: 0xe4 0x07 gives 100 + (7 << 7) = 996 and returns 2.
size_t ByteReader::ReadUnsignedLEB128(const char* buffer, const char* end, uint64_t* value) {
  uint64_t result = 0;
  for (size_t i = 0; i < kMaxLEB128Bytes && buffer + i < end; ++i) {
    const auto byte = static_cast<uint8_t>(buffer[i]);
    result |= static_cast<uint64_t>(byte & kLEB128PayloadMask) << (kLEB128PayloadBits * i);
    if ((byte & kLEB128ContinueBit) == 0) {
      *value = result;
      return i + 1;
    }
  }
  // No final byte came before `end` or the length cap. Success consumes at least one byte, so 0
  // can only mean failure; `*value` is left unwritten.
  return 0;
}

size_t ByteReader::ReadSignedLEB128(const char* buffer, const char* end, int64_t* value) {
  uint64_t result = 0;
  for (size_t i = 0; i < kMaxLEB128Bytes && buffer + i < end; ++i) {
    const auto byte = static_cast<uint8_t>(buffer[i]);
    const unsigned shift = kLEB128PayloadBits * static_cast<unsigned>(i);
    result |= static_cast<uint64_t>(byte & kLEB128PayloadMask) << shift;
    if ((byte & kLEB128ContinueBit) == 0) {
      const unsigned filled = shift + kLEB128PayloadBits;
      // Bit 6 of the last byte is the sign, copied into the bits above those filled: 0x7e fills 7
      // bits and becomes -2. At 64 or more filled bits nothing is left to extend, and the shift
      // would be undefined.
      if (filled < kValueBits && (byte & kSLEB128SignBit) != 0) result |= ~uint64_t{0} << filled;
      *value = static_cast<int64_t>(result);
      return i + 1;
    }
  }
  return 0;
}

}  // namespace dwarf2reader
