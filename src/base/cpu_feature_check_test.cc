/*
 * Exercises the start-up processor check by handing it feature sets, real or with bits cleared,
 * and looking at what it prints and how the process ends. Since a missing feature raises SIGILL,
 * FailOnMissingCpuFeatures runs in child processes whose output and exit state come back in a
 * ChildResult. The feature reading itself is compared in this process with the compiler's own
 * processor record.
 */
#include "base/cpu_feature_check.h"

#include <signal.h>

#include <string>

#include "testing/child_process.h"
#include "testing/test.h"

namespace {

// Eleven features give (1 << 11) - 1 = 0x7FF, one set bit for each name in the list.
constexpr uint32_t kAllRequired = (1u << base_internal::kRequiredCpuFeatureCount) - 1;

// Stops at the opening parenthesis, so callers compare a prefix or search for it and leave the
// rest of the message open.
std::string MessageFor(const std::string& word) {
  return "FATAL ERROR: This binary was compiled with " + word +
         " enabled, but this feature is not available on this processor (";
}

TEST_CASE("the processor running the tests has every required feature and the check is silent") {
  EXPECT_EQ(base_internal::PresentRequiredCpuFeatures(), kAllRequired);
  testing::ChildResult child =
      testing::RunInChild([] { base_internal::FailOnMissingCpuFeatures(kAllRequired); });
  EXPECT(child.exited);
  EXPECT_EQ(child.output, "");
}

TEST_CASE("the leaf-one reading agrees with the compiler's processor record feature by feature") {
  __builtin_cpu_init();
  // The compiler's record, in the order of kRequiredCpuFeatureNames; it has no entry for
  // cmpxchg16b, which the check has always read from leaf 1 itself.
  const bool from_record[base_internal::kRequiredCpuFeatureCount - 1] = {
      __builtin_cpu_supports("aes") != 0,    __builtin_cpu_supports("mmx") != 0,
      __builtin_cpu_supports("pclmul") != 0, __builtin_cpu_supports("popcnt") != 0,
      __builtin_cpu_supports("sse") != 0,    __builtin_cpu_supports("sse2") != 0,
      __builtin_cpu_supports("sse3") != 0,   __builtin_cpu_supports("sse4.1") != 0,
      __builtin_cpu_supports("sse4.2") != 0, __builtin_cpu_supports("ssse3") != 0,
  };
  const uint32_t present = base_internal::PresentRequiredCpuFeatures();
  // Stops one short of the full count, because the last entry, cmpxchg16b, has no counterpart in
  // from_record.
  for (int i = 0; i < base_internal::kRequiredCpuFeatureCount - 1; ++i) {
    CAPTURE(base_internal::kRequiredCpuFeatureNames[i]);
    EXPECT_EQ((present & (1u << i)) != 0, from_record[i]);
  }
}

TEST_CASE("a masked feature is reported and raises SIGILL in a child") {
  for (int i = 0; i < base_internal::kRequiredCpuFeatureCount; ++i) {
    CAPTURE(i);
    testing::ChildResult child = testing::RunInChild(
        [i] {
          signal(SIGILL, SIG_DFL);  // not the test framework's crash report
          base_internal::FailOnMissingCpuFeatures(kAllRequired & ~(1u << i));
        });
    EXPECT(child.signaled);
    EXPECT_EQ(child.signal_number, SIGILL);
    const std::string want = MessageFor(base_internal::kRequiredCpuFeatureNames[i]);
    EXPECT_EQ(child.output.substr(0, want.size()), want);
    // One record, written with its terminating NUL.
    EXPECT_EQ(child.output.back(), '\0');
    EXPECT_EQ(child.output[child.output.size() - 2], '\n');
  }
}

TEST_CASE("with SIGILL ignored every missing feature is reported in order and the check returns") {
  testing::ChildResult child = testing::RunInChild([] {
    // With the signal ignored, raise returns and the check goes on to the next feature, so one
    // child shows all nine messages.
    signal(SIGILL, SIG_IGN);
    base_internal::FailOnMissingCpuFeatures((1u << 1) | (1u << 4));  // only mmx and sse present
  });
  EXPECT(child.exited);
  EXPECT_EQ(child.exit_status, 0);
  size_t pos = 0;
  for (const char* word :
       {"aes", "pclmul", "popcnt", "sse2", "sse3", "sse4.1", "sse4.2", "ssse3", "cmpxchg16b"}) {
    CAPTURE(word);
    size_t at = child.output.find(MessageFor(word), pos);
    REQUIRE(at != std::string::npos);
    // Searching on from just past the last match makes the order count: a message printed too
    // early is not found.
    pos = at + 1;
  }
  EXPECT_EQ(child.output.find(MessageFor("mmx")), std::string::npos);
  // The word is followed by " enabled" in the message, so "sse" does not match the sse2 or sse3
  // reports.
  EXPECT_EQ(child.output.find(MessageFor("sse")), std::string::npos);
}

}  // namespace
