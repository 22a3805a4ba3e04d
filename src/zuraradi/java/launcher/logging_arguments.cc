/*
 * Turns three environment variables and two native flags into either two appended JVM options or
 * none. The environment sets the starting value of two separate wishes, remote logging and no disk
 * logging, and a flag present on the command line then replaces its own wish alone. Only after
 * both wishes are settled is the envelope checked, which decides between the options and a
 * warning.
 */
#include "zuraradi/java/launcher/logging_arguments.h"

#include <string>

#include "base/commandlineflags.h"
#include "core/log/log.h"
#include "tech/internal/env/client/process_state.h"

VORNEL_DECLARE_bool(envelope_transport_debug_log_enable);
VORNEL_DECLARE_bool(disable_log_to_disk);

namespace zuraradi_java_launcher {
namespace internal {

namespace {

constexpr char kDisklessVariable[] = "VORNEL_DISKLESS_MODE";
constexpr char kRemoteVariable[] = "VORNEL_REMOTE_DEBUG_LOG_JAVA";
constexpr char kDiskOffVariable[] = "VORNEL_DISABLE_LOG_TO_DISK_JAVA";

constexpr char kConfigClassOption[] =
    "-Djava.util.logging.config.class=com.vornel.common.logging.RemoteDebugLogConfig";
// Ends with "=" because the mode number is joined on later, giving for example
// "...RemoteDebugLogging.mode=2".
constexpr char kModeOption[] = "-Dcom.vornel.common.logging.RemoteDebugLogging.mode=";
constexpr int kModeDiskOn = 1;
constexpr int kModeDiskOff = 2;

const char* EnableWord(bool enable) { return enable ? "enable" : "disable"; }
const char* DisableWord(bool disable) { return disable ? "disable" : "allow"; }

}  // namespace

void MutateLoggingArguments(JvmOptions* options) {
  const bool diskless = BoolFromEnv(kDisklessVariable, false);
  const bool remote_from_env = BoolFromEnv(kRemoteVariable, false);
  const bool disk_off_from_env = BoolFromEnv(kDiskOffVariable, false);
  VLOG(2) << "Environment var " << kDisklessVariable << " is set to "
          << (diskless ? "Diskless" : "not Diskless");
  VLOG(2) << "Environment var " << kRemoteVariable << " is set to "
          << (remote_from_env ? "enable" : "not enable") << " remote logging.";
  VLOG(2) << "Environment var " << kDiskOffVariable << " is set to "
          << DisableWord(disk_off_from_env) << " disk logging.";

  // Diskless mode raises both wishes: set alone, with the envelope attached, it leads to mode 2.
  bool remote = remote_from_env || diskless;
  // Presence is tested, not the value, so that an explicit false can beat the environment.
  if (base::WasPresentOnCommandLine("envelope_transport_debug_log_enable")) {
    remote = FLAGS_envelope_transport_debug_log_enable;
    VLOG(2) << "Relying on command line flags to " << EnableWord(remote) << " remote logging";
  }
  bool disk_off = disk_off_from_env || diskless;
  if (base::WasPresentOnCommandLine("disable_log_to_disk")) {
    disk_off = FLAGS_disable_log_to_disk;
    VLOG(2) << "Relying on command line flags to " << DisableWord(disk_off) << " disk logging";
  }

  if (remote) {
    if (tech::env::ProcessState::get()->IsEnvelopeAttached()) {
      const int mode = disk_off ? kModeDiskOff : kModeDiskOn;
      options->AddOption(kConfigClassOption, -1);
      options->AddOption((kModeOption + std::to_string(mode)).c_str(), -1);
      VLOG(2) << "Adding JVM args for using RemoteDebugLogConfig in mode " << mode;
      // Leaving here keeps a granted disk_off, already expressed by mode 2, from reaching the
      // warning below.
      return;
    }
    // No return follows, so an unmet disk_off is reported too, as a second warning.
    LOG(WARNING) << "Disabling remote logging because envelope not attached.";
  }
  if (disk_off) LOG(WARNING) << "Disk logging cannot be disabled unless remote logging is enabled";
}

}  // namespace internal
}  // namespace zuraradi_java_launcher
