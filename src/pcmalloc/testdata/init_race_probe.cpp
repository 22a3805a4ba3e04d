// Two threads race the allocator's initialisation. The race runs in this unit's static
// initialiser. Without the allocator's entry points the link order puts it before the allocator's
// own initialisers (whose flag registration initialises it too): the threads race the first
// initialisation, and the state must be built exactly once. With the entry points the allocator
// serves the process's allocations, and the first of them, before any initialiser of the program,
// has built the state: the racing threads must find it built and add nothing. Exits 0 when so.
#include <atomic>
#include <cstddef>
#include <cstdio>
#include <thread>

#include "core/base/internal/spinlock.h"
#include "pcmalloc/static_vars.h"

// The allocator's malloc, present when the program links the entry points.
extern "C" void* PCMallocInternalMalloc(size_t size) noexcept __attribute__((weak));

namespace {

using pcmalloc::pcmalloc_internal::pageheap_lock;
using pcmalloc::pcmalloc_internal::PageHeapLockHolder;
using pcmalloc::pcmalloc_internal::Static;

// What the initialisation builds.
struct InitRecords {
  size_t spans_in_use, spans_total, samples_in_use, samples_total, arena_blocks;
  bool operator==(const InitRecords&) const = default;
};

InitRecords CurrentRecords() {
  PageHeapLockHolder l(&pageheap_lock);
  const auto spans = Static::span_allocator().stats();
  const auto samples = Static::sampledallocation_allocator().stats();
  return {static_cast<size_t>(spans.in_use), static_cast<size_t>(spans.total),
          static_cast<size_t>(samples.in_use), static_cast<size_t>(samples.total),
          static_cast<size_t>(Static::arena().blocks)};
}

const bool serves_process = &PCMallocInternalMalloc != nullptr;
bool was_inited_before_race = false;
InitRecords before{};
InitRecords after{};

// The threads are started (which allocates) before the first look at the records, and end
// (which frees) after the second: between the two they only initialise.
const int race_done = [] {
  was_inited_before_race = Static::IsInited();
  std::atomic<bool> go{false};
  std::atomic<bool> finish{false};
  std::atomic<int> done{0};
  auto racer = [&] {
    while (!go.load()) {
    }
    Static::SlowInitIfNecessary();
    done.fetch_add(1);
    while (!finish.load()) {
    }
  };
  std::thread a(racer);
  std::thread b(racer);
  if (was_inited_before_race) before = CurrentRecords();
  go.store(true);
  while (done.load() < 2) {
  }
  after = CurrentRecords();
  finish.store(true);
  a.join();
  b.join();
  return 0;
}();

}  // namespace

int main() {
  if (!Static::IsInited()) {
    fprintf(stderr, "the allocator is not initialised\n");
    return 1;
  }
  if (serves_process) {
    if (!was_inited_before_race) {
      fprintf(stderr, "the allocator served allocations before it was initialised\n");
      return 1;
    }
    if (!(after == before)) {
      fprintf(stderr, "the racing initialisations built more state\n");
      return 1;
    }
    return 0;
  }
  if (was_inited_before_race) {
    fprintf(stderr, "the allocator was initialised before the race\n");
    return 1;
  }
  const InitRecords once = {2, 2, 0, 1, 1};
  if (!(after == once) || !(CurrentRecords() == once)) {
    fprintf(stderr, "the allocator's state was not built exactly once\n");
    return 1;
  }
  return 0;
}
