// The flags of the arena sampler and the arena's default maximum block size, and the start-up hook
// that lets the sampler write its configuration back into them. Always linked (see the msg
// library's link options), so the flags exist in every program that uses the message runtime.
#include "base/internal/startup_hooks.h"
#include "core/flags/flag.h"
#include "msg/internal/arenaz_sampler.h"
#include "msg/internal/thread_safe_arena.h"

namespace {

void OnPbarenazEnabledChange();
void OnPbarenazSampleParameterChange();
void OnPbarenazMaxSamplesChange();
void OnDefaultMaxBlockSizeChange();

}  // namespace

CORE_FLAG(bool, pbarenaz_sample_enabled, true, "Enable the global pbarenaz sampler.")
    .OnUpdate(&OnPbarenazEnabledChange);
CORE_FLAG(int, pbarenaz_sample_parameter, 1024,
          "Sample 1 in every N thread safe arenas on average.")
    .OnUpdate(&OnPbarenazSampleParameterChange);
CORE_FLAG(int, pbarenaz_max_samples, 1048576,
          "Soft limit for number of samples to keep for pbarenaz.")
    .OnUpdate(&OnPbarenazMaxSamplesChange);
CORE_FLAG(size_t, msg_arena_default_max_block_size, 32768,
          "The default max block size of message arenas.")
    .OnUpdate(&OnDefaultMaxBlockSizeChange);

namespace {

namespace sampler = msg::internal;

void OnPbarenazEnabledChange() {
  sampler::SetThreadSafeArenazEnabledInternal(core::GetFlag(FLAGS_pbarenaz_sample_enabled));
}
void OnPbarenazSampleParameterChange() {
  sampler::SetThreadSafeArenazSampleParameterInternal(
      core::GetFlag(FLAGS_pbarenaz_sample_parameter));
}
void OnPbarenazMaxSamplesChange() {
  sampler::SetThreadSafeArenazMaxSamplesInternal(core::GetFlag(FLAGS_pbarenaz_max_samples));
}
void OnDefaultMaxBlockSizeChange() {
  msg::internal::arena_config_internal::default_arena_max_block_size =
      core::GetFlag(FLAGS_msg_arena_default_max_block_size);
}

// Copies a configuration change made inside the sampler into the flags.
void PbarenazConfigListener() {
  core::SetFlag(&FLAGS_pbarenaz_sample_enabled, sampler::IsThreadSafeArenazEnabled());
  core::SetFlag(&FLAGS_pbarenaz_sample_parameter, sampler::ThreadSafeArenazSampleParameter());
  core::SetFlag(&FLAGS_pbarenaz_max_samples,
                static_cast<int>(sampler::ThreadSafeArenazMaxSamples()));
}

}  // namespace

namespace msg_vornel {

void InitMsgFlags() { msg::internal::SetThreadSafeArenazConfigListener(&PbarenazConfigListener); }

}  // namespace msg_vornel

extern "C" {
extern const char VornelMsgFlagsLinked;
const char VornelMsgFlagsLinked = 0;
}
