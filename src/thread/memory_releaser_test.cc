#include "thread/memory_releaser.h"
#include "thread/live_thread_test_util.h"

#include <unistd.h>

#include <string>

#include "base/vornel_initializer.h"
#include "core/synchronization/notification.h"
#include "testing/test.h"
#include "thread/thread.h"

extern VornelInitializer vornel_initializer_module_malloc_memory_release_thread;

namespace {

using thread::testing_util::CountLive;

core::Notification* releaser_running = nullptr;

TEST_CASE("MemoryReleaser starts only when the allocator asks for background actions") {
  // The allocator of the tests asks for none: the initialiser starts nothing.
  vornel_initializer_module_malloc_memory_release_thread.Require();
  EXPECT(vornel_initializer_module_malloc_memory_release_thread.done());
  EXPECT_EQ(CountLive("MemoryReleaser/"), 0);
  EXPECT(thread::internal::MaybeStartMemoryReleaser(false, +[] {}) == nullptr);

  releaser_running = new core::Notification;
  Thread* t = thread::internal::MaybeStartMemoryReleaser(true, +[] {
    releaser_running->Notify();
    for (;;) pause();  // the allocator's loop never returns
  });
  REQUIRE(t != nullptr);
  releaser_running->WaitForNotification();
  EXPECT_EQ(CountLive("MemoryReleaser/"), 1);
  EXPECT(thread::DeprecatedThreadControl::WasAskedForTesting());
}

}  // namespace
