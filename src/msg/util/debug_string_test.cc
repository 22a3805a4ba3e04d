#include "msg/util/debug_string.h"

#include <string>

#include "msg/bridge/message_set.h"
#include "testing/test.h"

namespace {

// The one-line text of a message whose wire form is `bytes` (kept as its unknown fields).
std::string TextOf(const std::string& bytes) {
  msg::bridge::MessageSet message;
  *message.mutable_unknown_fields() = bytes;
  return msg::util::LegacyUnredactedShortDebugString(message);
}

// `levels` length-delimited fields 1, each holding the next, around the varint field 2 = 1.
std::string Nested(int levels) {
  std::string bytes("\x10\x01", 2);
  for (int i = 0; i < levels; ++i) {
    bytes = std::string("\x0a", 1) + static_cast<char>(bytes.size()) + bytes;
  }
  return bytes;
}

TEST_CASE("LegacyUnredactedShortDebugString prints a message as its fields on one line") {
  const struct {
    const char* what;
    std::string bytes;
    std::string text;
  } kCases[] = {
      {"varint", std::string("\x28\x96\x01", 3), "5: 150"},
      {"negative int32 as a 64-bit varint",
       std::string("\x28\xff\xff\xff\xff\xff\xff\xff\xff\xff\x01", 11), "5: 18446744073709551615"},
      {"fixed32", std::string("\x35\x2a\x00\x00\x00", 5), "6: 0x0000002a"},
      {"fixed64", std::string("\x39\x01\x02\x03\x04\x05\x06\x07\x08", 9),
       "7: 0x0807060504030201"},
      {"a field set inside", std::string("\x42\x02\x08\x07", 4), "8 { 1: 7 }"},
      {"text", std::string("\x42\x03" "abc", 5), "8: \"abc\""},
      {"escaped bytes", std::string("\x42\x02\x01\"", 4), "8: \"\\001\\\"\""},
      {"empty", std::string("\x42\x00", 2), "8: \"\""},
      {"group", std::string("\x0b\x10\x01\x0c\x18\x02", 6), "1 { 2: 1 } 3: 2"},
      {"message-set item",
       std::string("\x0b\x10\xb9\x60\x1a\x02\x08\x07\x0c", 9), "1 { 2: 12345 3 { 1: 7 } }"},
      {"ten levels nest", Nested(10),
       "1 { 1 { 1 { 1 { 1 { 1 { 1 { 1 { 1 { 1 { 2: 1 } } } } } } } } } }"},
      {"the eleventh level is a string", Nested(11),
       "1 { 1 { 1 { 1 { 1 { 1 { 1 { 1 { 1 { 1 { 1: \"\\020\\001\" } } } } } } } } } }"},
      {"not a field set", std::string("\x28", 1), ""},
      {"an end group without its start", std::string("\x0c", 1), ""},
      {"nothing", "", ""},
  };
  for (const auto& c : kCases) {
    CAPTURE(std::string(c.what));
    EXPECT_EQ(TextOf(c.bytes), c.text);
  }
}

}  // namespace
