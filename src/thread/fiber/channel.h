// Channels: typed, bounded queues that SelectUntil (select.h) can read from and send to.
//
//   thread::internal::ChannelState<int> ch(2);        // capacity 2; 0 makes it unbuffered
//   int v = 7;
//   thread::SelectUntil(nullptr, core::InfiniteFuture(), {ch.WriteCase(&v)});
//   bool ok;
//   thread::SelectUntil(nullptr, core::InfiniteFuture(), {ch.ReadCase(&v, &ok)});
//
// A send completes when a reader of another select takes the value or when the buffer has room;
// on an unbuffered channel only the first. A read completes with a buffered value, with the value
// of a waiting writer, or with `ok` false once the channel is closed and drained. A read and a send
// of one select never match each other. Sending on a closed channel, closing twice and closing
// with blocked writers are fatal.
//
// The buffer is a ring of `capacity_` slots at `start`, holding `size` live elements. `mu` guards
// the channel; waiting cases sit on `readers_` or `waiting_writers_` in arrival order. A channel of
// std::function copies the sent value; other element types move it. Thread-safe.
#ifndef THREAD_FIBER_CHANNEL_H_
#define THREAD_FIBER_CHANNEL_H_

#include <cstddef>
#include <functional>
#include <limits>
#include <new>
#include <type_traits>
#include <utility>

#include "core/log/check.h"
#include "core/synchronization/mutex.h"
#include "thread/fiber/select.h"

namespace thread {
namespace internal {

template <typename T>
struct CopiesOnSend : std::false_type {};
template <typename R, typename... A>
struct CopiesOnSend<std::function<R(A...)>> : std::true_type {};

template <typename T>
void TransferElement(void* source, void* destination, int mode) {
  T* from = static_cast<T*>(source);
  if constexpr (CopiesOnSend<T>::value) {
    if (mode == 0) {
      new (destination) T(*from);
    } else {
      *static_cast<T*>(destination) = *from;
    }
  } else {
    if (mode == 0) {
      new (destination) T(std::move(*from));
    } else {
      *static_cast<T*>(destination) = std::move(*from);
    }
  }
}

// The waiter part of a channel. The matching helpers are called with the channel's `mu` held.
class ChannelWaiterState {
 protected:
  // The oldest waiter on `list` whose select is undecided and is not `own` (null: any), with its
  // selector's `mu` held and, when `own` is given, `own`'s too (both taken in address order).
  // Null when there is none, or when `own` was found decided (`*own_decided` set).
  static CaseState* LockMatch(WaiterList* list, Selector* own, bool* own_decided);

  WaiterList readers_;
  WaiterList waiting_writers_;
};

template <typename T>
class ChannelState : public ChannelWaiterState {
 public:
  explicit ChannelState(size_t capacity) : capacity_(capacity), rd_(this), wr_(this) {
    CHECK(capacity_ < std::numeric_limits<size_t>::max());
    buffer_ = static_cast<T*>(
        ::operator new((capacity_ + 1) * sizeof(T), std::align_val_t{alignof(T)}, std::nothrow));
    CHECK(buffer_ != nullptr) << "static_cast<T*>( ::operator new((capacity_ + 1) * sizeof(T), "
                                 "std::align_val_t{alignof(T)}, std::nothrow))";
  }
  ChannelState(const ChannelState&) = delete;
  ChannelState& operator=(const ChannelState&) = delete;

  ~ChannelState() {
    for (size_t i = 0; i < size_; ++i) buffer_[(start_ + i) % capacity_].~T();
    ::operator delete(buffer_, std::align_val_t{alignof(T)});
  }

  Selectable* reader() { return &rd_; }
  Selectable* writer() { return &wr_; }

  // A case that reads into `*value` and reports into `*ok`.
  Case ReadCase(T* value, bool* ok) {
    Case c;
    c.selectable = &rd_;
    c.value = value;
    c.ok = ok;
    return c;
  }
  // A case that sends `*value` (copied or moved, as the element type says).
  Case WriteCase(T* value) {
    Case c;
    c.selectable = &wr_;
    c.value = value;
    c.transfer = &TransferElement<T>;
    return c;
  }

  // Marks the channel closed and completes every waiting reader with `ok` false.
  void Close() {
    core::MutexLock lock(&mu_);
    CHECK(!closed_) << "Calling Close() on closed channel";
    CHECK(waiting_writers_.empty()) << "Calling Close() on channel with blocked writers";
    closed_ = true;
    while (!readers_.empty()) {
      CaseState* r = readers_.head;
      readers_.Remove(r);
      r->sel->mu.Lock();
      if (r->sel->picked != -1) {
        r->sel->mu.Unlock();
        continue;
      }
      *r->c.ok = false;
      CompleteCase(r, nullptr);
    }
  }

  size_t capacity() const { return capacity_; }

 private:
  class Rd : public Selectable {
   public:
    explicit Rd(ChannelState* ch) : ch_(ch) {}
    bool Handle(CaseState* s, bool may_register) override { return ch_->HandleRead(s, may_register); }
    void Unregister(CaseState* s) override {
      core::MutexLock lock(&ch_->mu_);
      ch_->readers_.Remove(s);
    }

   private:
    ChannelState* ch_;
  };

  class Wr : public Selectable {
   public:
    explicit Wr(ChannelState* ch) : ch_(ch) {}
    bool Handle(CaseState* s, bool may_register) override { return ch_->HandleWrite(s, may_register); }
    void Unregister(CaseState* s) override {
      core::MutexLock lock(&ch_->mu_);
      ch_->waiting_writers_.Remove(s);
    }

   private:
    ChannelState* ch_;
  };

  T* Slot(size_t i) { return buffer_ + (start_ + i) % capacity_; }

  bool HandleRead(CaseState* s, bool may_register) {
    core::MutexLock lock(&mu_);
    Selector* sel = s->sel;
    if (size_ > 0) {
      sel->mu.Lock();
      if (sel->picked != -1) {
        sel->mu.Unlock();
        return true;
      }
      T* oldest = Slot(0);
      *static_cast<T*>(s->c.value) = std::move(*oldest);
      oldest->~T();
      *s->c.ok = true;
      --size_;
      if (++start_ == capacity_) start_ = 0;
      CompleteCase(s, &readers_);
      // The freed room goes to the oldest writer still waiting, in the same step.
      bool unused;
      if (CaseState* w = LockMatch(&waiting_writers_, nullptr, &unused)) {
        w->c.transfer(w->c.value, Slot(size_), 0);
        ++size_;
        CompleteCase(w, &waiting_writers_);
      }
      return true;
    }
    bool own_decided = false;
    if (CaseState* w = LockMatch(&waiting_writers_, sel, &own_decided)) {
      w->c.transfer(w->c.value, s->c.value, 1);
      *s->c.ok = true;
      CompleteCase(w, &waiting_writers_);
      CompleteCase(s, &readers_);
      return true;
    }
    sel->mu.Lock();
    if (sel->picked != -1) {
      sel->mu.Unlock();
      return true;
    }
    if (closed_) {
      *s->c.ok = false;
      CompleteCase(s, &readers_);
      return true;
    }
    if (may_register) readers_.Append(s);
    sel->mu.Unlock();
    return false;
  }

  bool HandleWrite(CaseState* s, bool may_register) {
    core::MutexLock lock(&mu_);
    ChannelState* ch = this;
    CHECK(!ch->closed_) << "Calling Write() on closed channel";
    Selector* sel = s->sel;
    bool own_decided = false;
    if (CaseState* r = LockMatch(&readers_, sel, &own_decided)) {
      s->c.transfer(s->c.value, r->c.value, 1);
      *r->c.ok = true;
      CompleteCase(r, &readers_);
      CompleteCase(s, &waiting_writers_);
      return true;
    }
    sel->mu.Lock();
    if (sel->picked != -1) {
      sel->mu.Unlock();
      return true;
    }
    if (size_ == capacity_) {
      if (may_register) waiting_writers_.Append(s);
      sel->mu.Unlock();
      return false;
    }
    s->c.transfer(s->c.value, Slot(size_), 0);
    ++size_;
    CompleteCase(s, &waiting_writers_);
    return true;
  }

  const size_t capacity_;
  core::Mutex mu_;
  T* buffer_;
  size_t start_ = 0;
  size_t size_ = 0;
  bool closed_ = false;
  Rd rd_;
  Wr wr_;
};

}  // namespace internal
}  // namespace thread

#endif  // THREAD_FIBER_CHANNEL_H_
