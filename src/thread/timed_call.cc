/*
 * Runs callables at wall-clock deadlines on one thread, keeping the armed calls in a binary heap
 * under a single mutex. Set pushes a call and wakes the loop only if it became the earliest; the
 * loop takes due calls off the front, marks each as running and calls it with the mutex released.
 * Disarming and destruction wait for that mark to move on, except on the timer thread, which would
 * be waiting for itself.
 */
#include "thread/timed_call.h"

#include <pthread.h>

#include <atomic>
#include <utility>
#include <vector>

#include "base/walltime.h"
#include "core/base/internal/raw_logging.h"
#include "core/synchronization/condvar.h"
#include "core/synchronization/mutex.h"
#include "core/time/clock.h"
#include "thread/thread.h"

// The process-wide timer state, made on the first Set and never destroyed.
struct TimedCallState {
  core::Mutex mu;
  std::vector<TimedCall*> heap;  // min-heap by deadline
  core::CondVar client;          // a call finished, or the timer thread started
  core::CondVar inserted;        // a new earliest deadline
  TimedCall* running = nullptr;
  pthread_t timer_thread{};
  bool timer_thread_recorded = false;

  // Slot and index change together, because Erase finds a call by its heap_index_ without
  // searching.
  void Place(size_t i, TimedCall* c) {
    heap[i] = c;
    c->heap_index_ = static_cast<int>(i);
  }
  void SiftUp(size_t i) {
    TimedCall* c = heap[i];
    while (i > 0) {
      size_t parent = (i - 1) / 2;
      if (!(heap[parent]->deadline_ > c->deadline_)) break;
      Place(i, heap[parent]);
      i = parent;
    }
    Place(i, c);
  }
  void SiftDown(size_t i) {
    TimedCall* c = heap[i];
    const size_t n = heap.size();
    for (;;) {
      size_t child = 2 * i + 1;
      if (child >= n) break;
      if (child + 1 < n && heap[child + 1]->deadline_ < heap[child]->deadline_) ++child;
      if (!(heap[child]->deadline_ < c->deadline_)) break;
      Place(i, heap[child]);
      i = child;
    }
    Place(i, c);
  }
  void Push(TimedCall* c) {
    heap.push_back(c);
    SiftUp(heap.size() - 1);
  }
  void Erase(TimedCall* c) {
    size_t i = static_cast<size_t>(c->heap_index_);
    TimedCall* last = heap.back();
    heap.pop_back();
    c->heap_index_ = -1;
    if (last == c) return;
    Place(i, last);
    // The last entry may come from another subtree and belong above the hole. With deadlines 1,
    // 10, 2, 11, 12, 3, erasing 11 at index 3 puts 3 there; its parent 10 is later, so it sifts up
    // to index 1.
    if (i > 0 && heap[(i - 1) / 2]->deadline_ > last->deadline_) {
      SiftUp(i);
    } else {
      SiftDown(i);
    }
  }

  void Loop();
};

namespace {

std::atomic<TimedCallState*> state{nullptr};  // set once, by GetState

class TimerThread final : public Thread {
 public:
  TimerThread()
      : Thread(thread::Options().set_stack_size(65536), "timedcall") {}

 protected:
  void Run() override { state.load(std::memory_order_acquire)->Loop(); }
};

TimedCallState* GetState() {
  static TimedCallState* s = [] {
    auto* st = new TimedCallState;
    // Published before Start, since Run loads it on the new thread.
    state.store(st, std::memory_order_release);
    (new TimerThread)->Start();
    return st;
  }();
  return s;
}

}  // namespace

void TimedCallState::Loop() {
  core::MutexLock l(&mu);
  timer_thread = pthread_self();
  timer_thread_recorded = true;
  client.SignalAll();
  for (;;) {
    core::Time now = core::Now();
    if (heap.empty()) {
      inserted.WaitWithDeadline(&mu, now + core::Seconds(10));
      continue;
    }
    TimedCall* c = heap.front();
    // +inf (an infinite deadline) converts to the infinite future and never fires.
    core::Time at = base::FromWallTime(c->deadline_);
    if (at > now) {
      // An earlier deadline set meanwhile ends this wait. Removing the front does not, so the
      // thread may wake with nothing due and wait again.
      inserted.WaitWithDeadline(&mu, at);
      continue;
    }
    running = c;
    c->deadline_ = 0;
    // Moved to a local so that the callable can replace callable_ or delete its call while still
    // executing.
    thread::Callable fn = std::move(c->callable_);
    Erase(c);
    mu.Unlock();
    if (fn) fn();
    // Captures go before the mutex is retaken, as their destructors may need it, and before
    // waiters learn that the run is over.
    fn = nullptr;
    mu.Lock();
    // The order of the tests matters: once the callable has deleted its call, running is null and
    // c dangles. A deadline_ other than 0 means the callable re-armed or disarmed the call, and
    // that result stands.
    if (running == c && c->deadline_ == 0) {
      c->deadline_ = -1;
      c->armed_ = false;
    }
    running = nullptr;
    client.SignalAll();
  }
}

void TimedCall::Remove(bool no_wait) {
  TimedCallState* s = state.load(std::memory_order_acquire);
  if (deadline_ < 0) return;
  while (!s->timer_thread_recorded) s->client.Wait(&s->mu);
  if (!no_wait && !pthread_equal(pthread_self(), s->timer_thread)) {
    while (s->running == this) s->client.Wait(&s->mu);
  }
  // Tested after the waits, which release the mutex: a callable that re-armed itself meanwhile has
  // put the call back in the heap.
  if (deadline_ > 0) s->Erase(this);
  deadline_ = -2;
  armed_ = false;
}

void TimedCall::Set(double deadline, thread::Callable callable, bool no_wait) {
  TimedCallState* s = GetState();
  thread::Callable old;
  {
    core::MutexLock l(&s->mu);
    // Comes before the new deadline_ is stored, since Remove takes a positive value to mean that
    // the call is in the heap.
    Remove(no_wait);
    if (deadline > 0) deadline_ = deadline;
    old = std::exchange(callable_, std::move(callable));
    if (deadline > 0) {
      armed_ = true;
      s->Push(this);
      if (s->heap.front() == this) s->inserted.Signal();
    }
  }
  // The old callable is destroyed outside the mutex: its destructor may use timed calls.
}

TimedCall::~TimedCall() {
  TimedCallState* s = state.load(std::memory_order_acquire);
  if (s == nullptr) return;
  core::MutexLock l(&s->mu);
  if (armed_) Remove(false);
  if (s->running != this) return;
  // The callable is running. From inside it, the loop is told not to touch this call again;
  // from elsewhere (a call stopped without waiting), wait for it to return before the memory goes.
  if (s->timer_thread_recorded && pthread_equal(pthread_self(), s->timer_thread)) {
    s->running = nullptr;
  } else {
    while (s->running == this) s->client.Wait(&s->mu);
  }
}

double TimedCall::deadline() const {
  TimedCallState* s = state.load(std::memory_order_acquire);
  if (s == nullptr) return deadline_;
  core::MutexLock l(&s->mu);
  return deadline_;
}

bool TimedCall::armed() const {
  TimedCallState* s = state.load(std::memory_order_acquire);
  if (s == nullptr) return armed_;
  core::MutexLock l(&s->mu);
  return armed_;
}

namespace timed_call_internal {
void TimedCallRunAt(double deadline, thread::Callable callable) {
  if (!(deadline > 0)) RAW_LOG(FATAL, "Check failed: deadline > 0");
  auto* call = new TimedCall;
  // The delete runs on the timer thread, so the destructor clears running instead of waiting for
  // this very callable.
  call->Set(deadline, [call, fn = std::move(callable)]() mutable {
    fn();
    delete call;
  });
}
}  // namespace timed_call_internal

void TimedCall::RunAt(double deadline, thread::Callable callable) {
  timed_call_internal::TimedCallRunAt(deadline, std::move(callable));
}

void InitMigrationWatchdogAdjust() {}
