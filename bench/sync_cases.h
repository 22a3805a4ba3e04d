// The mutex and condition-variable cases shared by mutex_bench (the core library alone) and
// sync_hooks_bench (with the threads library's wait hooks linked): core::Mutex and core::CondVar
// against the C library's and the standard library's locks: uncontended lock/unlock, contended
// throughput, reader scaling and condition-variable ping-pong.
#ifndef BENCH_SYNC_CASES_H_
#define BENCH_SYNC_CASES_H_

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench/harness.h"
#include "core/synchronization/condvar.h"
#include "core/synchronization/mutex.h"

namespace sync_cases {

// Runs fixed amounts of locking work through two kinds of lock and has bench::Compare set them
// side by side, ours first and the peer second. The lock cases are templates that call the
// standard library's lock and lock_shared names, so one body serves both sides, while the
// ping-pong is written once per side. RunAll owns the locks and the counters, which carry on from
// case to case without a reset. The threaded cases start and join their workers inside the
// callable, so that cost is part of each call.
inline constexpr int kUncontendedIterations = 1 << 22;
// Divided evenly among the 2, 8 and 32 threads of RunAll: with 32, each thread does 65536 pairs. A
// count that does not divide it would do fewer pairs than Compare is told.
inline constexpr int kContendedOps = 1 << 21;
inline constexpr int kReaderOps = 1 << 21;
inline constexpr int kPingPongRounds = 1 << 14;

// Gives core::Mutex the standard library's method names, which the templates below call.
struct OurMutex {
  core::Mutex mu;
  void lock() { mu.Lock(); }
  void unlock() { mu.Unlock(); }
  void lock_shared() { mu.ReaderLock(); }
  void unlock_shared() { mu.ReaderUnlock(); }
};

// Has no shared mode, so it fits Uncontended and Contended but not Readers.
struct PthreadMutex {
  pthread_mutex_t mu = PTHREAD_MUTEX_INITIALIZER;
  void lock() { pthread_mutex_lock(&mu); }
  void unlock() { pthread_mutex_unlock(&mu); }
};

// One thread takes and releases the lock around a plain increment. Returning the counter makes the
// result depend on the work; each call raises it by 4194304.
template <typename Lock>
int64_t Uncontended(Lock& lock, int64_t& counter) {
  for (int i = 0; i < kUncontendedIterations; ++i) {
    lock.lock();
    ++counter;
    lock.unlock();
  }
  return counter;
}

// kContendedOps lock/unlock pairs shared among `threads` threads, each holding the lock for a
// short critical section.
template <typename Lock>
int64_t Contended(Lock& lock, int threads, int64_t& counter) {
  std::vector<std::thread> workers;
  // Holds the workers back until all of them exist; otherwise the first could finish much of its
  // share without contention.
  std::atomic<bool> start{false};
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&] {
      while (!start.load(std::memory_order_acquire)) {
      }
      for (int i = 0; i < kContendedOps / threads; ++i) {
        lock.lock();
        ++counter;
        lock.unlock();
      }
    });
  }
  start.store(true, std::memory_order_release);
  // Joining makes the workers' increments visible here, so the counter can be read without the
  // lock.
  for (auto& w : workers) w.join();
  return counter;
}

// Threads read one value under the shared lock. Nothing writes it during the call, so the readers
// contend only for the lock's own state.
template <typename Lock>
int64_t Readers(Lock& lock, int threads, const int64_t& shared) {
  std::vector<std::thread> workers;
  std::atomic<int64_t> total{0};
  std::atomic<bool> start{false};
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&] {
      while (!start.load(std::memory_order_acquire)) {
      }
      // Summed locally and added to the total once, so that the loop shares no written memory
      // except the lock.
      int64_t sum = 0;
      for (int i = 0; i < kReaderOps / threads; ++i) {
        lock.lock_shared();
        sum += shared;
        lock.unlock_shared();
      }
      total.fetch_add(sum);
    });
  }
  start.store(true, std::memory_order_release);
  for (auto& w : workers) w.join();
  return total.load();
}

// Two threads alternate through the parity of turn: this thread moves it on when even, the other
// when odd. From 0, this thread makes it 1, the other 2, and so on to 32768.
inline int64_t OurPingPong() {
  core::Mutex mu;
  core::CondVar cv;
  int64_t turn = 0;
  std::thread other([&] {
    for (int i = 0; i < kPingPongRounds; ++i) {
      core::MutexLock l(&mu);
      while (turn % 2 == 0) cv.Wait(&mu);
      ++turn;
      // One signal is enough, since at most the other thread can be waiting. The mutex is still
      // held here and is released when l goes out of scope.
      cv.Signal();
    }
  });
  for (int i = 0; i < kPingPongRounds; ++i) {
    core::MutexLock l(&mu);
    while (turn % 2 != 0) cv.Wait(&mu);
    ++turn;
    cv.Signal();
  }
  other.join();
  return turn;
}

// The same protocol as OurPingPong, step for step, so that the two differ only in the lock and
// condition variable.
inline int64_t StdPingPong() {
  std::mutex mu;
  std::condition_variable cv;
  int64_t turn = 0;
  std::thread other([&] {
    for (int i = 0; i < kPingPongRounds; ++i) {
      std::unique_lock<std::mutex> l(mu);
      while (turn % 2 == 0) cv.wait(l);
      ++turn;
      cv.notify_one();
    }
  });
  for (int i = 0; i < kPingPongRounds; ++i) {
    std::unique_lock<std::mutex> l(mu);
    while (turn % 2 != 0) cv.wait(l);
    ++turn;
    cv.notify_one();
  }
  other.join();
  return turn;
}


// Runs every case.
inline void RunAll() {
  // The C library skips the bus lock of its mutex while a process has one thread; keep a second
  // thread alive so that both sides pay for real atomic operations.
  std::atomic<bool> done{false};
  std::thread idle([&] {
    while (!done.load()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  });
  const bench::Options threaded{1, 5};
  OurMutex ours;
  PthreadMutex peer;
  std::shared_mutex shared_peer;
  int64_t a = 0;
  int64_t b = 0;

  bench::Compare("uncontended lock+unlock", "pthread_mutex_t", kUncontendedIterations,
                 [&] { return Uncontended(ours, a); }, [&] { return Uncontended(peer, b); });
  for (int threads : {2, 8, 32}) {
    bench::Options options = threaded;
    // Only the two-thread case sets its own goal; 8 and 32 threads keep the one in threaded.
    if (threads == 2) options.goal = 1.0;
    bench::Compare("contended lock+unlock, " + std::to_string(threads) + " threads",
                   "pthread_mutex_t", kContendedOps,
                   [&] { return Contended(ours, threads, a); },
                   [&] { return Contended(peer, threads, b); }, options);
  }
  for (int threads : {1, 2, 4, 8}) {
    bench::Compare("reader lock+unlock, " + std::to_string(threads) + " threads",
                   "std::shared_mutex", kReaderOps, [&] { return Readers(ours, threads, a); },
                   [&] { return Readers(shared_peer, threads, b); }, threaded);
  }
  // Each thread makes kPingPongRounds turns, so one call counts as 32768 operations.
  bench::Compare("CondVar ping-pong round", "std::condition_variable", 2 * kPingPongRounds,
                 OurPingPong, StdPingPong, threaded);
  // Must come before the join: the idle thread leaves its loop only once it sees this flag.
  done = true;
  idle.join();
}

}  // namespace sync_cases

#endif  // BENCH_SYNC_CASES_H_
