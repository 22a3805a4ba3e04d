#include "stats/strings/human_readable.h"

#include <cstdint>
#include <limits>
#include <string>

#include "testing/locales.h"
#include "testing/test.h"

namespace strings {
namespace {

// Under each locale: the JVM sets the process's from the environment, and under
// LC_ALL=de_DE.UTF-8 the heap sizes in the log read "1,50G".
TEST_CASE("byte counts by unit, rounding and sign, with a decimal point under any locale") {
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
  const int comma_locales =
      ::testing::UnderEachLocale(::testing::kCAndCommaLocales, [&](const char* locale) {
        CAPTURE(locale);
        for (const Case& c : cases) {
          CAPTURE(c.bytes);
          EXPECT_EQ(HumanReadableNumBytes::ToString(c.bytes), c.text);
        }
      });
  if (comma_locales == 0) MESSAGE("no locale with a decimal comma installed: checked in C only");
}

}  // namespace
}  // namespace strings
