// The parameters of the tracing sampler: how often a request starts a trace, how often a
// non-root span is traced anyway, how often a trace buffer is attached, the trace buffer sizes,
// the initial trace mask and per-span sampling rates. They are set once at start-up from flags by
// the module initialiser "trace_params" and kept as ready-to-use values; changing the flags later
// has no effect.
//
// Five parameter layers are merged in order (a field set in a later layer overrides); layer 0 is
// filled from flags, the others stay empty in this program.
//
// Thread safety: params_mu_ guards the layers and the active values, current_sampling_params_mu_
// the span rates; every public operation takes the mutex it needs.
#ifndef VUREVURED_TRACING_INTERNAL_TRACE_PARAMS_H_
#define VUREVURED_TRACING_INTERNAL_TRACE_PARAMS_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>

#include "core/flags/flag.h"
#include "core/synchronization/mutex.h"
#include "vurevured/tracing/proto/ostrel_sampling_config.msg.h"
#include "vurevured/tracing/proto/traceparams.msg.h"

CORE_DECLARE_FLAG(int32_t, ostrel_trace_period);
CORE_DECLARE_FLAG(bool, ostrel_only_sample_roots);
CORE_DECLARE_FLAG(int32_t, ostrel_inflationary_trace_period);
CORE_DECLARE_FLAG(double, ostrel_tracer_probability);
CORE_DECLARE_FLAG(std::string, ostrel_sampling_config);
CORE_DECLARE_FLAG(double, ostrel_experimental_speculative_tracing_probability);
CORE_DECLARE_FLAG(int32_t, max_trace_bytes_size);
CORE_DECLARE_FLAG(int32_t, max_trace_entry_size);
CORE_DECLARE_FLAG(int32_t, max_trace_bytes_size_normal);
CORE_DECLARE_FLAG(int32_t, max_trace_entry_size_normal);
CORE_DECLARE_FLAG(int32_t, hard_max_trace_bytes_size);
CORE_DECLARE_FLAG(int32_t, hard_max_trace_entry_size);

namespace vurevured {
namespace tracing {

// Ids at or below this use the low-id throttle factor (2^47).
inline constexpr uint64_t kDefaultCutoffId = 0x800000000000;

// The rate of each span key ("<family>.<name>") and the rate of spans without a key.
class SamplingParams {
 public:
  static constexpr float kInitialDefaultRate = 0.000001f;

  explicit SamplingParams(const OstrelSamplingConfig& config);

  float default_rate() const { return default_rate_; }
  // The rate of the span, or none.
  const float* FindRate(std::string_view family, std::string_view name) const;

 private:
  float default_rate_ = kInitialDefaultRate;
  std::unordered_map<std::string, float> rates_;
};

class TraceParameters {
 public:
  static constexpr int kNumLayers = 5;

  // The active values.
  struct CurrentParams {
    double root_sampling_probability = 0;
    double throttled_root_probability = 0;
    double throttled_inflationary_probability = 0;
    double low_id_throttle = 0;
    double high_id_throttle = 0;
    uint64_t tracer_threshold = 0;
    int32_t max_tracer_bytes = 0;
    int32_t max_tracer_entry_bytes = 0;
    int32_t initial_trace_mask = 0;
    bool speculative_enabled = false;
    bool only_sample_roots = false;
    uint64_t speculative_threshold = 0;
  };

  // Fills layer 0 from the flags and makes its values active; a bad flag ends the process with
  // its check.
  static void InitializeTraceParams();

  // Copies of the active values and of the span rates (null before the first update).
  static CurrentParams GetCurrentParams();
  static float GetDefaultSamplingRate();
  // The rate of the span, or the default rate.
  static float GetSpanSamplingRate(std::string_view family, std::string_view name);

  // The layers merged in order into *out; the trace mask is the OR of every layer's mask.
  static void GetActiveParamsLocked(TraceParams* out);
  static void UpdateActiveValues();
  static void AllocateTraceParamsLocked();
  static void UpdateCurrentSamplingParams(const OstrelSamplingConfig& config);

 private:
  static core::Mutex params_mu_;
  static TraceParams* params_;  // kNumLayers layers; guarded by params_mu_
  static CurrentParams current_params;  // guarded by params_mu_
  static core::Mutex current_sampling_params_mu_;
  static SamplingParams* current_sampling_params_;  // guarded by current_sampling_params_mu_
};

namespace internal {

// Whether `p` can be used as a probability (a number, not NaN).
bool IsValidProbability(double p);
// The unsigned 64-bit threshold of probability `p`: a value above 1 is read as a period; 1 and
// above saturate at 2^64 - 1.
uint64_t ProbabilityToThreshold(double p);

}  // namespace internal
}  // namespace tracing
}  // namespace vurevured

#endif  // VUREVURED_TRACING_INTERNAL_TRACE_PARAMS_H_
