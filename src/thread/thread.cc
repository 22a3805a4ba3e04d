/*
 * Starts pthreads for Thread objects and keeps a process-wide registry of live threads that can be
 * walked while threads come and go. Start builds the attributes and CreatePthread launches
 * ThreadBody, which makes the thread's LiveThread entry, waits until tid_ is stored, publishes the
 * entry and calls Run. MakeLive pushes entries without a lock; walks and entry destruction later
 * move them into the linked list under the registry's mutex. Generations keep late arrivals and
 * dying threads out of a walk, and pins hold an entry in place during its callback.
 */
#include "thread/thread.h"

#include <dlfcn.h>
#include <errno.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <memory>
#include <new>
#include <utility>
#include <vector>

#include "base/internal/startup_hooks.h"
#include "base/signal_stack.h"
#include "base/stack_trace_dump.h"
#include "core/base/internal/call_once.h"
#include "core/base/internal/create_thread_identity.h"
#include "core/base/internal/fork_locks.h"
#include "core/base/internal/raw_logging.h"
#include "core/base/internal/spinlock.h"
#include "core/base/internal/sysinfo.h"
#include "core/base/internal/thread_identity.h"
#include "core/debugging/stacktrace.h"
#include "core/log/log.h"
#include "core/strings/escaping.h"
#include "core/synchronization/internal/per_thread_sem.h"
#include "core/synchronization/mutex.h"
#include "thread/context.h"
#include "thread/cpu_subcontainer.h"
#include "thread/io_priority.h"
#include "thread/internal/watchers.h"
#include "thread/per_thread.h"
#include "thread/scheduling/downcalls.h"

CORE_FLAG(int32_t, default_thread_stack_size, 0,
          "Set the size of the stack for any thread that doesn't explictly specify a stack size "
          "using SetStackSize()");
CORE_FLAG(int32_t, default_thread_stack_guard, 0,
          "Bytes to use for the stack guard.  If you suspect stack overflow, you may catch the "
          "problem earlier by setting a large value, such as 1048576.  Defaults to zero, which "
          "uses 1MByte in 64-bit binaries and 16kBytes in 32-bit binaries.");

// The registry's doubly linked list of live threads.
struct LiveThreadListNode {
  LiveThreadListNode* prev = nullptr;
  LiveThreadListNode* next = nullptr;
};

// One thread's registry entry. It is built and destroyed on the thread it describes: the
// constructor reads pthread_self and the tid, and the destructor switches off the calling thread's
// signal stack. Once MakeLive has published it, the registry's mutex guards its links, generation
// and pin_count.
class LiveThread : public LiveThreadListNode {
 public:
  LiveThread(std::string_view prefix, int creator_depth, void* const* creator_stack);
  ~LiveThread();

  pthread_t pthread;
  core::base_internal::ThreadIdentity* identity;
  pid_t tid;
  int creator_depth = 0;
  void* creator_stack[32];
  std::string prefix;
  std::string name;
  void* alt_signal_stack_addr = nullptr;
  size_t alt_signal_stack_size = 0;
  // Link in the lock-free list of entries not yet drained; DrainNewEntries reuses it to reverse
  // the batch.
  LiveThread* new_next = nullptr;
  // Number of the batch that linked the entry, 0 before that and INT64_MAX once its destructor has
  // begun.
  int64_t generation = 0;
  // How many walks are running a callback on the entry right now; a count, since several walks may
  // overlap.
  int64_t pin_count = 0;
};

namespace {

// `mu` guards everything here but new_head, which threads push to without it, so registering a
// thread does not wait for a walk.
struct Registry {
  core::Mutex mu;
  LiveThreadListNode sentinel;  // circular list
  int64_t generation = 0;
  std::atomic<LiveThread*> new_head{nullptr};
};

Registry* GetRegistry();

// The list has no null links, so an empty one needs no case of its own: both neighbours of the new
// entry are then the sentinel.
void LinkAtEnd(Registry* r, LiveThread* t) {
  t->prev = r->sentinel.prev;
  t->next = &r->sentinel;
  r->sentinel.prev->next = t;
  r->sentinel.prev = t;
}

// Links every newly made entry at the end of the list with a fresh generation, oldest first. The
// lock-free list is newest first; it is reversed in place, so nothing is allocated. mu held.
void DrainNewEntries(Registry* r) {
  // The acquire pairs with the release in MakeLive and makes the fields written by the pushing
  // threads visible here. Taking the whole list in one exchange leaves other threads free to start
  // a new one meanwhile.
  LiveThread* taken = r->new_head.exchange(nullptr, std::memory_order_acquire);
  if (taken == nullptr) return;
  LiveThread* reversed = nullptr;
  while (taken != nullptr) {
    LiveThread* next = taken->new_next;
    taken->new_next = reversed;
    reversed = taken;
    taken = next;
  }
  // A batch shares one number. If the generation is 4 and three entries are waiting, all three get
  // 5; a walk that then takes 5 as its snapshot skips whatever a later drain links as 6, so a
  // steady stream of new threads cannot prolong it.
  ++r->generation;
  for (LiveThread* t = reversed; t != nullptr; t = t->new_next) {
    t->generation = r->generation;
    LinkAtEnd(r, t);
  }
}

// Holds the calling thread's LiveThread, or null while the thread is unregistered.
thread_local base::internal::StaticThreadLocalList live_thread_holder;
thread_local const char* fiber_name_data = nullptr;
thread_local size_t fiber_name_size = 0;
// Set while a Thread's Run is on the stack; a holder destroyed with it set left Run abnormally.
thread_local bool in_run = false;

void RunExitHandlers();
void ThreadExitHandler();

// Frees the entry held by live_thread_holder. If in_run is still set, Run was left without
// returning, as by pthread_exit, and the stack dump and exit handlers run first, while the entry
// still exists.
void DestroyLiveThread(void* p) {
  if (in_run) {
    in_run = false;
    ThreadExitHandler();
  }
  delete static_cast<LiveThread*>(p);
}

void MakeLive(LiveThread* t) {
  Registry* r = GetRegistry();
  LiveThread* head = r->new_head.load(std::memory_order_relaxed);
  // A failed exchange stores the current head in `head`, so new_next must be set again before each
  // try.
  do {
    t->new_next = head;
  } while (!r->new_head.compare_exchange_weak(head, t, std::memory_order_release,
                                              std::memory_order_relaxed));
  // A thread can have one entry only; a second registration ends the process here.
  RAW_CHECK(static_cast<LiveThread*>(nullptr) == live_thread_holder.value,
            "static_cast<LiveThread*>(nullptr) == live_thread_holder->get()");
  live_thread_holder.value = t;
  base::internal::StaticThreadLocalRegister(&live_thread_holder, DestroyLiveThread);
}

void LockRegistryBeforeFork() { GetRegistry()->mu.Lock(); }
void UnlockRegistryInParent() { GetRegistry()->mu.Unlock(); }
// The child's copy of the lock may still queue the parent's threads that waited for it; a release
// would wake one of them, which the child does not have, and leave the lock's waking to it for
// ever. The forking thread is the child's only one: the lock starts afresh, unheld.
void ResetRegistryInChild() { new (&GetRegistry()->mu) core::Mutex(); }

Registry* GetRegistry() {
  // The registry is never deleted, so a thread that ends late in process exit can still unlink
  // itself.
  static Registry* r = [] {
    auto* reg = new Registry;
    reg->sentinel.prev = reg->sentinel.next = &reg->sentinel;
    // A fork waits for a thread that walks or changes the list: the child's copy of the lock
    // would otherwise stay held by a thread the child does not have.
    core::base_internal::RegisterForkLocks(core::base_internal::ForkLockRank::kThreadRegistry,
                                           &LockRegistryBeforeFork, &UnlockRegistryInParent,
                                           &ResetRegistryInChild);
    return reg;
  }();
  return r;
}

// The main thread is registered when the unit loads.
[[maybe_unused]] const bool main_registered = [] {
  // A depth of 0 means that the null stack pointer is not read.
  MakeLive(new LiveThread("main", 0, nullptr));
  return true;
}();

core::base_internal::SpinLock exit_handler_list_lock(core::base_internal::kCooperativeAndKernel);
std::vector<std::function<void()>>* exit_handlers = nullptr;  // guarded by the lock

// Runs the handlers in the order they were registered, with the list's lock held. A handler must
// therefore not call RegisterExitHandler, which takes the same lock.
void RunExitHandlers() {
  core::base_internal::SpinLockHolder l(&exit_handler_list_lock);
  if (exit_handlers == nullptr) return;
  for (auto& h : *exit_handlers) h();
}

// Writes the stack and address map straight to stderr before building the same text as strings for
// the log, so the first copy is out even if allocation or logging then fails.
void ThreadExitHandler() {
  base::DumpStackTrace(1, base::DebugWriteToStderr, nullptr);
  base::DumpAddressMap(base::DebugWriteToStderr, nullptr);
  std::string trace;
  base::DumpStackTrace(1, base::DebugWriteToString, &trace);
  std::string maps;
  base::DumpAddressMap(base::DebugWriteToString, &maps);
  LOG(ERROR) << trace;
  LOG(ERROR) << maps;
  RunExitHandlers();
}

size_t PageSize() { return static_cast<size_t>(sysconf(_SC_PAGESIZE)); }

core::once_flag init_stacks_once;
core::once_flag exit_watcher_once;
core::once_flag liveness_watcher_once;

std::atomic<bool> background_threads_asked{false};

}  // namespace

LiveThread::LiveThread(std::string_view name_prefix, int depth, void* const* stack)
    : pthread(pthread_self()),
      identity(core::base_internal::CurrentThreadIdentityIfPresent()),
      tid(core::base_internal::GetTID()),
      prefix(name_prefix.empty() ? std::string_view("unnamed") : name_prefix) {
  if (identity == nullptr) identity = core::synchronization_internal::CreateThreadIdentity();
  // Clamped to the 32 slots of creator_stack; a negative depth copies nothing.
  creator_depth = depth < 0 ? 0 : (depth > 32 ? 32 : depth);
  for (int i = 0; i < creator_depth; ++i) creator_stack[i] = stack[i];
  // "<prefix>/<tid>", the digits written by hand: this runs at load for the main thread, and the
  // formatter's first use would cost start-up more than the rest of the registration.
  char digits[24];
  char* const end = digits + sizeof digits;
  char* first = end;
  // Negating in unsigned arithmetic avoids overflow for the smallest value. The digits are written
  // from the right end of the buffer: tid 4321 stores 1, 2, 3, 4 moving left, and prefix "worker"
  // then gives "worker/4321".
  uint64_t v = tid < 0 ? 0 - static_cast<uint64_t>(tid) : static_cast<uint64_t>(tid);
  do {
    *--first = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v != 0);
  if (tid < 0) *--first = '-';
  name.reserve(prefix.size() + 1 + static_cast<size_t>(end - first));
  name.append(prefix).append(1, '/').append(first, end);
}

LiveThread::~LiveThread() {
  Registry* r = GetRegistry();
  core::MutexLock l(&r->mu);
  // The entry may still sit in the lock-free list, where prev and next are null, so it has to be
  // linked before it can be unlinked. Draining also assigns a generation, and so must come before
  // the next line.
  DrainNewEntries(r);
  generation = INT64_MAX;
  // Await gives up the mutex while it waits, which lets a walk come back from its callback and
  // drop its pin. No new pin can arrive, because INT64_MAX is above any walk's snapshot.
  r->mu.Await(core::Condition(
      +[](LiveThread* t) { return t->pin_count == 0; }, this));
  prev->next = next;
  next->prev = prev;
  if (alt_signal_stack_addr == nullptr) return;
  // The kernel must forget the stack before it is unmapped, or a later signal would be delivered
  // onto memory that is gone. sigaltstack refuses while the thread is running on that stack, and
  // then the mapping has to stay.
  stack_t disable{};
  disable.ss_flags = SS_DISABLE;
  if (sigaltstack(&disable, nullptr) != 0) {
    RAW_LOG(ERROR, "Disabling alternate signal stack failed: %s.  We may be executing on it; "
            "leaking it.", strerror(errno));
    return;
  }
  if (syscall(SYS_munmap, alt_signal_stack_addr, alt_signal_stack_size) == -1) {
    RAW_LOG(FATAL, "Check %s failed: %s",
            "core::base_internal::DirectMunmap(alt_signal_stack_addr_, alt_signal_stack_size_) "
            "!= -1", strerror(errno));
  }
}

namespace {

// Gives the calling thread an alternate signal stack when the failure handler wants one.
void MaybeInstallAlternateSignalStack(LiveThread* t) {
  // The address and size are recorded only after the stack is in use. In the other cases the
  // address stays null, which tells ~LiveThread that there is nothing to disable or unmap.
  if (!UseAlternateSignalHandlerStack()) return;
  const size_t size = GetRequiredAlternateSignalStackSize();
  void* addr = reinterpret_cast<void*>(
      syscall(SYS_mmap, nullptr, size, long{PROT_READ | PROT_WRITE},
              long{MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK}, long{-1}, long{0}));
  if (addr == MAP_FAILED) RAW_LOG(FATAL, "mmap for alternate signal stack: %s", strerror(errno));
  if (!SetAlternateSignalStack(addr, size)) {
    syscall(SYS_munmap, addr, size);
    return;
  }
  t->alt_signal_stack_addr = addr;
  t->alt_signal_stack_size = size;
}

}  // namespace

namespace thread {

// Negative flag values become 0, since a plain cast to unsigned would turn them into enormous
// sizes. A size of 0 means the default, which Thread::Start fills in.
Options::Options()
    : stack_size_(static_cast<uint64_t>(
          core::GetFlag(FLAGS_default_thread_stack_size) < 0
              ? 0
              : core::GetFlag(FLAGS_default_thread_stack_size))),
      guard_size_(static_cast<uint64_t>(
          core::GetFlag(FLAGS_default_thread_stack_guard) < 0
              ? 0
              : core::GetFlag(FLAGS_default_thread_stack_guard))) {}

// Accepts ASCII letters, '-', '_' and, after the first character, digits: "io-2" passes, "2io" and
// "a b" do not. The empty prefix is valid, and LiveThread replaces it with "unnamed".
bool IsValidThreadNamePrefix(std::string_view prefix) {
  for (size_t i = 0; i < prefix.size(); ++i) {
    char c = prefix[i];
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '-' || c == '_' ||
              (i > 0 && c >= '0' && c <= '9');
    if (!ok) return false;
  }
  return true;
}

// Keeps only the pointer and length, so the characters must stay alive until another name is set
// or the thread stops asking. A view with null data clears the name.
void InternalSetCurrentFiberName(std::string_view name) {
  fiber_name_data = name.data();
  fiber_name_size = name.size();
}

std::string_view CurrentFiberName() {
  return fiber_name_data == nullptr ? std::string_view()
                                    : std::string_view(fiber_name_data, fiber_name_size);
}

// The answer is always true; the call leaves a mark that WasAskedForTesting reads back.
bool DeprecatedThreadControl::BackgroundThreadsAllowed() {
  background_threads_asked.store(true, std::memory_order_relaxed);
  return true;
}

bool DeprecatedThreadControl::WasAskedForTesting() {
  return background_threads_asked.load(std::memory_order_relaxed);
}

namespace internal {

// Adds the static TLS size to the request, because glibc takes that block out of the thread's
// stack, then applies the minimum and rounds up to whole pages. With 4096-byte pages, a total of
// 1000000 above the minimum becomes 1003520, which is 245 pages.
size_t StackSizeWithTls(uint64_t requested, size_t tls_static_size, size_t page) {
  uint64_t size = requested == 0 ? kDefaultStackSize : requested;
  size += tls_static_size;
  if (size < kMinStackSize + 1) size = kMinStackSize;
  return static_cast<size_t>((size + page - 1) / page * page);
}

// The glibc function is looked up by name once; where it does not exist the size counts as 0 and
// the stack gets no extra room.
size_t StaticTlsSize() {
  using Fn = void (*)(size_t*, size_t*);
  static Fn fn = reinterpret_cast<Fn>(dlsym(RTLD_DEFAULT, "_dl_get_tls_static_info"));
  if (fn == nullptr) return 0;
  size_t size = 0, align = 0;
  fn(&size, &align);
  return size;
}

// Calls `fn` for each thread registered when the walk starts and not yet ending, with the mutex
// released around each call, so `fn` may itself start threads or walk the list. It must not wait
// for the thread it was given to end: that thread's exit waits for the pin.
void ForEachLiveThread(void (*fn)(void* arg, LiveThread* t), void* arg) {
  Registry* r = GetRegistry();
  r->mu.Lock();
  DrainNewEntries(r);
  const int64_t snapshot = r->generation;
  for (LiveThreadListNode* n = r->sentinel.next; n != &r->sentinel; n = n->next) {
    auto* t = static_cast<LiveThread*>(n);
    // Skips entries linked after the walk began and those whose destructor is already waiting.
    if (t->generation > snapshot) continue;
    // The pin keeps the entry linked while the callback runs; its successor is read afterwards.
    ++t->pin_count;
    r->mu.Unlock();
    fn(arg, t);
    r->mu.Lock();
    --t->pin_count;
  }
  r->mu.Unlock();
}

// Returns false instead of waiting when the mutex is taken. The mutex stays held across the
// callbacks, so no pins are needed, but `fn` must not call ForEachLiveThread or end its own
// thread, as both would need the same mutex.
bool ForEachLiveThreadSignalSafe(void (*fn)(void* arg, LiveThread* t), void* arg) {
  Registry* r = GetRegistry();
  if (!r->mu.TryLock()) return false;
  DrainNewEntries(r);
  const int64_t snapshot = r->generation;
  for (LiveThreadListNode* n = r->sentinel.next; n != &r->sentinel; n = n->next) {
    auto* t = static_cast<LiveThread*>(n);
    if (t->generation <= snapshot) fn(arg, t);
  }
  r->mu.Unlock();
  return true;
}

}  // namespace internal

namespace python {
size_t MaybeAdjustStackSize(size_t stack_size, std::string_view) { return stack_size; }
}  // namespace python

}  // namespace thread

Thread::Thread() : Thread(thread::Options(), "") {}

Thread::Thread(const thread::Options& options, std::string_view name_prefix)
    : name_prefix_(name_prefix), options_(options) {
  // The semaphore starts at 0, so the new thread stops in ThreadBody until CreatePthread posts it.
  if (sem_init(&tid_set_sem_, 0, 0) != 0) {
    RAW_LOG(FATAL, "Check %s failed: %s", "0 == thread::internal::OsSemaphoreInit(&tid_set_sem_)",
            strerror(errno));
  }
  // A bad prefix is only logged here and is still used, whereas SetNamePrefix treats it as fatal.
  if (!thread::IsValidThreadNamePrefix(name_prefix)) {
    RAW_LOG(ERROR,
            "Thread name prefix \"%s\" contains a disallowed character: names may contain only "
            "A-Z, a-z, 0-9, - and _ and may not start with a digit.",
            core::CEscape(name_prefix).c_str());
  }
}

// ThreadBody uses the object until Run has been entered, so a started Thread must not be destroyed
// before then. A missing join is reported but not made up for.
Thread::~Thread() {
  if (joinable_not_joined_) {
    RAW_LOG(ERROR,
            "Joinable thread was not joined.  This will likely leak resources associated with "
            "the thread.");
  }
  sem_destroy(&tid_set_sem_);
}

void Thread::SetJoinable(bool joinable) {
  RAW_CHECK(!created_, "Only call SetJoinable() *before* Start!");
  options_.set_joinable(joinable);
}

void Thread::SetNamePrefix(std::string_view name_prefix) {
  RAW_CHECK(!created_, "Only call SetNamePrefix() *before* Start!");
  if (!thread::IsValidThreadNamePrefix(name_prefix)) {
    RAW_LOG(FATAL, "Check %s failed: Thread name prefix \"%s\" contains a disallowed character.",
            "thread::IsValidThreadNamePrefix(name_prefix)", core::CEscape(name_prefix).c_str());
  }
  name_prefix_ = std::string(name_prefix);
}

void Thread::RegisterExitHandler(std::function<void()> handler) {
  core::base_internal::SpinLockHolder l(&exit_handler_list_lock);
  if (exit_handlers == nullptr) exit_handlers = new std::vector<std::function<void()>>;
  exit_handlers->push_back(std::move(handler));
}

void Thread::Start() {
  RAW_CHECK(!created_, "Thread is not restartable! Do not call Start() more than once.");
  created_ = true;
  // Set before the thread exists, because a detached thread may have freed this object by the time
  // CreatePthread returns.
  joinable_not_joined_ = options_.joinable();

  core::call_once(init_stacks_once, thread::internal::InitStacks);
  if (core::GetFlag(FLAGS_watch_pthread_manager)) {
    core::call_once(exit_watcher_once, thread::internal::StartExitTimeoutWatcher);
  }
  if (core::GetFlag(FLAGS_watch_thread_liveness)) {
    core::call_once(liveness_watcher_once, thread::internal::StartThreadLivenessWatcher);
  }

  pthread_attr_t attr;
  RAW_CHECK(pthread_attr_init(&attr) == 0, "pthread_attr_init(&attr) == 0");
  pthread_attr_setscope(&attr, PTHREAD_SCOPE_SYSTEM);
  const int detach = options_.joinable() ? PTHREAD_CREATE_JOINABLE : PTHREAD_CREATE_DETACHED;
  RAW_CHECK(pthread_attr_setdetachstate(&attr, detach) == 0,
            "pthread_attr_setdetachstate(&attr, detach) == 0");

  const uint64_t requested =
      options_.stack_size() == 0 ? thread::internal::kDefaultStackSize : options_.stack_size();
  if (VLOG_IS_ON(2)) RAW_LOG(INFO, "Thread stack size: %ld", static_cast<long>(requested));
  const size_t stack = thread::internal::StackSizeWithTls(requested, thread::internal::StaticTlsSize(),
                                                          PageSize());
  if (int err = pthread_attr_setstacksize(&attr, stack); err != 0) {
    RAW_LOG(FATAL, "pthread_attr_setstacksize: (%s) required_stack = %zu, PTHREAD_STACK_MIN= %zu",
            strerror(err), static_cast<size_t>(requested), thread::internal::kMinStackSize);
  }
  const size_t page = PageSize();
  // A size of 0 gives 1 MiB; other values are rounded up to whole pages, so 5000 becomes 8192 with
  // 4096-byte pages.
  const size_t guard = options_.guard_size() == 0
                           ? size_t{1} << 20
                           : static_cast<size_t>((options_.guard_size() + page - 1) / page * page);
  if (int err = pthread_attr_setguardsize(&attr, guard); err != 0) {
    RAW_LOG(FATAL, "pthread_attr_setguardsize: (%s)", strerror(err));
  }
  if (options_.policy() == thread::kRealtime) {
    RAW_CHECK(subcontainer_ == nullptr, "subcontainer_ == nullptr");
    pthread_attr_setschedpolicy(&attr, SCHED_FIFO);
    sched_param param{};
    if (options_.priority() >= 0) {
      pthread_attr_setinheritsched(&attr, PTHREAD_EXPLICIT_SCHED);
      param.sched_priority = options_.priority();
    } else {
      param.sched_priority = sched_get_priority_max(SCHED_FIFO) - 1;
    }
    pthread_attr_setschedparam(&attr, &param);
  }
  // Has to precede CreatePthread, since ThreadBody copies the stack into its entry straight away.
  // The limit of 32 matches the array there.
  creator_depth_ = core::GetStackTrace(creator_stack_, 32, 0);
  CreatePthread(&attr);
  RAW_CHECK(pthread_attr_destroy(&attr) == 0, "pthread_attr_destroy failed");
}

void Thread::CreatePthread(pthread_attr_t* attr) {
  int err = pthread_create(&tid_, attr, &Thread::ThreadBody, this);
  // Without the right to real-time scheduling, a process that is not root falls back to the
  // ordinary policy. The attributes are changed in place, so the retries below use the lowered
  // policy too.
  if (err == EPERM && options_.policy() == thread::kRealtime) {
    if (geteuid() == 0) RAW_LOG(FATAL, "pthread_create: %s", strerror(err));
    RAW_LOG(INFO, "###### Warning: not running as root -- can't use high-priority threads");
    pthread_attr_setinheritsched(attr, PTHREAD_INHERIT_SCHED);
    pthread_attr_setschedpolicy(attr, SCHED_OTHER);
    sched_param param{};
    pthread_attr_setschedparam(attr, &param);
    err = pthread_create(&tid_, attr, &Thread::ThreadBody, this);
  }
  // EAGAIN can pass once other threads end, so creation is tried up to 20 more times, with waits
  // of 0.1 s, 1.1 s, 2.1 s and so on in between. Any other result leaves the loop at once.
  for (int i = 0; err == EAGAIN && i < 20; ++i) {
    err = pthread_create(&tid_, attr, &Thread::ThreadBody, this);
    if (err != EAGAIN) break;
    RAW_LOG(INFO, "pthread_create returned EAGAIN, trying again.");
    usleep(static_cast<useconds_t>(i) * 1000000 + 100000);
  }
  if (err == EAGAIN) {
    RAW_LOG(FATAL,
            "pthread_create failed due to being unable to allocate resources (e.g. memory, tid) "
            "to construct the thread. This generally indicates that you are trying to create too "
            "many threads; either by implementation error (leaking threads, unbounded thread "
            "creation) or specification error (memory or address space limits).");
  }
  if (err != 0) RAW_LOG(FATAL, "pthread_create: %s", strerror(err));
  // Wakes ThreadBody, which may run to its end and free this object, so nothing after this call
  // may touch a member. Start goes on to use only its local attributes.
  sem_post(&tid_set_sem_);
}

void* Thread::ThreadBody(void* arg) {
  Thread* self = static_cast<Thread*>(arg);
  // The entry is completed, signal stack included, before MakeLive publishes it, so that a walk
  // does not meet one half filled in.
  auto* live = new LiveThread(self->name_prefix_, self->creator_depth_, self->creator_stack_);
  MaybeInstallAlternateSignalStack(live);
  // Waits until pthread_create has stored tid_ and the creator is done with the object; a signal
  // only restarts the wait.
  while (sem_wait(&self->tid_set_sem_) != 0 && errno == EINTR) {
  }
  // Linux limits a thread name to 15 characters plus the terminator and rejects longer ones, so
  // the prefix is cut and the tid left out.
  const std::string kernel_name = live->prefix.substr(0, 15);
  if (int err = pthread_setname_np(pthread_self(), kernel_name.c_str()); err != 0) {
    static std::atomic<bool> logged{false};
    if (!logged.exchange(true)) {
      LOG(INFO) << "Can't set pthread names: name: \"" << self->name_prefix_
                << "\"; error: " << err;
    }
  }
  MakeLive(live);
  ProfilerRegisterThread();
  const int nice_increment = self->options_.nice_increment();
  if (nice_increment != 0) {
    // nice can return -1 as a valid new level, so only errno, cleared beforehand, tells a failure
    // apart.
    errno = 0;
    if (nice(nice_increment) == -1 && errno != 0) {
      LOG(ERROR) << "Error : " << strerror(errno) << "\n"
                 << "Could not change the nice priority level by " << nice_increment;
    } else {
      LOG(INFO) << "Changed the nice priority level by " << nice_increment;
    }
  }
  const thread::Options& options = self->options_;
  // Both values must be set; a negative one leaves the I/O priority as it was.
  if (options.io_priority_class() >= 0 && options.io_priority_level() >= 0) {
    util::SetIOPriority(live->tid, static_cast<util::IOPriorityClass>(options.io_priority_class()),
                        options.io_priority_level());
  }
  if (self->subcontainer_ != nullptr) self->subcontainer_->RegisterThread();
  // `self` may be gone once Run returns (a detached thread may free itself).
  in_run = true;
  self->Run();
  in_run = false;
  return nullptr;
}

void Thread::Join() {
  RAW_CHECK(options_.joinable(), "options_.joinable()");
  RAW_CHECK(created_, "Thread was not started before attempting to join");
  // The caller counts as blocked while it waits (the core library's blocked-thread counter).
  std::atomic<int>* blocked = core::synchronization_internal::PerThreadSem::GetThreadBlockedCounter();
  // The counter pointer may be null, and the same test guards the decrement, so the two stay
  // paired.
  if (blocked != nullptr) blocked->fetch_add(1, std::memory_order_relaxed);
  // A thread bound to a scheduling domain tells it that it blocks outside the domain meanwhile.
  const bool region = base::scheduling::scheduling_internal::StartBlockingRegion();
  const int result = pthread_join(tid_, nullptr);
  if (region) base::scheduling::scheduling_internal::FinishBlockingRegion();
  if (blocked != nullptr) blocked->fetch_sub(1, std::memory_order_relaxed);
  // Every join error is fatal, so joinable_not_joined_ is cleared only after a join that worked.
  if (result != 0) {
    RAW_LOG(FATAL,
            "Check 0 == result failed: Error code returned was %d. %sSee the pthread_join man "
            "page for error codes.",
            result, result == EDEADLK ? "(Maybe thread tries to join itself?) " : "");
  }
  joinable_not_joined_ = false;
}

namespace {

class DetachedThread final : public Thread {
 public:
  DetachedThread(std::string_view prefix, thread::Callable body)
      : Thread(thread::Options(), prefix), body_(std::move(body)) {}

 protected:
  // The inner block ends the context scope before `delete this` destroys context_ and body_.
  // Nothing may follow the delete; ThreadBody keeps to this by touching only thread-local state
  // after Run.
  void Run() override {
    {
      base::WithContext scope(context_);
      body_();
    }
    delete this;
  }

 private:
  thread::Callable body_;
  // Initialised with the object, and so on the thread that calls StartDetachedThread, not on the
  // new one.
  base::Context context_{base::Context::Initializer::kCurrent};
};

}  // namespace

// No pointer is kept, because the object deletes itself at the end of Run and the caller could not
// tell when.
void StartDetachedThread(std::string_view name_prefix, thread::Callable body) {
  (new DetachedThread(name_prefix, std::move(body)))->Start();
}

// Registers a thread that Thread did not start. A repeated call does nothing and keeps the first
// name. Since in_run stays false, such a thread ends without the stack dump and exit handlers.
void Thread_RegisterExternalThread(std::string_view name_prefix) {
  if (live_thread_holder.value != nullptr) return;
  MakeLive(new LiveThread(name_prefix, 0, nullptr));
}

pid_t LiveThread_OS_TID(const LiveThread* t) { return t->tid; }
pthread_t LiveThread_Pthread_TID(const LiveThread* t) { return t->pthread; }
// This pointer and the one from LiveThread_CreatorStack point into the entry itself. For another
// thread's entry they hold only while a walk's callback runs, and must be copied to be kept.
const char* LiveThread_Name(const LiveThread* t) { return t->name.c_str(); }
int LiveThread_CreatorStack(const LiveThread* t, void* const** pcs) {
  *pcs = t->creator_stack;
  return t->creator_depth;
}
core::base_internal::ThreadIdentity* LiveThread_Identity(const LiveThread* t) {
  return t->identity;
}
// Null on a thread that was neither started through Thread nor registered.
LiveThread* LiveThread_Current() { return static_cast<LiveThread*>(live_thread_holder.value); }
