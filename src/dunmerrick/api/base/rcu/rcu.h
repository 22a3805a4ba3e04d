// A read-copy-update domain: readers enter and leave a read-side section at the cost of one
// per-CPU counter update each (a restartable sequence; no atomic instruction, no shared cache
// line), and writers queue callbacks, typically the release of an old version of a shared object,
// that run only after every reader that could still see the old version has left.
//
// Each of the two epochs counts its readers in two per-CPU words: entries (+1 per ReaderLock on
// that CPU) and, 8 bytes after them, exits (-1 per ReaderUnlock on that CPU, wherever the reader
// entered). The readers still inside an epoch are the sum of both words over every CPU. Entry and
// exit never update the same word, so that an unlock's read-modify-write does not wait for the
// store of the lock just before it, nor the next lock for that unlock's.
//
// Callbacks run on one process-wide thread, "rcu_callback_thread", in per-CPU queue order and
// never two at once; they must not block for long. The thread starts once both DomainInit (at
// start-up) and a first EnableCleanup have happened; a user calls EnableCleanup before its first
// CallRaw. Epoch switches are limited to a burst of ten and 200 a second.
//
// A Domain is constant-initialised, so that one with static storage works before any constructor
// runs; such a domain does not own its resources and its destructor does nothing. A domain made
// with Domain::kOwning releases them, after waiting for its queued callbacks. All members are
// thread-safe; the read-side lock and unlock allocate nothing and take no lock after the domain's
// first use.
#ifndef DUNMERRICK_API_BASE_RCU_RCU_H_
#define DUNMERRICK_API_BASE_RCU_RCU_H_

#include <atomic>
#include <cstdint>

#include "core/base/internal/spinlock.h"
#include "dunmerrick/api/base/percpu.h"
#include "dunmerrick/api/base/percpu_spinlock.h"
#include "dunmerrick/api/base/rcu/pile.h"

namespace dunmerrick {
namespace api {
namespace base {
namespace rcu {

// Prepares the process's domains: the callback thread may start from now on. Once per process.
void DomainInit();

namespace internal {
// The race detector cannot see the restartable sequences' stores: a reader's unlock releases the
// domain and a grace period's end acquires it, so that it sees the order they make.
#if defined(__SANITIZE_THREAD__)
extern "C" void __tsan_acquire(void* addr);
extern "C" void __tsan_release(void* addr);
inline void AnnotateAcquire(void* addr) { __tsan_acquire(addr); }
inline void AnnotateRelease(void* addr) { __tsan_release(addr); }
#else
inline void AnnotateAcquire(void*) {}
inline void AnnotateRelease(void*) {}
#endif
// Whether a user has enabled cleanup (started the callback machinery).
bool CleanupEnabled();
// The times the callback thread was started (0 or 1).
int CallbackThreadStarts();
}  // namespace internal

class Domain {
 public:
  using Handle = ::base::subtle::percpu::Handle;
  using CallData = internal::CallData;
  enum Owning { kOwning };

  // A domain that does not own its resources (as a static instance).
  constexpr Domain() = default;
  // A domain that releases its resources when destroyed.
  constexpr explicit Domain(Owning) : owning_(true) {}
  Domain(const Domain&) = delete;
  Domain& operator=(const Domain&) = delete;
  ~Domain();

  // Enters a read-side section; the token goes to ReaderUnlock. Inline is one restartable
  // sequence that reads the epoch's handle and adds 1 to this CPU's entries of it; no fence, as
  // the writer fences every CPU after switching epochs. A thread that is not registered yet or
  // never will be, and the domain's first use, take ReaderLockSlow.
  __attribute__((always_inline)) Handle ReaderLock() {
    namespace percpu = ::base::subtle::percpu;
    const Handle h = percpu::rseq_internal::PerCpuIncrementLoaded(
        percpu::CurrentRseqArea(), reinterpret_cast<const int64_t*>(&current_));
    if (__builtin_expect(h != 0, 1)) {
#if defined(__SANITIZE_THREAD__)
      // The race detector does not see the sequence's load: show it the acquire that orders
      // the domain's set-up before this reader.
      (void)current_.load(std::memory_order_acquire);
#endif
      return h;
    }
    return ReaderLockSlow();
  }

  // Leaves the section entered by the ReaderLock that gave `token`: subtracts 1 from this CPU's
  // exits of the token's epoch.
  __attribute__((always_inline)) void ReaderUnlock(Handle token) {
    namespace percpu = ::base::subtle::percpu;
    internal::AnnotateRelease(this);
    const Handle exits = token + kExitsOffsetBytes;
    if (__builtin_expect(
            !percpu::rseq_internal::PerCpuAdd(percpu::CurrentRseqArea(), exits, -1), 0)) {
      percpu::percpu_internal::AtomicFetchAddUnregistered(exits, -1);
    }
  }

  // Runs fn(arg) on the callback thread after a grace period: once every read-side section that
  // was open at the call (on any domain thread) has been left. Fatal before EnableCleanup.
  void CallRaw(void (*fn)(void*), void* arg);

  // Must be called before the first CallRaw of a user; cheap after the first call.
  static void EnableCleanup() {
    if (!internal::CleanupEnabled()) DoEnableCleanup();
  }

  // For tests: the per-CPU entry and exit counts of epoch 0 and 1 (0 before the domain's first
  // use), and the epoch readers use now.
  Handle reader_counts_for_testing(int epoch) const { return reader_counts_[epoch]; }
  Handle reader_exits_for_testing(int epoch) const {
    return reader_counts_[epoch] == 0 ? 0 : reader_counts_[epoch] + kExitsOffsetBytes;
  }
  int64_t current_index_for_testing() const { return current_index_; }

  // The out-of-line part of ReaderLock.
  Handle ReaderLockSlow();

 private:
  friend struct DomainAccess;

  static void DoEnableCleanup();
  void QueueCallback(CallData data);
  bool TryRunCallbacksLocked(uint64_t* flips);
  void RunCallbacks(int64_t epoch);
  void MaybeInitStaticHandles();
  int64_t SumReaders(int64_t epoch) const;

  // From an epoch's entries handle to its exits handle: the next word of the same static run.
  static constexpr Handle kExitsOffsetBytes = sizeof(int64_t);

  Domain* next_ = nullptr;
  std::atomic<long> current_{0};
  // The entries handles of the two epochs; current_ holds one of them once set up.
  Handle reader_counts_[2] = {};
  int64_t drain_index_ = 0;
  int64_t current_index_ = 0;
  internal::Pile piles_[2];
  std::atomic<bool> queued_{false};
  std::atomic<int32_t> pending_{0};
  core::base_internal::SpinLock lock_{core::base_internal::kCooperativeAndKernel};
  bool owning_ = false;
};

}  // namespace rcu
}  // namespace base
}  // namespace api
}  // namespace dunmerrick

#endif  // DUNMERRICK_API_BASE_RCU_RCU_H_
