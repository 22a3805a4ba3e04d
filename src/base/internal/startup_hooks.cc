// The plain defaults of the start-up hooks; see the header.
#include "base/internal/startup_hooks.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/log/check.h"
#include "core/log/log.h"

#define VORNEL_STARTUP_DEFAULT __attribute__((weak))

namespace {

void WriteAll(int fd, const char* data, size_t len) {
  while (len > 0) {
    const ssize_t n = write(fd, data, len);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    data += n;
    len -= static_cast<size_t>(n);
  }
}

}  // namespace

VORNEL_STARTUP_DEFAULT void InvokeDebugger(const char* invoker_name) {
  CHECK(invoker_name != nullptr);
}

VORNEL_STARTUP_DEFAULT void SaveCoreLimit() {}
VORNEL_STARTUP_DEFAULT void InstallSignalHandlers() {}
VORNEL_STARTUP_DEFAULT bool InFailureSignalHandler() { return false; }
VORNEL_STARTUP_DEFAULT void ProfileHandlerRegisterThread() {}
VORNEL_STARTUP_DEFAULT void ProfilerRegisterThread() { ProfileHandlerRegisterThread(); }
VORNEL_STARTUP_DEFAULT bool HeapLeakCheckerIsActive() { return false; }
VORNEL_STARTUP_DEFAULT void HeapLeakCheckerInternalInitStart() {}
VORNEL_STARTUP_DEFAULT void SyslogOnStart(const std::map<std::string, std::vector<std::string>>&) {}

namespace base {

VORNEL_STARTUP_DEFAULT void RecordFatalCrashReason(const FatalCrashReason*) {}

VORNEL_STARTUP_DEFAULT bool CreateTaskStatusFile(std::string_view text, bool) {
  const char* dir = getenv("VORNEL_STATUS_DIR");
  if (dir == nullptr || *dir == '\0') return true;
  const std::string path = std::string(dir) + "/STATUS";
  const std::string temp = path + ".new";
  const int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  WriteAll(fd, text.data(), text.size());
  const bool closed = close(fd) == 0;
  return closed && rename(temp.c_str(), path.c_str()) == 0;
}

VORNEL_STARTUP_DEFAULT void SignalThatProcessIsDying() {}

VORNEL_STARTUP_DEFAULT void CurrentTraceText(char* buf, size_t size) {
  if (size > 0) buf[0] = '\0';
}

namespace internal {

VORNEL_STARTUP_DEFAULT std::string GetKernelVersionString() {
  std::string text;
  FILE* f = fopen("/proc/version", "re");
  if (f == nullptr) return text;
  char line[512];
  if (fgets(line, sizeof(line), f) != nullptr) text = line;
  fclose(f);
  while (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

}  // namespace internal

namespace process_state {

VORNEL_STARTUP_DEFAULT bool ReportChange(const char* message, const char* detail) {
  if (message == nullptr) return false;
  VLOG(1) << "Process state change notification: " << message << " "
          << (detail == nullptr ? "" : detail);
  return true;
}

}  // namespace process_state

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
