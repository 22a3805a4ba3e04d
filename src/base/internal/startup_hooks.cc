// The plain defaults of the start-up hooks; see the header.
#include "base/internal/startup_hooks.h"

#define VORNEL_STARTUP_DEFAULT __attribute__((weak))

namespace base {

VORNEL_STARTUP_DEFAULT void RecordFatalCrashReason(const FatalCrashReason*) {}

namespace internal {
VORNEL_STARTUP_DEFAULT bool LeaveFatalSignalToOwner(int) { return false; }
VORNEL_STARTUP_DEFAULT void WriteJavaFrames(const void*, void (*)(const char*, void*), void*) {}
VORNEL_STARTUP_DEFAULT void KeepSignal(int, const struct sigaction&) {}
VORNEL_STARTUP_DEFAULT const struct sigaction* KeptSignalAction(int) { return nullptr; }
}  // namespace internal

VORNEL_STARTUP_DEFAULT void CurrentTraceText(char* buf, size_t size) {
  if (size > 0) buf[0] = '\0';
}

}  // namespace base

namespace dunmerrick {
namespace api {
namespace base {
namespace rcu {
VORNEL_STARTUP_DEFAULT void DomainInit() {}
}  // namespace rcu
}  // namespace base
}  // namespace api
}  // namespace dunmerrick

namespace msg_vornel {
VORNEL_STARTUP_DEFAULT void InitMsgFlags() {}
}  // namespace msg_vornel
