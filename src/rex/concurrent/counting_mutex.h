// A reader-writer lock for very frequent, short read sections and rare writers.
//
// Readers touch no shared cache line: a reader adds 2 to a 32-bit slot of the CPU it runs on,
// inside a restartable sequence, and subtracts 2 when it leaves (possibly on another CPU). A
// writer closes every CPU's slot, collects the counts into `pending_` and sleeps on that futex
// word until the readers it collected have left.
//
// Slots: counter memory comes in blocks of (N + 2) rows of 128 bytes, N being the number of CPU
// slots of the process; a row holds 32 slots, row r belongs to CPU id r - 2 (rows 0 and 1 to the
// invalid ids -2 and -1, never opened). A handle is the address of a column's CPU-0 slot; the
// slot of CPU c is at handle + c * 128, so different CPUs never write the same 128-byte row.
// Bit 0 of a slot says it is open; an open slot holds 1 + 2 * (readers that entered on the CPU
// - readers that left there) modulo 2^32. Only the sum over all CPUs means anything; a closed
// slot's other bits mean nothing. The null handle's slots are always closed.
//
// Threads without restartable sequences (the process decided on slow mode, see
// dunmerrick/api/base/percpu.h) use atomic adds on the slot of sched_getcpu() and writers
// collect with atomic exchanges. Both kinds never meet in one process.
//
// Thread safety: every operation may be called from any thread; the usual lock discipline
// applies (a thread unlocks only what it holds, readers do not nest a write lock). Not
// async-signal-safe. ReaderLock/ReaderUnlock allocate nothing and, on their fast path, run no
// atomic instruction; the slow paths take the writer mutex; Lock may sleep. Handle allocation
// allocates a block of slots now and then; blocks are never freed.
#ifndef REX_CONCURRENT_COUNTING_MUTEX_H_
#define REX_CONCURRENT_COUNTING_MUTEX_H_

#include <atomic>
#include <cstdint>

#include "core/synchronization/condition.h"
#include "core/synchronization/mutex.h"
#include "core/time/time.h"
#include "dunmerrick/api/base/internal/rseq_sequences.h"
#include "dunmerrick/api/base/rseq_area.h"

namespace concurrent {

class CountingMutex {
 public:
  // The address of a column's CPU-0 slot.
  using Handle = uintptr_t;

  static constexpr uintptr_t kRowBytes = 128;
  static constexpr int kColumnsPerBlock = 32;
  // Rows before CPU 0's: those of the CPU ids -2 and -1.
  static constexpr int kInvalidCpuRows = 2;

  CountingMutex();
  ~CountingMutex();
  CountingMutex(const CountingMutex&) = delete;
  CountingMutex& operator=(const CountingMutex&) = delete;

  // Enters as a reader; leaves as a reader (the thread may have moved to another CPU).
  inline void ReaderLock();
  inline void ReaderUnlock();
  // Enters as the writer, after every reader inside has left; leaves as the writer.
  inline void Lock();
  inline void Unlock();

  // With the mutex held in either mode: leaves it, waits until `cond` holds (or `deadline`
  // passes), enters again in the same mode. True when `cond` holds after the re-entry; false
  // when it does not and the deadline has passed. The mutex is held again on return.
  bool AwaitCommonSlow(const core::Condition& cond, core::Time deadline = core::InfiniteFuture());

  // Takes a column with all slots closed (from the free list, most recently freed first, or a
  // new block); returns one. Thread-safe.
  static Handle AllocHandle();
  static void FreeHandle(Handle handle);
  // The column whose slots are always closed; 0 before the first block exists.
  static Handle null_handle() { return null_handle_.load(std::memory_order_acquire); }
  // The number of CPU rows of every block (without the two invalid-CPU rows).
  static int NumCpus();

  // The slot of `cpu` (may be -2 or -1) for `handle`.
  static uint32_t* Slot(Handle handle, int cpu) {
    return reinterpret_cast<uint32_t*>(handle + static_cast<intptr_t>(cpu) *
                                                    static_cast<intptr_t>(kRowBytes));
  }

  // For tests: this mutex's column, the column readers use now, the readers counted in open
  // slots (summed over CPUs; readers a writer collected are in pending instead), and pending.
  Handle handle() const { return handle_; }
  Handle reader_handle_for_testing() const {
    return reader_handle_.load(std::memory_order_relaxed);
  }
  int32_t CountedReadersForTesting() const;
  int32_t pending_for_testing() const { return pending_.load(std::memory_order_relaxed); }

 private:
  // Reader slow paths: open this CPU's slot (or count in it) under the writer mutex.
  void ReaderLockInit();
  // The registered-thread branch of ReaderLockInit without its checks.
  void ReaderLockInitFast();
  // For threads without restartable sequences.
  void ReaderLockInitSlow();
  // With the writer mutex held, for a thread without sequences: opens the slot of the CPU the
  // thread runs on with one reader, or counts one more in it if open.
  void OpenSlotLocked();
  // Leaves as a reader that a writer has already collected.
  void ReaderUnlockPending();
  // With the writer mutex held: closes all slots and waits for the collected readers.
  void WaitReaderLocks();

  // The restartable sequence: adds `delta` to the current CPU's slot of the reader handle if it
  // is open. False when the slot is closed or the thread has no valid CPU id.
  static inline bool TryAddInSequence(base::subtle::percpu::RseqArea* area,
                                      const std::atomic<Handle>* reader_handle, int32_t delta);
  // Slow-mode counterpart: an atomic add on the slot of sched_getcpu(); whether the slot was
  // open before.
  bool FallbackAdd(int32_t delta);

  Handle handle_;
  std::atomic<Handle> reader_handle_;
  std::atomic<int32_t> pending_{0};  // futex word: collected readers still inside, times 2
  std::atomic<bool> fast_readers_{false};
  core::Mutex writer_mutex_;

  static std::atomic<Handle> null_handle_;
};

// ------------------------------------------------------------------------------------------------

inline bool CountingMutex::TryAddInSequence(base::subtle::percpu::RseqArea* area,
                                            const std::atomic<Handle>* reader_handle,
                                            int32_t delta) {
  static_assert(kRowBytes == 128, "the sequence shifts the CPU id by 7");
  int64_t done;
  int64_t slot;
  uint32_t value;
  uintptr_t scratch;
  __asm__ __volatile__(
      VORNEL_RSEQ_INTERNAL_PROLOGUE("CountingMutex_ReaderAdd")
      "movslq 4(%[area]), %[slot]\n\t"
      "testq %[slot], %[slot]\n\t"
      "js 5f\n\t"
      "shlq $7, %[slot]\n\t"
      "addq (%[rh]), %[slot]\n\t"  // the reader handle, read inside the sequence
      "movl (%[slot]), %[value]\n\t"
      "testl $1, %[value]\n\t"
      "jz 5f\n\t"
      "addl %[delta], %[value]\n\t"
      "movl %[value], (%[slot])\n\t"  // the commit
      "4:\n\t"
      "movq $1, %[done]\n\t"
      "jmp 6f\n\t"
      "5:\n\t"
      "xorq %[done], %[done]\n\t"
      "6:\n\t"
      : [done] "=&r"(done), [slot] "=&r"(slot), [value] "=&r"(value), [scratch] "=&r"(scratch)
      : [area] "r"(area), [rh] "r"(reader_handle), [delta] "r"(delta)
      : "memory", "cc");
  return done != 0;
}

inline void CountingMutex::ReaderLock() {
  if (__builtin_expect(TryAddInSequence(base::subtle::percpu::CurrentRseqArea(), &reader_handle_,
                                        2),
                       1)) {
    return;
  }
  if (base::subtle::percpu::RseqCpuId(base::subtle::percpu::CurrentRseqArea()) ==
      base::subtle::percpu::kCpuIdRegistrationFailed) {
    if (FallbackAdd(2)) return;
    ReaderLockInitSlow();
    return;
  }
  ReaderLockInit();
}

inline void CountingMutex::ReaderUnlock() {
  if (__builtin_expect(TryAddInSequence(base::subtle::percpu::CurrentRseqArea(), &reader_handle_,
                                        -2),
                       1)) {
    return;
  }
  if (base::subtle::percpu::RseqCpuId(base::subtle::percpu::CurrentRseqArea()) ==
          base::subtle::percpu::kCpuIdRegistrationFailed &&
      FallbackAdd(-2)) {
    return;
  }
  ReaderUnlockPending();
}

inline void CountingMutex::Lock() {
  writer_mutex_.Lock();
  if (fast_readers_.load(std::memory_order_relaxed)) {
    WaitReaderLocks();
    fast_readers_.store(false, std::memory_order_relaxed);
  }
}

inline void CountingMutex::Unlock() {
  reader_handle_.store(handle_, std::memory_order_release);
  writer_mutex_.Unlock();
}

}  // namespace concurrent

#endif  // REX_CONCURRENT_COUNTING_MUTEX_H_
