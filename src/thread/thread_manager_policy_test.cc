/*
 * Checks the sizing arithmetic by calling the policy, TMRunCreationPolicy and TMIdleScan directly
 * with made-up times and counters, so results do not hang on a real clock or on running workers.
 * No test makes a queue, so none of them starts the overseer, which would change the pools behind
 * their backs. Managers go through Keep, and a check expected to abort runs in a child process.
 */
#include "thread/thread_manager_policy.h"

#include <string>
#include <vector>

#include "testing/child_process.h"
#include "testing/test.h"
#include "thread/internal/thread_manager_internal.h"
#include "thread/managed_queue.h"
#include "thread/thread_manager.h"

namespace {

// Managers are never destroyed; the tests keep theirs reachable.
std::vector<thread::ThreadManager*>* kept = new std::vector<thread::ThreadManager*>;
thread::ThreadManager* Keep(thread::ThreadManager* tm) {
  kept->push_back(tm);
  return tm;
}

int OnePolicyCpu() { return 1; }
int FourCpus() { return 4; }
int EightCpus() { return 8; }
int ThirtyTwoCpus() { return 32; }
int ThirtyThreeCpus() { return 33; }

TEST_CASE("Pool counts follow the CPU count and round requests up to a power of two") {
  struct Case {
    int (*cpus)();
    int32_t requested;
    int32_t want;
  };
  // The unrequested counts fit one pool per four CPUs, rounded up to a power of two: 32 CPUs give
  // 8, while 33 need a ninth and so get 16. Requests follow the same rounding, 3 becoming 4, and
  // 100 stops at the limit of 16.
  const Case cases[] = {{&FourCpus, 0, 1},     {&EightCpus, 0, 2},    {&ThirtyTwoCpus, 0, 8},
                        {&ThirtyThreeCpus, 0, 16}, {&FourCpus, 3, 4}, {&FourCpus, 100, 16},
                        {&EightCpus, 1, 1},    {&EightCpus, 16, 16}};
  for (const Case& c : cases) {
    CAPTURE(c.cpus());
    CAPTURE(c.requested);
    // Has to come before the manager is built, whose pool count depends on it. The setting
    // outlasts this test; later managers here ask for one pool outright.
    thread::SetNumCpusForTesting(c.cpus);
    thread::ManagerOptions options;
    options.num_pools = c.requested;
    thread::ThreadManager* tm = Keep(new thread::ThreadManager("counts", options));
    EXPECT_EQ(tm->rep()->num_pools, c.want);
    EXPECT_EQ(tm->rep()->pools[tm->rep()->num_pools - 1].name,
              "counts-" + std::to_string(tm->rep()->num_pools - 1));
  }
}

// One evaluation: the state's varying fields and the expected answer.
struct Step {
  int64_t now_ms;
  int64_t completed;
  int32_t queued;
  int32_t num_threads;
  int32_t num_running;
  int32_t num_idle;
  int32_t num_creating;
  int32_t pending_exits;
  int32_t created_since_kill;
  int32_t want_desired;
  int32_t want_delay;
  const char* want_reason;
};

// With one CPU and one pool the floor is 2 threads, and a peak of 8 sets the fast threshold to 7.
// States with 7 or 8 threads therefore get past fast creation and reach the later rules.
TEST_CASE("The default policy applies the first matching rule") {
  struct Case {
    const char* name;
    std::vector<Step> steps;  // earlier steps build the history; every step is checked
  };
  // In the case of fewer workers, the second step measures 1000 completions over 1100 ms, a rate
  // of 909090. The third step's window change makes that the previous rate, with 8 threads. The
  // fourth sees 10 completions in 200 ms, a rate of 50000, with 7 threads, so it asks for 7 + 1
  // workers after 3 << 4 = 48 ms. In the stall case the clock starts at 1000, so 3000 is still too
  // early and 3001 is past the limit.
  const Case cases[] = {
      {"empty queue keeps the size", {{1000, 0, 0, 3, 3, 0, 1, 1, 0, 3, 200, "nothing waiting; no new threads"}}},
      {"below the floor", {{1000, 0, 5, 1, 1, 0, 0, 0, 0, 2, 1, "fast thread creation"}}},
      {"more workers raised the rate",
       {{1000, 100, 5, 8, 8, 0, 0, 0, 32, 9, 2, "adding threads increases rate"}}},
      {"every worker blocked",
       {{1000, 0, 5, 8, 0, 0, 0, 0, 48, 9, 3, "likely deadlock---create thread"}}},
      {"stalled past two seconds",
       {{1000, 0, 5, 8, 2, 0, 0, 0, 48, 8, 200, "potential deadlock---no action yet"},
        {3000, 0, 5, 8, 2, 0, 0, 0, 48, 8, 200, "potential deadlock---no action yet"},
        {3001, 0, 5, 8, 2, 0, 0, 0, 48, 9, 6, "potential deadlock---create thread"}}},
      {"fewer workers lowered the rate",
       {{1000, 0, 5, 8, 8, 1, 0, 0, 0, 8, 200, " no action"},
        {1100, 1000, 5, 8, 8, 1, 0, 0, 0, 9, 0, "adding threads increases rate"},
        {1200, 1000, 5, 8, 8, 1, 0, 0, 0, 8, 200, " no action"},
        {1300, 1010, 5, 7, 7, 0, 0, 0, 3, 8, 48, "removing threads decreases rate"}}},
      {"steady progress", {{1000, 0, 5, 8, 8, 1, 0, 0, 0, 8, 200, " no action"},
                           {1100, 0, 5, 8, 8, 1, 0, 0, 0, 8, 200, " no action"},
                           {1110, 1000, 5, 8, 8, 0, 0, 0, 0, 8, 200, " no action"}}},
  };
  for (const Case& c : cases) {
    CAPTURE(c.name);
    // A new policy per case, so that history is shared by the steps of one case and not between
    // cases.
    thread::ThreadManagerPolicyDefault policy(&OnePolicyCpu);
    for (const Step& s : c.steps) {
      CAPTURE(s.now_ms);
      thread::ThreadManagerState state;
      state.num_pools = 1;
      state.now_ms = s.now_ms;
      state.completed = s.completed;
      state.queued = s.queued;
      state.num_threads = s.num_threads;
      state.num_running = s.num_running;
      state.num_idle_workers = s.num_idle;
      state.num_creating = s.num_creating;
      state.pending_exits = s.pending_exits;
      state.created_since_kill = s.created_since_kill;
      // A fresh action has create set to true, so the check below shows that Eval clears it.
      thread::ThreadManagerAction action;
      policy.Eval(state, &action);
      EXPECT(!action.create);
      EXPECT_EQ(action.desired_threads, s.want_desired);
      EXPECT_EQ(action.delay_ms, s.want_delay);
      EXPECT_EQ(std::string(policy.last_reason()), s.want_reason);
    }
  }
}

// Evaluates pool 1 of 2, so the untouched window of pool 0 also shows that histories are separate.
// The window opened at 11 is exactly 20 ms old at 31 and stays; at 32 it closes and doubles. At
// 2141 one closes after 641 ms, but 640 is the limit.
TEST_CASE("The policy's window doubles from 10 to 640 ms once it is older than its length") {
  thread::ThreadManagerPolicyDefault policy(&OnePolicyCpu);
  thread::ThreadManagerState state;
  state.num_pools = 2;
  state.pool = 1;
  state.queued = 1;
  state.num_threads = 4;
  thread::ThreadManagerAction action;
  // (now, window after the evaluation): a window closes only when strictly older than its length.
  const std::pair<int64_t, int32_t> steps[] = {{10, 10},    {11, 20},    {31, 20},   {32, 40},
                                               {100, 80},   {200, 160},  {400, 320}, {800, 640},
                                               {1500, 640}, {2141, 640}};
  for (const auto& [now, window] : steps) {
    CAPTURE(now);
    state.now_ms = now;
    policy.Eval(state, &action);
    REQUIRE_EQ(policy.history().size(), 2u);
    EXPECT_EQ(policy.history()[1].window_ms, window);
    EXPECT_EQ(policy.history()[0].window_ms, 10);
  }
}

// Answers a fixed action.
class FixedPolicy : public thread::ThreadManagerPolicy {
 public:
  explicit FixedPolicy(thread::ThreadManagerAction a) : a_(a) {}
  void Eval(const thread::ThreadManagerState&, thread::ThreadManagerAction* action) override {
    *action = a_;
  }

 private:
  thread::ThreadManagerAction a_;
};

// One pool, so pools[0] is the pool under test. The policy must outlive the manager, which is kept
// for the whole run.
thread::ThreadManager* ManagerWith(thread::ThreadManagerPolicy* policy) {
  thread::ManagerOptions options;
  options.num_pools = 1;
  options.policy = policy;
  return Keep(new thread::ThreadManager("fixed", options));
}

TEST_CASE("TMRunCreationPolicy clamps the delay") {
  struct Case {
    thread::ThreadManagerAction answer;
    int32_t want_delay;
  };
  // Both sides of each limit: 1000 passes and 1001 is cut. A delay of 0 is raised to 1 without a
  // target and kept with one.
  const Case cases[] = {{{false, 4, 5000}, 1000}, {{false, -1, 0}, 1}, {{false, 3, 0}, 0},
                        {{true, -1, 1000}, 1000}, {{false, -1, 1001}, 1000}};
  for (const Case& c : cases) {
    CAPTURE(c.answer.delay_ms);
    thread::ThreadManager* tm = ManagerWith(new FixedPolicy(c.answer));
    thread::ThreadManagerAction action;
    // TMRunCreationPolicy reads the pool's counters and expects its caller to hold this lock, as
    // the overseer does.
    core::MutexLock l(&tm->rep()->pools[0].mu);
    thread::TMRunCreationPolicy(tm->rep(), &tm->rep()->pools[0], 1000, &action);
    EXPECT_EQ(action.delay_ms, c.want_delay);
    EXPECT_EQ(action.desired_threads, c.answer.desired_threads);
  }
}

// A failed CHECK aborts the process, hence the child. Each answer breaks one rule: the first has a
// valid delay of 20, so it gets past the delay check to the one on target and create.
TEST_CASE("TMRunCreationPolicy in a child: a target together with create is fatal") {
  const struct {
    thread::ThreadManagerAction answer;
    const char* text;
  } cases[] = {
      {{true, 3, 20}, "action->desired_threads >= 0 && action->create == false (1 vs. 0)"},
      {{false, 3, -1}, "action->delay_ms >= 0"},
  };
  for (const auto& c : cases) {
    CAPTURE(c.text);
    const testing::ChildResult r = testing::RunInChild([&] {
      thread::ThreadManager* tm = ManagerWith(new FixedPolicy(c.answer));
      thread::ThreadManagerAction action;
      core::MutexLock l(&tm->rep()->pools[0].mu);
      thread::TMRunCreationPolicy(tm->rep(), &tm->rep()->pools[0], 1000, &action);
    });
    EXPECT(r.Aborted());
    EXPECT(r.output.find(c.text) != std::string::npos);
  }
}

// Stamps are set at 100000. The scan at 119999 finds them 1 ms too young, and the call at 120000
// comes too soon after it, so the first retirement waits until 121001. With five left, even very
// old stamps retire nobody.
TEST_CASE("The idle scan retires one worker a second after 20 s idle, down to five") {
  thread::TMPool pool;
  std::vector<std::unique_ptr<thread::TMThread>> workers;
  for (int i = 0; i < 11; ++i) {
    workers.push_back(std::make_unique<thread::TMThread>());
    pool.idle.push_back(workers.back().get());
  }
  // Set by hand, as no worker is really created, so that the last check can see the count copied
  // at a retirement.
  pool.num_created = 11;
  // (now, idle workers left): the first scan stamps, then one retirement per scan once the
  // stamps are 20 s old; scans closer than a second apart do nothing.
  const std::pair<int64_t, size_t> steps[] = {
      {100000, 11}, {119999, 11}, {120000, 11}, {121001, 10}, {121500, 10}, {122002, 9},
      {123003, 8},  {124004, 7},  {125005, 6},  {126006, 5},  {127007, 5},  {200000, 5}};
  for (const auto& [now, left] : steps) {
    CAPTURE(now);
    thread::TMIdleScan(&pool, now);
    EXPECT_EQ(pool.idle.size(), left);
  }
  size_t retired = 0;
  for (const auto& w : workers) retired += w->exit;
  EXPECT_EQ(retired, 6u);
  EXPECT_EQ(pool.created_at_last_kill, 11);
}

TEST_CASE("The overseer timeout message names the timeout and hints unless text is locked") {
  // The default of 120 plus the second the overseer adds. Under a debugger the default differs and
  // this check fails.
  EXPECT_EQ(core::GetFlag(FLAGS_threadmanager_overseer_watchdog_s) + 1, 121);
  const std::string base = "ThreadManager overseer was not scheduled for 121 seconds.";
  const std::string hint =
      "  This usually indicates thrashing of the application's text pages, and is typically "
      "fixed with the flag -mlock_style=executable";
  EXPECT_EQ(thread::TMOverseerTimeoutMessage(121, ""), base + hint);
  EXPECT_EQ(thread::TMOverseerTimeoutMessage(121, "none"), base + hint);
  EXPECT_EQ(thread::TMOverseerTimeoutMessage(121, "executable"), base);
}

}  // namespace
