// What the benchmarks that time whole programs with hyperfine share: quoting a word for the shell
// that runs each command, running hyperfine and reading the medians back from its JSON export,
// and sizing a workload by timing a calibration run.
#ifndef BENCH_HYPERFINE_H_
#define BENCH_HYPERFINE_H_

#include <stdio.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

namespace bench {

// `text` as one single-quoted shell word.
inline std::string ShellQuote(const std::string& text) {
  std::string out = "'";
  for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// The medians, in seconds, of hyperfine's JSON export, in command order.
inline std::vector<double> HyperfineMedians(const std::string& json_path) {
  std::ifstream in(json_path);
  std::stringstream text;
  text << in.rdbuf();
  const std::string json = text.str();
  std::vector<double> medians;
  for (size_t at = json.find("\"median\":"); at != std::string::npos;
       at = json.find("\"median\":", at + 1)) {
    medians.push_back(std::strtod(json.c_str() + at + 9, nullptr));
  }
  return medians;
}

// Runs `commands` through hyperfine (`warmup` untimed and `runs` timed runs each) and stores their
// medians in seconds, in command order; false when hyperfine fails.
inline bool RunHyperfine(const std::vector<std::string>& commands, int warmup, int runs,
                         std::vector<double>* medians) {
  char json_path[] = "/tmp/vornel_hyperfine_XXXXXX";
  const int fd = mkstemp(json_path);
  if (fd < 0) return false;
  close(fd);
  std::string command = std::string(VORNEL_HYPERFINE) + " --style none --warmup " +
                        std::to_string(warmup) + " --runs " +
                        std::to_string(runs) + " --export-json " + json_path;
  for (const std::string& c : commands) command += " " + ShellQuote(c);
  command += " >/dev/null";
  const bool ran = system(command.c_str()) == 0;
  if (!ran) fprintf(stderr, "hyperfine failed: %s\n", command.c_str());
  *medians = HyperfineMedians(json_path);
  unlink(json_path);
  return ran && medians->size() == commands.size();
}

// Runs `commands` in `rounds` interleaved rounds, each command once per round in an order rotated
// from round to round (after `warmup` untimed rounds), so that a drift in the machine's load
// during the run falls on every command alike. Stores each command's median wall time in seconds
// and, in `ratios`, the median over the rounds of each command's time divided by the first
// command's time in the same round. False when a command fails.
inline bool RunInterleaved(const std::vector<std::string>& commands, int warmup, int rounds,
                           std::vector<double>* medians, std::vector<double>* ratios) {
  const size_t n = commands.size();
  std::vector<std::vector<double>> seconds(n), per_round_ratios(n);
  for (int round = -warmup; round < rounds; ++round) {
    std::vector<double> this_round(n);
    for (size_t k = 0; k < n; ++k) {
      const size_t which = (static_cast<size_t>(round + warmup) + k) % n;
      const auto start = std::chrono::steady_clock::now();
      if (system((commands[which] + " >/dev/null").c_str()) != 0) {
        fprintf(stderr, "command failed: %s\n", commands[which].c_str());
        return false;
      }
      this_round[which] =
          std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }
    if (round < 0) continue;
    for (size_t i = 0; i < n; ++i) {
      seconds[i].push_back(this_round[i]);
      per_round_ratios[i].push_back(this_round[i] / this_round[0]);
    }
  }
  auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const size_t mid = v.size() / 2;
    return v.size() % 2 == 1 ? v[mid] : (v[mid - 1] + v[mid]) / 2;
  };
  medians->clear();
  ratios->clear();
  for (size_t i = 0; i < n; ++i) {
    medians->push_back(median(seconds[i]));
    ratios->push_back(median(per_round_ratios[i]));
  }
  return rounds > 0;
}

// The number of rounds that takes about `target_seconds`: `command(rounds)` is run with no rounds
// and with `calibration_rounds`, and the difference (the work beyond starting and ending) scaled.
// -1 when a run fails or the calibration run is not slower.
inline long CalibratedRounds(const std::function<std::string(long rounds)>& command,
                             long calibration_rounds, double target_seconds) {
  auto seconds_for = [&](long rounds) {
    const auto start = std::chrono::steady_clock::now();
    if (system((command(rounds) + " >/dev/null").c_str()) != 0) return -1.0;
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  };
  const double fixed = seconds_for(0);
  const double busy = seconds_for(calibration_rounds);
  if (fixed < 0 || busy <= fixed) return -1;
  return static_cast<long>(calibration_rounds * target_seconds / (busy - fixed));
}

}  // namespace bench

#endif  // BENCH_HYPERFINE_H_
