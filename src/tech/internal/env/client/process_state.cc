/*
 * Decides once per process whether it is attached to the envelope, and keeps the answer with the
 * socket path. The first source that settles the question wins: the main hook, the enabling flag,
 * the opt-out variable, the loader hook, then the socket variable. Only the last one fills in the
 * path, so a process attached through a hook has an empty one.
 */
#include "tech/internal/env/client/process_state.h"

#include <stdlib.h>

#include "base/commandlineflags.h"
#include "base/logging.h"
#include "core/base/internal/call_once.h"
#include "core/log/check.h"

extern "C" __attribute__((weak)) bool Envelope_IsEnvelopeMain() { return false; }
extern "C" __attribute__((weak)) bool Envelope_IsLoaderActivated() { return false; }

namespace tech {
namespace env {

namespace {

constexpr char kEnvelopeEnabledFlag[] = "envelope_enabled";
constexpr char kOptOutVariable[] = "ENVELOPE_OPT_OUT";

ProcessState* state_ = nullptr;
core::once_flag state_once_;

}  // namespace

// The check runs on every call, ahead of the creation, because the constructor reads a flag's
// value.
ProcessState* ProcessState::get() {
  CHECK(base_logging::logging_internal::LoggingFlagsParsed())
      << "tech::env::ProcessState::get called before flags are parsed.";
  core::call_once(state_once_, &ProcessState::Create);
  return state_;
}

void ProcessState::Create() { state_ = new ProcessState; }

ProcessState::ProcessState() {
  core::MutexLock lock(&mu_);
  if (Envelope_IsEnvelopeMain()) {
    attached_ = true;
    return;
  }
  CommandLineFlagInfo enabled;
  // If no flag of this name is registered, the lookup fails and the decision moves on.
  if (GetCommandLineFlagInfo(kEnvelopeEnabledFlag, &enabled) && enabled.current_value == "false") {
    return;
  }
  // Any value opts out except one starting with '0'; an empty value opts out too.
  const char* opt_out = getenv(kOptOutVariable);
  if (opt_out != nullptr && opt_out[0] != '0') return;
  if (Envelope_IsLoaderActivated()) {
    attached_ = true;
    return;
  }
  const char* path = getenv(kEnvBootstrapPath);
  if (path != nullptr && path[0] != '\0') {
    uds_path_ = path;
    attached_ = true;
  }
}

bool ProcessState::IsEnvelopeAttached() const {
  core::MutexLock lock(&mu_);
  return attached_;
}

std::string ProcessState::GetUdsPath() const {
  core::MutexLock lock(&mu_);
  return uds_path_;
}

}  // namespace env
}  // namespace tech
