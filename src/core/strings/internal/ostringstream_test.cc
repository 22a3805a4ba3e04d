/*
 * Checks that the stream and the sink both extend their string in the order of the calls,
 * whichever way the text is written.
 */
#include "core/strings/internal/ostringstream.h"

#include <string>

#include "core/strings/internal/stringify_sink.h"
#include "testing/test.h"

namespace core {
namespace strings_internal {
namespace {

TEST_CASE("OStringStream appends to the caller's string and never fails") {
  std::string s = "x=";
  {
    OStringStream os(&s);
    os << 42 << ' ' << "text" << std::string(100, 'y');
    os.put('!');
    os.write("ab", 2);
    EXPECT(os.good());
    EXPECT_EQ(os.str(), &s);
  }
  EXPECT_EQ(s, "x=42 text" + std::string(100, 'y') + "!ab");
}

TEST_CASE("StringifySink appends each piece") {
  StringifySink sink;
  sink.Append("ab");
  // The explicit length makes the NUL in the middle part of the piece.
  sink.Append(string_view("c\0d", 3));
  EXPECT_EQ(sink.str(), std::string("abc\0d", 5));
}

}  // namespace
}  // namespace strings_internal
}  // namespace core
