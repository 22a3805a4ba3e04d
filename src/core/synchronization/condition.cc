/*
 * Builds conditions from a function or a bool and compares them. The constructors store the
 * callback as raw bytes next to an eval_ function that knows its type, and CallVoidPtrFunction
 * reads it back and calls it with the argument.
 */
#include "core/synchronization/condition.h"

namespace core {

bool Dereference(void* arg) { return *static_cast<bool*>(arg); }

const Condition Condition::kTrue;

Condition::Condition(bool (*func)(void*), void* arg) : eval_(&CallVoidPtrFunction), arg_(arg) {
  StoreCallback(func);
}

Condition::Condition(const bool* cond)
    : eval_(&CallVoidPtrFunction), arg_(const_cast<bool*>(cond)) {
  StoreCallback(&Dereference);
}

bool Condition::CallVoidPtrFunction(const Condition* c) {
  return c->LoadCallback<bool (*)(void*)>()(c->arg_);
}

bool Condition::ConditionsEqual(const Condition* a, const Condition* b) {
  const bool a_true = a == nullptr || a->eval_ == nullptr;
  const bool b_true = b == nullptr || b->eval_ == nullptr;
  if (a_true || b_true) return a_true && b_true;
  // Comparing all the bytes works for short callbacks too, since callback_ starts zeroed and
  // StoreCallback overwrites just the leading part.
  return a->eval_ == b->eval_ && a->arg_ == b->arg_ &&
         std::memcmp(a->callback_, b->callback_, kCallbackBytes) == 0;
}

}  // namespace core
