#include "thread/thread.h"

#include <dirent.h>
#include <stdio.h>
#include <string.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>

#include "base/profile_handler.h"
#include "core/base/internal/sysinfo.h"
#include "core/synchronization/notification.h"
#include "testing/files.h"
#include "testing/child_process.h"
#include "testing/test.h"

namespace {

class FnThread : public Thread {
 public:
  template <typename F>
  FnThread(std::string_view prefix, F f, bool joinable = true)
      : Thread(thread::Options().set_joinable(joinable), prefix), fn_(std::move(f)) {}

 protected:
  void Run() override { fn_(); }

 private:
  thread::Callable fn_;
};

TEST_CASE("Name prefixes: letters, later digits, hyphens and underscores") {
  struct Case {
    const char* prefix;
    bool valid;
  } cases[] = {
      {"", true},       {"worker", true}, {"a1-b_2", true}, {"_x", true},
      {"1abc", false},  {"a b", false},   {"a/b", false},   {"caf\xc3\xa9", false},
  };
  for (const Case& c : cases) {
    CAPTURE(c.prefix);
    EXPECT_EQ(thread::IsValidThreadNamePrefix(c.prefix), c.valid);
  }
}

TEST_CASE("A thread's kernel name is the prefix cut at 15, its registry name prefix/tid") {
  struct Case {
    const char* prefix;
    const char* kernel;
    const char* live;
  } cases[] = {
      {"abcdefghijklmnopqrst", "abcdefghijklmno", "abcdefghijklmnopqrst"},
      {"", "unnamed", "unnamed"},
      {"short", "short", "short"},
  };
  for (const Case& c : cases) {
    CAPTURE(c.prefix);
    char kernel[32] = {};
    std::string live;
    pid_t tid = 0;
    FnThread t(c.prefix, [&] {
      pthread_getname_np(pthread_self(), kernel, sizeof kernel);
      live = LiveThread_Name(LiveThread_Current());
      tid = core::base_internal::GetTID();
      EXPECT_EQ(LiveThread_OS_TID(LiveThread_Current()), tid);
    });
    t.Start();
    t.Join();
    EXPECT_EQ(std::string(kernel), c.kernel);
    EXPECT_EQ(live, std::string(c.live) + "/" + std::to_string(tid));
  }
}

TEST_CASE("Stack size: default, thread-local storage added, minimum, page rounding") {
  struct Case {
    uint64_t requested;
    size_t tls;
    size_t expected;
  } cases[] = {
      {0, 0, 1998848},
      {0, 5000, 1998848 + 8192},  // 2,003,848 rounded up to the page
      {100, 3000, 16384},         // the minimum applies after adding the TLS
      {16000, 385, 16385 + 4095 - (16385 + 4095) % 4096},
      {65536, 0, 65536},
  };
  for (const Case& c : cases) {
    CAPTURE(c.requested);
    CAPTURE(c.tls);
    EXPECT_EQ(thread::internal::StackSizeWithTls(c.requested, c.tls, 4096), c.expected);
  }
  // A thread gets at least the default stack plus its static TLS.
  pthread_attr_t attr;
  size_t size = 0;
  FnThread t("stack", [&] {
    pthread_getattr_np(pthread_self(), &attr);
    pthread_attr_getstacksize(&attr, &size);
    pthread_attr_destroy(&attr);
  });
  t.Start();
  t.Join();
  EXPECT_GE(size, 1998848 + thread::internal::StaticTlsSize());
}

// ThreadSanitizer does not support starting threads in a child forked from a threaded process:
// the cases that do are left to the other builds.
#if !defined(__SANITIZE_THREAD__)
#define STARTS_THREADS_IN_CHILD 1
#endif

TEST_CASE("Misuse of a Thread") {
#if STARTS_THREADS_IN_CHILD
  SUBCASE("an unjoined joinable thread logs once") {
    testing::ChildResult r = testing::RunInChild([] {
      // The object goes only once the thread has stopped reading it: the thread has exited.
      static core::Notification running;
      static pid_t tid = 0;
      auto* t = new FnThread("nojoin", [] {
        tid = static_cast<pid_t>(syscall(SYS_gettid));
        running.Notify();
      });
      t->Start();
      running.WaitForNotification();
      const std::string task = "/proc/self/task/" + std::to_string(tid);
      for (int i = 0; i < 10000 && access(task.c_str(), F_OK) == 0; ++i) usleep(1000);
      delete t;
    });
    EXPECT(r.exited);
    const std::string msg =
        "Joinable thread was not joined.  This will likely leak resources associated with the "
        "thread.";
    const size_t at = r.output.find(msg);
    EXPECT_NE(at, std::string::npos);
    EXPECT_EQ(r.output.find(msg, at + 1), std::string::npos);
  }
  SUBCASE("Join of a detached thread is fatal") {
    testing::ChildResult r = testing::RunInChild([] {
      auto* t = new FnThread("detached", [] {}, false);
      t->Start();
      t->Join();
    });
    EXPECT(r.Aborted());
    EXPECT_NE(r.output.find("options_.joinable()"), std::string::npos);
  }
#endif
  SUBCASE("a digit-first prefix logs in the constructor, is fatal in SetNamePrefix") {
    testing::ChildResult r = testing::RunInChild([] {
      FnThread t("9lives", [] {});
      fprintf(stderr, "constructed\n");
      t.SetNamePrefix("9lives");
    });
    EXPECT(r.Aborted());
    EXPECT_NE(r.output.find("Thread name prefix \"9lives\" contains a disallowed character: "),
              std::string::npos);
    EXPECT_NE(r.output.find("constructed\n"), std::string::npos);
  }
#if STARTS_THREADS_IN_CHILD
  SUBCASE("a second Start is fatal") {
    testing::ChildResult r = testing::RunInChild([] {
      FnThread t("twice", [] {});
      t.Start();
      t.Join();
      t.Start();
    });
    EXPECT(r.Aborted());
    EXPECT_NE(r.output.find("Thread is not restartable! Do not call Start() more than once."),
              std::string::npos);
  }
#endif
}

struct WalkState {
  LiveThread* target;
  bool seen = false;
  core::Notification in_callback;
  core::Notification release;
};

TEST_CASE("A registry walk keeps an exiting thread's entry until its callback returns") {
  core::Notification started, may_exit;
  std::atomic<LiveThread*> live{nullptr};
  FnThread t("walked", [&] {
    live = LiveThread_Current();
    started.Notify();
    may_exit.WaitForNotification();
  });
  t.Start();
  started.WaitForNotification();

  WalkState s;
  s.target = live.load();
  std::thread walker([&] {
    thread::internal::ForEachLiveThread(
        [](void* arg, LiveThread* lt) {
          auto* s = static_cast<WalkState*>(arg);
          if (lt != s->target) return;
          s->seen = true;
          s->in_callback.Notify();
          s->release.WaitForNotification();
          // The entry is still intact although its thread has been told to exit.
          EXPECT_EQ(std::string(LiveThread_Name(lt)).rfind("walked/", 0), 0u);
        },
        &s);
  });
  s.in_callback.WaitForNotification();
  may_exit.Notify();
  std::atomic<bool> joined{false};
  std::thread joiner([&] {
    t.Join();
    joined = true;
  });
  usleep(50000);
  // The thread has left Run, but its exit waits for the walk's callback.
  EXPECT_FALSE(joined.load());
  s.release.Notify();
  walker.join();
  joiner.join();
  EXPECT(s.seen);
  EXPECT(joined.load());

  // Once gone, the thread is no longer visited; the main thread always is.
  struct Names {
    LiveThread* gone;
    bool found_gone = false;
    bool found_main = false;
  } n{s.target};
  thread::internal::ForEachLiveThread(
      [](void* arg, LiveThread* lt) {
        auto* n = static_cast<Names*>(arg);
        if (lt == n->gone) n->found_gone = true;
        if (std::string(LiveThread_Name(lt)).rfind("main/", 0) == 0) n->found_main = true;
      },
      &n);
  EXPECT_FALSE(n.found_gone);
  EXPECT(n.found_main);
}

TEST_CASE("A fork waits for a registry walk, and the child walks its own list") {
  // The walk holds the list's lock for its whole pass; a child forked meanwhile used to get a copy
  // of the lock held by a thread it does not have, and could walk no thread (its failure report
  // would dump no stack).
  struct Walk {
    core::Notification inside;
    std::atomic<bool> held{false};
  } walk;
  std::thread walker([&] {
    thread::internal::ForEachLiveThreadSignalSafe(
        [](void* arg, LiveThread*) {
          auto* w = static_cast<Walk*>(arg);
          if (w->held.exchange(true)) return;
          w->inside.Notify();
          usleep(300000);
        },
        &walk);
  });
  walk.inside.WaitForNotification();
  testing::ChildResult r = testing::RunInChild([] {
    int seen = 0;
    const bool walked = thread::internal::ForEachLiveThreadSignalSafe(
        [](void* arg, LiveThread*) { ++*static_cast<int*>(arg); }, &seen);
    fprintf(stderr, "walked %d seen %d\n", walked ? 1 : 0, seen);
    _exit(walked && seen > 0 ? 0 : 3);
  });
  walker.join();
  CAPTURE(r.output);
  EXPECT(r.exited);
  EXPECT_EQ(r.exit_status, 0);
}

TEST_CASE("A child forked while others wait for the registry's lock wakes its own waiters") {
  // A thread queued for the list's lock when the fork took it is in the child's copy of the lock
  // but not in the child. The child's release must not hand the lock to it: it would never take
  // it, and a thread of the child that then waits for the lock would wait for ever.
#if defined(__SANITIZE_THREAD__)
  MESSAGE("skipped: ThreadSanitizer does not support threads in a forked child");
#else
  struct Hold {
    core::Notification inside;
    std::atomic<bool> held{false};
    useconds_t micros;
  };
  constexpr auto kHoldFirst = +[](void* arg, LiveThread*) {
    auto* h = static_cast<Hold*>(arg);
    if (h->held.exchange(true)) return;
    h->inside.Notify();
    usleep(h->micros);
  };
  constexpr auto kNothing = +[](void*, LiveThread*) {};
  // The walker holds the lock; the fork queues for it first, a second thread after it, and the
  // walker's release lets the fork go on with that thread still queued.
  Hold walk{{}, {}, 400000};
  std::thread walker([&] { thread::internal::ForEachLiveThreadSignalSafe(kHoldFirst, &walk); });
  walk.inside.WaitForNotification();
  // Running before the fork: a thread still starting then may hold locks of the sanitizers' own
  // (their thread list) that no fork handler releases in the child.
  core::Notification queued_started;
  std::thread queued([&] {
    queued_started.Notify();
    usleep(150000);
    thread::internal::ForEachLiveThread(kNothing, nullptr);
  });
  queued_started.WaitForNotification();
  testing::ChildResult r = testing::RunInChild(
      [] {
        Hold hold{{}, {}, 200000};
        std::thread holder(
            [&] { thread::internal::ForEachLiveThreadSignalSafe(kHoldFirst, &hold); });
        hold.inside.WaitForNotification();
        thread::internal::ForEachLiveThread(kNothing, nullptr);
        holder.join();
        fprintf(stderr, "child's waiter woken\n");
        _exit(0);
      },
      20);
  walker.join();
  queued.join();
  CAPTURE(r.output);
  EXPECT_FALSE(r.timed_out);
  EXPECT(r.exited);
  EXPECT_EQ(r.exit_status, 0);
#endif
}

// The number of threads the kernel still has for this process.
int TaskCount() {
  DIR* dir = opendir("/proc/self/task");
  REQUIRE(dir != nullptr);
  int n = 0;
  while (const dirent* entry = readdir(dir)) n += entry->d_name[0] != '.';
  closedir(dir);
  return n;
}

TEST_CASE("Each thread the library starts registers once with the profiling timer's owner; others "
          "do not") {
  int in_library_thread = -1;
  FnThread t("profiled", [&] {
    in_library_thread = ProfileHandler::RegistrationsOfCallingThread();
  });
  t.Start();
  t.Join();
  EXPECT_EQ(in_library_thread, 1);
  int in_plain_thread = -1;
  std::thread plain([&] { in_plain_thread = ProfileHandler::RegistrationsOfCallingThread(); });
  plain.join();
  EXPECT_EQ(in_plain_thread, 0);
}

TEST_CASE("StartDetachedThread runs its body on a registered thread") {
  const int tasks_before = TaskCount();
  core::Notification done;
  std::string name;
  StartDetachedThread("detached-body", [&] {
    name = LiveThread_Name(LiveThread_Current());
    done.Notify();
  });
  done.WaitForNotification();
  EXPECT_EQ(name.rfind("detached-body/", 0), 0u);
  // Let the detached thread finish exiting: a later test forks, and a child forked while a thread
  // is inside the allocator's teardown inherits its locks held.
  // Bounded, in case the detached thread's start brought up a helper thread that stays.
  for (int i = 0; i < 10'000 && TaskCount() > tasks_before; ++i) usleep(1000);
}

#if STARTS_THREADS_IN_CHILD
TEST_CASE("Exit handlers run when Run leaves through pthread_exit") {
  testing::ChildResult r = testing::RunInChild([] {
    Thread::RegisterExitHandler([] { fprintf(stderr, "handler ran\n"); });
    FnThread t("exiting", [] { pthread_exit(nullptr); });
    t.Start();
    t.Join();
  });
  EXPECT(r.exited);
  EXPECT_NE(r.output.find("handler ran\n"), std::string::npos);
  // The stack and the address map go to standard error and again to the log.
  EXPECT_GE(testing::CountOccurrences(r.output, "--- Memory map: ---\n"), 2u);
  EXPECT_LT(r.output.find("    @ "), r.output.find("--- Memory map: ---\n"));
}
#endif

}  // namespace
