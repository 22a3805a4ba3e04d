// dwarf2reader::ByteReader: reads the fixed-size and LEB128 values of DWARF sections in the byte
// order of the image, and section offsets and target addresses in the sizes a unit announces.
//
// The fixed-size readers take a pointer and read that many bytes: the caller has checked that they
// lie inside its buffer. The LEB128 readers check their own bounds. The size setters and the
// offset and address readers end the process on caller misuse (a size other than 4 or 8, a read
// before the size is set); no byte of a section can reach those checks when callers validate sizes
// first. A reader holds no locks; it may be shared by the units of one section on one thread.
#ifndef UTIL_DEBUGINFO_BYTE_READER_H_
#define UTIL_DEBUGINFO_BYTE_READER_H_

#include <cstddef>
#include <cstdint>

namespace dwarf2reader {

// The byte order: 1 is little-endian, any other value big-endian.
enum Endianness { ENDIANNESS_BIG = 0, ENDIANNESS_LITTLE = 1 };

class ByteReader {
 public:
  // LEB128 values longer than this are refused: 10 groups of 7 bits already fill 64 bits.
  static constexpr size_t kMaxLEB128Bytes = 10;

  explicit ByteReader(Endianness endianness);
  virtual ~ByteReader();
  ByteReader(const ByteReader&) = delete;
  ByteReader& operator=(const ByteReader&) = delete;

  // Accept 4 or 8 and choose the 4- or 8-byte reader for offsets and addresses respectively.
  void SetOffsetSize(uint8_t size);
  void SetAddressSize(uint8_t size);
  uint8_t OffsetSize() const { return offset_size_; }
  uint8_t AddressSize() const { return address_size_; }

  uint8_t ReadOneByte(const char* buffer) const;
  uint16_t ReadTwoBytes(const char* buffer) const;
  uint64_t ReadFourBytes(const char* buffer) const;
  uint64_t ReadEightBytes(const char* buffer) const;
  // A section offset of the offset size, and a target address of the address size.
  uint64_t ReadOffset(const char* buffer) const;
  uint64_t ReadAddress(const char* buffer) const;

  // Decode the LEB128 value starting at `buffer` and ending before `end`. Return the bytes it
  // occupies, or 0 when it runs into `end` or is longer than kMaxLEB128Bytes (`*value` is then
  // unspecified). Signed values are sign-extended from bit 6 of their last byte.
  static size_t ReadUnsignedLEB128(const char* buffer, const char* end, uint64_t* value);
  static size_t ReadSignedLEB128(const char* buffer, const char* end, int64_t* value);

 private:
  using FixedReader = uint64_t (ByteReader::*)(const char*) const;

  // Assembles `n` bytes in the reader's byte order.
  uint64_t ReadBytes(const char* buffer, int n) const;

  FixedReader offset_reader_ = nullptr;   // unset until SetOffsetSize
  FixedReader address_reader_ = nullptr;  // unset until SetAddressSize
  const Endianness endianness_;
  uint8_t address_size_ = 0;
  uint8_t offset_size_ = 0;
};

}  // namespace dwarf2reader

#endif  // UTIL_DEBUGINFO_BYTE_READER_H_
