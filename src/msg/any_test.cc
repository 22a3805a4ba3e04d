// The any-message against bytes captured from the class that held it before its schema was
// compiled.
#include <string>

#include "msg/any.msg.h"
#include "testing/test.h"

namespace {

TEST_CASE("The any-message writes and reads the bytes it always did") {
  struct Case {
    const char* name;
    bool type_url, value;
    std::string bytes;  // captured from the hand-written class
  };
  const Case cases[] = {
      {"neither", false, false, std::string()},
      {"empty type URL", true, false, std::string("\x0a\x00", 2)},
      {"both", true, true, std::string("\x0a\x13type.vornel.dev/a.B\x12\x03\x08\xff\x01", 26)},
      {"value only", false, true, std::string("\x12\x03\x08\xff\x01", 5)},
  };
  for (const Case& c : cases) {
    CAPTURE(c.name);
    msg::Any any;
    if (c.type_url) any.set_type_url(c.bytes.size() > 2 ? "type.vornel.dev/a.B" : "");
    if (c.value) any.set_value(std::string("\x08\xff\x01", 3));
    EXPECT(any.SerializeAsString() == c.bytes);
    msg::Any parsed;
    REQUIRE(parsed.ParseFromString(c.bytes));
    EXPECT_EQ(parsed.has_type_url(), c.type_url);
    EXPECT_EQ(parsed.has_value(), c.value);
    EXPECT(parsed.SerializeAsString() == c.bytes);
  }
}

}  // namespace
