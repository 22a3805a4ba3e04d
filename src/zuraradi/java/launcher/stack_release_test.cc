#include "zuraradi/java/launcher/stack_release.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <vector>

#include "testing/test.h"

namespace zuraradi_java_launcher {
namespace internal {
namespace {

const uintptr_t kPage = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));

// Writes every page of `bytes` of stack below the caller's frame, as a deep call would.
__attribute__((noinline)) int TouchStack(size_t bytes) {
  volatile char* deep = static_cast<volatile char*>(__builtin_alloca(bytes));
  for (size_t i = 0; i < bytes; i += kPage) deep[i] = 1;
  return deep[0];
}

// The resident pages of [from, to), both page-aligned.
size_t ResidentPages(uintptr_t from, uintptr_t to) {
  std::vector<unsigned char> flags((to - from) / kPage);
  REQUIRE(mincore(reinterpret_cast<void*>(from), to - from, flags.data()) == 0);
  size_t resident = 0;
  for (unsigned char f : flags) resident += f & 1;
  return resident;
}

TEST_CASE("ReleaseStackBelowCaller gives back the pages deeper calls wrote and keeps the frames") {
  for (size_t depth : {size_t{128} << 10, size_t{512} << 10}) {
    CAPTURE(depth);
    volatile uint64_t live = 0x5eed0000 + depth;
    REQUIRE(TouchStack(depth) == 1);
    const uintptr_t frame = reinterpret_cast<uintptr_t>(&live) & ~(kPage - 1);
    // Below what this frame and the calls to come use, within what TouchStack wrote.
    const uintptr_t to = frame - 8 * kPage;
    const uintptr_t from = frame - depth + 4 * kPage;
    REQUIRE(ResidentPages(from, to) == (to - from) / kPage);
    const size_t released = ReleaseStackBelowCaller();
    EXPECT(released >= to - from);
    EXPECT(ResidentPages(from, to) == 0);
    EXPECT(live == 0x5eed0000 + depth);
  }
  EXPECT(TouchStack(size_t{128} << 10) == 1);  // the stack below is usable again
}

}  // namespace
}  // namespace internal
}  // namespace zuraradi_java_launcher
