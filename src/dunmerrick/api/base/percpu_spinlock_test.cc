#include "dunmerrick/api/base/percpu_spinlock.h"

#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "dunmerrick/api/base/percpu.h"
#include "core/base/internal/create_thread_identity.h"
#include "core/base/internal/sysinfo.h"
#include "core/base/internal/thread_identity.h"
#include "testing/child_process.h"
#include "testing/test.h"

namespace {

namespace percpu = ::base::subtle::percpu;
using percpu::PerCpuSpinLock;

bool Allowed(int cpu) {
  cpu_set_t set;
  return sched_getaffinity(0, sizeof(set), &set) == 0 && cpu < CPU_SETSIZE &&
         CPU_ISSET(cpu, &set);
}

bool PinTo(int cpu) {
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(cpu, &set);
  return sched_setaffinity(0, sizeof(set), &set) == 0;
}

// Restores the calling thread's affinity when it goes out of scope.
class AffinityRestorer {
 public:
  AffinityRestorer() { sched_getaffinity(0, sizeof(old_), &old_); }
  ~AffinityRestorer() { sched_setaffinity(0, sizeof(old_), &old_); }

 private:
  cpu_set_t old_;
};

// How a racing thread takes the lock: the word of the CPU it is pinned to, or of `target`.
enum class How { kLockCurrent, kLockOnTarget };

struct Racer {
  int pinned_cpu;
  How how;
};

// Two threads lock the word of CPU `target` over and over for a while, each entering a critical
// section that a second holder would notice: the number of times two threads held it at once,
// plus any increment of the shared count that was lost. -1 when a CPU is not available.
int64_t RaceTwoHolders(int target, Racer a, Racer b) {
  if (!Allowed(a.pinned_cpu) || !Allowed(b.pinned_cpu) || !Allowed(target)) return -1;
  PerCpuSpinLock lock(percpu::AllocHandle(), /*cooperative=*/false);
  std::atomic<int> inside{0};
  std::atomic<int64_t> violations{0};
  std::atomic<int64_t> count{0};
  std::atomic<int64_t> entries{0};
  std::atomic<bool> stop{false};
  auto run = [&](Racer r) {
    if (!PinTo(r.pinned_cpu)) {
      violations.fetch_add(1000000);
      return;
    }
    while (!stop.load(std::memory_order_relaxed)) {
      int cpu = target;
      if (r.how == How::kLockCurrent) {
        cpu = lock.Lock();
        if (cpu != target) violations.fetch_add(1);  // pinned: must be the target's word
      } else {
        lock.LockOn(target);
      }
      if (inside.exchange(1) != 0) violations.fetch_add(1);
      // A read-modify-write spread out in time: two holders lose increments.
      const int64_t seen = count.load(std::memory_order_relaxed);
      __asm__ __volatile__("pause");
      count.store(seen + 1, std::memory_order_relaxed);
      entries.fetch_add(1, std::memory_order_relaxed);
      inside.store(0);
      lock.UnlockOn(cpu);
    }
  };
  std::thread first(run, a);
  std::thread second(run, b);
  usleep(500 * 1000);
  stop.store(true);
  first.join();
  second.join();
  return violations.load() + (entries.load() - count.load());
}

struct RaceCase {
  const char* name;
  int target;
  Racer a, b;
};
const RaceCase kRaceCases[] = {
    {"Lock by two threads on one CPU", 1, {1, How::kLockCurrent}, {1, How::kLockCurrent}},
    {"Lock on the CPU against LockOn from another", 1, {1, How::kLockCurrent},
     {0, How::kLockOnTarget}},
    {"LockOn from two other CPUs", 1, {0, How::kLockOnTarget}, {2, How::kLockOnTarget}},
    {"LockOn from the CPU itself against Lock there", 1, {1, How::kLockOnTarget},
     {1, How::kLockCurrent}},
};

void RunRaceTable() {
  for (const RaceCase& c : kRaceCases) {
    CAPTURE(c.name);
    const int64_t bad = RaceTwoHolders(c.target, c.a, c.b);
    if (bad < 0) {
      MESSAGE("skipped: needs CPUs 0 to 2");
      continue;
    }
    EXPECT_EQ(bad, 0);
  }
}

TEST_CASE("PerCpuSpinLock never admits two holders of one CPU's word") { RunRaceTable(); }

TEST_CASE("Lock words hold the owner and the guard bit") {
  core::synchronization_internal::CreateThreadIdentity();  // so that the guard is taken
  const int depth_before =
      core::base_internal::CurrentThreadIdentityIfPresent()->scheduling_disabled_depth;
  struct Case {
    bool cooperative;
    bool lock_on;
  };
  for (const Case& c : {Case{false, false}, Case{true, false}, Case{false, true}, Case{true, true}}) {
    CAPTURE(c.cooperative);
    CAPTURE(c.lock_on);
    PerCpuSpinLock lock(percpu::AllocHandle(), c.cooperative);
    const int64_t owner = c.lock_on ? core::base_internal::GetTID() : 1;
    int cpu = 0;
    if (c.lock_on) {
      lock.LockOn(cpu);
    } else {
      cpu = lock.Lock();
    }
    EXPECT_EQ(lock.WordForTesting(cpu), owner << 32 | (c.cooperative ? 0 : 1));
    EXPECT_EQ(core::base_internal::CurrentThreadIdentityIfPresent()->scheduling_disabled_depth,
              depth_before + (c.cooperative ? 0 : 1));
    lock.UnlockOn(cpu);
    EXPECT_EQ(lock.WordForTesting(cpu), 0);
    EXPECT_EQ(core::base_internal::CurrentThreadIdentityIfPresent()->scheduling_disabled_depth,
              depth_before);
  }
}

// The compare-and-swap forms agree: on `here`, asking for `cpu`.
struct SwapCase {
  int cpu;          // the CPU asked for
  long value;       // *p before
  long expected;
  bool with_check;
  long check;       // *check
  int want;         // result; kHere stands for the CPU the thread runs on
  bool stored;
};
constexpr int kHere = 5;
constexpr int kOther = 3;
const SwapCase kSwapCases[] = {
    {kOther, 10, 10, false, 0, kHere, false},  // another CPU: its number, nothing stored
    {kHere, 10, 10, false, 0, kHere, true},
    {kHere, 11, 10, false, 0, -1, false},
    {kHere, 10, 10, true, 7, kHere, true},
    {kHere, 10, 10, true, 8, -1, false},  // the check word differs
    {kOther, 10, 10, true, 8, kHere, false},
};

TEST_CASE("CompareAndSwapCheck and the restartable compare-and-swap answer the CPU they ran on") {
  if (!Allowed(kHere) || !Allowed(kOther)) {
    MESSAGE("skipped: needs CPUs 3 and 5");
    return;
  }
  AffinityRestorer restore;
  REQUIRE(PinTo(kHere));
  for (const SwapCase& c : kSwapCases) {
    CAPTURE(c.cpu);
    CAPTURE(c.value);
    CAPTURE(c.check);
    for (int form = 0; form < 3; ++form) {
      CAPTURE(form);
      if (form == 2 && c.with_check) continue;  // the stand-alone function has no check
      std::atomic<long> p{c.value};
      std::atomic<long> check{c.check};
      std::atomic<long>* check_ptr = c.with_check ? &check : nullptr;
      int got;
      if (form == 0) {
        got = percpu::CompareAndSwapCheckSlow(c.cpu, &p, c.expected, 99, check_ptr, 7);
      } else if (form == 1) {
        got = percpu::CompareAndSwapCheck(c.cpu, &p, c.expected, 99, check_ptr, 7);
      } else {
        REQUIRE(percpu::IsFast());
        got = RseqFunction_PerCpuCmpxchg64(percpu::CurrentRseqArea(), c.cpu,
                                           reinterpret_cast<int64_t*>(&p), c.expected, 99);
      }
      EXPECT_EQ(got, c.want);
      EXPECT_EQ(p.load(), c.stored ? 99 : c.value);
    }
  }
}

TEST_CASE("CompareAndSwapCheckSlow answers the locked CPU while another is asked for") {
  // The slow form locks the word of the CPU it runs on: pinned to 5 and asked for 3, it answers
  // 5, and the word of 5 is free again afterwards (a second call does not wait).
  if (!Allowed(kHere) || !Allowed(kOther)) {
    MESSAGE("skipped: needs CPUs 3 and 5");
    return;
  }
  AffinityRestorer restore;
  REQUIRE(PinTo(kHere));
  std::atomic<long> p{1};
  EXPECT_EQ(percpu::CompareAndSwapCheckSlow(kOther, &p, 1, 2, nullptr, 0), kHere);
  EXPECT_EQ(percpu::CompareAndSwapCheckSlow(kHere, &p, 1, 2, nullptr, 0), kHere);
  EXPECT_EQ(p.load(), 2);
}

TEST_CASE("The slow-mode fence in a fast-mode process dies with !IsFast() (child)") {
  for (int which = 0; which < 2; ++which) {
    CAPTURE(which);
    testing::ChildResult r = testing::RunInChild([which] {
      if (!percpu::IsFast()) _exit(3);
      if (which == 0) {
        percpu::percpu_internal::FenceFallback();
      } else {
        percpu::percpu_internal::FenceCpuFallback(0);
      }
    });
    EXPECT(r.Aborted());
    EXPECT_NE(r.output.find("Check !IsFast() failed: should never call this in Fast mode, we "
                            "can't do cross cpu locks with RSEQ"),
              std::string::npos);
  }
}

TEST_CASE("Fast-mode fences return, also for a CPU that does not exist") {
  REQUIRE(percpu::IsFast());
  percpu::percpu_internal::FenceUnsafe();
  percpu::percpu_internal::FenceCpuUnsafe(0);
  percpu::percpu_internal::FenceCpuUnsafe(4096);
}

TEST_CASE("SlowFence visits the chosen CPUs and restores the thread's affinity") {
  if (!Allowed(0) || !Allowed(1)) {
    MESSAGE("skipped: needs CPUs 0 and 1");
    return;
  }
  AffinityRestorer restore;
  cpu_set_t two;
  CPU_ZERO(&two);
  CPU_SET(0, &two);
  CPU_SET(1, &two);
  REQUIRE_EQ(sched_setaffinity(0, sizeof(two), &two), 0);
  cpu_set_t chosen;
  CPU_ZERO(&chosen);
  CPU_SET(1, &chosen);
  CPU_SET(2000, &chosen);  // beyond the set's reach in spirit: skipped
  for (const cpu_set_t* cpus : {static_cast<const cpu_set_t*>(&chosen),
                                static_cast<const cpu_set_t*>(nullptr)}) {
    dunmerrick::api::base::RestartableSequences::SlowFence(cpus);
    cpu_set_t now;
    REQUIRE_EQ(sched_getaffinity(0, sizeof(now), &now), 0);
    EXPECT(CPU_EQUAL(&now, &two));
  }
}

// Slow mode, in a freshly executed copy of this binary (the mode is decided once per process).
TEST_CASE("slow-mode locks (exec'd helper)") {
  if (getenv("PERCPU_SPINLOCK_TEST_HELPER") == nullptr) return;
  REQUIRE_EQ(percpu::PerCpuState(), 0);
  REQUIRE_FALSE(percpu::IsFast());
  RunRaceTable();
  percpu::percpu_internal::FenceFallback();
  percpu::percpu_internal::FenceCpuFallback(0);
  testing::ChildResult r = testing::RunInChild([] { percpu::percpu_internal::FenceUnsafe(); });
  EXPECT(r.Aborted());
  EXPECT_NE(r.output.find("Check IsFast() failed: only safe to use RSEQ's Fence in fast mode"),
            std::string::npos);
  fprintf(stderr, "slow mode done\n");
}

TEST_CASE("Slow-mode locks and fences (exec'd with restartable sequences disabled)") {
  testing::ChildResult r = testing::RunInChild([] {
    std::string self(4096, '\0');
    const ssize_t n = readlink("/proc/self/exe", self.data(), self.size());
    if (n <= 0) _exit(90);
    self.resize(static_cast<size_t>(n));
    setenv("DUNMERRICK_API_DISABLE_RESTARTABLE_SEQUENCES", "1", 1);
    setenv("PERCPU_SPINLOCK_TEST_HELPER", "1", 1);
    const char* argv[] = {self.c_str(), "--test-case=slow-mode locks (exec'd helper)",
                          "--no-version", "--minimal", nullptr};
    execv(self.c_str(), const_cast<char* const*>(argv));
    _exit(91);
  });
  EXPECT_EQ(r.exit_status, 0);
  EXPECT_NE(r.output.find("slow mode done\n"), std::string::npos);
  if (r.exit_status != 0) MESSAGE(r.output);
}

}  // namespace
