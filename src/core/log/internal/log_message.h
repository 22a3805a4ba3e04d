// LogMessage: one log record, made by a logging statement on the stack and flushed by its
// destructor; a fatal record then ends the process.
//
// Records save errno when made and restore it when destroyed, so logging never changes errno.
// Until the log sinks exist a record is written to standard error as one raw log line.
#ifndef CORE_LOG_INTERNAL_LOG_MESSAGE_H_
#define CORE_LOG_INTERNAL_LOG_MESSAGE_H_

#include <memory>
#include <ostream>
#include <sstream>
#include <string>
#include <string_view>

#include "core/base/log_severity.h"

namespace core {
namespace log_internal {

class LogMessage {
 public:
  LogMessage(const char* file, int line, LogSeverity severity);
  LogMessage(const LogMessage&) = delete;
  LogMessage& operator=(const LogMessage&) = delete;
  ~LogMessage();

  // The level of a verbose record; -1 marks an ordinary record, other negatives become 0.
  LogMessage& WithVerbosity(int verbose_level);
  // Appends ": <error text> [<errno>]" for the errno saved at construction.
  LogMessage& WithPerror();
  LogMessage& AtLocation(std::string_view file, int line);

  template <typename T>
  LogMessage& operator<<(const T& value) {
    stream() << value;
    return *this;
  }
  LogMessage& operator<<(std::ostream& (*manipulator)(std::ostream&)) {
    stream() << manipulator;
    return *this;
  }
  LogMessage& operator<<(std::ios_base& (*manipulator)(std::ios_base&)) {
    stream() << manipulator;
    return *this;
  }

  std::ostream& stream();

  // Does not return: the process aborts without running the fatal handlers twice.
  [[noreturn]] static void FailWithoutStackTrace();
  // Does not return: _exit(1).
  [[noreturn]] static void FailQuietly();

 protected:
  void Flush();
  void SetFailQuietly();

 private:
  struct LogMessageData;
  int saved_errno_;
  std::unique_ptr<LogMessageData> data_;
};

// A fatal record; with a failure message it reads "Check failed: <message> ...".
class LogMessageFatal : public LogMessage {
 public:
  LogMessageFatal(const char* file, int line);
  LogMessageFatal(const char* file, int line, std::string_view failure_msg);
  [[noreturn]] ~LogMessageFatal();
};

// A fatal record that ends the process with _exit(1), without a stack trace.
class LogMessageQuietlyFatal : public LogMessage {
 public:
  LogMessageQuietlyFatal(const char* file, int line);
  LogMessageQuietlyFatal(const char* file, int line, std::string_view failure_msg);
  [[noreturn]] ~LogMessageQuietlyFatal();
};

// Ends the process for CHECK_NOTNULL: "Check failed: '<expression>' Must be non-null".
[[noreturn]] void DieBecauseNull(const char* file, int line, const char* exprtext);

// Lets the statement macros turn a record expression into void in a conditional.
struct Voidify {
  template <typename T>
  void operator&&(const T&) const&& {}
};

}  // namespace log_internal
}  // namespace core

#endif  // CORE_LOG_INTERNAL_LOG_MESSAGE_H_
