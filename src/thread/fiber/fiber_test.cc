// Fibres and bundles: cancellation trees, deadlines, joining, names and the fatal misuses.
//
// Run directly, the cases use the default domain of this kernel (the cooperative futex domain).
// The exec'd cases run the same cases again in a fresh copy of the binary on the pthread domain
// and on the non-cooperative path, since the default domain is chosen once per process; the fatal
// cases also run in fresh copies, so that no fork happens while fibre threads exist.
#include "thread/fiber/fiber.h"

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "base/commandlineflags.h"
#include "core/base/internal/create_thread_identity.h"
#include "core/base/internal/thread_identity.h"
#include "core/flags/flag.h"
#include "core/synchronization/notification.h"
#include "core/time/clock.h"
#include "testing/child_process.h"
#include "testing/test.h"
#include "thread/context.h"
#include "thread/fiber/init_domain.h"
#include "thread/thread.h"

VORNEL_DECLARE_bool(fibers_use_pthread_compatibility_mode);
CORE_DECLARE_FLAG(bool, fibers_use_cooperative_scheduling);

namespace {

using thread::Bundle;
using thread::BundleFiberType;
using thread::Fiber;
using thread::FiberOptions;
using thread::internal::FiberHelpers;
using thread::internal::PerDomainCounters;

constexpr char kModeVariable[] = "FIBER_TEST_MODE";
constexpr char kDeathVariable[] = "FIBER_TEST_DEATH";

// Chooses the fibre path of this process before any fibre exists.
const bool mode_set = [] {
  const char* mode = getenv(kModeVariable);
  if (mode == nullptr) return false;
  if (strcmp(mode, "pthread") == 0) FLAGS_fibers_use_pthread_compatibility_mode = true;
  if (strcmp(mode, "noncooperative") == 0) {
    core::SetFlag(&FLAGS_fibers_use_cooperative_scheduling, false);
  }
  return true;
}();

bool Cooperative() { return core::GetFlag(FLAGS_fibers_use_cooperative_scheduling); }

// A counter of the default domain (0 without cooperative scheduling, which counts nothing).
int64_t Counter(PerDomainCounters::Row row, Fiber::Kind kind) {
  if (!Cooperative()) return 0;
  return thread::DefaultDomain()->MutableCounters()->counters[row][kind].load();
}

void WaitForCancel() {
  thread::CaseList cases;
  cases.push_back(thread::OnCancel());
  EXPECT_EQ(thread::SelectUntil(nullptr, core::InfiniteFuture(), cases), 0);
}

TEST_CASE("Cancelled() on a fresh thread is false and makes no fibre; OnCancel() makes one") {
  std::thread t([] {
    EXPECT_FALSE(thread::Cancelled());
    EXPECT(FiberHelpers::CurrentOrNull() == nullptr);
    thread::OnCancel();
    Fiber* f = FiberHelpers::CurrentOrNull();
    REQUIRE(f != nullptr);
    EXPECT_EQ(f->kind(), Fiber::kDynamic);
    EXPECT_EQ(f->state(), Fiber::RUNNING);
    EXPECT(f->parent() == nullptr);
    EXPECT_FALSE(thread::Cancelled());
  });
  t.join();
}

TEST_CASE("Cancelling a bundle root cancels its whole tree, and a later member starts cancelled") {
  const int64_t members_before = Counter(PerDomainCounters::kCancelled, Fiber::kBundleMember);
  const int64_t roots_before = Counter(PerDomainCounters::kCancelled, Fiber::kBundleRoot);
  std::atomic<int> woken{0};
  core::Notification nested_ready;
  Bundle bundle;
  for (int i = 0; i < 2; ++i) {
    bundle.Add([&] {
      WaitForCancel();
      woken.fetch_add(1);
    });
  }
  // A member with a bundle of its own: the cancellation reaches its members too.
  bundle.Add([&] {
    Bundle nested;
    for (int i = 0; i < 2; ++i) {
      nested.Add([&] {
        WaitForCancel();
        woken.fetch_add(1);
      });
    }
    nested_ready.Notify();
    WaitForCancel();
    nested.JoinAll();
    woken.fetch_add(1);
  });
  nested_ready.WaitForNotification();
  EXPECT_FALSE(bundle.root()->IsCancelled());
  bundle.root()->Cancel();
  EXPECT(bundle.root()->IsCancelled());
  std::atomic<bool> late_started_cancelled{false};
  bundle.Add([&] { late_started_cancelled = thread::Cancelled(); });
  bundle.JoinAll();
  EXPECT_EQ(woken.load(), 5);
  EXPECT(late_started_cancelled.load());
  if (Cooperative()) {
    // Five members by Cancel, one at its creation; two roots (the outer and the nested one).
    EXPECT_EQ(Counter(PerDomainCounters::kCancelled, Fiber::kBundleMember) - members_before, 6);
    EXPECT_EQ(Counter(PerDomainCounters::kCancelled, Fiber::kBundleRoot) - roots_before, 2);
  }
  // The creating thread's own fibre is not part of the cancelled tree.
  EXPECT_FALSE(thread::Cancelled());
}

TEST_CASE("A deadline in the infinite past cancels the root in its constructor") {
  base::Context past = base::ContextBuilder(*base::CurrentContext())
                           .set_deadline(core::InfinitePast())
                           .BuildValue();
  base::WithContext scope(past);
  Bundle bundle;
  EXPECT(bundle.root()->IsCancelled());
  std::atomic<bool> member_cancelled{false};
  bundle.Add([&] { member_cancelled = thread::Cancelled(); });
  bundle.JoinAll();
  EXPECT(member_cancelled.load());
}

TEST_CASE("A finite deadline fires the root's timer, and members inherit the deadline") {
  const int64_t expired_before = Counter(PerDomainCounters::kDeadlineExpired, Fiber::kBundleRoot);
  const core::Time deadline = core::Now() + core::Milliseconds(50);
  base::Context timed = base::ContextBuilder(*base::CurrentContext())
                            .set_deadline(deadline)
                            .BuildValue();
  std::atomic<bool> inherited{false};
  std::atomic<int64_t> woke_after_micros{-1};
  {
    base::WithContext scope(timed);
    Bundle bundle;
    EXPECT_EQ(bundle.root()->deadline(), deadline);
    EXPECT_FALSE(bundle.root()->IsCancelled());
    bundle.Add([&] {
      inherited = Fiber::Current()->deadline() == deadline;
      WaitForCancel();
      woke_after_micros = core::ToInt64Microseconds(core::Now() - deadline);
    });
    bundle.JoinAll();
  }
  EXPECT(inherited.load());
  EXPECT_GE(woke_after_micros.load(), 0);
  if (Cooperative()) {
    EXPECT_EQ(Counter(PerDomainCounters::kDeadlineExpired, Fiber::kBundleRoot) - expired_before, 1);
  }
}

TEST_CASE("JoinAll of an empty bundle returns") {
  Bundle bundle;
  bundle.JoinAll();
  EXPECT_EQ(bundle.root()->state(), Fiber::JOINED);
}

TEST_CASE("Members run their bodies under their name and the creator's context, each once") {
  const std::string name = "member-name";
  std::vector<int> runs(8, 0);
  std::atomic<int> named{0};
  Bundle bundle;
  for (int i = 0; i < 8; ++i) {
    bundle.Add(
        [&, i] {
          ++runs[i];
          if (thread::CurrentFiberName() == name) named.fetch_add(1);
        },
        FiberOptions().set_name(name));
  }
  bundle.JoinAll();
  EXPECT_EQ(runs, std::vector<int>(8, 1));
  EXPECT_EQ(named.load(), 8);
  EXPECT(thread::CurrentFiberName().empty());
  if (Cooperative()) {
    EXPECT_EQ(Counter(PerDomainCounters::kBodiesRunning, Fiber::kBundleMember), 0);
  }
}

// The calling thread's scheduling-disabled depth (made with its identity when it has none).
int32_t SchedulingDisabledDepth() {
  core::base_internal::ThreadIdentity* identity =
      core::base_internal::CurrentThreadIdentityIfPresent();
  if (identity == nullptr) identity = core::synchronization_internal::CreateThreadIdentity();
  return identity->scheduling_disabled_depth;
}

// Runs a bundle whose members each run and destroy a bundle of their own; every fibre involved is
// made, joined and destroyed. The depth of the calling thread and of each member's thread is the
// same after each step as before it.
void RunNestedBundlesKeepingDepth() {
  const int32_t before = SchedulingDisabledDepth();
  std::atomic<int> members_checked{0};
  {
    Bundle bundle;
    for (int i = 0; i < 4; ++i) {
      bundle.Add([&] {
        const int32_t in_member = SchedulingDisabledDepth();
        {
          Bundle inner;
          inner.Add([] {});
          inner.Add([] {});
          inner.JoinAll();
          EXPECT_EQ(SchedulingDisabledDepth(), in_member);
        }
        EXPECT_EQ(SchedulingDisabledDepth(), in_member);
        members_checked.fetch_add(1);
      });
    }
    bundle.JoinAll();
    EXPECT_EQ(SchedulingDisabledDepth(), before);
  }
  EXPECT_EQ(SchedulingDisabledDepth(), before);
  EXPECT_EQ(members_checked.load(), 4);
}

TEST_CASE("Bundles, JoinAll and fibre destruction leave the scheduling-disabled depth as it was") {
  RunNestedBundlesKeepingDepth();
  std::thread plain(RunNestedBundlesKeepingDepth);
  plain.join();
}

TEST_CASE("Fibre names of 127 and 128 bytes take the one-byte and four-byte length forms") {
  struct Case {
    size_t length;
    bool one_byte;
  };
  for (const Case& c : {Case{0, false}, Case{1, true}, Case{127, true}, Case{128, false},
                        Case{70000, false}}) {
    CAPTURE(c.length);
    const std::string text(c.length, 'n');
    FiberOptions options;
    options.set_name(text);
    EXPECT_EQ(options.name(), text);
    if (c.length == 0) {
      EXPECT(options.interned_name() == nullptr);
      continue;
    }
    const unsigned char before = static_cast<unsigned char>(options.interned_name()[-1]);
    if (c.one_byte) {
      EXPECT_EQ(before, c.length);
    } else {
      uint32_t word;
      memcpy(&word, options.interned_name() - sizeof(word), sizeof(word));
      EXPECT_GE(before, 0x80);
      EXPECT_EQ(word, ~static_cast<uint32_t>(c.length));
    }
    // Interning gives the same characters for the same text.
    EXPECT(FiberOptions().set_name(text).interned_name() == options.interned_name());
  }
}

// ---------------------------------------------------------------------------------------------
// Fresh copies of the binary.

testing::ChildResult RunSelf(const char* mode, const char* death, const char* filter) {
  return testing::RunInChild([&] {
    std::string self(4096, '\0');
    const ssize_t n = readlink("/proc/self/exe", self.data(), self.size());
    if (n <= 0) _exit(90);
    self.resize(static_cast<size_t>(n));
    if (mode != nullptr) setenv(kModeVariable, mode, 1);
    if (death != nullptr) setenv(kDeathVariable, death, 1);
    dup2(2, 1);  // the report of the inner run goes where RunInChild looks
    const std::string source = "--source-file=*/fiber_test.cc";
    const char* argv[] = {self.c_str(), source.c_str(), filter, "--no-version", nullptr};
    execv(self.c_str(), const_cast<char* const*>(argv));
    _exit(91);
  });
}

constexpr char kDeathScenario[] = "fatal fibre misuse scenario (exec'd helper)";

TEST_CASE("fatal fibre misuse scenario (exec'd helper)") {
  const char* death = getenv(kDeathVariable);
  if (death == nullptr) return;
  if (strcmp(death, "join-member") == 0) {
    Bundle bundle;
    core::Notification never;
    auto* member = new Fiber(BundleFiberType(), bundle.root(), [&] { never.WaitForNotification(); },
                             FiberOptions());
    member->Join();
  } else if (strcmp(death, "unjoined") == 0) {
    Bundle bundle;
  }
  _exit(0);
}

TEST_CASE("Fatal misuse: joining a member from the creator, freeing an unjoined fibre (exec'd)") {
  if (mode_set) return;
  struct Case {
    const char* mode;
    const char* death;
    const char* expected;
  };
  const Case cases[] = {
      {nullptr, "join-member", "Join() called from non-parent fiber"},
      {"pthread", "join-member", "Join() called from non-parent fiber"},
      {"noncooperative", "join-member", "Join() called from non-parent fiber"},
      {nullptr, "unjoined",
       " attempting to destroy an unjoined Fiber.  (Did you forget to Join() on a child?)"},
  };
  const std::string filter = std::string("--test-case=") + kDeathScenario;
  for (const Case& c : cases) {
    const std::string death = c.death;
    const std::string mode = c.mode == nullptr ? "default" : c.mode;
    CAPTURE(death);
    CAPTURE(mode);
    testing::ChildResult r = RunSelf(c.mode, c.death, filter.c_str());
    EXPECT(r.Aborted());
    EXPECT_NE(r.output.find(c.expected), std::string::npos);
    if (strcmp(c.death, "unjoined") == 0) EXPECT_NE(r.output.find("F 0x"), std::string::npos);
  }
}

TEST_CASE("Every fibre case holds on the pthread domain and on the non-cooperative path (exec'd)") {
  if (mode_set) return;
  const std::string exclude = std::string("--test-case-exclude=*exec'd*");
  for (const std::string mode : {"pthread", "noncooperative"}) {
    CAPTURE(mode);
    testing::ChildResult r = RunSelf(mode.c_str(), nullptr, exclude.c_str());
    EXPECT(r.exited);
    EXPECT_EQ(r.exit_status, 0);
    if (r.exit_status != 0) MESSAGE(r.output);
    EXPECT_NE(r.output.find("Status: SUCCESS!"), std::string::npos);
  }
}

}  // namespace
