#include "thread/memory_releaser.h"

#include <unistd.h>

#include <string>

#include "base/vornel_initializer.h"
#include "core/synchronization/notification.h"
#include "testing/test.h"
#include "thread/thread.h"

extern VornelInitializer vornel_initializer_module_malloc_memory_release_thread;

namespace {

int CountLive(const std::string& prefix) {
  struct Arg {
    std::string prefix;
    int n = 0;
  } arg{prefix};
  thread::internal::ForEachLiveThread(
      [](void* p, LiveThread* t) {
        auto* a = static_cast<Arg*>(p);
        if (std::string(LiveThread_Name(t)).rfind(a->prefix, 0) == 0) ++a->n;
      },
      &arg);
  return arg.n;
}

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
