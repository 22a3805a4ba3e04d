#include "core/log/internal/log_message.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>

#include "core/base/internal/raw_logging.h"
#include "core/base/internal/strerror.h"
#include "core/base/internal/sysinfo.h"
#include "core/container/inlined_vector.h"
#include "core/debugging/internal/examine_stack.h"
#include "core/log/globals.h"
#include "core/log/internal/globals.h"
#include "core/log/internal/log_format.h"
#include "core/log/internal/log_sink_set.h"
#include "core/log/internal/proto.h"
#include "core/log/internal/runtime_hooks.h"
#include "core/time/clock.h"

namespace core {
namespace log_internal {

// Defined with the log flags. Every program that logs links them, so that their defaults and
// environment fallbacks apply.
extern const char kLogFlagsAnchor;

namespace {

__attribute__((used)) const char* const log_flags_anchor = &kLogFlagsAnchor;

// Field numbers of the encoded values: each value is one field kValue holding one field kString
// (formatted text or a non-literal string) or kLiteral.
constexpr uint64_t kValue = 7;
constexpr uint64_t kString = 1;
constexpr uint64_t kLiteralString = 6;

constexpr size_t kBufferSize = 15000;

// Some fatal record has been flushed already.
std::atomic<bool> seen_fatal{false};

using StreamManipulator = std::ostream& (*)(std::ostream&);
using FormatManipulator = std::ios_base& (*)(std::ios_base&);

std::string_view Basename(std::string_view path) {
  const size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// Copies as much of `text` as fits; false when it did not fit whole.
bool AppendFitting(std::string_view text, Span<char>& buf) {
  const size_t n = std::min(text.size(), buf.size());
  if (n > 0) memcpy(buf.data(), text.data(), n);
  buf.remove_prefix(n);
  return n == text.size();
}

void WriteToStream(const char* line, void* stream) {
  *static_cast<std::ostream*>(stream) << line;
}

void WriteToString(const char* line, void* str) { static_cast<std::string*>(str)->append(line); }

}  // namespace

struct LogMessage::LogMessageData {
  LogMessageData(const char* file, int line, LogSeverity severity, Time timestamp);
  LogMessageData(const LogMessageData&) = delete;
  LogMessageData& operator=(const LogMessageData&) = delete;

  LogEntry entry;
  bool first_fatal = false;
  bool fail_quietly = false;
  bool is_perror = false;
  InlinedVector<LogSink*, 16> extra_sinks;
  bool extra_sinks_only = false;
  // The stream of every value; it has no buffer of its own, an OstreamView lends it one.
  std::ostream manipulated;
  char encoded_buf[kBufferSize];
  // The unwritten tail of encoded_buf; a length of 0 ends the encoding of this record.
  Span<char> encoded_remaining;
  char string_buf[kBufferSize];
};

LogMessage::LogMessageData::LogMessageData(const char* file, int line, LogSeverity severity,
                                           Time timestamp)
    : manipulated(nullptr), encoded_remaining(encoded_buf, kBufferSize) {
  const std::string_view full = file != nullptr ? std::string_view(file) : std::string_view();
  entry.full_filename_ = full;
  entry.base_filename_ = Basename(full);
  entry.line_ = line;
  entry.prefix_ = ShouldPrependLogPrefix();
  entry.severity_ = NormalizeLogSeverity(severity);
  entry.verbose_level_ = LogEntry::kNoVerbosityLevel;
  entry.timestamp_ = timestamp;
  entry.tid_ = static_cast<int32_t>(base_internal::GetCachedTID());
  manipulated.setf(std::ios_base::showbase | std::ios_base::boolalpha);
}

LogMessage::LogMessage(const char* file, int line, LogSeverity severity) : saved_errno_(errno) {
  data_ = std::make_unique<LogMessageData>(file, line, severity, Now());
  LogBacktraceIfNeeded();
}

LogMessage::~LogMessage() {
  Flush();
  data_.reset();
  errno = saved_errno_;
}

LogMessage& LogMessage::AtLocation(std::string_view file, int line) {
  data_->entry.full_filename_ = file;
  data_->entry.base_filename_ = Basename(file);
  data_->entry.line_ = line;
  LogBacktraceIfNeeded();
  return *this;
}

LogMessage& LogMessage::WithVerbosity(int verbose_level) {
  data_->entry.verbose_level_ =
      verbose_level == LogEntry::kNoVerbosityLevel ? verbose_level : std::max(0, verbose_level);
  return *this;
}

LogMessage& LogMessage::WithPerror() {
  data_->is_perror = true;
  return *this;
}

LogMessage& LogMessage::OutputToSink(LogSink* sink, bool also) {
  if (!also) {
    data_->extra_sinks = InlinedVector<LogSink*, 16>();
    data_->extra_sinks_only = true;
  }
  if (sink != nullptr) data_->extra_sinks.push_back(sink);
  return *this;
}

#define CORE_LOG_INTERNAL_STREAMED(Type)         \
  LogMessage& LogMessage::operator<<(Type v) {   \
    OstreamView view(*data_);                    \
    view.stream() << v;                          \
    return *this;                                \
  }
CORE_LOG_INTERNAL_STREAMED(char)
CORE_LOG_INTERNAL_STREAMED(unsigned char)
CORE_LOG_INTERNAL_STREAMED(short)
CORE_LOG_INTERNAL_STREAMED(unsigned short)
CORE_LOG_INTERNAL_STREAMED(int)
CORE_LOG_INTERNAL_STREAMED(unsigned int)
CORE_LOG_INTERNAL_STREAMED(long)
CORE_LOG_INTERNAL_STREAMED(unsigned long)
CORE_LOG_INTERNAL_STREAMED(void*)
CORE_LOG_INTERNAL_STREAMED(const void*)
CORE_LOG_INTERNAL_STREAMED(double)
CORE_LOG_INTERNAL_STREAMED(bool)
CORE_LOG_INTERNAL_STREAMED(StreamManipulator)
CORE_LOG_INTERNAL_STREAMED(FormatManipulator)
#undef CORE_LOG_INTERNAL_STREAMED

LogMessage& LogMessage::operator<<(const std::string& v) {
  CopyToEncodedBuffer(v, kNotLiteral);
  return *this;
}

LogMessage& LogMessage::operator<<(std::string_view v) {
  CopyToEncodedBuffer(v, kNotLiteral);
  return *this;
}

void LogMessage::CopyToEncodedBuffer(std::string_view text, StringType type) {
  Span<char> encoded_remaining_copy = data_->encoded_remaining;
  const Span<char> start =
      EncodeMessageStart(kValue, text.size() + 20, &encoded_remaining_copy);
  if (EncodeBytesTruncate(type == kLiteral ? kLiteralString : kString, text,
                          &encoded_remaining_copy)) {
    EncodeMessageLength(start, &encoded_remaining_copy);
    data_->encoded_remaining = encoded_remaining_copy;
  } else {
    // Nothing more fits: later values of this record are dropped.
    data_->encoded_remaining.remove_suffix(data_->encoded_remaining.size());
  }
}

void LogMessage::FailWithoutStackTrace() {
  SetSuppressSigabortTrace(true);
  abort();
}

void LogMessage::FailQuietly() { _exit(1); }

void LogMessage::SetFailQuietly() { data_->fail_quietly = true; }

void LogMessage::LogBacktraceIfNeeded() {
  if (!IsInitialized()) return;
  if (!ShouldLogBacktraceAt(data_->entry.base_filename_, data_->entry.line_)) return;
  OstreamView view(*data_);
  view.stream() << " (stacktrace:\n";
  debugging_internal::DumpStackTrace(1, MaxFramesInLogStackTrace(),
                                     ShouldSymbolizeLogStackTrace(), WriteToStream,
                                     &view.stream());
  view.stream() << ") ";
}

void LogMessage::Flush() {
  if (data_->entry.severity_ < MinLogLevel()) return;
  if (data_->is_perror) {
    CopyToEncodedBuffer(": ", kLiteral);
    CopyToEncodedBuffer(base_internal::StrError(saved_errno_), kNotLiteral);
    CopyToEncodedBuffer(" [", kLiteral);
    *this << saved_errno_;
    CopyToEncodedBuffer("]", kLiteral);
  }
  if (data_->entry.severity_ == LogSeverity::kFatal && ExitOnDFatal()) {
    bool expected = false;
    if (seen_fatal.compare_exchange_strong(expected, true, std::memory_order_relaxed)) {
      data_->first_fatal = true;
    }
  }
  FinalizeEncodingAndFormat();
  data_->entry.encoding_ = Span<char>(
      data_->encoded_buf, static_cast<size_t>(data_->encoded_remaining.data() - data_->encoded_buf));
  SendToLog();
}

void LogMessage::FinalizeEncodingAndFormat() {
  LogMessageData& data = *data_;
  LogEntry& entry = data.entry;
  Span<const char> encoded(data.encoded_buf,
                           static_cast<size_t>(data.encoded_remaining.data() - data.encoded_buf));
  // Two bytes are kept for the newline and the NUL.
  Span<char> string_remaining(data.string_buf, kBufferSize - 2);
  if (entry.prefix_) {
    entry.prefix_len_ = FormatLogPrefix(
        entry.severity_, entry.timestamp_, entry.tid_, entry.base_filename_, entry.line_,
        ThreadIsLoggingToLogSink() ? PrefixFormat::kRaw : PrefixFormat::kNotRaw,
        string_remaining);
  } else {
    entry.prefix_len_ = 0;
  }
  ProtoField field;
  while (field.DecodeFrom(&encoded) && field.tag() == kValue) {
    if (field.type() != WireType::kLengthDelimited) continue;
    if (string_remaining.size() < 2) break;
    Span<const char> value_fields(field.bytes().data(), field.bytes().size());
    ProtoField value;
    bool truncated = false;
    while (value.DecodeFrom(&value_fields)) {
      if ((value.tag() == kString || value.tag() == kLiteralString) &&
          value.type() == WireType::kLengthDelimited &&
          !AppendFitting(value.bytes(), string_remaining)) {
        truncated = true;
        break;
      }
    }
    if (truncated) break;
  }
  size_t n = static_cast<size_t>(string_remaining.data() - data.string_buf);
  if (n == 0) {
    data.string_buf[n++] = '\n';
  } else if (data.string_buf[n - 1] != '\n') {
    data.string_buf[n++] = '\n';
  }
  data.string_buf[n] = '\0';
  entry.text_with_prefix_and_newline_ = Span<char>(data.string_buf, std::min(n + 1, kBufferSize));
}

void LogMessage::SendToLog() {
  const bool dies = data_->entry.severity_ == LogSeverity::kFatal && ExitOnDFatal();
  if (dies) PrepareToDie();
  LogToSinks(data_->entry, Span<LogSink*>(data_->extra_sinks.data(), data_->extra_sinks.size()),
             data_->extra_sinks_only);
  if (dies) {
    FlushLogSinks();
    if (data_->fail_quietly) FailQuietly();
    FailWithoutStackTrace();
  }
}

void LogMessage::PrepareToDie() {
  if (data_->first_fatal) CoreInternalOnFatalLogMessage(data_->entry);
  if (data_->fail_quietly) return;
  // The first delivery writes the message; the second one below carries the stack.
  LogToSinks(data_->entry, Span<LogSink*>(data_->extra_sinks.data(), data_->extra_sinks.size()),
             data_->extra_sinks_only);
  data_->entry.stacktrace_ = "*** Check failure stack trace: ***\n";
  debugging_internal::DumpStackTrace(0, MaxFramesInLogStackTrace(),
                                     ShouldSymbolizeLogStackTrace(), WriteToString,
                                     &data_->entry.stacktrace_);
}

LogMessage::OstreamView::OstreamView(LogMessageData& message_data)
    : data_(message_data), encoded_remaining_copy_(message_data.encoded_remaining) {
  message_start_ =
      EncodeMessageStart(kValue, encoded_remaining_copy_.size(), &encoded_remaining_copy_);
  string_start_ =
      EncodeMessageStart(kString, encoded_remaining_copy_.size(), &encoded_remaining_copy_);
  setp(encoded_remaining_copy_.data(),
       encoded_remaining_copy_.data() + encoded_remaining_copy_.size());
  data_.manipulated.rdbuf(this);
  data_.manipulated.clear();
}

LogMessage::OstreamView::~OstreamView() {
  data_.manipulated.rdbuf(nullptr);
  data_.manipulated.clear();
  if (string_start_.empty()) {
    // The headers did not fit: nothing more is encoded for this record.
    data_.encoded_remaining.remove_suffix(data_.encoded_remaining.size());
    return;
  }
  const size_t written = static_cast<size_t>(pptr() - pbase());
  if (written == 0) return;
  encoded_remaining_copy_.remove_prefix(written);
  EncodeMessageLength(string_start_, &encoded_remaining_copy_);
  EncodeMessageLength(message_start_, &encoded_remaining_copy_);
  data_.encoded_remaining = encoded_remaining_copy_;
}

std::ostream& LogMessage::OstreamView::stream() { return data_.manipulated; }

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
  __builtin_unreachable();
}

}  // namespace log_internal
}  // namespace core

