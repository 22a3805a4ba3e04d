// The shared timing harness of the side-by-side benchmarks.
//
// Each benchmark names what it measures and runs our implementation and a named peer on the same
// inputs. After a warm-up of both, every repetition times ours and then the peer back to back
// (the order alternating from one repetition to the next), so that a slow stretch of a shared
// machine weighs on both sides alike. One line reports both medians, the ratio of the medians
// (ours / peer: below 1 means we are faster) and the spread of the per-repetition ratios (lowest
// and highest), and the ratio the line is meant to reach when it has one:
//
//   bench::Compare("parse double", "strtod", kItems,
//                  [&] { return OurParse(inputs); },
//                  [&] { return PeerParse(inputs); });
//
// The callables return a value that the harness keeps alive, so that the work is not optimised
// away; their result should depend on all the work done.
#ifndef BENCH_HARNESS_H_
#define BENCH_HARNESS_H_

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace bench {

// Ends a bench that cannot run: "<name>: <what>" on standard error, exit status 1.
[[noreturn]] inline void Fail(const char* name, const std::string& what) {
  std::fprintf(stderr, "%s: %s\n", name, what.c_str());
  std::exit(1);
}

// Defeats dead-code elimination of a computed value.
template <typename T>
inline void DoNotOptimize(const T& value) {
  asm volatile("" : : "r,m"(value) : "memory");
}

struct Options {
  int warmup = 2;        // untimed runs of each side first
  int repetitions = 11;  // timed runs of each side; the median is reported
  double goal = 0;       // the ratio to reach or beat; 0: none
  // Bytes one call of each side produces or consumes; when set, each side's MB/s is printed too.
  int64_t ours_bytes = 0;
  int64_t peer_bytes = 0;
};

// Wall time of one call of `fn` in nanoseconds.
template <typename Fn>
double TimeOnce(Fn& fn) {
  auto start = std::chrono::steady_clock::now();
  DoNotOptimize(fn());
  auto end = std::chrono::steady_clock::now();
  return std::chrono::duration<double, std::nano>(end - start).count();
}

inline double Median(std::vector<double> values) {
  std::nth_element(values.begin(), values.begin() + values.size() / 2, values.end());
  return values[values.size() / 2];
}

// Runs both sides alternately and prints
//   "<what>: ours X ns/op, <peer> Y ns/op, ratio R [lowest-highest]".
// `items` is the number of operations one call performs, for per-item times.
template <typename Ours, typename Peer>
double Compare(const std::string& what, const std::string& peer, int64_t items, Ours&& ours,
               Peer&& peer_fn, const Options& options = Options()) {
  for (int i = 0; i < options.warmup; ++i) {
    DoNotOptimize(ours());
    DoNotOptimize(peer_fn());
  }
  const int reps = std::max(options.repetitions, 1);
  std::vector<double> ours_ns, peer_ns, ratios;
  for (int i = 0; i < reps; ++i) {
    double a, b;
    if (i % 2 == 0) {
      a = TimeOnce(ours);
      b = TimeOnce(peer_fn);
    } else {
      b = TimeOnce(peer_fn);
      a = TimeOnce(ours);
    }
    ours_ns.push_back(a);
    peer_ns.push_back(b);
    ratios.push_back(a / b);
  }
  const double ours_median = Median(ours_ns);
  const double peer_median = Median(peer_ns);
  const double per_item = 1.0 / static_cast<double>(std::max<int64_t>(items, 1));
  const double ratio = ours_median / peer_median;
  const auto [low, high] = std::minmax_element(ratios.begin(), ratios.end());
  std::printf("%-44s ours %10.2f ns/op   %-22s %10.2f ns/op   ratio %6.3f [%5.3f-%5.3f]",
              what.c_str(), ours_median * per_item, peer.c_str(), peer_median * per_item, ratio,
              *low, *high);
  if (options.goal > 0) std::printf("   goal <= %.2f", options.goal);
  std::printf("\n");
  if (options.ours_bytes > 0 && options.peer_bytes > 0) {
    // Bytes per nanosecond are thousands of MB/s.
    std::printf("%-44s ours %10.1f MB/s    %-22s %10.1f MB/s\n", "",
                1e3 * static_cast<double>(options.ours_bytes) / ours_median, peer.c_str(),
                1e3 * static_cast<double>(options.peer_bytes) / peer_median);
  }
  std::fflush(stdout);
  return ratio;
}

// The number of the line of `source` that ends with the marker "// line:<name>", or 0.
inline int MarkedSourceLine(const char* source, const std::string& name) {
  std::ifstream in(source);
  std::string line;
  const std::string marker = "// line:" + name;
  for (int number = 1; std::getline(in, line); ++number) {
    if (line.size() >= marker.size() &&
        line.compare(line.size() - marker.size(), marker.size(), marker) == 0) {
      return number;
    }
  }
  return 0;
}

// A fresh directory under /tmp, removed with everything in it at destruction: where a bench's
// packed programs write their logs (`--log_dir=`), which otherwise pile up in /tmp, a few files a
// run.
class ScratchDir {
 public:
  explicit ScratchDir(const char* prefix) {
    std::string pattern = std::string("/tmp/") + prefix + "_XXXXXX";
    if (mkdtemp(pattern.data()) != nullptr) path_ = pattern;
  }
  ~ScratchDir() {
    std::error_code ignored;
    if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  // Empty when the directory could not be made.
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

}  // namespace bench

#endif  // BENCH_HARNESS_H_
