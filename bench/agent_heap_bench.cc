// Heap sampling overhead: an allocation-heavy Java program (bench/agent_heap/Churn.java; 1 and 4
// threads, each doing the work that takes about 5 s on one thread) run by the packed launcher with
// heap profiles off (-heapz) and with the tlab kind sampling every 2 MiB on average (heapz:tlab,
// the default interval), and by the JDK's java plain and with its flight recorder at default
// settings (which samples allocations too). Wall times are hyperfine medians; the ratios printed
// are tlab / heap profiles off (goal: at most 1.02) and flight recorder / plain java beside it.

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench/harness.h"
#include "bench/hyperfine.h"

namespace {

const std::string kDir = VORNEL_AGENT_HEAP_DIR;
constexpr double kTargetSeconds = 5.0;
constexpr long kCalibrationRounds = 2000;

std::string Ours(const char* heapz, int threads, long rounds) {
  return "'" + kDir + "/churn' --uid= --java_agent_launcher_flags=" + heapz + " run " +
         std::to_string(threads) + " " + std::to_string(rounds);
}

std::string Java(int threads, long rounds, const std::string& options) {
  return std::string(VORNEL_JDK_HOME) + "/bin/java " + options + " -cp '" + kDir +
         "/churn.jar' com.vornel.bench.Churn " + std::to_string(threads) + " " +
         std::to_string(rounds);
}

}  // namespace

int main() {
  const char* runs_text = getenv("AGENT_HEAP_RUNS");
  const int runs = runs_text != nullptr ? atoi(runs_text) : 3;
  // Rounds for about kTargetSeconds of one thread: the time of kCalibrationRounds beyond the
  // time of none (the JVM's start and end), from timed runs of plain java.
  const long rounds = bench::CalibratedRounds(
      [](long n) { return Java(1, n, ""); }, kCalibrationRounds, kTargetSeconds);
  if (rounds < 0) return 1;

  for (int threads : {1, 4}) {
    const std::vector<std::string> commands = {
        Ours("-heapz", threads, rounds), Ours("heapz:tlab", threads, rounds),
        Java(threads, rounds, ""), Java(threads, rounds, "-XX:StartFlightRecording")};
    std::vector<double> m;
    if (!bench::RunHyperfine(commands, /*warmup=*/1, runs, &m)) return 1;
    printf("%d thread%s, %ld rounds each (hyperfine, %d runs): heap profiles off %.2f s, "
           "heapz:tlab %.2f s, ratio %.3f; java %.2f s, java with the flight recorder %.2f s, "
           "ratio %.3f\n",
           threads, threads == 1 ? "" : "s", rounds, runs, m[0], m[1], m[1] / m[0], m[2], m[3],
           m[3] / m[2]);
  }
  return 0;
}
