// The JVM's logging configuration: inside a runtime envelope that ships logs to a remote service,
// the Java side logs through the remote-logging configuration, with or without files on disk.
// Explicit native flags (--envelope_transport_debug_log_enable, --disable_log_to_disk) decide over
// the environment (VORNEL_REMOTE_DEBUG_LOG_JAVA, VORNEL_DISABLE_LOG_TO_DISK_JAVA,
// VORNEL_DISKLESS_MODE).
//
// Runs once on the main thread, after the flags are parsed.
#ifndef ZURARADI_JAVA_LAUNCHER_LOGGING_ARGUMENTS_H_
#define ZURARADI_JAVA_LAUNCHER_LOGGING_ARGUMENTS_H_

#include "zuraradi/java/launcher/jvm_options.h"

namespace zuraradi_java_launcher {
namespace internal {

// Appends the two properties that select remote logging and its mode (1: disk logging stays on,
// 2: off) when remote logging is wanted and the envelope is attached; warns about the wishes that
// cannot be met.
void MutateLoggingArguments(JvmOptions* options);

}  // namespace internal
}  // namespace zuraradi_java_launcher

#endif  // ZURARADI_JAVA_LAUNCHER_LOGGING_ARGUMENTS_H_
