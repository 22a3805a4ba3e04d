// AtomicHook: a process-wide, lock-free cell holding one callback and its default.
//
// Both words start out holding the default, with constant initialisation, so a hook declared at
// namespace scope works before any constructor runs. The first Store wins: it replaces the default
// with one compare-and-swap and every later Store is silently ignored. Storing the default itself
// changes nothing, so it does not block a later registration. Load and call are single atomic
// loads and are safe in signal handlers.
#ifndef CORE_BASE_INTERNAL_ATOMIC_HOOK_H_
#define CORE_BASE_INTERNAL_ATOMIC_HOOK_H_

#include <atomic>
#include <utility>

namespace core {
namespace base_internal {

template <typename T>
class AtomicHook;

// The no-op default of a hook declared without one.
template <typename ReturnType, typename... Args>
ReturnType DummyFunction(Args...) {
  return ReturnType();
}

template <typename ReturnType, typename... Args>
class AtomicHook<ReturnType (*)(Args...)> {
 public:
  using FnPtr = ReturnType (*)(Args...);

  constexpr AtomicHook() : AtomicHook(&DummyFunction<ReturnType, Args...>) {}
  constexpr explicit AtomicHook(FnPtr default_fn) : hook_(default_fn), default_fn_(default_fn) {}

  AtomicHook(const AtomicHook&) = delete;
  AtomicHook& operator=(const AtomicHook&) = delete;

  // Installs `fn` unless a hook other than the default is installed already.
  void Store(FnPtr fn) {
    FnPtr expected = default_fn_;
    hook_.compare_exchange_strong(expected, fn, std::memory_order_acq_rel,
                                  std::memory_order_acquire);
  }

  FnPtr Load() const { return hook_.load(std::memory_order_acquire); }

  template <typename... CallArgs>
  ReturnType operator()(CallArgs&&... args) const {
    return Load()(std::forward<CallArgs>(args)...);
  }

 private:
  std::atomic<FnPtr> hook_;
  const FnPtr default_fn_;
};

}  // namespace base_internal
}  // namespace core

#endif  // CORE_BASE_INTERNAL_ATOMIC_HOOK_H_
