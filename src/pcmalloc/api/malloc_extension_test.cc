#include "pcmalloc/malloc_extension.h"

#include <cstring>
#include <string>

#include "testing/test.h"

// This binary stands in for the allocator's exports for two of the wrappers, to see them forward;
// the others have no definition here and must give the answers of a program without allocator.
namespace {
int idle_marks = 0;
}  // namespace

extern "C" void MallocExtension_Internal_MarkThreadIdle() { ++idle_marks; }

extern "C" bool MallocExtension_Internal_GetNumericProperty(const char* name, size_t length,
                                                            size_t* value) {
  constexpr char kKnown[] = "test.known_property";
  if (length != sizeof(kKnown) - 1 || memcmp(name, kKnown, length) != 0) return false;
  *value = length * 3;
  return true;
}

namespace {

// The core library refers to these functions weakly; a program linking the front end must
// resolve them even though nothing refers to them strongly.
TEST_CASE("Linking the front end resolves the core library's weak references") {
  EXPECT((&pcmalloc::MallocExtension::MarkThreadIdle != nullptr));
  EXPECT((&pcmalloc::MallocExtension::MarkThreadBusy != nullptr));
  EXPECT((&pcmalloc::MallocExtension::GetNumericProperty != nullptr));
  EXPECT((&pcmalloc::MallocExtension::NeedsProcessBackgroundActions != nullptr));
  EXPECT((&pcmalloc::MallocExtension::ProcessBackgroundActions != nullptr));
  EXPECT((&pcmalloc::MallocExtension::GetStats != nullptr));
}

TEST_CASE("The wrappers forward to the allocator's exports when present, else answer without") {
  const int before = idle_marks;
  pcmalloc::MallocExtension::MarkThreadIdle();
  EXPECT_EQ(idle_marks, before + 1);
  // The length goes along with the name: a longer text with the same start is another name.
  EXPECT_EQ(pcmalloc::MallocExtension::GetNumericProperty("test.known_property"),
            std::optional<size_t>(19 * 3));
  EXPECT_FALSE(pcmalloc::MallocExtension::GetNumericProperty("test.known_property_x"));
  EXPECT_FALSE(pcmalloc::MallocExtension::GetNumericProperty("dynamic_tool.stack_size_multiplier"));
  // No background work without the allocator's loop, and the busy mark is harmless.
  EXPECT(!pcmalloc::MallocExtension::NeedsProcessBackgroundActions());
  pcmalloc::MallocExtension::MarkThreadBusy();
  pcmalloc::MallocExtension::ProcessBackgroundActions();
  EXPECT_EQ(idle_marks, before + 1);
}

TEST_CASE("The other wrappers answer as a program without the allocator") {
  EXPECT(pcmalloc::MallocExtension::GetProperties().empty());
  EXPECT_EQ(pcmalloc::MallocExtension::ReleaseCpuMemory(0), 0u);
  EXPECT(pcmalloc::MallocExtension::GetOwnership(&idle_marks) ==
         pcmalloc::MallocExtension::Ownership::kOwnershipUnknown);
  const pcmalloc::MallocExtension::MemoryLimit limit = pcmalloc::MallocExtension::GetMemoryLimit();
  EXPECT_EQ(limit.limit, SIZE_MAX);
  EXPECT(!limit.hard);
  EXPECT_EQ(pcmalloc::MallocExtension::GetRegionFactory(), nullptr);
  EXPECT(!pcmalloc::MallocExtension::PerCpuCachesActive());
  const pcmalloc::MallocExtension::MemfsMallocConfig memfs =
      pcmalloc::MallocExtension::GetMemfsMallocConfig();
  EXPECT(!memfs.path.has_value());
  EXPECT(!memfs.ignore_mmap_fail);
  EXPECT(!memfs.map_private);
}

TEST_CASE("GetStats without the allocator is the C library's whole malloc_info report") {
  const std::string stats = pcmalloc::MallocExtension::GetStats();
  CAPTURE(stats);
  EXPECT_EQ(stats.rfind("<malloc version=\"", 0), 0u);
  EXPECT(stats.find("<total type=\"mmap\"") != std::string::npos);
  // Complete: the stream was flushed before the text was taken.
  REQUIRE_GE(stats.size(), 10u);
  EXPECT_EQ(stats.substr(stats.size() - 10), "</malloc>\n");
}

}  // namespace
