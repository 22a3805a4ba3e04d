/*
 * Polls the cases of a select in random order and, if none is ready, sleeps until a waitable
 * completes one or the deadline passes. `SelectUntil` keeps the selector and case states in its
 * own frame and hands each state to its waitable, which may link it into a `WaiterList`. The first
 * party to set `picked` under the selector's mutex decides the select. Before returning, the
 * states that may still be linked are unregistered, since waitables hold pointers to them.
 */
#include "thread/fiber/select.h"

#include <atomic>
#include <memory>

#include "core/base/internal/call_once.h"
#include "core/log/check.h"
#include "core/random/internal/pool_urbg.h"
#include "core/synchronization/condition.h"
#include "core/types/span.h"
#include "util/time/clock.h"

namespace thread {

namespace {

constexpr uint32_t kRandTopBit = 0x80000000u;
constexpr uint32_t kRandFeedback = 0x400007u;

// Shared by all threads and advanced without a lock: a race only makes one shuffle less random.
std::atomic<uint32_t> last_rand32{0};
core::once_flag init_rand32_once;

void InitRand32() {
  uint32_t seed = 0;
  core::random_internal::RandenPool<uint32_t>::Fill(core::Span<uint32_t>(&seed, 1));
  last_rand32.store(seed, std::memory_order_relaxed);
}

// A shift register: shifts left by one and mixes in the feedback when the top bit falls out. For
// example 1 becomes 2, and 0x80000001 becomes 2 ^ 0x400007 = 0x400005.
uint32_t NextRand32() {
  uint32_t x = last_rand32.load(std::memory_order_relaxed);
  x = (x << 1) ^ ((x & kRandTopBit) != 0 ? kRandFeedback : 0);
  last_rand32.store(x, std::memory_order_relaxed);
  return x;
}

bool Picked(int32_t* picked) { return *picked != -1; }

}  // namespace

namespace internal {

void WaiterList::Append(CaseState* s) {
  if (head == nullptr) {
    s->next = s;
    s->prev = s;
    head = s;
    return;
  }
  // The list is circular, so the tail is `head->prev` and no tail pointer is kept.
  CaseState* last = head->prev;
  s->next = head;
  s->prev = last;
  last->next = s;
  head->prev = s;
}

void WaiterList::Remove(CaseState* s) {
  if (s->next == nullptr) return;
  if (s->next == s) {
    head = nullptr;
  } else {
    s->prev->next = s->next;
    s->next->prev = s->prev;
    if (head == s) head = s->next;
  }
  // A null `next` marks the state as unlisted, which makes a second `Remove` do nothing.
  s->next = nullptr;
  s->prev = nullptr;
}

void CompleteCase(CaseState* s, WaiterList* list) {
  Selector* sel = s->sel;
  CHECK(sel->picked == -1) << "Double-notifing selector";
  if (list != nullptr) list->Remove(s);
  sel->picked = s->index;
  sel->cv.Signal();
  // The last use of `s` and `sel`: once the mutex is free the select may return and both be gone.
  sel->mu.Unlock();
}

}  // namespace internal

int SelectUntil(util::Clock* clock, core::Time deadline, const CaseList& cases) {
  const int n = static_cast<int>(cases.size());
  internal::Selector sel;
  core::InlinedVector<internal::CaseState, 4> states(static_cast<size_t>(n));
  if (n > 0) {
    core::call_once(init_rand32_once, &InitRand32);
    states[0].index = 0;
    // Builds a random permutation in place, so that no case is favoured by its position. With n =
    // 3 and draws j = 0, then j = 1, the indices go 0, then 1 0, then 1 2 0.
    for (int k = 1; k < n; ++k) {
      const int j = static_cast<int>(NextRand32() % static_cast<uint32_t>(k + 1));
      states[k].index = states[j].index;
      states[j].index = k;
    }
  }
  for (internal::CaseState& s : states) {
    s.c = cases[static_cast<size_t>(s.index)];
    s.sel = &sel;
  }

  const bool may_register = deadline != core::InfinitePast();
  int polled = 0;
  bool done = false;
  while (polled < n && !done) {
    internal::CaseState& s = states[static_cast<size_t>(polled)];
    done = s.c.selectable->Handle(&s, may_register);
    ++polled;
  }

  if (!may_register) {
    // Nothing was registered; a poll that found nothing ready answers -1.
    if (!done) return -1;
    core::MutexLock lock(&sel.mu);
    return sel.picked < n ? sel.picked : -1;
  }

  int32_t picked;
  {
    core::MutexLock lock(&sel.mu);
    if (!done) {
      if (clock != nullptr && clock != util::Clock::RealClock() &&
          deadline != core::InfiniteFuture()) {
        clock->AwaitWithDeadline(&sel.mu, core::Condition(&Picked, &sel.picked), deadline);
      } else {
        while (sel.picked == -1) {
          // Checks `picked` again after a time-out, as a case may have completed just before the
          // mutex was retaken; that case wins.
          if (sel.cv.WaitWithDeadline(&sel.mu, deadline) && sel.picked == -1) break;
        }
      }
      // Claims the select for the time-out, so a waitable arriving later finds it decided. Without
      // cases this stores 0, which is not below n = 0 and still answers -1.
      if (sel.picked == -1) sel.picked = n;
    }
    picked = sel.picked;
  }
  // Every state that may be registered leaves its list; the completed one is off it already.
  for (int i = 0; i < polled; ++i) {
    internal::CaseState& s = states[static_cast<size_t>(i)];
    // Runs without the selector's mutex, because `Unregister` takes the waitable's lock and that
    // lock comes first in the order.
    if (s.index != picked) s.c.selectable->Unregister(&s);
  }
  return picked < n ? picked : -1;
}

}  // namespace thread
