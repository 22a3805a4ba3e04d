// thread::Callable: a move-only holder of a callable without arguments or result, called at most
// once by its holder. Empty when default-made or moved from. Not thread-safe; allocates one block
// per stored callable.
#ifndef THREAD_CALLABLE_H_
#define THREAD_CALLABLE_H_

#include <memory>
#include <type_traits>
#include <utility>

namespace thread {

class Callable {
 public:
  Callable() = default;
  Callable(std::nullptr_t) {}  // NOLINT: an empty callable
  template <typename F, typename = std::enable_if_t<!std::is_same_v<std::decay_t<F>, Callable> &&
                                                    std::is_invocable_v<std::decay_t<F>&>>>
  Callable(F&& f)  // NOLINT: implicit, like a function object
      : impl_(std::make_unique<Impl<std::decay_t<F>>>(std::forward<F>(f))) {}

  Callable(Callable&&) = default;
  Callable& operator=(Callable&&) = default;

  explicit operator bool() const { return impl_ != nullptr; }
  void operator()() { impl_->Call(); }

 private:
  struct Base {
    virtual ~Base() = default;
    virtual void Call() = 0;
  };
  template <typename F>
  struct Impl final : Base {
    explicit Impl(F&& f) : f(std::move(f)) {}
    explicit Impl(const F& f) : f(f) {}
    void Call() override { f(); }
    F f;
  };
  std::unique_ptr<Base> impl_;
};

}  // namespace thread

#endif  // THREAD_CALLABLE_H_
