// Push and pop on a small list under the combining lock, std::mutex and pthread_spinlock_t, at 1,
// 2, 4 and 8 threads. Each operation is one push and one pop, each its own critical section.
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench/harness.h"
#include "thread/combiner_lock.h"

namespace {

constexpr int kOpsPerRun = 1 << 19;
constexpr int kListNodes = 64;

struct Node {
  Node* next;
};

// An intrusive stack of nodes; the critical sections are a few pointer updates.
struct SmallList {
  SmallList() {
    for (Node& n : nodes) Push(&n);
  }
  void Push(Node* n) {
    n->next = head;
    head = n;
  }
  Node* Pop() {
    Node* n = head;
    if (n != nullptr) head = n->next;
    return n;
  }
  Node nodes[kListNodes];
  Node* head = nullptr;
};

struct CombinerSide {
  thread::internal::CombinerLock lock;
  SmallList list;
  void Op() {
    struct Args {
      SmallList* list;
      Node* node;
    } a{&list, nullptr};
    a.node = reinterpret_cast<Node*>(lock.ExecuteLocked(
        [](void* p) { return reinterpret_cast<int64_t>(static_cast<Args*>(p)->list->Pop()); },
        &a));
    if (a.node != nullptr) {
      lock.ExecuteLocked(
          [](void* p) {
            auto* args = static_cast<Args*>(p);
            args->list->Push(args->node);
            return int64_t{0};
          },
          &a);
    }
  }
};

struct MutexSide {
  std::mutex mu;
  SmallList list;
  void Op() {
    Node* n;
    {
      std::lock_guard<std::mutex> l(mu);
      n = list.Pop();
    }
    if (n != nullptr) {
      std::lock_guard<std::mutex> l(mu);
      list.Push(n);
    }
  }
};

struct SpinSide {
  SpinSide() { pthread_spin_init(&spin, PTHREAD_PROCESS_PRIVATE); }
  ~SpinSide() { pthread_spin_destroy(&spin); }
  pthread_spinlock_t spin;
  SmallList list;
  void Op() {
    pthread_spin_lock(&spin);
    Node* n = list.Pop();
    pthread_spin_unlock(&spin);
    if (n != nullptr) {
      pthread_spin_lock(&spin);
      list.Push(n);
      pthread_spin_unlock(&spin);
    }
  }
};

template <typename Side>
int64_t Run(Side& side, int threads) {
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&] {
      for (int i = 0; i < kOpsPerRun / threads; ++i) side.Op();
    });
  }
  for (auto& w : workers) w.join();
  return reinterpret_cast<int64_t>(side.list.head);
}

}  // namespace

int main() {
  // The C library skips the bus lock of its mutex while a process has one thread; keep a second
  // thread alive so that every side pays for real atomic operations.
  std::atomic<bool> done{false};
  std::thread idle([&] {
    while (!done.load()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  });
  CombinerSide ours;
  MutexSide mutex_side;
  SpinSide spin_side;
  for (int threads : {1, 2, 4, 8}) {
    const std::string what = "push+pop, " + std::to_string(threads) + " thread" +
                             (threads == 1 ? "" : "s");
    bench::Compare(what, "std::mutex", kOpsPerRun, [&] { return Run(ours, threads); },
                   [&] { return Run(mutex_side, threads); }, bench::Options{1, 7});
    bench::Compare(what, "pthread_spinlock_t", kOpsPerRun, [&] { return Run(ours, threads); },
                   [&] { return Run(spin_side, threads); }, bench::Options{1, 7});
  }
  done = true;
  idle.join();
  return 0;
}
