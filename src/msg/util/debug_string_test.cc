/*
 * Feeds hand-built wire bytes to vtest::Scalars, prints the parsed message and compares the line
 * with the expected text, in which field numbers stand where names would.
 */
#include "msg/util/debug_string.h"

#include <string>

#include "msg/testing/test_messages.h"
#include "testing/test.h"

namespace {

TEST_CASE("LegacyUnredactedShortDebugString prints every field by number on one line") {
  struct Case {
    const char* what;
    std::string wire;
    std::string text;
  };
  // In the varint case F0 01 decodes to 240, which is field 30 with wire type 0, and 96 01 decodes
  // to 150. Explicit lengths keep embedded zero bytes, at which a plain literal would stop.
  const Case cases[] = {
      {"no fields", "", ""},
      {"varint", std::string("\xF0\x01\x96\x01", 4), "30: 150"},
      {"largest varint", std::string("\xF0\x01") + std::string(9, '\xFF') + "\x01",
       "30: 18446744073709551615"},
      {"fixed32", std::string("\xFD\x01\x01\x00\x00\x00", 6), "31: 0x00000001"},
      {"fixed64", std::string("\x81\x02\x02\x00\x00\x00\x00\x00\x00\x00", 10),
       "32: 0x0000000000000002"},
      {"bytes", std::string("\x8A\x02\x04" "a\n\xC3\xA9", 7), "33: \"a\\n\\303\\251\""},
      {"bytes that form a field set", std::string("\x92\x02\x02\x08\x05", 5), "34 { 1: 5 }"},
      {"group", std::string("\x9B\x02\x08\x07\x9C\x02", 6), "35 { 1: 7 }"},
      {"several", std::string("\xF0\x01\x01\x8A\x02\x01x\x9B\x02\x9C\x02", 11),
       "30: 1 33: \"x\" 35 { }"},
  };
  for (const Case& c : cases) {
    CAPTURE(c.what);
    vtest::Scalars message;
    REQUIRE(message.ParseFromString(c.wire));
    EXPECT_EQ(msg::util::LegacyUnredactedShortDebugString(message), c.text);
  }
}

}  // namespace
