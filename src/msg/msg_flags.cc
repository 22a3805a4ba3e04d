// The flags of the arena sampler and the arena's default maximum block size, and the start-up hook
// that lets the sampler write its configuration back into them; the flags of the debug text's
// markers and of the older text printer. Always linked (see the msg library's link options), so
// the flags exist in every program that uses the message runtime. Three marker flags drive the
// debug text's switches (internal/debug_format.h) through update callbacks; the text parser's
// report reads the detecting flag itself. The older printer's flags are registered for command
// lines that still pass them; nothing reads them. The flags of lazy extension and message-set
// parsing live with the extension set's reader of them (internal/extension_set_heavy.cc).
#include "base/commandlineflags.h"
#include "base/internal/startup_hooks.h"
#include "core/flags/flag.h"
#include "msg/internal/arenaz_sampler.h"
#include "msg/internal/debug_format.h"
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

// The debug text's markers. The redaction work's opening and closing sentences are shared.
#define MSG_DEBUG_FORMAT_WORK \
  "We are working on redacting sensitive fields in the Message DebugString format and making it " \
  "unparsable. "
#define MSG_DEBUG_FORMAT_SILENT_STEP \
  "As a first step, a silent marker is inserted into it and checked by the parsing functions, to " \
  "find out whether debug strings are parsed in production. "
#define MSG_DEBUG_FORMAT_ASK \
  " Please consult the message runtime's owners before changing this flag."
CORE_FLAG(bool, msg_enable_debug_format_marker, true,
          MSG_DEBUG_FORMAT_WORK MSG_DEBUG_FORMAT_SILENT_STEP
          "This flag controls whether a silent marker is inserted in DebugString format."
          MSG_DEBUG_FORMAT_ASK)
    .OnUpdate(&msg::internal::update_enable_debug_text_format_marker);
CORE_FLAG(bool, msg_enable_detecting_debug_format_marker, true,
          MSG_DEBUG_FORMAT_WORK MSG_DEBUG_FORMAT_SILENT_STEP
          "This flag controls whether the parser records the parsing of a string containing "
          "silent markers in syslog." MSG_DEBUG_FORMAT_ASK);
CORE_FLAG(bool, msg_enable_debug_redaction_marker, false,
          MSG_DEBUG_FORMAT_WORK
          "This flag controls whether calls to DebugString should produce an output that cannot "
          "be parsed as textproto." MSG_DEBUG_FORMAT_ASK)
    .OnUpdate(&msg::internal::update_enable_debug_text_redaction_marker);
CORE_FLAG(bool, msg_enable_debug_random_marker, false,
          MSG_DEBUG_FORMAT_WORK
          "This flag controls whether calls to DebugString should produce a non-deterministic "
          "output. This behavior is intended to discourage equality checks between proto "
          "instances done on their serialized string representation." MSG_DEBUG_FORMAT_ASK)
    .OnUpdate(&msg::internal::update_enable_debug_text_random_marker);
#undef MSG_DEBUG_FORMAT_WORK
#undef MSG_DEBUG_FORMAT_SILENT_STEP
#undef MSG_DEBUG_FORMAT_ASK

// Flags of the older text printer, kept for command lines that still pass them.
VORNEL_DEFINE_string(format_for_double, "%g", "format string to use when printing double");
VORNEL_DEFINE_string(format_for_float, "%f", "format string to use when printing float");
VORNEL_DEFINE_bool(protocol_printer_format_large_ints_as_decimal, false,
                   "Force int64_t to be printed as decimal");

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

namespace msg {
namespace internal {

void update_enable_debug_text_format_marker() {
  enable_debug_text_format_marker = core::GetFlag(FLAGS_msg_enable_debug_format_marker);
}
void update_enable_debug_text_redaction_marker() {
  enable_debug_text_redaction_marker = core::GetFlag(FLAGS_msg_enable_debug_redaction_marker);
}
void update_enable_debug_text_random_marker() {
  enable_debug_text_random_marker = core::GetFlag(FLAGS_msg_enable_debug_random_marker);
}

}  // namespace internal
}  // namespace msg

namespace msg_vornel {

void InitMsgFlags() { msg::internal::SetThreadSafeArenazConfigListener(&PbarenazConfigListener); }

}  // namespace msg_vornel

extern "C" {
extern const char VornelMsgFlagsLinked;
const char VornelMsgFlagsLinked = 0;
}
