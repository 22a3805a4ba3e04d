/*
 * Exercises both listing entry points against live threads. The tests park or spawn threads, run a
 * listing whose callback records what it sees in memory the test owns, and afterwards compare that
 * record with /proc/self/task or with ids the threads stored themselves. Callbacks run while the
 * test's threads are frozen, so they write into space sized beforehand and resume the threads
 * before returning, except in the tests about leaving them stopped, faulting or aborting.
 */
#include "base/linuxthreads.h"

#include <dirent.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <set>
#include <thread>
#include <vector>

#include "testing/test.h"

namespace {

// The kernel keeps one directory per thread here, named by its id; the skipped dot names are the
// directory's own entries.
std::set<pid_t> TasksOfThisProcess() {
  std::set<pid_t> tasks;
  DIR* dir = opendir("/proc/self/task");
  while (dirent* e = readdir(dir)) {
    if (e->d_name[0] != '.') tasks.insert(atoi(e->d_name));
  }
  closedir(dir);
  return tasks;
}

// Threads that wait until the test lets them go; each records its kernel id. They sleep on the
// flag itself (a futex) rather than waking every millisecond: hundreds of threads polling on one
// or two loaded CPUs starve the lister, which must stop each of them, for minutes.
class ParkedThreads {
 public:
  // n must not exceed 1024, the size of ids_. The constructor returns once n threads have started,
  // so a task listing taken afterwards already contains them.
  explicit ParkedThreads(int n) {
    for (int i = 0; i < n; ++i) {
      threads_.emplace_back([this] {
        // fetch_add gives each thread an index of its own, so no two write the same element.
        ids_[started_.fetch_add(1)] = static_cast<pid_t>(syscall(SYS_gettid));
        // Returns at once if release_ is already true, so a thread that gets here late cannot miss
        // its wake-up.
        release_.wait(false);
      });
    }
    while (started_.load() < n) usleep(1000);
  }
  ~ParkedThreads() {
    // The store has to come before the notify: a thread woken while the flag is still false would
    // go back to sleep and the joins would hang.
    release_.store(true);
    release_.notify_all();
    for (auto& t : threads_) t.join();
  }

 private:
  std::vector<std::thread> threads_;
  std::atomic<int> started_{0};
  std::atomic<bool> release_{false};
  pid_t ids_[1024] = {};
};

struct Seen {
  std::vector<pid_t> ids;  // reserved before the listing: the callback must not allocate
  int count = 0;
  long extra = 0;
};

int RecordAndResume(void* parameter, int num_threads, pid_t* pids, va_list ap) {
  auto* seen = static_cast<Seen*>(parameter);
  seen->count = num_threads;
  // Stops at the space reserved, while count keeps the full number, so a test can tell when ids
  // was too small.
  for (int i = 0; i < num_threads && i < static_cast<int>(seen->ids.size()); ++i) {
    seen->ids[i] = pids[i];
  }
  seen->extra = va_arg(ap, long) * va_arg(ap, int);
  ResumeAllProcessThreads(num_threads, pids);
  // An arbitrary non-zero result, so the tests can tell that the callback's own value came back.
  return 17;
}

using Lister = int (*)(void*, ListAllProcessThreadsCallBack, ...);
constexpr Lister kListers[] = {ListAllProcessThreads, ListAllProcessThreadsConserveStack};

TEST_CASE("ListAllProcessThreads hands every thread, the main one included, to the callback") {
  ParkedThreads parked(4);
  const std::set<pid_t> tasks = TasksOfThisProcess();
  // Four parked threads and the main one.
  REQUIRE_GE(tasks.size(), 5u);
  for (Lister lister : kListers) {
    Seen seen;
    seen.ids.resize(64);
    errno = 0;
    EXPECT_EQ(lister(&seen, RecordAndResume, 6L, 7), 17);
    EXPECT_EQ(seen.extra, 42);
    REQUIRE_EQ(seen.count, static_cast<int>(tasks.size()));
    const std::set<pid_t> listed(seen.ids.begin(), seen.ids.begin() + seen.count);
    // Equal sizes show that no id was reported twice: a duplicate would collapse in the set.
    EXPECT_EQ(listed.size(), tasks.size());
    EXPECT(listed == tasks);
    // The main thread's id equals the process id.
    EXPECT_EQ(listed.count(getpid()), 1u);
  }
}

int LeaveAttached(void* parameter, int, pid_t*, va_list) {
  *static_cast<int*>(parameter) = 1;
  // Must not reach the caller: the listing has to replace this 5 with -1 and EINVAL.
  return 5;
}

// Starts a second listing from inside the first. Any nested result but -1 is stored as 0, which
// fails the caller's comparison with EBUSY.
int ListAgain(void* parameter, int num_threads, pid_t* pids, va_list) {
  errno = 0;
  const int nested = ListAllProcessThreads(nullptr, LeaveAttached);
  *static_cast<int*>(parameter) = nested == -1 ? errno : 0;
  ResumeAllProcessThreads(num_threads, pids);
  return 0;
}

TEST_CASE("ListAllProcessThreads fails with EINVAL when the callback leaves threads stopped") {
  std::atomic<long> ticks{0};
  std::atomic<bool> stop{false};
  // Counts without pause, so progress after a listing proves the thread runs again; were it still
  // stopped, the wait below would hang.
  std::thread ticker([&] {
    while (!stop.load()) ticks.fetch_add(1);
  });
  for (Lister lister : kListers) {
    int called = 0;
    errno = 0;
    EXPECT_EQ(lister(&called, LeaveAttached), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(called, 1);
    // The lister detached the threads itself: they run on.
    const long before = ticks.load();
    while (ticks.load() == before) usleep(100);
  }
  stop.store(true);
  ticker.join();
}

TEST_CASE("A listing started while another runs fails with EBUSY") {
  // Starts at -1 so that a callback that never ran differs from both outcomes ListAgain can store.
  int nested_errno = -1;
  EXPECT_EQ(ListAllProcessThreadsConserveStack(&nested_errno, ListAgain), 0);
  EXPECT_EQ(nested_errno, EBUSY);
  // Once the outer listing is over, listing works again.
  Seen seen;
  seen.ids.resize(64);
  EXPECT_EQ(ListAllProcessThreads(&seen, RecordAndResume, 1L, 1), 17);
}

TEST_CASE("The thread-id table grows when the threads outnumber it") {
  constexpr int kThreads = 300;
  ParkedThreads parked(kThreads);
  const std::set<pid_t> tasks = TasksOfThisProcess();
  // As though the task directory counted 2 links: a table of 102 slots to start with.
  base::linuxthreads_internal::ResetTableSizeForTesting(2);
  Seen seen;
  seen.ids.resize(1024);
  const int result = ListAllProcessThreads(&seen, RecordAndResume, 1L, 1);
  const int table_size = base::linuxthreads_internal::TableSizeForTesting();
  // Restores the real sizing before any check runs, so later tests do not inherit the forced size.
  base::linuxthreads_internal::ResetTableSizeForTesting(-1);
  EXPECT_EQ(result, 17);
  EXPECT_GE(table_size, static_cast<int>(tasks.size()));
  // 102 -> 222 -> 354 -> ...: each step grows by (size + 100) / 10 + 100.
  int expected = 102;
  while (expected < static_cast<int>(tasks.size())) expected += (expected + 100) / 10 + 100;
  // With at least 301 threads, 102 + 20 + 100 = 222 is still too small and 222 + 32 + 100 = 354 is
  // enough, up to 354 threads.
  EXPECT_EQ(table_size, expected);
  const std::set<pid_t> listed(seen.ids.begin(), seen.ids.begin() + seen.count);
  EXPECT(listed == tasks);
}

struct Spawner {
  std::atomic<bool> stop{false};
  std::atomic<int> recorded{0};
  std::atomic<pid_t> ids[4096] = {};  // 0 until the thread has stored its id
};

struct Snapshot {
  Spawner* spawner;
  int listed_count = 0;
  int recorded_missing = 0;
};

// Counts threads that had stored their id before being stopped yet are absent from the list. None
// of them can have exited, since they sleep until stop is set.
int CompareWithSpawned(void* parameter, int num_threads, pid_t* pids, va_list) {
  auto* snap = static_cast<Snapshot*>(parameter);
  snap->listed_count = num_threads;
  const int recorded = snap->spawner->recorded.load();
  for (int i = 0; i < recorded; ++i) {
    const pid_t id = snap->spawner->ids[i].load();
    // A thread claims its index before it stores its id, so it may be frozen between the two; its
    // element is then still 0 and is skipped.
    if (id != 0 && std::find(pids, pids + num_threads, id) == pids + num_threads) {
      ++snap->recorded_missing;
    }
  }
  ResumeAllProcessThreads(num_threads, pids);
  return 0;
}

TEST_CASE("Threads created while the lister reads the task directory are attached too") {
  Spawner spawner;
  std::vector<std::thread> children;
  children.reserve(4096);
  std::thread spawning([&] {
    // The cap of 2000 keeps the indexes well inside the 4096 elements of ids.
    while (!spawner.stop.load() && children.size() < 2000) {
      children.emplace_back([&] {
        spawner.ids[spawner.recorded.fetch_add(1)].store(static_cast<pid_t>(syscall(SYS_gettid)));
        spawner.stop.wait(false);  // asleep, as the parked threads above
      });
    }
  });
  while (spawner.recorded.load() < 20) usleep(100);
  for (int round = 0; round < 5; ++round) {
    Snapshot snap{&spawner};
    EXPECT_EQ(ListAllProcessThreadsConserveStack(&snap, CompareWithSpawned), 0);
    EXPECT_EQ(snap.recorded_missing, 0);
    // At least 20 children have recorded themselves by now, and the main and spawning threads come
    // on top.
    EXPECT_GT(snap.listed_count, 20);
  }
  spawner.stop.store(true);
  spawner.stop.notify_all();
  // The spawning thread appends to children, so it must have ended before the vector is walked.
  spawning.join();
  for (auto& t : children) t.join();
}

int Fault(void*, int, pid_t*, va_list) {
  // An unmapped address that is not null (a null load would be the undefined-behaviour
  // checker's to report).
  volatile int* volatile nowhere = reinterpret_cast<int*>(8);
  return *nowhere;
}

int AbortInCallback(void*, int, pid_t*, va_list) {
  // Raw calls yield the ids of the lister process itself, so the signal hits the lister and not
  // the thread that asked for the listing.
  syscall(SYS_tgkill, syscall(SYS_getpid), syscall(SYS_gettid), SIGABRT);
  return 0;
}

TEST_CASE("A fault in the lister fails the listing with EFAULT and the process runs on") {
  ParkedThreads parked(2);
  errno = 0;
  EXPECT_EQ(ListAllProcessThreads(nullptr, Fault), -1);
  EXPECT_EQ(errno, EFAULT);
  // A second listing must succeed, which shows that the failed one left nothing marked as in
  // progress.
  Seen seen;
  seen.ids.resize(64);
  EXPECT_EQ(ListAllProcessThreadsConserveStack(&seen, RecordAndResume, 2L, 3), 17);
  EXPECT_EQ(seen.extra, 6);
}

TEST_CASE("An abort in the callback ends the whole process (child process)") {
  // The expected outcome is the death of the whole process, so it happens in a forked child.
  const pid_t child = fork();
  REQUIRE_GE(child, 0);
  if (child == 0) {
    std::thread parked([] { pause(); });
    ListAllProcessThreads(nullptr, AbortInCallback);
    _exit(0);  // not reached: the process is killed
  }
  int status = 0;
  REQUIRE_EQ(waitpid(child, &status, 0), child);
  REQUIRE(WIFSIGNALED(status));
  // The callback raises SIGABRT, but the process as a whole ends by SIGKILL. Had the listing
  // returned, _exit(0) would have failed the WIFSIGNALED check.
  EXPECT_EQ(WTERMSIG(status), SIGKILL);
}

}  // namespace
