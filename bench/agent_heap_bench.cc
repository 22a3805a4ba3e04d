// Heap sampling overhead: an allocation-heavy Java program (bench/agent_heap/Churn.java; 1 and 4
// threads, each doing the work that takes about 5 s on one thread) run by the packed launcher with
// heap profiles off (-heapz) and with the tlab kind sampling every 2 MiB on average (heapz:tlab,
// the default interval), and by the JDK's java plain and with its flight recorder at default
// settings (which samples allocations too). The four commands run in interleaved rounds, so that
// a drift in the machine's load falls on each alike (run one after another, the later commands
// of a block met a slower machine and a 2 % goal drowned in it). Wall times are medians; the
// ratios printed are tlab / heap profiles off (goal: at most 1.02), the median of the rounds'
// ratios, and flight recorder / plain java beside it.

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
  // The packed program's logs go to a directory of the bench's own, removed at the end.
  const bench::ScratchDir logs("agent_heap_logs");
  if (!logs.path().empty()) setenv("VORNEL_LOG_DIR", logs.path().c_str(), 1);
  const char* runs_text = getenv("AGENT_HEAP_RUNS");
  const int runs = runs_text != nullptr ? atoi(runs_text) : 9;
  // Rounds for about kTargetSeconds of one thread: the time of kCalibrationRounds beyond the
  // time of none (the JVM's start and end), from timed runs of plain java.
  const long rounds = bench::CalibratedRounds(
      [](long n) { return Java(1, n, ""); }, kCalibrationRounds, kTargetSeconds);
  if (rounds < 0) return 1;

  for (int threads : {1, 4}) {
    // Ours without sampling first: the ratios are to it (and the flight recorder's to plain java).
    const std::vector<std::string> commands = {
        Ours("-heapz", threads, rounds), Ours("heapz:tlab", threads, rounds),
        Java(threads, rounds, ""), Java(threads, rounds, "-XX:StartFlightRecording")};
    std::vector<double> m, r;
    if (!bench::RunInterleaved(commands, /*warmup=*/1, runs, &m, &r)) return 1;
    printf("%d thread%s, %ld rounds each (%d interleaved runs, medians): heap profiles off "
           "%.2f s, heapz:tlab %.2f s, ratio %.3f (goal <= 1.02); java %.2f s, java with the "
           "flight recorder %.2f s, ratio %.3f\n",
           threads, threads == 1 ? "" : "s", rounds, runs, m[0], m[1], r[1], m[2], m[3],
           r[3] / r[2]);
  }
  return 0;
}
