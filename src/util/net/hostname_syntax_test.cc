/*
 * Runs the host-name check over a table of names and verdicts, each passed with its explicit size
 * so that names holding a zero byte arrive whole.
 */
#include "util/net/hostname_syntax.h"

#include <string>

#include "testing/test.h"

namespace {

TEST_CASE("IsLegalRFC2396HostName") {
  struct Case {
    std::string name;
    bool legal;
  };
  // A label of 63 letters is the longest accepted, 64 the shortest refused. A leading digit passes
  // in "1a.b" but not in "a.1b", where it opens the top label.
  const Case cases[] = {
      {"a", true},
      {"a.b.c.", true},
      {"x-1.y", true},
      {"1a.b", true},
      {"a-b-c.d9", true},
      {std::string(63, 'z') + ".com", true},
      {"1a", false},  // the top label starts with a digit
      {"a.1b", false},
      {"a.1b.", false},
      {"a-", false},
      {"-a", false},
      {"a.-b.c", false},
      {"a..b", false},
      {".a", false},
      {".", false},
      {"", false},
      {std::string(64, 'z') + ".com", false},
      {"a.b..", false},
      {"a_b", false},
      {"a b", false},
      {std::string("a\0b", 3), false},
      {std::string("ab\0", 3), false},
  };
  for (const Case& c : cases) {
    CAPTURE(c.name);
    EXPECT_EQ(HostName::IsLegalRFC2396HostName(c.name.data(), static_cast<int>(c.name.size())),
              c.legal);
  }
  // Only `length` bytes count.
  EXPECT(HostName::IsLegalRFC2396HostName("ab.c-", 4));
}

}  // namespace
