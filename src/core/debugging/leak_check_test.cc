#include "core/debugging/leak_check.h"

#include "testing/test.h"

namespace core {
namespace {

// This binary links no leak checker (a second test program does, see testdata/).
TEST_CASE("Without a leak checker the interface does nothing") {
  EXPECT_FALSE(HaveLeakSanitizer());
  EXPECT_FALSE(LeakCheckerIsActive());
  int object = 0;
  DoIgnoreLeak(&object);
  DoIgnoreLeak(nullptr);
  {
    LeakCheckDisabler outer;
    LeakCheckDisabler inner;
  }
  EXPECT_FALSE(LeakCheckerIsActive());
}

}  // namespace
}  // namespace core
