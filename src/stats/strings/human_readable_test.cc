#include "stats/strings/human_readable.h"

#include <cstdint>
#include <limits>
#include <string>

#include "testing/test.h"

namespace strings {
namespace {

TEST_CASE("byte counts by unit, rounding and sign") {
  struct Case {
    int64_t bytes;
    std::string text;
  };
  const Case cases[] = {
      {0, "0B"},
      {1023, "1023B"},
      {-5, "-5B"},
      {1024, "1.0K"},
      {1536, "1.5K"},
      {1048575, "1024.0K"},
      {1048576, "1.00M"},
      {1610612736, "1.50G"},
      {-1610612736, "-1.50G"},
      {int64_t{3} << 40, "3.00T"},
      {(int64_t{1} << 50) + (int64_t{1} << 48), "1.25P"},
      {std::numeric_limits<int64_t>::max(), "8.00E"},
      {std::numeric_limits<int64_t>::min(), "-8E"},
  };
  for (const Case& c : cases) {
    CAPTURE(c.bytes);
    EXPECT_EQ(HumanReadableNumBytes::ToString(c.bytes), c.text);
  }
}

}  // namespace
}  // namespace strings
