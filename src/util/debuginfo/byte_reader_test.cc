// Fixed-size values in both byte orders, LEB128 values with their bounds, the size setters'
// fatal checks.
#include "util/debuginfo/byte_reader.h"

#include <cstdint>
#include <string>
#include <vector>

#include "testing/child_process.h"
#include "testing/test.h"

namespace dwarf2reader {
namespace {

TEST_CASE("Fixed-size values are read in the reader's byte order") {
  // Eight different values, so a swapped, repeated or missing byte shows in the result.
  const char bytes[] = "\x01\x02\x03\x04\x05\x06\x07\x08";
  ByteReader little(ENDIANNESS_LITTLE);
  ByteReader big(ENDIANNESS_BIG);
  ByteReader other(static_cast<Endianness>(7));  // anything but 1 is big-endian
  EXPECT_EQ(little.ReadTwoBytes(bytes), 0x0201);
  EXPECT_EQ(little.ReadFourBytes(bytes), 0x04030201u);
  EXPECT_EQ(little.ReadEightBytes(bytes), 0x0807060504030201u);
  EXPECT_EQ(big.ReadTwoBytes(bytes), 0x0102);
  EXPECT_EQ(big.ReadFourBytes(bytes), 0x01020304u);
  EXPECT_EQ(big.ReadEightBytes(bytes), 0x0102030405060708u);
  EXPECT_EQ(other.ReadFourBytes(bytes), 0x01020304u);
  // Pairs address size 4 with offset size 8, then 8 with 4, so that mixing up the two settings
  // gives a value of the wrong width. The second pass also changes sizes that are already set.
  for (uint8_t size : {4, 8}) {
    little.SetAddressSize(size);
    little.SetOffsetSize(static_cast<uint8_t>(12 - size));
    EXPECT_EQ(little.ReadAddress(bytes), size == 4 ? 0x04030201u : 0x0807060504030201u);
    EXPECT_EQ(little.ReadOffset(bytes), size == 8 ? 0x04030201u : 0x0807060504030201u);
  }
}

TEST_CASE("LEB128 values: at most 10 bytes, never past the end") {
  struct Case {
    // A std::string, because a value may hold a NUL byte, where a plain literal would seem to end.
    std::string bytes;
    size_t length;  // 0: refused
    uint64_t unsigned_value;
    int64_t signed_value;
  };
  // Bit 6 of the last byte decides the sign: 0x3f stays 63, while 0x40 is 64 unsigned and 64 - 128
  // = -64 signed. For 80 7f the groups give 0 + 127 * 128 = 16256, or 0x3f80; signed, that is
  // 16256 - 16384 = -128. In a tenth byte only the lowest bit still fits into 64 bits.
  const Case cases[] = {
      {std::string("\x00", 1), 1, 0, 0},
      {"\x7f", 1, 127, -1},
      {"\x3f", 1, 63, 63},
      {"\x40", 1, 64, -64},
      {"\x80\x7f", 2, 0x3f80, -128},
      {"\xe5\x8e\x26", 3, 624485, 624485},
      {"\xff\xff\xff\xff\xff\xff\xff\xff\xff\x01", 10, UINT64_MAX, -1},
      {std::string(9, '\x80') + "\x7f", 10, 0x8000000000000000u, INT64_MIN},
      {std::string(10, '\x80') + std::string("\x00", 1), 0, 0, 0},  // 11 bytes
      {"\x80\x80", 0, 0, 0},                                        // runs into the end
      {"", 0, 0, 0},
  };
  for (const Case& c : cases) {
    CAPTURE(c.bytes.size());
    // The value's bytes alone, so that a read past them shows under the sanitizers.
    const std::vector<char> bytes(c.bytes.begin(), c.bytes.end());
    const char* end = bytes.data() + bytes.size();
    uint64_t u = 0;
    int64_t s = 0;
    EXPECT_EQ(ByteReader::ReadUnsignedLEB128(bytes.data(), end, &u), c.length);
    EXPECT_EQ(ByteReader::ReadSignedLEB128(bytes.data(), end, &s), c.length);
    // A refused value leaves the outputs unspecified, so they are compared only on success.
    if (c.length != 0) {
      EXPECT_EQ(u, c.unsigned_value);
      EXPECT_EQ(s, c.signed_value);
    }
  }
}

TEST_CASE("Misusing the byte reader ends the process (child process)") {
  struct Case {
    const char* name;
    // A plain function pointer; the lambdas below convert to it because they capture nothing.
    void (*body)();
    const char* message;
  };
  const Case cases[] = {
      {"address size 3", [] { ByteReader(ENDIANNESS_LITTLE).SetAddressSize(3); },
       "Check failed: size == 4 || size == 8"},
      {"offset size 2", [] { ByteReader(ENDIANNESS_LITTLE).SetOffsetSize(2); },
       "Check failed: size == 4 || size == 8"},
      {"address before its size",
       [] {
         // Long enough for either address size, so only the missing size can stop the read.
         const char bytes[8] = {};
         ByteReader(ENDIANNESS_LITTLE).ReadAddress(bytes);
       },
       "Check failed: this->address_reader_"},
      {"offset before its size",
       [] {
         const char bytes[8] = {};
         ByteReader(ENDIANNESS_LITTLE).ReadOffset(bytes);
       },
       "Check failed: this->offset_reader_"},
  };
  for (const Case& c : cases) {
    const std::string name = c.name;
    CAPTURE(name);
    const testing::ChildResult r = testing::RunInChild(c.body);
    // Both checks are needed: an abort alone could come from some other failure, and the message
    // tells which check ended the child.
    EXPECT(r.Aborted());
    EXPECT_NE(r.output.find(c.message), std::string::npos);
  }
}

}  // namespace
}  // namespace dwarf2reader
