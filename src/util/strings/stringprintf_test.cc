/*
 * Checks the appending formatter on short, long and unencodable input, and that OStringStream
 * writes through to the caller's string at once.
 */
#include "util/strings/stringprintf.h"

#include <string>

#include "testing/test.h"
#include "util/strings/ostringstream.h"

namespace {

TEST_CASE("StringAppendF appends on both sides of the local buffer's limit") {
  // The suffix "|42" adds three characters, giving results of 3, 4, 1026, 1027 and 5003: the first
  // two fit the local buffer, the others need the second pass.
  for (const size_t length : {size_t{0}, size_t{1}, size_t{1023}, size_t{1024}, size_t{5000}}) {
    CAPTURE(length);
    std::string s = "pre:";
    const std::string body(length, 'x');
    StringAppendF(&s, "%s|%d", body.c_str(), 42);
    EXPECT_EQ(s, "pre:" + body + "|42");
  }
}

TEST_CASE("StringAppendF of an encoding error appends nothing") {
  std::string s = "keep";
  const wchar_t bad[] = {static_cast<wchar_t>(0xD800), 0};  // a lone surrogate cannot be encoded
  StringAppendF(&s, "%ls", bad);
  EXPECT_EQ(s, "keep");
}

TEST_CASE("OStringStream writes straight through to the caller's string") {
  std::string s = "a";
  strings::OStringStream out(&s);
  out << 'b';
  EXPECT_EQ(s, "ab");  // no buffering: visible without a flush
  out << 12 << std::string(2000, 'z');
  EXPECT_EQ(s, "ab12" + std::string(2000, 'z'));
  EXPECT_EQ(out.str(), &s);
}

}  // namespace
