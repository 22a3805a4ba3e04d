/*
 * Compares exact encodings on both sides of the boundaries between 1 and 2, 2 and 3, and 4 and 5
 * bytes.
 */
#include "util/coding/varint.h"

#include <string>

#include "testing/test.h"

namespace {

TEST_CASE("Varint::Encode32 writes 7 bits a byte, low group first") {
  const struct {
    uint32_t value;
    std::string bytes;
  } cases[] = {
      {0, std::string(1, '\0')},
      {127, "\x7f"},
      {128, "\x80\x01"},
      {16383, "\xff\x7f"},
      {16384, "\x80\x80\x01"},
      {(1u << 28) - 1, "\xff\xff\xff\x7f"},
      {1u << 28, "\x80\x80\x80\x80\x01"},
      {0xFFFFFFFF, "\xff\xff\xff\xff\x0f"},
  };
  for (const auto& c : cases) {
    CAPTURE(c.value);
    char buffer[Varint::kMax32 + 1];
    // A marker just past the longest encoding reveals a sixth byte.
    buffer[Varint::kMax32] = 'x';
    const char* end = Varint::Encode32(buffer, c.value);
    // The explicit length keeps the zero byte that encodes 0.
    EXPECT_EQ(std::string(buffer, static_cast<size_t>(end - buffer)), c.bytes);
    EXPECT_EQ(buffer[Varint::kMax32], 'x');
  }
}

}  // namespace
