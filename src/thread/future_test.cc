/*
 * Takes one promise and its future through unset, set and read, with a second thread waiting in
 * Get.
 */
#include "thread/future.h"

#include <string>
#include <thread>

#include "testing/test.h"

namespace {

TEST_CASE("A future becomes ready once its promise is set, and waiters see the value") {
  thread::Promise<std::string> p;
  thread::Future<std::string> f = p.GetFuture();
  EXPECT_FALSE(f.ready());
  std::string seen;
  std::thread waiter([&] { seen = f.Get(); });
  p.Set("value");
  // The join comes before `seen` is read, so the two threads do not race on it.
  waiter.join();
  EXPECT(f.ready());
  EXPECT_EQ(seen, "value");
  EXPECT_EQ(f.Get(), "value");
}

}  // namespace
