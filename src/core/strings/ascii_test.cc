/*
 * Compares the classification and case functions with the C library over all 256 byte values, then
 * tries the string helpers on mixed text, whitespace and high bytes.
 */
#include "core/strings/ascii.h"

#include <cctype>
#include <clocale>
#include <string>

#include "testing/test.h"

namespace core {
namespace {

// The C library's classification in the "C" locale is the reference for bytes below 0x80; bytes
// from 0x80 up belong to no class.
TEST_CASE("ASCII classification matches the C locale and ignores high bytes") {
  // A null locale argument only queries the setting. Under another locale the C functions could
  // answer differently and would be no reference.
  REQUIRE(setlocale(LC_CTYPE, nullptr) == std::string("C"));
  for (int c = 0; c < 256; ++c) {
    CAPTURE(c);
    const auto uc = static_cast<unsigned char>(c);
    const bool ascii = c < 0x80;
    // The C functions may return any nonzero value for true, hence the != 0 before comparing with
    // a bool.
    EXPECT_EQ(ascii_isalpha(uc), ascii && isalpha(c) != 0);
    EXPECT_EQ(ascii_isalnum(uc), ascii && isalnum(c) != 0);
    EXPECT_EQ(ascii_isspace(uc), ascii && isspace(c) != 0);
    EXPECT_EQ(ascii_ispunct(uc), ascii && ispunct(c) != 0);
    EXPECT_EQ(ascii_isblank(uc), ascii && isblank(c) != 0);
    EXPECT_EQ(ascii_iscntrl(uc), ascii && iscntrl(c) != 0);
    EXPECT_EQ(ascii_isxdigit(uc), ascii && isxdigit(c) != 0);
    EXPECT_EQ(ascii_isdigit(uc), ascii && isdigit(c) != 0);
    EXPECT_EQ(ascii_isprint(uc), ascii && isprint(c) != 0);
    EXPECT_EQ(ascii_isgraph(uc), ascii && isgraph(c) != 0);
    EXPECT_EQ(ascii_isupper(uc), ascii && isupper(c) != 0);
    EXPECT_EQ(ascii_islower(uc), ascii && islower(c) != 0);
    // Where char is signed, byte 0xC3 would come back as -61; the cast restores 195 for the
    // comparison.
    EXPECT_EQ(static_cast<unsigned char>(ascii_tolower(uc)), ascii ? tolower(c) : c);
    EXPECT_EQ(static_cast<unsigned char>(ascii_toupper(uc)), ascii ? toupper(c) : c);
  }
}

TEST_CASE("AsciiStrToLower folds only A-Z") {
  // '@' and '[' are the neighbours of 'A' and 'Z', so an off-by-one range would show here.
  std::string s("MiXeD 09 \xC3\x89Z@[");
  AsciiStrToLower(&s);
  EXPECT_EQ(s, "mixed 09 \xC3\x89z@[");
}

TEST_CASE("StripAsciiWhitespace trims each end") {
  EXPECT_EQ(StripAsciiWhitespace(" \t\n\v\f\rab c \r\n"), "ab c");
  EXPECT_EQ(StripLeadingAsciiWhitespace("  ab  "), "ab  ");
  EXPECT_EQ(StripTrailingAsciiWhitespace("  ab  "), "  ab");
  // The leading pass consumes everything, so the trailing pass must cope with an empty view.
  EXPECT_EQ(StripAsciiWhitespace(" \t "), "");
  EXPECT_EQ(StripAsciiWhitespace("\xA0x\xA0"), "\xA0x\xA0");  // no-break space is not ASCII
}

}  // namespace
}  // namespace core
