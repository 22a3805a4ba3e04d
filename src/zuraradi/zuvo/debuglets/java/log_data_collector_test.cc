#include "zuraradi/zuvo/debuglets/java/log_data_collector.h"

#include <string>
#include <vector>

#include "testing/test.h"

namespace zuraradi::zuvo {
namespace {

TEST_CASE("Log messages take their arguments in place of $0 to $9") {
  struct Case {
    std::string format;
    std::vector<std::string> parameters;
    std::string text;
  };
  const Case cases[] = {
      {"i=$0, j=$1", {"1", "2"}, "i=1, j=2"},
      {"$1$0$1", {"a", "b"}, "bab"},
      {"$2 and $", {"a"}, "$2 and $"},
      {"$01", {"x"}, "x1"},
      {"cost $$0", {"5"}, "cost $5"},
      {"$9", {"0", "1", "2", "3", "4", "5", "6", "7", "8", "nine"}, "nine"},
      {"no placeholders", {"unused"}, "no placeholders"},
      // An argument's text is not substituted again.
      {"$0", {"$1", "never"}, "$1"},
  };
  for (const Case& c : cases) {
    CAPTURE(c.format);
    EXPECT_EQ(SubstituteLogParameters(c.format, c.parameters), c.text);
  }
}

}  // namespace
}  // namespace zuraradi::zuvo
