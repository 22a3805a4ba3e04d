#include "core/synchronization/notification.h"

#include <atomic>
#include <thread>

#include "testing/test.h"

namespace core {
namespace {

TEST_CASE("Notification wakes its waiters once notified") {
  Notification n;
  EXPECT_FALSE(n.HasBeenNotified());
  int payload = 0;
  std::atomic<int> seen{0};
  std::thread waiter([&] {
    n.WaitForNotification();
    seen.store(payload);
  });
  payload = 42;
  n.Notify();
  waiter.join();
  EXPECT(n.HasBeenNotified());
  EXPECT_EQ(seen.load(), 42);
  n.WaitForNotification();  // returns at once
}

}  // namespace
}  // namespace core
