#include "pcmalloc/malloc_extension.h"

#include "testing/test.h"

namespace {

// The core library refers to these functions weakly; a program linking the front end must
// resolve them even though nothing refers to them strongly.
TEST_CASE("Linking the front end resolves the core library's weak references") {
  EXPECT((&pcmalloc::MallocExtension::MarkThreadIdle != nullptr));
  EXPECT((&pcmalloc::MallocExtension::MarkThreadBusy != nullptr));
  EXPECT((&pcmalloc::MallocExtension::GetNumericProperty != nullptr));
  EXPECT((&pcmalloc::MallocExtension::NeedsProcessBackgroundActions != nullptr));
  EXPECT((&pcmalloc::MallocExtension::ProcessBackgroundActions != nullptr));
  // No background thread is wanted, and no property scales thread stacks.
  EXPECT(!pcmalloc::MallocExtension::NeedsProcessBackgroundActions());
  EXPECT(!pcmalloc::MallocExtension::GetNumericProperty("dynamic_tool.stack_size_multiplier"));
}

}  // namespace
