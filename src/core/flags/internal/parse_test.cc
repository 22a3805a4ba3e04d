/*
 * Checks the flag parser end to end, by exact exit status and exact text on standard error. A
 * parse changes process-wide flag values and may end the process, so each parse here runs in a
 * child process and leaves the test process untouched. Most tests are tables of ParseCase rows
 * handed to RunCase, which lays out the flag files, runs the parse in the child, has ShowResult
 * print what was set, and compares the output after WithoutRawPrefix has removed source positions.
 * Tests that need something other than that report call RunInChild themselves. The hint test alone
 * runs in the test process, since it only asks for names.
 */
#include "core/flags/internal/parse.h"

#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <functional>
#include <iostream>
#include <string>
#include <utility>
#include <vector>

#include "core/flags/flag.h"
#include "core/flags/internal/registry.h"
#include "core/flags/reflection.h"
#include "core/strings/str_replace.h"
#include "testing/child_process.h"
#include "testing/test.h"

// The pt_ names with a single last letter also serve the misspelling tests: adding or renaming one
// changes the hints expected for pt_z and possibly for pt_xx, pt_yy and pt_xq.
CORE_FLAG(int, pt_x, 0, "x");
CORE_FLAG(int, pt_y, 0, "y");
CORE_FLAG(int, pt_a, 0, "a");
CORE_FLAG(int, pt_n, 0, "n");
// The default is true so that --nopt_b makes a real change, and --nopt_b followed by --pt_b
// returns to the default.
CORE_FLAG(bool, pt_b, true, "b");
CORE_FLAG(std::string, pt_s, "dflt", "s");
// Pairs with notrace_pt below: --notrace_pt could be read as the no-form of this int and refused,
// as --nopt_x is. The tests expect notrace_pt=true instead, which holds only if the whole name is
// looked up before the "no" is split off.
CORE_FLAG(int, trace_pt, 0, "an int whose no-form would be refused");
CORE_FLAG(bool, notrace_pt, false, "a flag whose own name starts with no");
// Being an int, it still takes the next argument as its value: "--pt_retired 7 pos" must leave
// only pos as positional.
CORE_RETIRED_FLAG(int, pt_retired);

namespace core {
namespace flags_internal {
namespace {

// An old-style flag whose default fails its validator.
class UnvalidatedFlag final : public CommandLineFlag {
 private:
  // The overrides are private because the flag is used only through CommandLineFlag. This name
  // appears in the error text that the last environment case expects.
  string_view Name() const override { return "pt_must_set"; }
  std::string Filename() const override { return "old.cc"; }
  std::string Help() const override { return ""; }
  std::string DefaultValue() const override { return ""; }
  std::string CurrentValue() const override { return ""; }
  // Accepts whatever text it is given and stores nothing, so a failure can come only from the
  // default value.
  bool ParseFrom(string_view, FlagSettingMode, ValueSource, std::string&) override {
    return true;
  }
  FlagFastTypeId TypeId() const override { return base_internal::FastTypeId<int>(); }
  std::unique_ptr<FlagStateInterface> SaveState() override { return nullptr; }
  void Read(void*) const override {}
  // Answering false here is what makes this an old-style flag.
  bool IsCoreFlag() const override { return false; }
  bool IsModified() const override { return false; }
  // The one answer the test depends on: the parse must fail because this flag was not set and its
  // default is not valid.
  bool ValidateDefaultValue() const override { return false; }
  bool IsSpecifiedOnCommandLine() const override { return false; }
  bool ValidateInputValue(string_view) const override { return true; }
  void CheckDefaultValueParsingRoundtrip() const override {}
};

// Rows are brace-initialised by position, so the order of the fields is the order of the values in
// the tables. New fields belong at the end with a default, as the last two have, so that existing
// rows stay valid.
struct ParseCase {
  const char* what;
  std::vector<std::string> args;  // after the program name; {dir} is the case's directory
  // {dir} is replaced in the content too, which lets one flag file name another in the same
  // directory.
  std::vector<std::pair<std::string, std::string>> files;  // name in {dir}, content
  std::vector<std::pair<std::string, std::string>> env;    // FLAGS_ variables to set
  // Removed in the child after env has been applied, so that a variable inherited from the
  // surrounding environment cannot make an "absent variable" case find a value.
  std::vector<std::string> unset_env;
  // 0 is also the status when --version or --only_check_args ends the process. Those cases are
  // told apart by their output, which lacks the "positional:" line.
  int exit_status;       // 0: the parse returned
  std::string output;    // all of standard error, {dir} replaced, raw-log prefixes reduced
  OnUndefinedFlag on_undefined = OnUndefinedFlag::kUndefinedAbort;
  std::function<void()> before = nullptr;
};

// Reported after a returning parse: the positional arguments and the flags' text values.
constexpr const char* kShown[] = {"pt_x", "pt_y", "pt_a", "pt_n", "pt_b", "pt_s", "notrace_pt"};

// Flags are printed in the order of kShown, not in the order they were set: --pt_b=false --pt_x=1
// gives "pt_x=1 pt_b=false". An empty positional argument shows up as two spaces in a row, as in
// "prog a -  b".
void ShowResult(const std::vector<char*>& positional) {
  std::cerr << "positional:";
  for (char* arg : positional) std::cerr << " " << arg;
  std::cerr << "\nflags:";
  for (const char* name : kShown) {
    // The result is used without a null check, so each name in kShown must belong to a defined
    // flag.
    CommandLineFlag* flag = FindCommandLineFlag(name);
    // Asks whether the flag was set, not whether its value differs from the default: after
    // --nopt_b --pt_b the expected line has pt_b=true although true is the default.
    if (PrivateHandleAccessor::IsModified(*flag)) {
      std::cerr << " " << name << "=" << flag->CurrentValue();
    }
  }
  std::cerr << "\n";
}

// "[parse.cc : 123] RAW: text" becomes "RAW: text": line numbers are not the test's business.
std::string WithoutRawPrefix(const std::string& text) {
  // For "[parse.cc : 123] RAW: text" the search finds the closing bracket at 15 and the opening
  // one at 0; nothing is copied before it, and pos becomes 17, the "R" of "RAW: ". Text without
  // such a prefix is copied whole by the last append.
  std::string out;
  size_t pos = 0;
  for (size_t raw; (raw = text.find("] RAW: ", pos)) != std::string::npos;) {
    // Searching backwards from the closing bracket finds the start of this prefix, even if earlier
    // text holds brackets of its own.
    size_t open = text.rfind('[', raw);
    out.append(text, pos, open - pos);
    pos = raw + 2;  // keep "RAW: "
  }
  out.append(text, pos);
  return out;
}

// Cleans up before it checks anything about the child, so the temporary directory is removed even
// when the case fails.
void RunCase(const ParseCase& c) {
  CAPTURE(std::string(c.what));
  // mkdtemp writes the chosen name over the X's, so this must be a writable array and not a
  // pointer to a literal.
  char dir_template[] = "/tmp/parse_testXXXXXX";
  REQUIRE(mkdtemp(dir_template) != nullptr);
  const std::string dir = dir_template;
  // Takes its argument by value, so the const table rows keep their {dir}. The same expansion
  // serves arguments, file contents and expected output, which is how a random directory name can
  // be compared exactly.
  auto expand = [&](std::string s) {
    StrReplaceAll({{"{dir}", dir}}, &s);
    return s;
  };
  for (const auto& [name, content] : c.files) {
    // The temporary stream is destroyed at the end of the statement, which flushes and closes the
    // file before the child reads it.
    std::ofstream(dir + "/" + name) << expand(content);
  }

  testing::ChildResult r = testing::RunInChild([&] {
    for (const auto& [name, value] : c.env) setenv(name.c_str(), value.c_str(), 1);
    for (const auto& name : c.unset_env) unsetenv(name.c_str());
    // Has to run before the parse: the last environment case uses it to register a flag that the
    // parse must then reject.
    if (c.before) c.before();
    dup2(STDERR_FILENO, STDOUT_FILENO);  // help text goes to the captured stream
    std::vector<std::string> args = {"prog"};
    for (const std::string& a : c.args) args.push_back(expand(a));
    // The pointers are taken only once args is complete. A further push_back could reallocate the
    // vector and move the strings, leaving the pointers dangling.
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    std::vector<char*> positional =
        ParseCommandLineImpl(static_cast<int>(argv.size()), argv.data(),
                             UsageFlagsAction::kUsageHandle, c.on_undefined, std::cerr);
    // Reached only when the parse returns, so a "positional:" line in the output proves that it
    // did not end the process.
    ShowResult(positional);
    std::cerr.flush();
  });

  // rmdir removes only an empty directory, so the files go first; a case that created files beyond
  // those listed would leave the directory behind.
  for (const auto& [name, content] : c.files) unlink((dir + "/" + name).c_str());
  rmdir(dir.c_str());

  // Comes first because a child killed by a signal has no exit status worth comparing.
  REQUIRE(r.exited);
  EXPECT_EQ(r.exit_status, c.exit_status);
  EXPECT_EQ(WithoutRawPrefix(r.output), expand(c.output));
}

TEST_CASE("Arguments, values and negative forms (child processes)") {
  // Some failures print two errors: --pt_b= first reports the missing value, then the empty text
  // is also refused as a bool. --pt_s at the end prints only the first, because empty text is a
  // legal string. When the parse fails, no "positional:" line is expected.
  const ParseCase kCases[] = {
      {"one or two dashes, a value after = or in the next argument, and -- ends the flags",
       {"-pt_x=1", "--pt_y", "2", "--", "--pt_z"}, {}, {}, {}, 0,
       "positional: prog --pt_z\nflags: pt_x=1 pt_y=2\n"},
      {"positional arguments anywhere, and a lone dash is one",
       {"a", "--pt_x=5", "-", "", "b"}, {}, {}, {}, 0,
       "positional: prog a -  b\nflags: pt_x=5\n"},
      {"a value may hold further =", {"--pt_s=a=b"}, {}, {}, {}, 0,
       "positional: prog\nflags: pt_s=a=b\n"},
      {"an empty name after the dashes ends the flags too", {"--=x", "--pt_x=1"}, {}, {}, {}, 0,
       "positional: prog --pt_x=1\nflags:\n"},
      {"a bare bool flag is true", {"--nopt_b", "--pt_b"}, {}, {}, {}, 0,
       "positional: prog\nflags: pt_b=true\n"},
      {"its no-form is false", {"--nopt_b"}, {}, {}, {}, 0,
       "positional: prog\nflags: pt_b=false\n"},
      {"a bool flag takes a value after =", {"--pt_b=false"}, {}, {}, {}, 0,
       "positional: prog\nflags: pt_b=false\n"},
      {"a bool flag never takes the next argument", {"--nopt_b", "--pt_b", "false"}, {}, {},
       {}, 0, "positional: prog false\nflags: pt_b=true\n"},
      {"a bool flag with = and nothing after fails", {"--pt_b="}, {}, {}, {}, 1,
       "ERROR: Missing the value after assignment for the boolean flag 'pt_b'\n"
       "ERROR: Illegal value '' specified for flag 'pt_b'\n"},
      {"a no-form with a value fails", {"--nopt_b=true"}, {}, {}, {}, 1,
       "ERROR: Negative form with assignment is not valid for the boolean flag 'pt_b'\n"
       "ERROR: Illegal value '' specified for flag 'pt_b'\n"},
      {"a non-bool flag has no no-form", {"--notrace_pt=1", "--notrace_pt", "--nopt_x"}, {},
       {}, {}, 1,
       "ERROR: Negative form is not valid for the flag 'pt_x'\n"
       "ERROR: Illegal value '' specified for flag 'pt_x'\n"},
      {"a name with a leading no is looked up whole first", {"--notrace_pt"}, {}, {}, {}, 0,
       "positional: prog\nflags: notrace_pt=true\n"},
      {"a non-bool flag at the end lacks its value; a string flag becomes empty",
       {"--pt_s"}, {}, {}, {}, 1, "ERROR: Missing the value for the flag 'pt_s'\n"},
      {"an int flag at the end also reports the empty value", {"--pt_x"}, {}, {}, {}, 1,
       "ERROR: Missing the value for the flag 'pt_x'\n"
       "ERROR: Illegal value '' specified for flag 'pt_x'\n"},
      {"an illegal value", {"--pt_x=0x", "--pt_y=3"}, {}, {}, {}, 1,
       "ERROR: Illegal value '0x' specified for flag 'pt_x'\n"},
      {"a string flag followed by a flag name takes it, with a warning",
       {"--pt_s", "--pt_b"}, {}, {}, {}, 0,
       "RAW: Did you really mean to set flag 'pt_s' to the value '--pt_b'?\n"
       "positional: prog\nflags: pt_s=--pt_b\n"},
      {"also for a no-form, but not for an unknown name",
       {"--pt_s", "-nopt_b=1", "--pt_s", "--pt_unknown"}, {}, {}, {}, 0,
       "RAW: Did you really mean to set flag 'pt_s' to the value '-nopt_b=1'?\n"
       "positional: prog\nflags: pt_s=--pt_unknown\n"},
      {"a string flag may be set to the empty text", {"--pt_s="}, {}, {}, {}, 0,
       "positional: prog\nflags: pt_s=\n"},
      {"a retired flag is accepted and consumes its value", {"--pt_retired", "7", "pos"}, {},
       {}, {}, 0,
       "ERROR: Accessing retired flag 'pt_retired'\npositional: prog pos\nflags:\n"},
  };
  for (const ParseCase& c : kCases) RunCase(c);
}

TEST_CASE("Flag files (child processes)") {
  // Indentation is skipped when looking for the dash, but errors quote the line as written, hence
  // the two spaces before "b". After --pt_n the line "-5" passes because it starts with a dash,
  // while "2" after --pt_x does not. With f1 and f2, pt_a goes 1 then 2, and pt_y goes 1 then 3
  // from the command line. {dir}/./f must be recognised as {dir}/f, so comparing path texts would
  // not be enough to detect the cycle.
  const ParseCase kCases[] = {
      {"comments, empty lines and indentation",
       {"--flagfile={dir}/f"}, {{"f", "# comment\n\n  --pt_a=1\n"}}, {}, {}, 0,
       "positional: prog\nflags: pt_a=1\n"},
      {"a line without a dash fails the whole file",
       {"--flagfile={dir}/f"}, {{"f", "--pt_x=4\npt_a=1\n"}}, {}, {}, 1,
       "ERROR: Unexpected line in the flagfile {dir}/f: pt_a=1\n"},
      {"so does a value on the line after its flag",
       {"--flagfile={dir}/f"}, {{"f", "--pt_x\n2\n"}}, {}, {}, 1,
       "ERROR: Unexpected line in the flagfile {dir}/f: 2\n"},
      {"every bad line is reported", {"--flagfile={dir}/f"}, {{"f", "a\n--pt_x=1\n b \n"}}, {},
       {}, 1,
       "ERROR: Unexpected line in the flagfile {dir}/f: a\n"
       "ERROR: Unexpected line in the flagfile {dir}/f:  b \n"},
      {"a -- line stops reading and fails the file",
       {"--flagfile={dir}/f"}, {{"f", "--pt_x=1\n--\nnot read\n"}}, {}, {}, 1,
       "ERROR: Flagfile can't contain position arguments or --\n"},
      {"a value on the next line works when it starts with a dash",
       {"--flagfile={dir}/f"}, {{"f", "--pt_n\n-5\n"}}, {}, {}, 0,
       "positional: prog\nflags: pt_n=-5\n"},
      {"a lone dash or an empty name in a file is a positional argument there",
       {"--flagfile={dir}/f", "--pt_y=2"}, {{"f", "-\n--pt_x=1\n--=3\n"}}, {}, {}, 1,
       "ERROR: Flagfile cannot contain positional argument\n"
       "ERROR: Flagfile cannot contain positional argument\n"},
      {"a missing file", {"--flagfile={dir}/none"}, {}, {}, {}, 1,
       "ERROR: Can't open flagfile {dir}/none\n"},
      {"several files are read in order, all before the rest of the command line",
       {"--flagfile={dir}/f1,{dir}/f2", "--pt_y=3"},
       {{"f1", "--pt_a=1\n--pt_y=1\n"}, {"f2", "--pt_a=2\n--pt_x=2\n"}}, {}, {}, 0,
       "positional: prog\nflags: pt_x=2 pt_y=3 pt_a=2\n"},
      {"later settings win", {"--pt_a=1", "--flagfile={dir}/f", "--pt_a=3"},
       {{"f", "--pt_a=2\n"}}, {}, {}, 0, "positional: prog\nflags: pt_a=3\n"},
      {"the file's setting wins over an earlier one", {"--pt_a=1", "--flagfile={dir}/f"},
       {{"f", "--pt_a=2\n"}}, {}, {}, 0, "positional: prog\nflags: pt_a=2\n"},
      {"files named in files are read too", {"--flagfile={dir}/f"},
       {{"f", "--flagfile={dir}/g\n--pt_x=1\n"}, {"g", "--pt_y=2\n"}}, {}, {}, 0,
       "positional: prog\nflags: pt_x=1 pt_y=2\n"},
      {"a file that names itself is refused, not read forever", {"--flagfile={dir}/f"},
       {{"f", "--pt_x=1\n--flagfile={dir}/f\n"}}, {}, {}, 1,
       "ERROR: Flagfile {dir}/f is already being read: a flagfile must not name itself, "
       "directly or through other flagfiles\n"},
      {"so is a cycle through another file", {"--flagfile={dir}/f"},
       {{"f", "--flagfile={dir}/g\n"}, {"g", "--pt_y=2\n--flagfile={dir}/./f\n"}}, {},
       {}, 1,
       "ERROR: Flagfile {dir}/./f is already being read: a flagfile must not name "
       "itself, directly or through other flagfiles\n"},
      {"a file read to its end may be read again", {"--flagfile={dir}/f", "--flagfile={dir}/f"},
       {{"f", "--pt_n=3\n"}}, {}, {}, 0, "positional: prog\nflags: pt_n=3\n"},
  };
  for (const ParseCase& c : kCases) RunCase(c);
}

TEST_CASE("The environment and undefined names (child processes)") {
  // A variable set to empty text counts as present, so FLAGS_pt_s="" sets pt_s to "". One
  // --undefok=foo covers both --foo and --nofoo=1 although it comes last, so unknown names can be
  // judged only after all arguments are read. The registered UnvalidatedFlag is allocated and not
  // freed, as it must outlive its registration.
  const ParseCase kCases[] = {
      {"--fromenv sets from FLAGS_ variables", {"--fromenv=pt_x,pt_s"},
       {}, {{"FLAGS_pt_x", "5"}, {"FLAGS_pt_s", ""}}, {}, 0,
       "positional: prog\nflags: pt_x=5 pt_s=\n"},
      {"--fromenv fails on an absent variable", {"--fromenv=pt_x"}, {}, {}, {"FLAGS_pt_x"}, 1,
       "ERROR: FLAGS_pt_x not found in environment\n"},
      {"--tryfromenv skips an absent variable", {"--tryfromenv=pt_x,pt_y"}, {},
       {{"FLAGS_pt_y", "4"}}, {"FLAGS_pt_x"}, 0, "positional: prog\nflags: pt_y=4\n"},
      {"--fromenv may not name itself", {"--fromenv=fromenv"}, {}, {}, {}, 1,
       "ERROR: Infinite recursion on flag fromenv\n"},
      {"an unknown flag ends the process after the report, with a hint",
       {"--pt_xx=1", "--pt_yy"}, {}, {}, {}, 1,
       "ERROR: Unknown command line flag 'pt_xx'. Did you mean: pt_x ?\n"
       "ERROR: Unknown command line flag 'pt_yy'. Did you mean: pt_y ?\n"},
      {"a bool flag is also offered in its no-form", {"--nopt_bb"}, {}, {}, {}, 1,
       "ERROR: Unknown command line flag 'nopt_bb'. Did you mean: nopt_b ?\n"},
      {"--undefok names may come after them", {"--foo", "--nofoo=1", "--undefok=foo"}, {}, {},
       {}, 0, "positional: prog\nflags:\n"},
      {"--undefok entries are offered as hints", {"--fooo", "--undefok=foo,bar"}, {}, {}, {},
       1, "ERROR: Unknown command line flag 'fooo'. Did you mean: foo (undefok) ?\n"},
      {"an unknown flag from a file gets no hint and does not end the process",
       {"--flagfile={dir}/f"}, {{"f", "--pt_xx=1\n"}}, {}, {}, 0,
       "ERROR: Unknown command line flag 'pt_xx'\npositional: prog\nflags:\n"},
      {"reported only, by request", {"--pt_xx=1", "--pt_y=2"}, {}, {}, {}, 0,
       "ERROR: Unknown command line flag 'pt_xx'. Did you mean: pt_x ?\n"
       "positional: prog\nflags: pt_y=2\n",
       OnUndefinedFlag::kUndefinedReport},
      {"or ignored", {"--pt_xx=1"}, {}, {}, {}, 0, "positional: prog\nflags:\n",
       OnUndefinedFlag::kUndefinedIgnore},
      {"a name that begins with help but is no help flag is unknown", {"--helpme"}, {}, {}, {},
       1, "ERROR: Unknown command line flag 'helpme'\n"},
      {"--version prints the program name and ends the process", {"--version", "--pt_x=1"}, {},
       {}, {}, 0, "prog\n"},
      {"--only_check_args ends the process after a good parse", {"--only_check_args"}, {}, {},
       {}, 0, ""},
      {"an old-style flag whose default fails validation fails both passes", {}, {}, {}, {}, 1,
       "ERROR: Flag pt_must_set must be set on the commandline (default value fails "
       "validation)\n"
       "ERROR: Flag pt_must_set must be set on the commandline (default value fails "
       "validation)\n",
       OnUndefinedFlag::kUndefinedAbort,
       [] { RegisterCommandLineFlag(*new UnvalidatedFlag, nullptr); }},
  };
  for (const ParseCase& c : kCases) RunCase(c);
}

TEST_CASE("The special flags after a parse (child process)") {
  // Calls RunInChild directly because ShowResult does not print the special flags.
  testing::ChildResult r = testing::RunInChild([] {
    std::vector<std::string> args = {"prog", "--flagfile=/dev/null,/dev/null",
                                     "--tryfromenv=pt_x", "--undefok=zz"};
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    ParseCommandLineImpl(static_cast<int>(argv.size()), argv.data(),
                         UsageFlagsAction::kUsageHandle, OnUndefinedFlag::kUndefinedAbort,
                         std::cerr);
    std::cerr << FindCommandLineFlag("flagfile")->CurrentValue() << "|"
              << FindCommandLineFlag("tryfromenv")->CurrentValue() << "|"
              << FindCommandLineFlag("undefok")->CurrentValue() << "\n";
  });
  REQUIRE(r.exited);
  EXPECT_EQ(r.exit_status, 0);
  // flagfile and undefok still hold the text they were given, while tryfromenv is empty again
  // after the parse. Naming /dev/null twice is no cycle, as the first reading has ended before the
  // second starts.
  EXPECT_EQ(r.output, "/dev/null,/dev/null||zz\n");
}

TEST_CASE("WasPresentOnCommandLine tells flags given from flags set otherwise (child process)") {
  testing::ChildResult r = testing::RunInChild([] {
    std::vector<std::string> args = {"prog", "--pt_x=1", "--pt_x=2", "--nopt_b"};
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    // Sets pt_y from code, so it has a new value but must still be reported as not given on the
    // command line.
    SetFlag(&FLAGS_pt_y, 5);
    ParseCommandLineImpl(static_cast<int>(argv.size()), argv.data(),
                         UsageFlagsAction::kUsageHandle, OnUndefinedFlag::kUndefinedAbort,
                         std::cerr);
    // pt_x was given twice and pt_b only in its no-form; both count as present. An undefined name
    // gives 0 and is not an error.
    for (const char* name : {"pt_x", "pt_b", "pt_y", "pt_a", "no_such"}) {
      std::cerr << name << "=" << WasPresentOnCommandLine(name) << " ";
    }
  });
  REQUIRE(r.exited);
  EXPECT_EQ(r.output, "pt_x=1 pt_b=1 pt_y=0 pt_a=0 no_such=0 ");
}

TEST_CASE("Calls the parser does not allow are fatal (child process)") {
  // The check fires only if no parse has happened yet, so no test may run the parser in the test
  // process itself.
  testing::ChildResult before = testing::RunInChild([] { WasPresentOnCommandLine("pt_x"); });
  EXPECT(before.Aborted());
  // Searches for a part of the output, because the fatal message may carry other text such as a
  // source position.
  EXPECT_NE(before.output.find("Check specified_flags != nullptr failed: ParseCommandLine is "
                               "not invoked yet"),
            std::string::npos);

  testing::ChildResult no_args = testing::RunInChild([] {
    char* argv[] = {nullptr};
    ParseCommandLineImpl(0, argv, UsageFlagsAction::kUsageHandle,
                         OnUndefinedFlag::kUndefinedAbort, std::cerr);
  });
  EXPECT(no_args.Aborted());
  EXPECT_NE(no_args.output.find("Check argc > 0 failed: Missing argv[0]"), std::string::npos);
}

TEST_CASE("Misspelling hints keep only the closest names") {
  // Every pt_ flag with a one-letter name is one edit away from pt_z; the no-forms and longer
  // names are further.
  std::vector<std::string> hints = GetMisspellingHints("pt_z");
  // Sorted so that the test does not depend on the order in which the hints are collected.
  std::sort(hints.begin(), hints.end());
  EXPECT_EQ(hints, (std::vector<std::string>{"pt_a", "pt_b", "pt_n", "pt_s", "pt_x", "pt_y"}));
  // Dropping the q gives pt_x in one edit, whereas pt_a and the others need two, so a single name
  // remains.
  EXPECT_EQ(GetMisspellingHints("pt_xq"), std::vector<std::string>{"pt_x"});
  // Some name is always the nearest, so an empty result shows that there is also a limit on how
  // far a hint may be.
  EXPECT(GetMisspellingHints("completely_unrelated_name").empty());
}

}  // namespace
}  // namespace flags_internal
}  // namespace core
