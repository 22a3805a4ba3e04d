// Per-thread data.
//
// PerThread: every thread has a block of 64 pointer slots in static thread-local storage, each
// slot with a process-wide destructor that runs on the slot's value at thread exit. Slot 0 marks
// the block as bound, so 63 keys can be allocated; the 64th allocation is fatal. A key is an
// std::atomic<int> holding the slot's byte offset in the block (0 until allocated). Slot access
// touches only the calling thread's block and never locks once the key is allocated; allocation
// takes a spin lock and never uses the heap.
//
// Static thread-locals (base::internal::StaticThreadLocalRegister): lazily made per-thread objects
// that register a destructor on first use; they are destroyed at thread exit, newest first.
#ifndef THREAD_PER_THREAD_H_
#define THREAD_PER_THREAD_H_

#include <atomic>

namespace thread {
class Executor;
}

class PerThread {
 public:
  static constexpr int kPerThreadSlots = 64;
  using Destructor = void (*)(void*);

  // Allocates `key` with `destructor` (run on non-null values at thread exit) unless another
  // caller already did. Callers test the key for 0 first.
  static void AllocateInternal(std::atomic<int>* key, Destructor destructor);

  // The calling thread's slot for `key`, allocating the key (with `destructor`) on first use.
  static void** Slot(std::atomic<int>* key, Destructor destructor) {
    if (key->load(std::memory_order_acquire) == 0) AllocateInternal(key, destructor);
    if (per_thread_data[0] == nullptr) DataSlowPathTLS();
    return reinterpret_cast<void**>(reinterpret_cast<char*>(per_thread_data) +
                                    key->load(std::memory_order_relaxed));
  }

  // Binds the calling thread's block to the process key, so that its destructors run at exit.
  static void DataSlowPathTLS();

  // Runs the slot destructors of `block` at thread exit: up to 4 passes, a pass only when the
  // previous one called a destructor (a destructor may store into another slot).
  static void KeyDest(void** block);

  // Number of keys allocated so far, slot 0 included.
  static int AllocatedSlotsForTesting();

  static thread_local void* per_thread_data[kPerThreadSlots];
};

namespace base {
namespace internal {

// One registration per static thread-local object; itself kept in thread-local storage.
struct StaticThreadLocalList {
  StaticThreadLocalList* next = nullptr;
  void (*destructor)(void*) = nullptr;
  void* value = nullptr;
};

// Links `reg` at the head of the calling thread's list with `destructor`. At thread exit each
// registration's value is taken, cleared and passed to its destructor, newest first.
void StaticThreadLocalRegister(StaticThreadLocalList* reg, void (*destructor)(void*));

// The thread-exit destructor of the list head.
void StaticThreadLocalDestructor(void* head);

}  // namespace internal
}  // namespace base

#endif  // THREAD_PER_THREAD_H_
