// Empty closures through a default managed queue, from one adder and from one adder per CPU, and
// the latency from adding a closure to its start, against an asio thread pool and a plain pthread
// pool with one thread per CPU.
#include <atomic>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "bench/harness.h"
#include "thread/managed_queue.h"
#include "thread/thread_manager.h"

namespace {

constexpr int64_t kClosures = 200000;
constexpr int64_t kLatencyRounds = 2000;

// The plain pool: one mutex, one condition variable, a deque of std::function.
class PlainPool {
 public:
  explicit PlainPool(int threads) {
    for (int i = 0; i < threads; ++i) workers_.emplace_back([this] { Loop(); });
  }
  ~PlainPool() {
    {
      std::lock_guard<std::mutex> l(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    for (std::thread& t : workers_) t.join();
  }
  void Post(std::function<void()> fn) {
    {
      std::lock_guard<std::mutex> l(mu_);
      work_.push_back(std::move(fn));
    }
    cv_.notify_one();
  }

 private:
  void Loop() {
    std::unique_lock<std::mutex> l(mu_);
    for (;;) {
      cv_.wait(l, [this] { return stop_ || !work_.empty(); });
      if (work_.empty()) return;
      std::function<void()> fn = std::move(work_.front());
      work_.pop_front();
      l.unlock();
      fn();
      l.lock();
    }
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> work_;
  bool stop_ = false;
  std::vector<std::thread> workers_;
};

void WaitFor(const std::atomic<int64_t>& done, int64_t n) {
  while (done.load(std::memory_order_acquire) < n) std::this_thread::yield();
}

// Adds kClosures empty closures through `post` from `adders` threads and waits for all of them.
template <typename Post>
int64_t Throughput(int adders, Post post) {
  std::atomic<int64_t> done{0};
  std::vector<std::thread> threads;
  for (int a = 0; a < adders; ++a) {
    threads.emplace_back([&] {
      for (int64_t i = 0; i < kClosures / adders; ++i) {
        post([&done] { done.fetch_add(1, std::memory_order_release); });
      }
    });
  }
  for (std::thread& t : threads) t.join();
  WaitFor(done, kClosures / adders * adders);
  return done.load();
}

// Adds one closure at a time and waits for it to start.
template <typename Post>
int64_t Latency(Post post) {
  std::atomic<int64_t> started{0};
  for (int64_t i = 0; i < kLatencyRounds; ++i) {
    post([&started] { started.fetch_add(1, std::memory_order_release); });
    WaitFor(started, i + 1);
  }
  return started.load();
}

}  // namespace

int main() {
  const int cpus = static_cast<int>(std::thread::hardware_concurrency());
  std::unique_ptr<thread::ManagedQueue> queue(
      thread::DefaultManager()->NewQueue("bench", thread::ManagedQueueOptions()));
  boost::asio::thread_pool asio_pool(cpus);
  PlainPool plain_pool(cpus);
  auto ours = [&](auto fn) { queue->Schedule(std::move(fn)); };
  auto asio = [&](auto fn) { boost::asio::post(asio_pool, std::move(fn)); };
  auto plain = [&](auto fn) { plain_pool.Post(std::move(fn)); };

  for (int adders : {1, cpus}) {
    const std::string what =
        "empty closures, " + std::to_string(adders) + (adders == 1 ? " adder" : " adders");
    bench::Compare(what, "asio thread_pool", kClosures, [&] { return Throughput(adders, ours); },
                   [&] { return Throughput(adders, asio); });
    bench::Options options;
    if (adders > 1) options.goal = 1.0;
    bench::Compare(what, "plain pthread pool", kClosures,
                   [&] { return Throughput(adders, ours); },
                   [&] { return Throughput(adders, plain); }, options);
  }
  bench::Compare("add-to-start latency", "asio thread_pool", kLatencyRounds,
                 [&] { return Latency(ours); }, [&] { return Latency(asio); });
  bench::Compare("add-to-start latency", "plain pthread pool", kLatencyRounds,
                 [&] { return Latency(ours); }, [&] { return Latency(plain); });
  asio_pool.join();
  return 0;
}
