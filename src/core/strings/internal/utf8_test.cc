/*
 * Checks the encoder on the lowest and highest code point of each encoded length, where a wrong
 * threshold would show.
 */
#include "core/strings/internal/utf8.h"

#include <string>

#include "testing/test.h"

namespace core {
namespace strings_internal {
namespace {

TEST_CASE("EncodeUTF8Char writes 1 to 4 bytes at each length boundary") {
  struct Case {
    char32_t cp;
    // A std::string with an explicit count can hold the single NUL byte expected for code point 0.
    std::string bytes;
  } cases[] = {
      {0x0, std::string(1, '\0')}, {0x7F, "\x7F"},
      {0x80, "\xC2\x80"},          {0x7FF, "\xDF\xBF"},
      {0x800, "\xE0\xA0\x80"},     {0xFFFF, "\xEF\xBF\xBF"},
      {0x10000, "\xF0\x90\x80\x80"}, {0x10FFFF, "\xF4\x8F\xBF\xBF"},
  };
  for (const Case& c : cases) {
    CAPTURE(static_cast<uint32_t>(c.cp));
    char buf[kMaxEncodedUTF8Size];
    const size_t n = EncodeUTF8Char(buf, c.cp);
    // The encoder writes no terminator, so the returned count delimits the bytes.
    EXPECT_EQ(std::string(buf, n), c.bytes);
  }
}

}  // namespace
}  // namespace strings_internal
}  // namespace core
