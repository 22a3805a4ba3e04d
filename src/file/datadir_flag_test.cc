/*
 * Checks, through the by-name flag interface, that the datadir flag is registered and that setting
 * it reaches the variable behind it.
 */
#include <string>

#include "base/commandlineflags.h"
#include "testing/test.h"

namespace {

TEST_CASE("datadir is an older-style flag known by name, set by name") {
  CommandLineFlagInfo info;
  REQUIRE(GetCommandLineFlagInfo("datadir", &info));
  EXPECT_EQ(info.type, "string");
  EXPECT_EQ(info.default_value, ".");
  EXPECT_EQ(info.description, "Data path for big files");
  EXPECT(info.flag_ptr != nullptr);
  EXPECT_EQ(SetCommandLineOption("datadir", "/tmp/data"), "datadir set to /tmp/data\n");
  // Looked up again so that current_value shows the new setting.
  REQUIRE(GetCommandLineFlagInfo("datadir", &info));
  EXPECT_EQ(info.current_value, "/tmp/data");
  EXPECT_EQ(*static_cast<const std::string*>(info.flag_ptr), "/tmp/data");
}

}  // namespace
