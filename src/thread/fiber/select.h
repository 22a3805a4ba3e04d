// Select: waits for the first of several cases to complete: a value arriving on a channel, room
// or a reader on a channel to send to, an event being notified (channel.h, permanent_event.h), or
// a deadline.
//
// Every waitable object is a Selectable. One SelectUntil call makes a Selector on its stack and one
// CaseState per case; while it waits, the case states sit on the waitables' waiter lists. The
// selector's `picked` goes from -1 to the index of the completed case (or to the number of cases
// on a time-out) exactly once, under its `mu`; whoever sets it signals `cv` once. All case states
// are off every waiter list when SelectUntil returns.
//
// Lock order: a waitable's own lock, then one selector mutex, or two selector mutexes in address
// order. Thread-safe. Up to four cases allocate nothing.
#ifndef THREAD_FIBER_SELECT_H_
#define THREAD_FIBER_SELECT_H_

#include <cstdint>

#include "core/container/inlined_vector.h"
#include "core/synchronization/condvar.h"
#include "core/synchronization/mutex.h"
#include "core/time/time.h"

namespace util {
class Clock;
}  // namespace util

namespace thread {

namespace internal {
class Selectable;
}  // namespace internal

// The element transfer of a send: mode 0 constructs the value at `source` into uninitialised
// storage at `destination`, mode 1 assigns it to the live object there.
using TransferFunction = void (*)(void* source, void* destination, int mode);

struct Case {
  internal::Selectable* selectable = nullptr;  // a channel end or an event
  void* value = nullptr;  // read: where the value goes; send: the value to send
  union {
    bool* ok = nullptr;         // read: true when a value arrived, false when the channel closed
    TransferFunction transfer;  // send
  };
};

using CaseList = core::InlinedVector<Case, 4>;

// Waits until one case completes, or until `deadline` (read on `clock` when it is given and is
// not the real clock). The index of the completed case, or -1 when the deadline passed first. The
// infinite past only polls and registers nothing; the infinite future waits without limit.
int SelectUntil(util::Clock* clock, core::Time deadline, const CaseList& cases);

namespace internal {

struct Selector {
  core::Mutex mu;
  int32_t picked = -1;
  core::CondVar cv;
};

struct CaseState {
  Case c;
  int32_t index = 0;  // the case's position in the caller's list
  Selector* sel = nullptr;
  // Links of the waiter list the state is on; `next` is null when it is on none.
  CaseState* next = nullptr;
  CaseState* prev = nullptr;
};

// A circular list of case states in arrival order; `head` is the oldest, null when empty.
struct WaiterList {
  CaseState* head = nullptr;

  bool empty() const { return head == nullptr; }
  void Append(CaseState* s);
  // Takes `s` off the list when it is on it (any list: `next` null means none) and clears `next`.
  void Remove(CaseState* s);
};

// Completes `s`: its selector's `mu` is held by the caller and `picked` must be -1. Takes the
// state off `list` when given, sets `picked`, signals and releases the selector's `mu`.
void CompleteCase(CaseState* s, WaiterList* list);

class Selectable {
 public:
  virtual ~Selectable() = default;
  // Completes the case when it can (or finds the select decided by another case) and answers true;
  // otherwise answers false, having put the state on its waiter list when `may_register` is set.
  virtual bool Handle(CaseState* s, bool may_register) = 0;
  // Takes the state off the waiter list if it is on it.
  virtual void Unregister(CaseState* s) = 0;
};

}  // namespace internal
}  // namespace thread

#endif  // THREAD_FIBER_SELECT_H_
