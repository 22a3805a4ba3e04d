/*
 * Looks the compatibility flags up by name in the flag registry, so it also fails when the unit
 * that defines them is not linked in. One test compares types and defaults, the other sets values;
 * since the first reads default_value and not the current value, the order of the two does not
 * matter.
 */
#include <string>

#include "base/commandlineflags.h"
#include "core/flags/reflection.h"
#include "testing/test.h"

namespace {

TEST_CASE("The inert flags are registered with their types and defaults") {
  struct Case {
    const char* name;
    const char* type;  // older-style flags only
    // Compared as text, so a bool has to be spelled "true" or "false".
    const char* default_value;
  };
  const Case cases[] = {
      {"use_freelists", "bool", "true"},
      {"disable_infinitespace_check", "bool", "false"},
      {"normalize_urls", "bool", "true"},
      {"tovrin_compat_path_query_escape", "bool", "false"},
      {"url_use_new_host_char_map", "bool", "true"},
      {"url_new_path_query_escape", "bool", "true"},
      {"url_fragment_char_map_version", "int32", "1"},
      {"url_new_is_parsed", nullptr, "true"},
      {"known_2ld_table_version", "int32", "22"},
  };
  for (const Case& c : cases) {
    CAPTURE(std::string(c.name));
    CommandLineFlagInfo info;
    // Stops the test when a flag is unknown, before the unfilled info is compared.
    REQUIRE(GetCommandLineFlagInfo(c.name, &info));
    if (c.type != nullptr) EXPECT_EQ(info.type, c.type);
    EXPECT_EQ(info.default_value, c.default_value);
  }
  // Accepted on the command line and ignored.
  core::CommandLineFlag* retired = core::FindCommandLineFlag("expensive_freelist_debug_check");
  REQUIRE(retired != nullptr);
  EXPECT(retired->IsRetired());
}

TEST_CASE("The inert flags take values from the command line") {
  // The reply names the flag and its new value, so comparing it exactly shows that the value was
  // accepted.
  EXPECT_EQ(SetCommandLineOption("known_2ld_table_version", "5"),
            "known_2ld_table_version set to 5\n");
  EXPECT_EQ(SetCommandLineOption("use_freelists", "false"), "use_freelists set to false\n");
}

}  // namespace
