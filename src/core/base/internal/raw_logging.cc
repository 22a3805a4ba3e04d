/*
 * Builds each raw log line on the stack and sends it to standard error. RawLog saves errno and
 * passes its arguments to RawLogVA, which lets the filter hook write a prefix, appends the message
 * and its ending, and writes the buffer out. The steps share a cursor, `buf`, and `size`, the room
 * left there including the NUL. A fatal record goes on to the abort hook and abort() even if the
 * filter rejected it.
 */
#include "core/base/internal/raw_logging.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace core {
namespace raw_log_internal {
namespace {

// Appends one piece at *buf. A piece that does not fit leaves *buf and *size unchanged (vsnprintf
// has still written what fitted, NUL-terminated); nothing happens once *size is negative.
void VADoRawLog(char** buf, int* size, const char* format, va_list ap)
    __attribute__((format(printf, 3, 0)));
void VADoRawLog(char** buf, int* size, const char* format, va_list ap) {
  if (*size < 0) return;
  int n = vsnprintf(*buf, static_cast<size_t>(*size), format, ap);
  // vsnprintf returns the length without the NUL, so n == *size is already a cut: with 5 bytes
  // left, "abcd" fits and "abcde" does not.
  if (n < 0 || n >= *size) return;
  *size -= n;
  *buf += n;
}

void DoRawLog(char** buf, int* size, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
void DoRawLog(char** buf, int* size, const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  VADoRawLog(buf, size, format, ap);
  va_end(ap);
}

bool DefaultLogFilterAndPrefix(LogSeverity, const char* file, int line, char** buf, int* size) {
  DoRawLog(buf, size, "[%s : %d] RAW: ", file, line);
  return true;
}

void DefaultInternalLog(LogSeverity severity, const char* file, int line,
                        const std::string& message) {
  // Passed as an argument, so a '%' in the message is not read as a conversion; the precision
  // keeps the read within size().
  RawLog(severity, file, line, "%.*s", static_cast<int>(message.size()), message.data());
}

base_internal::AtomicHook<LogFilterAndPrefixHook> log_filter_and_prefix_hook(
    DefaultLogFilterAndPrefix);
base_internal::AtomicHook<AbortHook> abort_hook;

void RawLogVA(LogSeverity severity, const char* file, int line, const char* format, va_list ap)
    __attribute__((format(printf, 4, 0)));
void RawLogVA(LogSeverity severity, const char* file, int line, const char* format,
              va_list ap) {
  char buffer[kLogBufSize];
  // The abort hook always receives NUL-terminated text, even when the filter wrote nothing.
  buffer[0] = '\0';
  char* buf = buffer;
  int size = sizeof(buffer);

  const bool enabled = log_filter_and_prefix_hook(severity, file, line, &buf, &size);
  const char* const prefix_end = buf;

  if (enabled) {
    bool fitted = false;
    // A negative size would turn into a huge size_t in the cast below.
    if (size >= 0) {
      int n = vsnprintf(buf, static_cast<size_t>(size), format, ap);
      if (n >= 0 && n < size) {
        buf += n;
        size -= n;
        fitted = true;
      } else {
        // Steps back over the cut text to leave room for the mark: with 2968 bytes left, 2942 of
        // the message stay and the mark with its NUL fills the last 26.
        int advance = size >= kTruncatedReserve ? size - kTruncatedReserve : 0;
        buf += advance;
        size -= advance;
      }
    }
    if (fitted) {
      DoRawLog(&buf, &size, "\n");
    } else {
      DoRawLog(&buf, &size, "%s", kTruncated);
    }
    // Uses strlen and not buf - buffer, because a piece that did not fit leaves text behind `buf`
    // without advancing it.
    AsyncSignalSafeWriteToStderr(buffer, strlen(buffer));
  }

  if (severity == LogSeverity::kFatal) {
    abort_hook(file, line, buffer, prefix_end, buffer + kLogBufSize);
    abort();
  }
}

}  // namespace

// Has external linkage, unlike the other two hooks, because CORE_INTERNAL_LOG calls it directly
// from other files.
base_internal::AtomicHook<InternalLogFunction> internal_log_function(DefaultInternalLog);

void RawLog(LogSeverity severity, const char* file, int line, const char* format, ...) {
  // The formatter sets errno on a conversion error; the caller's errno must survive.
  const int saved_errno = errno;
  va_list ap;
  va_start(ap, format);
  RawLogVA(severity, file, line, format, ap);
  va_end(ap);
  errno = saved_errno;
}

void AsyncSignalSafeWriteToStderr(const char* s, size_t len) {
  int saved_errno = errno;
  syscall(SYS_write, STDERR_FILENO, s, len);
  errno = saved_errno;
}

void RegisterLogFilterAndPrefixHook(LogFilterAndPrefixHook fn) {
  log_filter_and_prefix_hook.Store(fn);
}

void RegisterAbortHook(AbortHook fn) { abort_hook.Store(fn); }

void RegisterInternalLogFunction(InternalLogFunction fn) { internal_log_function.Store(fn); }

}  // namespace raw_log_internal
}  // namespace core
