// Packed programs run as a user runs real applications: a static initialiser that throws, closed
// standard descriptors, a damaged appended archive, a log directory that cannot be written.
#include <fstream>
#include <string>

#include "testing/test.h"
#include "zuraradi/java/launcher/e2e_test_util.h"

namespace {

#if !defined(__SANITIZE_THREAD__)

using zuraradi_java_launcher::e2e::Contains;
using zuraradi_java_launcher::e2e::kApps;
using zuraradi_java_launcher::e2e::kStay;
using zuraradi_java_launcher::e2e::LogsContain;
using zuraradi_java_launcher::e2e::ReadFile;
using zuraradi_java_launcher::e2e::Run;
using zuraradi_java_launcher::e2e::RunCommand;
using zuraradi_java_launcher::e2e::ScratchDir;
using zuraradi_java_launcher::e2e::WriteExecutable;

// Looks for traces of a crash in the captured output, since an exit status of 1 alone would not
// tell an orderly error report from a failed check.
void ExpectNoCrashSigns(const Run& run) {
  for (const char* sign : {"Check failed", "Check failure", "*** SIG", "hs_err", "Sanitizer"}) {
    CAPTURE(sign);
    EXPECT_FALSE(Contains(run.output, sign));
  }
}

// The three text checks work together: the exception must be reported, its cause must be kept, and
// the main method must not have started after the initialiser failed.
TEST_CASE("end to end: a static initialiser that throws is reported like java does, status 1") {
  const Run run = RunCommand(kApps + "/thrower" + kStay +
                             "--jar_main_class=com.vornel.launchertest.BadInitialiser run");
  CAPTURE(run.output);
  ExpectNoCrashSigns(run);
  EXPECT_EQ(run.status, 1);
  EXPECT(Contains(run.output,
                  "Exception in thread \"main\" java.lang.ExceptionInInitializerError\n"));
  EXPECT(Contains(run.output, "Caused by: java.lang.IllegalStateException: thrown by the static "
                              "initialiser\n"));
  EXPECT_FALSE(Contains(run.output, "main ran"));
}

// A newly opened file gets the lowest free descriptor, so with 1 or 2 closed a log file could take
// that number and receive what the program prints. The third case closes 0 as well, which shifts
// the numbers that later opens receive.
TEST_CASE("end to end: with standard descriptors closed, no output lands in a log file") {
  const std::string printer =
      kApps + "/thrower" + kStay + "--jar_main_class=com.vornel.launchertest.Printer run";
  struct Case {
    const char* redirections;
    const char* printed;  // what the run's captured output still shows
    const char* lost;     // what went to a closed descriptor
  };
  const Case cases[] = {
      {" >&-", "line on stderr\n", "line on stdout"},
      {" 2>&-", "line on stdout\n", "line on stderr"},
      {" <&- 2>&-", "line on stdout\n", "line on stderr"},
  };
  for (const Case& c : cases) {
    CAPTURE(c.redirections);
    const Run run = RunCommand(printer + c.redirections);
    CAPTURE(run.output);
    EXPECT_EQ(run.status, 0);
    EXPECT(Contains(run.output, c.printed));
    EXPECT_FALSE(Contains(run.output, c.lost));
    // Without at least one log the search below would pass for want of anything to search.
    REQUIRE_FALSE(run.logs.empty());
    // "line on std" is the shared beginning of both printed lines, so one search covers stdout and
    // stderr.
    EXPECT_FALSE(LogsContain(run, "", "line on std"));
  }
}

TEST_CASE("end to end: a damaged, foreign or missing appended archive is named as such") {
  const ScratchDir dir;
  const std::string launcher = ReadFile(kApps + "/../java_launcher");
  const std::string hello = ReadFile(kApps + "/hello");
  // Guarantees that cutting 200 bytes leaves the launcher whole and some archive bytes behind it,
  // so the cut cases test a damaged archive and not a damaged executable. A zip file's directory
  // sits at its end, so the cut removes what a reader needs first.
  REQUIRE(hello.size() > launcher.size() + 200);
  struct Case {
    const char* name;
    std::string contents;
    const char* arguments;
  };
  // The cases vary the arguments too, because a bad archive must be named with the word run and
  // without it. The overwritten file keeps the exact size of the good one, so its length gives
  // nothing away.
  const Case cases[] = {
      {"cut", hello.substr(0, hello.size() - 200), " run"},
      {"cut_no_run", hello.substr(0, hello.size() - 200), " a b"},
      {"overwritten", launcher + std::string(hello.size() - launcher.size(), 'x'), " run a"},
      {"text", launcher + "not a zip archive\n", " run"},
      {"missing", launcher, " run a"},
  };
  for (const Case& c : cases) {
    CAPTURE(c.name);
    const std::string path = dir.path() + "/" + c.name;
    WriteExecutable(path, c.contents);
    const Run run = RunCommand(path + kStay + c.arguments);
    CAPTURE(run.output);
    ExpectNoCrashSigns(run);
    EXPECT_EQ(run.status, 1);
    EXPECT(Contains(run.output,
                    "The Java application archive appended to " + path + " is missing or corrupt"));
    // The archive must be blamed itself, not a main class that could not be found as a
    // consequence.
    EXPECT_FALSE(Contains(run.output, "main class"));
  }
  // The launcher alone still runs a class path and a class name.
  const Run classic = RunCommand(kApps + "/../java_launcher" + kStay + "-cp " + kApps +
                                 "/hello.jar com.vornel.examples.hello.Hello Ada");
  CAPTURE(classic.output);
  EXPECT_EQ(classic.status, 0);
  EXPECT(Contains(classic.output, "Hello, Ada!\n"));
}

TEST_CASE("end to end: a log directory that cannot be written is told of once") {
  const ScratchDir dir;
  // A regular file where the directory should be: no log file opens beneath it, also for root.
  const std::string not_a_dir = dir.path() + "/file";
  // The temporary stream is closed at the end of this statement, so the file exists before the
  // program starts.
  std::ofstream(not_a_dir) << "x";
  const Run run = RunCommand("VORNEL_LOG_DIR='" + not_a_dir + "' " + kApps + "/printargs" + kStay +
                             "run a");
  CAPTURE(run.output);
  EXPECT_EQ(run.status, 0);
  EXPECT(Contains(run.output, "[a]\n"));
  size_t told = 0;
  // Counts the matches by restarting one character past each hit; exactly one is expected, so both
  // silence and a repeated complaint fail the test.
  for (size_t at = 0; (at = run.output.find("Could not open", at)) != std::string::npos; ++at) {
    ++told;
  }
  EXPECT_EQ(told, 1u);
}

#endif  // !defined(__SANITIZE_THREAD__)

}  // namespace
