#include "tech/internal/env/client/threadsafe_env_lib.h"

#include <stdlib.h>

#include "tech/internal/env/client/process_state.h"

CORE_FLAG(bool, enable_threadsafe_env_function, true,
          "Feature to enable thread safe environment functions like getenv() and setenv() used "
          "for kEnvBootstrapPath. By default, the flag is set to true.");

namespace ruv {

core::Mutex global_env_mutex;

std::optional<std::string> GetEnv(std::string_view name) {
  core::MutexLock lock(&global_env_mutex);
  const std::string terminated(name);
  const char* value = getenv(terminated.c_str());
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

}  // namespace ruv

namespace tech {
namespace env {

std::optional<std::string> GetEnvBootstrapSocketPath() { return ruv::GetEnv(kEnvBootstrapPath); }

// Replaces the process runtime's weak default, which answers false, in every program that links
// this library (see the library's link interface).
bool IsEnvelopeAlreadyRunning() {
  if (core::GetFlag(FLAGS_enable_threadsafe_env_function)) {
    return GetEnvBootstrapSocketPath().has_value();
  }
  const char* path = getenv(kEnvBootstrapPath);
  return path != nullptr && path[0] != '\0';
}

}  // namespace env
}  // namespace tech

extern "C" {
extern const char VornelTechThreadsafeEnvLinked;
const char VornelTechThreadsafeEnvLinked = 0;
}
