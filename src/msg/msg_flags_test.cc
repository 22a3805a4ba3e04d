// The message runtime registers its flags in every program that links it, with their defaults;
// the debug-marker flags drive the switches of the one-line debug text, and the older printer's
// flags are settable by name.
#include <string>
#include <string_view>

#include "base/commandlineflags.h"
#include "core/flags/commandlineflag.h"
#include "core/flags/flag.h"
#include "core/flags/reflection.h"
#include "msg/internal/debug_format.h"
#include "msg/internal/debug_text.h"
#include "msg/testing/text_print.msg.h"
#include "testing/test.h"

// The tests work on flags and switches that belong to the whole process. Setting one of the three
// marker flags, by object or by name, runs its update callback, which copies the flag into a plain
// bool that the debug text reads. What a test changes is therefore visible to later tests until it
// is put back, by a scope object for the marker flags and by hand for the printer flags.
CORE_DECLARE_FLAG(bool, msg_enable_debug_format_marker);
CORE_DECLARE_FLAG(bool, msg_enable_debug_redaction_marker);
CORE_DECLARE_FLAG(bool, msg_enable_debug_random_marker);

namespace {

// Looks flags up by name through reflection, so flags this file never declares can be checked too.
// Values are compared as text, a bool as "true" or "false".
TEST_CASE("the parsing, debug-marker and printer flags exist with their defaults") {
  struct Case {
    const char* name;
    const char* value;
    // Matched as a substring, so the shared sentences around it can be reworded without touching
    // this table.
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
    // Reads the default, not the current value, so a flag set on the command line or by another
    // test does not matter.
    EXPECT_EQ(flag->DefaultValue(), c.value);
    EXPECT_NE(flag->Help().find(c.help_part), std::string::npos);
  }
}

// The three switch-driving flags, set for the life of the object and put back after.
class MarkerFlagScope {
 public:
  // The old values are read in the initializer list, before the body's first SetFlag overwrites
  // them.
  MarkerFlagScope(bool format, bool redact, bool random)
      : format_(core::GetFlag(FLAGS_msg_enable_debug_format_marker)),
        redact_(core::GetFlag(FLAGS_msg_enable_debug_redaction_marker)),
        random_(core::GetFlag(FLAGS_msg_enable_debug_random_marker)) {
    core::SetFlag(&FLAGS_msg_enable_debug_format_marker, format);
    core::SetFlag(&FLAGS_msg_enable_debug_redaction_marker, redact);
    core::SetFlag(&FLAGS_msg_enable_debug_random_marker, random);
  }
  // Restoring goes through SetFlag as well, so the callbacks bring the switches back along with
  // the flags.
  ~MarkerFlagScope() {
    core::SetFlag(&FLAGS_msg_enable_debug_format_marker, format_);
    core::SetFlag(&FLAGS_msg_enable_debug_redaction_marker, redact_);
    core::SetFlag(&FLAGS_msg_enable_debug_random_marker, random_);
  }

 private:
  bool format_, redact_, random_;
};

TEST_CASE("Each debug-marker flag moves its own switch, set directly or by name") {
  struct Case {
    core::Flag<bool>* flag;
    const char* name;
    // Points at the live switch, so every read after a flag change sees the new state.
    const bool* switch_value;
  };
  const Case cases[] = {
      {&FLAGS_msg_enable_debug_format_marker, "msg_enable_debug_format_marker",
       &msg::internal::enable_debug_text_format_marker},
      {&FLAGS_msg_enable_debug_redaction_marker, "msg_enable_debug_redaction_marker",
       &msg::internal::enable_debug_text_redaction_marker},
      {&FLAGS_msg_enable_debug_random_marker, "msg_enable_debug_random_marker",
       &msg::internal::enable_debug_text_random_marker},
  };
  const bool* const all[] = {&msg::internal::enable_debug_text_format_marker,
                             &msg::internal::enable_debug_text_redaction_marker,
                             &msg::internal::enable_debug_text_random_marker};
  for (const Case& c : cases) {
    CAPTURE(c.name);
    // Starts each row with all three off and undoes the row's final "true" when the row ends.
    const MarkerFlagScope scope(false, false, false);
    core::SetFlag(c.flag, true);
    // Compares addresses: in the first row the expected values are true, false, false, so a
    // callback wired to the wrong switch fails here.
    for (const bool* s : all) EXPECT_EQ(*s, s == c.switch_value);
    // A non-empty result means the text was accepted. The flag is on at this point, so "false" has
    // to travel through the callback to clear the switch.
    EXPECT_FALSE(SetCommandLineOption(c.name, "false").empty());
    for (const bool* s : all) EXPECT_FALSE(*s);
    EXPECT_FALSE(SetCommandLineOption(c.name, "true").empty());
    EXPECT(*c.switch_value);
  }
}

TEST_CASE("ShortDebugString follows the debug-marker flags") {
  tprint::Outer message;
  message.set_a(1);
  message.mutable_b()->set_c("x");
  const std::string body = "a: 1 b { c: \"x\" }";
  {
    const MarkerFlagScope scope(false, false, false);
    EXPECT_EQ(message.ShortDebugString(), body);
  }
  {
    const MarkerFlagScope scope(true, false, false);
    // The silent marker is a tab and a space before the first field's value: "a: " + "\t " + "1".
    // The nested c gets none.
    EXPECT_EQ(message.ShortDebugString(), "a: \t 1 b { c: \"x\" }");
  }
  {
    const MarkerFlagScope scope(false, true, false);
    // The marker is picked at run time, so the test asks the generator for it, checks that it is
    // one of the known markers, and expects it directly before the body with no separator.
    const std::string marker(msg::internal::GetGlobalTextMarkerGenerator().GetRedactionMarker());
    bool known = false;
    for (std::string_view m : msg::internal::kRedactionMarkers) known = known || m == marker;
    EXPECT(known);
    EXPECT_EQ(message.ShortDebugString(), marker + body);
  }
  {
    const MarkerFlagScope scope(false, false, true);
    const std::string spaces(msg::internal::GetGlobalTextMarkerGenerator().GetRandomWhitespace());
    EXPECT_GE(spaces.size(), 1u);
    EXPECT_LE(spaces.size(), 3u);
    // An empty string would pass this check too, which is why the size is bounded first.
    EXPECT_EQ(spaces.find_first_not_of(' '), std::string::npos);
    EXPECT_EQ(message.ShortDebugString(), spaces + body);
  }
}

TEST_CASE("The older printer's flags are set by name; a bool refuses a non-bool text") {
  struct Case {
    const char* name;
    const char* value;
    bool accepted;
  };
  const Case cases[] = {
      {"format_for_double", "%.17g", true},
      {"format_for_float", "%.9g", true},
      {"protocol_printer_format_large_ints_as_decimal", "true", true},
      {"protocol_printer_format_large_ints_as_decimal", "maybe", false},
  };
  for (const Case& c : cases) {
    CAPTURE(c.name);
    CAPTURE(c.value);
    const core::CommandLineFlag* flag = core::FindCommandLineFlag(c.name);
    REQUIRE(flag != nullptr);
    // Held as a copy, needed both as the expected value after a refusal and for the restore.
    const std::string before = flag->CurrentValue();
    EXPECT_EQ(SetCommandLineOption(c.name, c.value).empty(), !c.accepted);
    // "%.17g" must read back unchanged, while "maybe" must leave the bool at its earlier value.
    EXPECT_EQ(flag->CurrentValue(), c.accepted ? std::string(c.value) : before);
    // Two rows share the decimal flag, so without this the "maybe" row would start from "true".
    SetCommandLineOption(c.name, before.c_str());
    EXPECT_EQ(flag->CurrentValue(), before);
  }
}

}  // namespace
