// The debugger's token bucket (LeakyBucket::RequestTokens) against the two obvious counters it
// could have been: a bare std::atomic fetch_sub and a counter under std::mutex (libstdc++), at 1,
// 2, 4 and 8 threads (up to the CPU count).
//   granted: every request is granted (a bucket far larger than the requests made);
//   refused: every request is refused (an empty bucket that never refills), which for the bucket
//            is its slow path: the clock, the mutex and the refill attempt.
// The atomic and mutex peers do the same bookkeeping: take one, and on a shortage put it back.
// Ratios are ours / peer in time, so below 1 means we are faster. The goal: the granted path at
// most 1.5 times the fetch_sub at one thread.
#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench/harness.h"
#include "zuraradi/zuvo/debuglets/java/leaky_bucket.h"

namespace {

using zuraradi::zuvo::LeakyBucket;

constexpr int kGrantedPerThread = 1 << 22;
constexpr int kRefusedPerThread = 1 << 18;
constexpr double kGrantedGoal = 1.5;
// More tokens than all threads together can ever ask for.
constexpr int64_t kHugeCapacity = std::numeric_limits<int64_t>::max() / 4;

struct AtomicCounter {
  explicit AtomicCounter(int64_t tokens) : tokens(tokens) {}
  bool Request() {
    if (tokens.fetch_sub(1, std::memory_order_relaxed) - 1 >= 0) return true;
    tokens.fetch_add(1, std::memory_order_relaxed);
    return false;
  }
  std::atomic<int64_t> tokens;
};

struct MutexCounter {
  explicit MutexCounter(int64_t tokens) : tokens(tokens) {}
  bool Request() {
    std::lock_guard<std::mutex> lock(mu);
    if (tokens <= 0) return false;
    --tokens;
    return true;
  }
  std::mutex mu;
  int64_t tokens;
};

// Runs `ops` requests on each of `threads` threads; returns the number granted.
template <typename Request>
int64_t OnThreads(int threads, int ops, Request request) {
  auto run = [&] {
    int64_t granted = 0;
    for (int i = 0; i < ops; ++i) granted += request() ? 1 : 0;
    return granted;
  };
  if (threads == 1) return run();
  std::atomic<int64_t> total{0};
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t) pool.emplace_back([&] { total += run(); });
  for (std::thread& thread : pool) thread.join();
  return total.load();
}

void CompareAt(int threads, bool granted) {
  const int ops = granted ? kGrantedPerThread : kRefusedPerThread;
  const int64_t start_tokens = granted ? kHugeCapacity : 0;
  const std::string path = granted ? "granted" : "refused";
  const std::string label = "RequestTokens " + path + ", " + std::to_string(threads) + " thr";
  bench::Options options;
  if (granted && threads == 1) options.goal = kGrantedGoal;

  // Each timed call starts from a fresh bucket and counters of the same state.
  auto ours = [&] {
    LeakyBucket bucket(granted ? kHugeCapacity : 1, 0);
    if (!granted) bucket.RequestTokens(1);  // now empty, and with a fill rate of 0 it stays so
    return OnThreads(threads, ops, [&] { return bucket.RequestTokens(1); });
  };
  auto atomic = [&] {
    AtomicCounter counter(start_tokens);
    return OnThreads(threads, ops, [&] { return counter.Request(); });
  };
  auto mutex = [&] {
    MutexCounter counter(start_tokens);
    return OnThreads(threads, ops, [&] { return counter.Request(); });
  };
  bench::Compare(label, "atomic fetch_sub", int64_t{ops} * threads, ours, atomic, options);
  bench::Compare(label, "std::mutex counter", int64_t{ops} * threads, ours, mutex);
}

}  // namespace

int main() {
  const int cpus = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  for (bool granted : {true, false}) {
    for (int threads : {1, 2, 4, 8}) {
      if (threads > cpus) break;
      CompareAt(threads, granted);
    }
  }
  return 0;
}
