/*
 * Exercises the table with made-up addresses that are recorded and compared but not dereferenced,
 * so object positions and sizes can be chosen freely, up to gigabytes. Tables take their memory
 * through a counting allocator, which lets the first case check that destruction returns every
 * chunk. Cases that examine the logged leak report run it in a child process and search the
 * captured output. The remaining cases check the profile text, the fixed-buffer printer and the
 * raw file functions directly.
 */
#include "base/heap_profile_table.h"

#include <cstdlib>
#include <cstring>
#include <unistd.h>
#include <string>
#include <vector>

#include "testing/child_process.h"
#include "testing/files.h"
#include "testing/temp_dir.h"
#include "testing/test.h"

namespace {

// Shared by the tables of this file: up by one for an allocation, down by one for a free of a
// non-null pointer.
int heap_table_test_live_chunks = 0;

void* CountingTableAlloc(size_t size) {
  ++heap_table_test_live_chunks;
  return malloc(size);
}
void CountingTableFree(void* p) {
  if (p != nullptr) --heap_table_test_live_chunks;
  free(p);
}

// A block-aligned base far from any real object, so the test controls every neighbour.
const char* TableTestBase() {
  // The low 32 bits are zero, so offsets from the base show directly where an object lies within a
  // 1 MiB range.
  static const char* const base = reinterpret_cast<const char*>(uintptr_t{0x7e5500000000});
  return base;
}

// Invented return addresses; the table hashes, copies and compares them as plain values.
const void* const kTableStackA[] = {reinterpret_cast<void*>(0x1000), reinterpret_cast<void*>(0x2000)};
const void* const kTableStackB[] = {reinterpret_cast<void*>(0x3000)};

TEST_CASE("Allocations from one stack share a bucket; frees are counted and unknown frees ignored") {
  {
    // The inner scope destroys the table before the chunk counter is checked at the end.
    HeapProfileTable table(&CountingTableAlloc, &CountingTableFree);
    const char* base = TableTestBase();
    table.RecordAlloc(base, 10, 2, kTableStackA);
    table.RecordAlloc(base + 4096, 30, 2, kTableStackA);
    // The key is just 0x1000 here, which must not match the stored pair 0x1000, 0x2000.
    table.RecordAlloc(base + 8192, 5, 1, kTableStackA);  // same first frame, other depth
    table.RecordFree(base + 4096);
    // Lies inside the 10-byte object at base, but a free must name the exact start.
    table.RecordFree(base + 1);  // not an allocation

    EXPECT_EQ(table.totals().alloc_count, 3);
    // 10 + 30 + 5; the later free does not lower the allocation totals.
    EXPECT_EQ(table.totals().alloc_bytes, 45);
    EXPECT_EQ(table.totals().free_count, 1);
    EXPECT_EQ(table.totals().free_bytes, 30);

    std::vector<const HeapProfileTable::Bucket*> buckets;
    // Walks objects, not buckets. After the free one object is left per stack, so two different
    // buckets are expected.
    table.IterateAllocs([&](const void*, HeapProfileTable::AllocValue* v) {
      buckets.push_back(v->bucket());
    });
    REQUIRE_EQ(buckets.size(), 2u);
    EXPECT_NE(buckets[0], buckets[1]);
    size_t size = 0;
    REQUIRE(table.FindAlloc(base, &size));
    EXPECT_EQ(size, 10u);
    EXPECT_FALSE(table.FindAlloc(base + 4096, &size));
    for (const HeapProfileTable::Bucket* b : buckets) {
      // Told apart by depth, so the test does not depend on the order of the walk.
      if (b->frame_count == 2) {
        EXPECT_EQ(b->stats.alloc_count, 2);
        // The bucket keeps the history of the object already removed from the map.
        EXPECT_EQ(b->stats.free_bytes, 30);
      } else {
        EXPECT_EQ(b->frame_count, 1);
        EXPECT_EQ(b->stats.alloc_count, 1);
      }
    }
  }
  EXPECT_EQ(heap_table_test_live_chunks, 0);  // the destructor returns every chunk
}

TEST_CASE("FindInsideAlloc searches back across blocks and clusters within the maximum size") {
  HeapProfileTable table(&CountingTableAlloc, &CountingTableFree);
  const char* base = TableTestBase();
  // A 100-byte object starting 100 bytes into a block; the probe lies 90 bytes into it, 62 bytes
  // into the next block, 63 bytes past the previous block's last byte.
  const char* spanning = base + 100;
  // Covers offsets 100 to 199, so the probe at 190 is inside it.
  table.RecordAlloc(spanning, 100, 1, kTableStackB);
  // A 0-byte object, and a small object below another block's probe that does not reach it.
  const char* empty = base + 1024;
  // With no bytes of its own, it is found at its start address and not one byte further.
  table.RecordAlloc(empty, 0, 1, kTableStackB);
  const char* small = base + 2048;
  table.RecordAlloc(small, 8, 1, kTableStackB);
  // A large object at the end of a cluster, reached from the next cluster.
  const char* cluster_end = base + (1 << 20) - 64;
  // Starts 64 bytes below the 1 MiB boundary, which puts the probe at +3000 2936 bytes beyond it.
  table.RecordAlloc(cluster_end, 4096, 1, kTableStackB);
  // Two objects in one block, the one containing the probe inserted first (deeper in the list),
  // the one below it that does not reach the probe nearer the list's head.
  const char* first_in_block = base + 8192 + 32;
  table.RecordAlloc(first_in_block, 16, 1, kTableStackB);
  // Covers offsets 8192 to 8199 while the probe is at 8232; the search has to pass over it and go
  // on to the object covering 8224 to 8239.
  table.RecordAlloc(base + 8192, 8, 1, kTableStackB);

  const struct {
    const char* probe;
    // Limits the distance from the probe back to the object's start: 90 bytes back fails with a
    // limit of 50, and a limit of 0 still finds an exact start.
    size_t max_size;
    const char* want;  // null: not found
  } kCases[] = {
      {spanning + 90, 4096, spanning},
      {spanning + 90, 50, nullptr},
      {spanning, 0, spanning},
      {empty, 4096, empty},
      {empty + 1, 4096, nullptr},
      {small + 100, 4096, nullptr},  // the nearer object ends below the probe
      {cluster_end + 3000, 4096, cluster_end},
      {cluster_end + 3000, 2048, nullptr},
      {first_in_block + 8, 4096, first_in_block},
      {base + 500000, 1 << 30, nullptr},
  };
  for (const auto& c : kCases) {
    CAPTURE(c.probe - base);
    CAPTURE(c.max_size);
    const void* start = nullptr;
    size_t size = 0;
    const bool found = table.FindInsideAlloc(c.probe, c.max_size, &start, &size);
    EXPECT_EQ(found, c.want != nullptr);
    if (found && c.want != nullptr) EXPECT_EQ(start, static_cast<const void*>(c.want));
  }
}

TEST_CASE("Live marks: MarkAsLive once per object, NonLiveSnapshot collects and resets them") {
  HeapProfileTable table(&CountingTableAlloc, &CountingTableFree);
  const char* base = TableTestBase();
  // Four objects that exist before the base snapshot and so must not be reported against it.
  for (int i = 0; i < 4; ++i) table.RecordAlloc(base + 256 * i, 16, 1, kTableStackB);
  HeapProfileTable::Snapshot* start = table.TakeSnapshot();
  table.RecordAlloc(base + 4096, 16, 1, kTableStackB);  // after the base snapshot
  table.RecordAlloc(base + 8192, 24, 1, kTableStackB);

  EXPECT(table.MarkAsLive(base + 4096));
  EXPECT_FALSE(table.MarkAsLive(base + 4096));
  EXPECT_FALSE(table.MarkAsLive(base + 4097));  // not a start
  table.MarkAsIgnored(base + 8192);

  // Of the two objects added since the base, the 16-byte one is marked live, which leaves the
  // 24-byte one. Its ignore mark does not exclude it.
  HeapProfileTable::Snapshot* leaks = table.NonLiveSnapshot(start);
  EXPECT_EQ(leaks->total().alloc_count, 1);  // only the unmarked object after the base
  EXPECT_EQ(leaks->total().alloc_bytes, 24);
  HeapProfileTable::Snapshot* again = table.NonLiveSnapshot(start);
  EXPECT_EQ(again->total().alloc_count, 2);  // the mark was reset by the first call
  // With no base, all four old and two new objects count.
  HeapProfileTable::Snapshot* all = table.NonLiveSnapshot(nullptr);
  EXPECT_EQ(all->total().alloc_count, 6);
  int ignored = 0;
  // Clearing live marks must leave the ignore flag in the neighbouring bit alone.
  table.IterateAllocs([&](const void*, HeapProfileTable::AllocValue* v) { ignored += v->ignore(); });
  EXPECT_EQ(ignored, 1);
  EXPECT(table.MarkAsLive(base + 4096));  // marks can be set again
  // Released while the table exists, since snapshots refer to its buckets.
  for (HeapProfileTable::Snapshot* s : {start, leaks, again, all}) table.ReleaseSnapshot(s);
  HeapProfileTable::Snapshot* everything = table.TakeSnapshot();
  // Every object is either in the base or, like the one at base + 4096, marked live, so nothing
  // remains.
  HeapProfileTable::Snapshot* none = table.NonLiveSnapshot(everything);
  EXPECT(none->Empty());
  table.ReleaseSnapshot(none);
  table.ReleaseSnapshot(everything);
}

TEST_CASE("ReportLeaks lists the largest buckets up to heap_check_max_leaks (child process)") {
  testing::TempDir dir;
  const std::string profile = dir.path() + "/t.heap";
  const testing::ChildResult r = testing::RunInChild([&] {
    // Set inside the child, so the limit in the parent process is not changed.
    core::SetFlag(&FLAGS_heap_check_max_leaks, 20);
    HeapProfileTable table(&CountingTableAlloc, &CountingTableFree);
    static const void* frames[25][1];
    for (int i = 0; i < 25; ++i) {
      frames[i][0] = reinterpret_cast<void*>(0x10000 + 16 * i);
      // Sizes run from 100 to 124 and add up to 2800. A separate frame for each object gives 25
      // buckets of one object.
      table.RecordAlloc(TableTestBase() + 4096 * i, 100 + static_cast<size_t>(i), 1, frames[i]);
    }
    // Nothing was marked live, so all 25 objects are leaks.
    HeapProfileTable::Snapshot* s = table.NonLiveSnapshot(nullptr);
    // Without a symbolizer the report prints bare addresses.
    s->ReportLeaks(nullptr, "_probe_", profile.c_str());
    table.ReleaseSnapshot(s);
  });
  REQUIRE(r.exited);
  EXPECT(r.output.find("Leak check _probe_ detected leaks of 2800 bytes in 25 objects") !=
         std::string::npos);
  EXPECT(r.output.find("The 20 largest leaks:") != std::string::npos);
  // Largest first: the 124-byte leak is reported, the 104-byte one is not.
  EXPECT(r.output.find("Leak of 124 bytes in 1 objects allocated from:") != std::string::npos);
  // The smallest leak still reported: the 20 largest run from 124 down to 105.
  EXPECT(r.output.find("Leak of 105 bytes in 1 objects") != std::string::npos);
  EXPECT(r.output.find("Leak of 104 bytes") == std::string::npos);
  // Leaks are numbered from 0, so the five left out are 20 to 24.
  EXPECT(r.output.find("Skipping leaks numbered 20..24") != std::string::npos);
  // Comparing at position 0 requires the file to begin with this line.
  EXPECT(testing::ReadFile(profile).rfind("heap profile:     25:     2800 [    25:     2800] @ heapprofile\n", 0) == 0);
}

TEST_CASE("The leak profile of three objects starts with the totals line and ends with the map") {
  testing::TempDir dir;
  const std::string profile = dir.path() + "/three.heap";
  HeapProfileTable table(&CountingTableAlloc, &CountingTableFree);
  const char* base = TableTestBase();
  // One address shorter than the eight-digit padding and one longer, to show both widths in the
  // output.
  const void* const stack[] = {reinterpret_cast<void*>(0xabc),
                               reinterpret_cast<void*>(0x123456789)};
  table.RecordAlloc(base, 40, 2, stack);
  table.RecordAlloc(base + 128, 40, 2, stack);
  table.RecordAlloc(base + 256, 40, 2, stack);
  table.RecordAlloc(base + 512, 7, 2, stack);
  HeapProfileTable::Snapshot* s = table.TakeSnapshot();
  REQUIRE_EQ(s->total().alloc_count, 4);
  HeapProfileTable::Bucket total{};
  // Alloc count, free count, alloc bytes, free bytes. WriteProfile prints the total as given, so
  // it describes just the three 40-byte objects.
  total.stats = {3, 0, 120, 0};
  HeapProfileTable::AllocationMap map(&CountingTableAlloc, &CountingTableFree);
  // The copied values still point to the table's buckets, where WriteProfile gets the stack of
  // each line.
  table.IterateAllocs([&](const void* p, HeapProfileTable::AllocValue* v) { map.Insert(p, *v); });
  map.FindMutable(base + 512)->set_live(true);  // a live entry is skipped and its mark cleared
  REQUIRE(HeapProfileTable::WriteProfile(profile.c_str(), total, &map));
  EXPECT_FALSE(map.Find(base + 512)->live());

  const std::string text = testing::ReadFile(profile);
  const std::string want_head = "heap profile:      3:      120 [     3:      120] @ heapprofile\n";
  EXPECT_EQ(text.substr(0, want_head.size()), want_head);
  // 0xabc is padded to eight digits, while the nine-digit address is printed in full.
  const std::string object_line = "     1:       40 [     1:       40] @ 0x00000abc 0x123456789\n";
  EXPECT_EQ(testing::CountOccurrences(text, object_line), 3u);
  // The 7-byte object was marked live and must have no line.
  EXPECT(text.find("     1:        7 [") == std::string::npos);
  const size_t maps = text.find("\nMAPPED_LIBRARIES:\n");
  REQUIRE(maps != std::string::npos);
  // Linux gives this name to the main thread's stack, so finding it after the heading shows that
  // real map lines were written.
  EXPECT(text.find("[stack]", maps) != std::string::npos);
  table.ReleaseSnapshot(s);
}

TEST_CASE("A bucket's leaked bytes are counted in 64 bits; a missing directory logs both failures (child process)") {
  const testing::ChildResult r = testing::RunInChild([] {
    HeapProfileTable table(&CountingTableAlloc, &CountingTableFree);
    const size_t three_gib = size_t{3} << 30;
    // Just the number is recorded; no memory of this size is requested.
    table.RecordAlloc(TableTestBase(), three_gib, 1, kTableStackB);
    table.RecordAlloc(TableTestBase() + three_gib, three_gib, 1, kTableStackB);
    HeapProfileTable::Snapshot* s = table.NonLiveSnapshot(nullptr);
    // The profile cannot be opened in a missing directory, yet the leak report is logged first and
    // must still appear.
    s->ReportLeaks(nullptr, "x", "/nonexistent-dir-for-heap/x.heap");
    table.ReleaseSnapshot(s);
  });
  REQUIRE(r.exited);
  // Twice 3 GiB is above 4294967296, so a 32-bit sum would wrap.
  EXPECT(r.output.find("Leak of 6442450944 bytes in 2 objects") != std::string::npos);
  EXPECT(r.output.find("Failed dumping filtered heap profile to /nonexistent-dir-for-heap/x.heap") !=
         std::string::npos);
  EXPECT(r.output.find("Could not write pprof profile to /nonexistent-dir-for-heap/x.heap") !=
         std::string::npos);
}

TEST_CASE("UnparseBucket writes whole items only and prints 64-bit byte counts") {
  const void* frames[] = {reinterpret_cast<void*>(0x1), reinterpret_cast<void*>(0xfeedface)};
  HeapProfileTable::Bucket b{};
  // 6 << 32 is 25769803776. Less the 100 bytes freed it leaves 25769803676 in use, and 5
  // allocations less 2 frees leave 3.
  b.stats = {5, 2, int64_t{6} << 32, 100};
  b.frame_count = 2;
  b.frames = frames;
  const std::string head = "     3: 25769803676 [     5: 25769803776] @!";
  const std::string full = head + " 0x00000001 0xfeedface\n";
  const struct {
    // One byte more than the full text is the least that holds it with its NUL; at exactly the
    // text's length the newline is lost. An address item takes 11 characters, so head plus 12 has
    // room for one and the NUL. At the head's own length even the counters do not fit.
    int size;
    std::string want;
    bool truncated;
  } kCases[] = {
      {256, full, false},
      {static_cast<int>(full.size()) + 1, full, false},
      {static_cast<int>(full.size()), head + " 0x00000001 0xfeedface", true},
      {static_cast<int>(head.size()) + 12, head + " 0x00000001", true},
      {static_cast<int>(head.size()), "", true},
  };
  for (const auto& c : kCases) {
    CAPTURE(c.size);
    std::vector<char> buf(static_cast<size_t>(c.size));
    bool truncated = false;
    HeapProfileTable::Stats sum{};
    const int n = HeapProfileTable::UnparseBucket(b, buf.data(), 0, c.size, "!", &sum, &truncated);
    EXPECT_EQ(std::string(buf.data(), static_cast<size_t>(n)), c.want);
    EXPECT_EQ(truncated, c.truncated);
    // The counters are added in full even where the line is cut or empty.
    EXPECT_EQ(sum.alloc_bytes, b.stats.alloc_bytes);
  }
}

TEST_CASE("RawPrinter keeps what fits and stays terminated") {
  char small[4];
  base::RawPrinter p(small, sizeof(small));
  // Three characters and the NUL fill the buffer.
  p.Printf("%s", "hello");
  EXPECT_EQ(std::string(small), "hel");
  EXPECT_EQ(p.space_left(), 0);
  p.Printf("x");
  EXPECT_EQ(std::string(small), "hel");

  char big[16];
  base::RawPrinter q(big, sizeof(big));
  EXPECT_EQ(std::string(big), "");
  q.Printf("%d-", 12);
  q.Printf("%s", "ab");
  EXPECT_EQ(std::string(big), "12-ab");
  EXPECT_EQ(q.length(), 5);
  // Of 16 bytes one is reserved for the NUL, so 15 less the 5 written are left.
  EXPECT_EQ(q.space_left(), 10);
}

TEST_CASE("RawOpenForWriting truncates, refuses symbolic links; RawWrite writes everything") {
  testing::TempDir dir;
  const std::string path = dir.path() + "/f";
  dir.Write("f", "old contents that are longer");
  int fd = base::RawOpenForWriting(path.c_str());
  REQUIRE_GE(fd, 0);
  const std::string data(100000, 'z');
  base::RawWrite(fd, data.data(), data.size());
  EXPECT_EQ(base::RawClose(fd), 0);
  EXPECT_EQ(testing::ReadFile(path), data);
  REQUIRE_EQ(symlink(path.c_str(), (dir.path() + "/link").c_str()), 0);
  // The link leads to an existing regular file, so the refusal comes from the link itself.
  EXPECT_EQ(base::RawOpenForWriting((dir.path() + "/link").c_str()), -1);
}

}  // namespace
