// Small process-wide services of failure handling: the running kernel's version (read once from
// "/proc/version", else from uname), the log line of each life-cycle change, the main thread's
// process id and the heap leak checker's at-exit guard.
#ifndef BASE_PROCESS_STATE_H_
#define BASE_PROCESS_STATE_H_

#include <sys/types.h>

#include <string>

// The numbers of a kernel version text; -1 for each one not set.
struct KernelVersion {
  int32_t major = -1;
  int32_t minor = -1;
  int32_t revision = -1;
  int32_t patch = -1;     // the first number after "#"
  int32_t subpatch = -1;  // the number after a "." there
};

// The process id of the main thread.
pid_t GetMainThreadPid();

// A static guard of the heap leak checker: the last one destroyed runs the checker's
// after-destructors step. Destroying one more than were made aborts.
class HeapLeakCheckerGlobalPrePost {
 public:
  HeapLeakCheckerGlobalPrePost();
  ~HeapLeakCheckerGlobalPrePost();
  HeapLeakCheckerGlobalPrePost(const HeapLeakCheckerGlobalPrePost&) = delete;
  HeapLeakCheckerGlobalPrePost& operator=(const HeapLeakCheckerGlobalPrePost&) = delete;

  static int LiveCount();
};

namespace base {
namespace internal {

struct KernelVersionInfo {
  static constexpr char kDefaultKernelVersionString[] =
      "<The kernel version is not available on this platform>";
  std::string version_string = kDefaultKernelVersionString;
  KernelVersion version;
};

// The shared record, read on the first call (thread-safe).
const KernelVersionInfo& GetKernelVersionInfo();
// (GetKernelVersionString, its text, is declared in base/internal/startup_hooks.h.)

// Reads the text from `path` (a missing file: from uname) and parses it into a new record.
KernelVersionInfo* ReadAndParseKernelVersionString(const char* path);
// Parses a version text into `version`; false when it is not one.
bool ParseKernelVersionString(const std::string& text, KernelVersion* version);

// The heap leak checker's step after the last static destructor; a no-op without the checker.
void HeapLeakCheckerAfterDestructors();

}  // namespace internal

// (process_state::ReportChange is declared in base/internal/startup_hooks.h.)

}  // namespace base

#endif  // BASE_PROCESS_STATE_H_
