// CPU profiling overhead: a CPU-bound Java program (bench/agent_cpu/Burn.java; 1 and 4 threads,
// each doing the work that takes about 10 s on one thread) run by the packed launcher with the
// monitoring agent idle and with its CPU profiler sampling at 100 Hz (the start-up profile), and
// by the JDK's java plain and with its flight recorder at default settings. Wall times are
// hyperfine medians; the ratios printed are 100 Hz / idle agent (goal: at most 1.01) and flight
// recorder / plain java beside it.

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench/harness.h"
#include "bench/hyperfine.h"

namespace {

const std::string kDir = VORNEL_AGENT_CPU_DIR;
constexpr double kTargetSeconds = 10.0;
constexpr long kCalibrationRounds = 20000;

std::string OursIdle(int threads, long rounds) {
  return "'" + kDir + "/burn' --uid= run " + std::to_string(threads) + " " +
         std::to_string(rounds);
}

std::string OursSampling(int threads, long rounds) {
  return "'" + kDir + "/burn' --uid= --java_agent_launcher_flags=startup_profiling,"
         "startup_profiling_rate:100,startup_profiling_duration:600 run " +
         std::to_string(threads) + " " + std::to_string(rounds);
}

std::string Java(int threads, long rounds, const std::string& options) {
  return std::string(VORNEL_JDK_HOME) + "/bin/java " + options + " -cp '" + kDir +
         "/burn.jar' com.vornel.bench.Burn " + std::to_string(threads) + " " +
         std::to_string(rounds);
}

}  // namespace

int main() {
  // The packed program's logs go to a directory of the bench's own, removed at the end.
  const bench::ScratchDir logs("agent_cpu_logs");
  if (!logs.path().empty()) setenv("VORNEL_LOG_DIR", logs.path().c_str(), 1);
  const char* runs_text = getenv("AGENT_CPU_RUNS");
  const int runs = runs_text != nullptr ? atoi(runs_text) : 3;
  // Rounds for about kTargetSeconds of one thread: the time of kCalibrationRounds beyond the
  // time of none (the JVM's start and end), from timed runs of plain java.
  const long rounds = bench::CalibratedRounds(
      [](long n) { return Java(1, n, ""); }, kCalibrationRounds, kTargetSeconds);
  if (rounds < 0) return 1;

  for (int threads : {1, 4}) {
    const std::vector<std::string> commands = {
        OursIdle(threads, rounds), OursSampling(threads, rounds), Java(threads, rounds, ""),
        Java(threads, rounds, "-XX:StartFlightRecording")};
    std::vector<double> m;
    if (!bench::RunHyperfine(commands, /*warmup=*/1, runs, &m)) return 1;
    printf("%d thread%s, %ld rounds each (hyperfine, %d runs): agent idle %.2f s, agent at 100 Hz "
           "%.2f s, ratio %.3f; java %.2f s, java with the flight recorder %.2f s, ratio %.3f\n",
           threads, threads == 1 ? "" : "s", rounds, runs, m[0], m[1], m[1] / m[0], m[2], m[3],
           m[3] / m[2]);
  }
  return 0;
}
