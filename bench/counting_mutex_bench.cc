// The reader-counting mutex against pthread_rwlock_t and std::shared_mutex: a reader
// lock-and-unlock pair at 1, 2, 4 and 8 threads (up to the CPU count), and the writer's
// lock-and-unlock while reader threads keep entering (with a short gap between their sections). Ratios are ours / peer in time, so below 1
// means we are faster; the reader lines also print the throughput factor (peer / ours).
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <shared_mutex>
#include <thread>
#include <vector>

#include "bench/harness.h"
#include "core/base/internal/sysinfo.h"
#include "rex/concurrent/counting_mutex.h"

namespace {

constexpr int kPairsPerThread = 1 << 21;
constexpr int kWriterLocks = 2000;
constexpr int kWriterGapMicros = 20;
constexpr int kGapPauses = 32;

concurrent::CountingMutex ours;
pthread_rwlock_t rwlock = PTHREAD_RWLOCK_INITIALIZER;
std::shared_mutex shared;
// Read inside every read section, so that the section is not empty.
std::atomic<int64_t> guarded{0};

struct Ours {
  static void ReaderLock() { ours.ReaderLock(); }
  static void ReaderUnlock() { ours.ReaderUnlock(); }
  static void Lock() { ours.Lock(); }
  static void Unlock() { ours.Unlock(); }
};
struct RwLock {
  static void ReaderLock() { pthread_rwlock_rdlock(&rwlock); }
  static void ReaderUnlock() { pthread_rwlock_unlock(&rwlock); }
  static void Lock() { pthread_rwlock_wrlock(&rwlock); }
  static void Unlock() { pthread_rwlock_unlock(&rwlock); }
};
struct Shared {
  static void ReaderLock() { shared.lock_shared(); }
  static void ReaderUnlock() { shared.unlock_shared(); }
  static void Lock() { shared.lock(); }
  static void Unlock() { shared.unlock(); }
};

template <typename L>
int64_t ReaderPairs() {
  int64_t sum = 0;
  for (int i = 0; i < kPairsPerThread; ++i) {
    L::ReaderLock();
    sum += guarded.load(std::memory_order_relaxed);
    L::ReaderUnlock();
  }
  return sum;
}

template <typename L>
int64_t OnThreads(int threads) {
  if (threads == 1) return ReaderPairs<L>();
  std::vector<std::thread> pool;
  std::atomic<int64_t> sum{0};
  for (int t = 0; t < threads; ++t) pool.emplace_back([&] { sum += ReaderPairs<L>(); });
  for (auto& th : pool) th.join();
  return sum.load();
}

// The time of one writer lock-and-unlock, each after a pause, while `readers` threads loop on
// read pairs.
struct Latency {
  double median_ns;
  double mean_ns;  // includes the sleeps for readers caught inside
};

template <typename L>
Latency WriterLatency(int readers) {
  std::atomic<bool> stop{false};
  std::vector<std::thread> pool;
  for (int t = 0; t < readers; ++t) {
    pool.emplace_back([&] {
      while (!stop.load(std::memory_order_relaxed)) {
        L::ReaderLock();
        bench::DoNotOptimize(guarded.load(std::memory_order_relaxed));
        L::ReaderUnlock();
        // A gap between sections, so that a reader-preferring lock lets a writer in at all.
        for (int i = 0; i < kGapPauses; ++i) __builtin_ia32_pause();
      }
    });
  }
  std::vector<double> per_lock;
  for (int i = 0; i < kWriterLocks; ++i) {
    // Let the readers back in (and reopen their CPUs' slots) before the next write.
    const auto gap_end = std::chrono::steady_clock::now() + std::chrono::microseconds(kWriterGapMicros);
    while (std::chrono::steady_clock::now() < gap_end) {
    }
    const auto start = std::chrono::steady_clock::now();
    L::Lock();
    guarded.fetch_add(1, std::memory_order_relaxed);
    L::Unlock();
    const auto end = std::chrono::steady_clock::now();
    per_lock.push_back(std::chrono::duration<double, std::nano>(end - start).count());
  }
  stop.store(true);
  for (auto& th : pool) th.join();
  double total = 0;
  for (double v : per_lock) total += v;
  return {bench::Median(per_lock), total / static_cast<double>(per_lock.size())};
}

}  // namespace

int main() {
  const int cpus = core::base_internal::NumCPUs();
  for (int threads : {1, 2, 4, 8}) {
    if (threads > cpus) break;
    const int64_t items = int64_t{kPairsPerThread} * threads;
    char what[96];
    snprintf(what, sizeof(what), "reader pair, %d thread%s", threads, threads == 1 ? "" : "s");
    const bench::Options options{1, threads == 1 ? 11 : 5};
    const double vs_rwlock = bench::Compare(what, "pthread_rwlock_t", items,
                                            [&] { return OnThreads<Ours>(threads); },
                                            [&] { return OnThreads<RwLock>(threads); }, options);
    const double vs_shared = bench::Compare(what, "std::shared_mutex", items,
                                            [&] { return OnThreads<Ours>(threads); },
                                            [&] { return OnThreads<Shared>(threads); }, options);
    printf("  reader throughput at %d thread%s: %.2fx pthread_rwlock_t, %.2fx std::shared_mutex\n",
           threads, threads == 1 ? "" : "s", 1 / vs_rwlock, 1 / vs_shared);
  }
  const int readers = std::max(1, std::min(cpus, 8) - 1);
  const Latency latency[] = {WriterLatency<Ours>(readers), WriterLatency<RwLock>(readers),
                             WriterLatency<Shared>(readers)};
  const char* names[] = {"ours", "pthread_rwlock_t", "std::shared_mutex"};
  for (int i = 0; i < 3; ++i) {
    printf("writer lock+unlock, %d reader threads: %-18s median %8.0f ns (ratio %5.2f)   "
           "mean %10.0f ns (ratio %5.2f)\n",
           readers, names[i], latency[i].median_ns, latency[0].median_ns / latency[i].median_ns,
           latency[i].mean_ns, latency[0].mean_ns / latency[i].mean_ns);
  }
  return 0;
}
