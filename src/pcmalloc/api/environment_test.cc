/*
 * Checks that an environment lookup neither accepts a longer name sharing its prefix nor confuses
 * an empty value with an unset variable.
 */
#include "pcmalloc/internal/environment.h"

#include <cstdlib>
#include <cstring>

#include "testing/child_process.h"
#include "testing/test.h"

namespace {

TEST_CASE("The allocator's environment read matches the whole name before '='") {
  const testing::ChildResult r = testing::RunInChild([] {
    clearenv();
    setenv("FOOBAR", "1", 1);
    const char* before = pcmalloc::pcmalloc_internal::thread_safe_getenv("FOO");
    setenv("FOO", "", 1);
    const char* after = pcmalloc::pcmalloc_internal::thread_safe_getenv("FOO");
    if (before != nullptr) fprintf(stderr, "FOO matched FOOBAR=1\n");
    if (after == nullptr || strcmp(after, "") != 0) fprintf(stderr, "FOO= not found\n");
  });
  EXPECT(r.exited);
  // The child prints only on a mismatch, so empty output means both lookups passed.
  EXPECT_EQ(r.output, "");
}

}  // namespace
