// The extension interface and the statistics reports, on the allocator that serves this binary.
#include "pcmalloc/malloc_extension.h"

#include <sched.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "pcmalloc/experiments.h"
#include "pcmalloc/global_stats.h"
#include "pcmalloc/internal/logging.h"
#include "pcmalloc/malloc_entry_points.h"
#include "pcmalloc/page_allocator.h"
#include "pcmalloc/static_vars.h"
#include "testing/child_process.h"
#include "testing/test.h"

namespace {

using pcmalloc::MallocExtension;
using pcmalloc::pcmalloc_internal::DumpStats;
using pcmalloc::pcmalloc_internal::DumpStatsInPbtxt;
using pcmalloc::pcmalloc_internal::Printer;
using pcmalloc::pcmalloc_internal::Static;

// The value the limit properties are expected to give when no limit of their kind is in force, so
// tests compare against it rather than against 0.
constexpr size_t kNoLimit = std::numeric_limits<size_t>::max();

// The text report at `level` in a buffer large enough for all of it.
std::string ExtReport(int level, bool pbtxt) {
  std::string text(size_t{4} << 20, '\0');
  Printer out(text.data(), text.size());
  if (pbtxt) {
    DumpStatsInPbtxt(&out, level);
  } else {
    DumpStats(&out, level);
  }
  // RequiredLength is the length the whole report needs, so a value below the buffer size shows
  // that nothing was cut. Without this check a longer report would lose its tail, and the tests
  // that count lines or keys would fail in a misleading way.
  REQUIRE_LT(out.RequiredLength(), text.size());
  // Drops the unused NUL filling, so that searches and the key parser stop at the end of the
  // report.
  text.resize(out.RequiredLength());
  return text;
}

// Splits at newlines and keeps empty lines inside the text, but a final newline adds no empty line
// after it: "a\n\nb\n" gives "a", "" and "b".
std::vector<std::string> ExtLines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    // A last line without a newline runs to the end of the text; start then becomes size + 1,
    // which ends the loop.
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

size_t ExtCountPrefix(const std::vector<std::string>& lines, std::string_view prefix) {
  size_t n = 0;
  // rfind with position 0 can match only at the start of the line, so this is a prefix test that
  // never counts the text further along a line.
  for (const std::string& line : lines) n += line.rfind(prefix, 0) == 0 ? 1 : 0;
  return n;
}

TEST_CASE("Properties: 33 fixed names and one per experiment; unknown names have no value") {
  const std::map<std::string, MallocExtension::Property> properties =
      MallocExtension::GetProperties();
  EXPECT_EQ(properties.size(), 33 + pcmalloc::kNumExperiments);
  // With 33 fixed names this pins the number of experiments at 15. Adding an experiment keeps the
  // check above true but breaks this one, so the literal has to change with the list.
  EXPECT_EQ(properties.size(), 48u);
  REQUIRE(properties.count("pcmalloc.page_algorithm") == 1);
  EXPECT_EQ(properties.at("pcmalloc.page_algorithm").value, 1u);
  EXPECT_EQ(MallocExtension::GetNumericProperty("pcmalloc.page_algorithm"),
            std::optional<size_t>(1));
  EXPECT_EQ(properties.at("pcmalloc.per_cpu_caches_active").value,
            Static::CpuCacheActive() ? 1u : 0u);

  const std::optional<size_t> rx =
      MallocExtension::GetNumericProperty("pcmalloc.experiment.RX_ZCOPY");
  REQUIRE(rx.has_value());
  // An experiment's property is a flag, 1 when active and 0 when not. The expectation asks the
  // experiment itself, so the test holds whichever way it is set.
  EXPECT_EQ(*rx, pcmalloc::IsExperimentActive(pcmalloc::Experiment::RX_ZCOPY) ? 1u : 0u);
  EXPECT_EQ(properties.at("pcmalloc.experiment.RX_ZCOPY").value, *rx);
  EXPECT_EQ(properties.count("pcmalloc.experiment.NOPE"), 0u);

  // A name that is no property leaves the value alone; so does a known name cut short.
  for (const char* name : {"pcmalloc.experiment.NOPE", "pcmalloc.experiment.", "generic.heap_siz",
                           "generic.heap_sizes", "dynamic_tool.stack_size_multiplier", ""}) {
    CAPTURE(name);
    // A marker value that a failed lookup must not overwrite; starting from 0 would hide a call
    // that stores 0 before it returns false.
    size_t value = 12345;
    EXPECT(!MallocExtension_Internal_GetNumericProperty(name, strlen(name), &value));
    EXPECT_EQ(value, 12345u);
  }
  // The name is taken by its length, not up to a NUL.
  size_t value = 0;
  // "generic.heap_size" has 17 characters, 8 up to and including the dot and 9 after it, so the
  // XYZ behind them must not take part in the lookup.
  EXPECT(MallocExtension_Internal_GetNumericProperty("generic.heap_sizeXYZ", 17, &value));
}

TEST_CASE("Properties are read while every allocation is sampled") {
  // Reading the properties stores into a map. A sampled allocation takes its own pages from the
  // page heap, which must not be locked by the reading itself at that moment.
  const testing::ChildResult r = testing::RunInChild([] {
    // If the reading thread deadlocks on the page heap, the default action of SIGALRM ends the
    // child after ten seconds, so the test fails instead of hanging.
    alarm(10);
    // Set in the child, so the sampling rate of the test process itself stays as it was for the
    // other tests.
    PCMalloc_Internal_SetProfileSamplingRate(1);
    size_t count = 0;
    // A thread started now samples from its first allocation on.
    std::thread reader([&count] { count = MallocExtension::GetProperties().size(); });
    // The join orders the thread's write to count before the read below, which is why a plain
    // size_t is enough.
    reader.join();
    // Status 3 marks a wrong number of properties, as distinct from a child that never got this
    // far. _exit also skips static destructors and exit handlers.
    _exit(count == 33 + pcmalloc::kNumExperiments ? 0 : 3);
  });
  CAPTURE(r.output);
  REQUIRE(r.exited);
  EXPECT_EQ(r.exit_status, 0);
}

TEST_CASE("Every property of the table has a value, and the sizes agree with each other") {
  // These are the 33 fixed names counted in the first property test. A new fixed property needs an
  // entry here as well as a new count there.
  const char* const names[] = {
      "generic.current_allocated_bytes", "generic.bytes_in_use_by_app", "generic.heap_size",
      "generic.peak_memory_usage", "generic.physical_memory_used", "generic.virtual_memory_used",
      "generic.realized_fragmentation", "pcmalloc.central_cache_free", "pcmalloc.cpu_free",
      "pcmalloc.current_total_thread_cache_bytes", "pcmalloc.thread_cache_free",
      "pcmalloc.thread_cache_count", "pcmalloc.transfer_cache_free",
      "pcmalloc.sharded_transfer_cache_free", "pcmalloc.local_bytes",
      "pcmalloc.external_fragmentation_bytes", "pcmalloc.metadata_bytes",
      "pcmalloc.required_bytes", "pcmalloc.page_heap_free", "pcmalloc.pageheap_free_bytes",
      "pcmalloc.page_heap_unmapped", "pcmalloc.pageheap_unmapped_bytes", "pcmalloc.slack_bytes",
      "pcmalloc.page_algorithm", "pcmalloc.max_total_thread_cache_bytes",
      "pcmalloc.per_cpu_caches_active", "pcmalloc.sampled_internal_fragmentation",
      "pcmalloc.sampled_norvik_context", "pcmalloc.sampled_norvik_no_context",
      "pcmalloc.desired_usage_limit_bytes", "pcmalloc.hard_usage_limit_bytes",
      "pcmalloc.limit_hits", "pcmalloc.successful_shrinks_after_limit_hit"};
  const std::map<std::string, MallocExtension::Property> properties =
      MallocExtension::GetProperties();
  for (const char* name : names) {
    CAPTURE(name);
    // Each name is looked up on its own and also in the map, because a property could be present
    // in one of the two ways of reading and not in the other.
    EXPECT(MallocExtension::GetNumericProperty(name).has_value());
    EXPECT_EQ(properties.count(name), 1u);
  }
  // A page-level block shows in the application's bytes while it lives.
  const size_t before = *MallocExtension::GetNumericProperty("generic.current_allocated_bytes");
  void* block = PCMallocInternalMalloc(8 << 20);
  memset(block, 1, 8 << 20);
  const size_t during = *MallocExtension::GetNumericProperty("generic.current_allocated_bytes");
  PCMallocInternalFree(block);
  // The growth has to be at least 7 MiB for an 8 MiB block. The 1 MiB of slack allows for other
  // allocations that go away between the two readings.
  EXPECT_GE(during, before + (8 << 20) - (1 << 20));
  // The same quantities under their two names.
  EXPECT_EQ(*MallocExtension::GetNumericProperty("pcmalloc.page_heap_free"),
            *MallocExtension::GetNumericProperty("pcmalloc.pageheap_free_bytes"));
  // The two names are read by separate calls, so equality also relies on no pages being released
  // or reused between them.
  EXPECT_EQ(*MallocExtension::GetNumericProperty("pcmalloc.page_heap_unmapped"),
            *MallocExtension::GetNumericProperty("pcmalloc.pageheap_unmapped_bytes"));
  // Both identities below are computed from this one snapshot. Separate snapshots could differ by
  // whatever was allocated in between, and exact equality would not hold.
  pcmalloc::pcmalloc_internal::PCMallocStats s;
  pcmalloc::pcmalloc_internal::ExtractPCMallocStats(&s, false);
  EXPECT_EQ(pcmalloc::pcmalloc_internal::PhysicalMemoryUsed(s),
            pcmalloc::pcmalloc_internal::VirtualMemoryUsed(s) -
                pcmalloc::pcmalloc_internal::UnmappedBytes(s));
  EXPECT_EQ(pcmalloc::pcmalloc_internal::LocalBytes(s),
            s.per_cpu_cache_bytes + s.per_thread_cache_bytes + s.sharded_transfer_cache_bytes);
}

TEST_CASE("A soft limit round-trips through the limit calls and the two limit properties") {
  // The limit belongs to the whole process, so it is kept here and put back at the end; otherwise
  // later tests would run under the 1 GiB limit.
  const MallocExtension::MemoryLimit saved = MallocExtension::GetMemoryLimit();
  // The test assumes no hard limit at the start: with one in force, the hard limit property would
  // not read as kNoLimit.
  REQUIRE(!saved.hard);
  EXPECT_EQ(*MallocExtension::GetNumericProperty("pcmalloc.hard_usage_limit_bytes"), kNoLimit);
  MallocExtension::MemoryLimit soft;
  soft.limit = size_t{1} << 30;
  soft.hard = false;
  MallocExtension::SetMemoryLimit(soft);
  const MallocExtension::MemoryLimit read = MallocExtension::GetMemoryLimit();
  EXPECT_EQ(read.limit, size_t{1} << 30);
  EXPECT(!read.hard);
  EXPECT_EQ(*MallocExtension::GetNumericProperty("pcmalloc.desired_usage_limit_bytes"),
            size_t{1} << 30);
  // One limit is stored together with its kind, and each property shows it only for its own kind:
  // a soft 1 GiB appears as the desired limit, while the hard one still reads as unlimited.
  EXPECT_EQ(*MallocExtension::GetNumericProperty("pcmalloc.hard_usage_limit_bytes"), kNoLimit);
  const std::map<std::string, MallocExtension::Property> properties =
      MallocExtension::GetProperties();
  EXPECT_EQ(properties.at("pcmalloc.desired_usage_limit_bytes").value, size_t{1} << 30);
  EXPECT_EQ(properties.at("pcmalloc.hard_usage_limit_bytes").value, kNoLimit);
  MallocExtension::SetMemoryLimit(saved);
  EXPECT_EQ(MallocExtension::GetMemoryLimit().limit, saved.limit);
}

TEST_CASE("A release that frees more than asked carries the surplus to the next requests") {
  // A page-level block, freed: its span lies free in the page heap.
  void* block = PCMallocInternalMalloc(4 << 20);
  memset(block, 1, 4 << 20);
  PCMallocInternalFree(block);
  // A request larger than all free memory releases everything and leaves no surplus.
  (void)MallocExtension_Internal_ReleaseMemoryToSystem(size_t{1} << 46);
  // The release above left no free pages to give back, so a second block is allocated and freed to
  // supply the pages for the one-byte request.
  void* again = PCMallocInternalMalloc(4 << 20);
  memset(again, 1, 4 << 20);
  PCMallocInternalFree(again);
  // Takes a new snapshot on each call, so differences between calls show what the releases really
  // did, independently of the values they return.
  const auto unmapped = [] {
    pcmalloc::pcmalloc_internal::PCMallocStats s;
    pcmalloc::pcmalloc_internal::ExtractPCMallocStats(&s, false);
    return s.pageheap.unmapped_bytes;
  };
  const uint64_t before = unmapped();
  // The return value is capped at the bytes asked for; the real amount shows only in the unmapped
  // bytes.
  EXPECT_EQ(MallocExtension_Internal_ReleaseMemoryToSystem(1), 1u);
  const uint64_t released = unmapped() - before;
  // At least one whole page went, far more than the byte asked for.
  REQUIRE_GE(released, 8192u);
  // What was released beyond the one byte asked for. If 2097152 bytes went, the surplus is
  // 2097151.
  const uint64_t surplus = released - 1;
  // The surplus answers the next requests without touching pages.
  EXPECT_EQ(MallocExtension_Internal_ReleaseMemoryToSystem(surplus / 2), 0u);
  // The remainder is taken by subtraction because the surplus may be odd: 2097151 splits into
  // 1048575 and 1048576. The two requests together use it up exactly, so neither has to release a
  // page, and both return 0.
  EXPECT_EQ(MallocExtension_Internal_ReleaseMemoryToSystem(surplus - surplus / 2), 0u);
  EXPECT_EQ(unmapped(), before + released);
  // A zero request leaves the surplus as it is.
  EXPECT_EQ(MallocExtension_Internal_ReleaseMemoryToSystem(0), 0u);
  EXPECT_EQ(unmapped(), before + released);
}

// Bytes held by the plain and the sharded transfer caches.
size_t ExtTransferCacheBytes() {
  size_t total = 0;
  for (const char* name : {"pcmalloc.transfer_cache_free", "pcmalloc.sharded_transfer_cache_free"}) {
    size_t value = 0;
    REQUIRE(MallocExtension_Internal_GetNumericProperty(name, strlen(name), &value));
    total += value;
  }
  return total;
}

TEST_CASE("An explicit release empties the transfer caches once the free pages do not suffice") {
  // 12 MiB of 4 KiB blocks, freed: the per-CPU (or thread) cache overflows into the transfer
  // caches, and draining every CPU's cache sends the rest there too.
  std::vector<void*> blocks(3072);
  for (void*& p : blocks) {
    p = PCMallocInternalMalloc(4096);
    memset(p, 1, 4096);
  }
  for (void* p : blocks) PCMallocInternalFree(p);
  // Counts configured CPUs rather than those online, so the cache of a CPU that is offline now is
  // drained too.
  for (int cpu = 0; cpu < sysconf(_SC_NPROCESSORS_CONF); ++cpu) {
    (void)MallocExtension_Internal_ReleaseCpuMemory(cpu);
  }
  MallocExtension::MarkThreadIdle();
  // At least 16 blocks of 4 KiB must sit in the transfer caches; otherwise the final check for 0
  // bytes could pass without anything having been emptied.
  REQUIRE_GE(ExtTransferCacheBytes(), size_t{64} << 10);
  // A release the free pages cover leaves the transfer caches alone.
  void* page_block = PCMallocInternalMalloc(4 << 20);
  // Gives the page heap 4 MiB of free memory, so the 8 KiB request below can be met without
  // turning to the transfer caches.
  memset(page_block, 1, 4 << 20);
  PCMallocInternalFree(page_block);
  // Read after the page-level block has come and gone, so that only the release itself stands
  // between this reading and the next.
  const size_t cached = ExtTransferCacheBytes();
  // An upper bound and not an equality, since a surplus left by an earlier release counts against
  // the request and lowers the result.
  EXPECT_LE(MallocExtension_Internal_ReleaseMemoryToSystem(8192), 8192u);
  EXPECT_EQ(ExtTransferCacheBytes(), cached);
  // One asking for everything returns them to the central free lists and releases their pages.
  (void)MallocExtension_Internal_ReleaseMemoryToSystem(SIZE_MAX);
  EXPECT_EQ(ExtTransferCacheBytes(), 0u);
}

TEST_CASE("An explicit release gives back the pages inside free objects of spans still in use") {
  // 14 KiB blocks, four to a span; one in four stays live, so no span empties.
  constexpr size_t kSize = 14336;
  const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  std::vector<void*> blocks(512);
  for (size_t i = 0; i < blocks.size(); ++i) {
    blocks[i] = PCMallocInternalMalloc(kSize);
    // The fill byte runs from 1 to 251 and is never 0, so a page wrongly given back, which would
    // read as zeros, shows up in the check of the live blocks. Block 250 gets 251 and block 251
    // gets 1 again.
    memset(blocks[i], static_cast<int>(i % 251) + 1, kSize);
  }
  std::vector<void*> freed;
  for (size_t i = 0; i < blocks.size(); ++i) {
    // Indexes 1, 5, 9 and so on stay live, 128 of the 512 blocks. The loops that check and finally
    // free them must use the same start and step.
    if (i % 4 != 1) freed.push_back(blocks[i]);
  }
  for (void* p : freed) PCMallocInternalFree(p);
  for (int cpu = 0; cpu < sysconf(_SC_NPROCESSORS_CONF); ++cpu) {
    (void)MallocExtension_Internal_ReleaseCpuMemory(cpu);
  }
  MallocExtension::MarkThreadIdle();
  (void)MallocExtension_Internal_ReleaseMemoryToSystem(SIZE_MAX);
  // The live blocks keep every byte.
  for (size_t i = 1; i < blocks.size(); i += 4) {
    CAPTURE(i);
    const auto* bytes = static_cast<const unsigned char*>(blocks[i]);
    // Must repeat the formula of the fill above: block 1 holds 2 and block 5 holds 6.
    const unsigned char want = static_cast<unsigned char>(i % 251 + 1);
    REQUIRE(std::all_of(bytes, bytes + kSize, [want](unsigned char b) { return b == want; }));
  }
  // The whole pages inside the freed ones are no longer resident.
  size_t pages = 0;
  size_t resident = 0;
  // The freed addresses serve only as numbers from here on. mincore reports on a page without
  // touching it, so the check does not bring pages back by itself.
  for (void* p : freed) {
    // Rounds the start up and the end down, leaving out pages shared with a neighbour. With 4 KiB
    // pages, a block at offset 14336 of a page-aligned span covers 14336 to 28672, which gives
    // 16384 to 28672, or three whole pages.
    const uintptr_t first = (reinterpret_cast<uintptr_t>(p) + page - 1) & ~(page - 1);
    const uintptr_t last = (reinterpret_cast<uintptr_t>(p) + kSize) & ~(page - 1);
    for (uintptr_t a = first; a < last; a += page) {
      unsigned char in_core = 0;
      // mincore fails for an address range that is not mapped, so success also shows that the
      // pages lost their memory but kept their mapping.
      REQUIRE(mincore(reinterpret_cast<void*>(a), page, &in_core) == 0);
      ++pages;
      // Only the lowest bit of the result byte tells whether the page is resident; the others are
      // reserved.
      resident += in_core & 1;
    }
  }
  // Where system pages are larger than the blocks there may be no whole page inside them, and the
  // ratio below would then hold without testing anything.
  REQUIRE_GT(pages, 0u);
  // Allows one page in ten to be resident. With 4 KiB pages and three in each of the 384 freed
  // blocks, that is at most 115 of 1152. Multiplying avoids the rounding of an integer division.
  EXPECT_LE(resident * 10, pages);
  for (size_t i = 1; i < blocks.size(); i += 4) PCMallocInternalFree(blocks[i]);
}

TEST_CASE("Ownership: blocks from malloc are owned, a stack and a high-bit address are not") {
  void* small = PCMallocInternalMalloc(40);
  void* large = PCMallocInternalMalloc(3 << 20);
  int on_stack = 0;
  const auto owner = [](const void* p) { return MallocExtension::GetOwnership(p); };
  EXPECT(owner(small) == MallocExtension::Ownership::kOwnedByAllocator);
  EXPECT(owner(large) == MallocExtension::Ownership::kOwnedByAllocator);
  EXPECT(owner(&on_stack) == MallocExtension::Ownership::kNotOwnedByAllocator);
  // The same low bits with one of the top 16 bits set.
  const uintptr_t high = reinterpret_cast<uintptr_t>(small) | (uintptr_t{1} << 60);
  EXPECT(owner(reinterpret_cast<void*>(high)) == MallocExtension::Ownership::kNotOwnedByAllocator);
  PCMallocInternalFree(small);
  PCMallocInternalFree(large);
}

// A region factory over the current one whose statistics text fills whatever room it gets and
// claims 3 MiB.
class ExtVerboseFactory final : public pcmalloc::AddressRegionFactory {
 public:
  // Keeps a plain pointer and takes no ownership, so the wrapped factory has to outlive this one.
  explicit ExtVerboseFactory(pcmalloc::AddressRegionFactory* under) : under_(under) {}
  pcmalloc::AddressRegion* Create(void* start, size_t size, UsageHint hint) override {
    // Regions still come from the wrapped factory, so installing this one changes the statistics
    // and leaves the source of memory as it was.
    return under_->Create(start, size, hint);
  }
  size_t GetStats(core::Span<char> buffer) override {
    ++stats_calls;
    // For an empty buffer size() - 1 would wrap round to a huge length.
    if (!buffer.empty()) {
      memset(buffer.data(), 'f', buffer.size() - 1);
      buffer[buffer.size() - 1] = '\0';
    }
    // Claims 3145728 bytes whatever the buffer holds. That is more than the 2097151 characters a
    // text report may have, so the report must be cut.
    return size_t{3} << 20;
  }
  size_t GetStatsInPbtxt(core::Span<char> buffer) override {
    ++stats_calls;
    return under_->GetStatsInPbtxt(buffer);
  }
  // Counts both kinds of statistics call, which lets the test tell whether a report consulted the
  // factory at all.
  std::atomic<int> stats_calls{0};

 private:
  pcmalloc::AddressRegionFactory* under_;
};

TEST_CASE("Cut reports: at most 2 MiB - 1 characters of text, and a tiny text-proto buffer") {
  const testing::ChildResult r = testing::RunInChild([] {
    // Lives for the rest of the (child) process, as an installed factory must.
    static ExtVerboseFactory factory(MallocExtension::GetRegionFactory());
    MallocExtension::SetRegionFactory(&factory);
    // Each check in the child exits with its own status, from 2 to 7, so the status compared in
    // the parent tells which one failed.
    if (MallocExtension::GetRegionFactory() != &factory) _exit(2);
    const std::string text = MallocExtension::GetStats();
    if (text.size() != 2097151) _exit(3);
    // The allocator's own part must survive the cut: both the summary block and the class lines
    // have to be there, although the factory fills all the room it is given.
    if (text.find("MALLOC:   ") == std::string::npos) _exit(4);
    if (text.find("\nclass ") == std::string::npos) _exit(5);
    const int calls = factory.stats_calls.load();
    char small[16];
    const int n = MallocExtension_Internal_GetStatsInPbtxt(small, sizeof(small));
    // The result is the length the full report needs and not the number of characters stored, so
    // it is at least 16 for a 16-byte buffer.
    if (n < 16) _exit(6);
    // The cut text-proto report asks the factory nothing.
    if (factory.stats_calls.load() != calls) _exit(7);
    _exit(0);
  });
  CAPTURE(r.output);
  EXPECT(r.exited);
  EXPECT_EQ(r.exit_status, 0);
}

TEST_CASE("A report that fits is returned whole, with the factory's statistics after it") {
  const std::string text = MallocExtension::GetStats();
  EXPECT_LT(text.size(), 2097151u);
  EXPECT_NE(text.find("\nLow-level allocator stats:\nMemory Release Failures: "),
            std::string::npos);
  std::string buffer(1 << 20, '\0');
  const int n = MallocExtension_Internal_GetStatsInPbtxt(buffer.data(),
                                                         static_cast<int>(buffer.size()));
  // A needed length below the buffer size means the report was not cut, so this is the counterpart
  // of the 16-byte case above.
  REQUIRE_LT(static_cast<size_t>(n), buffer.size());
  EXPECT_EQ(buffer.rfind(" in_use_by_app: ", 0), 0u);
}

TEST_CASE("The summary report: the MALLOC block in order, no per-class or parameter lines") {
  const std::vector<std::string> lines = ExtLines(ExtReport(1, false));
  // Labels in the order they are printed. Adding, removing or moving a MALLOC line in the report
  // means changing this table.
  const char* const block[] = {
      "Bytes in use by application", "Bytes in page heap freelist",
      "Bytes in central cache freelist", "Bytes in per-CPU cache freelist",
      "Bytes in Sharded cache freelist", "Bytes in transfer cache freelist",
      "Bytes in thread cache freelists", "Bytes in malloc metadata",
      "Bytes in malloc metadata Arena unallocated", "Bytes in malloc metadata Arena unavailable",
      "------------", "Actual memory used (physical + swap)", "Bytes released to OS (aka unmapped)",
      "------------", "Virtual address space used", "", "Spans in use", "Spans created",
      "Thread heaps in use", "Thread heaps created", "Stack traces in use",
      "Stack traces created", "Table buckets in use", "Table buckets created",
      "Pagemap bytes used", "Pagemap root resident bytes", "per-CPU slab bytes used",
      "per-CPU slab resident bytes", "malloc metadata Arena non-resident bytes",
      "Actual memory used at peak", "Estimated in-use at peak", "Realized fragmentation (%)",
      "Pcmalloc page size", "Pcmalloc hugepage size", "CPUs Allowed in Mask", "Arena blocks"};
  std::vector<std::string> malloc_lines;
  for (const std::string& line : lines) {
    if (line.rfind("MALLOC:", 0) == 0) malloc_lines.push_back(line);
  }
  // Stops the test on a different number of lines, since the loop below uses one index for both
  // lists.
  REQUIRE_EQ(malloc_lines.size(), std::size(block));
  for (size_t i = 0; i < std::size(block); ++i) {
    CAPTURE(malloc_lines[i]);
    const std::string_view want = block[i];
    const std::string& line = malloc_lines[i];
    // Compares only the end of the line, because the figures before the label change from run to
    // run.
    EXPECT_EQ(line.substr(line.size() - want.size()), want);
  }
  // The page size is fixed, so here the whole line can be compared, column widths included.
  EXPECT_NE(std::find(malloc_lines.begin(), malloc_lines.end(),
                      "MALLOC:           8192               Pcmalloc page size"),
            malloc_lines.end());
  EXPECT_EQ(ExtCountPrefix(lines, "class "), 0u);
  EXPECT_EQ(ExtCountPrefix(lines, "PARAMETER"), 0u);
  EXPECT_EQ(ExtCountPrefix(lines, "MALLOC EXPERIMENTS:"), 1u);
  EXPECT_EQ(ExtCountPrefix(lines, "MALLOC HOOKS: NEW="), 1u);
  EXPECT_EQ(ExtCountPrefix(lines, "MALLOC SAMPLED PROFILES: "), 1u);
}

TEST_CASE("The detailed report adds 171 class lines per class, the components and parameters") {
  const std::string text = ExtReport(2, false);
  const std::vector<std::string> lines = ExtLines(text);
  const std::string head = "live pages, returned/requested spans by size class";
  size_t i = 0;
  while (i < lines.size() && lines[i] != head) ++i;
  // Makes sure that the heading is present and that the two lines skipped next exist with
  // something after them.
  REQUIRE_LT(i + 2, lines.size());
  size_t classes = 0;
  // Skips the heading and the line under it, then counts the unbroken run of class lines, so class
  // lines of other sections do not enter this count.
  for (i += 2; i < lines.size() && lines[i].rfind("class ", 0) == 0; ++i) ++classes;
  EXPECT_EQ(classes, 171u);
  REQUIRE_LT(i, lines.size());
  // The run must end at the section's closing rule, which shows that it was not broken off by some
  // other line.
  EXPECT_EQ(lines[i], std::string(48, '-'));
  // Further sections also print lines per class, so the whole report has more of them than this
  // one section.
  EXPECT_GT(ExtCountPrefix(lines, "class "), 171u);
  // Twelve of the process, two of each memory tag's page allocator, one of guarded allocations.
  EXPECT_EQ(ExtCountPrefix(lines, "PARAMETER "), 19u);
  EXPECT_EQ(ExtCountPrefix(lines, "PARAMETER pcmalloc_guarded_sample_parameter "), 1u);
  EXPECT_EQ(ExtCountPrefix(lines, "PARAMETER hpaa_subrelease "), 3u);
  EXPECT_EQ(ExtCountPrefix(lines, "PARAMETER desired_usage_limit_bytes "), 1u);
  EXPECT_EQ(ExtCountPrefix(lines, "Number of times limit was hit: "), 1u);
  EXPECT_EQ(ExtCountPrefix(lines, "Bytes in per-CPU caches (per cpu limit: "),
            Static::CpuCacheActive() ? 1u : 0u);
}

// The keys of the text-proto report's top region, in order: " key: value" fields and " key {"
// regions, whose closing brace follows their last value directly.
std::vector<std::string> ExtTopKeys(const std::string& text) {
  std::vector<std::string> keys;
  int depth = 0;
  size_t pos = 0;
  // The cast matters because isalnum is undefined for negative values, which a plain char can
  // have.
  const auto is_name = [](char c) { return isalnum(static_cast<unsigned char>(c)) || c == '_'; };
  while (pos < text.size()) {
    const char c = text[pos];
    if (c == ' ') {
      ++pos;
    } else if (c == '{') {
      ++depth;
      ++pos;
    } else if (c == '}') {
      --depth;
      ++pos;
    } else {
      const size_t begin = pos;
      while (pos < text.size() && is_name(text[pos])) ++pos;
      // A character that cannot start a name would leave pos where it is and the loop would never
      // end, so the test stops here instead.
      REQUIRE_GT(pos, begin);
      if (depth == 0) keys.push_back(text.substr(begin, pos - begin));
      if (pos < text.size() && text[pos] == ':') {
        // Steps over the colon and the space after it. The value then ends at a space or directly
        // at a closing brace, which is left for the next round to lower the depth.
        pos += 2;
        while (pos < text.size() && text[pos] != ' ' && text[pos] != '}') ++pos;
      }
    }
  }
  // An unbalanced text, such as a report cut inside a region, would have put keys at the wrong
  // depth.
  REQUIRE_EQ(depth, 0);
  return keys;
}

TEST_CASE("The text-proto report's top-level keys, in order") {
  std::vector<std::string> want = {
      "in_use_by_app", "page_heap_freelist", "central_cache_freelist", "per_cpu_cache_freelist",
      "sharded_transfer_cache_freelist", "transfer_cache_freelist", "thread_cache_freelists",
      "malloc_metadata", "malloc_metadata_arena_unavailable",
      "malloc_metadata_arena_unallocated", "actual_mem_used", "unmapped",
      "virtual_address_space_used", "num_spans", "num_spans_created", "num_thread_heaps",
      "num_thread_heaps_created", "num_stack_traces", "num_stack_traces_created",
      "num_table_buckets", "num_table_buckets_created", "pagemap_size", "pagemap_root_residence",
      "percpu_slab_size", "percpu_slab_residence", "peak_backed", "peak_application_demand",
      "pcmalloc_page_size", "pcmalloc_huge_page_size", "cpus_allowed", "arena_blocks",
      "new_hooks_present", "delete_hooks_present", "sampled_new_hooks_present",
      "sampled_delete_hooks_present", "sampled_profiles", "total_resident", "total_mapped",
      "total_sampled_count", "page_allocator", "page_allocator"};
  // The key repeats once per page allocator, so it appears twice, or three times when there is a
  // cold one. It has to be added before the keys below, since the comparison is by position.
  if (Static::page_allocator()->has_cold_impl()) want.push_back("page_allocator");
  for (const char* key :
       {"desired_usage_limit_bytes", "hard_limit", "limit_hits",
        "successful_shrinks_after_limit_hit", "wardex", "memory_release_failures",
        "pcmalloc_per_cpu_caches", "pcmalloc_max_per_cpu_cache_size",
        "pcmalloc_max_total_thread_cache_bytes", "malloc_release_bytes_per_sec",
        "pcmalloc_skip_subrelease_interval_ns", "pcmalloc_skip_subrelease_short_interval_ns",
        "pcmalloc_skip_subrelease_long_interval_ns", "pcmalloc_release_partial_alloc_pages",
        "pcmalloc_shuffle_per_cpu_caches", "profile_sampling_rate", "percpu_vcpu_type",
        "separate_allocs_for_few_and_many_objects_spans"}) {
    want.push_back(key);
  }
  const std::string summary = ExtReport(1, true);
  // Only the beginning is captured, to keep the message of a failure short.
  CAPTURE(summary.substr(0, 400));
  // Compares whole vectors, so a missing, extra, repeated or moved key fails alike.
  EXPECT(ExtTopKeys(summary) == want);
  // The detailed form adds the per-class regions before the page allocators.
  const std::vector<std::string> detailed = ExtTopKeys(ExtReport(2, true));
  // One freelist region for each of the 171 size classes, the same number as the class lines in
  // the text report.
  EXPECT_EQ(std::count(detailed.begin(), detailed.end(), "freelist"), 171);
  EXPECT_EQ(std::count(detailed.begin(), detailed.end(), "transfer_cache_implementation"), 1);
}

}  // namespace

namespace {

TEST_CASE("Releasing one CPU's cache: its cached bytes, and 0 for a CPU number out of range") {
  // The test reads the per-CPU cache directly, which makes sense only while those caches are in
  // use.
  REQUIRE(MallocExtension::PerCpuCachesActive());
  cpu_set_t old;
  REQUIRE_EQ(sched_getaffinity(0, sizeof(old), &old), 0);
  const int cpu = sched_getcpu();
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(cpu, &one);
  // Pins the thread to one CPU, so that the frees below fill the very cache that is then measured
  // and released. Without this the thread could move and leave its blocks in several caches.
  REQUIRE_EQ(sched_setaffinity(0, sizeof(one), &one), 0);
  std::vector<void*> blocks;
  for (int i = 0; i < 64; ++i) blocks.push_back(PCMallocInternalMalloc(48));
  for (void* p : blocks) PCMallocInternalFree(p);
  // Read before the release and with no allocation in between, so that it can be compared exactly
  // with the number of bytes the release returns.
  const uint64_t cached = Static::cpu_cache().UsedBytes(cpu);
  const size_t released = MallocExtension::ReleaseCpuMemory(cpu);
  EXPECT_EQ(Static::cpu_cache().UsedBytes(cpu), 0u);
  // Puts the old CPU mask back, as later tests on this thread would otherwise stay tied to one
  // CPU.
  sched_setaffinity(0, sizeof(old), &old);
  EXPECT_EQ(released, cached);
  // Rules out the empty case, in which the release would return 0 and the equality above would
  // prove nothing.
  EXPECT_GT(cached, 0u);
  EXPECT_EQ(MallocExtension::ReleaseCpuMemory(-1), 0u);
  // 1048576 lies far above the range of CPU numbers, so both ends are tested: a negative number
  // and one too large.
  EXPECT_EQ(MallocExtension::ReleaseCpuMemory(1 << 20), 0u);
}

TEST_CASE("Realized fragmentation: 0 without an estimate or when the estimate exceeds the peak") {
  struct Case {
    uint64_t backed;
    uint64_t estimate;
    double want;
  };
  // The result is the excess of the peak over the estimate, in percent of the estimate: 150
  // against 100 gives 50. A zero estimate gives 0 instead of a division by zero, and 100 against
  // 150 gives 0 instead of a negative or wrapped difference.
  const Case cases[] = {{0, 0, 0.0}, {1 << 20, 0, 0.0}, {150, 100, 50.0}, {100, 100, 0.0},
                        {100, 150, 0.0}};
  for (const Case& c : cases) {
    CAPTURE(c.backed);
    CAPTURE(c.estimate);
    pcmalloc::pcmalloc_internal::PCMallocStats s;
    s.peak_backed_bytes = c.backed;
    s.peak_sampled_application_bytes = c.estimate;
    EXPECT_EQ(pcmalloc::pcmalloc_internal::RealizedFragmentation(s), c.want);
  }
}

}  // namespace
