// The task status file: a supervisor that gives the process a directory in VORNEL_STATUS_DIR finds
// there, in "STATUS", a short text saying why the process ended (the fatal log message, or
// "Killed by signal N!"). The file is replaced atomically through "STATUS.new", so a reader sees
// the old text or the whole new one.
//
// Both operations keep errno, allocate nothing and take no lock (fixed buffers on the stack), so
// the failure signal handler calls them.
#ifndef BASE_TASK_STATUS_H_
#define BASE_TASK_STATUS_H_

#include <string_view>

namespace base {

class TaskStatus {
 public:
  // Replaces "$VORNEL_STATUS_DIR/STATUS" with `text` (no newline added), followed by a link to a
  // symbolized stack when `with_link`. True when replaced or when no status directory is set.
  static bool CreateStatusFile(std::string_view text, bool with_link);
  // Appends to `fd` the link that the debug stack-trace hook makes for the current stack; nothing
  // without a hook. False when a write failed (logged).
  static bool RunSymbolizeUrlEmitter(int fd);
  // Whether the fatal-log path has left its message in the file: the signal that ends the process
  // after it must not replace that message with its own.
  static bool HasFatalMessage();
};

}  // namespace base

#endif  // BASE_TASK_STATUS_H_
