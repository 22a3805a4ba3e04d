/*
 * Walks a ring of waiting cases from its oldest entry, locking selectors until it meets one that
 * can still be completed, and returns that case with the locks held.
 */
#include "thread/fiber/channel.h"

namespace thread {
namespace internal {

CaseState* ChannelWaiterState::LockMatch(WaiterList* list, Selector* own, bool* own_decided) {
  CaseState* head = list->head;
  if (head == nullptr) return nullptr;
  CaseState* w = head;
  do {
    Selector* other = w->sel;
    if (other != own) {
      if (own == nullptr) {
        other->mu.Lock();
        if (other->picked == -1) return w;
        other->mu.Unlock();
      } else {
        // Two channels may try to match the same pair of selects from opposite sides; one fixed
        // order prevents a deadlock.
        Selector* first = own < other ? own : other;
        Selector* second = own < other ? other : own;
        first->mu.Lock();
        second->mu.Lock();
        if (own->picked == -1 && other->picked == -1) return w;
        const bool decided = own->picked != -1;
        second->mu.Unlock();
        first->mu.Unlock();
        if (decided) {
          *own_decided = true;
          return nullptr;
        }
      }
    }
    w = w->next;
  } while (w != head);
  return nullptr;
}

}  // namespace internal
}  // namespace thread
