// What a new thread sets up before Run (alternate signal stack, I/O priority, CPU group) and what
// Join tells the core library while it waits.
#include <signal.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <limits>
#include <string>
#include <thread>

#include "base/signal_handler_install.h"
#include "base/signal_stack.h"
#include "core/base/internal/sysinfo.h"
#include "core/synchronization/internal/per_thread_sem.h"
#include "testing/child_process.h"
#include "testing/files.h"
#include "testing/log_records.h"
#include "testing/refused_calls.h"
#include "testing/test.h"
#include "thread/cpu_subcontainer.h"
#include "thread/io_priority.h"
#include "thread/scheduling/testing/test_domain.h"
#include "thread/thread.h"

namespace {

// Runs a callable as the thread's body. The tests capture locals by reference, so they join the
// thread before reading what it wrote and before those locals go away.
class SetupThread : public Thread {
 public:
  template <typename F>
  SetupThread(const thread::Options& options, F f) : Thread(options, "setup"), fn_(std::move(f)) {}

 protected:
  void Run() override { fn_(); }

 private:
  thread::Callable fn_;
};

constexpr uint64_t kAltStackMarker = 0x5eed'a17c'57ac'4b1dULL;

thread::Options Joinable() { return thread::Options().set_joinable(true); }

TEST_CASE("A thread gets an alternate signal stack when asked for, unmapped at its exit") {
  for (bool use : {false, true}) {
    CAPTURE(use);
    // Set before Start, since the stack is arranged before Run. It goes back to true ahead of the
    // checks, so the early continue cannot leave it off for later tests.
    core::SetFlag(&FLAGS_use_alternate_stack_for_signal_handlers, use);
    stack_t seen{};
    SetupThread t(Joinable(), [&] {
      // sigaltstack reports the calling thread's stack, so the question must be asked inside the
      // thread.
      sigaltstack(nullptr, &seen);
      if (use && seen.ss_sp != nullptr && (seen.ss_flags & SS_DISABLE) == 0) {
        memcpy(seen.ss_sp, &kAltStackMarker, sizeof(kAltStackMarker));
      }
    });
    t.Start();
    t.Join();
    core::SetFlag(&FLAGS_use_alternate_stack_for_signal_handlers, true);
    if (!use) {
#if !defined(__SANITIZE_ADDRESS__)  // AddressSanitizer gives every thread a stack of its own
      EXPECT((seen.ss_flags & SS_DISABLE) != 0);
#endif
      continue;
    }
    EXPECT_EQ(seen.ss_flags & SS_DISABLE, 0);
    EXPECT_EQ(seen.ss_size, GetRequiredAlternateSignalStackSize());
    EXPECT_EQ(seen.ss_size % static_cast<size_t>(sysconf(_SC_PAGESIZE)), 0u);
    EXPECT_GE(seen.ss_size, 65536u);
    // Gone with the thread: msync of an unmapped range fails with ENOMEM. Another mapping of
    // the process may have taken the range at once; then it no longer holds what the thread
    // wrote into its signal stack.
    if (msync(seen.ss_sp, seen.ss_size, MS_ASYNC) == 0) {
      // Reads through the kernel instead of a pointer: if the other mapping disappears meanwhile,
      // the call returns an error where a direct read would crash the test.
      uint64_t now = 0;
      iovec local{&now, sizeof(now)};
      iovec remote{seen.ss_sp, sizeof(now)};
      const ssize_t n = process_vm_readv(getpid(), &local, 1, &remote, 1, 0);
      EXPECT(!(n == static_cast<ssize_t>(sizeof(now)) && now == kAltStackMarker));
    } else {
      EXPECT_EQ(errno, ENOMEM);
    }
  }
}

TEST_CASE("Where the kernel refuses sigaltstack, threads start on their own stack, said once "
          "(child)") {
  // A system-call filter may refuse sigaltstack: the first thread's start ended the process
  // with "sigaltstack: Operation not permitted".
#if defined(__SANITIZE_ADDRESS__)
  MESSAGE("skipped: AddressSanitizer gives every thread an alternate stack of its own");
#elif defined(__SANITIZE_THREAD__)
  MESSAGE("skipped: ThreadSanitizer does not support threads in a forked child");
#else
  // Each error gets its own child, because the refusal must not reach the test process and the
  // warning comes once per process: a second round in the same child would find none.
  for (const int err : {EPERM, ENOSYS}) {
    CAPTURE(err);
    const testing::ChildResult r = testing::RunInChild([err] {
      core::SetFlag(&FLAGS_use_alternate_stack_for_signal_handlers, true);
      // A separate exit status, so a child that could not set up the refusal fails the status
      // check below and is not mistaken for a pass.
      if (!testing::RefuseSystemCalls({SYS_sigaltstack}, err)) _exit(3);
      testing::LogRecords records({"signal_stack.cc"});
      std::atomic<int> ran{0};
      // Two threads, so the counts below can tell one warning per process from one per thread, and
      // show that both threads still ran.
      for (int i = 0; i < 2; ++i) {
        SetupThread t(Joinable(), [&] { ran.fetch_add(1); });
        t.Start();
        t.Join();
      }
      // The verdict goes after "> ", apart from the log's own copy of the record.
      fprintf(stderr, "> ran %d\n", ran.load());
      for (const std::string& line : records.Take()) fprintf(stderr, "> %s\n", line.c_str());
    });
    CAPTURE(r.output);
    REQUIRE(r.exited);
    EXPECT_EQ(r.exit_status, 0);
    EXPECT_EQ(testing::CountOccurrences(r.output, "> ran 2\n"), 1u);
    EXPECT_EQ(testing::CountOccurrences(r.output, "> W sigaltstack failed: "), 1u);
    // The count before allows one warning in all; this one requires that same warning to carry the
    // refused call's error text and number.
    EXPECT_EQ(testing::CountOccurrences(r.output, std::string("> W sigaltstack failed: ") +
                                                      strerror(err) + " [" +
                                                      std::to_string(err) + "]; "),
              1u);
  }
#endif
}

TEST_CASE("SetIOPriority rejects out-of-range levels and classes and sets valid ones") {
  struct Case {
    int io_class;
    int level;
    bool ok;
  } cases[] = {{2, 8, false}, {2, -1, false}, {4, 0, false}, {-1, 0, false}, {2, 4, true},
               {3, 0, true}};
  for (const Case& c : cases) {
    CAPTURE(c.io_class);
    CAPTURE(c.level);
    int got = -1;
    bool answered = false;
    // The change is made on a short-lived thread and ends with it, so the test thread keeps its
    // own I/O priority.
    std::thread t([&] {
      const pid_t tid = core::base_internal::GetTID();
      answered = util::SetIOPriority(tid, static_cast<util::IOPriorityClass>(c.io_class), c.level);
      got = static_cast<int>(syscall(SYS_ioprio_get, 1, tid));
    });
    t.join();
    EXPECT_EQ(answered, c.ok);
    // The class sits above the 13 bits of the level: class 2 with level 4 reads back as 2 * 8192 +
    // 4 = 16388. After a refusal the value is not compared.
    if (c.ok) EXPECT_EQ(got, c.level + (c.io_class << 13));
  }
}

// The priority is read as the first act of Run, with 0 naming the calling thread, so a value set
// later than that would be missed.
TEST_CASE("A thread's options set its I/O priority before Run") {
  int got = -1;
  SetupThread t(Joinable().set_io_priority(2, 4),
             [&] { got = static_cast<int>(syscall(SYS_ioprio_get, 1, 0)); });
  t.Start();
  t.Join();
  EXPECT_EQ(got, 16388);
}

TEST_CASE("CPU sub-containers: none when off, realtime or unknown policy; a thread joins one") {
  EXPECT(thread::CpuSubContainer::Create(thread::Options(), "pool") == nullptr);
  // Turned on so that the next two null results come from the policy, not from the flag. The first
  // call above covers the flag being off.
  core::SetFlag(&FLAGS_use_thread_subcontainers, true);
  EXPECT(thread::CpuSubContainer::Create(thread::Options().set_policy(thread::kRealtime), "p") ==
         nullptr);
  EXPECT(thread::CpuSubContainer::Create(
             thread::Options().set_policy(static_cast<thread::SchedPolicy>(7)), "p") == nullptr);
  core::SetFlag(&FLAGS_use_thread_subcontainers, false);

  char dir[] = "/tmp/cpu_groupXXXXXX";
  // mkdtemp writes the final name into dir, which is why that is an array and not a literal. The
  // closing slash is needed, as file names are appended directly to the path.
  const std::string path = std::string(mkdtemp(dir)) + "/";
  { std::ofstream(path + "tasks"); }
  thread::CpuSubContainer group(path);
  pid_t tid = 0;
  SetupThread t(Joinable(), [&] { tid = core::base_internal::GetTID(); });
  // Must precede Start: the thread joins its group while starting. The flag is off again by now,
  // so a group given directly does not depend on it.
  t.SetInitialCpuSubContainer(&group);
  t.Start();
  t.Join();
  std::ifstream tasks(path + "tasks");
  std::string line;
  std::getline(tasks, line);
  EXPECT_EQ(line, std::to_string(tid));
  // With no such directory the thread cannot be registered, and the failure is reported as false
  // instead of ending the process.
  thread::CpuSubContainer missing("/nonexistent/group/");
  EXPECT(!missing.RegisterThread());
  EXPECT_EQ(system(("rm -rf " + path).c_str()), 0);
}

TEST_CASE("Join counts its caller as blocked while it waits") {
  std::atomic<int> blocked{0};
  // The counter belongs to the calling thread and is about to point at a local, so the old one is
  // put back before that local goes away.
  auto* saved = core::synchronization_internal::PerThreadSem::GetThreadBlockedCounter();
  core::synchronization_internal::PerThreadSem::SetThreadBlockedCounter(&blocked);
  bool seen = false;
  // The joined thread ends only once it sees its joiner counted (or after ten seconds).
  SetupThread t(Joinable(), [&] {
    // The deadline turns a missing count into a failed check instead of a test that hangs in Join.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!(seen = blocked.load() == 1) && std::chrono::steady_clock::now() < deadline) {
      usleep(1000);
    }
  });
  t.Start();
  t.Join();
  core::synchronization_internal::PerThreadSem::SetThreadBlockedCounter(saved);
  EXPECT(seen);
  // The count must also be taken back when Join returns; a leftover 1 would make a running thread
  // look blocked.
  EXPECT_EQ(blocked.load(), 0);
}

TEST_CASE("Join on a thread bound to a scheduling domain is a blocking region of the domain") {
  base::scheduling::testing::TestDomain domain;
  domain.BindCurrentThread();
  // Starts at the maximum so that the thread keeps waiting until the real count is stored. With 0,
  // a region begun before Join could end the wait too early.
  std::atomic<int> starts_before_join{std::numeric_limits<int>::max()};
  int starts_seen = -1;
  // The joined thread ends only once its joiner's region has begun (or after ten seconds).
  SetupThread t(Joinable(), [&] {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (domain.region_starts() <= starts_before_join.load() &&
           std::chrono::steady_clock::now() < deadline) {
      usleep(1000);
    }
    starts_seen = domain.region_starts();
  });
  t.Start();
  // Taken after Start, so regions that Start itself may open are not credited to Join. From here
  // one more start is expected, the one Join makes.
  starts_before_join = domain.region_starts();
  t.Join();
  domain.UnbindCurrentThread();
  EXPECT_EQ(starts_seen, starts_before_join.load() + 1);
  // Each region that was begun must also be finished, or the domain would go on treating this
  // thread as blocked.
  EXPECT_EQ(domain.region_finishes(), domain.region_starts());
}

}  // namespace
