// Dynamically created thread-local variables: each ThreadLocal<T> gives every thread its own T,
// copied from the variable's default object on the thread's first access.
//
// Access after the first is lock-free: the thread's own table, indexed by the variable's id, is
// read through a per-thread cached span. First accesses, variable destruction and thread exit
// take one process-wide mutex (global_lock). A thread's instances are destroyed at its exit or
// with the variable, whichever comes first; a variable destroyed while the process is exiting
// leaves every instance in place rather than touching other threads' tables. Ids of destroyed
// variables are reused, last freed first.
#ifndef THREAD_LOCAL_H_
#define THREAD_LOCAL_H_

#include <cstddef>
#include <cstdint>
#include <utility>

namespace thread {
namespace local {
namespace internal {

class ThreadInfo;
class Var;

struct Links {
  Links* prev = nullptr;
  Links* next = nullptr;
};

// One per variable per thread, plus the variable's default instance.
class Instance : public Links {
 public:
  Instance() = default;
  Instance(const Instance&) = delete;
  Instance& operator=(const Instance&) = delete;
  // A new instance holding a copy of this one's value, with reference count 1.
  virtual Instance* Clone() const = 0;
  virtual ~Instance() = default;

  void* value() const { return value_; }

 protected:
  void set_value(void* v) { value_ = v; }

 private:
  friend class ThreadInfo;
  friend class Var;
  void Unref() {
    if (--refs_ == 0) delete this;
  }

  void* value_ = nullptr;
  ThreadInfo* owner_ = nullptr;  // the thread's table, once the clone is stored
  int refs_ = 1;
};

class Var {
 public:
  // Takes ownership of `default_instance`.
  explicit Var(Instance* default_instance);
  Var(const Var&) = delete;
  Var& operator=(const Var&) = delete;
  ~Var();

  // The calling thread's value, cloned from the default on first access.
  void* Get() {
    const Span& span = per_thread_instances_;
    if (static_cast<uint64_t>(id_) < span.size && span.data[id_] != nullptr) {
      return span.data[id_]->value();
    }
    return SlowGet();
  }

  int64_t id() const { return id_; }

  // The calling thread's table: pointer and size of its instance vector.
  struct Span {
    Instance** data = nullptr;
    size_t size = 0;
  };
  static thread_local Span per_thread_instances_;

 private:
  void* SlowGet();

  const int64_t id_;
  Instance* default_;
  Links* head_ = nullptr;  // circular list of thread instances, made on first use
};

template <typename T>
class TypedInstance final : public Instance {
 public:
  template <typename... Args>
  explicit TypedInstance(Args&&... args) : object_(std::forward<Args>(args)...) {
    set_value(&object_);
  }
  Instance* Clone() const override { return new TypedInstance(object_); }

 private:
  T object_;
};

}  // namespace internal
}  // namespace local
}  // namespace thread

// A thread-local T whose per-thread objects are copies of a default object. T must be copyable.
template <typename T>
class ThreadLocal {
 public:
  template <typename... Args>
  explicit ThreadLocal(Args&&... default_args)
      : var_(new thread::local::internal::TypedInstance<T>(std::forward<Args>(default_args)...)) {}

  T* pointer() { return static_cast<T*>(var_.Get()); }
  T& get() { return *pointer(); }
  T* operator->() { return pointer(); }

 private:
  thread::local::internal::Var var_;
};

#endif  // THREAD_LOCAL_H_
