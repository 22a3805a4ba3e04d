// The lifetime database's lock across fork, through the allocator's own fork handlers.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <thread>

#include "pcmalloc/huge_page_aware_allocator.h"
#include "pcmalloc/malloc_entry_points.h"
#include "pcmalloc/page_allocator.h"
#include "pcmalloc/parameters.h"
#include "pcmalloc/static_vars.h"
#include "testing/child_process.h"
#include "testing/test.h"

namespace {

using pcmalloc::pcmalloc_internal::MemoryTag;
using pcmalloc::pcmalloc_internal::Static;
using pcmalloc::pcmalloc_internal::huge_page_allocator_internal::HugePageAwareAllocator;

TEST_CASE("A fork while another thread holds the lifetime database leaves a working child") {
  const testing::ChildResult r = testing::RunInChild([] {
    PCMalloc_Internal_SetLifetimeAllocatorOptions("enabled;always_region;500");
    auto* hpaa =
        static_cast<HugePageAwareAllocator*>(Static::page_allocator()->impl(MemoryTag::kNormal));
    if (!hpaa->lifetime_allocator().enabled()) _exit(10);
    auto& lock = hpaa->lifetime_allocator().lifetime_database().lock_for_fork();
    std::atomic<bool> held{false};
    // A thread inside the database while the process forks: the fork waits for it.
    std::thread holder([&] {
      lock.Lock();
      held.store(true);
      usleep(200000);
      lock.Unlock();
    });
    while (!held.load()) usleep(1000);
    const pid_t pid = fork();
    if (pid < 0) _exit(11);
    if (pid == 0) {
      alarm(5);
      // 3 MiB: a large request, whose allocation site is looked up in the database.
      void* p = PCMallocInternalMalloc(size_t{3} << 20);
      if (p == nullptr) _exit(2);
      PCMallocInternalFree(p);
      _exit(0);
    }
    holder.join();
    int status = 0;
    if (waitpid(pid, &status, 0) != pid) _exit(12);
    if (!WIFEXITED(status)) _exit(13);
    _exit(WEXITSTATUS(status) == 0 ? 0 : 14);
  });
  CAPTURE(r.output);
  REQUIRE(r.exited);
  EXPECT_EQ(r.exit_status, 0);
}

}  // namespace
