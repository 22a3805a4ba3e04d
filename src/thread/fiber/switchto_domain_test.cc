// The switch-to domain on the fake production kernel: blocking, resuming and swapping, timed
// waits, tear mode, and a kernel without tear. Switch-to is probed once per process, so each
// scenario runs in a freshly executed copy of the test binary that installs the fake first.
#include "thread/fiber/switchto_domain.h"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "core/base/internal/platform_hooks.h"
#include "core/synchronization/mutex.h"
#include "core/synchronization/notification.h"
#include "dunmerrick/api/base/testing/fake_vornel_kernel.h"
#include "dunmerrick/api/base/vornel_syscalls.h"
#include "testing/child_process.h"
#include "testing/test.h"
#include "thread/scheduling/downcalls.h"
#include "thread/scheduling/testing/test_domain.h"

namespace {

using base::scheduling::Domain;
using base::scheduling::Downcalls;
using base::scheduling::Schedulable;
using core::synchronization_internal::KernelTimeout;
using dunmerrick::api::base::kSwitchTo;
using dunmerrick::api::base::kTear;
using dunmerrick::api::base::kUntear;
using dunmerrick::api::base::SwitchTo;
using dunmerrick::api::base::fake_kernel::FakeVornelKernel;

constexpr char kSwitchToScenarioVariable[] = "SWITCHTO_DOMAIN_SCENARIO";

template <typename Done>
bool EventuallySwitched(Done done) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

int CountCalls(const FakeVornelKernel& kernel, long qsyscall, long op = -1) {
  int n = 0;
  for (int i = 0; i < kernel.num_calls(); ++i) {
    const FakeVornelKernel::Call& c = kernel.call(i);
    if (c.number == kernel.base() + qsyscall && (op < 0 || c.args[0] == op)) ++n;
  }
  return n;
}

// Schedulables of a switch-to domain handed out by the test scheduler over one slot.
class SwitchToHarness {
 public:
  SwitchToHarness() : domain_(thread::NewSwitchToDomain("switchto_test", 1)) {
    scheduler_ = new base::scheduling::testing::TestScheduler(domain_);
    slot_ = scheduler_->NewManagingSlot().get();
    scheduler_->AddIdleSlot(slot_);
  }
  // The domain goes first: its threads may still be handing the slot on.
  ~SwitchToHarness() {
    delete domain_;
    scheduler_->DeleteManagingSlot(base::scheduling::Slot(slot_));
    scheduler_->Release();
  }
  void Spawn(std::function<void()> body) {
    auto* task = new Task{std::move(body), this};
    Downcalls::Post(domain_->CreateExecutableSchedulable(scheduler_, &Task::Entry, task));
  }
  bool WaitForFinished(int n) { return EventuallySwitched([&] { return finished_.load() >= n; }); }

 private:
  struct Task {
    std::function<void()> body;
    SwitchToHarness* harness;
    static void Entry(void* arg) {
      Task* task = static_cast<Task*>(arg);
      task->body();
      task->harness->finished_.fetch_add(1);
      delete task;
    }
  };
  Domain* domain_;
  base::scheduling::testing::TestScheduler* scheduler_;
  Schedulable* slot_;
  std::atomic<int> finished_{0};
};

// Waiting hands the single slot to the next schedulable through switch-to, the waker's post
// brings the waiter back on its own thread, a timed wait nobody ends expires, and a long sleep
// lends the slot out. (The fake kernel cannot switch without sleeping, so the blocking region
// wakes the next thread with a resume.)
int RunScenario() {
  FLAGS_switchto_domain_offload_blocking = false;
  SwitchToHarness h;
  core::Notification ready;
  std::atomic<bool> same_thread{false};
  h.Spawn([&] {
    const pthread_t before = pthread_self();
    ready.WaitForNotification();
    same_thread = pthread_equal(before, pthread_self()) != 0;
  });
  h.Spawn([&] { ready.Notify(); });
  if (!h.WaitForFinished(2)) return 10;
  if (!same_thread.load()) return 11;

  core::Mutex mu;
  bool never = false;
  std::atomic<bool> expired{false};
  h.Spawn([&] {
    core::MutexLock lock(&mu);
    expired = !mu.AwaitWithTimeout(core::Condition(&never), core::Milliseconds(20));
  });
  h.Spawn([] {});
  if (!h.WaitForFinished(4)) return 12;
  if (!expired.load()) return 13;

  // A long sleep is a blocking region: the thread picked for the next schedulable is woken.
  std::atomic<bool> sleeping{false};
  std::atomic<bool> ran_during_sleep{false};
  h.Spawn([&] {
    sleeping = true;
    CoreInternalSleepFor(core::Milliseconds(50));
    sleeping = false;
  });
  h.Spawn([&] { ran_during_sleep = sleeping.load(); });
  if (!h.WaitForFinished(6)) return 14;
  if (!ran_during_sleep.load()) return 15;
  return 0;
}

// Tear mode on the primitives: a resume within the tear time-out, one after the tear, and a
// finite wait that expires.
int TearScenario(FakeVornelKernel& kernel, bool late) {
  FLAGS_switchto_domain_use_tear = true;
  FLAGS_switchto_domain_tear_timeout_ms = late ? 5 : 10000;
  std::atomic<int> tear_word{0};
  std::atomic<SwitchTo::DestinationTarget> target{0};
  std::atomic<int> result{-1};
  std::thread blocked([&] {
    target = SwitchTo::GetDestinationTarget();
    result = thread::internal::SwitchToBlock(&tear_word, KernelTimeout::Never()) ? 1 : 0;
  });
  while (target.load() == 0) std::this_thread::yield();
  if (late) {
    // The thread tears itself once the tear time-out passes unresumed.
    if (!EventuallySwitched([&] { return tear_word.load() == -1; })) return 20;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  } else {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  thread::internal::SwitchToResume(target.load(), &tear_word);
  blocked.join();
  if (result.load() != 1) return 21;
  if (tear_word.load() != 0) return 22;  // as before the resume
  // The call log is read once the calling thread is joined.
  if ((CountCalls(kernel, kTear) > 0) != late) return 23;

  // A finite wait that expires answers false and leaves the word alone.
  if (thread::internal::SwitchToBlock(&tear_word, KernelTimeout(core::Milliseconds(5)))) return 24;
  if (tear_word.load() != 0) return 25;
  return 0;
}

// Tear requested on a kernel without it: one warning, tear mode off, waits without a deadline.
int NoTearScenario(FakeVornelKernel& kernel) {
  FLAGS_switchto_domain_use_tear = true;
  { SwitchToHarness first; }
  { SwitchToHarness second; }
  if (FLAGS_switchto_domain_use_tear) return 30;
  std::atomic<int> tear_word{0};
  std::atomic<SwitchTo::DestinationTarget> target{0};
  std::atomic<bool> woken{false};
  std::thread blocked([&] {
    target = SwitchTo::GetDestinationTarget();
    woken = thread::internal::SwitchToBlock(&tear_word, KernelTimeout::Never());
  });
  while (target.load() == 0) std::this_thread::yield();
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  thread::internal::SwitchToResume(target.load(), &tear_word);
  blocked.join();
  if (!woken.load() || tear_word.load() != 0) return 31;
  for (int i = 0; i < kernel.num_calls(); ++i) {
    const FakeVornelKernel::Call& c = kernel.call(i);
    // The wait had no deadline: no time argument.
    if (c.number == kernel.base() + kSwitchTo && c.args[0] == SwitchTo::kWait && c.args[3] != 0) {
      return 32;
    }
  }
  return 0;
}

TEST_CASE("switch-to domain scenario (exec'd helper)") {
  const char* scenario = getenv(kSwitchToScenarioVariable);
  if (scenario == nullptr) return;
  FakeVornelKernel kernel;
  kernel.SetAllVersions(0, 0);
  kernel.SetVersion(kSwitchTo, 1 << 16 | 6);
  kernel.EmulateSwitchTo();
  int rc = 2;
  if (strcmp(scenario, "run") == 0) {
    rc = RunScenario();
  } else if (strcmp(scenario, "tear-early") == 0) {
    rc = TearScenario(kernel, false);
  } else if (strcmp(scenario, "tear-late") == 0) {
    rc = TearScenario(kernel, true);
  } else if (strcmp(scenario, "untear-fails") == 0) {
    kernel.SetResult(kUntear, -22);
    rc = TearScenario(kernel, true);
  } else if (strcmp(scenario, "no-tear") == 0) {
    kernel.SetVersion(kTear, -38);
    rc = NoTearScenario(kernel);
  }
  fflush(stderr);
  _exit(rc);
}

testing::ChildResult RunExecd(const char* scenario) {
  return testing::RunInChild([&] {
    std::string self(4096, '\0');
    const ssize_t n = readlink("/proc/self/exe", self.data(), self.size());
    if (n <= 0) _exit(90);
    self.resize(static_cast<size_t>(n));
    setenv(kSwitchToScenarioVariable, scenario, 1);
    const char* argv[] = {self.c_str(), "--test-case=switch-to domain scenario (exec'd helper)",
                          "--no-version", "--minimal", nullptr};
    execv(self.c_str(), const_cast<char* const*>(argv));
    _exit(91);
  });
}

int Count(const std::string& text, const std::string& what) {
  int n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

TEST_CASE("Without switch-to no switch-to domain can be had") {
  EXPECT_FALSE(thread::SwitchToDomainAvailable());
}

TEST_CASE("The switch-to domain blocks, resumes, swaps and times out (fake kernel, exec'd)") {
  testing::ChildResult r = RunExecd("run");
  MESSAGE(r.output);
  EXPECT(r.exited);
  EXPECT_EQ(r.exit_status, 0);
}

TEST_CASE("Tear mode: resumed before or after the tear, the thread wakes and its word is as before (exec'd)") {
  for (const char* scenario : {"tear-early", "tear-late"}) {
    CAPTURE(scenario);
    testing::ChildResult r = RunExecd(scenario);
    MESSAGE(r.output);
    EXPECT(r.exited);
    EXPECT_EQ(r.exit_status, 0);
  }
  // The late resume untears first: a failing untear is fatal.
  testing::ChildResult r = RunExecd("untear-fails");
  EXPECT(r.Aborted());
  EXPECT_NE(r.output.find("unexpected untear error: -22"), std::string::npos);
}

TEST_CASE("Tear asked for on a kernel without it warns once and turns tear off (exec'd)") {
  testing::ChildResult r = RunExecd("no-tear");
  EXPECT(r.exited);
  EXPECT_EQ(r.exit_status, 0);
  EXPECT_EQ(Count(r.output, "Tear usage requested, but not supported by the kernel"), 1);
}

}  // namespace
