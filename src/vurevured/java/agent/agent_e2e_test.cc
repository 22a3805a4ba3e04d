// The packed launcher carries the agent: the JVM loads it from the executable.
#include <dirent.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <fstream>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "testing/test.h"
#include "vurevured/profiles/proto/profile.msg.h"
#include "vurevured/profiles/testing/pprof_top.h"
#include "zuraradi/java/launcher/e2e_test_util.h"

namespace vurevured_java_agent {
namespace {

using zuraradi_java_launcher::e2e::Contains;
using zuraradi_java_launcher::e2e::LogsContain;
using zuraradi_java_launcher::e2e::Run;
using zuraradi_java_launcher::e2e::ReadFile;
using zuraradi_java_launcher::e2e::RunCommand;
using zuraradi_java_launcher::e2e::ScratchDir;

const std::string kApp = std::string(VORNEL_E2E_DIR) + "/agent_check";
const std::string kHotLoop = std::string(VORNEL_E2E_DIR) + "/hot_loop";

// The process id the program printed first.
std::string PrintedPid(const std::string& output) {
  std::smatch m;
  REQUIRE(std::regex_search(output, m, std::regex("pid ([0-9]+)\n")));
  return m[1];
}

size_t Count(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

TEST_CASE("packed program: the agent loads with the launcher's option text and announces itself") {
  const Run run =
      RunCommand("'" + kApp + "' --uid= --java_agent_launcher_flags=dump_full_options run");
  CAPTURE(run.output);
  EXPECT_EQ(run.status, 0);
  EXPECT(Contains(run.output, "agent present\n"));
  EXPECT(LogsContain(run, "INFO", "PersistentData Options:"));
  EXPECT(LogsContain(run, "INFO", "\tDumping File Location: \n"));
}

TEST_CASE("packed program: without the agent the presence class is missing") {
  const Run run = RunCommand("'" + kApp + "' --uid= --java_agent_in_launcher=false run");
  CAPTURE(run.output);
  EXPECT_EQ(run.status, 0);
  EXPECT(Contains(run.output, "agent absent\n"));
  EXPECT_FALSE(LogsContain(run, "INFO", "PersistentData Options:"));
}

TEST_CASE("packed program: perf names the hot Java method from the agent's perf map") {
  const ScratchDir dir;
  const std::string data = dir.path() + "/perf.data";
  const Run run = RunCommand("perf record -q -e cpu-clock -o '" + data + "' -- '" + kHotLoop +
                             "' --uid= --java_agent_launcher_flags=+perf_map run spin");
  CAPTURE(run.output);
  REQUIRE_EQ(run.status, 0);
  const std::string map_path = "/tmp/perf-" + PrintedPid(run.output) + ".map";
  const std::string map = ReadFile(map_path);
  const Run report = RunCommand("perf report -q -i '" + data + "' --stdio --sort sym");
  unlink(map_path.c_str());
  CAPTURE(report.output);
  EXPECT(Contains(map, " com.vornel.agenttest.HotLoop.spin\n"));
  std::istringstream lines(map);
  std::string line;
  int count = 0;
  const std::regex format("^[0-9a-f]+ [0-9a-f]+ \\S+\\.\\S+$");
  while (std::getline(lines, line)) {
    CAPTURE(line);
    EXPECT(std::regex_match(line, format));
    ++count;
  }
  EXPECT_GT(count, 0);
  EXPECT(Contains(report.output, "com.vornel.agenttest.HotLoop.spin"));
}

TEST_CASE("packed program: doSigQuits0 dumps the threads every second until stopSigQuits0") {
  const Run run = RunCommand("'" + kHotLoop + "' --uid= run sigquits");
  CAPTURE(run.output);
  REQUIRE_EQ(run.status, 0);
  const size_t stopped = run.output.find("stopped\n");
  REQUIRE(stopped != std::string::npos);
  // About one dump a second for 3.5 seconds; the second start changed nothing; none after the stop.
  const size_t before = Count(run.output.substr(0, stopped), "Full thread dump");
  EXPECT_GE(before, 2u);
  EXPECT_LE(before, 4u);
  EXPECT_EQ(Count(run.output.substr(stopped), "Full thread dump"), 0u);
  EXPECT(Contains(run.output, "done\n"));
}

// The files of `dir` whose names start with `prefix`.
std::vector<std::string> FilesStartingWith(const std::string& dir, const std::string& prefix) {
  std::vector<std::string> found;
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return found;
  while (dirent* e = readdir(d)) {
    if (std::string(e->d_name).rfind(prefix, 0) == 0) found.push_back(dir + "/" + e->d_name);
  }
  closedir(d);
  return found;
}

using vurevured::profiles_testing::PprofRow;

// The row of the function whose name contains `part`; a row with no name when there is none.
PprofRow RowOf(const std::vector<PprofRow>& rows, const std::string& part) {
  for (const PprofRow& row : rows) {
    if (Contains(row.name, part)) return row;
  }
  return {};
}

TEST_CASE("packed program: the CPU profiles put the hot Java method first and name the pure "
          "native thread's C++ function; ticks follow the process's CPU time") {
  // Every tick of the process's CPU timer is counted: 100 a second of CPU time used by any of its
  // threads (the native one, then the Java one, and the JVM's own), within a tenth. A heavily
  // loaded machine's kernel delivers fewer timer signals than the CPU time calls for (a bare
  // setitimer program loses them too), so the program runs up to three times for a span that
  // meets the bound; the profiles are checked on the last run.
  std::unique_ptr<ScratchDir> dir;
  std::string streamed;
  Run run;
  double ticks = 0;
  double expected = 0;
  std::string attempts;
  int64_t run_nanos = 0;
  for (int attempt = 0; attempt < 3; ++attempt) {
    dir = std::make_unique<ScratchDir>();
    streamed = dir->path() + "/streamed.pb";
    const auto started = std::chrono::steady_clock::now();
    run = RunCommand("'" + kHotLoop + "' --uid= --java_agent_launcher_flags="
                     "continuous_profile,cpu_samples:100,file_location:" + dir->path() +
                     " run profile '" VORNEL_BURNER_LIBRARY "' '" + streamed + "'");
    run_nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(
                    std::chrono::steady_clock::now() - started)
                    .count();
    CAPTURE(run.output);
    REQUIRE_EQ(run.status, 0);
    std::smatch m;
    REQUIRE(std::regex_search(run.output, m, std::regex("ticks ([0-9]+) cpu_nanos ([0-9]+)\n")));
    ticks = std::stod(m[1]);
    expected = 100 * std::stod(m[2]) / 1e9;
    attempts += std::to_string(ticks) + " of " + std::to_string(expected) + "; ";
    if (std::abs(ticks - expected) <= expected / 10) break;
  }
  CAPTURE(attempts);
  CAPTURE(run.output);
  EXPECT(LogsContain(run, "INFO", "Sampling traces at 100 samples per second"));
  EXPECT(Contains(run.output, "stream profile true\n"));
  EXPECT_GE(expected, 250);  // 2 s of Java CPU time and 0.7 s of native
  EXPECT_LE(std::abs(ticks - expected), expected / 10);

  const std::vector<std::string> dumps = FilesStartingWith(dir->path(), "profile-");
  REQUIRE_EQ(dumps.size(), 1u);
  vurevured::profiles::Profile p;
  REQUIRE(p.ParseFromString(ReadFile(dumps[0])));  // written uncompressed
  EXPECT_EQ(p.period(), 10000000);
  // The duration is the real time the profile covers: from VM start to VM death, so more than
  // the program's main and less than the whole process.
  std::smatch main_span;
  REQUIRE(std::regex_search(run.output, main_span, std::regex("main_nanos ([0-9]+)\n")));
  CAPTURE(p.duration_nanos());
  CAPTURE(run_nanos);
  EXPECT_GE(p.duration_nanos(), std::stoll(main_span[1]));
  EXPECT_LE(p.duration_nanos(), run_nanos);
  // At most 5% of the samples lack a name for their innermost frame; a tick without a stack
  // says why ("[Not walkable: ...]"), never a bare unknown.
  int64_t samples = 0;
  int64_t unnamed = 0;
  for (const auto& sample : p.sample()) {
    samples += sample.value(0);
    REQUIRE_GT(sample.location_id_size(), 0);
    const auto& location = p.location(static_cast<int>(sample.location_id(0) - 1));
    const std::string name = p.string_table(static_cast<int>(
        p.function(static_cast<int>(location.line(0).function_id() - 1)).name()));
    CAPTURE(name);
    EXPECT_NE(name, "Unknown method");
    if (name.empty() || Contains(name, "Unknown")) unnamed += sample.value(0);
  }
  CAPTURE(unnamed);
  EXPECT_LE(unnamed * 20, samples);
  for (const std::string& path : {dumps[0], streamed}) {
    CAPTURE(path);
    const std::vector<PprofRow> top =
        vurevured::profiles_testing::PprofTop(path, "-sample_index=samples");
    REQUIRE_FALSE(top.empty());
    EXPECT(Contains(top[0].name, "com.vornel.agenttest.HotLoop.spin"));
    // The native thread's samples begin in the function it spins in, not in the signal's frames.
    const PprofRow native = RowOf(top, "agent_e2e::BurnCpuInNativeThread");
    CAPTURE(native.name);
    EXPECT_GE(native.cum, 20);  // of 70 (0.7 s at 100 Hz): a busy machine's kernel drops some
    EXPECT_GE(native.flat, native.cum / 2);
  }
}

TEST_CASE("packed program: a native method holding many local references draws no JNI warning "
          "from the agent's callbacks") {
  // The heap sample of its allocation, the class prepared for its FindClass and the contended
  // MonitorEnter post the agent's callbacks inside its JNI calls; JNI's checks counted its
  // hundred references against each callback's own room of 32.
  const Run run = RunCommand("'" + kHotLoop + "' --uid= --java_agent_launcher_flags="
                             "heapz:tlab,sampling:1 -Xcheck:jni run references '"
                             VORNEL_BURNER_LIBRARY "'");
  CAPTURE(run.output);
  REQUIRE_EQ(run.status, 0);
  EXPECT(Contains(run.output, "held 100\n"));
  EXPECT_EQ(run.output.find("WARNING"), std::string::npos);
}

TEST_CASE("packed program: four concurrent profiled runs into one directory leave four CPU "
          "profiles; a file_location that is not a directory gives one clear error") {
  const ScratchDir dir;
  constexpr int kRuns = 4;
  std::vector<std::thread> runs;
  std::vector<Run> results(kRuns);
  for (int i = 0; i < kRuns; ++i) {
    runs.emplace_back([&, i] {
      results[i] = RunCommand("'" + kApp + "' --uid= --java_agent_launcher_flags="
                              "continuous_profile,cpu_samples:100,file_location:" +
                              dir.path() + " run");
    });
  }
  for (std::thread& t : runs) t.join();
  for (const Run& r : results) {
    CAPTURE(r.output);
    EXPECT_EQ(r.status, 0);
  }
  const std::vector<std::string> dumps = FilesStartingWith(dir.path(), "profile-");
  EXPECT_EQ(dumps.size(), static_cast<size_t>(kRuns));
  for (const std::string& path : dumps) {
    vurevured::profiles::Profile p;
    EXPECT(p.ParseFromString(ReadFile(path)));
  }

  // A plain file as the location: no dump beside it, one error naming it.
  const std::string plain = dir.path() + "/plain";
  { std::ofstream(plain) << "x"; }
  const Run bad = RunCommand("'" + kApp + "' --uid= --java_agent_launcher_flags="
                             "continuous_profile,heapz:tlab,dump_heapz_on_exit:all,file_location:" +
                             plain + " run");
  CAPTURE(bad.output);
  EXPECT_EQ(bad.status, 0);
  size_t errors = 0;
  for (const auto& [name, text] : bad.logs) {
    if (Contains(name, "ERROR")) {
      errors += Count(text, "file_location " + plain + " is not a directory");
    }
  }
  EXPECT_EQ(errors, 1u);
  EXPECT_EQ(FilesStartingWith(dir.path(), "plain").size(), 1u);
}

}  // namespace
}  // namespace vurevured_java_agent
