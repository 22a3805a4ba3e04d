// thread::Callable: a move-only holder of a callable without arguments or result, called at most
// once by its holder. Empty when default-made or moved from. Not thread-safe. A callable of at
// most kInlineBytes whose move cannot throw is kept inside the holder (a lambda capturing a few
// references or pointers allocates nothing); a larger one is kept in one allocated block.
#ifndef THREAD_CALLABLE_H_
#define THREAD_CALLABLE_H_

#include <cstddef>
#include <new>
#include <type_traits>
#include <utility>

namespace thread {

class Callable {
 public:
  static constexpr size_t kInlineBytes = 3 * sizeof(void*);

  Callable() = default;
  Callable(std::nullptr_t) {}  // NOLINT: an empty callable
  template <typename F, typename = std::enable_if_t<!std::is_same_v<std::decay_t<F>, Callable> &&
                                                    std::is_invocable_v<std::decay_t<F>&>>>
  Callable(F&& f) {  // NOLINT: implicit, like a function object
    using D = std::decay_t<F>;
    if constexpr (kStoredInline<D>) {
      ::new (static_cast<void*>(storage_)) D(std::forward<F>(f));
      ops_ = &kInlineOps<D>;
    } else {
      *reinterpret_cast<D**>(storage_) = new D(std::forward<F>(f));
      ops_ = &kHeapOps<D>;
    }
  }

  Callable(Callable&& other) noexcept : ops_(other.ops_) {
    if (ops_ != nullptr) {
      ops_->relocate(storage_, other.storage_);
      other.ops_ = nullptr;
    }
  }
  Callable& operator=(Callable&& other) noexcept {
    if (this != &other) {
      Reset();
      ops_ = other.ops_;
      if (ops_ != nullptr) {
        ops_->relocate(storage_, other.storage_);
        other.ops_ = nullptr;
      }
    }
    return *this;
  }
  ~Callable() { Reset(); }

  explicit operator bool() const { return ops_ != nullptr; }
  void operator()() { ops_->call(storage_); }

 private:
  // What the holder does with its stored callable; one constant table per type and placement.
  struct Ops {
    void (*call)(void* storage);
    // Moves the callable from `from` into the empty `to`, leaving `from` empty.
    void (*relocate)(void* to, void* from);
    void (*destroy)(void* storage);
  };

  template <typename D>
  static constexpr bool kStoredInline = sizeof(D) <= kInlineBytes &&
                                        alignof(D) <= alignof(void*) &&
                                        std::is_nothrow_move_constructible_v<D>;

  template <typename D>
  static constexpr Ops kInlineOps = {
      [](void* s) { (*std::launder(static_cast<D*>(s)))(); },
      [](void* to, void* from) {
        D* f = std::launder(static_cast<D*>(from));
        ::new (to) D(std::move(*f));
        f->~D();
      },
      [](void* s) { std::launder(static_cast<D*>(s))->~D(); },
  };
  template <typename D>
  static constexpr Ops kHeapOps = {
      [](void* s) { (**static_cast<D**>(s))(); },
      [](void* to, void* from) { *static_cast<D**>(to) = *static_cast<D**>(from); },
      [](void* s) { delete *static_cast<D**>(s); },
  };

  void Reset() {
    if (ops_ != nullptr) {
      const Ops* ops = ops_;
      ops_ = nullptr;
      ops->destroy(storage_);
    }
  }

  const Ops* ops_ = nullptr;
  alignas(void*) unsigned char storage_[kInlineBytes];
};

}  // namespace thread

#endif  // THREAD_CALLABLE_H_
