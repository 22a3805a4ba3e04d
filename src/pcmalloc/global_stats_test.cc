// The reports of an allocator that serves nothing in this binary (its tests run on the C
// library's allocator), so that its figures hold still between two reports; no per-CPU caches.
#include "pcmalloc/global_stats.h"

#include <string>

#include "pcmalloc/static_vars.h"
#include "testing/test.h"

namespace pcmalloc {
namespace pcmalloc_internal {
namespace {

// Shows what a caller with a buffer of `size` bytes gets. The required length can exceed the
// buffer, so the text is trimmed to at most size - 1 characters, leaving out the final byte.
// `size` must be at least 1, or size - 1 wraps around.
std::string GlobalStatsReport(size_t size, int level) {
  std::string text(size, '\0');
  Printer out(text.data(), text.size());
  DumpStats(&out, level);
  text.resize(std::min(out.RequiredLength(), size - 1));
  return text;
}

TEST_CASE("Without per-CPU caches their bytes are 0 and their report is left out") {
  if (!Static::IsInited()) Static::SlowInitIfNecessary();
  REQUIRE(!Static::CpuCacheActive());
  PCMallocStats s;
  uint64_t counts[kNumClasses];
  ExtractStats(&s, counts, nullptr, nullptr, nullptr, true);
  EXPECT_EQ(s.per_cpu_cache_bytes, 0u);
  EXPECT_EQ(s.sharded_transfer_cache_bytes, 0u);
  EXPECT_EQ(s.per_cpu_slab_bytes, 0u);
  EXPECT_EQ(s.per_cpu_slab_resident_bytes, 0u);
  // The buffer is large because a report that was cut short could also lack the section whose
  // absence is checked below.
  const std::string text = GlobalStatsReport(size_t{4} << 20, 2);
  EXPECT_NE(text.find("Bytes in per-CPU cache freelist"), std::string::npos);
  // The summary line stays even when its figure is 0; what disappears is the detail section.
  EXPECT_EQ(text.find("Bytes in per-CPU caches (per cpu limit"), std::string::npos);
  EXPECT_NE(text.find("PARAMETER pcmalloc_per_cpu_caches "), std::string::npos);
}

TEST_CASE("A report cut inside the MALLOC block ends where the buffer did, with nothing after") {
  if (!Static::IsInited()) Static::SlowInitIfNecessary();
  const std::string whole = GlobalStatsReport(size_t{1} << 20, 1);
  const size_t block = whole.find("MALLOC: + ");
  const size_t experiments = whole.find("MALLOC EXPERIMENTS:");
  REQUIRE_NE(block, std::string::npos);
  REQUIRE_NE(experiments, std::string::npos);
  // The cuts fall just inside the block, halfway to the next section and just before it.
  for (const size_t size : {block + 10, (block + experiments) / 2, experiments - 5}) {
    CAPTURE(size);
    const std::string cut = GlobalStatsReport(size, 1);
    // Exact equality works because the figures are the same in both reports.
    EXPECT_EQ(cut, whole.substr(0, size - 1));
  }
}

}  // namespace
}  // namespace pcmalloc_internal
}  // namespace pcmalloc
