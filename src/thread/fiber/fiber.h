// Fibres and bundles.
//
// A fibre (thread::Fiber) is a unit of work with its own body, request context, deadline and
// cancellation, arranged in a tree: every fibre but a tree's root has a parent, and a parent is
// finished only when all its children have been joined. A bundle (thread::Bundle) is a group of
// fibres started together and joined together through JoinAll().
//
// With cooperative scheduling (flag fibers_use_cooperative_scheduling, the default) a fibre runs
// as an executable schedulable of the default fibre domain; otherwise on a thread of the process's
// preemptive thread pool. A thread that uses the fibre interface without running a fibre gets an
// implicit dynamic fibre on first use; its subtree shares one slot of the default domain.
//
// Cancellation is cooperative: Cancel() notifies the cancelled events of a whole subtree, which
// bodies select on (OnCancel()) or poll (Cancelled()); it never interrupts a body. A deadline from
// the request context cancels the fibre when it passes.
//
// Locks: each fibre's mutex guards its state, children ring, event transitions and deadline timer;
// locks are always taken parent before child. Misuse (joining oneself, joining from a fibre other
// than the parent, a child under a parent that is not running, destroying an unjoined fibre) ends
// the process. Each fibre is one heap allocation.
#ifndef THREAD_FIBER_FIBER_H_
#define THREAD_FIBER_FIBER_H_

#include <atomic>
#include <cstdint>
#include <memory>
#include <string_view>

#include "core/synchronization/mutex.h"
#include "core/time/time.h"
#include "thread/callable.h"
#include "thread/context.h"
#include "thread/fiber/internal/per_domain_counters.h"
#include "thread/fiber/permanent_event.h"
#include "thread/fiber/select.h"
#include "thread/scheduling/scheduler.h"
#include "thread/timed_call.h"

namespace thread {

// Options of a fibre: an interned name and a stack size. 16 bytes; cheap to copy.
//
// An interned name is stored with its length just before the first character: a single byte when
// the length is below 128, else the 32-bit complement of the length.
class FiberOptions {
 public:
  FiberOptions() = default;

  // Interns `name` (an empty name clears it). Names live for the life of the process.
  FiberOptions& set_name(std::string_view name);
  std::string_view name() const;
  // The interned characters, or null.
  const char* interned_name() const { return name_; }

  // 0: the default.
  FiberOptions& set_stack_size(uint64_t bytes) {
    stack_size_ = bytes;
    return *this;
  }
  uint64_t GetStackSize() const { return stack_size_; }

 private:
  const char* name_ = nullptr;
  uint64_t stack_size_ = 0;
};

struct DynamicFiberType {};
struct BundleRootFiberType {};
struct BundleFiberType {};

namespace internal {
class FiberHelpers;
}  // namespace internal

class Fiber {
 public:
  enum Kind : int32_t {
    kDynamic = 2,
    kBundleRoot = 4,
    kBundleMember = 5,
  };
  enum State : uint8_t {
    kCreated = 0,
    RUNNING = 1,
    kFinished = 2,
    JOINED = 3,
  };

  // A thread's implicit fibre.
  Fiber(DynamicFiberType, const FiberOptions& options);
  // The root of a bundle, under the calling thread's current fibre; never started.
  Fiber(BundleRootFiberType, const FiberOptions& options);
  // A bundle member under `root`, started at once.
  Fiber(BundleFiberType, Fiber* root, Callable body, const FiberOptions& options);
  // Fatal unless joined (a dynamic fibre first finishes and waits for its children).
  ~Fiber();

  Fiber(const Fiber&) = delete;
  Fiber& operator=(const Fiber&) = delete;

  // The calling thread's current fibre, making its dynamic fibre when it has none.
  static Fiber* Current();

  // Waits until the fibre (and its subtree) is finished, then joins it; a self-joining member is
  // freed here. Only the parent may join.
  void Join();

  // Cancels this fibre and its whole subtree.
  void Cancel();

  // The entry function of the fibre's schedulable: runs Body() of `fiber`.
  static void InvokeFiberBody(void* fiber);

  // The counters of the tree scheduler's domain; empty without cooperative scheduling.
  std::shared_ptr<internal::PerDomainCounters> MyPerDomainCounters();

  Kind kind() const { return static_cast<Kind>(kind_); }
  State state() const { return state_; }
  Fiber* parent() const { return parent_; }
  const FiberOptions& options() const { return options_; }
  core::Time deadline() const { return deadline_; }
  base::scheduling::Scheduler* tree_scheduler() const { return tree_scheduler_; }
  PermanentEvent* cancelled_event() { return &cancelled_; }
  // Whether the cancelled event has been notified.
  bool IsCancelled();

  // Ends the body's part of a bundle root: the root finishes and waits only for its children.
  void MarkFinished();

 private:
  friend class internal::FiberHelpers;

  // Links the fibre under its parent, inherits scheduler, deadline and cancellation, counts it,
  // and arms the deadline timer when asked.
  void Init(bool arm_timer);
  void Start();
  // Runs the body on a thread of the process's preemptive thread pool.
  void StartNoncooperative();
  void Body();
  void MarkJoined();
  // Joins the finished fibre; a self-joining member is freed here.
  void InternalJoin();
  void WaitFinished();
  void ResetContext();
  void Count(internal::PerDomainCounters::Row row, int64_t n);
  // Cancels `f` (locked by the caller), counting it in `counters`.
  static void CancelOne(Fiber* f, internal::PerDomainCounters* counters);

  std::shared_ptr<internal::PerDomainCounters> counters_;
  core::Mutex mu_;
  int32_t kind_;
  bool self_joining_;
  bool deadline_timer_armed_ = false;
  State state_ = kCreated;
  Fiber* parent_ = nullptr;
  Fiber* first_child_ = nullptr;
  Fiber* next_sibling_ = nullptr;
  Fiber* prev_sibling_ = nullptr;
  PermanentEvent cancelled_;
  PermanentEvent finished_;
  Callable body_;
  base::scheduling::Scheduler* tree_scheduler_ = nullptr;
  base::Context context_;
  FiberOptions options_;
  core::Time deadline_ = core::InfiniteFuture();
  // Last, so that it is destroyed first: its destructor waits for a running deadline callable,
  // which uses the fields above.
  TimedCall deadline_timer_;
};

// A group of fibres started together and joined together.
class Bundle {
 public:
  Bundle();
  // Frees the root; the bundle must have been joined.
  ~Bundle();
  Bundle(const Bundle&) = delete;
  Bundle& operator=(const Bundle&) = delete;

  // Starts a member running `body`.
  void Add(Callable body, const FiberOptions& options = FiberOptions());
  // Waits until every member has finished and joined itself.
  void JoinAll();

  Fiber* root() const { return root_; }

 private:
  Fiber* root_;
};

// A select case that completes when the current fibre is cancelled (makes the thread's dynamic
// fibre when it has no fibre).
Case OnCancel();

// Whether the current fibre is cancelled; false, and no fibre made, on a thread without one.
bool Cancelled();

namespace internal {

class FiberHelpers {
 public:
  // Given a fibre, destroys and frees it; given null, frees the calling thread's current fibre
  // when it is a dynamic one and empties the slot.
  static void ReleaseDynamicallyCreatedFiber(void* fiber);
  // The calling thread's current fibre, or null; makes none.
  static Fiber* CurrentOrNull();
  // Empties the calling thread's current-fibre slot without destroying the fibre.
  static void ForgetCurrent();
};

}  // namespace internal
}  // namespace thread

#endif  // THREAD_FIBER_FIBER_H_
