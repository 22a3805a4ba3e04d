// The flags of the core library's hash-table sampler.
#include "base/process_flags.h"
#include "core/container/internal/hashtablez_sampler.h"

namespace {

// Keeps three flags and the hash-table sampler's settings in step, in both directions. Setting a
// flag runs its update callback, which hands the value to the sampler; HashtablezConfigListener,
// installed by InitHashtablezFlags, copies the sampler's settings back into the flags. The
// callbacks are declared ahead of the flags because the flag definitions take their addresses,
// while their bodies read the flags.
void OnHashtablezEnabledChange();
void OnHashtablezSampleParameterChange();
void OnHashtablezMaxSamplesChange();

}  // namespace

CORE_FLAG(bool, hashtablez_sample_enabled, true, "Enable the global hashtablez sampler.")
    .OnUpdate(&OnHashtablezEnabledChange);
CORE_FLAG(int, hashtablez_sample_parameter, 1024, "Sample 1 in every N hashtables on average.")
    .OnUpdate(&OnHashtablezSampleParameterChange);
CORE_FLAG(int, hashtablez_max_samples, 1048576,
          "Soft limit for number of samples to keep for hashtablez.")
    .OnUpdate(&OnHashtablezMaxSamplesChange);

namespace {

namespace sampler = core::container_internal;

void OnHashtablezEnabledChange() {
  sampler::SetHashtablezEnabledInternal(core::GetFlag(FLAGS_hashtablez_sample_enabled));
}
void OnHashtablezSampleParameterChange() {
  sampler::SetHashtablezSampleParameterInternal(core::GetFlag(FLAGS_hashtablez_sample_parameter));
}
void OnHashtablezMaxSamplesChange() {
  sampler::SetHashtablezMaxSamplesInternal(
      static_cast<size_t>(core::GetFlag(FLAGS_hashtablez_max_samples)));
}

// Copies a configuration change made inside the sampler into the flags.
void HashtablezConfigListener() {
  core::SetFlag(&FLAGS_hashtablez_sample_enabled, sampler::IsHashtablezEnabled());
  core::SetFlag(&FLAGS_hashtablez_sample_parameter, sampler::GetHashtablezSampleParameter());
  core::SetFlag(&FLAGS_hashtablez_max_samples, static_cast<int>(sampler::GetHashtablezMaxSamples()));
}

}  // namespace

namespace core_vornel {

void InitFlags() { InitHashtablezFlags(); }

void InitHashtablezFlags() {
  core::container_internal::SetHashtablezConfigListener(&HashtablezConfigListener);
}

}  // namespace core_vornel

extern "C" {
// A const at namespace scope has internal linkage unless declared extern, so this declaration is
// what lets other units refer to the symbol.
extern const char VornelRuntimeHashtablezFlagsLinked;
const char VornelRuntimeHashtablezFlagsLinked = 0;
}
