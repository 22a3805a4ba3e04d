/*
 * Implements per-thread slots on top of a single pthread key. Slot allocation and the destructor
 * table are shared by the process under one spin lock, while a block is used by its own thread.
 * First use binds the block to the pthread key, which makes thread exit run the slot destructors.
 * Static thread-locals share one such slot, holding the head of a linked list.
 */
#include "thread/per_thread.h"

#include <pthread.h>

#include <cstddef>

#include "core/base/internal/raw_logging.h"
#include "core/base/internal/spinlock.h"

thread_local void* PerThread::per_thread_data[PerThread::kPerThreadSlots];

namespace {

core::base_internal::SpinLock mu(core::base_internal::kCooperativeAndKernel);
// Starts at 1 because slot 0 marks a bound block and offset 0 means an unallocated key.
int next_free_key = 1;  // guarded by mu
PerThread::Destructor destructors[PerThread::kPerThreadSlots];  // guarded by mu
pthread_key_t per_thread_key;
std::atomic<bool> per_thread_key_made{false};

void MakeKey() {
  core::base_internal::SpinLockHolder l(&mu);
  if (per_thread_key_made.load(std::memory_order_relaxed)) return;
  RAW_CHECK(pthread_key_create(&per_thread_key, [](void *v) {
              PerThread::KeyDest(reinterpret_cast<void **>(v));
            }) == 0,
            "pthread_key_create(&per_thread_key, [](void *v) { "
            "PerThread::KeyDest(reinterpret_cast<void **>(v)); }) == 0");
  per_thread_key_made.store(true, std::memory_order_release);
}

// The key exists from load time on.
[[maybe_unused]] const bool module_init = (MakeKey(), true);

}  // namespace

void PerThread::AllocateInternal(std::atomic<int>* key, Destructor destructor) {
  core::base_internal::SpinLockHolder l(&mu);
  // Tested again under the lock: of two threads that both saw 0, the second leaves here without
  // using up a slot.
  if (key->load(std::memory_order_relaxed) != 0) return;
  RAW_CHECK(next_free_key < kPerThreadSlots, "too many PerThread keys in use");
  destructors[next_free_key] = destructor;
  // Slot adds this byte offset to the block's start; with 8-byte pointers, slot 3 is stored as 24.
  key->store(static_cast<int>(next_free_key * sizeof(void*)), std::memory_order_release);
  ++next_free_key;
}

int PerThread::AllocatedSlotsForTesting() {
  core::base_internal::SpinLockHolder l(&mu);
  return next_free_key;
}

void PerThread::DataSlowPathTLS() {
  // Another file's static initialiser may get here before module_init has run.
  if (!per_thread_key_made.load(std::memory_order_acquire)) MakeKey();
  // Any non-null mark would do for Slot; pthread calls the key's destructor only for a non-null
  // value.
  per_thread_data[0] = per_thread_data;
  pthread_setspecific(per_thread_key, per_thread_data);
}

void PerThread::KeyDest(void** block) {
  Destructor table[kPerThreadSlots];
  {
    // Copies the table so that destructors run without mu, which AllocateInternal takes if one of
    // them needs a new key.
    core::base_internal::SpinLockHolder l(&mu);
    for (int i = 0; i < kPerThreadSlots; ++i) table[i] = destructors[i];
  }
  // Keep the block bound while destructors run, so that slots they touch stay this block's.
  pthread_setspecific(per_thread_key, block);
  // If slot 3's destructor fills slot 2, that value waits for the next pass; had it filled slot 5,
  // the same pass would reach it.
  for (int pass = 0; pass < 4; ++pass) {
    bool called = false;
    for (int i = 1; i < kPerThreadSlots; ++i) {
      if (table[i] == nullptr || block[i] == nullptr) continue;
      void* value = block[i];
      // Cleared before the call, so a value the destructor stores back survives for a later pass.
      block[i] = nullptr;
      table[i](value);
      called = true;
    }
    if (!called) break;
  }
  pthread_setspecific(per_thread_key, nullptr);
  // Unbinds the block, so a later Slot call on this thread binds it again.
  block[0] = nullptr;
}

namespace base {
namespace internal {

std::atomic<int> g_per_thread_key{0};

void StaticThreadLocalDestructor(void* head) {
  auto* reg = static_cast<StaticThreadLocalList*>(head);
  while (reg != nullptr) {
    // The link is read and the entry detached before the call, so the destructor may free or
    // register it again.
    StaticThreadLocalList* next = reg->next;
    void* value = reg->value;
    reg->value = nullptr;
    reg->next = nullptr;
    if (reg->destructor != nullptr) reg->destructor(value);
    reg = next;
  }
}

// `reg` must not be on a list already, since its next link is overwritten. The caller sets the
// value itself.
void StaticThreadLocalRegister(StaticThreadLocalList* reg, void (*destructor)(void*)) {
  void** head = PerThread::Slot(&g_per_thread_key, StaticThreadLocalDestructor);
  reg->destructor = destructor;
  reg->next = static_cast<StaticThreadLocalList*>(*head);
  *head = reg;
}

}  // namespace internal
}  // namespace base
