/*
 * Checks the help listing, the choice of help mode and the program-name helpers against fixed
 * text. RunHelp starts a child process, sets up configuration, program name and extra flags there,
 * and lets the test's body write to standard error, which comes back as the result's output for
 * comparison with golden files or inline strings. The children are needed because the code under
 * test changes process-wide state and may end the process. The flags defined below and the
 * old-style ones feed the listings, so changing them can also change the golden files.
 */
#include "core/flags/internal/usage.h"

#include <fstream>
#include <functional>
#include <iostream>
#include <sstream>
#include <string>

#include "core/flags/flag.h"
#include "core/flags/internal/program_name.h"
#include "core/flags/internal/registry.h"
#include "core/flags/usage.h"
#include "core/flags/usage_config.h"
#include "core/strings/match.h"
#include "testing/child_process.h"
#include "testing/test.h"

CORE_FLAG(bool, ut_verbose, false, "Log every step");
// Holds all five characters that the XML output escapes, and "bold" is the word that a --helpmatch
// case looks for.
CORE_FLAG(int, ut_count, 3, "How many <b>bold</b> & \"quoted\" items to 'take'");
CORE_FLAG(std::string, ut_name, "abc", "A string flag whose value stays at its default");
// RunHelp sets it to "/var", so its entry shows both a default and a current value.
CORE_FLAG(std::string, ut_path, "/tmp", "A string flag that the test changes");
CORE_FLAG(double, ut_ratio, 0.5,
          "A help text long enough to be wrapped: it goes on and on about the ratio, which is "
          "the share of the work that the program gives to the second worker when both are "
          "idle, and then it ends here.");
// The break in the help text must survive wrapping, and the vector type is one for which TypeName
// returns an empty string.
CORE_FLAG(std::vector<std::string>, ut_list, {}, "Two lines of help:\nthis is the second");

namespace core {
namespace flags_internal {
namespace {

// An old-style flag as the process runtime's flag layer would register it.
class OldStyleFlag final : public CommandLineFlag {
 public:
  OldStyleFlag(const char* name, std::string file) : name_(name), file_(std::move(file)) {}

 private:
  string_view Name() const override { return name_; }
  std::string Filename() const override { return file_; }
  std::string Help() const override { return "an old-style flag"; }
  std::string DefaultValue() const override { return "1"; }
  // Equal to the default, so these entries have no "currently:" part.
  std::string CurrentValue() const override { return "1"; }
  bool ParseFrom(string_view, FlagSettingMode, ValueSource, std::string&) override {
    return false;
  }
  FlagFastTypeId TypeId() const override { return base_internal::FastTypeId<int>(); }
  std::unique_ptr<FlagStateInterface> SaveState() override { return nullptr; }
  void Read(void*) const override {}
  // Makes FlagHelp print the type, which its human-readable form leaves out for flags where this
  // is true.
  bool IsCoreFlag() const override { return false; }
  bool IsModified() const override { return false; }
  bool IsSpecifiedOnCommandLine() const override { return false; }
  bool ValidateInputValue(string_view) const override { return true; }
  void CheckDefaultValueParsingRoundtrip() const override {}

  const char* name_;
  std::string file_;
};

// Defining files print from "core/flags/" on, whatever the checkout's path.
std::string TrimToSourceTree(string_view file) {
  // "/work/src/core/flags/flag.cc" becomes "core/flags/flag.cc"; a path without that directory is
  // kept whole.
  size_t pos = file.find("core/flags/");
  return std::string(pos == string_view::npos ? file : file.substr(pos));
}

// In a child: the test's usage configuration, program name and old-style flags, then `body`
// writes to the captured standard error.
testing::ChildResult RunHelp(const std::function<void(std::ostream&)>& body) {
  return testing::RunInChild([&] {
    FlagsUsageConfig config;
    config.normalize_filename = &TrimToSourceTree;
    SetFlagsUsageConfig(config);
    SetProgramInvocationName("/some/where/usage_test");
    SetFlag(&FLAGS_ut_path, "/var");
    // Another file of this package, and a file of another package.
    RegisterCommandLineFlag(*new OldStyleFlag("ut_old", "core/flags/internal/usage_test_more.cc"),
                            nullptr);
    RegisterCommandLineFlag(
        *new OldStyleFlag("ut_other", "core/flags/usage_test_pkg/usage_test_helper.cc"), nullptr);
    // A flag whose help was stripped is never listed.
    RegisterCommandLineFlag(
        (new Flag<int>("ut_hidden", __FILE__, HelpArg(kStrippedFlagHelp), InlineDefaultArg(0)))
            ->Impl(),
        __FILE__);
    // A body that calls MaybeExit may not come back here; its output is out already, since
    // std::cerr is unit-buffered.
    body(std::cerr);
    std::cerr.flush();
  });
}

std::string Golden(const char* name) {
  std::string path = std::string(CORE_FLAGS_TESTDATA_DIR) + "/" + name;
  std::ifstream in(path);
  CAPTURE(path);
  REQUIRE(in.good());
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The trailer as wrapped at 80 columns. Its second line is exactly 80 wide: at column 77 the word
// "or" still fits because 77 + 2 is below 80, and the joining space makes up the rest.
constexpr char kTrailer[] =
    "Try --helpfull to get a list of all flags or --help=substring shows help for\n"
    "flags which include specified substring in either in the name, or description or\n"
    "path.\n";

TEST_CASE("The help listing matches the golden files (child process)") {
  const struct {
    const char* golden;
    HelpFormat format;
  } kCases[] = {
      {"help_usage_test.txt", HelpFormat::kHumanReadable},
      {"help_usage_test.xml", HelpFormat::kXml},
  };
  for (const auto& c : kCases) {
    CAPTURE(std::string(c.golden));
    testing::ChildResult r = RunHelp([&](std::ostream& out) {
      // The filter matches three defining files in two directories, so the output includes the
      // gaps between files and between packages. FlagsHelp only prints, hence the status 0
      // expected below.
      FlagsHelp(out, "usage_test", c.format, "Usage: usage_test [flags]");
    });
    REQUIRE(r.exited);
    EXPECT_EQ(r.exit_status, 0);
    EXPECT_EQ(r.output, Golden(c.golden));
  }
}

TEST_CASE("Help flags select the listing and the exit status (child process)") {
  const struct {
    const char* name;
    const char* value;
    const char* golden;  // or null: `want` is the whole output
    std::string want;
    int exit_status;
  } kCases[] = {
      // Only the flags of usage_test.cc: not usage_test_more.cc, not another program's.
      {"help", "", "help_important.txt", "", 1},
      {"helpshort", "", "help_important.txt", "", 1},
      {"helppackage", "", "help_important.txt", "", 1},
      {"helpmatch", "no_flag_has_this", nullptr,
       std::string("usage_test: Usage: usage_test [flags]\n\nNo flags matched.\n\n") + kTrailer,
       1},
      {"version", "", nullptr, "usage_test\n", 0},
      {"only_check_args", "", nullptr, "", 0},
  };
  for (const auto& c : kCases) {
    CAPTURE(std::string(c.name));
    testing::ChildResult r = RunHelp([&](std::ostream& out) {
      REQUIRE(DeduceUsageFlags(c.name, c.value));
      // For the listing requests MaybeExit ends the child with 1, also when nothing matched: the
      // status follows from the mode, not from the listing.
      MaybeExit(HandleUsageFlags(out, "Usage: usage_test [flags]"));
    });
    REQUIRE(r.exited);
    EXPECT_EQ(r.exit_status, c.exit_status);
    EXPECT_EQ(r.output, c.golden != nullptr ? Golden(c.golden) : c.want);
  }
}

TEST_CASE("Matching help lists by name, file or help text (child process)") {
  // Only the "Flags from" and flag lines, in order.
  auto outline = [](const std::string& output) {
    std::string lines;
    std::istringstream in(output);
    std::string line;
    while (std::getline(in, line)) {
      if (StartsWith(line, "  Flags from") || StartsWith(line, "    --")) {
        // Keeps the indent and the first word: a "Flags from" line shrinks to "Flags" and a flag
        // line to its "--name". File names are lost, so the expected text shows only which flags
        // appear and how they are grouped.
        lines += line.substr(0, line.find(' ', line.find_first_not_of(' '))) + "\n";
      }
    }
    return lines;
  };
  const struct {
    const char* name;
    const char* value;
    const char* want;
  } kCases[] = {
      {"help", "ut_ratio", "  Flags\n    --ut_ratio\n"},  // by name
      {"helpmatch", "bold", "  Flags\n    --ut_count\n"},  // by help text
      {"helpon", "usage_test_more", "  Flags\n    --ut_old\n"},  // "/usage_test_more." in the file
      {"helpon", "usage", ""},  // no file is named usage.*
      {"helpxml", "old-style",  // a value: human-readable whatever the format
       "  Flags\n    --ut_old\n  Flags\n    --ut_other\n"},
  };
  for (const auto& c : kCases) {
    CAPTURE(std::string(c.name));
    CAPTURE(std::string(c.value));
    testing::ChildResult r = RunHelp([&](std::ostream& out) {
      DeduceUsageFlags(c.name, c.value);
      EXPECT_EQ(HandleUsageFlags(out, "u"), HelpMode::kMatch);
    });
    REQUIRE(r.exited);
    EXPECT_EQ(outline(r.output), std::string(c.want));
    // Only the human-readable form prints the trailer, so this also confirms that --helpxml with a
    // value does not produce XML.
    EXPECT(EndsWith(r.output, kTrailer));
  }

  testing::ChildResult xml = RunHelp([](std::ostream& out) {
    DeduceUsageFlags("helpxml", "");
    HandleUsageFlags(out, "u");
  });
  EXPECT(StartsWith(xml.output, "<?xml version=\"1.0\"?>\n"));
  EXPECT_NE(xml.output.find("<flag><file>core/flags/internal/usage_test.cc</file><name>ut_name"),
            std::string::npos);
  EXPECT(EndsWith(xml.output, "</AllFlags>\n"));
}

TEST_CASE("DeduceUsageFlags knows only the help names") {
  // The names cover unknown endings after "help", wrong case, and near misses of "version" and
  // "help". A rejected name records nothing, so no child process is needed.
  for (const char* name : {"helpme", "help_full", "HELP", "versions", "flagfile", "hel"}) {
    CAPTURE(std::string(name));
    EXPECT_FALSE(DeduceUsageFlags(name, ""));
  }
}

TEST_CASE("Program names and file names") {
  testing::ChildResult r = testing::RunInChild([] {
    // Each failed check leaves with its own exit code. That is not an abort, so the r.Aborted()
    // check below then fails.
    if (ShortProgramInvocationName() != "UNKNOWN") _exit(3);
    if (ProgramInvocationName() != "UNKNOWN") _exit(4);
    SetProgramInvocationName("/usr/bin/tool");
    if (ShortProgramInvocationName() != "tool") _exit(5);
    if (ProgramInvocationName() != "/usr/bin/tool") _exit(6);
    if (ProgramUsageMessage() != "Warning: SetProgramUsageMessage() never called") _exit(7);
    SetProgramUsageMessage("usage text");
    if (ProgramUsageMessage() != "usage text") _exit(8);
    SetProgramUsageMessage("again");
  });
  EXPECT(r.Aborted());
  EXPECT_NE(r.output.find("SetProgramUsageMessage() called twice."), std::string::npos);
  // Pins the place in usage.cc that reports the error, so moving that code means updating this
  // text.
  EXPECT_NE(r.output.find("core/flags/usage.cc : 46"), std::string::npos);

  EXPECT_EQ(NormalizeFilename("//a/b.cc"), "a/b.cc");
  EXPECT_EQ(NormalizeFilename("\\/a/b.cc"), "a/b.cc");
  EXPECT_EQ(NormalizeFilename("/"), "");
  EXPECT_EQ(NormalizeFilename("a/b.cc"), "a/b.cc");
}

TEST_CASE("A program's short flags are those of its own file and its main file") {
  testing::ChildResult r = testing::RunInChild([] {
    // With the program name "server", a file qualifies when its last path part is "server",
    // optionally followed by "-main" or "_main", and then a dot. The directory does not count, nor
    // does a name that merely starts the same way, such as "servers.cc".
    const struct {
      const char* file;
      bool want;
    } kCases[] = {
        {"srv/server.cc", true},        {"srv/server-main.cc", true},
        {"srv/server_main.cc", true},   {"c:\\srv\\server.h", true},
        {"srv/server_mainx.cc", false}, {"srv/servers.cc", false},
        {"srv/server-main", false},     {"srv/main.cc", false},
        {"server/other.cc", false},     {"srv/server", false},
    };
    SetProgramInvocationName("/bin/server");
    for (const auto& c : kCases) {
      // Only mismatches are printed, so the empty output expected at the end means that each case
      // held, and any other output names what failed.
      if (ContainsHelpshortFlags(c.file) != c.want) {
        std::cerr << c.file << "\n";
      }
      if (ContainsHelppackageFlags(c.file) != c.want) std::cerr << c.file << "\n";
    }
    // Without a program name every file qualifies that the suffix rule accepts.
    SetProgramInvocationName("");
    if (!ContainsHelpshortFlags("x/.cc")) std::cerr << "empty name\n";
  });
  EXPECT_EQ(r.output, "");
}

TEST_CASE("ReportUsageError writes one line and calls the fatal hook only when fatal") {
  testing::ChildResult r = testing::RunInChild([] {
    ReportUsageError("first", false);
    ReportUsageError("second", true);
  });
  // The whole output is compared, so the fatal hook must add no text of its own here.
  EXPECT_EQ(r.output, "ERROR: first\nERROR: second\n");
}

}  // namespace
}  // namespace flags_internal
}  // namespace core
