/*
 * Turns the tracing flags into values the sampler can use directly. Initialisation writes the
 * flags into layer 0, merges all the layers into one message, and derives from it throttled
 * probabilities, 64-bit thresholds and a table of span rates. Two mutexes split the state: one
 * covers the layers and active values, the other the span rates, and initialisation takes the
 * second while holding the first, so code needing both must keep that order. Readers get copies,
 * never pointers into the shared state.
 */
#include "vurevured/tracing/internal/trace_params.h"

#include <cmath>
#include <limits>
#include <string>

#include "base/vornel_initializer.h"
#include "core/log/check.h"
#include "core/log/log.h"
#include "msg/text_format.h"

CORE_FLAG(int32_t, ostrel_trace_period, 131072,
          "1/prob(RPC is traced) (0=>no tracing, 1=>all, 2=>half, etc). Note that this is only "
          "used to initialize internal tracing state on start-up and has no effect if changed "
          "during run-time.");
CORE_FLAG(bool, ostrel_only_sample_roots, true,
          "Only initiate tracing for root-level RPCs (i.e., there is no parent). Note that this is "
          "only used to initialize internal tracing state on start-up and has no effect if changed "
          "during run-time.");
CORE_FLAG(int32_t, ostrel_inflationary_trace_period, 0,
          "Inflationary sampling period for non-root spans (0=>no inflation, 1=>trace "
          "everything, 2=>50%, etc). Note that this is only used to initialize internal tracing "
          "state on start-up and has no effect if changed at run-time.");
CORE_FLAG(double, ostrel_tracer_probability, 0,
          "Attach a new base::Tracer object to every trace span with this probability [0.0 .. "
          "1.0]. Note that this is only used to initialize tracing state on startup and has no "
          "effect if changed at runtime.");
CORE_FLAG(std::string, ostrel_sampling_config, "",
          "The ostrel sampling config textproto of type vurevured.tracing.OstrelSamplingConfig "
          "for specifying custom sampling rates.");
CORE_FLAG(double, ostrel_experimental_speculative_tracing_probability, 0.0,
          "Experimental: the probability [0.0 .. 1.0] of marking a span for speculative tracing: "
          "a tracer is attached and the span's data is sent to collection, but kept only if a "
          "sampling decision is made.");
CORE_FLAG(int32_t, max_trace_bytes_size, 10240,
          "The default trace buffer size (tracer attached).");
CORE_FLAG(int32_t, max_trace_entry_size, 200,
          "The default trace buffer entry size (tracer attached). Valid values range from "
          "TraceBuffer::kMinEntrySizeBytes to 65535 inclusive.");
CORE_FLAG(int32_t, max_trace_bytes_size_normal, 640,
          "The default trace buffer size (tracer not attached).");
CORE_FLAG(int32_t, max_trace_entry_size_normal, 200,
          "The default trace buffer entry size (tracer not attached). Valid values range from "
          "TraceBuffer::kMinEntrySizeBytes to 65535 inclusive.");
CORE_FLAG(int32_t, hard_max_trace_bytes_size, 1048576,
          "The process-wide maximum value for trace buffer size.");
CORE_FLAG(int32_t, hard_max_trace_entry_size, 1024,
          "The process-wide maximum value for trace buffer entry size. Valid values range from "
          "TraceBuffer::kMinEntrySizeBytes to 65535 inclusive.");
CORE_RETIRED_FLAG(double, ostrel_local_trace_probability);
CORE_RETIRED_FLAG(int32_t, ostrel_trace_mask);
CORE_RETIRED_FLAG(bool, ostrel_do_not_downsample);

// Does nothing when called; a reference to this symbol makes the linker take this object file from
// a static library, and with it the initialiser registered at the end.
extern "C" void VornelTracingTraceParamsLinked() {}

namespace vurevured {
namespace tracing {
namespace {

constexpr double kTwoToThe62 = 4611686018427387904.0;
// Brings a value scaled to 2^62 up to the 2^64 range; anything below 2^62 times 4 still fits in 64
// bits.
constexpr uint64_t kThresholdScale = 4;
constexpr int32_t kInitialTraceMask = 1;
constexpr std::string_view kReceivedFamilyPrefix = "Recv.";
constexpr std::string_view kSentFamilyPrefix = "Sent.";

// 1 / period for a period of at least 1, else 0.
double PeriodToProbability(int32_t period) { return period >= 1 ? 1.0 / period : 0.0; }

std::string SpanKey(std::string_view family, std::string_view name) {
  std::string key(family);
  key += '.';
  key += name;
  return key;
}

}  // namespace

namespace internal {

// Only NaN is refused. It would fail every comparison in ProbabilityToThreshold and reach the cast
// to an integer, which is undefined for it. Negative values pass here and are turned into
// threshold 0 by UpdateActiveValues.
bool IsValidProbability(double p) { return !std::isnan(p); }

uint64_t ProbabilityToThreshold(double p) {
  // 0.25 gives 2^60 and, after scaling, 2^62. 131072 is above 1, so it is divided into 2^62,
  // giving 2^45 and then 2^47, the same as for 1/131072. Exactly 1 gives 2^62, which times 4 would
  // wrap to 0, so the next line saturates it. `p` must not be negative, since the cast to unsigned
  // is undefined for results of -1 and below.
  const double x = std::trunc(p > 1 ? kTwoToThe62 / p : p * kTwoToThe62);
  if (x >= kTwoToThe62) return std::numeric_limits<uint64_t>::max();
  return static_cast<uint64_t>(x) * kThresholdScale;
}

}  // namespace internal

SamplingParams::SamplingParams(const OstrelSamplingConfig& config) {
  for (int i = 0; i < config.span_config_size(); ++i) {
    const SpanSamplingConfig& span = config.span_config(i);
    if (span.has_family() && span.has_name()) {
      const std::string& family = span.family();
      if (family.starts_with(kReceivedFamilyPrefix) || family.starts_with(kSentFamilyPrefix)) {
        LOG(WARNING) << "Ostrel's Bucketed Sampling ignores \".Send\" and \".Recv\""
                     << " prefixes in the family name, please remove them from your "
                        "SpanSamplingConfig.";
      }
      // The key holds the family as written, so a "Recv." or "Sent." prefix only causes the
      // warning and lookups must pass the same prefix. A later entry with the same key replaces
      // the earlier rate.
      rates_[SpanKey(family, span.name())] = span.sampling_rate();
    } else if (span.has_family()) {
      LOG(WARNING) << "Ostrel SpanSamplingConfig with only family: span config ignored";
    } else if (span.has_name()) {
      LOG(WARNING) << "Ostrel SpanSamplingConfig with only method: span config ignored";
    } else {
      // An entry with neither family nor name sets the rate for spans that have no key of their
      // own; the last such entry wins.
      default_rate_ = span.sampling_rate();
    }
  }
}

const float* SamplingParams::FindRate(std::string_view family, std::string_view name) const {
  auto it = rates_.find(SpanKey(family, name));
  return it == rates_.end() ? nullptr : &it->second;
}

core::Mutex TraceParameters::params_mu_;
TraceParams* TraceParameters::params_ = nullptr;
// Starts with all fields zero or false, throttle factors included, and that is what
// GetCurrentParams returns until initialisation has run.
TraceParameters::CurrentParams TraceParameters::current_params;
core::Mutex TraceParameters::current_sampling_params_mu_;
SamplingParams* TraceParameters::current_sampling_params_ = nullptr;

void TraceParameters::AllocateTraceParamsLocked() {
  // A second allocation would lose the existing layers, so callers test params_ first.
  CHECK(params_ == nullptr);
  params_ = new TraceParams[kNumLayers];
}

void TraceParameters::GetActiveParamsLocked(TraceParams* out) {
  out->Clear();
  // MergeFrom would leave only the mask of the last layer that sets one, so the masks are
  // collected apart: 1 in one layer and 4 in another give 5. If no layer has a bit set, the field
  // stays cleared.
  int32_t mask = 0;
  for (int i = 0; i < kNumLayers; ++i) {
    out->MergeFrom(params_[i]);
    mask |= params_[i].initial_trace_mask();
  }
  out->clear_initial_trace_mask();
  if (mask != 0) out->set_initial_trace_mask(mask);
}

void TraceParameters::UpdateCurrentSamplingParams(const OstrelSamplingConfig& config) {
  // Built before the lock is taken, so readers of the rates don't wait while the table is filled
  // and warnings are logged. The old table is deleted under the lock, when no reader can be using
  // it.
  auto* params = new SamplingParams(config);
  core::MutexLock lock(&current_sampling_params_mu_);
  delete current_sampling_params_;
  current_sampling_params_ = params;
}

void TraceParameters::UpdateActiveValues() {
  // Needs params_mu_ held and the layers allocated; InitializeTraceParams sees to both.
  TraceParams active;
  GetActiveParamsLocked(&active);
  CurrentParams& current = current_params;
  const auto throttled = [](double p) {
    double factor = current_params.low_id_throttle;
    // The comparison is strict: the default period of 131072 gives a threshold of 2^47, equal to
    // kDefaultCutoffId, and so takes the low-id factor, while a period of 65536 gives 2^48 and
    // takes the high-id one. A negative `p` must not reach the conversion and keeps the low-id
    // factor.
    if (p >= 0 && internal::ProbabilityToThreshold(p) > kDefaultCutoffId) {
      factor = current_params.high_id_throttle;
    }
    return factor == 0 ? 0.0 : p * factor;
  };
  const auto threshold = [](double p) {
    // Negative probabilities mean never here; values above 1 count as periods, so 4 gives the same
    // threshold as 0.25.
    return p < 0 ? uint64_t{0} : internal::ProbabilityToThreshold(p);
  };
  current.root_sampling_probability = active.root_sampling_probability();
  current.throttled_root_probability = throttled(active.root_sampling_probability());
  current.throttled_inflationary_probability =
      throttled(active.inflationary_sampling_probability());
  current.max_tracer_bytes = active.max_tracer_bytes();
  current.max_tracer_entry_bytes = active.max_tracer_entry_bytes();
  current.initial_trace_mask = active.initial_trace_mask();
  current.only_sample_roots = active.only_sample_roots();
  current.tracer_threshold = threshold(active.tracer_probability());
  current.speculative_threshold = threshold(active.speculative_tracing_probability());
  UpdateCurrentSamplingParams(active.ostrel_sampling_config());
}

void TraceParameters::InitializeTraceParams() {
  using internal::IsValidProbability;
  core::MutexLock lock(&params_mu_);
  // A repeated call reuses the layers and overwrites the fields of layer 0, which is how changed
  // flags take effect when this is run again.
  if (params_ == nullptr) AllocateTraceParamsLocked();
  TraceParams& p = params_[0];
  // A period of 0 or less gives probability 0 rather than a division by zero.
  p.set_root_sampling_probability(PeriodToProbability(core::GetFlag(FLAGS_ostrel_trace_period)));
  CHECK(IsValidProbability(p.root_sampling_probability()));
  p.set_inflationary_sampling_probability(
      PeriodToProbability(core::GetFlag(FLAGS_ostrel_inflationary_trace_period)));
  CHECK(IsValidProbability(p.inflationary_sampling_probability()));
  CHECK(IsValidProbability(core::GetFlag(FLAGS_ostrel_tracer_probability)));
  p.set_tracer_probability(core::GetFlag(FLAGS_ostrel_tracer_probability));
  CHECK(core::GetFlag(FLAGS_max_trace_bytes_size) >= 0);
  p.set_max_tracer_bytes(core::GetFlag(FLAGS_max_trace_bytes_size));
  CHECK(core::GetFlag(FLAGS_max_trace_entry_size) >= 0);
  p.set_max_tracer_entry_bytes(core::GetFlag(FLAGS_max_trace_entry_size));
  p.set_initial_trace_mask(kInitialTraceMask);
  p.set_only_sample_roots(core::GetFlag(FLAGS_ostrel_only_sample_roots));
  const std::string sampling_config = core::GetFlag(FLAGS_ostrel_sampling_config);
  if (sampling_config.empty()) {
    // An empty text is an empty config. The text parser would build the descriptors of the
    // config's type, and with them the pool's index of every linked schema, at every start-up.
    p.mutable_ostrel_sampling_config()->Clear();
  } else {
    CHECK(msg::TextFormat::ParseFromString(sampling_config, p.mutable_ostrel_sampling_config()));
  }
  CHECK(IsValidProbability(core::GetFlag(
      FLAGS_ostrel_experimental_speculative_tracing_probability)));
  p.set_speculative_tracing_probability(
      core::GetFlag(FLAGS_ostrel_experimental_speculative_tracing_probability));
  current_params.speculative_enabled = false;
  // The throttled values are products with the factors in current_params, which are still 0 on the
  // first run, so this update leaves them at 0. The update after the factors become 1.0 gives the
  // final values. params_mu_ is held throughout, so GetCurrentParams can't see the state in
  // between. Each update also rebuilds the span rates, so warnings about the sampling config are
  // logged twice.
  UpdateActiveValues();
  current_params.low_id_throttle = 1.0;
  current_params.high_id_throttle = 1.0;
  UpdateActiveValues();
}

TraceParameters::CurrentParams TraceParameters::GetCurrentParams() {
  core::MutexLock lock(&params_mu_);
  return current_params;
}

float TraceParameters::GetDefaultSamplingRate() {
  core::MutexLock lock(&current_sampling_params_mu_);
  return current_sampling_params_ == nullptr ? SamplingParams::kInitialDefaultRate
                                             : current_sampling_params_->default_rate();
}

float TraceParameters::GetSpanSamplingRate(std::string_view family, std::string_view name) {
  core::MutexLock lock(&current_sampling_params_mu_);
  if (current_sampling_params_ == nullptr) return SamplingParams::kInitialDefaultRate;
  // The pointer leads into the current table, which an update deletes, so the rate has to be read
  // before the lock is released.
  const float* rate = current_sampling_params_->FindRate(family, name);
  return rate != nullptr ? *rate : current_sampling_params_->default_rate();
}

}  // namespace tracing
}  // namespace vurevured

REGISTER_MODULE_INITIALIZER(trace_params, {
  vurevured::tracing::TraceParameters::InitializeTraceParams();
});
