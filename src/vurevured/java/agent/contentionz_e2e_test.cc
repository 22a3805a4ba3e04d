// The packed launcher's agent on a program whose threads contend for locks, and its object
// histogram against the JDK's own (child processes, each with its JVM).
#include <dirent.h>

#include <cstdint>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "testing/test.h"
#include "vurevured/profiles/testing/pprof_raw.h"
#include "zuraradi/java/launcher/e2e_test_util.h"

namespace vurevured_java_agent {
namespace {

using vurevured::profiles_testing::PprofRaw;
using vurevured::profiles_testing::PprofRawSample;
using zuraradi_java_launcher::e2e::Contains;
using zuraradi_java_launcher::e2e::Run;
using zuraradi_java_launcher::e2e::RunCommand;
using zuraradi_java_launcher::e2e::ScratchDir;

const std::string kContendedApp = std::string(VORNEL_E2E_DIR) + "/contended";

// Whether `frame` (a location's text) is the method `name` (class and method, dotted).
bool FrameIsMethod(const std::string& frame, const std::string& name) {
  return frame.rfind(name + "(", 0) == 0;
}

// The contention profiles written at exit into `dir`.
std::vector<std::string> ContentionDumps(const std::string& dir) {
  std::vector<std::string> dumps;
  DIR* d = opendir(dir.c_str());
  REQUIRE(d != nullptr);
  while (dirent* e = readdir(d)) {
    if (std::string(e->d_name).rfind("contentionz-", 0) == 0) dumps.push_back(dir + "/" + e->d_name);
  }
  closedir(d);
  return dumps;
}

TEST_CASE("packed program (JVM): contention profile of a synchronized block and an instrumented "
          "ReentrantLock, the total, a plain Object.wait and a reset") {
  const ScratchDir dir;
  const std::string profile = dir.path() + "/contention.pb";
  const std::string after_reset = dir.path() + "/after_reset.pb";
  const Run run = RunCommand("'" + kContendedApp +
                             "' --uid= --java_agent_launcher_flags=dump_contentionz_on_exit,"
                             "file_location:" + dir.path() + " run profile '" + profile + "' '" +
                             after_reset + "'");
  CAPTURE(run.output);
  REQUIRE_EQ(run.status, 0);
  EXPECT(Contains(run.output, "total grew true\n"));
  // The plain wait lasts 2 s; measured, it would add at least that (the JVM's own threads may add
  // some contention of their own meanwhile on a busy machine).
  std::smatch m;
  REQUIRE(std::regex_search(run.output, m, std::regex("plain wait added (-?[0-9]+)\n")));
  EXPECT_LT(std::stoll(m[1]), 2'000'000'000);
  EXPECT(Contains(run.output, "export 0\nreset 0\nexport 0\n"));

  const PprofRaw raw = vurevured::profiles_testing::ReadPprofRaw(profile);
  CAPTURE(raw.text);
  EXPECT(Contains(raw.text, "PeriodType: delay microseconds\nPeriod: 1\n"));
  int64_t critical = 0;
  int64_t locked = 0;
  for (const PprofRawSample& sample : raw.samples) {
    REQUIRE_EQ(sample.values.size(), 2u);
    REQUIRE_FALSE(sample.frames.empty());
    EXPECT_GT(sample.values[0], 0);
    // No frame of the parking and queueing machinery is left on top of a trace.
    for (const char* cut : {"jdk.internal.misc.Unsafe.", "java.util.concurrent.locks."}) {
      EXPECT_NE(sample.frames[0].rfind(cut, 0), 0u);
    }
    if (FrameIsMethod(sample.frames[0], "com.vornel.agenttest.Contended.critical")) {
      critical += sample.values[0];
    }
    // The instrumentation reports the lock's wait from its own native frame.
    if (sample.frames.size() > 1 &&
        FrameIsMethod(sample.frames[0],
                      "com.vornel.monitoring.runtime.instrumentation.LockInstrumenter."
                      "onMonitorContendedEntered") &&
        FrameIsMethod(sample.frames[1], "com.vornel.agenttest.Contended.locked")) {
      locked += sample.values[0];
    }
  }
  EXPECT_GT(critical, 0);
  EXPECT_GT(locked, 0);

  const PprofRaw empty = vurevured::profiles_testing::ReadPprofRaw(after_reset);
  CAPTURE(empty.text);
  EXPECT(empty.samples.empty());

  // The option asked for the contention profile at exit: one file, a profile the reader opens.
  const std::vector<std::string> dumps = ContentionDumps(dir.path());
  REQUIRE_EQ(dumps.size(), 1u);
  const PprofRaw on_exit = vurevured::profiles_testing::ReadPprofRaw(dumps[0]);
  CAPTURE(on_exit.text);
  EXPECT(Contains(on_exit.text, "PeriodType: delay microseconds\n"));
}

TEST_CASE("packed program (JVM): the contention profile written at System.exit finds the "
          "runtime's classes") {
  // The dump runs on the exiting thread under java.lang.Shutdown, whose loader is the boot
  // loader: a lookup of the runtime's version class there failed, with a NoClassDefFoundError on
  // standard error for every trace of four frames or more, and the parking frames stayed on top.
  const ScratchDir dir;
  const Run run = RunCommand("'" + kContendedApp +
                             "' --uid= --java_agent_launcher_flags=dump_contentionz_on_exit,"
                             "file_location:" + dir.path() + " run exit");
  CAPTURE(run.output);
  REQUIRE_EQ(run.status, 0);
  EXPECT_FALSE(Contains(run.output, "NoClassDefFoundError"));
  EXPECT_FALSE(Contains(run.output, "FindClass("));
  const std::vector<std::string> dumps = ContentionDumps(dir.path());
  REQUIRE_EQ(dumps.size(), 1u);
  const PprofRaw raw = vurevured::profiles_testing::ReadPprofRaw(dumps[0]);
  CAPTURE(raw.text);
  bool locked = false;
  for (const PprofRawSample& sample : raw.samples) {
    for (const std::string& frame : sample.frames) {
      if (FrameIsMethod(frame, "com.vornel.agenttest.Contended.locked")) locked = true;
    }
  }
  EXPECT(locked);
}

TEST_CASE("packed program (JVM): the object histogram counts as the JDK's class histogram does") {
  const Run run = RunCommand("'" + kContendedApp +
                             "' --uid= --java_agent_launcher_flags=heapz:tlab -Xcheck:jni run "
                             "histogram");
  CAPTURE(run.output);
  REQUIRE_EQ(run.status, 0);
  // A reference per loaded class, and JNI's checks find no frame past its room.
  EXPECT_EQ(run.output.find("JNI local refs"), std::string::npos);
  REQUIRE(Contains(run.output, "jcmd status 0 kept 12345\n"));
  const size_t begin = run.output.find("BEGIN HISTOGRAM\nClassCount=");
  const size_t end = run.output.find("END HISTOGRAM\n");
  REQUIRE(begin != std::string::npos);
  REQUIRE(end != std::string::npos);
  std::istringstream lines(run.output.substr(begin, end - begin));
  std::string line;
  std::getline(lines, line);  // BEGIN HISTOGRAM
  std::getline(lines, line);
  const int class_count = std::stoi(line.substr(line.find('=') + 1));
  std::getline(lines, line);
  EXPECT_EQ(line, "Classname:count:size");
  int class_lines = 0;
  int empty_classes = 0;
  std::map<std::string, std::pair<int64_t, int64_t>> counted;  // signature: count, size
  const std::regex row("^(\\S+) : ([0-9]+) : ([0-9]+)$");
  while (std::getline(lines, line)) {
    std::smatch m;
    CAPTURE(line);
    REQUIRE(std::regex_match(line, m, row));
    ++class_lines;
    counted[m[1]] = {std::stoll(m[2]), std::stoll(m[3])};
    if (m[2] == "0") {
      EXPECT_EQ(m[3], "0");
      ++empty_classes;
    }
  }
  EXPECT_EQ(class_count, class_lines);
  EXPECT_GT(empty_classes, 0);  // loaded classes without instances still have their line

  // jcmd's row: "  rank:  instances  bytes  class name".
  std::smatch jdk;
  REQUIRE(std::regex_search(
      run.output, jdk,
      std::regex("\\s+[0-9]+:\\s+([0-9]+)\\s+([0-9]+)\\s+com\\.vornel\\.agenttest\\."
                 "Contended\\$HistogramProbe\\s*\n")));
  const auto probe = counted["Lcom/vornel/agenttest/Contended$HistogramProbe;"];
  EXPECT_EQ(probe.first, 12345);
  EXPECT_EQ(probe.first, std::stoll(jdk[1]));
  EXPECT_EQ(probe.second, std::stoll(jdk[2]));
}

TEST_CASE("packed program (JVM): the loaded-class lists with every allocation sampled draw no "
          "JNI warning") {
  // Each list's array is allocated while the native holds a reference per loaded class; the
  // sample's callback inside that allocation counted them against its own room under JNI's checks.
  const Run run = RunCommand("'" + kContendedApp +
                             "' --uid= --java_agent_launcher_flags=heapz:tlab,sampling:1 "
                             "-Xcheck:jni run classes");
  CAPTURE(run.output);
  REQUIRE_EQ(run.status, 0);
  EXPECT(Contains(run.output, "classes found true\n"));
  EXPECT_EQ(run.output.find("WARNING"), std::string::npos);
}

TEST_CASE("packed program (JVM): object histograms taken at once each count every object") {
  // Each histogram tags the classes under the agent's lock; one that untagged them after letting
  // go of it cleared the tags of the next, which then counted none of those classes' objects.
  const Run run = RunCommand("'" + kContendedApp +
                             "' --uid= --java_agent_launcher_flags=heapz:tlab run histograms 4 25");
  CAPTURE(run.output);
  REQUIRE_EQ(run.status, 0);
  EXPECT(Contains(run.output, "histograms wrong 0 of 100\n"));
}

}  // namespace
}  // namespace vurevured_java_agent
