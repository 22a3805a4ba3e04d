// ThreadManagerPolicy: decides how many workers a thread-manager pool should have.
//
// The overseer builds a ThreadManagerState of a pool and asks the manager's policy (Eval) for a
// ThreadManagerAction. The default policy measures the pool's completion rate over a window that
// grows from 10 to 640 ms and adds at most one worker per evaluation; it never asks for fewer
// workers than exist. A policy is used only by the overseer thread.
#ifndef THREAD_THREAD_MANAGER_POLICY_H_
#define THREAD_THREAD_MANAGER_POLICY_H_

#include <cstdint>
#include <string>
#include <vector>

namespace thread {

struct ThreadManagerState {
  int32_t num_pools = 0;
  int32_t pool = 0;
  int64_t now_ms = 0;
  int64_t completed = 0;
  int32_t queued = 0;
  int32_t num_threads = 0;
  int32_t num_running = 0;
  int32_t pending_exits = 0;
  int32_t num_creating = 0;
  int32_t num_idle_workers = 0;
  int32_t num_blocked = 0;
  int32_t created_since_kill = 0;
};

struct ThreadManagerAction {
  bool create = true;
  int32_t desired_threads = -1;
  int32_t delay_ms = 20;
};

class ThreadManagerPolicy {
 public:
  ThreadManagerPolicy() : invoke_policy_when_no_idle_thread_(true) {}
  virtual ~ThreadManagerPolicy() = default;

  // Fills `action` for the pool described by `state`.
  virtual void Eval(const ThreadManagerState& state, ThreadManagerAction* action) = 0;
  virtual bool TestResult() { return true; }

  bool invoke_policy_when_no_idle_thread() const { return invoke_policy_when_no_idle_thread_; }

 protected:
  bool invoke_policy_when_no_idle_thread_;
};

class ThreadManagerPolicyDefault : public ThreadManagerPolicy {
 public:
  struct PerPoolHistory {
    int32_t window_ms = 10;
    int32_t max_threads = 0;
    int32_t fast_threshold = 0;
    int64_t stall_since_ms = 0;
    int64_t rate = 0;
    int64_t start_ms = 0;
    int64_t start_completed = 0;
    int32_t start_threads = 0;
    int64_t prev_rate = 0;
    int64_t prev_start_ms = 0;
    int64_t prev_completed = 0;
    int32_t prev_threads = 0;
  };

  explicit ThreadManagerPolicyDefault(int (*num_cpus)()) : num_cpus_(num_cpus) {}

  void Eval(const ThreadManagerState& state, ThreadManagerAction* action) override;

  const std::vector<PerPoolHistory>& history() const { return history_; }
  // The reason of the last Eval (for logs and tests).
  const char* last_reason() const { return last_reason_; }

 private:
  int (*num_cpus_)();
  std::vector<PerPoolHistory> history_;
  const char* last_reason_ = "";
};

ThreadManagerPolicy* DefaultThreadManagerPolicy(int (*num_cpus)());

// "<pool>/<num_pools>  queue <queued>  threads <num_threads>  rate <rate>  <reason>\n".
std::string StateSummary(const ThreadManagerState& state, int64_t rate, const char* reason);

}  // namespace thread

#endif  // THREAD_THREAD_MANAGER_POLICY_H_
