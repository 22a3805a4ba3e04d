#include "core/synchronization/notification.h"

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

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

TEST_CASE("A waiter may destroy the notification as soon as its wait returns") {
  // The notifier may still be releasing the mutex when the waiter sees the flag and frees the
  // notification; the sanitizer builds catch any access after that.
  constexpr int kRounds = 2000;
  std::vector<std::unique_ptr<Notification>> slots(kRounds);
  std::atomic<int> published{0};
  std::thread notifier([&] {
    for (int i = 0; i < kRounds; ++i) {
      while (published.load(std::memory_order_acquire) <= i) std::this_thread::yield();
      slots[i]->Notify();
    }
  });
  for (int i = 0; i < kRounds; ++i) {
    auto n = std::make_unique<Notification>();
    Notification* raw = n.get();
    slots[i] = std::move(n);
    published.store(i + 1, std::memory_order_release);
    raw->WaitForNotification();
    slots[i].reset();
  }
  notifier.join();
}

}  // namespace
}  // namespace core
