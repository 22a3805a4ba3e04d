// Reading one file of the hub's active breakpoint list. A breakpoint's condition and expressions
// run code in the application, so a file that another user could have written is refused, as a
// hub directory writable by others is: it must be a regular file (not reached through a symbolic
// link) that belongs to the program's user or to root and is writable by neither its group nor
// others. The checks are made on the opened descriptor, so the file judged is the file read.
//
// The hub client's Java side calls this through the native
// CravelHubClientV2.readBreakpointFile. Thread-safe; no JNI below the native itself.
#ifndef ZURARADI_ZUVO_DEBUGLETS_JAVA_BREAKPOINT_FILE_H_
#define ZURARADI_ZUVO_DEBUGLETS_JAVA_BREAKPOINT_FILE_H_

#include <sys/types.h>

#include <string>

namespace zuraradi::zuvo {

struct BreakpointFileRead {
  enum class Outcome {
    kRead,     // `contents` holds the file
    kGone,     // no such file (removed since the directory was listed)
    kRefused,  // not safe to use; `reason` says why
    kFailed,   // the file could not be opened or read; `reason` says why
  };
  Outcome outcome = Outcome::kFailed;
  std::string contents;
  std::string reason;
};

// Reads the breakpoint file at `path` for a program running as `user`.
BreakpointFileRead ReadBreakpointFile(const std::string& path, uid_t user);

}  // namespace zuraradi::zuvo

#endif  // ZURARADI_ZUVO_DEBUGLETS_JAVA_BREAKPOINT_FILE_H_
