// The SIGPROF dispatcher of the agent loaded in the test JVM, with callbacks of the test's own.
#include "vurevured/java/agent/profile_handler.h"

#include <errno.h>
#include <signal.h>
#include <string.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "core/log/check.h"
#include "core/synchronization/notification.h"
#include "testing/child_process.h"
#include "testing/log_records.h"
#include "testing/refused_calls.h"
#include "testing/test.h"
#include "vurevured/java/agent/persistent_data.h"
#include "vurevured/java/agent/test_agent_jvm.h"
#include "vurevured/java/agent/test_ticks.h"

namespace vurevured_java_agent {
namespace {

// Records, async-signal-safely, the tick number and the thread of each call.
struct Recorder {
  static constexpr int kMax = 4096;
  std::atomic<int> calls{0};
  uint64_t ticks[kMax];
  pid_t threads[kMax];
  int set_errno = 0;

  static void Callback(int, siginfo_t*, void*, void* arg) {
    auto* r = static_cast<Recorder*>(arg);
    const int i = r->calls.fetch_add(1);
    if (i < kMax) {
      r->ticks[i] = elapsed_profile_ticks_.load();
      r->threads[i] = gettid();
    }
    if (r->set_errno != 0) errno = r->set_errno;
  }
  int count() const { return std::min(calls.load(), kMax); }
};

ProfileHandler* Handler() {
  AgentJvmEnv();
  PersistentData* data = PersistentData::GetData();
  CHECK(data != nullptr && data->profile_handler_ != nullptr);
  return data->profile_handler_;
}

// Burns this thread's CPU until `done` or `seconds` of its CPU time have passed.
void Spin(double seconds, const std::atomic<bool>* done = nullptr) {
  const double end = ThreadCpuSeconds() + seconds;
  volatile uint64_t x = 1;
  while ((done == nullptr || !done->load()) && ThreadCpuSeconds() < end) x = x * 3 + 1;
}

// A thread that sleeps until destroyed: a per-thread CPU timer on it never fires.
class IdleThread {
 public:
  IdleThread()
      : thread_([this] {
          tid_ = gettid();
          started_.Notify();
          stop_.WaitForNotification();
        }) {
    started_.WaitForNotification();
  }
  ~IdleThread() {
    stop_.Notify();
    thread_.join();
  }
  pid_t tid() const { return tid_; }

 private:
  core::Notification started_, stop_;
  pid_t tid_ = 0;
  std::thread thread_;
};

ProfilerOptions ThreadCpuTimer(pid_t tid) {
  ProfilerOptions options = {};
  options.timer_type = 1;
  options.clock_type = ProfilerOptions::kCpuClock;
  options.thread_id = tid;
  return options;
}

bool SigprofIgnored() {
  struct sigaction current = {};
  sigaction(SIGPROF, nullptr, &current);
  // The handler field and the SA_SIGINFO handler share their storage.
  return current.sa_handler == SIG_IGN;
}

TEST_CASE("JVM: without callbacks SIGPROF is ignored") {
  ProfileHandler* handler = Handler();
  EXPECT_FALSE(handler->running());
  EXPECT(SigprofIgnored());
  raise(SIGPROF);  // the process survives it
  Recorder r;
  IdleThread idle;
  ProfilerOptions options = ThreadCpuTimer(idle.tid());
  ProfileHandlerToken* token = handler->RegisterCallback(Recorder::Callback, &r, 10, &options);
  EXPECT_FALSE(SigprofIgnored());
  handler->UnregisterCallback(token);
  EXPECT(SigprofIgnored());
}

TEST_CASE("JVM: callbacks at 100 and 50 per second share a 100 Hz timer, the second on even ticks") {
  ProfileHandler* handler = Handler();
  Recorder fast, half;
  ProfilerOptions interval_timer = {};
  ProfileHandlerToken* fast_token =
      handler->RegisterCallback(Recorder::Callback, &fast, 100, &interval_timer);
  ProfileHandlerToken* half_token =
      handler->RegisterCallback(Recorder::Callback, &half, 50, nullptr);
  REQUIRE(fast_token != nullptr);
  REQUIRE(half_token != nullptr);
  const uint64_t both_from = elapsed_profile_ticks_.load();
  EXPECT_EQ(handler->frequency(), 100);
  EXPECT(handler->running());
  std::atomic<bool> enough{false};
  std::thread watcher([&] {
    while (fast.calls.load() < 40) usleep(1000);
    enough = true;
  });
  Spin(60.0, &enough);  // the bound only guards against a timer that never fires
  watcher.join();

  handler->UnregisterCallback(fast_token);
  // The frequency is never lowered: the remaining callback still runs on every second tick.
  EXPECT_EQ(handler->frequency(), 100);
  EXPECT(handler->running());
  const int half_before = half.calls.load();
  const uint64_t ticks_before = elapsed_profile_ticks_.load();
  enough = false;
  std::thread watcher2([&] {
    while (half.calls.load() < half_before + 20) usleep(1000);
    enough = true;
  });
  Spin(60.0, &enough);
  watcher2.join();
  handler->UnregisterCallback(half_token);
  const uint64_t ticks_after = elapsed_profile_ticks_.load();
  EXPECT_FALSE(handler->running());

  // While both were registered the fast one saw every tick, the half one exactly the even ones.
  REQUIRE_GE(fast.count(), 40);
  std::vector<uint64_t> even_fast_ticks;
  for (int i = 0; i < fast.count(); ++i) {
    if (i > 0) EXPECT_EQ(fast.ticks[i], fast.ticks[i - 1] + 1);
    if (fast.ticks[i] > both_from && fast.ticks[i] % 2 == 0) {
      even_fast_ticks.push_back(fast.ticks[i]);
    }
  }
  std::vector<uint64_t> half_ticks_with_fast;
  for (int i = 0; i < half_before; ++i) {
    if (half.ticks[i] <= fast.ticks[fast.count() - 1]) half_ticks_with_fast.push_back(half.ticks[i]);
  }
  EXPECT_EQ(half_ticks_with_fast, even_fast_ticks);
  // Alone, the half one ran on each even tick dispatched after the fast one left.
  uint64_t even = 0;
  for (uint64_t t = ticks_before + 1; t <= ticks_after; ++t) even += t % 2 == 0;
  EXPECT_EQ(static_cast<uint64_t>(half.count() - half_before), even);
  for (int i = 0; i < half.count(); ++i) EXPECT_EQ(half.ticks[i] % 2, 0u);
}

TEST_CASE("JVM: a tick keeps errno and is dropped while the callback list changes") {
  ProfileHandler* handler = Handler();
  IdleThread idle;
  ProfilerOptions options = ThreadCpuTimer(idle.tid());  // a timer that never fires
  Recorder r;
  r.set_errno = EIO;
  ProfileHandlerToken* token = handler->RegisterCallback(Recorder::Callback, &r, 50, &options);
  REQUIRE(token != nullptr);

  const uint64_t ticks = elapsed_profile_ticks_.load();
  {
    ProfileHandler::ListChange change(handler);
    SignalHandler(SIGPROF, nullptr, nullptr);
  }
  EXPECT_EQ(r.calls.load(), 0);
  EXPECT_EQ(elapsed_profile_ticks_.load(), ticks);

  errno = ERANGE;
  // Two ticks: whatever the parity of the first, one of them is due at half the frequency.
  SignalHandler(SIGPROF, nullptr, nullptr);
  SignalHandler(SIGPROF, nullptr, nullptr);
  EXPECT_EQ(errno, ERANGE);
  EXPECT_GE(r.calls.load(), 1);
  EXPECT_EQ(elapsed_profile_ticks_.load(), ticks + 2);
  handler->UnregisterCallback(token);
}

// Counts its calls and how many ran at once, staying in each for a while (as a stack walk does).
struct SlowCounter {
  std::atomic<int> calls{0};
  std::atomic<int> inside{0};
  std::atomic<int> most_inside{0};

  static void Callback(int, siginfo_t*, void*, void* arg) {
    auto* c = static_cast<SlowCounter*>(arg);
    const int now = c->inside.fetch_add(1) + 1;
    int most = c->most_inside.load();
    while (now > most && !c->most_inside.compare_exchange_weak(most, now)) {
    }
    const timespec pause = {0, 20000};
    nanosleep(&pause, nullptr);
    c->inside.fetch_sub(1);
    c->calls.fetch_add(1);
  }
};

TEST_CASE("JVM: ticks on several threads at once are each dispatched") {
  // A process timer interrupts every busy thread at about the same moment: those ticks must not
  // drop one another (a CPU profile of four busy threads lost half of its samples so).
  ProfileHandler* handler = Handler();
  IdleThread idle;
  ProfilerOptions options = ThreadCpuTimer(idle.tid());  // a timer that never fires
  SlowCounter counter;
  ProfileHandlerToken* token =
      handler->RegisterCallback(SlowCounter::Callback, &counter, handler->frequency() > 0
                                                                     ? handler->frequency()
                                                                     : 100,
                                &options);
  REQUIRE(token != nullptr);
  constexpr int kThreads = 4;
  constexpr int kTicks = 200;
  const uint64_t before = elapsed_profile_ticks_.load();
  std::atomic<int> ready{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&ready] {
      ready.fetch_add(1);
      while (ready.load() < kThreads) {
      }
      for (int i = 0; i < kTicks; ++i) SignalHandler(SIGPROF, nullptr, nullptr);
    });
  }
  for (std::thread& t : threads) t.join();
  handler->UnregisterCallback(token);
  EXPECT_EQ(counter.calls.load(), kThreads * kTicks);
  EXPECT_EQ(elapsed_profile_ticks_.load(), before + kThreads * kTicks);
  EXPECT_GT(counter.most_inside.load(), 1);
}

TEST_CASE("JVM: frequencies of 0 or less are refused, larger ones than 1,000,000 clamped") {
  ProfileHandler handler;
  ProfilerOptions no_timer = {};
  no_timer.timer_type = 1;
  no_timer.clock_type = static_cast<ProfilerOptions::ClockType>(7);  // the timer is never made
  Recorder r;
  EXPECT(handler.RegisterCallback(Recorder::Callback, &r, 0, &no_timer) == nullptr);
  EXPECT(handler.RegisterCallback(Recorder::Callback, &r, -100, &no_timer) == nullptr);
  EXPECT_EQ(handler.frequency(), 0);
  EXPECT_FALSE(handler.Start(0, &no_timer));
  EXPECT_FALSE(handler.Start(-1, &no_timer));
  EXPECT_EQ(handler.frequency(), 0);
  ProfileHandlerToken* token = handler.RegisterCallback(Recorder::Callback, &r, 2000000, &no_timer);
  REQUIRE(token != nullptr);
  EXPECT_EQ(token->frequency, ProfileHandler::kMaxFrequency);
  EXPECT_EQ(handler.frequency(), ProfileHandler::kMaxFrequency);
  handler.UnregisterCallback(token);
  EXPECT(SigprofIgnored());
}

TEST_CASE("JVM: one tick a second or a few arm both kinds of timer") {
  struct Case {
    int frequency;
    time_t seconds;
    suseconds_t microseconds;
  };
  const Case cases[] = {{1, 1, 0}, {3, 0, 333333}};
  for (const Case& c : cases) {
    CAPTURE(c.frequency);
    ProfileHandler handler;
    ProfilerOptions interval_timer = {};
    REQUIRE(handler.Start(c.frequency, &interval_timer));
    struct itimerval armed = {};
    REQUIRE_EQ(getitimer(ITIMER_PROF, &armed), 0);
    handler.Stop();
    EXPECT_EQ(armed.it_interval.tv_sec, c.seconds);
    EXPECT_EQ(armed.it_interval.tv_usec, c.microseconds);

    IdleThread idle;
    ProfilerOptions posix_timer = ThreadCpuTimer(idle.tid());  // a timer that never fires
    EXPECT(handler.Start(c.frequency, &posix_timer));
    EXPECT(handler.running());
    handler.Stop();
  }
  EXPECT(SigprofIgnored());
}

TEST_CASE("JVM: clock type 7 logs its ERROR and leaves the dispatcher stopped") {
  ProfileHandler* handler = Handler();
  ProfilerOptions options = {};
  options.timer_type = 1;
  options.clock_type = static_cast<ProfilerOptions::ClockType>(7);
  testing::LogRecords records({"profile_handler.cc"});
  Recorder r;
  ProfileHandlerToken* token = handler->RegisterCallback(Recorder::Callback, &r, 20, &options);
  EXPECT_EQ(records.Take(), (std::vector<std::string>{"E Unrecognized clock type: 7"}));
  EXPECT_FALSE(handler->running());
  handler->UnregisterCallback(token);
  EXPECT(SigprofIgnored());
}

TEST_CASE("A timer call the kernel refuses fails the start and is named once at ERROR") {
  struct Case {
    long refused;
    int err;
    uint32_t timer_type;
    const char* call;
  };
  const Case cases[] = {
      {SYS_setitimer, EPERM, 0, "setitimer(ITIMER_PROF)"},
      {SYS_setitimer, ENOSYS, 0, "setitimer(ITIMER_PROF)"},
      {SYS_timer_create, EPERM, 1, "timer_create"},
      {SYS_timer_settime, ENOSYS, 1, "timer_settime"},
  };
  for (const Case& c : cases) {
    CAPTURE(c.call);
    CAPTURE(c.err);
    // The child writes its verdict and the handler's records on standard error, each line after
    // "> " (the log's own copy of a record goes there too).
    const testing::ChildResult r = testing::RunInChild([&c] {
      if (!testing::RefuseSystemCalls({c.refused}, c.err)) {
        fprintf(stderr, "> no filter\n");
        return;
      }
      testing::LogRecords records({"profile_handler.cc"});
      ProfileHandler handler;
      ProfilerOptions options = {};
      options.timer_type = c.timer_type;
      options.clock_type = ProfilerOptions::kCpuClock;
      Recorder r;
      // Registering starts the timer, a second registration restarts it, and each unregistration
      // stops it: four meetings with the refusal.
      ProfileHandlerToken* first = handler.RegisterCallback(Recorder::Callback, &r, 100, &options);
      ProfileHandlerToken* second = handler.RegisterCallback(Recorder::Callback, &r, 50, &options);
      fprintf(stderr, "> running %d start %d\n", handler.running() ? 1 : 0,
              handler.Start(100, &options) ? 1 : 0);
      handler.UnregisterCallback(second);
      handler.UnregisterCallback(first);
      for (const std::string& line : records.Take()) {
        if (line[0] != 'V') fprintf(stderr, "> %s\n", line.c_str());
      }
    });
    REQUIRE(r.exited);
    std::string said;
    for (size_t at = 0; (at = r.output.find("> ", at)) != std::string::npos;) {
      if (at != 0 && r.output[at - 1] != '\n') {
        at += 2;
        continue;
      }
      const size_t end = r.output.find('\n', at);
      said += r.output.substr(at + 2, end == std::string::npos ? end : end - at - 1);
      at = end == std::string::npos ? r.output.size() : end + 1;
    }
    EXPECT_EQ(said, std::string("running 0 start 0\nE ") + c.call + " failed: " +
                            strerror(c.err) + " [" + std::to_string(c.err) +
                            "]; the profiling timer does not run, so CPU profiles take no "
                            "samples\n");
  }
}

TEST_CASE("JVM: a per-thread CPU timer ticks with its busy target's CPU time only") {
  ProfileHandler* handler = Handler();
  constexpr double kTargetSeconds = 0.5;
  std::atomic<pid_t> target_tid{0};
  core::Notification registered;
  double target_cpu = 0;
  Recorder r;
  std::thread target([&] {
    target_tid = gettid();
    registered.WaitForNotification();
    const double start = ThreadCpuSeconds();
    Spin(kTargetSeconds);
    target_cpu = ThreadCpuSeconds() - start;
  });
  // A busy bystander: a process CPU clock would count its time too.
  std::atomic<bool> stop_bystander{false};
  std::thread bystander([&] { Spin(60.0, &stop_bystander); });
  while (target_tid.load() == 0) usleep(100);
  ProfilerOptions options = ThreadCpuTimer(target_tid.load());
  ProfileHandlerToken* token = handler->RegisterCallback(Recorder::Callback, &r, 100, &options);
  REQUIRE(token != nullptr);
  const int frequency = handler->frequency();
  registered.Notify();
  target.join();  // this thread sleeps meanwhile: its own CPU clock would hardly tick
  handler->UnregisterCallback(token);
  stop_bystander = true;
  bystander.join();

  int on_target = 0;
  for (int i = 0; i < r.count(); ++i) on_target += r.threads[i] == target_tid.load();
  EXPECT_EQ(on_target, r.count());
  EXPECT_GE(r.count(), 1);
  // At most one tick per interval of the target's CPU time (and one for the rounding).
  EXPECT_LE(r.count(), static_cast<int>(target_cpu * frequency) + 1);
}

}  // namespace
}  // namespace vurevured_java_agent
