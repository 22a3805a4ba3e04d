// Lock contention profiling overhead: a Java program of heavily contended locks
// (bench/agent_contention/Contend.java; 4 threads on one synchronized block and one ReentrantLock,
// rounds for about 5 s of plain java) run by the packed launcher with contention profiling at the
// default period (the agent's default) and switched off (-contentionz), and by the JDK's java plain
// and with its flight recorder at default settings. Wall times are hyperfine medians; the ratios
// printed are profiling / not profiling (goal: at most 1.03) and flight recorder / plain java
// beside it.

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench/harness.h"
#include "bench/hyperfine.h"

namespace {

const std::string kDir = VORNEL_AGENT_CONTENTION_DIR;
constexpr double kTargetSeconds = 5.0;
constexpr long kCalibrationRounds = 200000;
constexpr int kThreads = 4;

std::string Ours(long rounds, const std::string& agent_flags) {
  return "'" + kDir + "/contend' --uid= " + agent_flags + " run " + std::to_string(kThreads) +
         " " + std::to_string(rounds);
}

std::string Java(long rounds, const std::string& options) {
  return std::string(VORNEL_JDK_HOME) + "/bin/java " + options + " -cp '" + kDir +
         "/contend.jar' com.vornel.bench.Contend " + std::to_string(kThreads) + " " +
         std::to_string(rounds);
}

}  // namespace

int main() {
  // The packed program's logs go to a directory of the bench's own, removed at the end.
  const bench::ScratchDir logs("agent_contention_logs");
  if (!logs.path().empty()) setenv("VORNEL_LOG_DIR", logs.path().c_str(), 1);
  const char* runs_text = getenv("AGENT_CONTENTION_RUNS");
  const int runs = runs_text != nullptr ? atoi(runs_text) : 5;
  const long rounds = bench::CalibratedRounds([](long n) { return Java(n, ""); },
                                              kCalibrationRounds, kTargetSeconds);
  if (rounds < 0) return 1;
  const std::vector<std::string> commands = {
      Ours(rounds, ""), Ours(rounds, "--java_agent_launcher_flags=-contentionz"), Java(rounds, ""),
      Java(rounds, "-XX:StartFlightRecording")};
  std::vector<double> m;
  if (!bench::RunHyperfine(commands, /*warmup=*/1, runs, &m)) return 1;
  printf("%d threads, %ld rounds each (hyperfine, %d runs): contention profiling %.2f s, off "
         "%.2f s, ratio %.3f; java %.2f s, java with the flight recorder %.2f s, ratio %.3f\n",
         kThreads, rounds, runs, m[0], m[1], m[0] / m[1], m[2], m[3], m[3] / m[2]);
  return 0;
}
