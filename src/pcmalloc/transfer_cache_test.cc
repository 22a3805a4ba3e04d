/*
 * These tests drive per-class stacks of free-object pointers in front of a fake backing store that
 * logs the batches it receives. A typical case builds a fresh manager, inserts and removes
 * batches, then compares the cache's counters with that log. Objects that come back can be told
 * from newly made ones by address, so a hit and a miss differ even when both return the full
 * count. The log is static and shared by the managers, so a case has to clear it before counting
 * batches. Later cases write fake CPU directories to steer the L3 map, and build sharded managers
 * on top of it.
 */
#include "pcmalloc/transfer_cache.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "pcmalloc/internal/cache_topology.h"
#include "pcmalloc/sharded_transfer_cache.h"
#include "pcmalloc/static_vars.h"
#include "testing/child_process.h"
#include "testing/temp_dir.h"
#include "testing/test.h"

namespace {

using pcmalloc::pcmalloc_internal::BuildCpuToL3CacheMap;
using pcmalloc::pcmalloc_internal::BuildCpuToL3CacheMap_FindFirstNumberInBuf;
using pcmalloc::pcmalloc_internal::kMaxCpus;
using pcmalloc::pcmalloc_internal::kNumBaseClasses;
using pcmalloc::pcmalloc_internal::kNumClasses;
using pcmalloc::pcmalloc_internal::pageheap_lock;
using pcmalloc::pcmalloc_internal::PageHeapLockHolder;
using pcmalloc::pcmalloc_internal::PbtxtRegion;
using pcmalloc::pcmalloc_internal::Printer;
using pcmalloc::pcmalloc_internal::SetSysfsCpuRootForTesting;
using pcmalloc::pcmalloc_internal::ShardedTransferCacheManagerBase;
using pcmalloc::pcmalloc_internal::Static;
using pcmalloc::pcmalloc_internal::use_generic_sharded_transfer_cache;
using pcmalloc::pcmalloc_internal::internal_transfer_cache::Capacity;
using pcmalloc::pcmalloc_internal::internal_transfer_cache::CapacityFor;
using pcmalloc::pcmalloc_internal::internal_transfer_cache::ResizeCaches;
using pcmalloc::pcmalloc_internal::internal_transfer_cache::StaticForwarder;
using pcmalloc::pcmalloc_internal::internal_transfer_cache::TransferCacheManagerBase;
using pcmalloc::pcmalloc_internal::internal_transfer_cache::TransferCacheStats;

// A backing store that records what it is given and makes up objects when asked; the caches
// never look at the objects.
struct TcTestBacking {
  // One InsertRange call as the store saw it: the class set by Init and the pointers in the order
  // given. Tests compare whole entries, so both the batch boundaries and the order inside a batch
  // matter.
  struct Batch {
    int size_class;
    std::vector<void*> objects;
  };
  // The log is one vector for the whole process, not one per backing object, so a test can read
  // what several classes gave back in call order. Nothing guards it: the one test that starts
  // threads makes them call get_cache alone.
  static std::vector<Batch>& inserted() {
    static std::vector<Batch> batches;
    return batches;
  }
  // Addresses are handed out upwards in steps of 8, from 0x10008, and are not reused when the log
  // is cleared. That makes pointers from MakeObject distinct across tests, which lets a comparison
  // of pointers prove where an object came from. They point at nothing and must not be
  // dereferenced.
  static inline uintptr_t next_object = 0x10000;

  void Init(int c) { size_class = c; }
  void InsertRange(core::Span<void*> batch) const {
    inserted().push_back({size_class, std::vector<void*>(batch.begin(), batch.end())});
  }
  // The store never runs dry: it fills N entries with new objects and returns N. A removal that
  // misses the cache therefore still returns the full count, and tests have to look at the
  // addresses or the miss counters to notice the miss.
  int RemoveRange(void** batch, int N) const {
    for (int i = 0; i < N; ++i) batch[i] = MakeObject();
    return N;
  }
  static void* MakeObject() {
    next_object += 8;
    return reinterpret_cast<void*>(next_object);
  }

  // Stays 0 until Init runs, which is how a test recognises a class whose backing was not set up.
  int size_class = 0;
};

using TestManager = TransferCacheManagerBase<StaticForwarder, TcTestBacking>;
using TestShardedManager = ShardedTransferCacheManagerBase<StaticForwarder, TcTestBacking>;

// The order matters: the size map must exist before the caches are laid out, and the log is
// emptied so that a test starts counting from zero. InitCaches runs with pageheap_lock held, and
// the holder releases the lock when this function returns.
std::unique_ptr<TestManager> MakeTestManager() {
  Static::SlowInitIfNecessary();
  TcTestBacking::inserted().clear();
  auto m = std::make_unique<TestManager>();
  PageHeapLockHolder h(&pageheap_lock);
  m->InitCaches();
  return m;
}

// Needs the size map, so a test must have called SlowInitIfNecessary, directly or through
// MakeTestManager, before using it.
int TcClassOf(size_t size) { return static_cast<int>(Static::sizemap().SizeClass(size)); }

std::vector<void*> MakeObjects(size_t n) {
  std::vector<void*> v(n);
  for (void*& p : v) p = TcTestBacking::MakeObject();
  return v;
}

// Capacities are checked twice, as the manager reports them and as CapacityFor computes them from
// the object size and the batch length. For the large sizes the cap is in bytes: 6 objects of
// 40960 are 245760 bytes, under 262144, while another batch of 2 would make 327680. Two objects of
// 139264 are already 278528 bytes, so that class gets no slots.
TEST_CASE("Transfer cache capacities per class") {
  Static::SlowInitIfNecessary();
  struct {
    size_t size;
    int capacity;
    int max_capacity;
  } const cases[] = {
      {8, 512, 2048},   {1024, 512, 1024}, {4096, 256, 256},
      {9472, 96, 108},  {32768, 32, 32},   // the largest ordinary objects: 1 MiB
      {40960, 0, 6},    {131072, 0, 2},    // large objects: none at first, 256 KiB at most
      {139264, 0, 0},   {262144, 0, 0}};   // none when one batch is above 256 KiB
  auto m = MakeTestManager();
  for (const auto& c : cases) {
    CAPTURE(c.size);
    const int cl = TcClassOf(c.size);
    const TransferCacheStats s = m->cache(cl).GetStats();
    EXPECT_EQ(s.capacity, static_cast<size_t>(c.capacity));
    EXPECT_EQ(s.max_capacity, static_cast<size_t>(c.max_capacity));
    const Capacity direct = CapacityFor(c.size, Static::sizemap().num_objects_to_move(cl));
    EXPECT_EQ(direct.capacity, c.capacity);
    EXPECT_EQ(direct.max_capacity, c.max_capacity);
  }
  // Class 0 and the zero rows at the end of each half.
  for (int cl : {0, 82, 83, 84, 85, 168, 169, 170, 171}) {
    CAPTURE(cl);
    const TransferCacheStats s = m->cache(cl).GetStats();
    EXPECT_EQ(s.capacity, 0u);
    EXPECT_EQ(s.max_capacity, 0u);
  }
}

TEST_CASE("Transfer caches of classes no request reaches are left as constructed") {
  // The process's own: of the cold copies, only those of the cold size map's classes and those
  // some cold request is served from, with or without alignment, are set up.
  Static::SlowInitIfNecessary();
  const core::Span<const size_t> cold = Static::sizemap().ColdSizeClasses();
  REQUIRE(!cold.empty());
  // Marks the classes that must be set up, from two sources: the size map's own list of cold
  // classes, and the lookups below, which may also land on a class outside that list.
  bool reached[kNumClasses] = {};
  for (size_t cl : cold) reached[cl] = true;
  for (size_t size = 0; size <= pcmalloc::pcmalloc_internal::kMaxSize; size += 8) {
    for (size_t align = 1; align <= pcmalloc::pcmalloc_internal::kPageSize; align <<= 1) {
      size_t cl = 0;
      // A lookup that returns false has found no class for this size and alignment, so nothing is
      // marked for it.
      if (Static::sizemap().GetSizeClass(size, align, true, &cl)) reached[cl] = true;
    }
  }
  for (int cl = static_cast<int>(kNumBaseClasses); cl < static_cast<int>(kNumClasses); ++cl) {
    CAPTURE(cl);
    const size_t size = Static::sizemap().class_to_size(static_cast<size_t>(cl));
    // An object size of 0 is what a central free list reports when it has not been initialised, so
    // this one comparison covers the classes that are set up and those left alone.
    EXPECT_EQ(Static::transfer_cache().central_freelist(cl).object_size(), reached[cl] ? size : 0);
    if (!reached[cl]) EXPECT_EQ(Static::transfer_cache().cache(cl).GetStats().max_capacity, 0u);
  }
  // A class outside the cold range as a cross-check: it shows that the zeros above do not come
  // from the process's caches being uninitialised altogether.
  EXPECT_EQ(Static::transfer_cache().central_freelist(TcClassOf(8)).object_size(), 8u);

  // A manager built for some classes: the others get no backing class and no slots, and the
  // loops over every class pass over them; the classes set up hold what they did before.
  TcTestBacking::inserted().clear();
  auto all = MakeTestManager();
  auto some = std::make_unique<TestManager>();
  // Leaves out classes 1, 4, 7 and so on, so that skipped classes lie between ones in use and a
  // loop over the classes has to step across the gaps.
  const auto in_use = [](int cl) { return cl % 3 != 1; };
  {
    PageHeapLockHolder h(&pageheap_lock);
    some->InitCaches(in_use);
  }
  for (int cl = 1; cl < static_cast<int>(kNumClasses); ++cl) {
    CAPTURE(cl);
    const TransferCacheStats s = some->cache(cl).GetStats();
    const TransferCacheStats a = all->cache(cl).GetStats();
    EXPECT_EQ(s.max_capacity, in_use(cl) ? a.max_capacity : 0u);
    EXPECT_EQ(s.capacity, in_use(cl) ? a.capacity : 0u);
    EXPECT_EQ(some->cache(cl).backing().size_class, in_use(cl) ? cl : 0);
  }
  const int cl = TcClassOf(1024);
  // The rest of the test inserts into this class, so it must not be one of those the filter leaves
  // out.
  REQUIRE(in_use(cl));
  std::vector<void*> objects = MakeObjects(64);
  some->InsertRange(cl, core::Span<void*>(objects.data(), 32));
  some->InsertRange(cl, core::Span<void*>(objects.data() + 32, 32));
  std::vector<void*> got(32);
  REQUIRE(some->RemoveRange(cl, got.data(), 32) == 32);
  // The cache is a stack: the second batch of 32 went in last and comes out first, in the order it
  // was inserted.
  EXPECT(std::equal(got.begin(), got.end(), objects.begin() + 32));
  // One resize for each half of the class range, the second argument being the first class of the
  // half. With the plunder and flush that follow, these loops meet the classes without slots and
  // must leave them at zero.
  ResizeCaches(*some, 0);
  ResizeCaches(*some, static_cast<int>(kNumBaseClasses));
  for (int c = 0; c < static_cast<int>(kNumClasses); ++c) some->TryPlunder(c);
  some->FlushAll();
  for (int c = 1; c < static_cast<int>(kNumClasses); ++c) {
    CAPTURE(c);
    EXPECT_EQ(some->cache(c).GetStats().used, 0u);
    if (!in_use(c)) EXPECT_EQ(some->cache(c).GetStats().max_capacity, 0u);
  }
  // Only the set-up class's objects went to a backing store, to its own.
  size_t flushed = 0;
  // Of the 64 objects inserted, 32 were removed again, so 32 are left to come back. The sum is
  // taken over batches because the check does not depend on how the flush splits them.
  for (const TcTestBacking::Batch& b : TcTestBacking::inserted()) {
    EXPECT_EQ(b.size_class, cl);
    flushed += b.objects.size();
  }
  EXPECT_EQ(flushed, 32u);
}

TEST_CASE("Transfer cache serves whole batches only") {
  auto m = MakeTestManager();
  const int cl = TcClassOf(1024);  // capacity 512, batches of 32
  std::vector<void*> last;
  // 15 batches of 32 make 480 objects; the 27 that follow bring the total to 507 of 512 and leave
  // 5 slots free.
  for (int i = 0; i < 15; ++i) {
    last = MakeObjects(32);
    m->InsertRange(cl, core::Span<void*>(last.data(), last.size()));
  }
  std::vector<void*> odd = MakeObjects(27);
  m->InsertRange(cl, core::Span<void*>(odd.data(), odd.size()));
  EXPECT_EQ(m->cache(cl).GetStats().used, 507u);

  // 10 objects do not fit in the 5 free slots: all 10 go to the backing store.
  std::vector<void*> ten = MakeObjects(10);
  m->InsertRange(cl, core::Span<void*>(ten.data(), ten.size()));
  REQUIRE(TcTestBacking::inserted().size() == 1);
  EXPECT(TcTestBacking::inserted()[0].objects == ten);
  TransferCacheStats s = m->cache(cl).GetStats();
  EXPECT_EQ(s.used, 507u);
  // Hits and misses count calls, while object misses count pointers: 15 full batches and the one
  // of 27 are 16 hits, and the refused insertion is 1 miss of 10 objects.
  EXPECT_EQ(s.insert_hits, 16u);
  EXPECT_EQ(s.insert_misses, 1u);
  EXPECT_EQ(s.insert_object_misses, 10u);

  // The top of the stack comes back first.
  std::vector<void*> got(32);
  // Asking for exactly 27 takes the odd batch off the top, so the next 32 line up with the last
  // full batch. After both removals 507 - 27 - 32 = 448 objects remain, which is 14 batches.
  EXPECT_EQ(m->RemoveRange(cl, got.data(), 27), 27);
  EXPECT(std::vector<void*>(got.begin(), got.begin() + 27) == odd);
  EXPECT_EQ(m->RemoveRange(cl, got.data(), 32), 32);
  EXPECT(got == last);

  // More than the cache holds: nothing from the slots.
  for (int i = 0; i < 14; ++i) EXPECT_EQ(m->RemoveRange(cl, got.data(), 32), 32);
  EXPECT_EQ(m->cache(cl).GetStats().used, 0u);
  // The cache is empty, so this single object is made by the backing store and counts as a miss.
  // The 16 hits below are the removals of 27 and 32 and the 14 of the loop.
  EXPECT_EQ(m->RemoveRange(cl, got.data(), 1), 1);
  s = m->cache(cl).GetStats();
  EXPECT_EQ(s.remove_hits, 16u);
  EXPECT_EQ(s.remove_misses, 1u);
  EXPECT_EQ(s.remove_object_misses, 1u);
}

TEST_CASE("Transfer cache TryPlunder returns what stayed since the previous call") {
  auto m = MakeTestManager();
  const int cl = TcClassOf(8);  // batches of 32
  std::vector<void*> forty = MakeObjects(40);
  m->InsertRange(cl, core::Span<void*>(forty.data(), forty.size()));

  // The low-water mark starts at 0: nothing to give back yet.
  m->TryPlunder(cl);
  // Objects go back only if they stayed put for the whole interval between two calls. The first
  // call has no earlier interval to judge by, so it merely raises the mark to the 40 objects now
  // held.
  EXPECT(TcTestBacking::inserted().empty());
  EXPECT_EQ(m->cache(cl).low_water_mark_for_testing(), 40);

  // A call while the lock is held returns at once and changes nothing.
  m->cache(cl).lock_for_testing().Lock();
  // This thread holds the lock itself, so a TryPlunder that waited for it would hang the test
  // here.
  m->TryPlunder(cl);
  m->cache(cl).lock_for_testing().Unlock();
  EXPECT(TcTestBacking::inserted().empty());

  // Used goes up and back down to 40, never below.
  std::vector<void*> more = MakeObjects(32);
  m->InsertRange(cl, core::Span<void*>(more.data(), more.size()));
  std::vector<void*> got(32);
  // Used went 40, 72, 40. The mark is the lowest level reached, so it is still 40 and the next
  // call may give back 40 objects.
  EXPECT_EQ(m->RemoveRange(cl, got.data(), 32), 32);

  m->TryPlunder(cl);
  REQUIRE(TcTestBacking::inserted().size() == 2);
  EXPECT_EQ(TcTestBacking::inserted()[0].objects.size(), 32u);
  EXPECT_EQ(TcTestBacking::inserted()[1].objects.size(), 8u);
  // The plunder takes from the top of the stack: first the upper 32, forty[8] to forty[39], then
  // the lower 8. Joining the second batch and the first restores the insertion order.
  std::vector<void*> returned = TcTestBacking::inserted()[1].objects;
  returned.insert(returned.end(), TcTestBacking::inserted()[0].objects.begin(),
                  TcTestBacking::inserted()[0].objects.end());
  EXPECT(returned == forty);
  EXPECT_EQ(m->cache(cl).GetStats().used, 0u);
}

// Takes the slot arrays from fresh memory, which becomes resident only where the caches write.
struct FreshSlotsForwarder : StaticForwarder {
  // The region and its fill level are static because the manager calls Alloc without an object.
  // Reset must therefore come before a manager is built, and a manager built on the previous
  // region must not be used afterwards, since its slots are unmapped.
  static inline char* region = nullptr;
  static inline size_t used = 0;
  static constexpr size_t kRegionBytes = size_t{64} << 20;
  static void Reset() {
    if (region != nullptr) munmap(region, kRegionBytes);
    // Anonymous memory gets physical pages when it is touched, so a new mapping starts with none
    // resident. Reusing the old region would count the pages written by the previous case as well.
    region = static_cast<char*>(mmap(nullptr, kRegionBytes, PROT_READ | PROT_WRITE,
                                     MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0));
    // mmap reports failure with MAP_FAILED, which is not a null pointer.
    REQUIRE(region != MAP_FAILED);
    used = 0;
  }
  static void* Alloc(size_t bytes, std::align_val_t alignment) {
    const size_t a = static_cast<size_t>(alignment);
    // Rounds the offset up to the alignment, which must be a power of two: with 10 bytes used and
    // an alignment of 8, (10 + 7) & ~7 gives 16. Rounding the offset is enough for alignments up
    // to a page, because the region itself starts on a page boundary.
    used = (used + a - 1) & ~(a - 1);
    void* p = region + used;
    used += bytes;
    // Checked after the level is advanced, so an array that ends beyond the region stops the test
    // before its pointer is handed out.
    REQUIRE(used <= kRegionBytes);
    return p;
  }
  static size_t ResidentPages() {
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    // Rounds up to whole pages: 5000 bytes used with 4096-byte pages need 2 entries.
    std::vector<unsigned char> v((used + page - 1) / page);
    // mincore fills in one byte per page, and the lowest bit of that byte says whether the page is
    // in memory; the other bits carry no meaning here and are masked off below.
    REQUIRE(mincore(region, v.size() * page, v.data()) == 0);
    return static_cast<size_t>(std::count_if(v.begin(), v.end(), [](unsigned char b) { return b & 1; }));
  }
};

using FreshSlotsManager = TransferCacheManagerBase<FreshSlotsForwarder, TcTestBacking>;

TEST_CASE("Neighbouring classes that keep a few objects share the pages of their slots") {
  Static::SlowInitIfNecessary();
  // Classes with slots, one after another in the arena; `objects` each in its cache.
  struct {
    const char* name;
    int first_class;
    int classes;
    int objects;
    // Eight classes to a 4 KiB page leaves 512 bytes, or 64 pointers, for a class's head, so 30
    // classes need just under 4 pages. The final + 1 allows for a run of slots that does not begin
    // on a page boundary. With 96 objects a class overflows its 64-pointer head, hence the extra
    // pages for pairs of classes.
    size_t max_pages;
  } const cases[] = {
      // Heads only: eight classes to a page.
      {"eight small classes, one object each", 1, 8, 1, 1 + 1},
      {"sixteen classes from 1 KiB, two objects each", TcClassOf(1024), 16, 2, 2 + 1},
      {"thirty classes, one batch each", 1, 30, 32, 4 + 1},
      // Beyond their heads: the heads' page and, for each pair of classes, one page.
      {"eight small classes, three batches each", 1, 8, 96, 1 + 4 + 1},
  };
  for (const auto& c : cases) {
    CAPTURE(c.name);
    FreshSlotsForwarder::Reset();
    // This test does not go through MakeTestManager, so it empties the log itself; the check after
    // the insertions depends on that.
    TcTestBacking::inserted().clear();
    auto m = std::make_unique<FreshSlotsManager>();
    {
      PageHeapLockHolder h(&pageheap_lock);
      m->InitCaches();
    }
    // Building the caches writes none of their slots.
    EXPECT_EQ(FreshSlotsForwarder::ResidentPages(), 0u);
    for (int cl = c.first_class; cl < c.first_class + c.classes; ++cl) {
      std::vector<void*> objects = MakeObjects(static_cast<size_t>(c.objects));
      m->InsertRange(cl, core::Span<void*>(objects.data(), objects.size()));
      REQUIRE(m->cache(cl).GetStats().used == static_cast<size_t>(c.objects));
    }
    // Had a cache refused its objects, fewer slots would have been written and the page count
    // would look better than it is.
    EXPECT(TcTestBacking::inserted().empty());
    // One page a class when every stack starts at the start of an array of its own.
    EXPECT_LE(FreshSlotsForwarder::ResidentPages(), c.max_pages);
  }
}

// The same sequence of operations runs on caches whose slots lie in one or two arrays, filled
// upwards or downwards. What comes out, and in which batches, must not depend on the layout.
TEST_CASE("Transfer cache slot layouts give the same objects in the same order") {
  Static::SlowInitIfNecessary();
  const int cl = TcClassOf(1024);  // capacity 512, batches of 32
  const Capacity cap = CapacityFor(1024, Static::sizemap().num_objects_to_move(cl));
  struct {
    const char* name;
    int head_slots;  // 0: no head
    bool down;
  } const layouts[] = {
      {"one array, up", 0, false}, {"one array, down", 0, true}, {"head of 64, up", 64, false},
      {"head of 64, down", 64, true}, {"head of 5, down", 5, true},
  };
  // For each layout, the insertion index of every object that came out, with SIZE_MAX closing each
  // batch. Indices are compared, not pointers, because each layout is fed different addresses.
  std::vector<std::vector<size_t>> positions;
  // Declared outside the loop so that the slot arrays outlive the cache that uses them, which is
  // destroyed at the end of each round.
  std::vector<std::unique_ptr<void*[]>> owned;
  for (const auto& layout : layouts) {
    CAPTURE(layout.name);
    TcTestBacking::inserted().clear();
    auto cache = std::make_unique<TestManager::Cache>();
    void** head = nullptr;
    if (layout.head_slots > 0) {
      head = new void*[static_cast<size_t>(layout.head_slots)];
      owned.emplace_back(head);
    }
    // The second array holds what the head does not: with a maximum of 1024 and a head of 64 that
    // is 960 slots, and without a head the full 1024.
    void** slots = new void*[static_cast<size_t>(cap.max_capacity - layout.head_slots)];
    owned.emplace_back(slots);
    {
      PageHeapLockHolder h(&pageheap_lock);
      cache->InitOver(cl, cap, head, layout.head_slots, slots, layout.down);
    }
    std::vector<std::vector<void*>> out;
    // Batches in, then removals of other lengths, a plunder and a flush, across the head's end.
    for (int n : {32, 5, 27, 32, 1}) {
      // The lengths are picked around the head's end: 32 + 5 + 27 fills a head of 64 exactly and
      // the next batch starts in the second array, while with a head of 5 the first batch already
      // crosses over. 97 objects go in altogether.
      std::vector<void*> objects = MakeObjects(static_cast<size_t>(n));
      cache->InsertRange(cl, core::Span<void*>(objects.data(), objects.size()));
      out.push_back(objects);
    }
    for (int n : {3, 32, 16}) {
      // 51 of the 97 objects come out. The removal of 32 takes the level from 94 to 62, so with a
      // head of 64 it reads from both arrays.
      std::vector<void*> got(static_cast<size_t>(n));
      REQUIRE(cache->RemoveRange(cl, got.data(), n) == n);
      out.push_back(got);
    }
    std::vector<void*> more = MakeObjects(30);
    cache->InsertRange(cl, core::Span<void*>(more.data(), more.size()));
    out.push_back(more);
    // Two calls are needed: the first sets the low-water mark to the 76 objects now held (97 - 51
    // + 30), and the second finds that none of them moved and gives them back.
    cache->TryPlunder(cl);
    cache->TryPlunder(cl);
    for (const auto& b : TcTestBacking::inserted()) out.push_back(b.objects);
    // Without this the batches of the plunder would be appended to the output a second time after
    // the flush.
    TcTestBacking::inserted().clear();
    cache->Flush(cl);
    for (const auto& b : TcTestBacking::inserted()) out.push_back(b.objects);
    EXPECT_EQ(cache->GetStats().used, 0u);
    // Where each object taken out was put in (the layouts make up different objects).
    std::vector<void*> inserted;
    // Entries 0 to 4 and 8 of the output list are insertions; 5 to 7 are the removals, and from 9
    // on come the batches given to the backing store. The 30 late objects thus get positions 97 to
    // 126.
    for (size_t i : {0, 1, 2, 3, 4, 8}) inserted.insert(inserted.end(), out[i].begin(), out[i].end());
    std::vector<size_t> pos;
    for (size_t i = 5; i < out.size(); ++i) {
      if (i == 8) continue;
      for (void* p : out[i]) {
        // A pointer that was not inserted would get position 127, one past the last valid index,
        // and fail the check at the end of the test.
        pos.push_back(static_cast<size_t>(std::find(inserted.begin(), inserted.end(), p) -
                                          inserted.begin()));
      }
      pos.push_back(SIZE_MAX);  // batch boundary
    }
    positions.push_back(pos);
  }
  for (size_t i = 1; i < positions.size(); ++i) {
    CAPTURE(layouts[i].name);
    EXPECT(positions[i] == positions[0]);
  }
  // Every inserted object came back exactly once.
  std::vector<size_t> sorted = positions[0];
  // The batch markers must go before sorting, or they would be counted as objects. What is left
  // has to be a permutation of 0 to 126, so a lost object and a duplicated one both show up.
  sorted.erase(std::remove(sorted.begin(), sorted.end(), SIZE_MAX), sorted.end());
  std::sort(sorted.begin(), sorted.end());
  REQUIRE(sorted.size() == 127u);
  for (size_t i = 0; i < sorted.size(); ++i) EXPECT_EQ(sorted[i], i);
}

TEST_CASE("Transfer cache flush hands every object to the backing store in batches") {
  auto m = MakeTestManager();
  struct {
    size_t size;
    // The counts cover different endings: 40 and 500 leave a short last batch (32 + 8 and 15 * 32
    // + 20), 256 fills the cache completely, and 31 leaves a single object over from batches of 2.
    size_t objects;
  } const cases[] = {{8, 40}, {1024, 500}, {4096, 256}, {32768, 31}};
  std::vector<std::vector<void*>> inserted;
  for (const auto& c : cases) {
    const int cl = TcClassOf(c.size);
    const size_t batch = Static::sizemap().num_objects_to_move(static_cast<size_t>(cl));
    std::vector<void*> all;
    for (size_t done = 0; done < c.objects;) {
      const size_t n = std::min(batch, c.objects - done);
      std::vector<void*> part = MakeObjects(n);
      m->InsertRange(cl, core::Span<void*>(part.data(), part.size()));
      all.insert(all.end(), part.begin(), part.end());
      done += n;
    }
    REQUIRE_EQ(m->cache(cl).GetStats().used, c.objects);
    inserted.push_back(all);
  }
  // Nothing overflowed during the filling, so whatever is in the log after FlushAll was put there
  // by the flush.
  REQUIRE(TcTestBacking::inserted().empty());

  m->FlushAll();
  for (size_t i = 0; i < std::size(cases); ++i) {
    const int cl = TcClassOf(cases[i].size);
    CAPTURE(cases[i].size);
    EXPECT_EQ(m->cache(cl).GetStats().used, 0u);
    const size_t batch = Static::sizemap().num_objects_to_move(static_cast<size_t>(cl));
    std::vector<void*> given;
    for (const TcTestBacking::Batch& b : TcTestBacking::inserted()) {
      if (b.size_class != cl) continue;
      EXPECT_LE(b.objects.size(), batch);
      given.insert(given.end(), b.objects.begin(), b.objects.end());
    }
    // Both sides are sorted because the order in which a flush empties the stack is not under
    // test. Comparing the full lists still catches missing and repeated objects.
    std::sort(given.begin(), given.end());
    std::sort(inserted[i].begin(), inserted[i].end());
    EXPECT(given == inserted[i]);
  }
  // An empty cache gives nothing more.
  const size_t batches = TcTestBacking::inserted().size();
  m->FlushAll();
  EXPECT_EQ(TcTestBacking::inserted().size(), batches);
}

// Capacity of the first kNumBaseClasses classes in batches.
size_t TcCapacityInBatches(TestManager& m) {
  // Capacity is summed in batches because that is what a resize keeps constant: one class gives up
  // a batch of 2 large objects and another gains a batch of 32 small ones, so a sum of objects
  // would change. Classes with a batch length of 0 are skipped, which also avoids dividing by
  // zero.
  size_t total = 0;
  for (int cl = 1; cl < static_cast<int>(kNumBaseClasses); ++cl) {
    const size_t batch = Static::sizemap().num_objects_to_move(static_cast<size_t>(cl));
    if (batch != 0) total += m.cache(cl).GetStats().capacity / batch;
  }
  return total;
}

TEST_CASE("ResizeCaches moves one batch per call to the one missing class") {
  auto m = MakeTestManager();
  const int receiver = TcClassOf(1024);
  // The largest class that holds more than a batch at first (the large classes hold none).
  const int largest = TcClassOf(32768);
  // A full 32768-byte cache: shrinking it evicts its top batch.
  std::vector<void*> big = MakeObjects(32);
  // 16 batches of 2 fill the 32 slots exactly, so any cut in capacity has to push objects out.
  for (size_t i = 0; i < big.size(); i += 2) {
    m->InsertRange(largest, core::Span<void*>(big.data() + i, 2));
  }
  REQUIRE(TcTestBacking::inserted().empty());
  const size_t batches = TcCapacityInBatches(*m);

  // Nothing missed: nothing moves.
  ResizeCaches(*m, 0);
  EXPECT_EQ(m->cache(receiver).GetStats().capacity, 512u);
  EXPECT_EQ(m->cache(largest).GetStats().capacity, 32u);

  std::vector<void*> got(32);
  size_t expected_capacity = 512;
  for (int call = 0; call < 4; ++call) {
    CAPTURE(call);
    // The receiver is empty: this misses.
    EXPECT_EQ(m->RemoveRange(receiver, got.data(), 32), 32);
    // A copy of the capacities just before the resize, from which the loop below works out who
    // should give and checks that the other classes kept theirs.
    std::vector<size_t> before(kNumClasses);
    for (int cl = 0; cl < static_cast<int>(kNumClasses); ++cl) {
      before[cl] = m->cache(cl).GetStats().capacity;
    }
    ResizeCaches(*m, 0);
    expected_capacity += 32;
    EXPECT_EQ(m->cache(receiver).GetStats().capacity, expected_capacity);
    // The donor is the highest-numbered class whose capacity exceeds its batch.
    int donor = -1;
    // Searches downwards from the top of the first half. The comparison with the batch length is
    // strict, so a class down to its last batch is not picked; the 32768-byte class has 32 against
    // a batch of 2 and can serve all four rounds.
    for (int cl = static_cast<int>(kNumBaseClasses) - 1; cl > 0 && donor < 0; --cl) {
      const size_t batch = Static::sizemap().num_objects_to_move(static_cast<size_t>(cl));
      if (before[cl] != 0 && before[cl] > batch) donor = cl;
    }
    REQUIRE(donor > 0);
    EXPECT_EQ(donor, largest);
    for (int cl = 0; cl < static_cast<int>(kNumClasses); ++cl) {
      if (cl == receiver) continue;
      CAPTURE(cl);
      const size_t batch = Static::sizemap().num_objects_to_move(static_cast<size_t>(cl));
      // The loop runs over both halves of the class range, so it also shows that a resize of the
      // first half leaves the second alone.
      EXPECT_EQ(m->cache(cl).GetStats().capacity, cl == donor ? before[cl] - batch : before[cl]);
    }
    EXPECT_EQ(TcCapacityInBatches(*m), batches);
  }
  // Each call evicted the top batch of the full cache.
  REQUIRE(TcTestBacking::inserted().size() == 4);
  for (size_t call = 0; call < 4; ++call) {
    CAPTURE(call);
    EXPECT_EQ(TcTestBacking::inserted()[call].size_class, largest);
    // Call 0 should have evicted objects 30 and 31, call 1 objects 28 and 29, down to 24 and 25
    // for call 3. That leaves the bottom 24 in the cache.
    const auto top = big.end() - 2 * static_cast<std::ptrdiff_t>(call);
    EXPECT(TcTestBacking::inserted()[call].objects == std::vector<void*>(top - 2, top));
  }
  EXPECT_EQ(m->cache(largest).GetStats().used, 24u);
}

TEST_CASE("A large class's cache starts empty and grows from its misses up to its maximum") {
  auto m = MakeTestManager();
  const int cl = TcClassOf(40960);  // batches of 2, at most 6 objects
  EXPECT_EQ(m->cache(cl).GetStats().capacity, 0u);
  // A freed batch goes on to the backing store at once.
  std::vector<void*> freed = MakeObjects(2);
  m->InsertRange(cl, core::Span<void*>(freed.data(), freed.size()));
  REQUIRE(TcTestBacking::inserted().size() == 1);
  EXPECT(TcTestBacking::inserted()[0].objects == freed);
  EXPECT_EQ(m->cache(cl).GetStats().used, 0u);
  // Each resize after a miss gives the class a batch, up to its maximum.
  std::vector<void*> got(2);
  // The last value repeats on purpose: at 6 objects the class has reached its maximum, and another
  // miss followed by a resize must not add a batch.
  for (size_t expected : {2u, 4u, 6u, 6u}) {
    CAPTURE(expected);
    EXPECT_EQ(m->RemoveRange(cl, got.data(), 2), 2);
    ResizeCaches(*m, 0);
    EXPECT_EQ(m->cache(cl).GetStats().capacity, expected);
  }
  // Now a freed batch waits in the cache.
  m->InsertRange(cl, core::Span<void*>(freed.data(), freed.size()));
  // The log still holds just the first batch, so the second one stayed in the cache.
  EXPECT_EQ(TcTestBacking::inserted().size(), 1u);
  EXPECT_EQ(m->cache(cl).GetStats().used, 2u);
}

TEST_CASE("A large class's cache grows a batch every 32 swings, up to its maximum") {
  using pcmalloc::pcmalloc_internal::internal_transfer_cache::kSwingsPerGrowth;
  // The capacities listed below are worked out for 32 swings. Changing the constant breaks the
  // build here instead of failing the checks without an obvious reason.
  static_assert(kSwingsPerGrowth == 32);
  enum class Pattern { kSwing, kAllocateOnly, kFreeOnly };
  struct Case {
    const char* name;
    Pattern pattern;
    // The checks fall one round short of a multiple of 32, after 31, 63, 95, 127 and 159 rounds.
    // That completes 0, 1, 2, 3 and 4 growth steps of 2 objects, the last one being cut off by the
    // maximum of 6.
    std::vector<size_t> capacities;  // after each run of 32 rounds, the first 31 rounds before
  };
  const Case cases[] = {
      {"freed until an insertion misses, allocated until a removal misses", Pattern::kSwing,
       {0, 2, 4, 6, 6}},
      {"only allocated", Pattern::kAllocateOnly, {0, 0, 0, 0, 0}},
      {"only freed", Pattern::kFreeOnly, {0, 0, 0, 0, 0}},
  };
  for (const Case& c : cases) {
    CAPTURE(c.name);
    auto m = MakeTestManager();
    const int cl = TcClassOf(40960);  // batches of 2, at most 6 objects
    std::vector<void*> got(2);
    // One swing: insert until an insertion misses, then remove until a removal misses. At a
    // capacity of 4 that takes three insertions and three removals; at 0 a single call of each
    // misses at once. The one-sided patterns skip half of it and so never swing. No ResizeCaches
    // call is made, so growth must come from the insertions and removals themselves.
    auto round = [&] {
      if (c.pattern != Pattern::kAllocateOnly) {
        // The counter is read first and the loop waits for it to move, so the number of calls
        // adapts as the capacity grows.
        const size_t misses = m->cache(cl).GetStats().insert_misses;
        while (m->cache(cl).GetStats().insert_misses == misses) {
          std::vector<void*> freed = MakeObjects(2);
          m->InsertRange(cl, core::Span<void*>(freed.data(), freed.size()));
        }
      }
      if (c.pattern != Pattern::kFreeOnly) {
        const size_t misses = m->cache(cl).GetStats().remove_misses;
        while (m->cache(cl).GetStats().remove_misses == misses) {
          EXPECT_EQ(m->RemoveRange(cl, got.data(), 2), 2);
        }
      }
    };
    for (size_t r = 0; r + 1 < kSwingsPerGrowth; ++r) round();
    EXPECT_EQ(m->cache(cl).GetStats().capacity, c.capacities[0]);
    for (size_t k = 1; k < c.capacities.size(); ++k) {
      CAPTURE(k);
      for (size_t r = 0; r < kSwingsPerGrowth; ++r) round();
      EXPECT_EQ(m->cache(cl).GetStats().capacity, c.capacities[k]);
    }
  }
}

std::string TcReport(TestManager& m) {
  std::vector<char> buf(1 << 16);
  Printer out(buf.data(), buf.size());
  m.Print(&out);
  // The string ends at the first zero byte. The buffer starts out zero-filled, so the text is
  // terminated as long as it does not fill all 64 KiB.
  return std::string(buf.data());
}

TEST_CASE("Transfer cache report and its text-proto form") {
  auto m = MakeTestManager();
  std::vector<void*> forty = MakeObjects(40);
  m->InsertRange(1, core::Span<void*>(forty.data(), forty.size()));
  // The same 32 pointers go in 14 times, which is harmless because the caches do not look at the
  // objects. 40 + 14 * 32 gives 488 objects in 15 insertions.
  for (int i = 0; i < 14; ++i) m->InsertRange(1, core::Span<void*>(forty.data(), 32));
  // 488 used of 512: 100 more miss.
  std::vector<void*> many = MakeObjects(100);
  m->InsertRange(1, core::Span<void*>(many.data(), many.size()));
  const std::string report = TcReport(*m);
  const std::string header =
      "------------------------------------------------\n"
      "Transfer cache implementation: LIFO\n"
      "------------------------------------------------\n"
      "Used bytes, current capacity, and maximum allowed capacity\n"
      "of the transfer cache freelists.\n"
      "It also reports insert/remove hits/misses by size class.\n"
      "------------------------------------------------\n";
  EXPECT_EQ(report.substr(0, header.size()), header);
  const std::string class1 =
      "class   1 [        8 bytes ] :      488 objs;   0.0 MiB;    0.0 cum MiB;   512 capacity;  "
      "2048 max_capacity;       15 insert hits;        1 insert misses (       100 object "
      "misses);        0 remove hits;        0 remove misses (         0 object misses);\n";
  EXPECT_EQ(report.substr(header.size(), class1.size()), class1);
  size_t lines = 0;
  for (char ch : report) lines += ch == '\n';
  // Seven header lines and one line per class, with class 0 left out.
  EXPECT_EQ(lines, 7 + kNumClasses - 1);
  EXPECT(report.find("class 171 [        0 bytes ] :        0 objs;") != std::string::npos);

  std::vector<char> buf(1 << 17);
  Printer out(buf.data(), buf.size());
  {
    PbtxtRegion top(&out, pcmalloc::pcmalloc_internal::kTopRegion);
    m->PrintInPbtxt(&top);
  }
  const std::string pbtxt(buf.data());
  // This form names a class by its object size, not its number, so class 1 appears as 8 and the
  // next as 16.
  EXPECT(pbtxt.starts_with(
      " transfer_cache { sizeclass: 8 insert_hits: 15 insert_misses: 1 "
      "insert_object_misses: 100 remove_hits: 0 remove_misses: 0 remove_object_misses: 0 "
      "used: 488 capacity: 512 max_capacity: 2048} transfer_cache { sizeclass: 16 "));
}

// A tree of per-CPU cache directories: cpus[i] is CPU i's shared_cpu_list text.
class L3Fixture {
 public:
  // The tree is complete before the root is switched to it. CPUs are numbered from 0 without gaps,
  // and the first number without a directory marks the end of the machine. The root is a global
  // setting, so two fixtures must not be alive at once.
  explicit L3Fixture(const std::vector<std::string>& cpus) {
    for (size_t i = 0; i < cpus.size(); ++i) {
      std::filesystem::create_directories(CpuDir(i) + "/cache/index3");
      dir_.Write("cpu" + std::to_string(i) + "/cache/index3/shared_cpu_list", cpus[i]);
    }
    SetSysfsCpuRootForTesting(dir_.path().c_str());
  }
  // The body runs before the members are destroyed, so the root points back at the real tree by
  // the time the temporary directory goes away.
  ~L3Fixture() { SetSysfsCpuRootForTesting("/sys/devices/system/cpu"); }

  std::string CpuDir(size_t cpu) const { return dir_.path() + "/cpu" + std::to_string(cpu); }

 private:
  testing::TempDir dir_;
};

TEST_CASE("First CPU of a shared CPU list") {
  struct {
    const char* text;
    int first;
  } const cases[] = {{"0-3,8-11\n", 0}, {"5\n", 5}, {"12,14\n", 12}, {" 7-9", 7}, {"1023", 1023},
                       {"1024", -1}, {"", -1}, {"\n", -1}, {"x", -1}, {"-3", -1}};
  for (const auto& c : cases) {
    CAPTURE(c.text);
    // The scan takes the digits at the front, after an optional space, and stops at the first
    // other character. Numbers up to 1023 are accepted; 1024, a minus sign and text without a
    // leading number give -1.
    EXPECT_EQ(BuildCpuToL3CacheMap_FindFirstNumberInBuf(c.text), c.first);
  }
}

TEST_CASE("L3 cache map from fixture trees") {
  struct {
    std::vector<std::string> cpus;
    int shards;
    // Shards are numbered in the order they turn up. A CPU that is the first in its own list opens
    // a new shard, and one whose list starts with a lower CPU takes that CPU's shard. With lists
    // 0, 1, 0 the third CPU joins shard 0, which gives 0, 1, 0.
    std::vector<uint8_t> index;
  } const cases[] = {
      {{"0-1\n", "0-1\n", "2-3\n", "2-3\n", "4-5\n", "4-5\n", "6-7\n", "6-7\n"},
       4,
       {0, 0, 1, 1, 2, 2, 3, 3}},
      // CPU 5 lists 4-7: it joins CPU 4's shard.
      {{"0-3,8-11\n", "0-3,8-11\n", "0-3,8-11\n", "0-3,8-11\n", "4-7\n", "4-7\n"},
       2,
       {0, 0, 0, 0, 1, 1}},
      {{"0\n", "1\n", "0\n"}, 2, {0, 1, 0}},
      // Two-digit CPU numbers in the paths: CPUs 10 and 11 make a shard of their own.
      {{"0-9\n", "0-9\n", "0-9\n", "0-9\n", "0-9\n", "0-9\n", "0-9\n", "0-9\n", "0-9\n",
        "0-9\n", "10-11\n", "10-11\n"},
       2,
       {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 1}},
  };
  for (const auto& c : cases) {
    CAPTURE(c.cpus.size());
    L3Fixture fixture(c.cpus);
    uint8_t index[kMaxCpus];
    // The fill pattern makes untouched entries visible: the zeros expected past the last CPU must
    // have been written by the call.
    memset(index, 0xAB, sizeof(index));
    int cpus_found = -1;
    EXPECT_EQ(BuildCpuToL3CacheMap(index, &cpus_found), c.shards);
    EXPECT_EQ(cpus_found, static_cast<int>(c.cpus.size()));
    EXPECT(std::vector<uint8_t>(index, index + c.index.size()) == c.index);
    EXPECT_EQ(index[c.index.size()], 0);
    EXPECT_EQ(index[kMaxCpus - 1], 0);
  }
}

TEST_CASE("L3 cache map: files that cannot be opened or read mean no L3 information") {
  struct {
    const char* what;
    // Runs on a finished tree, just before the map is built, and breaks the files of a single CPU.
    void (*spoil)(const L3Fixture& f);
  } const cases[] = {
      {"no cache directories",
       [](const L3Fixture& f) { std::filesystem::remove_all(f.CpuDir(0)); }},
      {"list is a directory (read fails)",
       [](const L3Fixture& f) {
         const std::string list = f.CpuDir(1) + "/cache/index3/shared_cpu_list";
         std::filesystem::remove(list);
         // A directory can be opened for reading but not read, so this reaches the failure of the
         // read rather than that of the open.
         std::filesystem::create_directory(list);
       }},
      {"cache is a file (open fails with ENOTDIR)",
       [](const L3Fixture& f) {
         const std::string cache = f.CpuDir(2) + "/cache";
         std::filesystem::remove_all(cache);
         std::ofstream(cache).put('\n');
       }},
  };
  for (const auto& c : cases) {
    CAPTURE(c.what);
    L3Fixture fixture({"0-1\n", "0-1\n", "2-3\n", "2-3\n"});
    c.spoil(fixture);
    uint8_t index[kMaxCpus];
    int cpus_found = -1;
    // In the last two cases the CPUs before the broken one have good lists. A result of 0 shards
    // and 0 CPUs shows that a failure halfway discards what was already gathered.
    EXPECT_EQ(BuildCpuToL3CacheMap(index, &cpus_found), 0);
    EXPECT_EQ(cpus_found, 0);
    EXPECT_EQ(index[0], 0);
    EXPECT_EQ(index[3], 0);
  }
}

TEST_CASE("L3 cache map: empty or malformed lists mean no L3 information") {
  struct {
    std::vector<std::string> cpus;
    const char* what;
  } const cases[] = {
      {{"1024\n"}, "first CPU out of range"},
      {{"x-3\n"}, "not a number"},
      {{""}, "empty list"},
      {{"0\n", "\n"}, "second list empty"},
      {{"0\n", "2-3\n"}, "first CPU above the CPU"},
  };
  for (const auto& c : cases) {
    CAPTURE(c.what);
    L3Fixture fixture(c.cpus);
    uint8_t index[kMaxCpus];
    memset(index, 0xAB, sizeof(index));
    int cpus_found = -1;
    // In the last row CPU 1 names CPU 2 as its first. The shard would have to be copied from a CPU
    // that has not been handled yet, so the whole map is given up.
    EXPECT_EQ(BuildCpuToL3CacheMap(index, &cpus_found), 0);
    EXPECT_EQ(cpus_found, 0);
    EXPECT_EQ(index[0], 0);
    EXPECT_EQ(index[1], 0);
  }
  // A list that reads as the null device does: nothing at all.
  L3Fixture fixture({"0-1\n", "0-1\n"});
  const std::string list = fixture.CpuDir(1) + "/cache/index3/shared_cpu_list";
  std::filesystem::remove(list);
  // Opening /dev/null succeeds and the first read returns zero bytes, unlike the list above that
  // holds just a newline.
  std::filesystem::create_symlink("/dev/null", list);
  uint8_t index[kMaxCpus];
  EXPECT_EQ(BuildCpuToL3CacheMap(index), 0);
}

TEST_CASE("Sharded transfer caches on 8 CPUs in 4 L3 groups") {
  Static::SlowInitIfNecessary();
  TcTestBacking::inserted().clear();
  L3Fixture fixture({"0-1\n", "0-1\n", "2-3\n", "2-3\n", "4-5\n", "4-5\n", "6-7\n", "6-7\n"});
  // The fixture has to be in place first, because the number of shards is known as soon as the
  // manager is constructed.
  TestShardedManager m(/*use_generic_cache=*/true, /*enable_cache_for_large_classes_only=*/false);
  EXPECT_EQ(m.num_shards(), 4);
  EXPECT_EQ(m.active_shards(), 0);
  for (int cl = 1; cl < static_cast<int>(kNumClasses); ++cl) EXPECT(m.should_use(cl));

  EXPECT(m.get_cache(0) != nullptr);
  // Shards are built on first use: construction leaves the count at 0, CPU 0 builds one, CPU 1
  // finds the same one, and CPU 2 builds the second.
  EXPECT_EQ(m.get_cache(1), m.get_cache(0));
  EXPECT_NE(m.get_cache(2), m.get_cache(0));
  EXPECT_EQ(m.active_shards(), 2);
  // CPUs outside the map have no shard.
  for (int cpu : {-1, 8, 1023, 1024, 5000}) {
    CAPTURE(cpu);
    EXPECT(m.get_cache(cpu) == nullptr);
  }

  const int cl = TcClassOf(64);
  std::vector<void*> batch = MakeObjects(32);
  m.InsertRange(0, cl, core::Span<void*>(batch.data(), batch.size()));
  EXPECT(TcTestBacking::inserted().empty());
  std::vector<void*> got(32);
  // Another CPU of the same L3 cache finds the batch; a CPU of another L3 cache does not.
  EXPECT_EQ(m.RemoveRange(2, cl, got.data(), 32), 32);
  // CPU 2's shard is empty, so its 32 objects are new ones from the backing store. The count alone
  // would not show the miss; the different addresses do.
  EXPECT(got != batch);
  EXPECT_EQ(m.RemoveRange(1, cl, got.data(), 32), 32);
  EXPECT(got == batch);
  EXPECT_EQ(m.get_cache(2)[cl].GetStats().remove_misses, 1u);
  // A CPU without a shard goes straight to the plain cache.
  m.InsertRange(1024, cl, core::Span<void*>(batch.data(), batch.size()));
  // The log was empty after the insertion for CPU 0, so this entry comes from the call for CPU
  // 1024, which had no shard to hold the batch.
  REQUIRE(TcTestBacking::inserted().size() == 1);
  EXPECT(TcTestBacking::inserted()[0].objects == batch);

  // Capacities follow the plain caches in the generic mode.
  const TransferCacheStats s = m.get_cache(4)[TcClassOf(9472)].GetStats();
  EXPECT_EQ(s.capacity, 96u);
  EXPECT_EQ(s.max_capacity, 108u);
  // Reading the statistics for CPU 4 built a third shard; CPUs 6 and 7 were not asked for, so the
  // fourth does not exist yet.
  EXPECT_EQ(m.active_shards(), 3);
}

TEST_CASE("Sharded transfer caches: concurrent first users of a shard share one build") {
  Static::SlowInitIfNecessary();
  L3Fixture fixture({"0-7\n", "0-7\n", "0-7\n", "0-7\n", "0-7\n", "0-7\n", "0-7\n", "0-7\n"});
  TestShardedManager m(true, true);
  // Sized in advance so that each thread writes an element of its own and nothing is reallocated.
  // The main thread reads the results after the joins.
  std::vector<TestShardedManager::Cache*> seen(8);
  std::vector<std::thread> threads;
  for (int cpu = 0; cpu < 8; ++cpu) {
    threads.emplace_back([&m, &seen, cpu] { seen[cpu] = m.get_cache(cpu); });
  }
  for (std::thread& t : threads) t.join();
  EXPECT(seen[0] != nullptr);
  for (TestShardedManager::Cache* c : seen) EXPECT_EQ(c, seen[0]);
  // Equal pointers show that the threads agree on one shard; this shows that it was also counted
  // once.
  EXPECT_EQ(m.active_shards(), 1);
}

TEST_CASE("Sharded transfer caches: which classes are active") {
  Static::SlowInitIfNecessary();
  const int small = TcClassOf(2048);
  const int large = TcClassOf(4096);
  struct {
    std::vector<std::string> cpus;
    bool generic;
    bool large_only;
    bool small_active;
    bool large_active;
    // The reported state follows the flags, not the classes in use: the two-CPU generic case says
    // ACTIVE although both classes are off. The first two rows also show that generic mode uses
    // its shards with three L3 groups but not with two.
    const char* state;
  } const cases[] = {
      {{"0\n", "1\n", "2\n"}, true, false, true, true, "ACTIVE"},
      {{"0\n", "1\n"}, true, false, false, false, "ACTIVE"},
      {{"0\n"}, false, true, false, true, "ACTIVE"},
      {{"0\n", "1\n", "2\n"}, false, false, false, false, "INACTIVE"},
  };
  for (const auto& c : cases) {
    CAPTURE(c.cpus.size());
    CAPTURE(c.generic);
    CAPTURE(c.large_only);
    L3Fixture fixture(c.cpus);
    TestShardedManager m(c.generic, c.large_only);
    EXPECT_EQ(m.should_use(small), c.small_active);
    EXPECT_EQ(m.should_use(large), c.large_active);
    if (c.large_active && !c.generic) {
      // Outside the generic mode a class holds 12 MiB of objects.
      const TransferCacheStats s = m.get_cache(0)[large].GetStats();
      // 3072 objects of 4096 bytes are 12 MiB. The class gets its full capacity at once here, and
      // the small class in the same shard gets no slots.
      EXPECT_EQ(s.capacity, 3072u);
      EXPECT_EQ(s.max_capacity, 3072u);
      EXPECT_EQ(m.get_cache(0)[small].GetStats().max_capacity, 0u);
    }
    std::vector<char> buf(1 << 16);
    Printer out(buf.data(), buf.size());
    m.Print(&out);
    const std::string report(buf.data());
    // Just one of the cases called get_cache above, so it alone reports a built shard. Asking
    // should_use does not build any.
    const std::string header = std::string(
                                   "------------------------------------------------\n"
                                   "Cumulative sharded transfer cache stats.\n"
                                   "Used bytes, current capacity, and maximum allowed capacity\n"
                                   "of the sharded transfer cache freelists.\n"
                                   "It also reports insert/remove hits/misses by size class.\n"
                                   "------------------------------------------------\n"
                                   "Sharded transfer cache state: ") +
                               c.state + "\nNumber of active sharded transfer caches: " +
                               (c.large_active && !c.generic ? "  1" : "  0") +
                               "\n------------------------------------------------\n";
    EXPECT_EQ(report.substr(0, header.size()), header);
  }
}

TEST_CASE("Sharded transfer cache report sums the built shards") {
  Static::SlowInitIfNecessary();
  TcTestBacking::inserted().clear();
  L3Fixture fixture({"0\n", "1\n", "2\n"});
  TestShardedManager m(true, false);
  std::vector<void*> batch = MakeObjects(32);
  m.InsertRange(0, 1, core::Span<void*>(batch.data(), batch.size()));
  m.InsertRange(2, 1, core::Span<void*>(batch.data(), batch.size()));
  std::vector<void*> got(32);
  // The shard of CPU 1 is empty, so this records a removal miss. It also builds the third shard,
  // which then adds its capacity to the sums.
  m.RemoveRange(1, 1, got.data(), 32);
  std::vector<char> buf(1 << 17);
  Printer out(buf.data(), buf.size());
  m.Print(&out);
  const std::string report(buf.data());
  EXPECT(report.find("Number of active sharded transfer caches:   3\n") != std::string::npos);
  // Sums over three shards: 2 * 32 = 64 objects held, 3 * 512 = 1536 capacity and 3 * 2048 = 6144
  // maximum.
  EXPECT(report.find("class   1 [        8 bytes ] :       64 objs;   0.0 MiB;    0.0 cum MiB;  "
                     "1536 capacity;     6144 max_capacity;        2 insert hits;        0 insert "
                     "misses;        0 remove hits;        1 remove misses;\n") !=
         std::string::npos);

  std::vector<char> pbuf(1 << 17);
  Printer pb(pbuf.data(), pbuf.size());
  {
    PbtxtRegion top(&pb, pcmalloc::pcmalloc_internal::kTopRegion);
    m.PrintInPbtxt(&top);
  }
  const std::string pbtxt(pbuf.data());
  EXPECT(pbtxt.starts_with(
      " sharded_transfer_cache { sizeclass: 8 insert_hits: 2 insert_misses: 0 remove_hits: 0 "
      "remove_misses: 1 used: 64 capacity: 1536 max_capacity: 6144} sharded_transfer_cache {"));
  EXPECT(pbtxt.ends_with("} active_sharded_transfer_caches: 3"));
}

TEST_CASE("PCMALLOC_GENERIC_SHARDED_TRANSFER_CACHE_DISABLE (child)") {
  struct {
    const char* value;
    int exit_status;
    bool aborted;
  } const cases[] = {{nullptr, 1, false}, {"0", 1, false}, {"1", 0, false}, {"2", 0, true}};
  for (const auto& c : cases) {
    CAPTURE(c.value == nullptr ? "(unset)" : c.value);
    // A child process keeps the changed environment, and the abort expected for a bad value, away
    // from the test runner.
    const testing::ChildResult r = testing::RunInChild([&c] {
      if (c.value == nullptr) {
        unsetenv("PCMALLOC_GENERIC_SHARDED_TRANSFER_CACHE_DISABLE");
      } else {
        setenv("PCMALLOC_GENERIC_SHARDED_TRANSFER_CACHE_DISABLE", c.value, 1);
      }
      // _exit ends the child without running exit handlers or static destructors inherited from
      // the test program.
      _exit(use_generic_sharded_transfer_cache() ? 1 : 0);
    });
    EXPECT_EQ(r.Aborted(), c.aborted);
    if (c.aborted) {
      EXPECT(r.output.find("bad env var 2") != std::string::npos);
    } else {
      EXPECT(r.exited);
      EXPECT_EQ(r.exit_status, c.exit_status);
    }
  }
}

}  // namespace
