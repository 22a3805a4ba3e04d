/*
 * Checks the slow varint path against a simple whole-varint decoder. Three continued bytes are
 * folded into an accumulator and joined to different tails; both decoders must then agree on
 * length, value and failure. A separate case passes a null limit.
 */
#include "util/coding/varint_slow.h"

#include <cstdint>
#include <string>
#include <vector>

#include "testing/test.h"

namespace {

// What the fast path hands over for three leading bytes with continuation bits.
uint32_t Accumulated(const std::string& bytes) {
  // The step through uint8_t stops a signed char such as 0x80 from being sign-extended.
  const auto b = [&](int i) { return static_cast<uint32_t>(static_cast<uint8_t>(bytes[i])); };
  // The third byte keeps its continuation bit, which lands on bit 21: 0x81 0x82 0x83 gives 1 + 256
  // + (0x83 << 14).
  return (b(0) - 0x80) + ((b(1) - 0x80) << 7) + (b(2) << 14);
}

// A plain decoder of a whole 32-bit varint: the value and the byte count, 0 on failure.
int ReferenceDecode(const std::string& bytes, uint32_t* value) {
  uint64_t v = 0;
  for (size_t i = 0; i < bytes.size() && i < 5; ++i) {
    const uint8_t byte = static_cast<uint8_t>(bytes[i]);
    // Only bits 28 to 31 are left, so 15 is the largest fifth byte.
    if (i == 4 && byte > 15) return 0;
    v |= static_cast<uint64_t>(byte & 0x7f) << (7 * i);
    if (byte < 0x80) {
      *value = static_cast<uint32_t>(v);
      return static_cast<int>(i) + 1;
    }
  }
  return 0;
}

TEST_CASE("ReadVarint32Slow finishes the fourth and fifth bytes like a plain decoder") {
  const std::vector<std::string> tails = {
      "\x05",     "\x00",     "\x7f",     "\x85\x0f", "\x85\x10", "\xff\x0f",
      "\x80\x00", "\xff\xff", "\x80\x01", "",         "\x85",
  };
  const std::vector<std::string> heads = {"\x80\x80\x80", "\xff\xff\xff", "\x81\x82\x83"};
  for (const std::string& head : heads) {
    for (const std::string& tail : tails) {
      const std::string whole = head + tail;
      CAPTURE(whole.size());
      uint32_t expected = 0;
      const int expected_length = ReferenceDecode(whole, &expected);
      // The marker shows that a failed read leaves the output untouched.
      uint32_t out = 0xdeadbeef;
      const char* end = varint_internal::ReadVarint32Slow(
          whole.data() + 3, whole.data() + whole.size(), Accumulated(head), out);
      if (expected_length == 0) {
        EXPECT(end == nullptr);
        EXPECT_EQ(out, 0xdeadbeefu);
      } else {
        REQUIRE(end != nullptr);
        EXPECT_EQ(end - whole.data(), expected_length);
        EXPECT_EQ(out, expected);
      }
    }
  }
}

TEST_CASE("ReadVarint32Slow reads past a null limit") {
  const char bytes[] = "\x85\x0f";
  uint32_t out = 0;
  // The accumulator stands for three zero groups, with just the leftover continuation bit set.
  EXPECT(varint_internal::ReadVarint32Slow(bytes, nullptr, 1u << 21, out) == bytes + 2);
  EXPECT_EQ(out, (5u << 21) | (15u << 28));
}

}  // namespace
