// Severities shared by the raw logger, log records, sinks, flags and the parsers' reports.
#ifndef CORE_BASE_LOG_SEVERITY_H_
#define CORE_BASE_LOG_SEVERITY_H_

#include <ostream>

namespace core {

enum class LogSeverity : int {
  kInfo = 0,
  kWarning = 1,
  kError = 2,
  kFatal = 3,
};

// "INFO", "WARNING", "ERROR", "FATAL"; any other value is "UNKNOWN".
constexpr const char* LogSeverityName(LogSeverity s) {
  switch (s) {
    case LogSeverity::kInfo:
      return "INFO";
    case LogSeverity::kWarning:
      return "WARNING";
    case LogSeverity::kError:
      return "ERROR";
    case LogSeverity::kFatal:
      return "FATAL";
  }
  return "UNKNOWN";
}

// Values below info become info; values above fatal become error (never fatal).
constexpr LogSeverity NormalizeLogSeverity(LogSeverity s) {
  int v = static_cast<int>(s);
  if (v < 0) return LogSeverity::kInfo;
  if (v > 3) return LogSeverity::kError;
  return s;
}
constexpr LogSeverity NormalizeLogSeverity(int s) {
  return NormalizeLogSeverity(static_cast<LogSeverity>(s));
}

inline std::ostream& operator<<(std::ostream& os, LogSeverity s) {
  if (s == NormalizeLogSeverity(s)) return os << LogSeverityName(s);
  return os << "core::LogSeverity(" << static_cast<int>(s) << ")";
}

}  // namespace core

#endif  // CORE_BASE_LOG_SEVERITY_H_
