// The read-copy-update domain's read-side lock-and-unlock pair against the peer's memory-barrier
// flavour (its inline read side, a thread-local counter) and std::shared_mutex::lock_shared, at
// one thread and at one thread per CPU; then the delay from queuing a callback to its run, ours
// beside the peer's. Ratios are ours / peer in time: below 1 means we are faster.
#define _LGPL_SOURCE 1
#include <urcu/urcu-memb.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <shared_mutex>
#include <thread>
#include <vector>

#include "bench/harness.h"
#include "core/base/internal/sysinfo.h"
#include "dunmerrick/api/base/rcu/rcu.h"

namespace {

namespace rcu = ::dunmerrick::api::base::rcu;

constexpr int kPairsPerThread = 1 << 21;
constexpr int kCallbacks = 200;

constinit rcu::Domain ours;
std::shared_mutex shared;
std::atomic<int64_t> guarded{0};

struct Ours {
  static void Register() {}
  static void Unregister() {}
  static int64_t Pairs() {
    int64_t sum = 0;
    for (int i = 0; i < kPairsPerThread; ++i) {
      const rcu::Domain::Handle token = ours.ReaderLock();
      sum += guarded.load(std::memory_order_relaxed);
      ours.ReaderUnlock(token);
    }
    return sum;
  }
};
struct Peer {
  static void Register() { urcu_memb_register_thread(); }
  static void Unregister() { urcu_memb_unregister_thread(); }
  static int64_t Pairs() {
    int64_t sum = 0;
    for (int i = 0; i < kPairsPerThread; ++i) {
      urcu_memb_read_lock();
      sum += guarded.load(std::memory_order_relaxed);
      urcu_memb_read_unlock();
    }
    return sum;
  }
};
struct Shared {
  static void Register() {}
  static void Unregister() {}
  static int64_t Pairs() {
    int64_t sum = 0;
    for (int i = 0; i < kPairsPerThread; ++i) {
      shared.lock_shared();
      sum += guarded.load(std::memory_order_relaxed);
      shared.unlock_shared();
    }
    return sum;
  }
};

template <typename L>
int64_t OnThreads(int threads) {
  std::vector<std::thread> pool;
  std::atomic<int64_t> sum{0};
  for (int t = 0; t < threads; ++t) {
    pool.emplace_back([&] {
      L::Register();
      sum += L::Pairs();
      L::Unregister();
    });
  }
  for (auto& th : pool) th.join();
  return sum.load();
}

// Callback delays: the time from the queuing call to the callback's start, median over
// kCallbacks calls made one after another.
std::atomic<int64_t> ran_at{0};
int64_t NowNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}
void OurCallback(void*) { ran_at.store(NowNanos()); }
struct rcu_head peer_head;
void PeerCallback(struct rcu_head*) { ran_at.store(NowNanos()); }

template <typename Queue>
double MedianDelayMicros(Queue queue) {
  std::vector<double> delays;
  for (int i = 0; i < kCallbacks; ++i) {
    ran_at.store(0);
    const int64_t start = NowNanos();
    queue();
    while (ran_at.load() == 0) std::this_thread::yield();
    delays.push_back(static_cast<double>(ran_at.load() - start) / 1000.0);
  }
  return bench::Median(delays);
}

}  // namespace

int main() {
  const int cpus = core::base_internal::NumCPUs();
  for (int threads : {1, cpus}) {
    const int64_t items = int64_t{kPairsPerThread} * threads;
    char what[96];
    snprintf(what, sizeof(what), "read lock+unlock, %d thread(s)", threads);
    bench::Options goal;
    goal.goal = 1.0;
    bench::Compare(what, "peer memb flavour", items, [&] { return OnThreads<Ours>(threads); },
                   [&] { return OnThreads<Peer>(threads); }, goal);
    bench::Compare(what, "std::shared_mutex", items, [&] { return OnThreads<Ours>(threads); },
                   [&] { return OnThreads<Shared>(threads); });
    if (cpus == 1) break;
  }
  rcu::Domain::EnableCleanup();
  rcu::DomainInit();
  const double our_delay = MedianDelayMicros([] { ours.CallRaw(OurCallback, nullptr); });
  urcu_memb_register_thread();
  const double peer_delay =
      MedianDelayMicros([] { urcu_memb_call_rcu(&peer_head, PeerCallback); });
  urcu_memb_unregister_thread();
  printf("callback delay (median of %d): ours %.0f us, peer call_rcu %.0f us\n", kCallbacks,
         our_delay, peer_delay);
  return 0;
}
