#include "base/task_status.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>

#include "base/internal/startup_hooks.h"
#include "base/stack_trace_dump.h"
#include "core/base/internal/raw_logging.h"
#include "core/debugging/internal/examine_stack.h"

namespace base {
namespace {

constexpr char kLinkOpening[] = " <a href=\"";
constexpr char kLinkClosing[] = "\"><b>stack trace</b></a>";

std::atomic<bool> fatal_message_written{false};

class ErrnoSaver {
 public:
  ErrnoSaver() : saved_(errno) {}
  ~ErrnoSaver() { errno = saved_; }
  ErrnoSaver(const ErrnoSaver&) = delete;
  ErrnoSaver& operator=(const ErrnoSaver&) = delete;

 private:
  int saved_;
};

void LogWriteFailure(const char* what) {
  char buf[256];
  const char* text = strerror_r(errno, buf, sizeof buf);
  RAW_LOG(ERROR, "%s%s", what, text);
}

// Writes all `size` bytes; 0, or the errno of the write that failed (a full disk may take the
// first bytes and refuse the rest, and a file holding those is not the text).
int WriteWhole(int fd, const char* data, size_t size) {
  while (size > 0) {
    const ssize_t n = write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return n < 0 ? errno : EIO;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return 0;
}

// The link's writer for the stack-trace hook: the first failure is logged, with the text of the
// part being written, and kept.
struct LinkWriter {
  int fd;
  int error;
  const char* failure;
};

void WriteLinkPiece(const char* text, void* arg) {
  auto* writer = static_cast<LinkWriter*>(arg);
  if (writer->error != 0) return;
  writer->error = WriteWhole(writer->fd, text, strlen(text));
  if (writer->error != 0) {
    errno = writer->error;
    LogWriteFailure(writer->failure);
  }
}

// The link of TaskStatus::RunSymbolizeUrlEmitter; 0, or the errno of the write that failed.
int EmitSymbolizeLink(int fd) {
  const auto hook = core::debugging_internal::GetDebugStackTraceHook();
  if (hook == nullptr) return 0;
  LinkWriter writer = {fd, 0, "Failed to write symbolize header: "};
  WriteLinkPiece(kLinkOpening, &writer);
  writer.failure = "Failed to write symbolize link: ";
  const SavedStackTrace stack = SavedStackTrace::CreateCurrent(1);
  hook(stack.frames, stack.depth, WriteLinkPiece, &writer);
  writer.failure = "Failed to write symbolize footer: ";
  WriteLinkPiece(kLinkClosing, &writer);
  return writer.error;
}

}  // namespace

namespace {

// The work of CreateStatusFile; on failure `*error` holds the failed call's errno.
bool WriteStatusFile(std::string_view text, bool with_link, int* error) {
  const char* dir = getenv("VORNEL_STATUS_DIR");
  if (dir == nullptr || *dir == '\0') return true;  // an empty one would name "/STATUS"
  char path[PATH_MAX];
  char temporary[PATH_MAX + 32];
  snprintf(path, sizeof path, "%s/STATUS", dir);
  // The temporary is this process's own: copies of a program sharing the status directory that
  // fail at once would otherwise truncate and write one file together, and put in place a text
  // made of pieces of theirs, or none.
  snprintf(temporary, sizeof temporary, "%s.new.%d", path, static_cast<int>(getpid()));
  // No link may send the text elsewhere; the descriptor is not for children. A FIFO planted under
  // the temporary's name (a status directory others may write) is not waited on: the open does
  // not block (which changes nothing for a regular file's writes), and only a regular file is
  // written.
  const int fd =
      open(temporary, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644);
  if (fd < 0) {
    *error = errno;
    return false;
  }
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    *error = EINVAL;
    close(fd);
    return false;
  }
  // A text that is not written whole is no status: the temporary goes, and STATUS keeps the
  // text it had.
  int failed = WriteWhole(fd, text.data(), text.size());
  if (failed != 0) {
    errno = failed;
    LogWriteFailure("Failed to write status: ");
  } else if (with_link) {
    failed = EmitSymbolizeLink(fd);
  }
  close(fd);
  if (failed != 0) {
    unlink(temporary);
    *error = failed;
    return false;
  }
  if (rename(temporary, path) != 0) {
    *error = errno;
    unlink(temporary);  // STATUS a directory, say: the text goes nowhere else
    return false;
  }
  return true;
}

}  // namespace

bool TaskStatus::CreateStatusFile(std::string_view text, bool with_link) {
  const int saved_errno = errno;
  int error = 0;
  const bool written = WriteStatusFile(text, with_link, &error);
  errno = saved_errno;
  return written;
}

bool TaskStatus::RunSymbolizeUrlEmitter(int fd) {
  ErrnoSaver keep_errno;
  return EmitSymbolizeLink(fd) == 0;
}

bool TaskStatus::HasFatalMessage() {
  return fatal_message_written.load(std::memory_order_acquire);
}

// The status-file writer of start-up's fatal hooks and status messages. Unlike CreateStatusFile it
// leaves the failure's errno behind, which the status-message writer's log line reports.
bool CreateTaskStatusFile(std::string_view text, bool fatal) {
  int error = 0;
  const int saved_errno = errno;
  const bool written = WriteStatusFile(text, fatal, &error);
  if (written && fatal) fatal_message_written.store(true, std::memory_order_release);
  errno = written ? saved_errno : error;
  return written;
}

}  // namespace base
