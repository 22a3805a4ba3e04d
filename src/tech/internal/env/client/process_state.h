// The process-wide record of the runtime envelope: a companion process that may start this one and
// offer services (such as shipping debug logs) over a Unix-domain socket whose path it passes in
// the environment. The record is decided once, at the first `get` after the flags are parsed, from
// the environment and the flags of that moment; later changes of the environment are not seen.
//
// Thread safety: `get` is safe from any thread (the record is created once); the fields are read
// under the record's own mutex. The record is never destroyed.
#ifndef TECH_INTERNAL_ENV_CLIENT_PROCESS_STATE_H_
#define TECH_INTERNAL_ENV_CLIENT_PROCESS_STATE_H_

#include <string>

#include "core/synchronization/mutex.h"

// Hooks an envelope runtime linked into the same program may define; the defaults say false.
extern "C" bool Envelope_IsEnvelopeMain();
extern "C" bool Envelope_IsLoaderActivated();

namespace tech {
namespace env {

// The variable that carries the envelope's socket path.
inline constexpr char kEnvBootstrapPath[] = "ENVELOPE_BOOTSTRAP_SOCKET_PATH";

class ProcessState {
 public:
  // The record; fatal before the logging flags are parsed.
  static ProcessState* get();

  // Whether the process runs attached to the envelope.
  virtual bool IsEnvelopeAttached() const;
  virtual ~ProcessState() = default;

  // The envelope's socket path; empty when not attached through the socket variable.
  std::string GetUdsPath() const;

 private:
  ProcessState();
  static void Create();

  mutable core::Mutex mu_;
  bool attached_ = false;  // guarded by mu_
  std::string uds_path_;   // guarded by mu_
};

}  // namespace env
}  // namespace tech

#endif  // TECH_INTERNAL_ENV_CLIENT_PROCESS_STATE_H_
