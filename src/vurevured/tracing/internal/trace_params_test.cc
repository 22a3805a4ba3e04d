/*
 * Drives the parameters as start-up does: set flags, run the initialisation again, then read the
 * active values and rates through the public getters. Flags and parameters are shared by the whole
 * process, so tests that change them restore the defaults on leaving, and flag values that abort
 * are tried in a child process. The threshold conversion is also tested directly, with values that
 * can be worked out as powers of two.
 */
#include "vurevured/tracing/internal/trace_params.h"

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "testing/child_process.h"
#include "testing/log_records.h"
#include "testing/test.h"

namespace vurevured {
namespace tracing {
namespace {

constexpr uint64_t kMaxThreshold = std::numeric_limits<uint64_t>::max();

// Restores the flags these tests change, and the active values made from them.
class DefaultFlagsAfterwards {
 public:
  // Setting the flags back is not enough, since the active values change only when the
  // initialisation runs; it therefore comes last. The values here must match the defaults in the
  // flag definitions, or later tests would start from other settings.
  ~DefaultFlagsAfterwards() {
    core::SetFlag(&FLAGS_ostrel_trace_period, 131072);
    core::SetFlag(&FLAGS_ostrel_inflationary_trace_period, 0);
    core::SetFlag(&FLAGS_ostrel_tracer_probability, 0.0);
    core::SetFlag(&FLAGS_ostrel_experimental_speculative_tracing_probability, 0.0);
    core::SetFlag(&FLAGS_ostrel_only_sample_roots, true);
    core::SetFlag(&FLAGS_ostrel_sampling_config, std::string());
    core::SetFlag(&FLAGS_max_trace_bytes_size, 10240);
    core::SetFlag(&FLAGS_max_trace_entry_size, 200);
    TraceParameters::InitializeTraceParams();
  }
};

// A probability and its period must agree: 0.5 and 2 both give 2^63. 1 would need 2^64, so it
// saturates, and 1e-30 times 2^62 is far below 1 and truncates to 0.
TEST_CASE("Probabilities become unsigned thresholds; values above 1 are periods") {
  struct Case {
    double p;
    uint64_t threshold;
  } cases[] = {
      {0, 0},
      {1.0 / 131072, uint64_t{1} << 47},
      {131072, uint64_t{1} << 47},
      {0.5, uint64_t{1} << 63},
      {2, uint64_t{1} << 63},
      {0.25, uint64_t{1} << 62},
      {1, kMaxThreshold},
      {1e-30, 0},
  };
  for (const Case& c : cases) {
    CAPTURE(c.p);
    EXPECT_EQ(internal::ProbabilityToThreshold(c.p), c.threshold);
  }
  EXPECT(!internal::IsValidProbability(std::nan("")));
  // Validity means only "not NaN"; a negative number is accepted and later becomes threshold 0.
  EXPECT(internal::IsValidProbability(-3));
}

TEST_CASE("The default flags give 1/131072 and no inflation, tracer or speculation") {
  TraceParameters::InitializeTraceParams();
  const TraceParameters::CurrentParams current = TraceParameters::GetCurrentParams();
  EXPECT_EQ(current.root_sampling_probability, 1.0 / 131072);
  EXPECT_EQ(internal::ProbabilityToThreshold(current.root_sampling_probability),
            uint64_t{1} << 47);  // 2^64 / 131072
  // Equal to the unthrottled value because both throttle factors end at 1.0; a value of 0 would
  // mean that only the first of the two updates had counted.
  EXPECT_EQ(current.throttled_root_probability, 1.0 / 131072);
  EXPECT_EQ(current.throttled_inflationary_probability, 0);
  EXPECT_EQ(current.low_id_throttle, 1.0);
  EXPECT_EQ(current.high_id_throttle, 1.0);
  EXPECT_EQ(current.tracer_threshold, 0u);
  EXPECT_EQ(current.speculative_threshold, 0u);
  EXPECT(!current.speculative_enabled);
  EXPECT(current.only_sample_roots);
  EXPECT_EQ(current.max_tracer_bytes, 10240);
  EXPECT_EQ(current.max_tracer_entry_bytes, 200);
  EXPECT_EQ(current.initial_trace_mask, 1);
  // With no entry in the config, the table keeps its built-in default rate.
  EXPECT_EQ(TraceParameters::GetDefaultSamplingRate(), SamplingParams::kInitialDefaultRate);
}

TEST_CASE("Flags set the active values at initialisation") {
  DefaultFlagsAfterwards restore;
  core::SetFlag(&FLAGS_ostrel_trace_period, 1);
  core::SetFlag(&FLAGS_ostrel_inflationary_trace_period, 4);
  core::SetFlag(&FLAGS_ostrel_tracer_probability, 0.25);
  // Passes the NaN check and must end as threshold 0 instead of reaching the unsigned cast.
  core::SetFlag(&FLAGS_ostrel_experimental_speculative_tracing_probability, -1.0);
  core::SetFlag(&FLAGS_ostrel_only_sample_roots, false);
  // 0 is the smallest size the check accepts.
  core::SetFlag(&FLAGS_max_trace_bytes_size, 0);
  TraceParameters::InitializeTraceParams();
  TraceParameters::CurrentParams current = TraceParameters::GetCurrentParams();
  EXPECT_EQ(current.root_sampling_probability, 1.0);
  EXPECT_EQ(current.throttled_root_probability, 1.0);
  EXPECT_EQ(current.throttled_inflationary_probability, 0.25);
  // 0.25 of the 2^64 range is 2^62.
  EXPECT_EQ(current.tracer_threshold, uint64_t{1} << 62);
  EXPECT_EQ(current.speculative_threshold, 0u);
  EXPECT(!current.only_sample_roots);
  EXPECT_EQ(current.max_tracer_bytes, 0);

  // Runs the initialisation a second time within the test: the new period must replace the 1.0
  // left in layer 0, and 0 must turn tracing off.
  core::SetFlag(&FLAGS_ostrel_trace_period, 0);
  TraceParameters::InitializeTraceParams();
  current = TraceParameters::GetCurrentParams();
  EXPECT_EQ(current.root_sampling_probability, 0.0);
  EXPECT_EQ(current.throttled_root_probability, 0.0);
}

TEST_CASE("Span sampling rates by family and name, and the default rate") {
  DefaultFlagsAfterwards restore;
  // One entry for each path in the SamplingParams constructor: a prefixed family, a plain pair, a
  // family alone, a name alone, and neither. The ignored entries carry rate 1, so it would show if
  // one of them were used.
  core::SetFlag(
      &FLAGS_ostrel_sampling_config,
      std::string("span_config { family: \"Recv.Store\" name: \"Get\" sampling_rate: 0.5 }"
                  "span_config { family: \"Svc\" name: \"Put\" sampling_rate: 0.125 }"
                  "span_config { family: \"OnlyFamily\" sampling_rate: 1 }"
                  "span_config { name: \"OnlyName\" sampling_rate: 1 }"
                  "span_config { sampling_rate: 0.25 }"));
  // Has to exist before the initialisation, which is what logs the warnings.
  testing::LogRecords records({"trace_params.cc"});
  TraceParameters::InitializeTraceParams();
  const std::vector<std::string> warnings = {
      "W Ostrel's Bucketed Sampling ignores \".Send\" and \".Recv\" prefixes in the family name, "
      "please remove them from your SpanSamplingConfig.",
      "W Ostrel SpanSamplingConfig with only family: span config ignored",
      "W Ostrel SpanSamplingConfig with only method: span config ignored"};
  // Both updates of the initialisation build the rates.
  std::vector<std::string> expected = warnings;
  expected.insert(expected.end(), warnings.begin(), warnings.end());
  EXPECT_EQ(records.Take(), expected);
  // Found with the prefix, because the key keeps the family as written; "Store" without it,
  // further down, falls back to the default 0.25.
  EXPECT_EQ(TraceParameters::GetSpanSamplingRate("Recv.Store", "Get"), 0.5f);
  EXPECT_EQ(TraceParameters::GetSpanSamplingRate("Svc", "Put"), 0.125f);
  // The entry with only a family made no key, so the default applies and not its rate of 1.
  EXPECT_EQ(TraceParameters::GetSpanSamplingRate("OnlyFamily", ""), 0.25f);
  EXPECT_EQ(TraceParameters::GetSpanSamplingRate("Store", "Get"), 0.25f);
  EXPECT_EQ(TraceParameters::GetDefaultSamplingRate(), 0.25f);
}

// Each case spoils a single flag, so the check that fails is the one for that flag. The first
// config is cut off in the middle of a message, the second names an unknown field.
TEST_CASE("Bad flags end start-up with their check (child process)") {
  struct Case {
    void (*set)();
    const char* text;
  } cases[] = {
      {[] { core::SetFlag(&FLAGS_ostrel_sampling_config, std::string("span_config {")); },
       "Check failed: msg::TextFormat::ParseFromString("},
      {[] { core::SetFlag(&FLAGS_ostrel_sampling_config, std::string("no_such_field: 1")); },
       "Check failed: msg::TextFormat::ParseFromString("},
      {[] { core::SetFlag(&FLAGS_ostrel_tracer_probability, std::nan("")); },
       "Check failed: IsValidProbability(core::GetFlag(FLAGS_ostrel_tracer_probability))"},
      {[] {
         core::SetFlag(&FLAGS_ostrel_experimental_speculative_tracing_probability, std::nan(""));
       },
       "Check failed: IsValidProbability(core::GetFlag("},
      {[] { core::SetFlag(&FLAGS_max_trace_bytes_size, -1); },
       "Check failed: core::GetFlag(FLAGS_max_trace_bytes_size) >= 0"},
      {[] { core::SetFlag(&FLAGS_max_trace_entry_size, -1); },
       "Check failed: core::GetFlag(FLAGS_max_trace_entry_size) >= 0"},
  };
  for (const Case& c : cases) {
    CAPTURE(c.text);
    const testing::ChildResult r = testing::RunInChild([&c] {
      // The flag is set inside the child, so this process keeps its own values and needs no
      // restoring.
      c.set();
      TraceParameters::InitializeTraceParams();
    });
    EXPECT(r.Aborted());
    // An abort alone would not tell which check ended the child, so its output must also contain
    // the text of the expected one.
    EXPECT_NE(r.output.find(c.text), std::string::npos);
  }
}

}  // namespace
}  // namespace tracing
}  // namespace vurevured
