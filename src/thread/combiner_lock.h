// CombinerLock: a lock that runs short critical sections on behalf of its callers. A caller hands
// it a function and an argument; whichever thread holds the lock runs the queued functions of
// waiting callers one after another and hands each its result, so a contended lock changes owners
// rarely (flat combining).
//
// Uncontended: one compare-and-swap to take, one to release, the function run inline, nothing
// allocated. Waiters queue a record on their own stack, spin on it, then sleep on a futex word.
// A holder serves at most two batches of queued records. A function may run on another thread
// than its caller's: it must not depend on the caller's thread-local state. Destroying the lock
// with records queued is fatal. Never allocates; fatal checks go through the raw logger.
//
// queue_: bit 0 set while held; the other bits hold the most recently queued record, whose `next`
// links the records queued before it. A released lock may still carry records (bit 0 clear).
// futex_: bit 0 says that a waiter may sleep on the word; the rest counts releases by 2.
#ifndef THREAD_COMBINER_LOCK_H_
#define THREAD_COMBINER_LOCK_H_

#include <atomic>
#include <cstdint>

#include "core/base/attributes.h"

namespace thread {
namespace internal {

class CombinerLock {
 public:
  using Function = int64_t (*)(void* arg);

  CombinerLock() = default;
  CombinerLock(const CombinerLock&) = delete;
  CombinerLock& operator=(const CombinerLock&) = delete;
  ~CombinerLock();

  // Runs fn(arg) under the lock, possibly on another thread, and returns its result.
  int64_t ExecuteLocked(Function fn, void* arg);

  // Runs callable() under the lock; the callable returns something convertible to int64_t.
  template <typename F>
  int64_t ExecuteLocked(F& callable) {
    return ExecuteLocked(&InternalApply<F>, &callable);
  }

  // Whether the word holds queued records (held or not).
  bool HasQueuedRecordsForTesting() const {
    return (queue_.load(std::memory_order_acquire) & ~uint64_t{1}) != 0;
  }

 private:
  // A record has a cache line of its own: the holder reads it and writes the result without
  // pulling in the rest of the waiter's frame, and never needs two lines for one record.
  struct alignas(64) Request {
    Request* next;
    std::atomic<int32_t> done;
    int64_t start;  // cycle clock, halved, when first queued
    Function fn;
    void* arg;
    int64_t result;
  };

  template <typename F>
  static int64_t InternalApply(void* callable) {
    return static_cast<int64_t>((*static_cast<F*>(callable))());
  }

  // What a holder ran: functions, queued records, the sum and the earliest of their starts.
  struct Hold {
    int run = 0;
    int records = 0;
    int64_t start_sum = 0;
    int64_t earliest = 0;
  };
  // Runs the stack of records from `r`, most recent first.
  static void RunStack(Request* r, Hold* hold);
  // As holder: runs the taken stack, at most one refill, then fn(arg) unless fn is null; releases.
  int64_t Serve(uint64_t taken, Function fn, void* arg);
  // After clearing the held bit (`old` is the word before): counts the release and wakes sleepers.
  void Release(uint64_t old, const Hold& hold);
  // The lock was not free and empty at the first look (`v`): queue, spin, sleep, or take it.
  // Kept out of line: the record's aligned frame stays off the uncontended path.
  CORE_ATTRIBUTE_NOINLINE int64_t ExecuteContended(Function fn, void* arg, uint64_t v);

  std::atomic<uint64_t> queue_{0};
  std::atomic<uint32_t> futex_{0};
};

}  // namespace internal
}  // namespace thread

#endif  // THREAD_COMBINER_LOCK_H_
