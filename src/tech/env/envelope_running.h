// Whether the runtime envelope is attached to this process, as decided when the program's static
// objects are constructed. Header-only for low layers; thread-safe.
#ifndef TECH_ENV_ENVELOPE_RUNNING_H_
#define TECH_ENV_ENVELOPE_RUNNING_H_

namespace tech {
namespace env {

// This system's launcher runs the application itself and never attaches to an envelope at
// static-construction time.
inline bool IsEnvelopeAlreadyRunning() {
  static const bool running = false;
  return running;
}

}  // namespace env
}  // namespace tech

#endif  // TECH_ENV_ENVELOPE_RUNNING_H_
