// Links the threads library and names none of its wait hooks. On a thread bound to a test
// domain's schedulable, a wait on a notification must reach the domain's BlockCurrent (the core
// library's weak default would sleep in the kernel instead), and a sleep of 1 ms must open a
// potentially blocking region while one of 1 us must not. The sleep hook is looked up at run time,
// so that the program's own references cannot pull the library's hooks in. Exits 0 when all hold.
#include <dlfcn.h>
#include <sched.h>

#include <chrono>
#include <cstdio>
#include <thread>

#include "core/synchronization/notification.h"
#include "core/time/duration.h"
#include "thread/scheduling/testing/test_domain.h"

namespace {

// How long the notifier waits for the main thread to reach the domain before notifying anyway.
constexpr std::chrono::seconds kGiveUpAfter(30);

int failures = 0;

void Expect(bool ok, const char* what) {
  if (!ok) {
    fprintf(stderr, "FAILED: %s\n", what);
    ++failures;
  }
}

}  // namespace

int main() {
  base::scheduling::testing::TestDomain domain;
  domain.BindCurrentThread();

  core::Notification done;
  std::thread notifier([&] {
    const auto give_up = std::chrono::steady_clock::now() + kGiveUpAfter;
    while (domain.block_calls() == 0 && std::chrono::steady_clock::now() < give_up) sched_yield();
    done.Notify();
  });
  done.WaitForNotification();
  notifier.join();
  Expect(domain.block_calls() == 1, "the notification wait blocked through the domain");
  Expect(domain.resume_calls() == 1, "the notification resumed the waiter through the domain");

  using SleepHook = void (*)(core::Duration);
  const auto sleep_for = reinterpret_cast<SleepHook>(dlsym(RTLD_DEFAULT, "CoreInternalSleepFor"));
  if (sleep_for == nullptr) {
    fprintf(stderr, "FAILED: the sleep hook is not exported\n");
    return 1;
  }
  const int starts = domain.region_starts();
  sleep_for(core::Microseconds(1));
  Expect(domain.region_starts() == starts, "a 1 us sleep opens no blocking region");
  sleep_for(core::Milliseconds(1));
  Expect(domain.region_starts() == starts + 1, "a 1 ms sleep opens a blocking region");
  Expect(domain.region_finishes() == domain.region_starts(), "every region was closed");

  domain.UnbindCurrentThread();
  return failures == 0 ? 0 : 1;
}
