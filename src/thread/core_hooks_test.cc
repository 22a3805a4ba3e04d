// The threads library's versions of the core library's wait hooks: the per-thread semaphore on
// the futex path and, with the fake production kernel, the switch-to path; the hooks on bound
// threads; the spin-lock delay flag; run-once.
#include "thread/core_hooks.h"

#include <sched.h>
#include <stdlib.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "core/base/internal/create_thread_identity.h"
#include "core/base/internal/platform_hooks.h"
#include "core/flags/commandlineflag.h"
#include "core/flags/reflection.h"
#include "dunmerrick/api/base/switchto.h"
#include "dunmerrick/api/base/testing/fake_vornel_kernel.h"
#include "testing/child_process.h"
#include "testing/test.h"
#include "thread/scheduling/testing/test_domain.h"
#include "thread/spinlock_wait.h"
#include "thread/vornel_once.h"

namespace {

using base::scheduling::testing::TestDomain;
using core::base_internal::ThreadIdentity;
using core::synchronization_internal::KernelTimeout;
using dunmerrick::api::base::kGetQtid;
using dunmerrick::api::base::kSwitchTo;
using dunmerrick::api::base::fake_kernel::FakeVornelKernel;

// Creates the identity on first use, because a new thread has none and the tests need it before
// their first wait.
ThreadIdentity* Identity() {
  ThreadIdentity* identity = core::base_internal::CurrentThreadIdentityIfPresent();
  return identity != nullptr ? identity : core::synchronization_internal::CreateThreadIdentity();
}

long Gettid() { return syscall(SYS_gettid); }

// Counts the fake kernel's switch-to calls with operation `op`.
int SwitchToCalls(const FakeVornelKernel& kernel, long op) {
  int n = 0;
  for (int i = 0; i < kernel.num_calls(); ++i) {
    const FakeVornelKernel::Call& call = kernel.call(i);
    // The fake kernel logs every call it receives, so entries are matched by number first. In a
    // switch-to call the first argument is the operation; in these tests 1 is a wait and 3 a
    // resume.
    if (call.number == kernel.base() + kSwitchTo && call.args[0] == op) ++n;
  }
  return n;
}

TEST_CASE("The futex semaphore: a post before the wait is consumed at once; a lone timed wait fails") {
  REQUIRE_FALSE(thread::internal::PerThreadSemUsesSwitchTo());  // no production kernel here
  // On a thread of its own: the main thread's semaphore may hold a late post of an earlier
  // test's wake-up, which a waiter must tolerate anyway.
  std::thread([] {
    ThreadIdentity* self = Identity();
    // The post raises the count from 0 to 1 and the first wait takes it back to 0. The second wait
    // finds nothing and must time out, leaving 0 and not a count that is one too low.
    CoreInternalPerThreadSemPost(self);
    EXPECT(CoreInternalPerThreadSemWait(KernelTimeout::Never()));
    EXPECT_FALSE(CoreInternalPerThreadSemWait(KernelTimeout(core::Microseconds(100))));
    EXPECT_EQ(thread::internal::SemState(self)->count.load(), 0);
  }).join();
}

// ---------------------------------------------------------------------------------------------
// The production kernel is probed once per process, and every wait of this binary's threads may
// probe it, so the fake-kernel scenarios run in a freshly executed copy of the binary: the helper
// below works only when started by RunScenario.

constexpr char kScenarioVariable[] = "THREAD_HOOKS_SCENARIO";
constexpr char kMinorVariable[] = "THREAD_HOOKS_SWITCHTO_MINOR";

// A post before the wait makes no kernel call; a wait parks and the poster resumes its QTID.
int ParkAndResume(FakeVornelKernel& kernel) {
  ThreadIdentity* self = Identity();
  CoreInternalPerThreadSemPost(self);
  if (!CoreInternalPerThreadSemWait(KernelTimeout::Never())) return 4;
  // The count went from 0 to 1 and back, so neither a wait nor a resume may have reached the
  // kernel.
  if (SwitchToCalls(kernel, 1) + SwitchToCalls(kernel, 3) != 0) return 5;
  // Waits for a count of -1 before posting, so the post must take the resume branch. The waiter
  // may not have entered its kernel wait yet; the early resume then has to be kept for it.
  std::thread poster([&] {
    while (thread::internal::SemState(self)->count.load() != -1) sched_yield();
    CoreInternalPerThreadSemPost(self);
  });
  if (!CoreInternalPerThreadSemWait(KernelTimeout::Never())) return 6;
  poster.join();
  if (SwitchToCalls(kernel, 3) != 1) return 7;
  // The single resume must name the thread that waited, which is the calling thread and not the
  // poster.
  for (int i = 0; i < kernel.num_calls(); ++i) {
    const FakeVornelKernel::Call& call = kernel.call(i);
    if (call.number == kernel.base() + kSwitchTo && call.args[0] == 3 &&
        call.args[1] != Gettid()) {
      return 8;
    }
  }
  // A resume still pending here would cut short the next wait of this thread.
  return kernel.HasPendingResume(Gettid()) ? 9 : 0;
}

// Timed waits whose deadlines fall among the posts: every round gives one answer, a timed-out
// waiter still finds the post, and no resume is left latched.
int RaceTimeoutsWithPosts(FakeVornelKernel& kernel) {
  constexpr int kRounds = 400;
  int timeouts = 0;
  int wakeups = 0;
  // The timeout cycles through 0 to 39 microseconds and the poster's delay through 0 to 36 yields.
  // As 40 and 37 have no common factor, the 400 rounds all pair the two differently.
  for (int round = 0; round < kRounds; ++round) {
    std::atomic<ThreadIdentity*> waiter{nullptr};
    std::atomic<int> answer{-1};
    long waiter_tid = 0;
    std::thread wait_thread([&] {
      waiter_tid = Gettid();
      // Published before the wait so that the poster can address this thread; the post may land
      // before, during or after the timed wait.
      waiter = Identity();
      const bool woken =
          CoreInternalPerThreadSemWait(KernelTimeout(core::Microseconds(round % 40)));
      answer = woken ? 1 : 0;
      // A timeout means the round's one post was not consumed, so a second wait without a limit
      // must collect it. Whichever way the race goes, one post is matched by one successful wait.
      if (!woken && !CoreInternalPerThreadSemWait(KernelTimeout::Never())) answer = 2;
    });
    while (waiter.load() == nullptr) sched_yield();
    for (int spin = 0; spin < round % 37; ++spin) sched_yield();
    CoreInternalPerThreadSemPost(waiter.load());
    wait_thread.join();
    if (answer == 2) return 10;
    (answer == 1 ? wakeups : timeouts)++;
    // One post and one successful wait must balance to 0. A value of 1 would be a post nobody
    // took, and -1 a timeout that was not withdrawn.
    if (thread::internal::SemState(waiter.load())->count.load() != 0) return 11;
    if (kernel.HasPendingResume(waiter_tid)) return 12;
  }
  fprintf(stderr, "wakeups %d timeouts %d\n", wakeups, timeouts);
  return 0;
}

// Reports the mode, the answer of a wait that nobody posts, and whether it parked in switch-to.
int ReportMode(FakeVornelKernel& kernel) {
  // Nobody posts, so the wait should time out. The three printed numbers are compared as exact
  // text by the parent, hence no newline.
  const bool woken = CoreInternalPerThreadSemWait(KernelTimeout(core::Microseconds(100)));
  fprintf(stderr, "%d %d %d", thread::internal::PerThreadSemSwitchToMode(), woken ? 1 : 0,
          SwitchToCalls(kernel, 1) > 0 ? 1 : 0);
  return 0;
}

TEST_CASE("switch-to semaphore scenario (exec'd helper)") {
  const char* scenario = getenv(kScenarioVariable);
  // In an ordinary run of the binary the variable is unset, so this case passes without doing
  // anything.
  if (scenario == nullptr) return;
  FakeVornelKernel kernel;
  kernel.SetAllVersions(0, 0);
  // The minor number sits in the low 16 bits below a 1: minor 4 gives 0x10004 and minor 6 gives
  // 0x10006.
  kernel.SetVersion(kSwitchTo, 1 << 16 | atoi(getenv(kMinorVariable)));
  kernel.EmulateSwitchTo();
  // Stays 2 if the scenario's name is unknown, while 3 means that switch-to was not chosen despite
  // the fake kernel. Neither can pass for a success.
  int rc = 2;
  if (strcmp(scenario, "mode") == 0) {
    rc = ReportMode(kernel);
  } else if (!thread::internal::PerThreadSemUsesSwitchTo()) {
    rc = 3;
  } else if (strcmp(scenario, "park") == 0) {
    rc = ParkAndResume(kernel);
  } else if (strcmp(scenario, "race") == 0) {
    rc = RaceTimeoutsWithPosts(kernel);
  }
  fflush(stderr);
  // Leaves before the test runner finishes, so the exit status is the scenario's result and not
  // the runner's own.
  _exit(rc);
}

// Runs one scenario in a child that replaces itself with a new copy of this binary, restricted to
// the helper case. The scenario, the minor version and the disabling variable travel through the
// environment, which survives the exec. A null `disable` leaves that variable unset.
testing::ChildResult RunScenario(const char* scenario, int minor, const char* disable) {
  return testing::RunInChild([&] {
    std::string self(4096, '\0');
    const ssize_t n = readlink("/proc/self/exe", self.data(), self.size());
    if (n <= 0) _exit(90);
    // readlink adds no terminator and returns the length, so the string is cut to what was
    // written.
    self.resize(static_cast<size_t>(n));
    setenv(kScenarioVariable, scenario, 1);
    setenv(kMinorVariable, std::to_string(minor).c_str(), 1);
    // Clears a value inherited from the surrounding environment, which would otherwise decide the
    // mode for every scenario.
    unsetenv("DISABLE_SWITCHTO_BASED_PER_THREAD_SEM");
    if (disable != nullptr) setenv("DISABLE_SWITCHTO_BASED_PER_THREAD_SEM", disable, 1);
    const char* argv[] = {self.c_str(), "--test-case=switch-to semaphore scenario (exec'd helper)",
                          "--no-version", "--minimal", nullptr};
    execv(self.c_str(), const_cast<char* const*>(argv));
    // Reached only if the exec failed; 91 is not a result of any scenario.
    _exit(91);
  });
}

TEST_CASE("The switch-to semaphore parks the waiter and the poster resumes it (fake kernel, exec'd)") {
  for (int minor : {4, 6}) {  // relative and absolute deadlines
    CAPTURE(minor);
    testing::ChildResult r = RunScenario("park", minor, nullptr);
    EXPECT(r.exited);
    EXPECT_EQ(r.exit_status, 0);
  }
}

TEST_CASE("A timed switch-to wait racing a post gives one answer and loses no resume (exec'd)") {
  for (int minor : {4, 6}) {
    CAPTURE(minor);
    testing::ChildResult r = RunScenario("race", minor, nullptr);
    MESSAGE(r.output);
    EXPECT(r.exited);
    EXPECT_EQ(r.exit_status, 0);
  }
}

TEST_CASE("DISABLE_SWITCHTO_BASED_PER_THREAD_SEM turns switch-to off only when exactly 1 (exec'd)") {
  struct Case {
    const char* value;
    const char* want;  // mode, answer of an unposted timed wait, parked in switch-to
  };
  // "2 0 0" reads as mode disabled, timed out, not parked in switch-to; "1 0 1" as allowed, timed
  // out, parked. The value "11" shows that a leading 1 is not enough.
  const Case cases[] = {
      {"1", "2 0 0"}, {"true", "1 0 1"}, {"0", "1 0 1"}, {"11", "1 0 1"}, {nullptr, "1 0 1"}};
  for (const Case& c : cases) {
    CAPTURE(c.value ? c.value : "(unset)");
    testing::ChildResult r = RunScenario("mode", 6, c.value);
    EXPECT_EQ(r.exit_status, 0);
    EXPECT_EQ(r.output, c.want);
  }
}

// Binds the calling thread to a new executable of `domain` for the object's life.
class Bound {
 public:
  // Binding and unbinding act on the calling thread, so the object must be destroyed on the thread
  // that made it and before its domain.
  explicit Bound(TestDomain* domain) : domain_(domain) { domain->BindCurrentThread(); }
  ~Bound() { domain_->UnbindCurrentThread(); }

 private:
  TestDomain* domain_;
};

TEST_CASE("On a bound thread the sleep opens a blocking region from 5 us on, keeping errno") {
  struct Case {
    core::Duration sleep;
    int regions;
  };
  // The threshold is inclusive: 4999 ns opens no region and 5 microseconds opens one.
  const Case cases[] = {{core::Microseconds(1), 0},
                        {core::Nanoseconds(4999), 0},
                        {core::Microseconds(5), 1},
                        {core::Milliseconds(1), 1}};
  for (const Case& c : cases) {
    CAPTURE(core::ToInt64Nanoseconds(c.sleep));
    TestDomain domain;
    Bound bound(&domain);
    // A marker value set just before the hook, so that any change to errno inside it would show.
    errno = EDOM;
    CoreInternalSleepFor(c.sleep);
    EXPECT_EQ(errno, EDOM);
    EXPECT_EQ(domain.region_starts(), c.regions);
    // Starts and finishes must match, or the thread would stay in a blocking region after its
    // sleep.
    EXPECT_EQ(domain.region_finishes(), c.regions);
    EXPECT_EQ(Identity()->blocking_depth, 0);
  }
}

TEST_CASE("On a bound thread the spin-lock wait is a region only in the cooperative mode") {
  struct Case {
    core::base_internal::SchedulingMode mode;
    int regions;
  };
  const Case cases[] = {{core::base_internal::kCooperativeAndKernel, 1},
                        {core::base_internal::kKernelOnly, 0}};
  for (const Case& c : cases) {
    CAPTURE(c.mode);
    TestDomain domain;
    Bound bound(&domain);
    std::atomic<uint32_t> word{5};
    // Kernel-only mode raises the depth just for the wait, so it must be back to this value
    // afterwards.
    const int depth = Identity()->scheduling_disabled_depth;
    errno = EDOM;
    CoreInternalSpinLockDelay(&word, 4, 1, c.mode);  // the word moved on: returns at once
    EXPECT_EQ(errno, EDOM);
    EXPECT_EQ(domain.region_starts(), c.regions);
    EXPECT_EQ(Identity()->scheduling_disabled_depth, depth);
  }
}

TEST_CASE("On a bound thread the mutex yield goes through the scheduler unless rescheduling is off") {
  TestDomain domain;
  Bound bound(&domain);
  CoreInternalMutexYield();
  EXPECT_EQ(domain.scheduler()->schedule_calls(), 1);
  // With the depth raised the yield goes to sched_yield, so the scheduler's count stays at 1. The
  // depth is lowered again before the domain unbinds the thread.
  ++Identity()->scheduling_disabled_depth;
  CoreInternalMutexYield();
  --Identity()->scheduling_disabled_depth;
  EXPECT_EQ(domain.scheduler()->schedule_calls(), 1);
}

TEST_CASE("The spin-lock delay bound takes 4 ms to 1 s and restores 4 ms otherwise") {
  struct Case {
    const char* text;
    int64_t nanos;
  };
  // Both ends of the range are accepted. Values outside it still parse without error but give the
  // default: 2 ms is too short, and 1000001 us is one microsecond over the limit.
  const Case cases[] = {{"2ms", 4000000},    {"2s", 4000000},          {"4ms", 4000000},
                        {"10ms", 10000000},  {"1s", 1000000000},       {"0", 4000000},
                        {"1000ms", 1000000000}, {"1000001us", 4000000}};
  core::CommandLineFlag* flag = core::FindCommandLineFlag("experimental_spinlock_wait_max_delay");
  REQUIRE(flag != nullptr);
  EXPECT_EQ(thread::SpinLockMaxDelayNanos(), thread::kDefaultSpinLockMaxDelayNanos);
  for (const Case& c : cases) {
    CAPTURE(c.text);
    std::string error;
    EXPECT(flag->ParseFrom(c.text, &error));
    EXPECT_EQ(thread::SpinLockMaxDelayNanos(), c.nanos);
  }
  std::string error;
  // The flag is process-wide, so the default is put back for the cases that follow.
  flag->ParseFrom("4ms", &error);
}

std::atomic<uint32_t> outer_once{0};
std::atomic<uint32_t> inner_once{0};
int inner_runs = 0;
int outer_runs = 0;

// Receives the pointer given to the once call, here to inner_value, whose 7 shows that the
// argument arrived.
void InnerInit(void* arg) {
  ++inner_runs;
  *static_cast<int*>(arg) = 7;
}

int inner_value = 0;

void OuterInit() {
  ++outer_runs;
  // Runs while outer_once is still in progress; having its own word keeps the inner call from
  // waiting on the outer one.
  VornelOnceInternalInit(&inner_once, nullptr, &InnerInit, &inner_value,
                         core::base_internal::kKernelOnly);
}

// The second outer call and the direct inner call both find a finished word, so they must return
// without running anything.
TEST_CASE("A once function may run another word's once; each runs exactly once") {
  VornelOnceInternalInitSchedCoopAndKernel(&outer_once, &OuterInit);
  VornelOnceInternalInitSchedCoopAndKernel(&outer_once, &OuterInit);
  VornelOnceInternalInit(&inner_once, nullptr, &InnerInit, &inner_value,
                         core::base_internal::kKernelOnly);
  EXPECT_EQ(outer_runs, 1);
  EXPECT_EQ(inner_runs, 1);
  EXPECT_EQ(inner_value, 7);
  EXPECT_EQ(outer_once.load(), kVornelOnceDone);
  EXPECT_EQ(inner_once.load(), kVornelOnceDone);
}

std::atomic<uint32_t> contended_once{0};
std::atomic<int> contended_runs{0};
std::atomic<bool> contended_finished{false};
std::atomic<bool> release_contended{false};

void SlowInit() {
  // Counted before the wait, so a second thread entering the function would be seen even while the
  // first is held here.
  contended_runs.fetch_add(1);
  while (!release_contended.load()) sched_yield();
  // Set as the last step, so a caller that returns while this is still false has not waited for
  // the function to end.
  contended_finished = true;
}

TEST_CASE("Callers of a running once wait until it has finished and do not run it again") {
  constexpr int kThreads = 6;
  std::atomic<int> returned_early{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&] {
      VornelOnceInternalInitSchedCoopAndKernel(&contended_once, &SlowInit);
      if (!contended_finished.load()) returned_early.fetch_add(1);
    });
  }
  // Let another caller reach the word and wait (noting itself) before the first finishes.
  while (contended_once.load() != core::base_internal::kOnceWaiter) sched_yield();
  // Released only after the word shows a waiter, which guarantees that the waiting path and its
  // wake-up are exercised, not just the path that finds the word done.
  release_contended = true;
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(contended_runs.load(), 1);
  EXPECT_EQ(returned_early.load(), 0);
  EXPECT_EQ(contended_once.load(), kVornelOnceDone);
}

}  // namespace
