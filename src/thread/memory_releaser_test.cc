#include "thread/memory_releaser.h"
#include "thread/live_thread_test_util.h"

#include <unistd.h>

#include <string>

#include "base/vornel_initializer.h"
#include "core/synchronization/notification.h"
#include "pcmalloc/malloc_extension.h"
#include "testing/test.h"
#include "thread/thread.h"

extern VornelInitializer vornel_initializer_module_malloc_memory_release_thread;

namespace {

using thread::testing_util::CountLive;

core::Notification* releaser_running = nullptr;

TEST_CASE("MemoryReleaser starts only when the allocator asks for background actions") {
  // The process allocator asks for them; a build that leaves malloc to a sanitizer has none.
  const int started = pcmalloc::MallocExtension::NeedsProcessBackgroundActions() ? 1 : 0;
  vornel_initializer_module_malloc_memory_release_thread.Require();
  EXPECT(vornel_initializer_module_malloc_memory_release_thread.done());
  // A started thread counts once it runs.
  for (int i = 0; i < 1000 && CountLive("MemoryReleaser/") < started; ++i) usleep(10000);
  EXPECT_EQ(CountLive("MemoryReleaser/"), started);
  EXPECT(thread::internal::MaybeStartMemoryReleaser(false, +[] {}) == nullptr);

  releaser_running = new core::Notification;
  Thread* t = thread::internal::MaybeStartMemoryReleaser(true, +[] {
    releaser_running->Notify();
    for (;;) pause();  // the allocator's loop never returns
  });
  REQUIRE(t != nullptr);
  releaser_running->WaitForNotification();
  EXPECT_EQ(CountLive("MemoryReleaser/"), started + 1);
  EXPECT(thread::DeprecatedThreadControl::WasAskedForTesting());
}

}  // namespace
