/*
 * Keeps fibres in a tree and carries them from creation through running, finishing and joining.
 * Init links a fibre into its parent's ring of children, Start hands its body to the fibre domain
 * or to a pool thread, and Body runs it with the thread's current-fibre slot and context switched
 * over. A fibre counts as finished for its joiner only once its own children have been joined too;
 * Bundle relies on this with a root fibre that has no body. A fibre's mutex guards its state and
 * its ring of children, and a parent's mutex is taken before a child's.
 */
#include "thread/fiber/fiber.h"

#include <atomic>
#include <cstring>
#include <new>
#include <string>
#include <unordered_set>

#include "base/vornel_initializer.h"
#include "core/base/internal/raw_logging.h"
#include "core/base/internal/spinlock.h"
#include "core/base/internal/thread_identity.h"
#include "core/flags/flag.h"
#include "thread/fiber/init_domain.h"
#include "thread/fiber/fiber_domain_support.h"
#include "thread/fiber/internal/fiber_thread_pool.h"
#include "thread/fiber/ordered_scheduler.h"
#include "thread/per_thread.h"
#include "thread/scheduling/domain.h"
#include "thread/scheduling/downcalls.h"
#include "thread/thread.h"

CORE_FLAG(bool, fibers_use_cooperative_scheduling, true,
          "Run fibers as schedulables of the default fiber domain; when false, each fiber runs "
          "on a thread of the process-wide preemptive thread pool.");

namespace thread {

using base::scheduling::Schedulable;
using internal::PerDomainCounters;

namespace {

std::atomic<int> current_fiber_key{0};

// Guards the set of interned names.
core::Mutex g_fiber_names_mutex;

// The lengths below this are stored in one byte before the name.
constexpr size_t kShortNameLimit = 0x80;

void** CurrentFiberSlot() {
  return PerThread::Slot(&current_fiber_key,
                         &internal::FiberHelpers::ReleaseDynamicallyCreatedFiber);
}

// The flag is read afresh on each call and must keep its value while fibres exist: Start uses
// tree_scheduler_, which stays null in a tree created while the flag was false.
bool Cooperative() { return core::GetFlag(FLAGS_fibers_use_cooperative_scheduling); }

// Interned names by their text; the views point into the interned blocks.
std::unordered_set<std::string_view>* InternedNames() {
  static auto* const names = new std::unordered_set<std::string_view>;
  return names;
}

const char* InternName(std::string_view name) {
  core::MutexLock lock(&g_fiber_names_mutex);
  auto* names = InternedNames();
  auto it = names->find(name);
  if (it != names->end()) return it->data();
  const size_t prefix = name.size() < kShortNameLimit ? 1 : sizeof(uint32_t);
  char* block = static_cast<char*>(::operator new(prefix + name.size() + 1));
  if (prefix == 1) {
    block[0] = static_cast<char>(name.size());
  } else {
    const uint32_t complement = ~static_cast<uint32_t>(name.size());
    memcpy(block, &complement, sizeof(complement));
  }
  char* chars = block + prefix;
  memcpy(chars, name.data(), name.size());
  chars[name.size()] = '\0';
  names->insert(std::string_view(chars, name.size()));
  return chars;
}

double WallSeconds(core::Time t) { return static_cast<double>(core::ToUnixMicros(t)) / 1e6; }

}  // namespace

FiberOptions& FiberOptions::set_name(std::string_view name) {
  name_ = name.empty() ? nullptr : InternName(name);
  return *this;
}

std::string_view FiberOptions::name() const {
  if (name_ == nullptr) return std::string_view();
  // The byte just before the name tells the two layouts apart. For 300 characters the stored word
  // is ~300 = 0xFFFFFED3, whose last byte in little-endian memory is 0xFF, not below 0x80, so all
  // four bytes are read. Sizes must stay below 2^31 for that top bit to be set.
  const unsigned char before = static_cast<unsigned char>(name_[-1]);
  if (before < kShortNameLimit) return std::string_view(name_, before);
  uint32_t complement;
  memcpy(&complement, name_ - sizeof(complement), sizeof(complement));
  return std::string_view(name_, ~complement);
}

// Stands for a thread that is already running, so there is no body and no Start; Init also leaves
// it without a deadline.
Fiber::Fiber(DynamicFiberType, const FiberOptions& options)
    : kind_(kDynamic), self_joining_(true), options_(options) {
  if (Cooperative()) {
    // The fibre holds the creator's reference on its scheduler until it finishes.
    tree_scheduler_ = NewChildLIFOScheduler(internal::DefaultRootScheduler(), 1);
  }
  Init(true);
  state_ = RUNNING;
}

Fiber::Fiber(BundleRootFiberType, const FiberOptions& options)
    : kind_(kBundleRoot),
      self_joining_(false),
      context_(base::Context::Initializer::kCurrent),
      options_(options) {
  parent_ = Current();
  Init(true);
  state_ = RUNNING;
}

Fiber::Fiber(BundleFiberType, Fiber* root, Callable body, const FiberOptions& options)
    : kind_(kBundleMember),
      self_joining_(true),
      body_(std::move(body)),
      context_(base::Context::Initializer::kCurrent),
      options_(options) {
  parent_ = root;
  Init(true);
  // RUNNING must be set before Start, because the body may add children and Init checks the
  // parent's state. Start comes last, since the fibre may have run and deleted itself before it
  // returns.
  state_ = RUNNING;
  Start();
}

Fiber::~Fiber() {
  // A dynamic fibre has no Body to finish it, so its destructor does the whole sequence and blocks
  // until its children are joined. Other kinds must arrive here already JOINED, or the process
  // dies.
  if (kind_ == kDynamic) {
    MarkFinished();
    WaitFinished();
    MarkJoined();
  }
  if (state_ != JOINED) {
    RAW_LOG(FATAL,
            "Check %s failed: F %p attempting to destroy an unjoined Fiber.  (Did you forget to "
            "Join() on a child?)",
            "JOINED == state_", static_cast<void*>(this));
  }
}

Fiber* Fiber::Current() {
  void** slot = CurrentFiberSlot();
  if (*slot == nullptr) *slot = new Fiber(DynamicFiberType(), FiberOptions());
  return static_cast<Fiber*>(*slot);
}

void Fiber::Count(PerDomainCounters::Row row, int64_t n) {
  if (counters_ == nullptr) return;
  counters_->counters[row][kind_].fetch_add(n, std::memory_order_relaxed);
}

std::shared_ptr<PerDomainCounters> Fiber::MyPerDomainCounters() {
  if (!Cooperative()) return nullptr;
  if (counters_ != nullptr) return counters_;
  if (tree_scheduler_ == nullptr) {
    RAW_LOG(ERROR, "A fiber's tree_scheduler_ is unexpectedly missing");
    return nullptr;
  }
  if (tree_scheduler_->domain() == nullptr) {
    RAW_LOG(ERROR, "A fiber's tree_scheduler_->domain() is unexpectedly missing");
    return nullptr;
  }
  return tree_scheduler_->domain()->MutableCounters();
}

bool Fiber::IsCancelled() { return cancelled_.HasBeenNotified(); }

void Fiber::Init(bool arm_timer) {
  state_ = kCreated;
  first_child_ = nullptr;
  if (parent_ != nullptr) {
    if (tree_scheduler_ == nullptr) tree_scheduler_ = parent_->tree_scheduler_;
  }
  // Fixed from here on, so that any thread may count without a lock.
  counters_ = MyPerDomainCounters();
  if (parent_ != nullptr) {
    core::MutexLock lock(&parent_->mu_);
    RAW_CHECK(parent_->state_ == RUNNING, "state_ == RUNNING");
    Fiber* first = parent_->first_child_;
    if (first == nullptr) {
      parent_->first_child_ = this;
      next_sibling_ = prev_sibling_ = this;
    } else {
      // At the end of the ring, that is just before the first child.
      Fiber* last = first->prev_sibling_;
      next_sibling_ = first;
      prev_sibling_ = last;
      last->next_sibling_ = this;
      first->prev_sibling_ = this;
    }
    // Cancel holds the parent's mutex from before its descent into the children until the parent
    // is marked. A child linked before that is reached by the walk, and one linked after it sees
    // the flag here, so none is missed.
    if (parent_->IsCancelled()) {
      cancelled_.Notify();
      Count(PerDomainCounters::kCancelled, 1);
    }
    deadline_ = parent_->deadline_;
  } else {
    deadline_ = core::InfiniteFuture();
  }
  Count(PerDomainCounters::kCreated, 1);
  Count(PerDomainCounters::kAlive, 1);
  if (kind_ == kDynamic) return;
  const core::Time d = context_.deadline();
  if (d == core::InfiniteFuture()) return;
  if (d == core::InfinitePast()) {
    Cancel();
    return;
  }
  // The parent's deadline already cancels its descendants, so only an earlier one needs a timer.
  // With the parent at 10 s, a child whose context says 12 s keeps 10 s and arms nothing, while
  // one with 5 s arms its own.
  if (d >= deadline_) return;
  deadline_ = d;
  if (!arm_timer) return;
  core::MutexLock lock(&mu_);
  // The fibre is already in its parent's ring, so a Cancel may have passed through since. Arming
  // now would leave a timer that CancelOne did not see and clear.
  if (IsCancelled()) return;
  deadline_timer_armed_ = true;
  deadline_timer_.Set(WallSeconds(d), [this] {
    Count(PerDomainCounters::kDeadlineExpired, 1);
    Cancel();
  });
}

namespace internal {

CommonFiberThreadPool* GetPreemptiveThreadPool() {
  static CommonFiberThreadPool* const pool =
      new CommonFiberThreadPool("default-preemptive-thread-pool");
  return pool;
}

uint64_t FiberStackSizeForSchedulable(const Schedulable* s) {
  return static_cast<const Fiber*>(s->arg)->options().GetStackSize();
}

}  // namespace internal

void Fiber::StartNoncooperative() {
  CommonFiberThreadPool* pool = internal::GetPreemptiveThreadPool();
  const int size_class = internal::InternalRequestedStackSizeToStackSizeClass(
      options_.GetStackSize(), FLAGS_fibers_default_thread_stack_size > 0
                                    ? static_cast<uint64_t>(FLAGS_fibers_default_thread_stack_size)
                                    : 0);
  const std::function<void()> work = [this] { Body(); };
  if (CommonFiberThread* idle = pool->TryGetIdleThread(size_class)) {
    static_cast<CommonFiberNoncooperativeThread*>(idle)->PostWork(work);
    return;
  }
  thread::Options options;
  options.set_stack_size(internal::StackSizeClassToStackSize(size_class));
  options.set_joinable(false);
  auto* t = new CommonFiberNoncooperativeThread(options, "noncooperative-fiber", pool);
  pool->AddNewActiveThread(t);
  t->Start();
  t->PostWork(work);
}

void Fiber::Start() {
  if (!Cooperative()) {
    StartNoncooperative();
    return;
  }
  base::scheduling::Domain* domain = tree_scheduler_->domain();
  Schedulable* s = domain->CreateExecutableSchedulable(tree_scheduler_, &InvokeFiberBody, this);
  s->arg = this;
  uint32_t flags = s->flags.load(std::memory_order_relaxed);
  while (!s->flags.compare_exchange_weak(flags, flags | Schedulable::kSchedulableFiberBacked,
                                         std::memory_order_acq_rel)) {
  }
  // From here on the fibre may run and free itself: `this` is not touched again.
  if (parent_ == nullptr && base::scheduling::DomainThreadDonator::ConsiderDonatingTo(s)) return;
  base::scheduling::Downcalls::Post(s);
}

void Fiber::InvokeFiberBody(void* fiber) { static_cast<Fiber*>(fiber)->Body(); }

void Fiber::Body() {
  void** slot = CurrentFiberSlot();
  Fiber* previous = static_cast<Fiber*>(*slot);
  *slot = this;
  InternalSetCurrentFiberName(options_.name());
  Count(PerDomainCounters::kBodiesRunning, 1);
  // Installs the fibre's context and keeps the thread's own in context_; the second swap puts it
  // back, so both must use the same object.
  base::SwapCurrentContext(&context_);
  {
    // Moving the callable into this block destroys it and its captures before the fibre is
    // finished, while the fibre's context and slot are still in place.
    Callable body = std::move(body_);
    body();
  }
  base::SwapCurrentContext(&context_);
  *CurrentFiberSlot() = previous;
  Count(PerDomainCounters::kBodiesRunning, -1);
  // s->arg still points at this fibre, which may soon be deleted, so the fibre-backed mark comes
  // off before MarkFinished.
  if (core::base_internal::ThreadIdentity* identity =
          core::base_internal::CurrentThreadIdentityIfPresent()) {
    core::base_internal::SpinLockHolder lock(&identity->schedulable_lock);
    auto* s = static_cast<Schedulable*>(identity->schedulable);
    if (s != nullptr) s->flags.fetch_and(~Schedulable::kSchedulableFiberBacked);
  }
  InternalSetCurrentFiberName(std::string_view());
  MarkFinished();
  // A self-joining fibre is its own joiner: it waits for its children, drops the context that
  // MarkFinished kept if there were any, and is then deleted by InternalJoin. Nothing may touch
  // `this` afterwards.
  if (self_joining_) {
    WaitFinished();
    ResetContext();
    InternalJoin();
  }
}

void Fiber::ResetContext() {
  context_.~Context();
  new (&context_) base::Context();
}

void Fiber::MarkFinished() {
  core::MutexLock lock(&mu_);
  // Repeated calls stop here, so the counters move once and the scheduler is orphaned once.
  if (state_ >= kFinished) return;
  Count(PerDomainCounters::kFinished, 1);
  Count(PerDomainCounters::kAlive, -1);
  if (parent_ == nullptr && tree_scheduler_ != nullptr) {
    tree_scheduler_->Orphan();
    tree_scheduler_ = nullptr;
  }
  state_ = kFinished;
  // With children left, finished_ stays unset; the MarkJoined of the last child notifies it
  // instead.
  if (first_child_ == nullptr) {
    ResetContext();
    finished_.Notify();
  }
}

void Fiber::MarkJoined() {
  {
    core::MutexLock lock(&mu_);
    if (state_ == JOINED) return;
    state_ = JOINED;
  }
  if (parent_ == nullptr) return;
  // The fibre's own mutex has been released by now: Cancel locks parent before child, and holding
  // both here in the opposite order could deadlock.
  core::MutexLock lock(&parent_->mu_);
  if (next_sibling_ == this) {
    parent_->first_child_ = nullptr;
  } else {
    prev_sibling_->next_sibling_ = next_sibling_;
    next_sibling_->prev_sibling_ = prev_sibling_;
    if (parent_->first_child_ == this) parent_->first_child_ = next_sibling_;
  }
  next_sibling_ = prev_sibling_ = nullptr;
  if (parent_->state_ == kFinished && parent_->first_child_ == nullptr) parent_->finished_.Notify();
}

void Fiber::WaitFinished() {
  CaseList cases;
  cases.push_back(finished_.NotifiedCase());
  SelectUntil(nullptr, core::InfiniteFuture(), cases);
}

void Fiber::InternalJoin() {
  MarkJoined();
  if (self_joining_ && kind_ != kDynamic) delete this;
}

void Fiber::Join() {
  Fiber* current_fiber = Current();
  RAW_CHECK(this != current_fiber, "Fiber trying to join itself!");
  RAW_CHECK(parent_ == nullptr || parent_ == current_fiber, "Join() called from non-parent fiber");
  WaitFinished();
  InternalJoin();
}

void Fiber::CancelOne(Fiber* f, PerDomainCounters* counters) {
  if (f->deadline_timer_armed_) {
    f->deadline_timer_armed_ = false;
    // The timer's own run may be waiting for this fibre's mutex: do not wait for it.
    f->deadline_timer_.Set(0, nullptr, /*no_wait=*/true);
  }
  if (counters != nullptr) {
    std::atomic<int64_t>& cancelled = counters->counters[PerDomainCounters::kCancelled][f->kind_];
    cancelled.fetch_add(1, std::memory_order_relaxed);
  }
  f->cancelled_.Notify();
}

void Fiber::Cancel() {
  PerDomainCounters* counters = Cooperative() ? counters_.get() : nullptr;
  // Depth first, children before their parent, holding the mutexes on the path from this fibre
  // down to the one being handled.
  Fiber* f = this;
  f->mu_.Lock();
  for (;;) {
    // A fibre is marked after its children, and children added later inherit the mark, so the
    // subtree of a cancelled fibre is already done and is skipped.
    if (!f->IsCancelled()) {
      if (f->first_child_ != nullptr) {
        f = f->first_child_;
        f->mu_.Lock();
        continue;
      }
      CancelOne(f, counters);
    }
    // f is handled (or was already cancelled): move on to its next sibling or up to its parent.
    for (;;) {
      if (f == this) {
        f->mu_.Unlock();
        return;
      }
      Fiber* parent = f->parent_;
      // The link is read while the parent's mutex, held since the descent, guards the ring. For
      // children A and B of P the order is A, B, P: B's next is A again, the first child, so the
      // walk climbs.
      Fiber* next = f->next_sibling_;
      f->mu_.Unlock();
      if (next != parent->first_child_) {
        f = next;
        f->mu_.Lock();
        break;
      }
      f = parent;
      CancelOne(f, counters);
    }
  }
}

Bundle::Bundle() : root_(new Fiber(BundleRootFiberType(), Fiber::Current()->options())) {}

// root_ must be JOINED by now, so JoinAll has to come before destruction; otherwise ~Fiber is
// fatal.
Bundle::~Bundle() { delete root_; }

void Bundle::Add(Callable body, const FiberOptions& options) {
  // No handle is kept, as the fibre links itself under root_ and deletes itself when done. After
  // JoinAll this fails the check in Init, because the root is no longer RUNNING.
  new Fiber(BundleFiberType(), root_, std::move(body), options);
}

void Bundle::JoinAll() {
  // The root has no body to finish it. Without this call finished_ would not be notified and Join
  // would wait forever.
  root_->MarkFinished();
  root_->Join();
}

Case OnCancel() { return Fiber::Current()->cancelled_event()->NotifiedCase(); }

bool Cancelled() {
  // CurrentOrNull keeps a plain thread from being given a fibre just for asking; such a thread
  // reads as not cancelled.
  Fiber* f = internal::FiberHelpers::CurrentOrNull();
  return f != nullptr && f->IsCancelled();
}

namespace internal {

// A non-null argument is deleted directly. Null means the calling thread's current fibre, which is
// deleted only if it is dynamic; its slot is cleared first, so that nothing run by the destructor
// can reach the dying fibre through it.
void FiberHelpers::ReleaseDynamicallyCreatedFiber(void* fiber) {
  if (fiber != nullptr) {
    delete static_cast<Fiber*>(fiber);
    return;
  }
  void** slot = CurrentFiberSlot();
  Fiber* current = static_cast<Fiber*>(*slot);
  if (current == nullptr || current->kind() != Fiber::kDynamic) return;
  *slot = nullptr;
  delete current;
}

Fiber* FiberHelpers::CurrentOrNull() { return static_cast<Fiber*>(*CurrentFiberSlot()); }

void FiberHelpers::ForgetCurrent() { *CurrentFiberSlot() = nullptr; }

}  // namespace internal
}  // namespace thread

REGISTER_MODULE_INITIALIZER(fiber_thread_exit_handler, {
  Thread::RegisterExitHandler([] { thread::internal::FiberHelpers::ForgetCurrent(); });
});

// Referenced by the thread library's link options, so that the initialiser is always linked.
extern "C" const int VornelThreadFiberExitHandlerLinked = 1;
