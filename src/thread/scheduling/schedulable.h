// Schedulable: one unit that a scheduler hands execution slots to, and Slot, the handle of a slot.
//
// A schedulable is either a slot (an execution slot: a root slot of a domain, or a child
// scheduler's slot as its parent sees it) or an executable (work with its own stack, such as a
// fibre). It fills exactly one 64-byte cache line and is allocated 64-byte aligned.
//
// `runnable_count` is a counting semaphore: the schedulable is runnable while it is >= 0; a post
// adds 1 and giving up the slot without yielding takes 1. A potentially blocking region moves it
// below kSynchronizeBlockMinCount until the region ends (downcalls.h). It is changed only by atomic
// read-modify-write, from any thread; the other fields belong to the schedulers and domains.
#ifndef THREAD_SCHEDULING_SCHEDULABLE_H_
#define THREAD_SCHEDULING_SCHEDULABLE_H_

#include <atomic>
#include <cstdint>

namespace base {
namespace scheduling {

class Scheduler;
struct Schedulable;

// A pointer-sized handle to a slot schedulable; NullSlot() is the empty handle.
class Slot {
 public:
  constexpr Slot() : slot_(nullptr) {}
  constexpr explicit Slot(Schedulable* slot) : slot_(slot) {}
  static constexpr Slot NullSlot() { return Slot(); }

  Schedulable* get() const { return slot_; }
  friend bool operator==(Slot a, Slot b) { return a.slot_ == b.slot_; }
  friend bool operator!=(Slot a, Slot b) { return a.slot_ != b.slot_; }

 private:
  Schedulable* slot_;
};

// Counts below this are inside a potentially blocking region.
inline constexpr int32_t kSynchronizeBlockMinCount = -0x40000000;

struct alignas(64) Schedulable {
  enum Type : int32_t {
    kSlot = 1,
    kExecutable = 2,
  };

  // Bits of `flags` owned by the fibre layer and the domains.
  static constexpr uint32_t kSchedulableFiberBacked = 0x1000000;
  static constexpr uint32_t kSchedulableManagedFlagBound = 0x20000;

  Schedulable(Scheduler* owner, Type t) : type(t), scheduler(owner), managed_scheduler(nullptr) {}

  Type type;
  std::atomic<int32_t> runnable_count{-1};
  Scheduler* scheduler;  // the scheduler managing it; null for a root slot
  Slot managing_slot;    // the slot it runs in while running
  union {
    Scheduler* managed_scheduler;  // slot: the scheduler that this slot serves
    void (*entry)(void*);          // executable: its entry function
    void* hosting_thread;          // executable while running: the domain thread hosting it
  };
  Schedulable* next = nullptr;  // run-queue link
  std::atomic<uint32_t> flags{0};
  void* arg = nullptr;  // executable: the entry function's argument
};

static_assert(sizeof(Schedulable) == 64);
static_assert(alignof(Schedulable) == 64);

// Deletes a schedulable through its scheduler, or frees it when it has none.
void DeleteSchedulable(Schedulable* s);

}  // namespace scheduling
}  // namespace base

#endif  // THREAD_SCHEDULING_SCHEDULABLE_H_
