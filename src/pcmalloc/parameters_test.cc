/*
 * Tests the tunables from three sides: through their flags, through the exported setters and
 * getters, and through the environment. Cases that change values take a snapshot first, restore
 * each value by hand and compare a new snapshot, so a change that leaks into another parameter is
 * noticed. Log messages are read through LogCapture. Whatever aborts, or is decided once per
 * process, runs in a child process instead.
 */
#include "pcmalloc/parameters.h"

#include <cstdint>
#include <cstdlib>
#include <limits>
#include <string>
#include <vector>

#include "core/flags/flag.h"
#include "core/flags/internal/parse.h"
#include "core/flags/reflection.h"
#include "pcmalloc/hpaa_control.h"
#include "pcmalloc/internal/log_capture.h"
#include "testing/child_process.h"
#include "testing/test.h"

CORE_DECLARE_FLAG(int64_t, malloc_release_bytes_per_sec);
CORE_DECLARE_FLAG(bool, hpaa_subrelease);
CORE_DECLARE_FLAG(uint64_t, pcmalloc_heap_size_hard_limit);
CORE_DECLARE_FLAG(int32_t, pcmalloc_guarded_sample_parameter);
CORE_DECLARE_FLAG(bool, pcmalloc_improved_guarded_sampling);
CORE_DECLARE_FLAG(bool, pcmalloc_shuffle_per_cpu_caches);
CORE_DECLARE_FLAG(bool, pcmalloc_release_partial_alloc_pages);
CORE_DECLARE_FLAG(int32_t, pcmalloc_max_per_cpu_cache_size);
CORE_DECLARE_FLAG(int64_t, pcmalloc_max_total_thread_cache_bytes);
CORE_DECLARE_FLAG(double, pcmalloc_peak_sampling_heap_growth_fraction);
CORE_DECLARE_FLAG(bool, pcmalloc_per_cpu_caches);
CORE_DECLARE_FLAG(int64_t, pcmalloc_sample_parameter);
CORE_DECLARE_FLAG(core::Duration, pcmalloc_skip_subrelease_interval);
CORE_DECLARE_FLAG(core::Duration, pcmalloc_skip_subrelease_short_interval);
CORE_DECLARE_FLAG(core::Duration, pcmalloc_skip_subrelease_long_interval);
CORE_DECLARE_FLAG(bool, pcmalloc_per_cpu_caches_dynamic_slab_enabled);
CORE_DECLARE_FLAG(bool, pcmalloc_madvise_free);

namespace {

using pcmalloc::pcmalloc_internal::LogCapture;
using pcmalloc::pcmalloc_internal::Parameters;

// Every value the parameters hold, for comparing before and after.
struct ParameterSnapshot {
  // The default member initialisers call the getters, so declaring an object takes the snapshot. A
  // new tunable needs a member here, or the before-and-after comparisons do not cover it.
  uint64_t release_rate = MallocExtension_Internal_GetBackgroundReleaseRate();
  bool hpaa_subrelease = Parameters::hpaa_subrelease();
  uint64_t hard_limit = Parameters::heap_size_hard_limit();
  int64_t guarded_rate = Parameters::guarded_sampling_rate();
  int64_t profile_rate = Parameters::profile_sampling_rate();
  bool improved_guarded = Parameters::improved_guarded_sampling();
  bool shuffle = Parameters::shuffle_per_cpu_caches();
  bool partial_alloc = Parameters::release_partial_alloc_pages();
  int64_t per_cpu_size = Parameters::max_per_cpu_cache_size();
  int64_t thread_cache_bytes = Parameters::max_total_thread_cache_bytes();
  double growth = Parameters::peak_sampling_heap_growth_fraction();
  bool per_cpu = Parameters::per_cpu_caches();
  core::Duration interval = Parameters::filler_skip_subrelease_interval();
  core::Duration short_interval = Parameters::filler_skip_subrelease_short_interval();
  core::Duration long_interval = Parameters::filler_skip_subrelease_long_interval();
  bool dynamic_slab = Parameters::per_cpu_caches_dynamic_slab_enabled();
  bool madvise_free = Parameters::madvise_free();

  // Compares member by member, with doubles compared exactly; this works because the restored
  // values are the saved ones, not recomputed.
  bool operator==(const ParameterSnapshot&) const = default;
};

// Sets a flag to `value`, checks that the parameter reads it back, and puts the flag back.
template <typename T, typename Get>
void ExpectFlagRoundTrip(core::Flag<T>* flag, T value, Get get) {
  const T saved = core::GetFlag(*flag);
  // The new value must differ from the current one, or a flag that is not connected to its
  // parameter would pass.
  REQUIRE_NE(get(), value);
  core::SetFlag(flag, value);
  EXPECT_EQ(get(), value);
  core::SetFlag(flag, saved);
  // Since `saved` came from the flag and not from the parameter, this also checks that the two
  // agree.
  EXPECT_EQ(get(), saved);
}

TEST_CASE("Each flag reaches its parameter through the setter and reads back") {
  const ParameterSnapshot before;
  // The parameter is unsigned and the flag signed, so the getter is cast to the flag's type for
  // the comparison.
  ExpectFlagRoundTrip<int64_t>(&FLAGS_malloc_release_bytes_per_sec, 12345, [] {
    return static_cast<int64_t>(Parameters::background_release_rate());
  });
  // Booleans are tested by negating the current value, because a fixed value could match a default
  // that depends on the environment or an experiment.
  ExpectFlagRoundTrip<bool>(&FLAGS_hpaa_subrelease, !before.hpaa_subrelease,
                            [] { return Parameters::hpaa_subrelease(); });
  ExpectFlagRoundTrip<bool>(&FLAGS_pcmalloc_improved_guarded_sampling, !before.improved_guarded,
                            [] { return Parameters::improved_guarded_sampling(); });
  ExpectFlagRoundTrip<bool>(&FLAGS_pcmalloc_shuffle_per_cpu_caches, !before.shuffle,
                            [] { return Parameters::shuffle_per_cpu_caches(); });
  ExpectFlagRoundTrip<bool>(&FLAGS_pcmalloc_release_partial_alloc_pages, !before.partial_alloc,
                            [] { return Parameters::release_partial_alloc_pages(); });
  // 3 << 20 is 3145728, twice the default of 1572864.
  ExpectFlagRoundTrip<int32_t>(&FLAGS_pcmalloc_max_per_cpu_cache_size, 3 << 20, [] {
    return static_cast<int32_t>(Parameters::max_per_cpu_cache_size());
  });
  ExpectFlagRoundTrip<int64_t>(&FLAGS_pcmalloc_max_total_thread_cache_bytes, 7 << 20,
                               [] { return Parameters::max_total_thread_cache_bytes(); });
  ExpectFlagRoundTrip<double>(&FLAGS_pcmalloc_peak_sampling_heap_growth_fraction, 2.5,
                              [] { return Parameters::peak_sampling_heap_growth_fraction(); });
  ExpectFlagRoundTrip<bool>(&FLAGS_pcmalloc_per_cpu_caches, !before.per_cpu,
                            [] { return Parameters::per_cpu_caches(); });
  ExpectFlagRoundTrip<int64_t>(&FLAGS_pcmalloc_sample_parameter, 1 << 16,
                               [] { return Parameters::profile_sampling_rate(); });
  // This flag counts profile sampling periods, while the parameter holds the product. With a
  // profile rate of 2097152, 7 becomes 14680064, and the division gives 7 again.
  ExpectFlagRoundTrip<int32_t>(&FLAGS_pcmalloc_guarded_sample_parameter, 7, [] {
    return static_cast<int32_t>(Parameters::guarded_sampling_rate() /
                                Parameters::profile_sampling_rate());
  });
  ExpectFlagRoundTrip<core::Duration>(&FLAGS_pcmalloc_skip_subrelease_interval, core::Seconds(3),
                                      [] { return Parameters::filler_skip_subrelease_interval(); });
  ExpectFlagRoundTrip<core::Duration>(
      &FLAGS_pcmalloc_skip_subrelease_short_interval, core::Milliseconds(250),
      [] { return Parameters::filler_skip_subrelease_short_interval(); });
  ExpectFlagRoundTrip<core::Duration>(
      &FLAGS_pcmalloc_skip_subrelease_long_interval, core::Seconds(90),
      [] { return Parameters::filler_skip_subrelease_long_interval(); });
  ExpectFlagRoundTrip<bool>(&FLAGS_pcmalloc_madvise_free, !before.madvise_free,
                            [] { return Parameters::madvise_free(); });
  // Each round trip checks one parameter; this checks that none of them disturbed another.
  EXPECT(ParameterSnapshot() == before);

  // The exported setters and getters pair up as well.
  PCMalloc_Internal_SetProfileSamplingRate(4096);
  EXPECT_EQ(MallocExtension_Internal_GetProfileSamplingRate(), 4096u);
  PCMalloc_Internal_SetGuardedSamplingRate(8192);
  EXPECT_EQ(MallocExtension_Internal_GetGuardedSamplingRate(), 8192);
  // A negative capacity must survive the widening from int to int64_t.
  PCMalloc_Internal_SetMaxPerCpuCacheSize(-1);
  EXPECT_EQ(Parameters::max_per_cpu_cache_size(), -1);
  // These setters were called directly and not through flags, so the old values go back the same
  // way.
  PCMalloc_Internal_SetProfileSamplingRate(static_cast<size_t>(before.profile_rate));
  PCMalloc_Internal_SetGuardedSamplingRate(static_cast<size_t>(before.guarded_rate));
  PCMalloc_Internal_SetMaxPerCpuCacheSize(static_cast<int>(before.per_cpu_size));
  EXPECT(ParameterSnapshot() == before);
}

TEST_CASE("Flag values with rules of their own") {
  const ParameterSnapshot before;
  // With the defaults, registration kept 50 sampling periods between guarded samples.
  EXPECT_EQ(core::GetFlag(FLAGS_pcmalloc_guarded_sample_parameter),
            static_cast<int32_t>((before.guarded_rate + before.profile_rate - 1) /
                                 before.profile_rate));

  // A negative rate is clamped to 0. Converted directly to the unsigned parameter, -5 would become
  // 18446744073709551611.
  core::SetFlag(&FLAGS_malloc_release_bytes_per_sec, int64_t{-5});
  EXPECT_EQ(Parameters::background_release_rate(), 0u);
  core::SetFlag(&FLAGS_malloc_release_bytes_per_sec, static_cast<int64_t>(before.release_rate));

  const int32_t guarded_parameter = core::GetFlag(FLAGS_pcmalloc_guarded_sample_parameter);
  // Negative multiples are not clamped: -1 gives minus one profile period, -2097152 at the default
  // rate.
  core::SetFlag(&FLAGS_pcmalloc_guarded_sample_parameter, int32_t{-1});
  EXPECT_EQ(Parameters::guarded_sampling_rate(), -before.profile_rate);
  core::SetFlag(&FLAGS_pcmalloc_guarded_sample_parameter, guarded_parameter);

  // Dynamic slabs cannot be switched off in this build.
  core::SetFlag(&FLAGS_pcmalloc_per_cpu_caches_dynamic_slab_enabled, false);
  EXPECT(Parameters::per_cpu_caches_dynamic_slab_enabled());
  // The snapshot holds parameters and not flag values, so the flag is put back by hand.
  core::SetFlag(&FLAGS_pcmalloc_per_cpu_caches_dynamic_slab_enabled, true);

  // Intervals are kept in whole nanoseconds.
  PCMalloc_Internal_SetHugePageFillerSkipSubreleaseInterval(core::Milliseconds(1500));
  EXPECT_EQ(PCMalloc_Internal_GetHugePageFillerSkipSubreleaseInterval(), core::Milliseconds(1500));
  // A Duration can hold a quarter of a nanosecond, so 7.25 ns goes in and 7 ns comes out: the
  // fraction is cut off.
  PCMalloc_Internal_SetHugePageFillerSkipSubreleaseInterval(core::Nanoseconds(7) +
                                                            core::Nanoseconds(1) / 4);
  EXPECT_EQ(PCMalloc_Internal_GetHugePageFillerSkipSubreleaseInterval(), core::Nanoseconds(7));
  PCMalloc_Internal_SetHugePageFillerSkipSubreleaseInterval(before.interval);

  EXPECT(ParameterSnapshot() == before);
}

TEST_CASE("The hard limit is set, logged and removed") {
  // The steps below build on each other and start from no hard limit. If one were set, the first 0
  // would remove it and log a line.
  REQUIRE_EQ(Parameters::heap_size_hard_limit(), 0u);
  {
    LogCapture capture;
    // With nothing to remove, the setter returns before logging.
    PCMalloc_Internal_SetHeapSizeHardLimit(0);
    EXPECT_EQ(LogCapture::Text(), "");
    EXPECT_EQ(Parameters::heap_size_hard_limit(), 0u);
  }
  {
    LogCapture capture;
    // 1 TiB, which the log prints as 1099511627776. Setting a limit releases memory down to it or
    // ends the process, so the value has to be far above what the test uses.
    Parameters::set_heap_size_hard_limit(uint64_t{1} << 40);
    EXPECT_EQ(Parameters::heap_size_hard_limit(), uint64_t{1} << 40);
    EXPECT_EQ(core::GetFlag(FLAGS_pcmalloc_heap_size_hard_limit), uint64_t{1} << 40);
    // Searches for the text instead of comparing the whole log, because a prefix stands before it
    // and the message may appear more than once: setting the flag and the direct call can each
    // log.
    EXPECT_NE(LogCapture::Text().find("] [pcmalloc] set page heap hard limit to 1099511627776 bytes\n"),
              std::string::npos);
  }
  {
    LogCapture capture;
    // This time a hard limit is in force, so the 0 is carried out and logged. The message shows
    // the maximum 64-bit value, while the getter returns 0.
    Parameters::set_heap_size_hard_limit(0);
    EXPECT_EQ(Parameters::heap_size_hard_limit(), 0u);
    EXPECT_NE(LogCapture::Text().find(
                  "] [pcmalloc] set page heap hard limit to 18446744073709551615 bytes\n"),
              std::string::npos);
  }
}

TEST_CASE("Retired flags parse and change nothing") {
  const ParameterSnapshot before;
  for (const char* name : {"pcmalloc_large_alloc_report_threshold", "pcmalloc_partial_transfer_cache",
                           "pcmalloc_madvise_cold_regions_nohugepage", "pcmalloc_release_rate",
                           "malloc_skip_sbrk", "malloc_skip_mmap"}) {
    CAPTURE(name);
    core::CommandLineFlag* flag = core::FindCommandLineFlag(name);
    // Stops the case here on a null pointer, which the next line would dereference.
    REQUIRE(flag != nullptr);
    EXPECT(flag->IsRetired());
  }
  // Covers a flag with a fractional value, one with no value and one with an integer.
  std::vector<std::string> args = {"prog", "--pcmalloc_release_rate=0.5", "--malloc_skip_mmap",
                                    "--pcmalloc_large_alloc_report_threshold=1"};
  std::vector<char*> argv;
  // The pointers refer to the strings' own buffers, so `args` must not grow or change while `argv`
  // is in use.
  for (std::string& a : args) argv.push_back(a.data());
  std::vector<char*> positional;
  std::vector<core::UnrecognizedFlag> unrecognized;
  const auto mode = core::flags_internal::ParseCoreFlagsOnlyImpl(
      static_cast<int>(argv.size()), argv.data(), positional, unrecognized,
      core::flags_internal::UsageFlagsAction::kUsageIgnore);
  EXPECT(mode == decltype(mode){});
  // The parser reports unknown names through this list, so an empty one shows that retired names
  // are still recognised.
  EXPECT(unrecognized.empty());
  EXPECT(ParameterSnapshot() == before);
}

TEST_CASE("PCMALLOC_HPAA_CONTROL decides the subrelease default") {
  using pcmalloc::pcmalloc_internal::huge_page_allocator_internal::decide_subrelease;
  using pcmalloc::pcmalloc_internal::huge_page_allocator_internal::decide_want_hpaa;
  struct Case {
    const char* value;  // null: unset
    bool subrelease;
    bool logs;
  };
  // Unset and "2" leave subrelease on, and "1" turns it off. "0" asks to opt out of HPAA, which
  // this build refuses: it logs a message and keeps both HPAA and subrelease on.
  const Case cases[] = {{nullptr, true, false}, {"2", true, false}, {"1", false, false},
                        {"0", true, true}};
  for (const Case& c : cases) {
    CAPTURE(c.value);
    if (c.value != nullptr) setenv("PCMALLOC_HPAA_CONTROL", c.value, 1);
    // Must exist before the two calls below, which may log.
    LogCapture capture;
    EXPECT(decide_want_hpaa());
    // Calls the deciding function directly, because Parameters::hpaa_subrelease() keeps the first
    // answer for the life of the process.
    EXPECT_EQ(decide_subrelease(), c.subrelease);
    EXPECT_EQ(LogCapture::Text().find("Runtime opt-out from HPAA requires building with "
                                      "want_no_hpaa.") != std::string::npos,
              c.logs);
    // Clears the variable so that neither the next row nor a later test sees it.
    unsetenv("PCMALLOC_HPAA_CONTROL");
  }
  // An unknown value aborts, so it is tried in a child process; the environment change stays there
  // as well.
  const testing::ChildResult bad = testing::RunInChild([] {
    setenv("PCMALLOC_HPAA_CONTROL", "3", 1);
    (void)decide_subrelease();
  });
  EXPECT(bad.Aborted());
  EXPECT_NE(bad.output.find("] bad env var 3 @ "), std::string::npos);
}

TEST_CASE("The release rate's default follows the experiment (fresh process)") {
  // The default is computed once per process, so each setting needs a process of its own. The
  // parent starts this same case twice, and in the child this block is skipped.
  if (!testing::InFreshProcess()) {
    for (const bool tuned : {false, true}) {
      CAPTURE(tuned);
      // Set in the parent before the launch so that the child inherits it, and removed straight
      // after so that it does not reach other tests.
      if (tuned) setenv("TESK_EXPERIMENTS", "PCMALLOC_TUNE_MALLOC_RELEASE_RATE", 1);
      const testing::ChildResult r = testing::RunTestCaseInFreshProcess(
          "The release rate's default follows the experiment (fresh process)");
      unsetenv("TESK_EXPERIMENTS");
      CAPTURE(r.output);
      EXPECT(testing::PassedInFreshProcess(r));
    }
    // The parent stops here; its own rate may already have been changed or fixed by earlier cases.
    return;
  }
  // The child tells the two runs apart by whether the variable is present, without looking at its
  // content.
  const bool tuned = getenv("TESK_EXPERIMENTS") != nullptr;
  EXPECT_EQ(MallocExtension_Internal_GetBackgroundReleaseRate(), tuned ? 524288u : 1048576u);
  // The flag's default must equal the allocator's value: 524288 with the experiment, 1048576
  // without.
  EXPECT_EQ(core::GetFlag(FLAGS_malloc_release_bytes_per_sec), tuned ? 524288 : 1048576);
}

}  // namespace
