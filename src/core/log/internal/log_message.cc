#include "core/log/internal/log_message.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "core/base/internal/raw_logging.h"
#include "core/base/internal/strerror.h"

namespace core {
namespace log_internal {

struct LogMessage::LogMessageData {
  std::string full_filename;
  int line = 0;
  LogSeverity severity = LogSeverity::kInfo;
  int verbose_level = -1;
  bool fail_quietly = false;
  bool is_perror = false;
  std::ostringstream stream;
};

LogMessage::LogMessage(const char* file, int line, LogSeverity severity)
    : saved_errno_(errno), data_(std::make_unique<LogMessageData>()) {
  data_->full_filename = file != nullptr ? file : "";
  data_->line = line;
  data_->severity = NormalizeLogSeverity(severity);
  data_->stream.setf(std::ios_base::showbase | std::ios_base::boolalpha);
}

LogMessage::~LogMessage() {
  Flush();
  data_.reset();
  errno = saved_errno_;
}

LogMessage& LogMessage::WithVerbosity(int verbose_level) {
  data_->verbose_level = verbose_level == -1 ? -1 : (verbose_level < 0 ? 0 : verbose_level);
  return *this;
}

LogMessage& LogMessage::WithPerror() {
  data_->is_perror = true;
  return *this;
}

LogMessage& LogMessage::AtLocation(std::string_view file, int line) {
  data_->full_filename = std::string(file);
  data_->line = line;
  return *this;
}

std::ostream& LogMessage::stream() {
  // Every value starts on a clean stream, so that one that fails to stream (a null character
  // pointer sets badbit) does not silence the values after it.
  data_->stream.clear();
  return data_->stream;
}

void LogMessage::SetFailQuietly() { data_->fail_quietly = true; }

void LogMessage::Flush() {
  if (data_ == nullptr) return;
  data_->stream.clear();
  if (data_->is_perror) {
    data_->stream << ": " << base_internal::StrError(saved_errno_) << " [" << saved_errno_ << "]";
    data_->is_perror = false;
  }
  const std::string text = data_->stream.str();
  // The line ends with exactly one newline: one that ends the message already serves.
  size_t text_size = text.size();
  if (text_size > 0 && text[text_size - 1] == '\n') --text_size;
  const std::string& file = data_->full_filename;
  const char* base = raw_log_internal::Basename(file.c_str());
  // A fatal record is written as an error line, so that the raw logger does not abort before the
  // record has chosen how to end the process.
  const bool fatal = data_->severity == LogSeverity::kFatal;
  LogSeverity severity = fatal ? LogSeverity::kError : data_->severity;
  raw_log_internal::RawLog(severity, base, data_->line, "%.*s", static_cast<int>(text_size),
                           text.data());
  data_->stream.str(std::string());
  // Every fatal record ends the process once written, whichever class made it.
  if (fatal) {
    if (data_->fail_quietly) FailQuietly();
    FailWithoutStackTrace();
  }
}

void LogMessage::FailWithoutStackTrace() { abort(); }

void LogMessage::FailQuietly() { _exit(1); }

LogMessageFatal::LogMessageFatal(const char* file, int line)
    : LogMessage(file, line, LogSeverity::kFatal) {}

LogMessageFatal::LogMessageFatal(const char* file, int line, std::string_view failure_msg)
    : LogMessage(file, line, LogSeverity::kFatal) {
  *this << "Check failed: " << failure_msg << " ";
}

LogMessageFatal::~LogMessageFatal() {
  Flush();
  FailWithoutStackTrace();
}

LogMessageQuietlyFatal::LogMessageQuietlyFatal(const char* file, int line)
    : LogMessage(file, line, LogSeverity::kFatal) {
  SetFailQuietly();
}

LogMessageQuietlyFatal::LogMessageQuietlyFatal(const char* file, int line,
                                               std::string_view failure_msg)
    : LogMessageQuietlyFatal(file, line) {
  *this << "Check failed: " << failure_msg << " ";
}

LogMessageQuietlyFatal::~LogMessageQuietlyFatal() {
  Flush();
  FailQuietly();
}

void DieBecauseNull(const char* file, int line, const char* exprtext) {
  LogMessageFatal(__FILE__, __LINE__).AtLocation(file, line)
      << std::string("Check failed: '") + exprtext + "' Must be non-null";
}

}  // namespace log_internal
}  // namespace core
