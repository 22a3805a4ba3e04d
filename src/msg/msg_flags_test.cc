// The message runtime registers its flags in every program that links it, with their defaults.
#include <string>

#include "core/flags/commandlineflag.h"
#include "core/flags/reflection.h"
#include "testing/test.h"

namespace {

TEST_CASE("the parsing, debug-marker and printer flags exist with their defaults") {
  struct Case {
    const char* name;
    const char* value;
    const char* help_part;  // a part of the help text
  };
  const Case cases[] = {
      {"lazy_fields_after_merge", "false",
       "When an extension is merged the destination of the merge is lazy whenever possible."},
      {"eagerly_parse_message_sets", "true",
       "Set true to disable lazy parsing of linked-in types found in MessageSets."},
      {"format_for_double", "%g", "format string to use when printing double"},
      {"format_for_float", "%f", "format string to use when printing float"},
      {"protocol_printer_format_large_ints_as_decimal", "false",
       "Force int64_t to be printed as decimal"},
      {"msg_enable_debug_format_marker", "true",
       "This flag controls whether a silent marker is inserted in DebugString format."},
      {"msg_enable_detecting_debug_format_marker", "true",
       "This flag controls whether the parser records the parsing of a string containing silent "
       "markers in syslog."},
      {"msg_enable_debug_redaction_marker", "false",
       "This flag controls whether calls to DebugString should produce an output that cannot be "
       "parsed as textproto."},
      {"msg_enable_debug_random_marker", "false",
       "This flag controls whether calls to DebugString should produce a non-deterministic "
       "output."},
  };
  for (const Case& c : cases) {
    CAPTURE(c.name);
    const core::CommandLineFlag* flag = core::FindCommandLineFlag(c.name);
    REQUIRE(flag != nullptr);
    EXPECT_EQ(flag->DefaultValue(), c.value);
    EXPECT_NE(flag->Help().find(c.help_part), std::string::npos);
  }
}

}  // namespace
