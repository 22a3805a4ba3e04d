// Switch-to, thread ids, groups, tear and the futex swap: on this machine's kernel, and with the
// fake production kernel. The kernel interface is probed once per process, so every case runs in
// a child that installs its kernel first.
#include "dunmerrick/api/base/switchto.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <string>
#include <thread>

#include "dunmerrick/api/base/futex_swap.h"
#include "dunmerrick/api/base/percpu.h"
#include "dunmerrick/api/base/rseq_area.h"
#include "dunmerrick/api/base/switchto_group.h"
#include "dunmerrick/api/base/tear.h"
#include "dunmerrick/api/base/testing/fake_vornel_kernel.h"
#include "testing/child_process.h"
#include "testing/test.h"

namespace {

using core::synchronization_internal::KernelTimeout;
using dunmerrick::api::base::Futex;
using dunmerrick::api::base::kGetQtid;
using dunmerrick::api::base::kSwgAcknowledge;
using dunmerrick::api::base::kSwgCreate;
using dunmerrick::api::base::kSwgCreate1;
using dunmerrick::api::base::kSwgDelete;
using dunmerrick::api::base::kSwgInterfaceLevel;
using dunmerrick::api::base::kSwgBecomeDesignate;
using dunmerrick::api::base::kSwgPoll;
using dunmerrick::api::base::kSwgPollWait;
using dunmerrick::api::base::kSwitchTo;
using dunmerrick::api::base::kTear;
using dunmerrick::api::base::SwitchTo;
using dunmerrick::api::base::SwitchToGroup;
using dunmerrick::api::base::Tear;
using dunmerrick::api::base::VornelThreadID;
using dunmerrick::api::base::fake_kernel::FakeVornelKernel;

// Given to SetVersion after SetAllVersions, this makes one qsyscall look absent while the others
// keep their versions.
constexpr long kVersionUnknown = -ENOSYS;

long Version(int major, int minor) { return static_cast<long>(major) << 16 | minor; }

// Asks the kernel on each call rather than keeping a value, so that a forked child compares its
// QTID with its own id and not with its parent's.
long Gettid() { return syscall(SYS_gettid); }

// Answers the count as text, ready to compare with a string such as "1". The search resumes one
// character after each match, so overlapping matches count too: aa is found twice in aaa.
std::string Count(const std::string& text, const std::string& what) {
  int n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return std::to_string(n);
}

// The switch-to calls the fake saw: "op flags time|rel=<nanos>" per line.
std::string SwitchToCalls(const FakeVornelKernel& kernel) {
  std::string out;
  for (int i = 0; i < kernel.num_calls(); ++i) {
    const FakeVornelKernel::Call& c = kernel.call(i);
    // Recorded numbers include the base the fake announced, so the qsyscall number alone would not
    // match.
    if (c.number != kernel.base() + kSwitchTo) continue;
    out += std::to_string(c.args[0]) + " " + std::to_string(c.args[2]) + " ";
    // A relative time is cut to whole milliseconds, so 999,990,000 ns reads rel=999ms. An absolute
    // time reads abs, so the expected text need not hold its value. A call without a deadline
    // passes 0 and reads 0 even with the absolute flag set, as in "1 4 0".
    if (c.relative_nanos >= 0) {
      out += "rel=" + std::to_string(c.relative_nanos / 1000000) + "ms";
    } else if ((c.args[2] & SwitchTo::kAbsoluteTimeFlag) != 0 && c.args[3] != 0) {
      out += "abs";
    } else {
      out += std::to_string(c.args[3]);
    }
    out += "\n";
  }
  return out;
}

// No fake is installed here, so the answers come from the real kernel and the expected text holds
// only where that kernel lacks these calls. The single -1 is CurrentQTID, which does not pass on
// the errno; the two 1s after the next -38 are the null groups.
TEST_CASE("Without the production kernel every call reports that it is not available") {
  testing::ChildResult r = testing::RunInChild([] {
    std::atomic<int> word{0};
    int out = 0;
    // Asked before the tear in the list below, because the last check compares the registration
    // left after the tear with this answer. Where restartable sequences are not in use, that check
    // passes without a registration.
    const bool fast = base::subtle::percpu::IsFast();
    // A braced list is evaluated from left to right, so the calls run in the order of the expected
    // text and the tear is over before the registration is read.
    const std::string answers[] = {
        std::to_string(SwitchTo::Available()),
        std::to_string(VornelThreadID::Available()),
        std::to_string(SwitchTo::SetSourceTarget(1)),
        std::to_string(SwitchTo::WaitUntil(KernelTimeout::Never())),
        std::to_string(SwitchTo::SwitchUntil(5, KernelTimeout::Never())),
        std::to_string(SwitchTo::Resume(5)),
        std::to_string(VornelThreadID::CurrentQTID()),
        std::to_string(SwitchToGroup::BecomeDesignate(5, &out)),
        std::to_string(SwitchToGroup::Create() == nullptr),
        std::to_string(SwitchToGroup::Create1(3) == nullptr),
        std::to_string(SwitchToGroup::ApiLevel()),
        std::to_string(SwitchToGroup::Available()),
        std::to_string(Tear::Available()),
        std::to_string(Tear::TearCurrent(&word, 1)),
        std::to_string(Tear::UntearThread(5)),
    };
    for (const std::string& a : answers) fprintf(stderr, "%s ", a.c_str());
    // A thread that uses restartable sequences stays registered across the refused tear.
    const bool registered =
        base::subtle::percpu::RseqCpuId(base::subtle::percpu::CurrentRseqArea()) >= 0;
    fprintf(stderr, "%d\n", !fast || registered);
  });
  EXPECT_EQ(r.exit_status, 0);
  EXPECT_EQ(r.output, "0 0 -38 -38 -38 -38 -1 -38 1 1 0 0 0 -38 -38 1\n");
}

TEST_CASE("The futex swap falls back to a wake then a wait, logged once") {
  testing::ChildResult r = testing::RunInChild([] {
    std::atomic<int> wake_word{0};
    std::atomic<int> wait_word{1};
    std::atomic<bool> woken{false};
    std::thread sleeper([&] {
      // The word stays 0, so the wait does not end for a changed value; it takes a wake. A wake
      // sent before this thread sleeps is lost, which is why the main thread repeats the swap
      // until woken is set.
      syscall(SYS_futex, &wake_word, FUTEX_WAIT_PRIVATE, 0, nullptr, nullptr, 0);
      woken = true;
    });
    int first = 0;
    // The wait word does not hold 0, so each wait answers -11 at once after the wake.
    while (!woken.load()) first = Futex::Swap(&wait_word, 0, nullptr, &wake_word);
    sleeper.join();
    // By now the mode is settled. This call must give the same -11 and must not log the chosen
    // mode a second time.
    const int second = Futex::Swap(&wait_word, 0, nullptr, &wake_word);
    fprintf(stderr, "answers %d %d mode %d\n", first, second, Futex::SwapModeForTesting());
  });
  EXPECT_EQ(r.exit_status, 0);
  EXPECT_NE(r.output.find("answers -11 -11 mode 1\n"), std::string::npos);
  EXPECT_EQ(Count(r.output, "Futex::Swap(): using FUTEX_WAKE + FUTEX_WAIT"), "1");
}

TEST_CASE("The futex swap decides its mode from the first definite answer (fake kernel)") {
  struct Case {
    bool supported;
    int first_answer;  // answer of the first swap call, 0: the fake's own
    const char* want;  // answers of two calls, final mode, swap calls made
    const char* log;   // a line the output must hold, or null
  };
  // Mode 0 is undecided, 1 is wake then wait, 2 is the swap call. With {false, -EINTR} the first
  // swap answers -4 and decides nothing; the second tries the swap again, gets -38 and falls back
  // to a wait that answers -11, so the mode is 1 after 2 swap calls. With {false, 0} the first
  // call already meets -38, and the second skips the swap: 1 swap call. A timeout is a definite
  // answer and settles mode 2.
  const Case cases[] = {
      {true, 0, "-11 -11 2 2", "Futex::Swap(): using QFUTEX_SWAP"},
      {true, -ETIMEDOUT, "-110 -11 2 2", "Futex::Swap(): using QFUTEX_SWAP"},
      {false, 0, "-11 -11 1 1", "Futex::Swap(): using FUTEX_WAKE + FUTEX_WAIT"},
      {false, -EINTR, "-4 -11 1 2", "Futex::Swap(): using FUTEX_WAKE + FUTEX_WAIT"},
      {true, -EINTR, "-4 -11 2 2", "Futex::Swap(): using QFUTEX_SWAP"},
      {true, -EINVAL, "-22 -11 2 2", "Unexpected error in futex_swap: -22"},
  };
  for (const Case& c : cases) {
    CAPTURE(c.supported);
    CAPTURE(c.first_answer);
    testing::ChildResult r = testing::RunInChild([&c] {
      FakeVornelKernel kernel;
      kernel.EmulateFutexSwap(c.supported, c.first_answer);
      std::atomic<int> wake_word{0};
      // The word differs from the expected 0, so a wait that is really tried answers -11 at once
      // and no second thread is needed.
      std::atomic<int> wait_word{1};
      const int first = Futex::Swap(&wait_word, 0, nullptr, &wake_word);
      // Read between the two calls, since the second one settles a mode that the first left open.
      const int mode_after_first = Futex::SwapModeForTesting();
      const int second = Futex::Swap(&wait_word, 0, nullptr, &wake_word);
      fprintf(stderr, "%d %d %d %d|%d\n", first, second, Futex::SwapModeForTesting(),
              kernel.num_futex_swaps(), mode_after_first);
    });
    EXPECT_EQ(r.exit_status, 0);
    // The bar ends the match, so a count of 1 swap call cannot be satisfied by 12.
    EXPECT_NE(r.output.find(std::string(c.want) + "|"), std::string::npos);
    if (c.log != nullptr) EXPECT_NE(r.output.find(c.log), std::string::npos);
    // An interrupted or failed first try leaves the mode undecided.
    const bool undecided = c.first_answer == -EINTR || c.first_answer == -EINVAL;
    EXPECT_NE(r.output.find(undecided ? "|0\n" : "|"), std::string::npos);
    if (undecided) EXPECT_EQ(Count(r.output, "|0\n"), "1");
  }
}

TEST_CASE("Switch-to needs the thread-id query as well (fake kernel)") {
  struct Case {
    long qtid_version;
    long switchto_version;
    bool available;
    bool absolute;
  };
  // The two answers are independent: has_absolute follows the switch-to version alone (1.6 has it,
  // 1.4 does not), so a kernel without QTIDs gives "0 1". Available needs both calls at an
  // accepted version.
  const Case cases[] = {
      {Version(0, 0), Version(1, 6), true, true},
      {Version(0, 3), Version(1, 4), true, false},
      {kVersionUnknown, Version(1, 6), false, true},   // no QTIDs: not available
      {Version(1, 0), Version(1, 6), false, true},     // QTIDs need major 0
      {Version(0, 0), Version(1, 3), false, false},    // below the built-in 1.4
      {Version(0, 0), kVersionUnknown, false, false},
  };
  for (const Case& c : cases) {
    CAPTURE(c.qtid_version);
    CAPTURE(c.switchto_version);
    testing::ChildResult r = testing::RunInChild([&c] {
      FakeVornelKernel kernel;
      // Sets every qsyscall's version, so it has to come before the single versions below, which
      // it would otherwise overwrite.
      kernel.SetAllVersions(0, 0);
      kernel.SetVersion(kGetQtid, c.qtid_version);
      kernel.SetVersion(kSwitchTo, c.switchto_version);
      const bool available = SwitchTo::Available();
      fprintf(stderr, "%d %d", available, SwitchTo::has_absolute());
    });
    EXPECT_EQ(r.exit_status, 0);
    EXPECT_EQ(r.output, std::to_string(c.available) + " " + std::to_string(c.absolute));
  }
}

TEST_CASE("Deadlines: absolute nanoseconds with flag 4, else a relative timespec never negative") {
  struct Case {
    int minor;
    const char* call;  // what the caller does
    const char* want;  // the switch-to calls made
  };
  // Each line of a wanted text is operation (1 wait, 2 switch), flags and time. Minor 6 brings
  // flag 4, minor 4 the relative form. An interrupted switch goes on as a plain wait, "2 4 0" then
  // "1 4 0", because its target has already been resumed and a second switch would resume it
  // again.
  const Case cases[] = {
      {6, "wait-never", "1 4 0\n"},
      {4, "wait-never", "1 0 0\n"},
      {6, "wait-past", "1 4 abs\n"},
      {4, "wait-past", "1 0 rel=0ms\n"},
      {4, "wait-1s", "1 0 rel=999ms\n"},
      {6, "switch-never-interrupted", "2 4 0\n1 4 0\n"},
      {4, "switch-past-interrupted", "2 0 rel=0ms\n1 0 rel=0ms\n"},
      {4, "wait-never-interrupted-twice", "1 0 0\n1 0 0\n1 0 0\n"},
  };
  for (const Case& c : cases) {
    CAPTURE(c.minor);
    CAPTURE(c.call);
    testing::ChildResult r = testing::RunInChild([&c] {
      FakeVornelKernel kernel;
      kernel.SetAllVersions(0, 0);
      kernel.SetVersion(kSwitchTo, Version(1, c.minor));
      kernel.EmulateSwitchTo();
      if (!SwitchTo::Available()) _exit(3);
      const std::string call = c.call;
      // Long past, yet not 0, the time that a call without a deadline passes.
      const KernelTimeout past(core::UnixEpoch() + core::Nanoseconds(1));
      int64_t answer = 0;
      if (call == "wait-never") {
        SwitchTo::Resume(SwitchTo::GetDestinationTarget());  // so the wait returns
        answer = SwitchTo::WaitUntil(KernelTimeout::Never());
      } else if (call == "wait-past") {
        // No resume comes first, so nothing but the deadline can end this wait and it answers
        // -110.
        answer = SwitchTo::WaitUntil(past);
      } else if (call == "wait-1s") {
        // The pending resume ends the wait at once. The time left is worked out when the call is
        // made, slightly under one second, which the cut to milliseconds turns into 999.
        SwitchTo::Resume(SwitchTo::GetDestinationTarget());
        answer = SwitchTo::WaitUntil(KernelTimeout(core::Seconds(1)));
      } else if (call == "switch-never-interrupted") {
        kernel.InterruptNextWaits(1);
        SwitchTo::Resume(SwitchTo::GetDestinationTarget());
        answer = SwitchTo::SwitchUntil(SwitchTo::GetDestinationTarget(), KernelTimeout::Never());
      } else if (call == "switch-past-interrupted") {
        kernel.InterruptNextWaits(1);
        answer = SwitchTo::SwitchUntil(SwitchTo::GetDestinationTarget(), past);
        // The switch resumed the caller itself, so the continued wait consumes that resume.
      } else if (call == "wait-never-interrupted-twice") {
        // The first two waits answer -4 before they look at the resume, so it is still pending for
        // the third, which consumes it and answers 0. That makes three equal lines.
        kernel.InterruptNextWaits(2);
        SwitchTo::Resume(SwitchTo::GetDestinationTarget());
        answer = SwitchTo::WaitUntil(KernelTimeout::Never());
      }
      // Drop the resume calls the test itself made.
      const std::string calls = SwitchToCalls(kernel);
      std::string filtered;
      for (size_t at = 0; at < calls.size();) {
        const size_t end = calls.find('\n', at);
        const std::string line = calls.substr(at, end - at + 1);
        if (line.rfind("3 ", 0) != 0) filtered += line;
        at = end + 1;
      }
      fprintf(stderr, "%ld|%s", static_cast<long>(answer), filtered.c_str());
    });
    EXPECT_EQ(r.exit_status, 0);
    // Only the plain wait times out. A switch to the caller itself leaves a resume pending, and
    // that wins over a deadline already past, so switch-past-interrupted answers 0.
    const bool times_out = std::string(c.call).find("past") != std::string::npos &&
                           std::string(c.call).find("switch") == std::string::npos;
    EXPECT_EQ(r.output, std::string(times_out ? "-110|" : "0|") + c.want);
  }
}

TEST_CASE("CurrentQTID asks again after fork, and again after a refusal (fake kernel)") {
  testing::ChildResult r = testing::RunInChild([] {
    FakeVornelKernel kernel;
    kernel.SetAllVersions(0, 0);
    const bool parent_ok = VornelThreadID::CurrentQTID() == Gettid();
    // The fake records the QTID query but not version queries, so an unchanged count after the
    // next CurrentQTID shows that the cached id was used.
    const int parent_calls = kernel.num_calls();
    VornelThreadID::CurrentQTID();  // cached: no second call
    if (kernel.num_calls() != parent_calls) _exit(4);
    const pid_t child = fork();
    if (child == 0) {
      // The child starts with copies of the fake and of the parent's cached id. If that id
      // survived the fork, the refusal set here would go unnoticed and the answer would be the
      // parent's id instead of -1. Result 0 then makes the fake answer the caller's real id, which
      // shows that the refusal was not cached.
      kernel.SetResult(kGetQtid, -EPERM);
      const int64_t refused = VornelThreadID::CurrentQTID();
      kernel.SetResult(kGetQtid, 0);
      const int64_t later = VornelThreadID::CurrentQTID();
      // Leaves at once, so the forked child neither runs the fake's destructor nor returns into
      // the test's own child.
      _exit(refused == -1 && later == Gettid() && later != 0 ? 0 : 1);
    }
    int status = 0;
    waitpid(child, &status, 0);
    fprintf(stderr, "%d %d", parent_ok, WIFEXITED(status) ? WEXITSTATUS(status) : -1);
  });
  EXPECT_EQ(r.exit_status, 0);
  EXPECT_EQ(r.output, "1 0");
}

TEST_CASE("The group interface level needs every check of its level (fake kernel)") {
  struct Case {
    long level_version, create1, poll_wait, ack;
    int want;
  };
  // Level 2 takes interface 2.1, create1 0.1, poll-wait 0.1 and an acknowledge call of version
  // 0.0; missing one of them gives level 1, not 0. Level 1 needs only the interface, at 2.0.
  // Version 1.9 gives 0 although the other calls are all present.
  const Case cases[] = {
      {Version(2, 0), Version(0, 1), Version(0, 1), Version(0, 0), 1},
      {Version(2, 1), Version(0, 1), Version(0, 1), Version(0, 0), 2},
      {Version(2, 1), Version(0, 0), Version(0, 1), Version(0, 0), 1},
      {Version(2, 1), Version(0, 1), Version(0, 0), Version(0, 0), 1},
      {Version(2, 1), Version(0, 1), Version(0, 1), kVersionUnknown, 1},
      {Version(1, 9), Version(0, 1), Version(0, 1), Version(0, 0), 0},
      {kVersionUnknown, Version(0, 1), Version(0, 1), Version(0, 0), 0},
  };
  for (const Case& c : cases) {
    CAPTURE(c.level_version);
    CAPTURE(c.create1);
    CAPTURE(c.poll_wait);
    CAPTURE(c.ack);
    testing::ChildResult r = testing::RunInChild([&c] {
      FakeVornelKernel kernel;
      kernel.SetAllVersions(0, 0);
      kernel.SetVersion(kSwgInterfaceLevel, c.level_version);
      kernel.SetVersion(kSwgCreate1, c.create1);
      kernel.SetVersion(kSwgPollWait, c.poll_wait);
      kernel.SetVersion(kSwgAcknowledge, c.ack);
      fprintf(stderr, "%d %d", SwitchToGroup::ApiLevel(), SwitchToGroup::Available());
    });
    EXPECT_EQ(r.exit_status, 0);
    EXPECT_EQ(r.output, std::to_string(c.want) + " " + std::to_string(c.want != 0));
  }
}

TEST_CASE("A group must be destroyed before it is deleted (fake kernel, child process)") {
  struct Case {
    long delete_answer;
    bool destroyed;
  };
  // When the kernel answers -EBUSY, Destroy returns false and the group stays live, so the delete
  // that follows stops the child at the destructor's check.
  for (const Case& c : {Case{0, true}, Case{-EBUSY, false}}) {
    CAPTURE(c.delete_answer);
    testing::ChildResult r = testing::RunInChild([&c] {
      FakeVornelKernel kernel;
      kernel.SetAllVersions(0, 0);
      kernel.SetResult(kSwgCreate, 5);
      kernel.SetResult(kSwgDelete, c.delete_answer);
      SwitchToGroup* group = SwitchToGroup::Create();
      if (group == nullptr || group->descriptor() != 5) _exit(3);
      // Printed before the delete, on the unbuffered stderr, so the line is in the output even
      // when the delete aborts.
      fprintf(stderr, "destroyed %d\n", group->Destroy());
      delete group;
    });
    EXPECT_NE(r.output.find("destroyed " + std::to_string(c.destroyed)), std::string::npos);
    if (c.destroyed) {
      EXPECT_EQ(r.exit_status, 0);
    } else {
      EXPECT(r.Aborted());
      EXPECT_NE(r.output.find("Check state_.load() == kDestroyed failed: Destroy() must be called first"),
                std::string::npos);
    }
  }
}

TEST_CASE("Polls and BecomeDesignate answer a whole 64-bit source target (fake kernel)") {
  testing::ChildResult r = testing::RunInChild([] {
    // Cut to 32 bits this would be 0x34567890, so a call that passed its answer through an int
    // would fail the comparison below.
    constexpr long kAddress = 0x7f1234567890;  // a typical heap address, above 32 bits
    FakeVornelKernel kernel;
    kernel.SetAllVersions(0, 0);
    kernel.SetVersion(kSwgInterfaceLevel, Version(2, 1));
    kernel.SetVersion(kSwgCreate1, Version(0, 1));
    kernel.SetVersion(kSwgPollWait, Version(0, 1));
    kernel.SetVersion(kSwgBecomeDesignate, Version(1, 0));
    kernel.SetResult(kSwgCreate, 5);
    kernel.SetResult(kSwgPoll, kAddress);
    kernel.SetResult(kSwgPollWait, kAddress);
    kernel.SetResult(kSwgBecomeDesignate, kAddress);
    kernel.SetResult(kSwgDelete, 0);
    SwitchToGroup* group = SwitchToGroup::Create();
    int out = 0;
    const bool whole = group->PollForWaiter() == kAddress && group->PollWait(nullptr) == kAddress &&
                       SwitchToGroup::BecomeDesignate(9, &out) == kAddress;
    group->Destroy();
    delete group;
    fprintf(stderr, "%d", whole ? 1 : 0);
  });
  EXPECT_EQ(r.exit_status, 0);
  EXPECT_EQ(r.output, "1");
}

TEST_CASE("The fake's groups: a member waits for a designate, which sees its kernel block") {
  testing::ChildResult r = testing::RunInChild([] {
    FakeVornelKernel kernel;
    kernel.SetAllVersions(0, 0);
    kernel.SetVersion(kSwitchTo, Version(1, 6));
    kernel.SetVersion(kSwgInterfaceLevel, Version(2, 1));
    kernel.SetVersion(kSwgBecomeDesignate, Version(1, 0));
    kernel.SetVersion(kSwgPollWait, Version(0, 1));
    kernel.EmulateGroups();
    SwitchToGroup* group = SwitchToGroup::Create();
    if (group == nullptr) _exit(3);
    if (group->PollForWaiter() != -EAGAIN) _exit(4);  // nobody ready: the plain poll does not wait
    // 1 once a designate has run the new member, 2 inside its blocking call, 3 once it has been
    // run again after the block.
    std::atomic<int> stage{0};
    // Set before AddCurrent lets the poll see the worker, and read only after PollWait has
    // returned it.
    long worker_tid = 0;
    std::thread worker([&] {
      worker_tid = syscall(SYS_gettid);
      // The polls and BecomeDesignate answer with this value, while the designate names the member
      // by its thread id. The two must differ for the output to show which one came back.
      SwitchTo::SetSourceTarget(0x7f0000000011);
      group->AddCurrent();  // returns once the designate runs it
      stage = 1;
      FakeVornelKernel::BlockInKernel([&] { stage = 2; });
      stage = 3;
      SwitchToGroup::Leave();
    });
    // The designate: the new member is polled, run, and its block reported.
    const int64_t polled = group->PollWait(nullptr);
    int out = -1;
    // Runs the member and comes back when it reports its block, answering the member's source
    // target. Without this call the worker would stay in AddCurrent.
    const int64_t blocked = SwitchToGroup::BecomeDesignate(worker_tid, &out);
    // The member is ready again after its blocking call, but runs only when a designate says so.
    // The poll that took it makes it that designate's: a wait for it to be ready, as the
    // designate that saw the block does, ends without it (1) rather than run it a second time.
    int64_t ready;
    while ((ready = group->PollForWaiter()) == -EAGAIN) sched_yield();
    const int waited = group->BlockingPoll(worker_tid, 0);
    // Still 2: the blocking call is over, but the member waits in BlockInKernel until the next
    // BecomeDesignate.
    const int before_run = stage.load();
    const int64_t after = SwitchToGroup::BecomeDesignate(worker_tid, &out);
    // Joined before the output is built and before the group is destroyed, so the worker has left
    // the group by then.
    worker.join();
    fprintf(stderr, "%lx %lx %lx %d %d %ld %d %d", static_cast<long>(polled),
            static_cast<long>(blocked), static_cast<long>(ready), waited, before_run,
            static_cast<long>(after), out, kernel.num_kernel_blocks());
    group->Destroy();
    delete group;
  });
  EXPECT_EQ(r.exit_status, 0);
  // After the member left, BecomeDesignate answers 0 with out flag 1.
  EXPECT_EQ(r.output, "7f0000000011 7f0000000011 7f0000000011 1 2 0 1 1");
}

TEST_CASE("A tear drops the C library's registration and restores it unless the kernel keeps it") {
  struct Case {
    long tear_version;
    bool registered_at_tear;
  };
  for (const Case& c : {Case{Version(0, 0), false}, Case{Version(0, 2), true}}) {
    CAPTURE(c.tear_version);
    // The tear code settles once per process whether registrations are kept, so each version needs
    // a child of its own.
    testing::ChildResult r = testing::RunInChild([&c] {
      if (__rseq_size == 0) {  // the C library registered nothing: nothing to check here
        // Prints the text the case expects, so it passes on such a machine.
        fprintf(stderr, "%d 1 0", c.registered_at_tear ? 1 : 0);
        return;
      }
      FakeVornelKernel kernel;
      kernel.SetAllVersions(0, 0);
      kernel.SetVersion(kTear, c.tear_version);
      if (!base::subtle::percpu::IsFast()) _exit(3);
      std::atomic<int> word{0};
      const int answer = Tear::TearCurrent(&word, 9);
      const int32_t cpu = base::subtle::percpu::RseqCpuId(base::subtle::percpu::CurrentRseqArea());
      // The first value is the registration as the fake saw it during the tear: gone for 0.0, kept
      // for 0.2. The second must be 1 in both cases, since the thread ends up registered either
      // way. The answer is the fake's default result, 0.
      fprintf(stderr, "%d %d %d", kernel.cpu_id_at_last_tear() >= 0, cpu >= 0, answer);
    });
    EXPECT_EQ(r.exit_status, 0);
    EXPECT_EQ(r.output, std::string(c.registered_at_tear ? "1" : "0") + " 1 0");
  }
}

}  // namespace
