#include "thread/memory_releaser.h"

#include "base/vornel_initializer.h"
#include "pcmalloc/malloc_extension.h"
#include "thread/thread.h"

namespace thread {
namespace internal {
namespace {

class ClosureThread final : public Thread {
 public:
  explicit ClosureThread(void (*body)()) : Thread(Options(), "MemoryReleaser"), body_(body) {}

 protected:
  void Run() override { body_(); }

 private:
  void (*body_)();
};

Thread* memory_releaser = nullptr;

}  // namespace

Thread* MaybeStartMemoryReleaser(bool needed, void (*actions)()) {
  if (!DeprecatedThreadControl::BackgroundThreadsAllowed() || !needed) return nullptr;
  memory_releaser = new ClosureThread(actions);
  memory_releaser->Start();
  return memory_releaser;
}

}  // namespace internal
}  // namespace thread

REGISTER_MODULE_INITIALIZER(malloc_memory_release_thread, {
  thread::internal::MaybeStartMemoryReleaser(
      pcmalloc::MallocExtension::NeedsProcessBackgroundActions(),
      &pcmalloc::MallocExtension::ProcessBackgroundActions);
});

// Referenced by the link options of the thread library, so that the initialiser is always linked.
extern "C" const int VornelThreadMemoryReleaserLinked = 1;
