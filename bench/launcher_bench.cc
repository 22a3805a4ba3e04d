// Start-up cost of the launcher: the packed hello application against the JDK's own launcher
// running the same jar (java -cp hello.jar) with the same JVM options. Wall time is measured in
// interleaved rounds (each command once per round, the order rotated from round to round, so that
// a slow stretch of a shared machine weighs on every command alike); peak memory is the largest
// resident set of the process, read with wait4 after each run, the two sides alternating. Each
// line prints both medians, the ratio or difference, and the goal beside it: at most the JDK
// launcher's wall time and at most 2 MB more memory, with the monitoring agent loaded (the
// default); the wall time without the agent (--java_agent_in_launcher=false) is printed beside it.
// The same application packed from a launcher on the C library's allocator runs in the same
// rounds: the packed application on our allocator must be no slower and take at most 5 MB more.
// Real applications packed from their packages' jars (rhino and clojure evaluating one expression)
// start against `java -jar` with the same jar: wall time in interleaved rounds, CPU time (user and
// system) and peak memory from wait4, each median beside its goal (at most 1.05 times the wall and
// CPU time, at most 3 MB more memory); then once more with -XX:+TieredCompilation given to the
// packed application, which undoes the launcher's default -XX:-TieredCompilation, and once more
// against java -jar given the launcher's default JVM options: in both, the JVMs compile alike and
// the difference left is the launcher's own. In the last comparison the packed application also
// runs without the monitoring agent, in the same rounds: that parts the agent's share of the
// difference from the rest of the launcher's.
// A last line shows what the two obsolete-flag patterns cost the start-up: their compilation, and
// their compilation with the matching of one run's option list.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <cstdio>
#include <string>
#include <vector>

#include "bench/harness.h"
#include "bench/hyperfine.h"
#include "rex/rex.h"
#include "zuraradi/java/launcher/jvm_options.h"
#include "zuraradi/java/launcher/obsolete_flags.h"

namespace {

using bench::ShellQuote;

constexpr int kRuns = 21;
constexpr int kWarmupRounds = 5;
constexpr int kRounds = 60;
// The goals: the packed application's wall time over the JDK launcher's, and its peak memory above
// the JDK launcher's.
constexpr double kGoalWallRatio = 1.0;
constexpr double kGoalExtraMegabytes = 2.0;
// The goals against the application on the C library's allocator.
constexpr double kGoalAllocatorWallRatio = 1.0;
constexpr double kGoalAllocatorExtraMegabytes = 5.0;
// The goals of the real applications against java -jar.
constexpr double kGoalAppRatio = 1.05;
constexpr double kGoalAppExtraMegabytes = 3.0;
// A real application starts in a second or more: fewer rounds than hello.
constexpr int kAppWarmupRounds = 2;
constexpr int kAppRounds = 15;
constexpr int kAppRuns = 11;
constexpr int kVersionForDefaults = 17;
const std::string kApps = VORNEL_E2E_DIR;
const std::string kMainClass = "com.vornel.examples.hello.Hello";
// Options given to both sides.
const std::vector<std::string> kUserOptions = {"-Xmx128m", "-Xss1m"};

// The options the packed application's JVM runs with besides the user's: the launcher's
// defaults for this JDK, handed to the JDK's launcher too so that both JVMs do the same work.
std::vector<std::string> LauncherDefaultOptions() {
  zuraradi_java_launcher::JvmOptions options;
  options.AddDefaultJvmOptions(kVersionForDefaults);
  std::vector<std::string> out;
  for (int32_t i = 0; i < options.size(); ++i) out.emplace_back(options.GetOption(i));
  return out;
}

#ifdef VORNEL_GLIBC_HELLO
const std::string kGlibcApp = VORNEL_GLIBC_HELLO;
#endif

std::vector<std::string> OursArgv(bool agent = true, const std::string& app = kApps + "/hello") {
  std::vector<std::string> argv = {app, "--uid="};
  if (!agent) argv.push_back("--java_agent_in_launcher=false");
  argv.insert(argv.end(), kUserOptions.begin(), kUserOptions.end());
  argv.push_back("run");
  argv.push_back("bench");
  return argv;
}

std::vector<std::string> PeerArgv() {
  std::vector<std::string> argv = {std::string(VORNEL_JDK_HOME) + "/bin/java"};
  for (const std::string& o : LauncherDefaultOptions()) argv.push_back(o);
  argv.insert(argv.end(), kUserOptions.begin(), kUserOptions.end());
  argv.insert(argv.end(), {"-cp", kApps + "/hello.jar", kMainClass, "bench"});
  return argv;
}

std::string CommandLine(const std::vector<std::string>& argv) {
  std::string line;
  for (const std::string& a : argv) line += (line.empty() ? "" : " ") + ShellQuote(a);
  return line;
}

// What one run cost: its peak resident set in kilobytes and its CPU time (user and system) in
// seconds; both -1 when the run failed.
struct RunCost {
  double peak_kilobytes = -1;
  double cpu_seconds = -1;
};

// Runs `argv` with its output discarded and measures it.
RunCost MeasureRun(const std::vector<std::string>& argv) {
  const pid_t pid = fork();
  if (pid == 0) {
    const int null_fd = open("/dev/null", O_WRONLY);
    dup2(null_fd, STDOUT_FILENO);
    dup2(null_fd, STDERR_FILENO);
    std::vector<char*> raw;
    for (const std::string& a : argv) raw.push_back(const_cast<char*>(a.c_str()));
    raw.push_back(nullptr);
    execv(raw[0], raw.data());
    _exit(127);
  }
  int status = 0;
  rusage usage = {};
  if (wait4(pid, &status, 0, &usage) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return {};
  }
  auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  return {static_cast<double>(usage.ru_maxrss), seconds(usage.ru_utime) + seconds(usage.ru_stime)};
}

// The peak resident set of a run of `argv` in kilobytes, or -1 on failure.
double PeakKilobytes(const std::vector<std::string>& argv) {
  return MeasureRun(argv).peak_kilobytes;
}

const char* Verdict(bool met) { return met ? "met" : "missed"; }

// One real application: `app` packed from `jar`, both given `arguments`, the packed one with the
// JVM options `ours_options` too and java -jar with `peer_options`. With `split_agent` the packed
// application also runs without the monitoring agent in the same rounds, which parts the agent's
// cost from the launcher's. False when a run fails.
bool CompareApplication(const std::string& name, const std::string& app, const std::string& jar,
                        const std::vector<std::string>& arguments,
                        const std::vector<std::string>& ours_options,
                        const std::vector<std::string>& peer_options, bool split_agent) {
  std::vector<std::string> ours = {app, "--uid="};
  ours.insert(ours.end(), ours_options.begin(), ours_options.end());
  ours.push_back("run");
  std::vector<std::string> peer = {std::string(VORNEL_JDK_HOME) + "/bin/java"};
  peer.insert(peer.end(), peer_options.begin(), peer_options.end());
  peer.insert(peer.end(), {"-jar", jar});
  ours.insert(ours.end(), arguments.begin(), arguments.end());
  peer.insert(peer.end(), arguments.begin(), arguments.end());
  std::vector<std::string> bare = ours;
  bare.insert(bare.begin() + 2, "--java_agent_in_launcher=false");
  std::vector<std::string> commands = {CommandLine(peer), CommandLine(ours)};
  if (split_agent) commands.push_back(CommandLine(bare));
  std::vector<double> medians, ratios;
  if (!bench::RunInterleaved(commands, kAppWarmupRounds, kAppRounds, &medians, &ratios)) {
    return false;
  }
  std::vector<double> ours_cpu, peer_cpu, bare_cpu, ours_kb, peer_kb;
  for (int i = 0; i < kAppRuns; ++i) {
    const RunCost o = MeasureRun(ours);
    const RunCost p = MeasureRun(peer);
    if (o.cpu_seconds < 0 || p.cpu_seconds < 0) return false;
    ours_cpu.push_back(o.cpu_seconds);
    peer_cpu.push_back(p.cpu_seconds);
    ours_kb.push_back(o.peak_kilobytes);
    peer_kb.push_back(p.peak_kilobytes);
    if (split_agent) {
      const RunCost b = MeasureRun(bare);
      if (b.cpu_seconds < 0) return false;
      bare_cpu.push_back(b.cpu_seconds);
    }
  }
  const double cpu_ratio = bench::Median(ours_cpu) / bench::Median(peer_cpu);
  const double extra_megabytes = (bench::Median(ours_kb) - bench::Median(peer_kb)) / 1024;
  printf("%s start-up packed against java -jar (%d interleaved rounds, %d runs): wall %.0f ms "
         "against %.0f ms, ratio %.3f (goal <= %.2f: %s); CPU %.0f ms against %.0f ms, ratio %.3f "
         "(goal <= %.2f: %s); peak memory %.1f MB against %.1f MB, difference %+.1f MB "
         "(goal <= %+.1f MB: %s)\n",
         name.c_str(), kAppRounds, kAppRuns, medians[1] * 1e3, medians[0] * 1e3, ratios[1],
         kGoalAppRatio,
         Verdict(ratios[1] <= kGoalAppRatio), bench::Median(ours_cpu) * 1e3,
         bench::Median(peer_cpu) * 1e3, cpu_ratio, kGoalAppRatio,
         Verdict(cpu_ratio <= kGoalAppRatio),
         bench::Median(ours_kb) / 1024, bench::Median(peer_kb) / 1024, extra_megabytes,
         kGoalAppExtraMegabytes, Verdict(extra_megabytes <= kGoalAppExtraMegabytes));
  if (split_agent) {
    const double bare_cpu_ratio = bench::Median(bare_cpu) / bench::Median(peer_cpu);
    printf("%s without the monitoring agent: wall %.0f ms, ratio %.3f; CPU %.0f ms, ratio %.3f "
           "(the agent's share: wall %+.1f %%, CPU %+.1f %%)\n",
           name.c_str(), medians[2] * 1e3, ratios[2], bench::Median(bare_cpu) * 1e3,
           bare_cpu_ratio, (ratios[1] / ratios[2] - 1) * 100,
           (cpu_ratio / bare_cpu_ratio - 1) * 100);
  }
  return true;
}

// Microseconds to build both obsolete-flag patterns from their texts, and to build them and match
// `options` against both as the launcher's removal does for this JDK (median of kRuns).
void PrintPatternCost(const std::vector<std::string>& options) {
  using zuraradi_java_launcher::internal::kObsoleteFlagsPattern;
  using zuraradi_java_launcher::internal::kObsoleteFlagsPatternJDK17;
  std::vector<double> compile_us, compile_and_match_us;
  for (int i = 0; i < kRuns; ++i) {
    auto compile = [] {
      Rex jdk17(kObsoleteFlagsPatternJDK17);
      Rex every(kObsoleteFlagsPattern);
      return jdk17.ok() && every.ok();
    };
    compile_us.push_back(bench::TimeOnce(compile) / 1e3);
    auto compile_and_match = [&options] {
      Rex jdk17(kObsoleteFlagsPatternJDK17);
      Rex every(kObsoleteFlagsPattern);
      int matched = 0;
      for (const std::string& o : options) {
        matched += Rex::FullMatchN(o, jdk17, nullptr, 0) || Rex::FullMatchN(o, every, nullptr, 0);
      }
      return matched;
    };
    compile_and_match_us.push_back(bench::TimeOnce(compile_and_match) / 1e3);
  }
  printf("obsolete-flag patterns: compiling both %.0f us, compiling both and matching the %zu "
         "options of a run %.0f us\n",
         bench::Median(compile_us), options.size(), bench::Median(compile_and_match_us));
}

}  // namespace

int main() {
  // The packed programs' logs go to a directory of the bench's own, removed at the end.
  const bench::ScratchDir logs("launcher_bench_logs");
  if (!logs.path().empty()) setenv("VORNEL_LOG_DIR", logs.path().c_str(), 1);
  // The JDK's launcher comes first: every ratio is a command's time over its time in that round.
  std::vector<std::string> commands = {CommandLine(PeerArgv()), CommandLine(OursArgv()),
                                       CommandLine(OursArgv(/*agent=*/false))};
#ifdef VORNEL_GLIBC_HELLO
  commands.push_back(CommandLine(OursArgv(/*agent=*/true, kGlibcApp)));
#endif
  std::vector<double> medians, ratios;
  if (!bench::RunInterleaved(commands, kWarmupRounds, kRounds, &medians, &ratios)) return 1;
  printf("start-up wall time (%d interleaved rounds): ours %.1f ms, java -cp %.1f ms, ratio %.3f "
         "(goal <= %.2f: %s)\n",
         kRounds, medians[1] * 1e3, medians[0] * 1e3, ratios[1], kGoalWallRatio,
         ratios[1] <= kGoalWallRatio ? "met" : "missed");
  printf("start-up wall time without the monitoring agent: ours %.1f ms, ratio %.3f\n",
         medians[2] * 1e3, ratios[2]);

  std::vector<double> ours_kb, peer_kb;
  for (int i = 0; i < kRuns; ++i) {
    ours_kb.push_back(PeakKilobytes(OursArgv()));
    peer_kb.push_back(PeakKilobytes(PeerArgv()));
  }
  const double ours_peak = bench::Median(ours_kb);
  const double peer_peak = bench::Median(peer_kb);
  if (ours_peak < 0 || peer_peak < 0) return 1;
  const double extra_megabytes = (ours_peak - peer_peak) / 1024;
  printf("peak memory (max RSS, %d runs): ours %.1f MB, java -cp %.1f MB, difference %+.1f MB, "
         "ratio %.3f (goal <= %+.1f MB: %s)\n",
         kRuns, ours_peak / 1024, peer_peak / 1024, extra_megabytes, ours_peak / peer_peak,
         kGoalExtraMegabytes, extra_megabytes <= kGoalExtraMegabytes ? "met" : "missed");

#ifdef VORNEL_GLIBC_HELLO
  // Wall time over the round's time of the application on the C library's allocator.
  const double allocator_ratio = ratios[1] / ratios[3];
  std::vector<double> glibc_kb;
  for (int i = 0; i < kRuns; ++i) glibc_kb.push_back(PeakKilobytes(OursArgv(true, kGlibcApp)));
  const double glibc_peak = bench::Median(glibc_kb);
  if (glibc_peak < 0) return 1;
  const double allocator_extra = (ours_peak - glibc_peak) / 1024;
  printf("on our allocator against the C library's: wall time %.1f ms against %.1f ms, ratio %.3f "
         "(goal <= %.2f: %s); peak memory %.1f MB against %.1f MB, difference %+.1f MB "
         "(goal <= %+.1f MB: %s)\n",
         medians[1] * 1e3, medians[3] * 1e3, allocator_ratio, kGoalAllocatorWallRatio,
         allocator_ratio <= kGoalAllocatorWallRatio ? "met" : "missed", ours_peak / 1024,
         glibc_peak / 1024, allocator_extra, kGoalAllocatorExtraMegabytes,
         allocator_extra <= kGoalAllocatorExtraMegabytes ? "met" : "missed");
#endif

  // Each application also with the tiered compilation that the launcher's defaults switch off and
  // a user may switch back on, and against java -jar given the launcher's defaults: what remains is
  // the launcher's own cost.
  // Against java -jar given the launcher's defaults, the packed application also runs without the
  // monitoring agent: the agent's part of what remains.
  struct AppVariant {
    const char* label;
    std::vector<std::string> ours_options;
    std::vector<std::string> peer_options;
    bool split_agent;
  };
  const std::vector<AppVariant> variants = {
      {"", {}, {}, false},
      {" -XX:+TieredCompilation", {"-XX:+TieredCompilation"}, {}, false},
      {" (java -jar given the launcher's JVM defaults)", {}, LauncherDefaultOptions(), true},
  };
  struct App {
    const char* name;
    const char* packed;
    const char* jar;
    std::vector<std::string> arguments;
  };
  const std::vector<App> apps = {
#ifdef VORNEL_RHINO_APP
      {"rhino", VORNEL_RHINO_APP, VORNEL_RHINO_JAR, {"-e", "print(1)"}},
#endif
#ifdef VORNEL_CLOJURE_APP
      {"clojure", VORNEL_CLOJURE_APP, VORNEL_CLOJURE_JAR,
       {"-e", "(println (reduce + (range 100)))"}},
#endif
  };
  for (const App& app : apps) {
    for (const AppVariant& variant : variants) {
      if (!CompareApplication(std::string(app.name) + variant.label, app.packed, app.jar,
                              app.arguments, variant.ours_options, variant.peer_options,
                              variant.split_agent)) {
        return 1;
      }
    }
  }

  std::vector<std::string> run_options = LauncherDefaultOptions();
  run_options.insert(run_options.end(), kUserOptions.begin(), kUserOptions.end());
  PrintPatternCost(run_options);
  return 0;
}
