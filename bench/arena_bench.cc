// Message arena allocation of 16- to 256-byte objects against glibc malloc/free and
// std::pmr::monotonic_buffer_resource, on one thread and on two threads sharing one arena; the
// block arena's allocations of 8 to 256 bytes against malloc/free; data buffer appends of 64-byte
// pieces against std::string::append.
#include <cstdint>
#include <cstdlib>
#include <memory_resource>
#include <thread>
#include <vector>

#include <string>

#include "base/arena.h"
#include "bench/harness.h"
#include "msg/arena.h"
#include "util/iobuffer/databuffer.h"

namespace {

// Besides sizing the runs, this count goes to bench::Compare as the number of operations, so a run
// that allocates a different number of objects would make its row wrong.
constexpr int kObjects = 100000;

// Sizes cycle through 16, 24, ..., 256 bytes.
size_t SizeOf(int i) { return 16 + 8 * static_cast<size_t>(i % 31); }

// Writes one byte into each object so its memory is really touched, and folds the addresses into
// the result so the compiler cannot drop the allocations. Nothing is freed here: the objects
// belong to the caller's arena, which two threads may pass in at once.
uintptr_t ArenaRun(msg::Arena& arena) {
  uintptr_t sum = 0;
  for (int i = 0; i < kObjects; ++i) {
    auto* p = static_cast<char*>(arena.Allocate(SizeOf(i)));
    p[0] = static_cast<char>(i);
    sum += reinterpret_cast<uintptr_t>(p);
  }
  return sum;
}

// The caller passes exactly kObjects slots: the first loop stores by index without a check, and
// the second frees every slot. All objects stay live until the last one is allocated, as they do
// in the arena.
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

// The resource lives for one run, so returning its memory is part of the measured time.
uintptr_t MonotonicRun() {
  std::pmr::monotonic_buffer_resource resource;
  uintptr_t sum = 0;
  for (int i = 0; i < kObjects; ++i) {
    // Without the explicit 8 the alignment would default to that of max_align_t, usually 16, and a
    // 24-byte object would then cost padding.
    auto* p = static_cast<char*>(resource.allocate(SizeOf(i), 8));
    p[0] = static_cast<char>(i);
    sum += reinterpret_cast<uintptr_t>(p);
  }
  return sum;
}

// Block arena sizes cycle through 8, 16, ..., 256 bytes.
size_t BlockArenaSizeOf(int i) { return 8 + 8 * static_cast<size_t>(i % 32); }

// Rounds of allocations, everything given back after each round (Reset for the arena, free for
// the peer), so that both sides work in memory they already touched.
constexpr int kRounds = 100;
// The division must stay exact, since main reports kObjects operations for the rounds together:
// 100 rounds of 1000.
constexpr int kPerRound = kObjects / kRounds;

// A round asks for 131232 bytes: 31 full cycles of 4224 bytes, then the eight sizes 8 to 64. That
// is about twice the 65536 given to the constructor, so a round does not fit in that many bytes.
uintptr_t BlockArenaRun() {
  UnsafeArena arena(65536);
  uintptr_t sum = 0;
  for (int round = 0; round < kRounds; ++round) {
    for (int i = 0; i < kPerRound; ++i) {
      char* p = arena.Alloc(BlockArenaSizeOf(i));
      p[0] = static_cast<char>(i);
      sum += reinterpret_cast<uintptr_t>(p);
    }
    // From here on the round's pointers are dead; only their numeric sum is kept.
    arena.Reset();
  }
  return sum;
}

// Needs at least kPerRound slots. They are reused: each round overwrites every slot before freeing
// it, so no pointer is freed twice.
uintptr_t BlockArenaPeerRun(std::vector<void*>& pointers) {
  uintptr_t sum = 0;
  for (int round = 0; round < kRounds; ++round) {
    for (int i = 0; i < kPerRound; ++i) {
      auto* p = static_cast<char*>(std::malloc(BlockArenaSizeOf(i)));
      p[0] = static_cast<char>(i);
      pointers[i] = p;
      sum += reinterpret_cast<uintptr_t>(p);
    }
    for (int i = 0; i < kPerRound; ++i) std::free(pointers[i]);
  }
  return sum;
}

// Together 6,400,000 bytes per run, which is also the number both append runs return.
constexpr int kPieces = 100000;
constexpr size_t kPieceBytes = 64;

int64_t DataBufferAppendRun(const char* piece) {
  DataBuffer buffer(65536, 0, 0);
  for (int i = 0; i < kPieces; ++i) buffer.Append(piece, kPieceBytes);
  return buffer.size();
}

int64_t StringAppendRun(const char* piece) {
  std::string text;
  for (int i = 0; i < kPieces; ++i) text.append(piece, kPieceBytes);
  // The size alone does not depend on the copied bytes, so the storage is handed over as well to
  // keep the copies from being optimized away.
  bench::DoNotOptimize(text.data());
  return static_cast<int64_t>(text.size());
}

// Runs fn on a new thread and on the caller at the same time, so whatever fn shares must allow
// concurrent use. The join has to come before a is read, and the cost of starting the thread is
// timed on both sides.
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
                   // Both threads allocate from this one arena, while the peer builds one resource
                   // per thread, because monotonic_buffer_resource is not thread-safe. Only our
                   // side pays for sharing.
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
                     // One vector per thread, since each MallocRun stores from index 0.
                     std::vector<void*> pointers(kObjects);
                     return MallocRun(pointers);
                   });
                 });
  bench::Compare("block arena allocate 8-256 B, reset per 1000", "malloc/free", kObjects,
                 [] { return BlockArenaRun(); },
                 [] {
                   std::vector<void*> pointers(kPerRound);
                   return BlockArenaPeerRun(pointers);
                 });
  char piece[kPieceBytes];
  for (size_t i = 0; i < kPieceBytes; ++i) piece[i] = static_cast<char>('a' + i % 26);
  bench::Compare("data buffer append 64 B pieces", "std::string::append", kPieces,
                 [&piece] { return DataBufferAppendRun(piece); },
                 [&piece] { return StringAppendRun(piece); });
  return 0;
}
