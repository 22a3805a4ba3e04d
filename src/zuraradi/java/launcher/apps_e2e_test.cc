// Packed programs run as a user runs real applications: a static initialiser that throws, closed
// standard descriptors, a damaged appended archive, a log directory that cannot be written. Each
// run writes its log files into a directory of its own that the test removes.
#include <dirent.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "testing/test.h"
#include "zuraradi/java/launcher/e2e_test_util.h"

namespace {

#if !defined(__SANITIZE_THREAD__)

using zuraradi_java_launcher::e2e::Contains;
using zuraradi_java_launcher::e2e::Run;
using zuraradi_java_launcher::e2e::RunCommand;

const std::string kApps = VORNEL_E2E_DIR;
// Stay the current user: the tests run as whoever runs them.
const std::string kStay = " --uid= ";

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream out;
  out << in.rdbuf();
  return out.str();
}

// A directory of the test's own beside the packed programs, removed with its contents.
class ScratchDir {
 public:
  ScratchDir() {
    std::string pattern = kApps + "/scratch_XXXXXX";
    REQUIRE(mkdtemp(pattern.data()) != nullptr);
    path_ = pattern;
  }
  ~ScratchDir() { system(("rm -rf '" + path_ + "'").c_str()); }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  const std::string& path() const { return path_; }

  // The contents of the regular files in the directory, concatenated.
  std::string FileContents() const {
    std::string all;
    DIR* dir = opendir(path_.c_str());
    REQUIRE(dir != nullptr);
    while (const dirent* entry = readdir(dir)) {
      const std::string file = path_ + "/" + entry->d_name;
      struct stat st;
      if (lstat(file.c_str(), &st) == 0 && S_ISREG(st.st_mode)) all += ReadFile(file);
    }
    closedir(dir);
    return all;
  }

 private:
  std::string path_;
};

// `command` with its log files going to `logs`.
std::string LoggingTo(const ScratchDir& logs, const std::string& command) {
  return "VORNEL_LOG_DIR='" + logs.path() + "' " + command;
}

void ExpectNoCrashReport(const Run& run) {
  for (const char* sign : {"Check failed", "Check failure", "*** SIG", "hs_err", "Sanitizer"}) {
    CAPTURE(sign);
    EXPECT_FALSE(Contains(run.output, sign));
  }
}

TEST_CASE("end to end: a static initialiser that throws is reported like java does, status 1") {
  const ScratchDir logs;
  const Run run = RunCommand(LoggingTo(logs, kApps + "/thrower" + kStay +
                                                 "--jar_main_class=com.vornel.launchertest."
                                                 "BadInitialiser run"));
  CAPTURE(run.output);
  ExpectNoCrashReport(run);
  EXPECT_EQ(run.status, 1);
  EXPECT(Contains(run.output,
                  "Exception in thread \"main\" java.lang.ExceptionInInitializerError\n"));
  EXPECT(Contains(run.output, "Caused by: java.lang.IllegalStateException: thrown by the static "
                              "initialiser\n"));
  EXPECT_FALSE(Contains(run.output, "main ran"));
}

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
    const ScratchDir logs;
    const Run run = RunCommand(LoggingTo(logs, printer + c.redirections));
    CAPTURE(run.output);
    EXPECT_EQ(run.status, 0);
    EXPECT(Contains(run.output, c.printed));
    EXPECT_FALSE(Contains(run.output, c.lost));
    const std::string logged = logs.FileContents();
    CAPTURE(logged);
    EXPECT_FALSE(Contains(logged, "line on std"));
  }
}

TEST_CASE("end to end: a damaged, foreign or missing appended archive is named as such") {
  const ScratchDir dir;
  const ScratchDir logs;
  const std::string launcher = ReadFile(kApps + "/../java_launcher");
  const std::string hello = ReadFile(kApps + "/hello");
  REQUIRE(hello.size() > launcher.size() + 200);
  struct Case {
    const char* name;
    std::string contents;
    const char* arguments;
  };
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
    std::ofstream(path, std::ios::binary) << c.contents;
    REQUIRE(chmod(path.c_str(), 0755) == 0);
    const Run run = RunCommand(LoggingTo(logs, path + kStay + c.arguments));
    CAPTURE(run.output);
    ExpectNoCrashReport(run);
    EXPECT_EQ(run.status, 1);
    EXPECT(Contains(run.output,
                    "The Java application archive appended to " + path + " is missing or corrupt"));
    EXPECT_FALSE(Contains(run.output, "main class"));
  }
  // The launcher alone still runs a class path and a class name.
  const Run classic =
      RunCommand(LoggingTo(logs, kApps + "/../java_launcher" + kStay + "-cp " + kApps +
                                     "/hello.jar com.vornel.examples.hello.Hello Ada"));
  CAPTURE(classic.output);
  EXPECT_EQ(classic.status, 0);
  EXPECT(Contains(classic.output, "Hello, Ada!\n"));
}

TEST_CASE("end to end: a log directory that cannot be written is told of once") {
  const ScratchDir dir;
  // A regular file where the directory should be: no log file opens beneath it, also for root.
  const std::string not_a_dir = dir.path() + "/file";
  std::ofstream(not_a_dir) << "x";
  const Run run = RunCommand("VORNEL_LOG_DIR='" + not_a_dir + "' " + kApps + "/printargs" + kStay +
                             "run a");
  CAPTURE(run.output);
  EXPECT_EQ(run.status, 0);
  EXPECT(Contains(run.output, "[a]\n"));
  size_t told = 0;
  for (size_t at = 0; (at = run.output.find("Could not open", at)) != std::string::npos; ++at) {
    ++told;
  }
  EXPECT_EQ(told, 1u);
}

#endif  // !defined(__SANITIZE_THREAD__)

}  // namespace
