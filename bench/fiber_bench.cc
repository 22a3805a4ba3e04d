// Fibres against threads of the C++ library:
//   1. a token passed back and forth between two bundle members through core::Mutex and
//      core::CondVar on the default domain, against two std::threads doing the same with
//      std::mutex and std::condition_variable (goal: ratio at most 1.2);
//   2. a bundle of 1,000 short fibres started and joined, against 1,000 std::threads created and
//      joined (goal: ratio at most 0.5).
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <thread>
#include <vector>

#include "bench/harness.h"
#include "core/synchronization/condvar.h"
#include "core/synchronization/mutex.h"
#include "thread/fiber/fiber.h"
#include "thread/fiber/init_domain.h"

namespace {

constexpr int64_t kRoundTrips = 20000;
constexpr int64_t kShortFibres = 1000;

// The token: `turn` says which side may go; each side flips it to the other.
struct OurToken {
  core::Mutex mu;
  core::CondVar cv;
  int turn = 0;
};

void OurSide(OurToken* token, int me) {
  for (int64_t i = 0; i < kRoundTrips; ++i) {
    core::MutexLock lock(&token->mu);
    while (token->turn != me) token->cv.Wait(&token->mu);
    token->turn = 1 - me;
    token->cv.Signal();
  }
}

int64_t OurHandOff() {
  OurToken token;
  thread::Bundle bundle;
  bundle.Add([&token] { OurSide(&token, 0); });
  bundle.Add([&token] { OurSide(&token, 1); });
  bundle.JoinAll();
  return token.turn;
}

struct PeerToken {
  std::mutex mu;
  std::condition_variable cv;
  int turn = 0;
};

void PeerSide(PeerToken* token, int me) {
  for (int64_t i = 0; i < kRoundTrips; ++i) {
    std::unique_lock<std::mutex> lock(token->mu);
    token->cv.wait(lock, [&] { return token->turn == me; });
    token->turn = 1 - me;
    token->cv.notify_one();
  }
}

int64_t PeerHandOff() {
  PeerToken token;
  std::thread a(PeerSide, &token, 0);
  std::thread b(PeerSide, &token, 1);
  a.join();
  b.join();
  return token.turn;
}

int64_t OurShortFibres() {
  std::atomic<int64_t> sum{0};
  thread::Bundle bundle;
  for (int64_t i = 0; i < kShortFibres; ++i) {
    bundle.Add([&sum, i] { sum.fetch_add(i, std::memory_order_relaxed); });
  }
  bundle.JoinAll();
  return sum.load();
}

int64_t PeerShortThreads() {
  std::atomic<int64_t> sum{0};
  std::vector<std::thread> threads;
  threads.reserve(kShortFibres);
  for (int64_t i = 0; i < kShortFibres; ++i) {
    threads.emplace_back([&sum, i] { sum.fetch_add(i, std::memory_order_relaxed); });
  }
  for (std::thread& t : threads) t.join();
  return sum.load();
}

}  // namespace

int main() {
  std::printf("default domain: %s\n", thread::DefaultDomain()->name().c_str());
  bench::Options options;
  options.repetitions = 9;
  const double hand_off =
      bench::Compare("token hand-off (per one-way pass)", "std::thread pair", 2 * kRoundTrips,
                     OurHandOff, PeerHandOff, options);
  const double bundle = bench::Compare("1,000 short fibres started+joined (per item)",
                                       "1,000 std::threads", kShortFibres, OurShortFibres,
                                       PeerShortThreads, options);
  std::printf("hand-off ratio %.3f (goal <= 1.2), bundle ratio %.3f (goal <= 0.5)\n", hand_off,
              bundle);
  return 0;
}
