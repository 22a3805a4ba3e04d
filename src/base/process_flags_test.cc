/*
 * Checks that the process-wide flags exist with their defaults and that setting one changes the
 * matching value inside the core library. Flags and environment variables are shared by the whole
 * process, so a test that changes them puts the defaults back before it ends; otherwise later
 * tests would see altered settings. The deadlock mode is checked in two steps, from environment
 * text to number and from number to mode. Command-line parsing runs in a child process, which
 * reports its outcome through the exit status.
 */
#include "base/process_flags.h"

#include <cstdlib>
#include <string>

#include "base/commandlineflags.h"
#include "core/container/internal/hashtablez_sampler.h"
#include "core/flags/reflection.h"
#include "core/strings/internal/cord_internal.h"
#include "core/strings/internal/cordz_functions.h"
#include "testing/child_process.h"
#include "testing/test.h"

// The header under test does not declare these two flags, so they are declared here.
VORNEL_DECLARE_bool(envelope_transport_debug_log_enable);
VORNEL_DECLARE_bool(disable_log_to_disk);

namespace {

TEST_CASE("The process flags are registered with their defaults") {
  struct Case {
    const char* name;
    const char* default_value;
  };
  // The default of synch_deadlock_detection depends on the environment, so it has a test of its
  // own below.
  const Case kCases[] = {
      {"synch_check_invariants", "false"},
      {"cordz_mean_interval", "50000"},
      {"copy_sharing_threshold", "512"},
      {"cord_steals_from_rvalue_strings", "false"},
      {"cord_enable_ring_buffer", "false"},
      {"cord_shallow_subcords", "false"},
      {"hashtablez_sample_enabled", "true"},
      {"hashtablez_sample_parameter", "1024"},
      {"hashtablez_max_samples", "1048576"},
      {"disable_log_to_disk", "false"},
      {"envelope_transport_debug_log_enable", "false"},
  };
  for (const Case& c : kCases) {
    CAPTURE(std::string(c.name));
    core::CommandLineFlag* flag = core::FindCommandLineFlag(c.name);
    REQUIRE(flag != nullptr);
    // This compares the registered default, not the current value, so an earlier change to a flag
    // does not matter.
    EXPECT_EQ(flag->DefaultValue(), c.default_value);
  }
  core::CommandLineFlag* btree = core::FindCommandLineFlag("cord_enable_btree");
  REQUIRE(btree != nullptr);
  // A retired flag can still be looked up by name, so old command lines keep parsing.
  EXPECT(btree->IsRetired());
}

TEST_CASE("Changing a flag pushes the value into the core library") {
  // The first value differs from the default, so the check cannot pass on the library's initial
  // state. The second shows that later changes are pushed too, and restores the default.
  core::SetFlag(&FLAGS_copy_sharing_threshold, 100);
  EXPECT_EQ(core::cord_internal::copy_sharing_threshold.load(), 100);
  core::SetFlag(&FLAGS_copy_sharing_threshold, 512);
  EXPECT_EQ(core::cord_internal::copy_sharing_threshold.load(), 512);

  // This sets the flag by name and text, and the update must reach the library just as it does
  // through SetFlag.
  EXPECT_EQ(SetCommandLineOption("cord_steals_from_rvalue_strings", "true"),
            "cord_steals_from_rvalue_strings set to true\n");
  EXPECT(core::cord_internal::cord_steals_from_rvalue_strings.load());
  core::SetFlag(&FLAGS_cord_steals_from_rvalue_strings, false);
  EXPECT_FALSE(core::cord_internal::cord_steals_from_rvalue_strings.load());

  core::SetFlag(&FLAGS_cord_enable_ring_buffer, true);
  core::SetFlag(&FLAGS_cord_shallow_subcords, true);
  EXPECT(core::cord_internal::cord_ring_buffer_enabled.load());
  EXPECT(core::cord_internal::shallow_subcords_enabled.load());
  core::SetFlag(&FLAGS_cord_enable_ring_buffer, false);
  core::SetFlag(&FLAGS_cord_shallow_subcords, false);
  EXPECT_FALSE(core::cord_internal::cord_ring_buffer_enabled.load());

  core::SetFlag(&FLAGS_cordz_mean_interval, 123);
  EXPECT_EQ(core::cord_internal::get_cordz_mean_interval(), 123);
  core::SetFlag(&FLAGS_cordz_mean_interval, 50000);
  EXPECT_EQ(core::cord_internal::get_cordz_mean_interval(), 50000);

  namespace sampler = core::container_internal;
  core::SetFlag(&FLAGS_hashtablez_sample_parameter, 77);
  core::SetFlag(&FLAGS_hashtablez_max_samples, 999);
  core::SetFlag(&FLAGS_hashtablez_sample_enabled, false);
  // The values are read back from the sampler itself, which shows that they arrived even though
  // sampling is now off.
  EXPECT_EQ(sampler::GetHashtablezSampleParameter(), 77);
  EXPECT_EQ(sampler::GetHashtablezMaxSamples(), 999u);
  EXPECT_FALSE(sampler::IsHashtablezEnabled());
  // Later hash tables in this process are sampled by these settings, so the defaults return.
  core::SetFlag(&FLAGS_hashtablez_sample_parameter, 1024);
  core::SetFlag(&FLAGS_hashtablez_max_samples, 1048576);
  core::SetFlag(&FLAGS_hashtablez_sample_enabled, true);
  EXPECT(sampler::IsHashtablezEnabled());
}

TEST_CASE("Deadlock detection: the environment default and the mode of each value") {
  struct EnvCase {
    const char* env;  // null: unset
    int want;
  };
  // Text that is not an int, the empty string included, gives 2. A negative number is kept as it
  // is: "-3" gives -3, and only DeadlockModeFromFlag turns it into the ignore mode.
  const EnvCase kEnvCases[] = {{nullptr, 2}, {"0", 0}, {"1", 1}, {"-3", -3}, {"abc", 2}, {"", 2}};
  for (const EnvCase& c : kEnvCases) {
    // A std::string must not be built from a null pointer, so the unset case gets a label.
    CAPTURE(std::string(c.env == nullptr ? "(unset)" : c.env));
    if (c.env == nullptr) {
      unsetenv("VORNEL_SYNCH_DEADLOCK_DETECTION");
    } else {
      // The last argument allows overwriting, since the previous case may have left a value.
      setenv("VORNEL_SYNCH_DEADLOCK_DETECTION", c.env, 1);
    }
    EXPECT_EQ(core_vornel::DeadlockDetectionDefault(), c.want);
  }
  unsetenv("VORNEL_SYNCH_DEADLOCK_DETECTION");

  using core::OnDeadlockCycle;
  // Values outside 0 to 2 fall to the nearest end: -5 ignores like 0, and 7 aborts like 2.
  const std::pair<int, OnDeadlockCycle> kModes[] = {
      {-5, OnDeadlockCycle::kIgnore}, {0, OnDeadlockCycle::kIgnore}, {1, OnDeadlockCycle::kReport},
      {2, OnDeadlockCycle::kAbort},   {7, OnDeadlockCycle::kAbort},
  };
  for (const auto& [value, mode] : kModes) {
    CAPTURE(value);
    EXPECT(core_vornel::DeadlockModeFromFlag(value) == mode);
  }
}

TEST_CASE("cord_enable_btree on the command line is accepted without effect (child process)") {
  // Parsing changes process-wide flag state, which the child keeps away from the other tests.
  testing::ChildResult result = testing::RunInChild([] {
    // The arguments are arrays because argv holds pointers to writable characters.
    char a0[] = "prog", a1[] = "--cord_enable_btree=true", a2[] = "rest";
    char* args[] = {a0, a1, a2, nullptr};
    int argc = 3;
    char** argv = args;
    ParseCommandLineNonHelpFlags(&argc, &argv, true);
    // The flag is removed from the arguments, so argc drops from 3 to 2 and "rest" moves to index
    // 1. Status 3 marks a wrong result, and _exit leaves without running the exit handlers
    // inherited from the parent.
    if (argc != 2 || std::string(argv[1]) != "rest") _exit(3);
  });
  // A child killed by a signal has no meaningful exit status, so a normal exit is checked first.
  EXPECT(result.exited);
  EXPECT_EQ(result.exit_status, 0);
}

TEST_CASE("Without a runtime envelope remote debug logging stays off") {
  // The environment variables cannot turn it on without an envelope.
  EXPECT_FALSE(FLAGS_envelope_transport_debug_log_enable);
  EXPECT_FALSE(FLAGS_disable_log_to_disk);
}

}  // namespace
