// core::LogEntry: one finished log record as log sinks receive it.
//
// An entry and the texts it views are owned by the record that delivers it and are valid only
// during the sink's Send call; a sink that keeps anything must copy it. Read-only, so one entry
// may be read from several threads.
#ifndef CORE_LOG_LOG_ENTRY_H_
#define CORE_LOG_LOG_ENTRY_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/base/log_severity.h"
#include "core/time/time.h"
#include "core/types/span.h"

namespace core {
namespace log_internal {
class LogMessage;
}  // namespace log_internal

class LogEntry {
 public:
  // The verbosity of a record that is not a verbose one.
  static constexpr int kNoVerbosityLevel = -1;

  LogEntry(const LogEntry&) = delete;
  LogEntry& operator=(const LogEntry&) = delete;

  // The source file as the statement named it, and its part behind the last '/'.
  std::string_view source_filename() const { return full_filename_; }
  std::string_view source_basename() const { return base_filename_; }
  int source_line() const { return line_; }
  // Whether the text begins with the line prefix.
  bool prefix() const { return prefix_; }
  LogSeverity log_severity() const { return severity_; }
  int verbosity() const { return verbose_level_; }
  Time timestamp() const { return timestamp_; }
  int32_t tid() const { return tid_; }

  // The formatted texts: with or without the prefix, with or without the final newline.
  std::string_view text_message_with_prefix_and_newline() const {
    return std::string_view(text_with_prefix_and_newline_.data(),
                            text_with_prefix_and_newline_.empty()
                                ? 0
                                : text_with_prefix_and_newline_.size() - 1);
  }
  std::string_view text_message_with_prefix() const {
    std::string_view text = text_message_with_prefix_and_newline();
    if (!text.empty()) text.remove_suffix(1);
    return text;
  }
  std::string_view text_message_with_newline() const {
    std::string_view text = text_message_with_prefix_and_newline();
    text.remove_prefix(prefix_len_);
    return text;
  }
  std::string_view text_message() const {
    std::string_view text = text_message_with_prefix();
    text.remove_prefix(prefix_len_);
    return text;
  }
  // The text with prefix and newline, NUL-terminated.
  const char* text_message_with_prefix_and_newline_c_str() const {
    return text_with_prefix_and_newline_.data();
  }

  // The streamed values in their encoded form.
  std::string_view encoded_message() const {
    return std::string_view(encoding_.data(), encoding_.size());
  }

  // Empty, except during the second delivery of a fatal record, when it holds the stack trace.
  std::string_view stacktrace() const { return stacktrace_; }

 private:
  LogEntry() = default;

  std::string_view full_filename_;
  std::string_view base_filename_;
  int line_ = 0;
  bool prefix_ = true;
  LogSeverity severity_ = LogSeverity::kInfo;
  int verbose_level_ = kNoVerbosityLevel;
  Time timestamp_;
  int32_t tid_ = 0;
  Span<char> text_with_prefix_and_newline_;
  size_t prefix_len_ = 0;
  Span<char> encoding_;
  std::string stacktrace_;

  friend class log_internal::LogMessage;
};

}  // namespace core

#endif  // CORE_LOG_LOG_ENTRY_H_
