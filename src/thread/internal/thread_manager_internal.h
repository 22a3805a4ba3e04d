// The shared data model of thread managers, their pools and workers, and managed queues, and the
// operations the manager, the overseer and the queues use on it. Not for clients.
//
// Locks: tm_mu, then a pool's mu (the overseer); a pool's mu, then a queue's mu; a manager's mu
// and the overseer wake-up mutex are taken alone. A pool's fields are guarded by its mu, except
// num_blocked (atomic, raised and lowered by the waiting code of its workers).
#ifndef THREAD_INTERNAL_THREAD_MANAGER_INTERNAL_H_
#define THREAD_INTERNAL_THREAD_MANAGER_INTERNAL_H_

#include <atomic>
#include <cstdint>
#include <deque>
#include <string>
#include <unordered_set>
#include <vector>

#include "core/synchronization/condvar.h"
#include "core/synchronization/mutex.h"
#include "thread/callable.h"
#include "thread/managed_queue.h"
#include "thread/thread_manager.h"
#include "thread/thread_manager_policy.h"

class Thread;
class WatchDog;

namespace thread {

class CpuSubContainer;

inline constexpr int kMaxPools = 16;

// One pending item; an empty cb is an exit item. A bare cb was added from a thread that never had
// a request context: it runs under the empty context instead of carrying a copy of one.
struct TMWork {
  Callable cb;
  ManagedQueue::Rep* q_rep = nullptr;
  int32_t q_id = 0;
  bool counted = false;
  bool bare = false;
};

struct TMThread {
  Thread* thread = nullptr;
  bool exit = false;
  bool waiting = false;
  core::CondVar cv;
  int64_t idle_since_ms = 0;
  ManagedQueue::Rep* current_q_rep = nullptr;
  int32_t current_q_id = 0;
  bool current_counted = false;
};

struct TMPool {
  core::Mutex mu;
  std::deque<TMWork> work;
  std::unordered_set<TMThread*> threads;
  std::vector<TMThread*> idle;  // most recently idle at the back
  int64_t last_reap_ms = 0;
  bool wakeup_requested = false;
  std::atomic<int64_t> next_eval_ms{0};  // read by the overseer before it locks the pool
  std::vector<TMThread*> exited;
  int64_t completed = 0;
  int32_t num_created = 0;
  int32_t created_at_last_kill = 0;
  int32_t num_started = 0;
  int32_t num_exited = 0;
  bool was_quiet = false;
  int32_t pending_exits = 0;
  int32_t num_creating = 0;
  std::atomic<int> num_blocked{0};
  int32_t index = 0;
  std::string name;
};

class ThreadManager::Rep {
 public:
  int32_t num_pools = 1;
  int32_t index = -1;
  Options thread_options;
  ThreadManagerPolicy* policy = nullptr;
  Callback1<WatchDog*>* watchdog_callback = nullptr;
  std::atomic<uint64_t> rand_state{0};
  core::Mutex mu;
  core::CondVar cv;
  int32_t refcount = 0;
  int32_t next_queue_id = 0;
  CpuSubContainer* cpu_subcontainer = nullptr;
  TMPool pools[kMaxPools];
};

class ManagedQueue::Rep {
 public:
  Rep(std::string_view name, const ManagedQueueOptions& options, ThreadManager::Rep* tm,
      int32_t id)
      : self(this), name(name), options(options), tm(tm), id(id) {}

  ManagedQueue self;  // the executor current while the queue's closures run
  std::string name;
  ManagedQueueOptions options;
  ThreadManager::Rep* tm;
  int32_t id;
  core::Mutex mu;
  int32_t queue_refcount = 1;
  int32_t running = 0;
  int32_t delayed = 0;
  int32_t blocked_adders = 0;
  core::CondVar cv;
  std::deque<Callable> queue_work;
};

// Process-wide state, made on first use and never destroyed.
struct TMGlobals {
  core::Mutex mu;                                // guards the three fields below
  std::vector<ThreadManager::Rep*>* vec = nullptr;  // managers that made a queue; made with overseer
  int32_t n_pools_default = 0;
  int (*num_cpus)() = nullptr;
  Thread* overseer = nullptr;
  core::Mutex wakeup_mu;  // guards wakeup_requested
  core::CondVar wakeup_cv;
  bool wakeup_requested = false;
};
TMGlobals& Globals();

// The overseer thread's body; never returns.
void TMOverseer();

// TMQueueAdd flag bits.
inline constexpr int kWaitIfFull = 1;
inline constexpr int kDecAddAfter = 2;
// TMAddToPool flag bits: the item is charged to its queue's running count; it is bare (TMWork).
inline constexpr int kCounted = 2;
inline constexpr int kBare = 4;

// Pools of a manager whose options ask for none, for `num_cpus` CPUs.
int32_t DefaultPoolCount(int num_cpus);
// The pool count for a requested number above 0.
int32_t RequestedPoolCount(int32_t requested);
// Replaces the CPU-count source of managers and default policies made later.
void SetNumCpusForTesting(int (*num_cpus)());

TMPool* TMChoosePool(ThreadManager::Rep* rep);
// Appends an item; true when the overseer should be asked to look at the pool. Pool lock held.
bool TMAddToPool(Callable cb, ManagedQueue::Rep* q_rep, TMPool* pool, int flags);
// Starts one worker. Pool lock held; overseer only.
void TMCreateWorker(ThreadManager::Rep* rep, TMPool* pool);
void TMWorker(ThreadManager::Rep* rep, TMPool* pool, TMThread* t);
// Runs a taken item's callable, a bare one under the empty request context.
void TMRunItem(TMWork* item);
// Asks the overseer to look at the pools early.
void TMRequestOverseerWakeup();

// Builds the state, asks the policy and checks and clamps its answer. Pool lock held.
void TMRunCreationPolicy(ThreadManager::Rep* rep, TMPool* pool, int64_t now_ms,
                         ThreadManagerAction* action);
// Retires idle workers idle for 20 s, at most one per call and once a second. Pool lock held.
void TMIdleScan(TMPool* pool, int64_t now_ms);
void TMKillIdleThread(TMPool* pool, size_t position);
// One pass of the overseer over every pool at `now_ms`: returns whether it acted and stores in
// *wake_ms when to look again; workers to join are appended to *to_join.
bool TMOverseerPass(int64_t now_ms, int64_t* wake_ms, std::vector<TMThread*>* to_join);
// The overseer watchdog's report for a timeout of `timeout_s` seconds.
std::string TMOverseerTimeoutMessage(int64_t timeout_s, const std::string& mlock_style);

bool TMQueueAdd(ThreadManager::Rep* rep, Callable cb, ManagedQueue::Rep* q_rep, int limit,
                int flags);
bool TMMoreWorkFromQueue(TMWork* item);
void TMCountAllWorkFromQueue(ManagedQueue::Rep* q_rep);
void TMQueueRepDelete(ThreadManager::Rep* rep, ManagedQueue::Rep* q_rep);

// Unix milliseconds now.
int64_t TMNowMs();

}  // namespace thread

#endif  // THREAD_INTERNAL_THREAD_MANAGER_INTERNAL_H_
