// Message arena allocation of 16- to 256-byte objects against glibc malloc/free and
// std::pmr::monotonic_buffer_resource, on one thread and on two threads sharing one arena.
#include <cstdint>
#include <cstdlib>
#include <memory_resource>
#include <thread>
#include <vector>

#include "bench/harness.h"
#include "msg/arena.h"

namespace {

constexpr int kObjects = 100000;

// Sizes cycle through 16, 24, ..., 256 bytes.
size_t SizeOf(int i) { return 16 + 8 * static_cast<size_t>(i % 31); }

uintptr_t ArenaRun(msg::Arena& arena) {
  uintptr_t sum = 0;
  for (int i = 0; i < kObjects; ++i) {
    auto* p = static_cast<char*>(arena.Allocate(SizeOf(i)));
    p[0] = static_cast<char>(i);
    sum += reinterpret_cast<uintptr_t>(p);
  }
  return sum;
}

uintptr_t MallocRun(std::vector<void*>& pointers) {
  uintptr_t sum = 0;
  for (int i = 0; i < kObjects; ++i) {
    auto* p = static_cast<char*>(std::malloc(SizeOf(i)));
    p[0] = static_cast<char>(i);
    pointers[i] = p;
    sum += reinterpret_cast<uintptr_t>(p);
  }
  for (void* p : pointers) std::free(p);
  return sum;
}

uintptr_t MonotonicRun() {
  std::pmr::monotonic_buffer_resource resource;
  uintptr_t sum = 0;
  for (int i = 0; i < kObjects; ++i) {
    auto* p = static_cast<char*>(resource.allocate(SizeOf(i), 8));
    p[0] = static_cast<char>(i);
    sum += reinterpret_cast<uintptr_t>(p);
  }
  return sum;
}

template <typename Fn>
uintptr_t OnTwoThreads(Fn fn) {
  uintptr_t a = 0;
  uintptr_t b = 0;
  std::thread other([&] { a = fn(); });
  b = fn();
  other.join();
  return a ^ b;
}

}  // namespace

int main() {
  bench::Compare("arena allocate 16-256 B, 1 thread", "monotonic_buffer_resource", kObjects,
                 [] {
                   msg::Arena arena;
                   return ArenaRun(arena);
                 },
                 [] { return MonotonicRun(); });
  bench::Compare("arena allocate 16-256 B, 1 thread", "malloc/free", kObjects,
                 [] {
                   msg::Arena arena;
                   return ArenaRun(arena);
                 },
                 [] {
                   std::vector<void*> pointers(kObjects);
                   return MallocRun(pointers);
                 });
  bench::Compare("arena allocate 16-256 B, 2 threads, one arena", "monotonic_buffer_resource",
                 2 * kObjects,
                 [] {
                   msg::Arena arena;
                   return OnTwoThreads([&] { return ArenaRun(arena); });
                 },
                 [] { return OnTwoThreads(MonotonicRun); });
  bench::Compare("arena allocate 16-256 B, 2 threads, one arena", "malloc/free", 2 * kObjects,
                 [] {
                   msg::Arena arena;
                   return OnTwoThreads([&] { return ArenaRun(arena); });
                 },
                 [] {
                   return OnTwoThreads([] {
                     std::vector<void*> pointers(kObjects);
                     return MallocRun(pointers);
                   });
                 });
  return 0;
}
