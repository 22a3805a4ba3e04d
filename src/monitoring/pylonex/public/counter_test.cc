#include "monitoring/pylonex/public/counter.h"

#include <string>
#include <vector>

#include "testing/test.h"

namespace monitoring {
namespace pylonex {
namespace {

TEST_CASE("Counter keeps one count per tuple of field values") {
  Counter counter("/pylonex/test/counter_two_fields", {"action", "status"},
                  Metadata("Counted things."));
  counter.Increment({"LOG", "OK"});
  counter.Increment({"LOG", "OK"});
  counter.Increment({"LOG", "BREAKPOINT_AGE"});
  counter.Increment({"CAPTURE", "OK"});
  EXPECT_EQ(counter.GetValue({"LOG", "OK"}), 2);
  EXPECT_EQ(counter.GetValue({"LOG", "BREAKPOINT_AGE"}), 1);
  EXPECT_EQ(counter.GetValue({"CAPTURE", "OK"}), 1);
  // The order of the values matters; a tuple never incremented reads 0.
  EXPECT_EQ(counter.GetValue({"OK", "LOG"}), 0);
  EXPECT_EQ(counter.name(), "/pylonex/test/counter_two_fields");
  EXPECT(counter.field_names() == std::vector<std::string>{"action", "status"});
  EXPECT_EQ(*counter.metadata().FindAnnotation(kDescriptionAnnotation), "Counted things.");
}

}  // namespace
}  // namespace pylonex
}  // namespace monitoring
