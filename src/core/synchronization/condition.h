// Condition: a predicate over state protected by a Mutex, for Mutex::LockWhen, Mutex::Await and
// their timed forms.
//
// A Condition is a function (or method) and its argument, kept by value: 16 bytes of callback
// storage holding the user's function pointer or pointer to member function, the `eval_` that
// casts the argument back and calls it, and the argument. The always-true condition has no
// `eval_`. Unlocking threads evaluate the conditions of the waiters, with the mutex held, so a
// condition must be a pure function of state guarded by that mutex, must not block and must not
// lock the mutex. A Condition refers to its argument without owning it; the argument must outlive
// every wait that uses the condition. Construction allocates nothing.
#ifndef CORE_SYNCHRONIZATION_CONDITION_H_
#define CORE_SYNCHRONIZATION_CONDITION_H_

#include <cstddef>
#include <cstring>

namespace core {

// Reads the bool that `arg` points to; the function of conditions made from a `const bool*`.
bool Dereference(void* arg);

class Condition {
 public:
  // True when func(arg) returns true.
  template <typename T>
  Condition(bool (*func)(T*), T* arg)
      : eval_(&CastAndCallFunction<T>), arg_(const_cast<void*>(static_cast<const void*>(arg))) {
    StoreCallback(func);
  }
  Condition(bool (*func)(void*), void* arg);

  // True when (object->*method)() returns true.
  template <typename T>
  Condition(T* object, bool (T::*method)())
      : eval_(&CastAndCallMethod<T, decltype(method)>), arg_(object) {
    StoreCallback(method);
  }
  template <typename T>
  Condition(const T* object, bool (T::*method)() const)
      : eval_(&CastAndCallMethod<const T, decltype(method)>),
        arg_(const_cast<void*>(static_cast<const void*>(object))) {
    StoreCallback(method);
  }

  // True when *cond is true at the time of evaluation.
  explicit Condition(const bool* cond);

  // Always true; needs no callback.
  static const Condition kTrue;

  // Evaluates the predicate.
  bool Eval() const { return eval_ == nullptr ? true : eval_(this); }

  // Whether two (possibly absent) conditions are certainly the same predicate on the same
  // argument. An absent condition equals the always-true one. False negatives are allowed.
  static bool ConditionsEqual(const Condition* a, const Condition* b);

  // Whether the condition is the always-true one.
  bool IsAlwaysTrue() const { return eval_ == nullptr; }

 private:
  using EvalFn = bool (*)(const Condition*);
  struct AnyClass {};
  static constexpr size_t kCallbackBytes = sizeof(bool (AnyClass::*)());
  static_assert(kCallbackBytes == 16);

  constexpr Condition() = default;

  template <typename Callback>
  void StoreCallback(Callback callback) {
    static_assert(sizeof(callback) <= kCallbackBytes);
    std::memcpy(callback_, &callback, sizeof(callback));
  }
  template <typename Callback>
  Callback LoadCallback() const {
    Callback callback;
    std::memcpy(&callback, callback_, sizeof(callback));
    return callback;
  }

  static bool CallVoidPtrFunction(const Condition* c);
  template <typename T>
  static bool CastAndCallFunction(const Condition* c) {
    return c->LoadCallback<bool (*)(T*)>()(static_cast<T*>(c->arg_));
  }
  template <typename T, typename Method>
  static bool CastAndCallMethod(const Condition* c) {
    return (static_cast<T*>(c->arg_)->*(c->LoadCallback<Method>()))();
  }

  char callback_[kCallbackBytes] = {};
  EvalFn eval_ = nullptr;
  void* arg_ = nullptr;
};

}  // namespace core

#endif  // CORE_SYNCHRONIZATION_CONDITION_H_
