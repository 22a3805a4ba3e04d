// Thread: the system's long-lived thread, a POSIX thread whose subclasses supply Run, and the
// process-wide registry of live threads (LiveThread) that stack dumps and watchers walk.
//
// A Thread is configured (options, name prefix, joinability) before Start, started once, and a
// joinable one is joined exactly once. Every thread made here, the main thread and threads that
// call Thread_RegisterExternalThread have a LiveThread from registration to exit. Registry walks
// run their callback without the registry mutex; an entry is not freed while a walk is in a
// callback for it. Name prefixes hold only ASCII letters, digits (not first), '-' and '_'; the
// kernel thread name is the prefix's first 15 characters.
#ifndef THREAD_THREAD_H_
#define THREAD_THREAD_H_

#include <pthread.h>
#include <semaphore.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "core/flags/flag.h"
#include "thread/callable.h"

CORE_DECLARE_FLAG(int32_t, default_thread_stack_size);
CORE_DECLARE_FLAG(int32_t, default_thread_stack_guard);

namespace thread {

class CpuSubContainer;

enum SchedPolicy : int32_t {
  kBestEffort = 0,
  kNormal = 1,
  kUrgent = 2,
  kRealtime = 3,
};

class Options {
 public:
  Options();

  uint64_t stack_size() const { return stack_size_; }
  Options& set_stack_size(uint64_t bytes) { stack_size_ = bytes; return *this; }
  uint64_t guard_size() const { return guard_size_; }
  Options& set_guard_size(uint64_t bytes) { guard_size_ = bytes; return *this; }
  SchedPolicy policy() const { return policy_; }
  Options& set_policy(SchedPolicy p) { policy_ = p; return *this; }
  int priority() const { return priority_; }
  Options& set_priority(int p) { priority_ = p; return *this; }
  int nice_increment() const { return nice_increment_; }
  Options& set_nice_increment(int n) { nice_increment_ = n; return *this; }
  int io_priority_level() const { return io_priority_level_; }
  int io_priority_class() const { return io_priority_class_; }
  Options& set_io_priority(int io_class, int level) {
    io_priority_class_ = io_class;
    io_priority_level_ = level;
    return *this;
  }
  bool joinable() const { return joinable_; }
  Options& set_joinable(bool j) { joinable_ = j; return *this; }

 private:
  uint64_t stack_size_;
  uint64_t guard_size_;
  SchedPolicy policy_ = kNormal;
  int priority_ = -1;
  int nice_increment_ = 0;
  int io_priority_level_ = -1;
  int io_priority_class_ = -1;
  bool joinable_ = false;
};

bool IsValidThreadNamePrefix(std::string_view prefix);

// Records the calling thread's current fiber name (not copied: it must outlive its use).
void InternalSetCurrentFiberName(std::string_view name);
std::string_view CurrentFiberName();

class DeprecatedThreadControl {
 public:
  static bool BackgroundThreadsAllowed();
  static bool WasAskedForTesting();
};

namespace internal {
// The stack requested for a thread: `requested` (or the default when 0) plus the static
// thread-local size, at least 16,384 bytes, rounded up to `page`.
size_t StackSizeWithTls(uint64_t requested, size_t tls_static_size, size_t page);
// Size of the static thread-local storage carried by every thread stack (0 when unknown).
size_t StaticTlsSize();
inline constexpr uint64_t kDefaultStackSize = 1998848;  // 0x1E8000
inline constexpr size_t kMinStackSize = 16384;
}  // namespace internal

namespace python {
// Leaves the size as it is: no launcher linkage asks for another.
size_t MaybeAdjustStackSize(size_t stack_size, std::string_view thread_name);
}  // namespace python

}  // namespace thread

class Thread {
 public:
  Thread();
  Thread(const thread::Options& options, std::string_view name_prefix);
  Thread(const Thread&) = delete;
  Thread& operator=(const Thread&) = delete;
  virtual ~Thread();

  void SetJoinable(bool joinable);
  void SetNamePrefix(std::string_view name_prefix);
  void SetStackSize(uint64_t bytes) { options_.set_stack_size(bytes); }
  void SetInitialCpuSubContainer(thread::CpuSubContainer* c) { subcontainer_ = c; }

  void Start();
  void Join();

  pthread_t tid() const { return tid_; }
  const std::string& name_prefix() const { return name_prefix_; }
  const thread::Options& options() const { return options_; }

  // Adds a handler run when a Thread leaves Run through pthread_exit or cancellation.
  static void RegisterExitHandler(std::function<void()> handler);

 protected:
  virtual void Run() = 0;

 private:
  static void* ThreadBody(void* arg);
  void CreatePthread(pthread_attr_t* attr);

  pthread_t tid_{};
  sem_t tid_set_sem_;
  bool created_ = false;
  bool joinable_not_joined_ = false;
  int creator_depth_ = 0;
  void* creator_stack_[32];
  std::string name_prefix_;
  thread::Options options_;
  thread::CpuSubContainer* subcontainer_ = nullptr;
};

// Runs `body` on a new detached thread under a copy of the caller's request context; the thread
// object frees itself.
void StartDetachedThread(std::string_view name_prefix, thread::Callable body);

class LiveThread;
namespace core::base_internal {
struct ThreadIdentity;
}

// Enters the calling thread in the registry unless it already has a LiveThread.
void Thread_RegisterExternalThread(std::string_view name_prefix);

pid_t LiveThread_OS_TID(const LiveThread* t);
pthread_t LiveThread_Pthread_TID(const LiveThread* t);
// "<prefix>/<kernel thread id>", the prefix being "unnamed" when empty.
const char* LiveThread_Name(const LiveThread* t);
// The creator's return addresses, copied when the thread started (depth 0 when none).
int LiveThread_CreatorStack(const LiveThread* t, void* const** pcs);
core::base_internal::ThreadIdentity* LiveThread_Identity(const LiveThread* t);
// The calling thread's entry, or null when it has none.
LiveThread* LiveThread_Current();

namespace thread {
namespace internal {
// Calls `fn` for every live thread linked when the walk began, without the registry mutex held;
// the entry stays alive for the call.
void ForEachLiveThread(void (*fn)(void* arg, LiveThread* t), void* arg);
// The signal-safe walk: only try-locks the mutex (false when held) and calls `fn` with it held.
bool ForEachLiveThreadSignalSafe(void (*fn)(void* arg, LiveThread* t), void* arg);
}  // namespace internal
}  // namespace thread

#endif  // THREAD_THREAD_H_
