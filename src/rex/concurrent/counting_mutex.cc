#include "rex/concurrent/counting_mutex.h"

#include <linux/futex.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <climits>
#include <cstring>
#include <deque>
#include <new>

#include "core/base/internal/errno_saver.h"
#include "core/time/clock.h"
#include "dunmerrick/api/base/percpu.h"

namespace concurrent {

namespace percpu = base::subtle::percpu;

std::atomic<CountingMutex::Handle> CountingMutex::null_handle_{0};

namespace {

constexpr int32_t kReaderDelta = 2;
constexpr uint32_t kOpenBit = 1;
constexpr uint32_t kOneReaderOpen = kOpenBit + kReaderDelta;
constexpr uintptr_t kBlockAlignmentBytes = 128;
constexpr uintptr_t kSlotBytes = sizeof(uint32_t);

// The process-wide free list of handles, used last-in first-out.
constinit core::Mutex freelist_mutex;
std::deque<CountingMutex::Handle>* free_handles = nullptr;  // guarded by freelist_mutex

std::atomic<uint32_t>* AtomicSlot(CountingMutex::Handle handle, int cpu) {
  return reinterpret_cast<std::atomic<uint32_t>*>(CountingMutex::Slot(handle, cpu));
}

// Sets every slot of the column, the invalid-CPU rows included, to 0 (closed).
void ZeroColumn(CountingMutex::Handle handle) {
  for (int cpu = -CountingMutex::kInvalidCpuRows; cpu < CountingMutex::NumCpus(); ++cpu) {
    AtomicSlot(handle, cpu)->store(0, std::memory_order_relaxed);
  }
}

// The CPU the thread runs on: its restartable-sequence CPU id when valid, else the C library's.
int CurrentCpu() {
  const int32_t id = percpu::RseqCpuId(percpu::CurrentRseqArea());
  if (id >= 0) return id;
  const int cpu = sched_getcpu();
  return cpu >= 0 ? cpu : 0;
}

// The sequence that opens the current CPU's slot of `handle` and counts one reader in it:
// slot = (slot | 1) + 2. False when the thread has no valid CPU id.
inline bool OpenInSequence(percpu::RseqArea* area, CountingMutex::Handle handle) {
  int64_t done;
  int64_t slot;
  uint32_t value;
  uintptr_t scratch;
  __asm__ __volatile__(
      VORNEL_RSEQ_INTERNAL_PROLOGUE("CountingMutex_OpenSlot")
      "movslq 4(%[area]), %[slot]\n\t"
      "testq %[slot], %[slot]\n\t"
      "js 5f\n\t"
      "shlq $7, %[slot]\n\t"
      "addq %[handle], %[slot]\n\t"
      "movl (%[slot]), %[value]\n\t"
      "orl $1, %[value]\n\t"
      "addl $2, %[value]\n\t"
      "movl %[value], (%[slot])\n\t"  // the commit
      "4:\n\t"
      "movq $1, %[done]\n\t"
      "jmp 6f\n\t"
      "5:\n\t"
      "xorq %[done], %[done]\n\t"
      "6:\n\t"
      : [done] "=&r"(done), [slot] "=&r"(slot), [value] "=&r"(value), [scratch] "=&r"(scratch)
      : [area] "r"(area), [handle] "r"(handle)
      : "memory", "cc");
  return done != 0;
}

long Futex(std::atomic<int32_t>* word, int op, int32_t value, uint32_t mask) {
  static_assert(sizeof(std::atomic<int32_t>) == sizeof(int32_t));
  return syscall(SYS_futex, reinterpret_cast<int32_t*>(word), op, value, nullptr, nullptr, mask);
}

}  // namespace

int CountingMutex::NumCpus() { return percpu::percpu_internal::NumCpuSlots(); }

CountingMutex::CountingMutex() : handle_(AllocHandle()), reader_handle_(handle_) {}

CountingMutex::~CountingMutex() { FreeHandle(handle_); }

int32_t CountingMutex::CountedReadersForTesting() const {
  uint32_t sum = 0;
  for (int cpu = 0; cpu < NumCpus(); ++cpu) {
    const uint32_t value = AtomicSlot(handle_, cpu)->load(std::memory_order_relaxed);
    if ((value & kOpenBit) != 0) sum += value - kOpenBit;
  }
  return static_cast<int32_t>(sum) / kReaderDelta;
}

bool CountingMutex::FallbackAdd(int32_t delta) {
  const Handle reader = reader_handle_.load(std::memory_order_acquire);
  const uint32_t old = AtomicSlot(reader, CurrentCpu())
                           ->fetch_add(static_cast<uint32_t>(delta), std::memory_order_seq_cst);
  return (old & kOpenBit) != 0;
}

void CountingMutex::ReaderLockInit() {
  if (percpu::RseqCpuId(percpu::CurrentRseqArea()) == percpu::kCpuIdUnregistered) {
    percpu::InitThreadCpuId();
  }
  if (percpu::RseqCpuId(percpu::CurrentRseqArea()) >= 0) {
    ReaderLockInitFast();
    return;
  }
  // No restartable sequences for this thread: the fallback opens the slot, under the writer
  // mutex like every opening.
  ReaderLockInitSlow();
}

void CountingMutex::ReaderLockInitFast() {
  core::MutexLock lock(&writer_mutex_);
  // No writer is inside, so the slot to open is this mutex's own column. The sequence fails
  // only for a thread that lost its registration; it registers again.
  while (!OpenInSequence(percpu::CurrentRseqArea(), handle_)) {
    if (!percpu::InitThreadCpuId()) {
      OpenSlotLocked();
      return;
    }
  }
  fast_readers_.store(true, std::memory_order_relaxed);
}

void CountingMutex::ReaderLockInitSlow() {
  core::MutexLock lock(&writer_mutex_);
  OpenSlotLocked();
}

void CountingMutex::OpenSlotLocked() {
  // No writer is inside, so the reader handle is this mutex's own column.
  std::atomic<uint32_t>* slot = AtomicSlot(handle_, CurrentCpu());
  uint32_t old = slot->load(std::memory_order_relaxed);
  for (;;) {
    // A closed slot is reopened with this reader alone: a stray count left there by a reader
    // that found it closed is discarded (that reader came here and counted itself again).
    const uint32_t next = (old & kOpenBit) != 0 ? old + kReaderDelta : kOneReaderOpen;
    if (slot->compare_exchange_weak(old, next, std::memory_order_seq_cst)) break;
  }
  fast_readers_.store(true, std::memory_order_relaxed);
}

void CountingMutex::ReaderUnlockPending() {
  if (pending_.fetch_sub(kReaderDelta, std::memory_order_seq_cst) == kReaderDelta) {
    core::base_internal::ErrnoSaver errno_saver;
    Futex(&pending_, FUTEX_WAKE | FUTEX_PRIVATE_FLAG, INT_MAX, 0);
  }
}

void CountingMutex::WaitReaderLocks() {
  // From now on a fast path finds a closed slot and goes to a slow path, which blocks on the
  // writer mutex (or, leaving, counts itself out of pending).
  reader_handle_.store(null_handle(), std::memory_order_seq_cst);

  uint32_t sum = 0;
  const int num_cpus = NumCpus();
  if (percpu::IsFast()) {
    // Fenced: after the fence of CPU i no sequence that read the old reader handle is in flight
    // there, and every later one reads the null handle, so the slot holds still.
    for (int cpu = 0; cpu < num_cpus; ++cpu) {
      std::atomic<uint32_t>* slot = AtomicSlot(handle_, cpu);
      if ((slot->load(std::memory_order_relaxed) & kOpenBit) == 0) continue;
      if (percpu::RseqCpuId(percpu::CurrentRseqArea()) != cpu) {
        percpu::percpu_internal::FenceCpuUnsafe(cpu);
      }
      const uint32_t value = slot->load(std::memory_order_acquire);
      slot->store(0, std::memory_order_relaxed);
      sum += value - kOpenBit;
    }
  } else {
    // No thread of the process uses sequences: fallback adds are atomic, so an exchange
    // takes each open slot's count without losing one.
    for (int cpu = 0; cpu < num_cpus; ++cpu) {
      std::atomic<uint32_t>* slot = AtomicSlot(handle_, cpu);
      if ((slot->load(std::memory_order_relaxed) & kOpenBit) == 0) continue;
      const uint32_t old = slot->exchange(0, std::memory_order_seq_cst);
      if ((old & kOpenBit) != 0) sum += old - kOpenBit;
    }
  }

  int32_t seen = pending_.fetch_add(static_cast<int32_t>(sum), std::memory_order_seq_cst) +
                 static_cast<int32_t>(sum);
  if (seen == 0) return;
  core::base_internal::ErrnoSaver errno_saver;
  while (seen != 0) {
    Futex(&pending_, FUTEX_WAIT_BITSET | FUTEX_PRIVATE_FLAG | FUTEX_CLOCK_REALTIME, seen,
          FUTEX_BITSET_MATCH_ANY);
    seen = pending_.load(std::memory_order_acquire);
  }
}

bool CountingMutex::AwaitCommonSlow(const core::Condition& cond, core::Time deadline) {
  const bool reader = fast_readers_.load(std::memory_order_relaxed);
  const bool has_deadline = deadline != core::InfiniteFuture();
  for (;;) {
    if (reader) {
      ReaderUnlock();
    } else {
      Unlock();
    }
    if (has_deadline) {
      writer_mutex_.LockWhenWithDeadline(cond, deadline);
    } else {
      writer_mutex_.LockWhen(cond);
    }
    writer_mutex_.Unlock();
    if (reader) {
      ReaderLock();
    } else {
      Lock();
    }
    if (cond.Eval()) return true;
    if (has_deadline && core::Now() >= deadline) return false;
  }
}

CountingMutex::Handle CountingMutex::AllocHandle() {
  freelist_mutex.Lock();
  if (free_handles != nullptr && !free_handles->empty()) {
    const Handle handle = free_handles->back();
    free_handles->pop_back();
    freelist_mutex.Unlock();
    ZeroColumn(handle);
    return handle;
  }
  freelist_mutex.Unlock();

  const size_t rows = static_cast<size_t>(NumCpus()) + kInvalidCpuRows;
  void* block = ::operator new(rows * kRowBytes, std::align_val_t(kBlockAlignmentBytes));
  const Handle first = reinterpret_cast<Handle>(block) + kInvalidCpuRows * kRowBytes;
  ZeroColumn(first);

  core::MutexLock lock(&freelist_mutex);
  if (free_handles == nullptr) free_handles = new std::deque<Handle>;
  int next_column = 1;
  if (null_handle_.load(std::memory_order_relaxed) == 0) {
    ZeroColumn(first + kSlotBytes);
    null_handle_.store(first + kSlotBytes, std::memory_order_release);
    next_column = 2;
  }
  for (int column = next_column; column < kColumnsPerBlock; ++column) {
    free_handles->push_back(first + static_cast<uintptr_t>(column) * kSlotBytes);
  }
  return first;
}

void CountingMutex::FreeHandle(Handle handle) {
  core::MutexLock lock(&freelist_mutex);
  if (free_handles == nullptr) free_handles = new std::deque<Handle>;
  free_handles->push_back(handle);
}

}  // namespace concurrent
