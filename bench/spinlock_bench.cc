// Uncontended and contended lock/unlock of SpinLock against std::mutex.
#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "bench/harness.h"
#include "core/base/internal/spinlock.h"

namespace {

constexpr int kIterations = 1 << 20;
constexpr int kThreads = 4;

template <typename Lock>
int64_t Contended(Lock& lock, int64_t& counter) {
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kIterations / kThreads; ++i) {
        lock.lock();
        ++counter;
        lock.unlock();
      }
    });
  }
  for (auto& th : threads) th.join();
  return counter;
}

struct SpinAdapter {
  core::base_internal::SpinLock spin;
  void lock() { spin.Lock(); }
  void unlock() { spin.Unlock(); }
};

}  // namespace

int main() {
  // The C library skips the bus lock of its mutex while a process has one thread; keep a second
  // thread alive so that both sides pay for real atomic operations.
  std::atomic<bool> done{false};
  std::thread idle([&] {
    while (!done.load()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  });
  SpinAdapter spin;
  std::mutex mu;
  int64_t a = 0, b = 0;
  bench::Compare("uncontended lock+unlock", "std::mutex", kIterations,
                 [&] { for (int i = 0; i < kIterations; ++i) { spin.lock(); ++a; spin.unlock(); } return a; },
                 [&] { for (int i = 0; i < kIterations; ++i) { mu.lock(); ++b; mu.unlock(); } return b; });
  bench::Compare("contended lock+unlock, 4 threads", "std::mutex", kIterations,
                 [&] { return Contended(spin, a); }, [&] { return Contended(mu, b); },
                 bench::Options{1, 5, 1.0});
  done = true;
  idle.join();
  return 0;
}
