// StackReclaimer: gives the idle part of a long-lived thread's stack back to the kernel, at most
// once per tick of a process-wide 500 ms ticker.
//
// A reclaimer is made on, and used only by, the thread whose stack it watches; never from a
// signal handler. Invariant: stack_base_ is 0 exactly when reclaiming is off for the thread.
#ifndef THREAD_STACK_RECLAIMER_H_
#define THREAD_STACK_RECLAIMER_H_

#include <cstddef>
#include <cstdint>

#include "core/flags/flag.h"

CORE_DECLARE_FLAG(bool, thread_reclaim_stacks);

namespace thread {
namespace internal {

// Starts the ticker once per process.
void InitTicker();
// Advances the ticker and re-arms it for 500 ms later (the timed call's body).
void IncrementTicker();
// The ticker's value.
int TickerValue();

class StackReclaimer {
 public:
  // The stack bytes a thread keeps below its current position.
  static constexpr size_t kWorkingSizeBytes = 49152;

  StackReclaimer();
  StackReclaimer(const StackReclaimer&) = delete;
  StackReclaimer& operator=(const StackReclaimer&) = delete;

  // Reclaims with kWorkingSizeBytes when the ticker moved since the last call.
  void ReduceMemoryUsage();
  // Releases the stack pages below the current position less `working_size` bytes.
  void ReclaimWithWorkingSize(size_t working_size);

  uintptr_t stack_base() const { return stack_base_; }
  size_t stack_size() const { return stack_size_; }

 private:
  uintptr_t stack_base_ = 0;
  size_t stack_size_ = 0;
  int last_tick_ = 0;
};

}  // namespace internal
}  // namespace thread

#endif  // THREAD_STACK_RECLAIMER_H_
