/*
 * Checks the background release thread in two ways. The first case runs the module initialiser,
 * then calls the start function directly, and judges both by counting live threads under the name
 * prefix. The second runs full process start-up in a fresh process and watches resident memory
 * fall after a large free. Both ask the allocator first whether it wants background actions, since
 * that decides if a thread is expected at all.
 */
#include "thread/memory_releaser.h"
#include "thread/live_thread_test_util.h"

#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "base/init_vornel.h"
#include "base/vornel_initializer.h"
#include "core/synchronization/notification.h"
#include "pcmalloc/malloc_extension.h"
#include "testing/child_process.h"
#include "testing/temp_dir.h"
#include "testing/test.h"
#include "thread/thread.h"

extern VornelInitializer vornel_initializer_module_malloc_memory_release_thread;

namespace {

using thread::testing_util::CountLive;

core::Notification* releaser_running = nullptr;

TEST_CASE("MemoryReleaser starts only when the allocator asks for background actions") {
  // The process allocator asks for them; a build that leaves malloc to a sanitizer has none.
  const int started = pcmalloc::MallocExtension::NeedsProcessBackgroundActions() ? 1 : 0;
  // Requires the initialiser by its own object, so this case does not need InitVornel to have run
  // first.
  vornel_initializer_module_malloc_memory_release_thread.Require();
  EXPECT(vornel_initializer_module_malloc_memory_release_thread.done());
  // A started thread counts once it runs.
  for (int i = 0; i < 1000 && CountLive("MemoryReleaser/") < started; ++i) usleep(10000);
  EXPECT_EQ(CountLive("MemoryReleaser/"), started);
  EXPECT(thread::internal::MaybeStartMemoryReleaser(false, +[] {}) == nullptr);

  // The action is a plain function pointer and its lambda cannot capture, so the notification is
  // reached through a global. It is never deleted, as the thread outlives this case.
  releaser_running = new core::Notification;
  Thread* t = thread::internal::MaybeStartMemoryReleaser(true, +[] {
    releaser_running->Notify();
    // pause() returns after a handled signal; the loop keeps the thread alive to be counted.
    for (;;) pause();  // the allocator's loop never returns
  });
  REQUIRE(t != nullptr);
  releaser_running->WaitForNotification();
  // A direct call adds a thread beside the initialiser's one: with started at 1, the count becomes
  // 2.
  EXPECT_EQ(CountLive("MemoryReleaser/"), started + 1);
  EXPECT(thread::DeprecatedThreadControl::WasAskedForTesting());
}

// Resident bytes of this process.
int64_t ReleaserResidentBytes() {
  FILE* f = fopen("/proc/self/statm", "r");
  if (f == nullptr) return -1;
  long long size = 0, resident = 0;
  const int n = fscanf(f, "%lld %lld", &size, &resident);
  fclose(f);
  // The second statm field counts pages, so 25600 pages of 4096 bytes give 100 MiB.
  return n == 2 ? resident * sysconf(_SC_PAGESIZE) : -1;
}

TEST_CASE("A started process returns freed memory to the system in the background (fresh)") {
  if (!pcmalloc::MallocExtension::NeedsProcessBackgroundActions()) {
    MESSAGE("no process allocator in this build: skipped");
    return;
  }
  if (!testing::RunsInFreshProcess(
          "A started process returns freed memory to the system in the background (fresh)")) {
    return;
  }
  const testing::TempDir dir;
  // Static, because args points into these strings; storage must not change once the pointers are
  // taken. The closing null is left out of argc: 4 arguments, 5 entries.
  static std::vector<std::string> storage;
  storage = {"releaser_test", "--log_dir=" + dir.path(), "--uid=", "--syslog_on_start=false"};
  static std::vector<char*> args;
  for (std::string& a : storage) args.push_back(a.data());
  args.push_back(nullptr);
  int argc = static_cast<int>(storage.size());
  char** argv = args.data();
  InitVornel("releaser test", &argc, &argv, true);
  for (int i = 0; i < 1000 && CountLive("MemoryReleaser/") == 0; ++i) usleep(10000);
  REQUIRE_EQ(CountLive("MemoryReleaser/"), 1);
  // 64 MiB in blocks above the small-object sizes, each page touched.
  std::vector<void*> blocks;
  for (int i = 0; i < 64; ++i) {
    void* p = malloc(1 << 20);
    memset(p, 0x5a, 1 << 20);
    blocks.push_back(p);
  }
  const int64_t before = ReleaserResidentBytes();
  for (void* p : blocks) free(p);
  // Within 15 s of the frees, at one-second passes.
  int64_t fallen = 0;
  // Stops as soon as 8 MiB, an eighth of what was freed, has gone back.
  for (int i = 0; i < 150 && fallen < (int64_t{8} << 20); ++i) {
    usleep(100000);
    fallen = before - ReleaserResidentBytes();
  }
  EXPECT_GE(fallen, int64_t{8} << 20);
}

}  // namespace
