// The signal-safe raw logger: the one way in which the lowest layers (spin locks, low-level
// arenas, allocation hooks, the allocator, signal handlers) report a problem.
//
// RawLog formats one line into a 3000-byte buffer on the caller's stack and writes it to standard
// error with a single write system call; a fatal line then calls the abort hook and abort(). It
// allocates nothing, takes no lock, keeps errno and may be called from a signal handler.
#ifndef CORE_BASE_INTERNAL_RAW_LOGGING_H_
#define CORE_BASE_INTERNAL_RAW_LOGGING_H_

#include <cstddef>
#include <string>

#include "core/base/internal/atomic_hook.h"
#include "core/base/log_severity.h"

namespace core {
namespace raw_log_internal {

// Size of the on-stack line buffer.
inline constexpr int kLogBufSize = 3000;
// Appended in place of the newline when a message does not fit.
inline constexpr char kTruncated[] = " ... (message truncated)\n";
// The room kept for kTruncated and its NUL when a message is cut.
inline constexpr int kTruncatedReserve = sizeof(kTruncated);
static_assert(kTruncatedReserve == 26);

// Formats and writes one line; does not return for LogSeverity::kFatal.
void RawLog(LogSeverity severity, const char* file, int line, const char* format, ...)
    __attribute__((format(printf, 4, 5)));

// One raw write(2) on descriptor 2; no retry; errno unchanged.
void AsyncSignalSafeWriteToStderr(const char* s, size_t len);

// Decides whether a record is written and may write a prefix at *buf, advancing *buf and
// decreasing *size by what it wrote.
using LogFilterAndPrefixHook = bool (*)(LogSeverity severity, const char* file, int line,
                                        char** buf, int* size);
// Called for a fatal record before abort(); must not return.
using AbortHook = void (*)(const char* file, int line, const char* buf_start,
                           const char* prefix_end, const char* buf_end);
// Writes a message as an ordinary log record (the default writes a raw line).
using InternalLogFunction = void (*)(LogSeverity severity, const char* file, int line,
                                     const std::string& message);

extern base_internal::AtomicHook<InternalLogFunction> internal_log_function;

// Each installs its hook unless one other than the default is installed already.
void RegisterLogFilterAndPrefixHook(LogFilterAndPrefixHook fn);
void RegisterAbortHook(AbortHook fn);
void RegisterInternalLogFunction(InternalLogFunction fn);

// The part of a path behind its last '/', computed at compile time for __FILE__.
constexpr const char* Basename(const char* path) {
  const char* base = path;
  for (const char* p = path; *p != '\0'; ++p) {
    if (*p == '/') base = p + 1;
  }
  return base;
}

}  // namespace raw_log_internal
}  // namespace core

#define CORE_RAW_LOG_SEVERITY_INFO ::core::LogSeverity::kInfo
#define CORE_RAW_LOG_SEVERITY_WARNING ::core::LogSeverity::kWarning
#define CORE_RAW_LOG_SEVERITY_ERROR ::core::LogSeverity::kError
#define CORE_RAW_LOG_SEVERITY_FATAL ::core::LogSeverity::kFatal

// RAW_LOG(INFO|WARNING|ERROR|FATAL, printf-format, args...)
#define RAW_LOG(severity, ...)                                                             \
  do {                                                                                     \
    constexpr const char* core_raw_log_file = ::core::raw_log_internal::Basename(__FILE__); \
    ::core::raw_log_internal::RawLog(CORE_RAW_LOG_SEVERITY_##severity, core_raw_log_file,  \
                                     __LINE__, __VA_ARGS__);                               \
  } while (0)

// RAW_CHECK(condition, message): a fatal raw line "Check <condition> failed: <message>".
#define RAW_CHECK(condition, message)                                                      \
  do {                                                                                     \
    if (__builtin_expect(!(condition), 0)) {                                               \
      constexpr const char* core_raw_log_file = ::core::raw_log_internal::Basename(__FILE__); \
      ::core::raw_log_internal::RawLog(::core::LogSeverity::kFatal, core_raw_log_file,     \
                                       __LINE__, "Check %s failed: %s", #condition, message); \
    }                                                                                      \
  } while (0)

// Logs through the internal log function: an ordinary log record once the log files exist.
#define CORE_INTERNAL_LOG(severity, message)                                               \
  do {                                                                                     \
    constexpr const char* core_raw_log_file = ::core::raw_log_internal::Basename(__FILE__); \
    ::core::raw_log_internal::internal_log_function(CORE_RAW_LOG_SEVERITY_##severity,      \
                                                    core_raw_log_file, __LINE__, message); \
  } while (0)

#endif  // CORE_BASE_INTERNAL_RAW_LOGGING_H_
