// The read-copy-update domain's read-side lock-and-unlock pair against the peer's memory-barrier
// flavour (its inline read side, a thread-local counter) and std::shared_mutex::lock_shared, at
// one thread and at one thread per CPU the process may run on (its affinity mask), each thread
// pinned to its own CPU, so that the row measures the read side on every CPU at once rather than
// the scheduler sharing CPUs among more threads than there are; then the delay from queuing a
// callback to its run, ours beside the peer's. Ratios are ours / peer in time: below 1 means we
// are faster. Run it pinned to quiet CPUs (taskset -c LIST) for stable multi-thread figures.
#define _LGPL_SOURCE 1
#include <pthread.h>
#include <sched.h>
#include <urcu/urcu-memb.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <shared_mutex>
#include <thread>
#include <vector>

#include "bench/harness.h"
#include "dunmerrick/api/base/rcu/rcu.h"

namespace {

namespace rcu = ::dunmerrick::api::base::rcu;

constexpr int kPairsPerThread = 1 << 23;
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

// The CPUs of the process's affinity mask, in order.
std::vector<int> AllowedCpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  std::vector<int> cpus;
  if (sched_getaffinity(0, sizeof(set), &set) != 0) bench::Fail("rcu", "sched_getaffinity failed");
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (CPU_ISSET(cpu, &set)) cpus.push_back(cpu);
  }
  return cpus;
}

// Runs L's pairs on one thread per CPU of `cpus`, each pinned to its CPU; with a single CPU the
// thread keeps the process's mask.
template <typename L>
int64_t OnThreads(const std::vector<int>& cpus) {
  std::vector<std::thread> pool;
  std::atomic<int64_t> sum{0};
  for (int cpu : cpus) {
    pool.emplace_back([&sum, cpu, pin = cpus.size() > 1] {
      if (pin) {
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(cpu, &one);
        if (pthread_setaffinity_np(pthread_self(), sizeof(one), &one) != 0) {
          bench::Fail("rcu", "pthread_setaffinity_np failed");
        }
      }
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
  const std::vector<int> allowed = AllowedCpus();
  for (const std::vector<int>& cpus : {std::vector<int>{allowed[0]}, allowed}) {
    const int threads = static_cast<int>(cpus.size());
    const int64_t items = int64_t{kPairsPerThread} * threads;
    char what[96];
    snprintf(what, sizeof(what), "read lock+unlock, %d thread(s)%s", threads,
             threads > 1 ? " pinned" : "");
    bench::Options goal;
    goal.goal = 1.0;
    bench::Compare(what, "peer memb flavour", items, [&] { return OnThreads<Ours>(cpus); },
                   [&] { return OnThreads<Peer>(cpus); }, goal);
    bench::Compare(what, "std::shared_mutex", items, [&] { return OnThreads<Ours>(cpus); },
                   [&] { return OnThreads<Shared>(cpus); });
    if (allowed.size() == 1) break;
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
