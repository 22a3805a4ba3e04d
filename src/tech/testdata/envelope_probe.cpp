// Links the host-environment library without naming anything of it and reads the default that
// the process runtime's logging flags chose while static objects were constructed. Run with the
// envelope's socket variable set to an empty value and VORNEL_REMOTE_DEBUG_LOG_CC=1: the
// library's envelope test answers true for a set variable, even an empty one, so the remote-log
// default is true; the runtime's own weak answer is false whatever the environment says.
#include <cstdio>

#include "base/commandlineflags.h"

int main() {
  CommandLineFlagInfo info;
  if (!GetCommandLineFlagInfo("envelope_transport_debug_log_enable", &info)) {
    fprintf(stderr, "the flag envelope_transport_debug_log_enable is not registered\n");
    return 1;
  }
  if (info.default_value != "true") {
    fprintf(stderr, "default %s: the runtime's weak envelope test is in use\n",
            info.default_value.c_str());
    return 1;
  }
  return 0;
}
