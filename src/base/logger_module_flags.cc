// Logging flags that the program's entry reads before logging starts.
#include "base/commandlineflags.h"

namespace tech {
namespace env {
// Whether the runtime envelope is attached to this process. The host-environment layer defines
// the real answer; without it no envelope is running.
__attribute__((weak)) bool IsEnvelopeAlreadyRunning() { return false; }
}  // namespace env
}  // namespace tech

namespace {

bool EnvelopeTransportDefault() {
  if (!tech::env::IsEnvelopeAlreadyRunning()) return false;
  if (BoolFromEnv("VORNEL_DISKLESS_MODE", false)) return true;
  return BoolFromEnv("VORNEL_REMOTE_DEBUG_LOG_CC", false);
}

}  // namespace

VORNEL_DEFINE_bool(disable_log_to_disk, false,
                   "Disables logging to local disk. The default is meaningless: an explicit value "
                   "on the command line is used, otherwise the value is worked out from the "
                   "environment.");
VORNEL_DEFINE_bool(envelope_transport_debug_log_enable, EnvelopeTransportDefault(),
                   "Whether debug logs are sent to the runtime envelope for transport to a remote "
                   "logging service. The launcher also uses an explicit value for remote debug "
                   "logging.");

extern "C" {
extern const char VornelRuntimeLoggerFlagsLinked;
const char VornelRuntimeLoggerFlagsLinked = 0;
}
