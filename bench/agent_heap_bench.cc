// Heap sampling overhead: an allocation-heavy Java program (bench/agent_heap/Churn.java; 1 and 4
// threads, each doing the work that takes about 5 s on one thread) run by the packed launcher with
// heap profiles off (-heapz) and with the tlab kind sampling every 2 MiB on average (heapz:tlab,
// the default interval), and by the JDK's java plain and with its flight recorder at default
// settings (which samples allocations too). Wall times are hyperfine medians; the ratios printed
// are tlab / heap profiles off (goal: at most 1.02) and flight recorder / plain java beside it.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench/harness.h"
#include "bench/hyperfine.h"

namespace {

using bench::HyperfineMedians;
using bench::ShellQuote;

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
  auto seconds_for = [](long rounds) {
    const auto start = std::chrono::steady_clock::now();
    const std::string command = Java(1, rounds, "") + " >/dev/null";
    if (system(command.c_str()) != 0) return -1.0;
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  };
  const double fixed = seconds_for(0);
  const double busy = seconds_for(kCalibrationRounds);
  if (fixed < 0 || busy <= fixed) return 1;
  const long rounds = static_cast<long>(kCalibrationRounds * kTargetSeconds / (busy - fixed));

  for (int threads : {1, 4}) {
    const std::vector<std::string> commands = {
        Ours("-heapz", threads, rounds), Ours("heapz:tlab", threads, rounds),
        Java(threads, rounds, ""), Java(threads, rounds, "-XX:StartFlightRecording")};
    char json_path[] = "/tmp/agent_heap_bench_XXXXXX";
    const int fd = mkstemp(json_path);
    if (fd < 0) return 1;
    close(fd);
    std::string command = std::string(VORNEL_HYPERFINE) + " --style none --warmup 1 --runs " +
                          std::to_string(runs) + " --export-json " + json_path;
    for (const std::string& c : commands) command += " " + ShellQuote(c);
    command += " >/dev/null";
    if (system(command.c_str()) != 0) {
      fprintf(stderr, "hyperfine failed: %s\n", command.c_str());
      return 1;
    }
    const std::vector<double> m = HyperfineMedians(json_path);
    unlink(json_path);
    if (m.size() != commands.size()) return 1;
    printf("%d thread%s, %ld rounds each (hyperfine, %d runs): heap profiles off %.2f s, "
           "heapz:tlab %.2f s, ratio %.3f; java %.2f s, java with the flight recorder %.2f s, "
           "ratio %.3f\n",
           threads, threads == 1 ? "" : "s", rounds, runs, m[0], m[1], m[1] / m[0], m[2], m[3],
           m[3] / m[2]);
  }
  return 0;
}
