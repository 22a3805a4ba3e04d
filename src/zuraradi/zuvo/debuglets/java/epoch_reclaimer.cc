#include "zuraradi/zuvo/debuglets/java/epoch_reclaimer.h"

#include <atomic>
#include <cstdint>
#include <limits>
#include <utility>
#include <vector>

#include "core/synchronization/mutex.h"

namespace zuraradi::zuvo {

namespace {

// One thread's slot, on a cache line of its own: only its thread writes `epoch`.
struct alignas(64) Slot {
  // 0 outside a section; otherwise the process's epoch when the outermost section began.
  std::atomic<uint64_t> epoch{0};
  std::atomic<bool> owned{false};
  Slot* next = nullptr;  // fixed once the slot is listed
};

// Every slot ever made, newest first; slots are never removed.
constinit std::atomic<Slot*> slots{nullptr};
// Advanced by each retirement; starts above 0, which marks a slot outside a section.
constinit std::atomic<uint64_t> process_epoch{1};
// The size of State::retired, and the epoch of the last retirement, read without the mutex by
// every section's end: a section that began at that epoch or later held nothing retired.
constinit std::atomic<size_t> retired_count{0};
constinit std::atomic<uint64_t> last_retired_epoch{0};

struct Retired {
  uint64_t epoch;  // the process's epoch just after the retirement
  std::shared_ptr<const void> object;
};

struct State {
  core::Mutex mu;
  std::vector<Retired> retired;  // guarded by mu
};

// Never destroyed: what is still retired at exit is left to the process's end, when its
// destructors (JNI references of a JVM that is gone) could no longer run safely.
State& GetState() {
  static State* const state = new State;
  return *state;
}

// The calling thread's slot and section depth. Trivially destructible, so that reaching it costs
// no check for a destructor to register; SlotRelease gives the slot back at the thread's exit.
struct ThreadSlot {
  Slot* slot = nullptr;
  int depth = 0;
};
thread_local ThreadSlot this_thread;

struct SlotRelease {
  Slot* slot = nullptr;
  ~SlotRelease() {
    if (slot != nullptr) slot->owned.store(false, std::memory_order_release);
  }
};

Slot* AcquireSlot() {
  for (Slot* slot = slots.load(std::memory_order_acquire); slot != nullptr; slot = slot->next) {
    bool owned = false;
    if (!slot->owned.load(std::memory_order_relaxed) &&
        slot->owned.compare_exchange_strong(owned, true, std::memory_order_acquire)) {
      return slot;
    }
  }
  Slot* slot = new Slot;
  slot->owned.store(true, std::memory_order_relaxed);
  Slot* head = slots.load(std::memory_order_relaxed);
  do {
    slot->next = head;
  } while (!slots.compare_exchange_weak(head, slot, std::memory_order_release,
                                        std::memory_order_relaxed));
  return slot;
}

// The epoch of the oldest section going on; the largest value when there is none.
uint64_t OldestSectionEpoch() {
  uint64_t oldest = std::numeric_limits<uint64_t>::max();
  for (Slot* slot = slots.load(std::memory_order_acquire); slot != nullptr; slot = slot->next) {
    const uint64_t epoch = slot->epoch.load(std::memory_order_seq_cst);
    if (epoch != 0 && epoch < oldest) oldest = epoch;
  }
  return oldest;
}

// Releases the retired objects that no section going on can see.
void Reclaim() {
  std::vector<std::shared_ptr<const void>> released;  // dropped outside the mutex
  {
    State& state = GetState();
    core::MutexLock lock(&state.mu);
    if (state.retired.empty()) return;
    const uint64_t oldest = OldestSectionEpoch();
    // A section that began at the retirement's epoch or later read the replacement.
    size_t kept = 0;
    for (Retired& retired : state.retired) {
      if (retired.epoch <= oldest) {
        released.push_back(std::move(retired.object));
      } else {
        state.retired[kept++] = std::move(retired);
      }
    }
    state.retired.resize(kept);
    retired_count.store(kept, std::memory_order_relaxed);
  }
}

}  // namespace

EpochReclaimer::Section::Section() {
  ThreadSlot& thread = this_thread;
  if (thread.depth++ > 0) return;
  if (thread.slot == nullptr) {
    thread.slot = AcquireSlot();
    static thread_local SlotRelease release;
    release.slot = thread.slot;
  }
  thread.slot->epoch.store(process_epoch.load(std::memory_order_acquire),
                           std::memory_order_relaxed);
  // The slot is seen by any retirement that this section's reads could miss.
  std::atomic_thread_fence(std::memory_order_seq_cst);
}

EpochReclaimer::Section::~Section() {
  ThreadSlot& thread = this_thread;
  if (--thread.depth > 0) return;
  // Ordered before the reads below: a retirement that saw this section going on is seen here.
  const uint64_t began = thread.slot->epoch.exchange(0, std::memory_order_seq_cst);
  // Only a section that an object waits for releases it: one that began after every retirement
  // does not look, so that an object held by a long section costs the other hits nothing.
  if (retired_count.load(std::memory_order_seq_cst) != 0 &&
      last_retired_epoch.load(std::memory_order_seq_cst) > began) {
    Reclaim();
  }
}

void EpochReclaimer::Retire(std::shared_ptr<const void> object) {
  if (object == nullptr) return;
  {
    State& state = GetState();
    core::MutexLock lock(&state.mu);
    // The replacement was published before this call: a section that reads this epoch or a
    // later one sees it.
    const uint64_t epoch = process_epoch.fetch_add(1, std::memory_order_acq_rel) + 1;
    state.retired.push_back(Retired{epoch, std::move(object)});
    retired_count.store(state.retired.size(), std::memory_order_seq_cst);
    last_retired_epoch.store(epoch, std::memory_order_seq_cst);
  }
  std::atomic_thread_fence(std::memory_order_seq_cst);
  Reclaim();
}

size_t EpochReclaimer::PendingCountForTesting() {
  State& state = GetState();
  core::MutexLock lock(&state.mu);
  return state.retired.size();
}

}  // namespace zuraradi::zuvo
