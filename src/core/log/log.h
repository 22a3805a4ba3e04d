// Logging statements.
//
//   LOG(INFO|WARNING|ERROR|FATAL|QFATAL|DFATAL) << ...;
//   PLOG(severity) << ...;            appends ": <errno text> [<errno>]"
//   VLOG(n) << ...;                   written when verbose logging at level n is on
//   LOG_IF(severity, condition) << ...;
//   LOG_EVERY_N(severity, n), LOG_FIRST_N(severity, n), LOG_EVERY_POW_2(severity),
//   LOG_EVERY_N_SEC(severity, seconds)
//
// FATAL ends the process after the record is written; QFATAL ends it with _exit(1) and no stack
// trace; DFATAL is FATAL in debug builds and ERROR when NDEBUG is defined. Streamed operands are
// evaluated only when the record is written.
#ifndef CORE_LOG_LOG_H_
#define CORE_LOG_LOG_H_

#include "core/base/log_severity.h"
#include "core/log/internal/conditions.h"
#include "core/log/internal/log_message.h"
#include "core/log/internal/vlog_site.h"

namespace core {
#ifdef NDEBUG
inline constexpr LogSeverity kLogDebugFatal = LogSeverity::kError;
#else
inline constexpr LogSeverity kLogDebugFatal = LogSeverity::kFatal;
#endif
}  // namespace core

#define CORE_LOG_INTERNAL_MESSAGE_INFO \
  ::core::log_internal::LogMessage(__FILE__, __LINE__, ::core::LogSeverity::kInfo)
#define CORE_LOG_INTERNAL_MESSAGE_WARNING \
  ::core::log_internal::LogMessage(__FILE__, __LINE__, ::core::LogSeverity::kWarning)
#define CORE_LOG_INTERNAL_MESSAGE_ERROR \
  ::core::log_internal::LogMessage(__FILE__, __LINE__, ::core::LogSeverity::kError)
#define CORE_LOG_INTERNAL_MESSAGE_FATAL ::core::log_internal::LogMessageFatal(__FILE__, __LINE__)
#define CORE_LOG_INTERNAL_MESSAGE_QFATAL \
  ::core::log_internal::LogMessageQuietlyFatal(__FILE__, __LINE__)
#ifdef NDEBUG
#define CORE_LOG_INTERNAL_MESSAGE_DFATAL CORE_LOG_INTERNAL_MESSAGE_ERROR
#else
#define CORE_LOG_INTERNAL_MESSAGE_DFATAL CORE_LOG_INTERNAL_MESSAGE_FATAL
#endif

// Wraps a statement in a switch so that a trailing `else` of the caller cannot bind to our `if`.
#define CORE_LOG_INTERNAL_STATELESS_CONDITION(condition) \
  switch (0)                                             \
  case 0:                                                \
  default:                                               \
    !(condition) ? (void)0 : ::core::log_internal::Voidify() &&

#define CORE_LOG_INTERNAL_STATEFUL_CONDITION(state_type, ...)                  \
  switch (0)                                                                   \
  case 0:                                                                      \
  default:                                                                     \
    if (static ::core::log_internal::state_type core_log_internal_state;      \
        !core_log_internal_state.ShouldLog(__VA_ARGS__)) {                     \
    } else                                                                     \
      ::core::log_internal::Voidify() &&

#define LOG(severity) CORE_LOG_INTERNAL_MESSAGE_##severity
#define PLOG(severity) CORE_LOG_INTERNAL_MESSAGE_##severity.WithPerror()
#define LOG_IF(severity, condition) \
  CORE_LOG_INTERNAL_STATELESS_CONDITION(condition) LOG(severity)
#define PLOG_IF(severity, condition) \
  CORE_LOG_INTERNAL_STATELESS_CONDITION(condition) PLOG(severity)
#define LOG_EVERY_N(severity, n) \
  CORE_LOG_INTERNAL_STATEFUL_CONDITION(LogEveryNState, n) LOG(severity)
#define LOG_FIRST_N(severity, n) \
  CORE_LOG_INTERNAL_STATEFUL_CONDITION(LogFirstNState, n) LOG(severity)
#define LOG_EVERY_POW_2(severity) \
  CORE_LOG_INTERNAL_STATEFUL_CONDITION(LogEveryPow2State) LOG(severity)
#define LOG_EVERY_N_SEC(severity, n_seconds) \
  CORE_LOG_INTERNAL_STATEFUL_CONDITION(LogEveryNSecState, n_seconds) LOG(severity)

// Verbose logging: on when the level is at most the one in force for the file (flags v and
// vmodule). Each statement keeps its own site; a disabled statement costs one load and one compare.
#define CORE_LOG_INTERNAL_VLOG_SITE                                  \
  ([]() -> ::core::VLogSite* {                                        \
    static constinit ::core::VLogSite core_log_internal_site(__FILE__); \
    return &core_log_internal_site;                                   \
  }())
#define VLOG_IS_ON(verbose_level) CORE_LOG_INTERNAL_VLOG_SITE->IsEnabled(verbose_level)
#define VLOG(verbose_level)                                                       \
  CORE_LOG_INTERNAL_STATELESS_CONDITION(VLOG_IS_ON(verbose_level))               \
  LOG(INFO).WithVerbosity(verbose_level)

#ifdef NDEBUG
#define DLOG(severity) CORE_LOG_INTERNAL_STATELESS_CONDITION(false) LOG(severity)
#define DLOG_IF(severity, condition) \
  CORE_LOG_INTERNAL_STATELESS_CONDITION(false && (condition)) LOG(severity)
#else
#define DLOG(severity) LOG(severity)
#define DLOG_IF(severity, condition) LOG_IF(severity, condition)
#endif

#endif  // CORE_LOG_LOG_H_
