#include "thread/watchdog.h"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "core/synchronization/notification.h"
#include "thread/callback.h"
#include "testing/child_process.h"
#include "testing/test.h"

namespace {

// Long enough past a 1 s timeout plus the 4 s grace.
constexpr auto kPastExpiry = std::chrono::milliseconds(5200);

template <typename F>
Callback1<WatchDog*>* NewCallback(F f) {
  return util::functional::ToCallback(std::move(f));
}

class OneShot : public Callback1<WatchDog*> {
 public:
  void Run(WatchDog*) override {}
};

TEST_CASE("Watchdog misuse is fatal (child process)") {
  struct Case {
    void (*body)();
    const char* message;
  } cases[] = {
      {[] { WatchDog w("w", core::Milliseconds(500)); }, "timeout >= core::Seconds(1)"},
      {[] {
         WatchDog w("w", core::Seconds(1));
         w.SetCallback(new OneShot);
       },
       "callback should be NULL or repeatable"},
      {[] {
         WatchDog w("w", core::Seconds(1));
         w.SetTimeoutDuration(core::ZeroDuration());
       },
       "timeout > core::ZeroDuration()"},
  };
  for (const Case& c : cases) {
    CAPTURE(c.message);
    testing::ChildResult r = testing::RunInChild(c.body);
    EXPECT(r.Aborted());
    EXPECT_NE(r.output.find(c.message), std::string::npos);
  }
  WatchDog w("short", core::Seconds(1));
  const bool previous_returned = w.SetTimeoutDuration(core::Milliseconds(1)) == core::Seconds(1);
  EXPECT(previous_returned);
  const bool kept = w.timeout_duration() == core::Milliseconds(1);
  EXPECT(kept);
}

TEST_CASE("A watchdog with an infinite timeout never expires") {
  std::atomic<int> expired{0};
  WatchDog dog("infinite", core::InfiniteDuration());
  dog.SetCallback(NewCallback([&](WatchDog*) { expired.fetch_add(1); }));
  const bool kept_infinite = dog.timeout_duration() == core::InfiniteDuration();
  EXPECT(kept_infinite);
  WatchDog::CheckAlive();
  WatchDog::CheckAlive();
  EXPECT_EQ(expired.load(), 0);
  // Set again after a finite timeout: the previous timeout comes back, the new one holds.
  dog.SetTimeoutDuration(core::Seconds(1));
  const bool previous_returned =
      dog.SetTimeoutDuration(core::InfiniteDuration()) == core::Seconds(1);
  EXPECT(previous_returned);
  WatchDog::CheckAlive();
  EXPECT_EQ(expired.load(), 0);
  const bool returned_infinite =
      dog.SetTimeoutDuration(core::Seconds(1)) == core::InfiniteDuration();
  EXPECT(returned_infinite);
}

constexpr char kExpiryCase[] =
    "Expired watchdogs: once per check, self-destruction, destruction waiting for a callback "
    "(fresh process)";

TEST_CASE(kExpiryCase) {
  // In a process of its own: the liveness watcher that any started Thread brings checks the
  // watchdogs every few seconds and would expire these while the test sleeps.
  if (!testing::InFreshProcess()) {
    const testing::ChildResult r = testing::RunTestCaseInFreshProcess(kExpiryCase);
    CAPTURE(r.output);
    EXPECT(testing::PassedInFreshProcess(r));
    return;
  }
  std::atomic<int> counted{0};
  auto* counting = new WatchDog("counting", core::Seconds(1));
  counting->SetCallback(NewCallback([&](WatchDog*) { counted.fetch_add(1); }));
  std::atomic<int> self_destroyed{0};
  auto* self_destroying = new WatchDog("self-destroying", core::Seconds(1));
  self_destroying->SetCallback(NewCallback([&](WatchDog* dog) {
    delete dog;
    self_destroyed.fetch_add(1);
  }));
  core::Notification blocking_running, release;
  auto* blocking = new WatchDog("blocking", core::Seconds(1));
  blocking->SetCallback(NewCallback([&](WatchDog*) {
    blocking_running.Notify();
    release.WaitForNotification();
  }));
  WatchDog alive("alive", core::Seconds(1));

  std::this_thread::sleep_for(kPastExpiry);
  // The time the checks compare with is the one cached at the end of the previous check (here,
  // construction): nothing is late yet.
  WatchDog::CheckAlive();
  EXPECT_EQ(counted.load(), 0);
  alive.Alive();  // stores the time cached by that check

  std::thread checker([] { WatchDog::CheckAlive(); });
  blocking_running.WaitForNotification();
  std::atomic<bool> destroyed{false};
  std::thread destroyer([&] {
    delete blocking;
    destroyed = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT(!destroyed.load());  // waits for the callback
  release.Notify();
  checker.join();
  destroyer.join();
  EXPECT(destroyed.load());
  EXPECT_EQ(counted.load(), 1);
  EXPECT_EQ(self_destroyed.load(), 1);

  // The callback's run made the check's time its last alive: the next check does not run it.
  WatchDog::CheckAlive();
  EXPECT_EQ(counted.load(), 1);
  delete counting;
}

}  // namespace
