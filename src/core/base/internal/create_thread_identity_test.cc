/*
 * Checks that a thread's identity starts out clean whether its record is new or recycled. Scribble
 * dirties a record and ExpectReset checks the same fields, so both lists must be kept in step with
 * ResetThreadIdentity when a field is added. The scenarios run in their own std::thread, because a
 * record returns to the free list when its thread exits; join() makes sure that has happened
 * before the next step looks.
 */
#include "core/base/internal/create_thread_identity.h"

#include <atomic>
#include <cstdint>
#include <thread>

#include "core/base/internal/low_level_alloc.h"
#include "core/base/internal/malloc_hook.h"
#include "core/base/internal/thread_identity.h"
#include "testing/test.h"

namespace core {
namespace synchronization_internal {
namespace {

using base_internal::PerThreadSynch;
using base_internal::ThreadIdentity;

constexpr int kMarkerOffset = 100;  // a byte of the semaphore storage that nothing else uses
// Non-zero, so that a reset which cleared the semaphore storage would show up in the last check.
constexpr char kMarker = 0x5a;

// Sets every field to a non-zero value, as a thread that used its identity might leave it.
void Scribble(ThreadIdentity* id, std::atomic<int32_t>* counter) {
  PerThreadSynch* s = &id->synch;
  s->next = s;
  s->skip = s;
  s->skip_allowed = true;
  s->to_be_woken = true;
  s->waits_on_condition = true;
  s->maybe_unlocking = true;
  s->suppress_fatal_errors = true;
  s->priority = 7;
  s->state.store(PerThreadSynch::kQueued);
  s->waitp = reinterpret_cast<SynchWaitParams*>(s);
  s->readers = 3;
  s->priority_refresh_cycles = 99;
  // This must be a real LowLevelAlloc block, because ReclaimThreadIdentity passes held_locks to
  // LowLevelAlloc::Free when the thread exits.
  s->held_locks = base_internal::LowLevelAlloc::Alloc(64);
  id->schedulable = id;
  // The lock stays held when the thread exits. Resetting the record has to construct a new lock in
  // place, which is why ExpectReset looks for a lock word of 0.
  id->schedulable_lock.Lock();
  id->scheduling_disabled_depth = 1;
  id->blocking_depth = 2;
  id->scheduling_flags = 3;
  id->waking_waiters = true;
  id->blocked_counter = counter;
  id->tick_count.store(5);
  id->wait_start_tick.store(4);
  id->idle.store(true);
  id->static_init_depth = 2;
  // The self-link does not end up in the free list: ReclaimThreadIdentity overwrites next when it
  // pushes the record.
  id->next = id;
  id->waiter_state.data[kMarkerOffset] = kMarker;
}

void ExpectReset(ThreadIdentity* id) {
  PerThreadSynch* s = &id->synch;
  EXPECT_EQ(s->next, nullptr);
  EXPECT_EQ(s->skip, nullptr);
  EXPECT_FALSE(s->skip_allowed);
  EXPECT_FALSE(s->to_be_woken);
  EXPECT_FALSE(s->waits_on_condition);
  EXPECT_FALSE(s->maybe_unlocking);
  EXPECT_FALSE(s->suppress_fatal_errors);
  EXPECT_EQ(s->priority, 0);
  EXPECT_EQ(s->state.load(), PerThreadSynch::kAvailable);
  EXPECT_EQ(s->waitp, nullptr);
  EXPECT_EQ(s->readers, 0);
  EXPECT_EQ(s->priority_refresh_cycles, 0);
  EXPECT_EQ(s->held_locks, nullptr);
  EXPECT_EQ(id->schedulable, nullptr);
  EXPECT_EQ(id->schedulable_lock.LockWordForTesting(), 0u);
  EXPECT_EQ(id->scheduling_disabled_depth, 0);
  EXPECT_EQ(id->blocking_depth, 0);
  EXPECT_EQ(id->scheduling_flags, 0);
  EXPECT_FALSE(id->waking_waiters);
  EXPECT_EQ(id->blocked_counter, nullptr);
  EXPECT_EQ(id->tick_count.load(), 0);
  EXPECT_EQ(id->wait_start_tick.load(), 0);
  EXPECT_FALSE(id->idle.load());
  EXPECT_EQ(id->static_init_depth, 0);
  EXPECT_EQ(id->next, nullptr);
}

TEST_CASE("A thread gets its identity on demand: 256-byte aligned, reset and installed") {
  // A new thread is used because it starts without an identity, which the thread running the tests
  // may already have.
  std::thread([] {
    EXPECT_EQ(base_internal::CurrentThreadIdentityIfPresent(), nullptr);
    ThreadIdentity* id = CreateThreadIdentity();
    REQUIRE(id != nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(id) % 256, 0u);
    EXPECT_EQ(base_internal::CurrentThreadIdentityIfPresent(), id);
    ExpectReset(id);
  }).join();
}

const void* last_deleted = nullptr;
// Keeps just the latest pointer, so the test relies on the free of held_locks being the last one
// reported before the hook is removed.
void RecordDelete(const base_internal::MallocHook::DeleteInfo& info) { last_deleted = info.ptr; }

TEST_CASE("A thread started after another exited reuses its record with every field reset") {
  std::atomic<int32_t> counter{0};
  ThreadIdentity* first = nullptr;
  void* held_locks = nullptr;
  REQUIRE(base_internal::MallocHook::AddDeleteHook(RecordDelete));
  std::thread([&] {
    first = CreateThreadIdentity();
    Scribble(first, &counter);
    // Copied while the thread still runs, since ReclaimThreadIdentity sets the field to null at
    // its exit.
    held_locks = first->synch.held_locks;
  }).join();
  base_internal::MallocHook::RemoveDeleteHook(RecordDelete);
  EXPECT_EQ(last_deleted, held_locks);  // the exiting thread's lock record was freed

  ThreadIdentity* second = nullptr;
  std::thread([&] {
    EXPECT_EQ(base_internal::CurrentThreadIdentityIfPresent(), nullptr);
    second = CreateThreadIdentity();
    EXPECT_EQ(base_internal::CurrentThreadIdentityIfPresent(), second);
    ExpectReset(second);
    // The semaphore storage keeps what it had; it is set up only when a record is first made.
    EXPECT_EQ(second->waiter_state.data[kMarkerOffset], kMarker);
  }).join();
  // The free list is pushed and popped at its head, so the record returned last is handed out
  // next, provided no other thread takes or returns one in between.
  EXPECT_EQ(second, first);
}

}  // namespace
}  // namespace synchronization_internal
}  // namespace core
