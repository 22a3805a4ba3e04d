// Reading the environment under one process-wide mutex, and the early test for the runtime
// envelope that may run before main (from a static initialiser).
//
// ruv::GetEnv serialises on ruv::global_env_mutex, so reads through it never overlap each other;
// plain getenv calls elsewhere are not serialised with it. The flag
// enable_threadsafe_env_function chooses whether IsEnvelopeAlreadyRunning reads through it; before
// the flags are parsed the flag holds its default (true). Thread-safe; allocates.
#ifndef TECH_INTERNAL_ENV_CLIENT_THREADSAFE_ENV_LIB_H_
#define TECH_INTERNAL_ENV_CLIENT_THREADSAFE_ENV_LIB_H_

#include <optional>
#include <string>
#include <string_view>

#include "core/flags/flag.h"
#include "core/synchronization/mutex.h"

CORE_DECLARE_FLAG(bool, enable_threadsafe_env_function);

namespace ruv {

extern core::Mutex global_env_mutex;

// The value of the variable `name`; none when it is unset.
std::optional<std::string> GetEnv(std::string_view name);

}  // namespace ruv

namespace tech {
namespace env {

// ruv::GetEnv of the envelope's socket-path variable.
std::optional<std::string> GetEnvBootstrapSocketPath();

// Whether the process was started by a runtime envelope: the socket-path variable is set (with
// enable_threadsafe_env_function on, even to an empty value; with it off, to a non-empty one).
// Reads the environment on every call; usable from static initialisers.
bool IsEnvelopeAlreadyRunning();

}  // namespace env
}  // namespace tech

#endif  // TECH_INTERNAL_ENV_CLIENT_THREADSAFE_ENV_LIB_H_
