#include "thread/testing/timed_call_testing.h"

#include "core/synchronization/notification.h"
#include "thread/timed_call.h"

namespace thread {
namespace timed_call_testing {

void RunTimerLoopOnce() {
  // One second after the epoch: due at once, and before any call armed at a real time.
  constexpr double kLongPastWallSeconds = 1.0;
  core::Notification ran;
  TimedCall call;
  call.Set(kLongPastWallSeconds, [&ran] { ran.Notify(); });
  ran.WaitForNotification();
  // ~TimedCall waits until the loop has marked the run over, which it does under its mutex and
  // keeps holding until it has decided about its next call.
}

}  // namespace timed_call_testing
}  // namespace thread
