// Callback1<Arg>: a callback object taking one argument, of the Closure family (thread/closure.h),
// and the adaptor that turns a move-only callable into one.
//
// A one-shot callback (IsRepeatable false) owns itself: its Run destroys it when the run
// finishes, and whoever holds it gives up ownership just before calling Run. A repeatable callback
// may run any number of times and stays owned by whoever holds it. Deleting a callback that never
// ran frees it. Thread safety is the implementation's.
//
// util::functional::ToCallback(f) returns a binder that converts, once, into a heap
// Callback1<Arg>* owning f; that callback is repeatable and calls f on every Run. Converting the
// same binder a second time is fatal.
#ifndef THREAD_CALLBACK_H_
#define THREAD_CALLBACK_H_

#include <type_traits>
#include <utility>

#include "core/log/check.h"

template <typename Arg>
class Callback1 {
 public:
  Callback1() = default;
  Callback1(const Callback1&) = delete;
  Callback1& operator=(const Callback1&) = delete;
  virtual ~Callback1() = default;

  virtual bool IsRepeatable() const { return false; }
  virtual void CheckIsRepeatable() const {}
  virtual void Run(Arg arg) = 0;
};

namespace util {
namespace functional {
namespace internal {

// The heap callback that a binder converts into: owns the callable and calls it on every Run.
template <typename Arg, typename F>
class FunctorCallback1 final : public Callback1<Arg> {
 public:
  explicit FunctorCallback1(F&& f) : f_(std::move(f)) {}

  bool IsRepeatable() const override { return true; }
  void Run(Arg arg) override { f_(std::forward<Arg>(arg)); }

 private:
  F f_;
};

// What ToCallback returns: holds the callable until it is converted into a callback.
template <typename F>
class FunctorCallbackBinder {
 public:
  explicit FunctorCallbackBinder(F f) : f_(std::move(f)) {}
  FunctorCallbackBinder(const FunctorCallbackBinder&) = delete;
  FunctorCallbackBinder& operator=(const FunctorCallbackBinder&) = delete;

  template <typename Arg>
    requires std::is_invocable_v<F&, Arg>
  operator Callback1<Arg>*() {  // NOLINT: converts like the callback it makes
    CHECK(!bound_) << "Returned ToCallback object has already been converted";
    bound_ = true;
    return new FunctorCallback1<Arg, F>(std::move(f_));
  }

 private:
  F f_;
  bool bound_ = false;
};

}  // namespace internal

// A binder that converts into a repeatable heap Callback1 owning `f`.
template <typename F>
internal::FunctorCallbackBinder<std::decay_t<F>> ToCallback(F&& f) {
  return internal::FunctorCallbackBinder<std::decay_t<F>>(std::forward<F>(f));
}

}  // namespace functional
}  // namespace util

#endif  // THREAD_CALLBACK_H_
