#include "msg/arena.h"

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "core/base/internal/size_returning_new.h"
#include "testing/child_process.h"
#include "testing/test.h"

// The arena's view of the allocator: a log of the sizes asked for while a recorder is active on
// the calling thread, and, while a BlockLedger is active, a count of how often each block handed
// out is released through the sized operator delete.
namespace {
thread_local std::vector<size_t>* recorded_sizes = nullptr;

class SizeRecorder {
 public:
  SizeRecorder() { recorded_sizes = &sizes_; }
  ~SizeRecorder() { recorded_sizes = nullptr; }
  const std::vector<size_t>& sizes() const { return sizes_; }

 private:
  std::vector<size_t> sizes_;
};

// A fixed table (no allocation, so it can be used inside operator delete).
class BlockLedger {
 public:
  static constexpr size_t kCapacity = 8192;
  struct Entry {
    void* block;
    int frees;
  };

  BlockLedger() { active_.store(this); }
  ~BlockLedger() { Stop(); }
  void Stop() { active_.store(nullptr); }

  static void NoteAllocated(void* block) {
    if (BlockLedger* ledger = active_.load()) {
      std::lock_guard<std::mutex> lock(ledger->mutex_);
      if (ledger->count_ < kCapacity) {
        ledger->entries_[ledger->count_++] = {block, 0};
      } else {
        ledger->overflowed_ = true;
      }
    }
  }
  static void NoteFreed(void* block) {
    if (BlockLedger* ledger = active_.load()) {
      std::lock_guard<std::mutex> lock(ledger->mutex_);
      for (size_t i = 0; i < ledger->count_; ++i) {
        if (ledger->entries_[i].block == block) ++ledger->entries_[i].frees;
      }
    }
  }

  size_t count() const { return count_; }
  bool overflowed() const { return overflowed_; }
  // Blocks not released exactly once.
  size_t MisfreedBlocks() const {
    size_t bad = 0;
    for (size_t i = 0; i < count_; ++i) bad += entries_[i].frees != 1;
    return bad;
  }

 private:
  static inline std::atomic<BlockLedger*> active_{nullptr};
  std::mutex mutex_;
  Entry entries_[kCapacity];
  size_t count_ = 0;
  bool overflowed_ = false;
};
}  // namespace

// The link wraps the process allocator's size-returning new and sized delete (see
// CMakeLists.txt): the arena's blocks come from the allocator as ever, seen on their way.
extern "C" {
pcmalloc_sized_ptr_t __real_pcmalloc_size_returning_operator_new(size_t size);
void __real__ZdlPvm(void* p, size_t size) noexcept;

pcmalloc_sized_ptr_t __wrap_pcmalloc_size_returning_operator_new(size_t size) {
  if (std::vector<size_t>* sizes = recorded_sizes) {
    recorded_sizes = nullptr;  // the vector's own growth is not logged
    sizes->push_back(size);
    recorded_sizes = sizes;
  }
  const pcmalloc_sized_ptr_t block = __real_pcmalloc_size_returning_operator_new(size);
  BlockLedger::NoteAllocated(block.p);
  return block;
}

// operator delete(void*, size_t)
void __wrap__ZdlPvm(void* p, size_t size) noexcept {
  BlockLedger::NoteFreed(p);
  __real__ZdlPvm(p, size);
}
}  // extern "C"

namespace msg {
namespace {

using internal::SerialArena;
using internal::StringBlock;
using internal::ThreadSafeArena;

// Allocates 8 bytes at a time until `count` blocks have been taken.
void FillBlocks(Arena& arena, const SizeRecorder& recorder, size_t count) {
  while (recorder.sizes().size() < count) arena.Allocate(8);
}

TEST_CASE("Arena blocks double from 256 to the maximum; a large request gets a block of its own") {
  SizeRecorder recorder;
  Arena arena;
  FillBlocks(arena, recorder, 9);
  arena.Allocate(100000);
  FillBlocks(arena, recorder, 11);
  const std::vector<size_t> expected = {256,   512,   1024,  2048,        4096, 8192,
                                        16384, 32768, 32768, 100000 + 24, 32768};
  EXPECT_EQ(recorder.sizes(), expected);
}

TEST_CASE("Arena that was never used allocates nothing") {
  SizeRecorder recorder;
  { Arena arena; }
  EXPECT(recorder.sizes().empty());
}

TEST_CASE("Arena: a second thread's first block holds its serial arena and the first chunk") {
  Arena arena;
  arena.Allocate(8);
  std::vector<size_t> sizes;
  std::thread([&] {
    SizeRecorder recorder;
    arena.Allocate(1000);
    sizes = recorder.sizes();
  }).join();
  const std::vector<size_t> expected = {1000 + SerialArena::kBlockHeaderSize + sizeof(SerialArena),
                                        64};
  EXPECT_EQ(sizes, expected);
}

TEST_CASE("Arena owner chunks: three joining threads fill the first, the fourth starts one of 15") {
  // Threads join one after another but stay alive, so that no thread identity is reused.
  constexpr int kThreads = 5;
  Arena arena;
  std::vector<std::vector<size_t>> per_thread(kThreads);
  std::atomic<int> turn{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      while (turn.load() != t) std::this_thread::yield();
      {
        SizeRecorder recorder;
        arena.Allocate(8);
        per_thread[t] = recorder.sizes();
      }
      turn.fetch_add(1);
      while (turn.load() != kThreads) std::this_thread::yield();
    });
  }
  for (auto& thread : threads) thread.join();
  // Chunk bytes = 64 * old capacity + 64; capacity = (bytes - 16) / 16: 3, then 15.
  const size_t block = ThreadSafeArena::kStartBlockSize;
  const std::vector<std::vector<size_t>> expected = {
      {block, 64}, {block}, {block}, {block, 64 * 3 + 64}, {block}};
  EXPECT_EQ(per_thread, expected);
}

TEST_CASE("Arena ids: one batch of 256 per thread, the 257th arena takes the next batch") {
  std::vector<uint64_t> ids;
  std::thread([&] {
    for (int i = 0; i < 257; ++i) {
      Arena arena;
      ids.push_back(arena.impl().id());
    }
  }).join();
  REQUIRE(ids.size() == 257);
  EXPECT_EQ(ids[0] % 256, 0);
  for (size_t i = 1; i < 256; ++i) EXPECT_EQ(ids[i], ids[0] + i);
  EXPECT_EQ(ids[256] % 256, 0);
  EXPECT_GT(ids[256], ids[255]);
}

TEST_CASE("Arena array size classes and reuse of a recycled block") {
  const struct {
    size_t size;
    size_t allocation_class;
  } cases[] = {{16, 0}, {17, 1}, {32, 1}, {33, 2}, {64, 2}, {65, 3}};
  for (const auto& c : cases) {
    CAPTURE(c.size);
    EXPECT_EQ(SerialArena::SizeClassForAllocation(c.size), c.allocation_class);
  }
  EXPECT_EQ(SerialArena::SizeClassForBlock(64), 2);
  EXPECT_EQ(SerialArena::SizeClassForBlock(127), 2);

  Arena arena;
  // The first block handed back becomes the list of free-list heads.
  arena.RecycleArrayBlock(arena.AllocateForArray(256), 256);
  void* block = arena.AllocateForArray(64);
  arena.RecycleArrayBlock(block, 64);
  EXPECT_NE(arena.AllocateForArray(65), block);
  EXPECT_EQ(arena.AllocateForArray(40), block);
  EXPECT_NE(arena.AllocateForArray(40), block);
}

TEST_CASE("Arena array blocks handed back on another thread are left alone") {
  Arena arena;
  arena.RecycleArrayBlock(arena.AllocateForArray(256), 256);
  void* block = arena.AllocateForArray(64);
  std::thread([&] {
    Arena other;  // this thread's cache now names another arena
    arena.RecycleArrayBlock(block, 64);
  }).join();
  EXPECT_NE(arena.AllocateForArray(64), block);
}

TEST_CASE("Arena string blocks: slots from the end, block sizes 256, 256, 512, 1024") {
  const struct {
    size_t requested;
    size_t allocated;
  } sizes[] = {{256, 240}, {512, 496}, {1024, 1008}, {2048, 2032}, {4096, 4080}, {8192, 8176}};
  for (const auto& c : sizes) EXPECT_EQ(StringBlock::AllocatedSize(c.requested), c.allocated);

  Arena arena;
  std::vector<char*> slots;
  for (int i = 0; i < 7 + 7 + 15 + 31 + 1; ++i) {
    auto* slot = static_cast<char*>(arena.AllocateFromStringBlock());
    new (slot) std::string(40, static_cast<char>('a' + i % 26));  // heap-backed characters
    slots.push_back(slot);
  }
  // Slots of one block are handed out downwards, 32 bytes apart.
  std::vector<size_t> runs = {1};
  for (size_t i = 1; i < slots.size(); ++i) {
    if (slots[i] + StringBlock::kSlotSize == slots[i - 1]) {
      ++runs.back();
    } else {
      runs.push_back(1);
    }
  }
  EXPECT_EQ(runs, (std::vector<size_t>{7, 7, 15, 31, 1}));
  // The first slot is the last of a 240-byte block.
  const uintptr_t first = reinterpret_cast<uintptr_t>(slots[0]);
  EXPECT_EQ(first % 8, 0);
  for (size_t i = 0; i < slots.size(); ++i) {
    EXPECT_EQ(*reinterpret_cast<std::string*>(slots[i]),
              std::string(40, static_cast<char>('a' + i % 26)));
  }
}

TEST_CASE("Arena string blocks: a string with characters elsewhere is freed wherever it lies") {
  // Runs of up to nine slots, one of them holding a long string, any of them; the others short
  // strings in their own buffers. The long one's characters are freed exactly once.
  for (int count = 1; count <= 9; ++count) {
    for (int heap = 0; heap < count; ++heap) {
      CAPTURE(count);
      CAPTURE(heap);
      BlockLedger ledger;
      {
        Arena arena;
        for (int i = 0; i < count; ++i) {
          auto* s = new (arena.AllocateFromStringBlock()) std::string(i == heap ? 40 : 5, 'a');
          if (i == heap) BlockLedger::NoteAllocated(s->data());
        }
      }
      ledger.Stop();
      REQUIRE_EQ(ledger.count(), size_t{1});
      EXPECT_EQ(ledger.MisfreedBlocks(), size_t{0});
    }
  }
}

struct Recorder {
  std::vector<char>* log;
  char name;
  ~Recorder() { log->push_back(name); }
};

TEST_CASE("Arena runs destructors newest first, including strings and cords") {
  std::vector<char> log;
  {
    Arena arena;
    Arena::Create<Recorder>(&arena, &log, 'A');
    Arena::Create<std::string>(&arena, std::string(100, 'x'));
    Arena::Create<Recorder>(&arena, &log, 'B');
    Arena::Create<core::Cord>(&arena, std::string(5000, 'y'));
    auto* external = new (arena.Allocate(sizeof(Recorder))) Recorder{&log, 'C'};
    arena.AddCleanup(external, &internal::cleanup::arena_destruct_object<Recorder>);
    // Enough objects to spread the cleanups over several blocks.
    for (int i = 0; i < 200; ++i) Arena::Create<std::string>(&arena, std::string(64, 'z'));
    Arena::Create<Recorder>(&arena, &log, 'D');
    EXPECT(log.empty());
  }
  EXPECT_EQ(log, (std::vector<char>{'D', 'C', 'B', 'A'}));
}

TEST_CASE("Arena aligned allocation honours alignment above 8") {
  Arena arena;
  struct alignas(64) Wide {
    char bytes[64];
    std::string name;
  };
  for (int i = 0; i < 50; ++i) {
    Wide* w = Arena::Create<Wide>(&arena);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(w) % 64, 0);
    w->name.assign(50, 'w');
  }
}

TEST_CASE("Arena shared by eight threads: objects intact, each destructor run once, each block "
          "freed once") {
  constexpr int kThreads = 8;
  constexpr int kPerThread = 5000;
  std::atomic<int> destroyed{0};
  struct Counted {
    std::atomic<int>* destroyed;
    uint64_t value;
    ~Counted() { destroyed->fetch_add(1, std::memory_order_relaxed); }
  };
  std::vector<std::vector<Counted*>> objects(kThreads);
  std::vector<std::vector<uint64_t*>> raw(kThreads);
  for (int t = 0; t < kThreads; ++t) {
    objects[t].reserve(kPerThread);
    raw[t].reserve(kPerThread);
  }
  auto ledger = std::make_unique<BlockLedger>();
  auto arena = std::make_unique<Arena>();
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        const uint64_t value = (uint64_t{static_cast<uint32_t>(t)} << 32) | i;
        objects[t].push_back(Arena::Create<Counted>(arena.get(), &destroyed, value));
        auto* word = static_cast<uint64_t*>(arena->Allocate(8 * (1 + i % 40)));
        *word = ~value;
        raw[t].push_back(word);
        new (arena->AllocateFromStringBlock()) std::string(30, 'a' + t);
      }
    });
  }
  for (auto& thread : threads) thread.join();
  for (int t = 0; t < kThreads; ++t) {
    for (int i = 0; i < kPerThread; ++i) {
      const uint64_t value = (uint64_t{static_cast<uint32_t>(t)} << 32) | i;
      REQUIRE(objects[t][i]->value == value);
      REQUIRE(*raw[t][i] == ~value);
    }
  }
  EXPECT_EQ(destroyed.load(), 0);
  arena.reset();
  ledger->Stop();  // nothing else may release memory that a freed block's address is reused for
  EXPECT_EQ(destroyed.load(), kThreads * kPerThread);
  REQUIRE_FALSE(ledger->overflowed());
  // Each thread grew its serial arena through several blocks; the chunk list adds more.
  EXPECT_GT(ledger->count(), size_t{kThreads * 8});
  EXPECT_EQ(ledger->MisfreedBlocks(), 0);
}

TEST_CASE("Arena fatal paths: an impossible block size and a corrupted cleanup tag") {
  const struct {
    const char* name;
    void (*body)();
    const char* message;
  } cases[] = {
      {"block size", [] { ThreadSafeArena::AllocateBlock(0, std::numeric_limits<size_t>::max()); },
       "Check failed: min_bytes <= std::numeric_limits<size_t>::max() - "
       "SerialArena::kBlockHeaderSize"},
      {"cleanup tag",
       [] {
         alignas(16) uintptr_t node[2] = {uintptr_t{0x1000} | 3, 0};
         internal::cleanup::DestroyNode(node);
       },
       "Corrupted cleanup tag: 3"},
  };
  for (const auto& c : cases) {
    CAPTURE(c.name);
    const testing::ChildResult r = testing::RunInChild(c.body);
    EXPECT(r.Aborted());
    EXPECT_NE(r.output.find(c.message), std::string::npos);
  }
}

}  // namespace
}  // namespace msg
