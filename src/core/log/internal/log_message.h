// LogMessage: one log record, made by a logging statement on the stack, filled by streaming values
// into it and flushed by its destructor, which formats one line and hands the finished
// core::LogEntry to the log sinks. A fatal record then ends the process.
//
// Streamed values are encoded into a fixed buffer inside the record (values that no longer fit are
// dropped) and turned into text once, when the record is flushed; records below the minimum log
// level are neither formatted nor delivered. Each thread keeps one data block for its records, so
// a record allocates nothing unless it is nested in another record of the same thread or needs
// storage for more than 16 extra sinks. The record's stream is made only for the first value that
// needs it (a manipulator, a floating-point or pointer value, any other type); C strings before it,
// and integers, characters and booleans before it in the classic global locale, are written
// directly, exactly as the stream would write them. While the program has made no locale, a record
// that needs no stream makes none either: logging at start-up leaves the C++ library's locale
// set-up undone. Records save errno when made and restore it when destroyed, so logging never
// changes errno. One record belongs to one thread.
#ifndef CORE_LOG_INTERNAL_LOG_MESSAGE_H_
#define CORE_LOG_INTERNAL_LOG_MESSAGE_H_

#include <cstddef>
#include <cstring>
#include <memory>
#include <ostream>
#include <streambuf>
#include <string>
#include <string_view>
#include <type_traits>

#include "core/base/log_severity.h"
#include "core/log/log_entry.h"
#include "core/log/log_sink.h"
#include "core/types/span.h"

namespace core {
namespace log_internal {

class LogMessage {
 public:
  // The state of one record; opaque outside the logging library.
  struct LogMessageData;

  // How a string is recorded: a literal, or any other text.
  enum StringType {
    kLiteral = 0,
    kNotLiteral = 1,
  };

  // `file` must outlive the record (a __FILE__ literal); null counts as empty.
  LogMessage(const char* file, int line, LogSeverity severity);
  LogMessage(const LogMessage&) = delete;
  LogMessage& operator=(const LogMessage&) = delete;
  ~LogMessage();

  // Moves the record to another source location (which must outlive the record).
  LogMessage& AtLocation(std::string_view file, int line);
  // The level of a verbose record; -1 marks an ordinary record, other negatives become 0.
  LogMessage& WithVerbosity(int verbose_level);
  // Appends ": <error text> [<errno>]" for the errno saved at construction.
  LogMessage& WithPerror();
  // Sends the record to `sink` too (`also`), or to `sink` only: neither to the global sinks nor to
  // standard error. A null sink is not added.
  LogMessage& OutputToSink(LogSink* sink, bool also);

  LogMessage& operator<<(char v);
  LogMessage& operator<<(unsigned char v);
  LogMessage& operator<<(short v);
  LogMessage& operator<<(unsigned short v);
  LogMessage& operator<<(int v);
  LogMessage& operator<<(unsigned int v);
  LogMessage& operator<<(long v);
  LogMessage& operator<<(unsigned long v);
  LogMessage& operator<<(void* v);
  LogMessage& operator<<(const void* v);
  LogMessage& operator<<(double v);
  LogMessage& operator<<(bool v);
  LogMessage& operator<<(const std::string& v);
  LogMessage& operator<<(std::string_view v);
  // A literal (or any character array): its text up to the first NUL.
  template <size_t N>
  LogMessage& operator<<(const char (&buf)[N]) {
    CopyToEncodedBuffer(std::string_view(buf, strnlen(buf, N)), kLiteral);
    return *this;
  }
  // Manipulators change the record's stream for every later value of the record.
  LogMessage& operator<<(std::ostream& (*manipulator)(std::ostream&));
  LogMessage& operator<<(std::ios_base& (*manipulator)(std::ios_base&));
  // Any other type, through its stream operator; a C string as that operator writes it.
  template <typename T>
  LogMessage& operator<<(const T& v) {
    if constexpr (std::is_same_v<T, const char*> || std::is_same_v<T, char*>) {
      CopyCString(v);
    } else {
      OstreamView view(*data_);
      view.stream() << v;
    }
    return *this;
  }

  // Appends one string value.
  void CopyToEncodedBuffer(std::string_view text, StringType type);
  // Appends `text` as the record's stream would have written it.
  void CopyStreamedText(std::string_view text);
  // Appends a C string as the record's stream would have written it (null: nothing).
  void CopyCString(const char* text);

  // Does not return: asks the crash handler to skip its stack dump, then aborts.
  [[noreturn]] static void FailWithoutStackTrace();
  // Does not return: _exit(1).
  [[noreturn]] static void FailQuietly();

 protected:
  // Formats and delivers the record; a fatal record ends the process here.
  void Flush();
  void SetFailQuietly();

 private:
  // Streams into the encoded buffer: reserves the headers of one value, lets the stream write
  // behind them (output past the buffer's end is dropped) and fills in the lengths when destroyed.
  class OstreamView final : public std::streambuf {
   public:
    explicit OstreamView(LogMessageData& message_data);
    OstreamView(const OstreamView&) = delete;
    OstreamView& operator=(const OstreamView&) = delete;
    ~OstreamView() override;
    std::ostream& stream();

   private:
    LogMessageData& data_;
    Span<char> encoded_remaining_copy_;
    Span<char> message_start_;
    Span<char> string_start_;
  };

  // Returns a thread's data block to its cache, or frees it.
  struct DataRelease {
    void operator()(LogMessageData* data) const;
  };

  // Whether a value may skip the stream: no stream made yet, in the classic global locale.
  bool CanSkipStream();
  template <typename T>
  void CopyInteger(T v);

  void LogBacktraceIfNeeded();
  void FinalizeEncodingAndFormat();
  void SendToLog();
  void PrepareToDie();

  int saved_errno_;
  std::unique_ptr<LogMessageData, DataRelease> data_;
};

// A fatal record; with a failure message it reads "Check failed: <message> ...".
class LogMessageFatal : public LogMessage {
 public:
  LogMessageFatal(const char* file, int line);
  LogMessageFatal(const char* file, int line, std::string_view failure_msg);
  [[noreturn]] ~LogMessageFatal();
};

// A fatal record that ends the process with _exit(1): one delivery, no stack trace, no fatal
// notifications.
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
