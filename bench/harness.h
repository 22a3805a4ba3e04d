// The shared timing harness of the side-by-side benchmarks.
//
// Each benchmark names what it measures, runs our implementation and a named peer on the same
// inputs the same number of times (after a warm-up), and prints one line with both medians and
// their ratio (ours / peer: below 1 means we are faster).
//
//   bench::Compare("parse double", "strtod", kReps,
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
#include <string>
#include <vector>

namespace bench {

// Defeats dead-code elimination of a computed value.
template <typename T>
inline void DoNotOptimize(const T& value) {
  asm volatile("" : : "r,m"(value) : "memory");
}

struct Options {
  int warmup = 2;        // untimed runs of each side first
  int repetitions = 11;  // timed runs of each side; the median is reported
};

// Median wall time of `fn` in nanoseconds.
template <typename Fn>
double MedianNanos(Fn&& fn, const Options& options) {
  for (int i = 0; i < options.warmup; ++i) DoNotOptimize(fn());
  std::vector<double> times;
  times.reserve(options.repetitions);
  for (int i = 0; i < options.repetitions; ++i) {
    auto start = std::chrono::steady_clock::now();
    DoNotOptimize(fn());
    auto end = std::chrono::steady_clock::now();
    times.push_back(std::chrono::duration<double, std::nano>(end - start).count());
  }
  std::nth_element(times.begin(), times.begin() + times.size() / 2, times.end());
  return times[times.size() / 2];
}

// Runs both sides alternately-by-block and prints "<what>: ours X, <peer> Y, ratio R".
// `items` is the number of operations one call performs, for per-item times.
template <typename Ours, typename Peer>
double Compare(const std::string& what, const std::string& peer, int64_t items, Ours&& ours,
               Peer&& peer_fn, const Options& options = Options()) {
  double ours_ns = MedianNanos(ours, options);
  double peer_ns = MedianNanos(peer_fn, options);
  double per_ours = ours_ns / static_cast<double>(std::max<int64_t>(items, 1));
  double per_peer = peer_ns / static_cast<double>(std::max<int64_t>(items, 1));
  double ratio = ours_ns / peer_ns;
  std::printf("%-44s ours %10.2f ns/op   %-22s %10.2f ns/op   ratio %6.3f\n", what.c_str(),
              per_ours, peer.c_str(), per_peer, ratio);
  std::fflush(stdout);
  return ratio;
}

}  // namespace bench

#endif  // BENCH_HARNESS_H_
