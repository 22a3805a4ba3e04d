/*
 * Exercises the older flag layer through its public functions and, where error text or saved state
 * matters, through the core library's private accessor. The flags defined below are process-wide,
 * so a case that changes a value another case relies on puts it back. Command-line parsing, extra
 * registrations and anything that ends the process run in a child, which keeps their effects out
 * of the other cases. Inside a child, each failed check exits with its own status, so the status
 * tells which one failed.
 */
#include "base/commandlineflags.h"

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "base/internal/test_temp_dir.h"
#include "core/flags/internal/flag.h"
#include "core/flags/reflection.h"
#include "testing/child_process.h"
#include "testing/test.h"

VORNEL_DEFINE_int32(v1_int, 7, "an int32 flag");
// A flag of its own, because the case that assigns it leaves it at 3 afterwards.
VORNEL_DEFINE_int32(v1_direct, 1, "assigned directly by code");
VORNEL_DEFINE_bool(v1_bool, false, "a bool flag");
VORNEL_DEFINE_string(v1_string, "abc", "a string flag");
VORNEL_DEFINE_double(v1_even, 2.0, "validated: whole and even");
VORNEL_DEFINE_uint64(v1_uint, 5, "a uint64 flag");
VORNEL_DEFINE_int64(v1_wide, -5, "an int64 flag");

namespace {

double odd_fraction_seen = 0;
// Converting to an integer drops the fraction, so 2.5 becomes 2 and fails the first comparison. 3
// passes that one but leaves a remainder of 1 when divided by 2, and 4 passes both.
bool WholeAndEven(const char*, double v) {
  odd_fraction_seen = v;
  return v == static_cast<int64_t>(v) && static_cast<int64_t>(v) % 2 == 0;
}
// Would accept every value; what counts is that its address differs from WholeAndEven, so
// registering it for the same flag is a conflict.
bool AnyDouble(const char*, double) { return true; }

// An older-style flag of a type the layer does not know.
float opaque_value = 1.5f, opaque_default = 1.5f;

using core::flags_internal::kSetFlagDefault;
using core::flags_internal::kSetFlagIfDefault;
using core::flags_internal::kSetFlagValue;

TEST_CASE("Older-style flags set through every mode") {
  struct Case {
    const char* what;
    core::flags_internal::FlagSettingMode mode;
    bool directly_assigned;  // code wrote the variable before
    int32_t want_value;
    std::string want_default;
    bool want_is_default;  // setting the default is no modification
  };
  // The rows with a direct assignment start from 9, which differs from the default 7 and so counts
  // as modified. Mode "if default" then leaves the 9 alone, and mode "default" changes only the
  // default to 42. On an untouched flag, setting the default moves the variable along with it, so
  // both are 42 and the flag still reads as unmodified.
  const Case kCases[] = {
      {"value", kSetFlagValue, false, 42, "7", false},
      {"if default, untouched", kSetFlagIfDefault, false, 42, "7", false},
      {"if default, assigned directly", kSetFlagIfDefault, true, 9, "7", false},
      {"default, untouched", kSetFlagDefault, false, 42, "42", true},
      {"default, assigned directly", kSetFlagDefault, true, 9, "42", false},
  };
  CommandLineFlagInfo info;
  for (const Case& c : kCases) {
    CAPTURE(std::string(c.what));
    REQUIRE(core::FindCommandLineFlag("v1_int") != nullptr);
    // Taken before the direct assignment, so that the state to return to is the one with the
    // variable still at 7.
    auto saved = core::flags_internal::PrivateHandleAccessor::SaveState(
        *core::FindCommandLineFlag("v1_int"));
    if (c.directly_assigned) FLAGS_v1_int = 9;
    // The answer is not empty even when "if default" leaves the variable unchanged; an empty
    // answer is kept for unknown flags and refused values.
    EXPECT_NE(SetCommandLineOptionWithMode("v1_int", "42", c.mode), "");
    EXPECT_EQ(FLAGS_v1_int, c.want_value);
    REQUIRE(GetCommandLineFlagInfo("v1_int", &info));
    EXPECT_EQ(info.default_value, c.want_default);
    EXPECT_EQ(info.is_default, c.want_is_default);
    // Undo, including any new default.
    SetCommandLineOptionWithMode("v1_int", "7", kSetFlagDefault);
    saved->Restore();
    // Whatever the row did, the variable must end equal to the default again. The layer recognizes
    // a direct write by comparing the two, and the next row as well as later cases expect 7.
    FLAGS_v1_int = 7;
  }
}

TEST_CASE("SetCommandLineOption answers and errors") {
  EXPECT_EQ(SetCommandLineOption("v1_bool", "true"), "v1_bool set to true\n");
  EXPECT(FLAGS_v1_bool);
  EXPECT_EQ(SetCommandLineOption("no_such_flag_anywhere", "1"), "");
  EXPECT_EQ(SetCommandLineOption("v1_string", "xyz"), "v1_string set to xyz\n");
  EXPECT_EQ(FLAGS_v1_string, "xyz");

  std::string error;
  core::CommandLineFlag* flag = core::FindCommandLineFlag("v1_int");
  REQUIRE(flag != nullptr);
  // Goes through the accessor because SetCommandLineOption sends the reason for a refusal to
  // standard error, whereas this call hands it back in `error`.
  EXPECT_FALSE(core::flags_internal::PrivateHandleAccessor::ParseFrom(
      *flag, "seven", kSetFlagValue, core::flags_internal::kSourceProgrammatic, error));
  EXPECT_EQ(error, "Illegal value 'seven' specified for int32 flag 'v1_int'");
  // A failed parse must not touch the variable.
  EXPECT_EQ(FLAGS_v1_int, 7);
}

TEST_CASE("GetCommandLineFlagInfo describes older-style and typed flags") {
  CommandLineFlagInfo info;
  // Names an existing flag, so the false can only come from the null `info`.
  EXPECT_FALSE(GetCommandLineFlagInfo("v1_uint", nullptr));
  EXPECT_FALSE(GetCommandLineFlagInfo("no_such_flag_anywhere", &info));
  REQUIRE(GetCommandLineFlagInfo("v1_uint", &info));
  EXPECT_EQ(info.name, "v1_uint");
  EXPECT_EQ(info.type, "uint64");
  EXPECT_EQ(info.description, "a uint64 flag");
  EXPECT_EQ(info.default_value, "5");
  EXPECT_EQ(info.flag_ptr, &FLAGS_v1_uint);
  // Holds because the cases that parse --v1_uint do so in a child process, which leaves the value
  // here at 5.
  EXPECT(info.is_default);
  EXPECT_NE(info.filename.find("base/commandlineflags_test.cc"), std::string::npos);
  // __FILE__ may be an absolute path, depending on the build, but the reported name must not begin
  // with a slash.
  EXPECT_NE(info.filename[0], '/');

  // A variable assigned by code reads as modified.
  FLAGS_v1_direct = 3;
  REQUIRE(GetCommandLineFlagInfo("v1_direct", &info));
  EXPECT_FALSE(info.is_default);
  EXPECT_EQ(info.current_value, "3");

  // A typed flag has no variable and no validator.
  info.type = "kept";
  // `info` still holds the values for v1_direct. The null pointer below therefore shows that the
  // field is reset, while "kept" shows that `type` is not written for a typed flag.
  REQUIRE(GetCommandLineFlagInfo("silent_init", &info));
  EXPECT_EQ(info.type, "kept");
  EXPECT_EQ(info.flag_ptr, nullptr);
}

TEST_CASE("Each older-style flag reports the type word of its variable") {
  // v1_string is the row to watch: its macro registers the type text "std::string", yet the flag
  // must report "string".
  const struct {
    const char* name;
    const char* type;
  } kCases[] = {{"v1_bool", "bool"},     {"v1_int", "int32"},   {"v1_wide", "int64"},
                {"v1_uint", "uint64"},   {"v1_even", "double"}, {"v1_string", "string"}};
  for (const auto& c : kCases) {
    std::string name = c.name;
    CAPTURE(name);
    CommandLineFlagInfo info;
    REQUIRE(GetCommandLineFlagInfo(c.name, &info));
    EXPECT_EQ(info.type, c.type);
  }
}

TEST_CASE("Validators refuse values, keep the first one and survive restores") {
  EXPECT(RegisterFlagValidator(&FLAGS_v1_even, &WholeAndEven));
  EXPECT(RegisterFlagValidator(&FLAGS_v1_even, &WholeAndEven));  // the same: accepted
  EXPECT_FALSE(RegisterFlagValidator(&FLAGS_v1_even, &AnyDouble));
  static double not_a_flag = 2.0;
  // A validator is attached by the address of the variable. This one belongs to no flag, so the
  // call fails even though its type and value look just like those of v1_even.
  EXPECT_FALSE(RegisterFlagValidator(&not_a_flag, &AnyDouble));
  CommandLineFlagInfo info;
  REQUIRE(GetCommandLineFlagInfo("v1_even", &info));
  EXPECT(info.has_validator_fn);

  core::CommandLineFlag* flag = core::FindCommandLineFlag("v1_even");
  REQUIRE(flag != nullptr);
  std::string error;
  EXPECT_FALSE(core::flags_internal::PrivateHandleAccessor::ParseFrom(
      *flag, "3", kSetFlagValue, core::flags_internal::kSourceCommandLine, error));
  EXPECT_EQ(error, "Failed validation of new value '3' for flag 'v1_even'");
  EXPECT_EQ(FLAGS_v1_even, 2.0);
  // ValidateInputValue only answers whether a value would be accepted. The "8" passes, and yet the
  // variable must still be 2.0 afterwards.
  EXPECT_FALSE(core::flags_internal::PrivateHandleAccessor::ValidateInputValue(*flag, "5"));
  EXPECT(core::flags_internal::PrivateHandleAccessor::ValidateInputValue(*flag, "8"));
  EXPECT_EQ(FLAGS_v1_even, 2.0);

  auto saved = core::flags_internal::PrivateHandleAccessor::SaveState(*flag);
  EXPECT(core::flags_internal::PrivateHandleAccessor::ParseFrom(
      *flag, "4", kSetFlagValue, core::flags_internal::kSourceCommandLine, error));
  EXPECT(core::flags_internal::PrivateHandleAccessor::IsSpecifiedOnCommandLine(*flag));
  // Restoring brings back more than the value: the marks for "set on the command line" and
  // "modified", both left by the parse of "4", must go as well.
  saved->Restore();
  EXPECT_EQ(FLAGS_v1_even, 2.0);
  EXPECT_FALSE(core::flags_internal::PrivateHandleAccessor::IsSpecifiedOnCommandLine(*flag));
  EXPECT_FALSE(core::flags_internal::PrivateHandleAccessor::IsModified(*flag));
}

TEST_CASE("A flag of an unknown type is registered but takes no value (child process)") {
  testing::ChildResult result = testing::RunInChild([] {
    // The constructor does the registering, so a temporary is enough. The two variables, however,
    // must outlive the flag, hence their namespace scope; the strings further down are static for
    // the same reason.
    FlagRegisterer("v1_opaque", "float", "", __FILE__, &opaque_value, &opaque_default);
    core::CommandLineFlag* flag = core::FindCommandLineFlag("v1_opaque");
    std::string error;
    // Any true operand means failure. ParseFrom has to return false, and its message has no type
    // word before "flag", unlike the "int32 flag" message for a known type.
    if (flag == nullptr ||
        core::flags_internal::PrivateHandleAccessor::ParseFrom(
            *flag, "2", kSetFlagValue, core::flags_internal::kSourceProgrammatic, error) ||
        error != "Illegal value '2' specified for flag 'v1_opaque'" ||
        flag->CurrentValue() != "") {
      _exit(3);
    }
    // "std::string" reads as "string".
    static std::string s = "a", d = "a";
    FlagRegisterer("v1_std_string", "std::string", "", __FILE__, &s, &d);
    CommandLineFlagInfo info;
    if (!GetCommandLineFlagInfo("v1_std_string", &info) || info.type != "string") _exit(4);
  });
  EXPECT(result.exited);
  EXPECT_EQ(result.exit_status, 0);
  EXPECT_NE(result.output.find("Unknown flag type 'float'"), std::string::npos);
  EXPECT_EQ(result.output.find("Unknown flag type 'string'"), std::string::npos);
}

TEST_CASE("ReportError at the fatal level leaves its first 255 characters in the status file") {
  const base_internal_testing::TestTempDir temp;
  const std::string status = temp.path() + "/STATUS";
  const struct {
    FlagsReportLevel level;
    bool written;
  } kCases[] = {{kFlagsFatal, true}, {kFlagsError, false}, {kFlagsInfo, false}};
  for (const auto& c : kCases) {
    CAPTURE(static_cast<int>(c.level));
    // Removes what an earlier row wrote; otherwise the file of the fatal row would still be there
    // when the lower levels check that none exists.
    unlink(status.c_str());
    const testing::ChildResult r = testing::RunInChild([&] {
      setenv("VORNEL_STATUS_DIR", temp.path().c_str(), 1);
      ReportError(c.level, std::string(300, 'e'));
    });
    REQUIRE(r.exited);
    // Equality, not a search: 300 characters go in, exactly 255 come out, and no prefix or newline
    // is added.
    EXPECT_EQ(r.output, std::string(255, 'e'));
    std::ifstream in(status);
    std::stringstream contents;
    // When the file does not exist, the stream is not open and nothing is copied, so `contents`
    // stays empty as the lower levels expect.
    contents << in.rdbuf();
    EXPECT_EQ(in.is_open(), c.written);
    EXPECT_EQ(contents.str(), c.written ? std::string(255, 'e') : "");
  }
}

TEST_CASE("BoolFromEnv and Int32FromEnv, and the death on a bad value (child process)") {
  unsetenv("V1_TEST_ENV");
  EXPECT_EQ(Int32FromEnv("V1_TEST_ENV", 17), 17);
  setenv("V1_TEST_ENV", "-4", 1);
  EXPECT_EQ(Int32FromEnv("V1_TEST_ENV", 17), -4);
  setenv("V1_TEST_ENV", "yes", 1);
  EXPECT(BoolFromEnv("V1_TEST_ENV", false));
  setenv("V1_TEST_ENV", "maybe", 1);
  // The child inherits the variable from this process, so it may be unset only after the child has
  // run.
  testing::ChildResult result = testing::RunInChild([] { BoolFromEnv("V1_TEST_ENV", false); });
  unsetenv("V1_TEST_ENV");
  EXPECT(result.exited);
  EXPECT_EQ(result.exit_status, 1);
  EXPECT_NE(result.output.find("ERROR: error parsing env variable 'V1_TEST_ENV' with value "
                               "'maybe'"),
            std::string::npos);
}

TEST_CASE("The parser entry saves the arguments and reorders them (child process)") {
  testing::ChildResult result = testing::RunInChild([] {
    // Needs a process in which no command line has been saved yet, so it comes before the first
    // parse.
    if (std::string(base::ProgramInvocationName()) != "UNKNOWN") _exit(2);
    char a0[] = "/bin/prog", a1[] = "a", a2[] = "--v1_uint=9", a3[] = "b";
    char* args[] = {a0, a1, a2, a3, nullptr};
    int argc = 4;
    char** argv = args;
    const int first = ParseCommandLineNonHelpFlags(&argc, &argv, false);
    // The flag moves ahead of the positional "a" and "b", which keep their order. The program path
    // and one flag come before them, so the index is 2.
    if (first != 2 || argc != 4 || std::string(argv[0]) != "/bin/prog" ||
        std::string(argv[1]) != "--v1_uint=9" || std::string(argv[2]) != "a" ||
        std::string(argv[3]) != "b") {
      _exit(3);
    }
    if (FLAGS_v1_uint != 9 || !base::WasPresentOnCommandLine("v1_uint")) _exit(4);
    // The saved arguments show the original order, because they are copied before the array is
    // rearranged.
    if (std::string(base::ProgramInvocationShortName()) != "prog" ||
        base::GetArgvs() != std::vector<std::string>{"/bin/prog", "a", "--v1_uint=9", "b"}) {
      _exit(5);
    }
    char b0[] = "/bin/prog", b1[] = "x", b2[] = "--v1_uint=10", b3[] = "y";
    char* args2[] = {b0, b1, b2, b3, nullptr};
    argc = 4;
    argv = args2;
    // Of the four arguments one is a flag, so three remain and *argv now points one entry further
    // into args2.
    if (ParseCommandLineNonHelpFlags(&argc, &argv, true) != 1 || argc != 3 ||
        std::string(argv[0]) != "/bin/prog" || std::string(argv[1]) != "x" ||
        std::string(argv[2]) != "y") {
      _exit(6);
    }
  });
  EXPECT(result.exited);
  EXPECT_EQ(result.exit_status, 0);
  CAPTURE(result.output);
}

TEST_CASE("An undefined flag ends the parse unless --undefok names it (child process)") {
  testing::ChildResult result = testing::RunInChild([] {
    char a0[] = "prog", a1[] = "--undefined_v1_thing=1";
    char* args[] = {a0, a1, nullptr};
    int argc = 2;
    char** argv = args;
    ParseCommandLineNonHelpFlags(&argc, &argv, true);
  });
  EXPECT(result.exited);
  // Returning normally from the function would end the child with status 0, so 1 shows that the
  // parse itself ended the process.
  EXPECT_EQ(result.exit_status, 1);
  EXPECT_NE(result.output.find("undefined_v1_thing"), std::string::npos);
}

TEST_CASE("CleanFileName drops the tree prefix and leading slashes") {
  struct Case {
    const char* in;
    const char* want;
  };
  // The first path contains the tree directory twice, and only the part after the last one may
  // remain. The last path has no slash after the directory name, so it is not treated as a tree
  // prefix.
  const Case kCases[] = {
      {"/home/u/vornel3/src/vornel3/base/x.cc", "base/x.cc"},
      {"//base/x.cc", "base/x.cc"},
      {"base/x.cc", "base/x.cc"},
      {"/vornel3", "vornel3"},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(base_flags_internal::CleanFileName(c.in), c.want);
  }
}

TEST_CASE("The version text lists the build information") {
  const std::string version = base_flags_internal::VersionString();
  EXPECT_NE(version.find("\nBuilt by "), std::string::npos);
  EXPECT_EQ(version.find("\nBuild label: "), std::string::npos);  // no label is stamped
  EXPECT_NE(version.find("\nBuilt with --verifiable=false\nBuild FDO type: "), std::string::npos);
  // The closing line with its two newlines is 24 characters long. The check keeps the unsigned
  // subtraction below from wrapping on a shorter text.
  REQUIRE_GT(version.size(), 24u);
  EXPECT_EQ(version.substr(version.size() - 24), "\nNo Drovan version info\n");
}

}  // namespace
