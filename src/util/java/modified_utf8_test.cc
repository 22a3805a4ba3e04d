#include "util/java/modified_utf8.h"

#include <string>

#include "testing/test.h"

namespace util {
namespace java {
namespace {

TEST_CASE("JoinModifiedUtf8SurrogatePairs joins pairs in place and leaves every other byte") {
  struct Case {
    std::string modified;
    std::string joined;
  };
  const Case cases[] = {
      {"", ""},
      {"plain ASCII", "plain ASCII"},
      {"p\xC3\xA9.\xE6\x97\xA5", "p\xC3\xA9.\xE6\x97\xA5"},                // 2 and 3 bytes
      {"\xED\xA0\xB5\xED\xB2\x9E", "\xF0\x9D\x92\x9E"},                      // U+1D49E
      {"a\xED\xA0\x80\xED\xB0\x80z", "a\xF0\x90\x80\x80z"},                  // U+10000
      {"\xED\xAF\xBF\xED\xBF\xBF", "\xF4\x8F\xBF\xBF"},                      // U+10FFFF
      {"\xED\xA0\xB5\xED\xB2\x9E\xED\xA0\xB5\xED\xB2\x9E", "\xF0\x9D\x92\x9E\xF0\x9D\x92\x9E"},
      // A lone surrogate, a pair in the wrong order, a pair cut short and C0 80 stay as they are.
      {"x\xED\xA0\xB5y", "x\xED\xA0\xB5y"},
      {"\xED\xB2\x9E\xED\xA0\xB5", "\xED\xB2\x9E\xED\xA0\xB5"},
      {"\xED\xA0\xB5\xED\xB2", "\xED\xA0\xB5\xED\xB2"},
      {"a\xC0\x80" "b", "a\xC0\x80" "b"},
  };
  for (const Case& c : cases) {
    CAPTURE(c.modified);
    std::string text = c.modified;
    text.resize(JoinModifiedUtf8SurrogatePairs(text.data(), text.size()));
    EXPECT_EQ(text, c.joined);
    // Where the text has no lone surrogate, no malformed byte and no C0 80, the general
    // conversion gives the same.
    if (c.joined.find("\xED") == std::string::npos && c.joined.find("\xC0") == std::string::npos) {
      EXPECT_EQ(ModifiedUtf8ToUtf8(c.modified), c.joined);
    }
  }
}

}  // namespace
}  // namespace java
}  // namespace util
