// Switch-to-group domains on the fake kernel: the version chosen, the designate threads, and what a
// designate does when a worker blocks in the kernel.
//
// The fake can only model a worker blocking in the kernel inside its BlockInKernel hook: that is
// what these scenarios use. Each runs in a freshly executed copy of the binary, since the kernel
// is probed once per process.
#include "thread/fiber/swg_domain.h"

#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "core/base/internal/create_thread_identity.h"
#include "core/base/internal/thread_identity.h"
#include "dunmerrick/api/base/testing/fake_vornel_kernel.h"
#include "dunmerrick/api/base/vornel_syscalls.h"
#include "testing/child_process.h"
#include "testing/test.h"
#include "thread/fiber/ordered_scheduler.h"
#include "thread/scheduling/downcalls.h"

namespace {

using base::scheduling::Downcalls;
using base::scheduling::Schedulable;
using dunmerrick::api::base::fake_kernel::FakeVornelKernel;
using Clock = std::chrono::steady_clock;

constexpr char kSwgScenarioVariable[] = "SWG_TEST_SCENARIO";
constexpr char kLevelVariable[] = "SWG_TEST_LEVEL";
constexpr char kV2Variable[] = "SWG_TEST_V2";
constexpr char kScenarioCase[] = "switch-to-group scenario (exec'd helper)";

long Version(int major, int minor) { return static_cast<long>(major) << 16 | minor; }

// Installs a kernel with switch-to and groups at the given interface level.
void SetUpKernel(FakeVornelKernel* kernel, int level) {
  using namespace dunmerrick::api::base;  // NOLINT: the qsyscall numbers
  kernel->SetAllVersions(0, 0);
  kernel->SetVersion(kSwitchTo, Version(1, 6));
  kernel->SetVersion(kSwgBecomeDesignate, Version(1, 0));
  kernel->SetVersion(kSwgInterfaceLevel, Version(2, level >= 2 ? 1 : 0));
  kernel->SetVersion(kSwgCreate1, Version(0, 1));
  kernel->SetVersion(kSwgPollWait, Version(0, 1));
  kernel->EmulateGroups();
}

// A one-shot flag that never waits through the framework (plain pthread primitives).
class Flag {
 public:
  void Set() {
    std::lock_guard<std::mutex> lock(mu_);
    set_ = true;
    cv_.notify_all();
  }
  // Whether it was set within `timeout`.
  bool WaitFor(std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, timeout, [this] { return set_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool set_ = false;
};

// A blocks in the kernel waiting for B; B then holds the slot for a while.
struct BlockingPair {
  bool raise_depth = false;
  std::chrono::milliseconds a_wait{2000};
  Flag b_started;
  Flag a_done;
  Flag b_done;
  bool b_seen_while_blocked = false;
  Clock::time_point a_resumed;
  Clock::time_point b_finished;
};

void RunA(void* arg) {
  auto* pair = static_cast<BlockingPair*>(arg);
  core::base_internal::ThreadIdentity* identity =
      core::base_internal::CurrentThreadIdentityIfPresent();
  if (pair->raise_depth) ++identity->scheduling_disabled_depth;
  FakeVornelKernel::BlockInKernel(
      [pair] { pair->b_seen_while_blocked = pair->b_started.WaitFor(pair->a_wait); });
  pair->a_resumed = Clock::now();
  if (pair->raise_depth) --identity->scheduling_disabled_depth;
  pair->a_done.Set();
}

void RunB(void* arg) {
  auto* pair = static_cast<BlockingPair*>(arg);
  pair->b_started.Set();
  const Clock::time_point until = Clock::now() + std::chrono::milliseconds(100);
  while (Clock::now() < until) {
  }
  pair->b_finished = Clock::now();
  pair->b_done.Set();
}

// Runs A and B in one slot of a two-slot domain (a one-slot child scheduler, as a thread's fibres
// have) and reports what happened: "<B ran while A blocked> <A resumed after B finished>".
int BlockingScenario(bool raise_depth) {
  auto* domain = static_cast<thread::SwgDomain*>(thread::NewSwgDomain("swg-test", 2));
  if (domain == nullptr) return 3;
  auto* root = thread::NewRootFIFOScheduler(domain);
  auto* child = thread::NewChildLIFOScheduler(root, 1);
  BlockingPair pair;
  pair.raise_depth = raise_depth;
  if (raise_depth) pair.a_wait = std::chrono::milliseconds(200);
  Schedulable* a = domain->CreateExecutableSchedulable(child, &RunA, &pair);
  Schedulable* b = domain->CreateExecutableSchedulable(child, &RunB, &pair);
  Downcalls::Post(a);
  Downcalls::Post(b);
  if (!pair.a_done.WaitFor(std::chrono::seconds(30))) return 4;
  if (!pair.b_done.WaitFor(std::chrono::seconds(30))) return 5;
  fprintf(stderr, "blocked-b %d a-after-b %d\n", pair.b_seen_while_blocked ? 1 : 0,
          pair.a_resumed >= pair.b_finished ? 1 : 0);
  // The domain goes first: its destructor waits until every worker has left its loop, and so has
  // stopped using the schedulers.
  delete domain;
  child->Orphan();
  root->Release();
  return 0;
}

// The version chosen and the designates of a domain of concurrency 4.
int DesignatesScenario() {
  auto* domain = static_cast<thread::SwgDomain*>(thread::NewSwgDomain("swg-named", 4));
  if (domain == nullptr) return 3;
  fprintf(stderr, "version %d designates", domain->version());
  for (int i = 0; i < domain->num_designates(); ++i) {
    fprintf(stderr, " %s", domain->designate(i)->name_prefix().c_str());
  }
  fprintf(stderr, "\n");
  delete domain;
  return 0;
}

TEST_CASE("switch-to-group scenario (exec'd helper)") {
  const char* scenario = getenv(kSwgScenarioVariable);
  if (scenario == nullptr) return;
  FakeVornelKernel kernel;
  SetUpKernel(&kernel, atoi(getenv(kLevelVariable)));
  FLAGS_swg_domain_v2 = strcmp(getenv(kV2Variable), "1") == 0;
  int rc = 2;
  if (strcmp(scenario, "designates") == 0) rc = DesignatesScenario();
  if (strcmp(scenario, "observed") == 0) rc = BlockingScenario(false);
  if (strcmp(scenario, "depth") == 0) rc = BlockingScenario(true);
  fflush(stderr);
  _exit(rc);
}

testing::ChildResult RunScenario(const char* scenario, int level, bool v2) {
  return testing::RunInChild([&] {
    std::string self(4096, '\0');
    const ssize_t n = readlink("/proc/self/exe", self.data(), self.size());
    if (n <= 0) _exit(90);
    self.resize(static_cast<size_t>(n));
    setenv(kSwgScenarioVariable, scenario, 1);
    setenv(kLevelVariable, std::to_string(level).c_str(), 1);
    setenv(kV2Variable, v2 ? "1" : "0", 1);
    // Per-thread semaphores wait on futexes, so that only the domain uses the switch-to words.
    setenv("DISABLE_SWITCHTO_BASED_PER_THREAD_SEM", "1", 1);
    const std::string filter = std::string("--test-case=") + kScenarioCase;
    const char* argv[] = {self.c_str(), filter.c_str(), "--no-version", "--minimal", nullptr};
    execv(self.c_str(), const_cast<char* const*>(argv));
    _exit(91);
  });
}

TEST_CASE("Without groups in the kernel no switch-to-group domain is made") {
  EXPECT_FALSE(thread::SwgDomainAvailable());
  EXPECT(thread::NewSwgDomain("swg-none", 2) == nullptr);
  EXPECT(thread::NewSwgDomainV2("swg-none", 2) == nullptr);
}

TEST_CASE("The version follows swg_domain_v2 and the interface level; one designate per slot") {
  struct Case {
    int level;
    bool v2_flag;
    int version;
    const char* created;
  };
  const Case cases[] = {
      {1, true, 1, "SwgDomain created with max_concurrency 4"},
      {2, true, 2, "SwgDomain V2 created with max_concurrency 4"},
      {2, false, 1, "SwgDomain created with max_concurrency 4"},
  };
  for (const Case& c : cases) {
    CAPTURE(c.level);
    CAPTURE(c.v2_flag);
    testing::ChildResult r = RunScenario("designates", c.level, c.v2_flag);
    EXPECT_EQ(r.exit_status, 0);
    EXPECT_NE(r.output.find(c.created), std::string::npos);
    EXPECT_NE(r.output.find("version " + std::to_string(c.version) +
                            " designates swg-named_designate_0 swg-named_designate_1 "
                            "swg-named_designate_2 swg-named_designate_3\n"),
              std::string::npos);
    if (r.exit_status != 0) MESSAGE(r.output);
  }
}

TEST_CASE("An observed kernel block passes the slot on; the wake-up is accounted before the run") {
  for (int level : {1, 2}) {
    CAPTURE(level);
    testing::ChildResult r = RunScenario("observed", level, true);
    EXPECT_EQ(r.exit_status, 0);
    EXPECT_NE(r.output.find("blocked-b 1 a-after-b 1"), std::string::npos);
    if (r.exit_status != 0) MESSAGE(r.output);
  }
}

TEST_CASE("A worker blocking with its scheduling depth raised is only let run again") {
  for (int level : {1, 2}) {
    CAPTURE(level);
    testing::ChildResult r = RunScenario("depth", level, true);
    EXPECT_EQ(r.exit_status, 0);
    // B got no slot while A was blocked, and ran only after A.
    EXPECT_NE(r.output.find("blocked-b 0 a-after-b 0"), std::string::npos);
    if (r.exit_status != 0) MESSAGE(r.output);
  }
}

}  // namespace
