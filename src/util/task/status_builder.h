// util::StatusBuilder: the value that error-return code builds from a failed status. It remembers
// the call site, collects streamed text, and when converted back to core::Status joins that text
// to the message, optionally logs the status (always, verbosely, every N-th time or at most once
// per period at the call site) and adds the call site to the status's source locations.
//
// A builder made from OK holds nothing, ignores streamed text, converts to OK and allocates
// nothing. A builder belongs to one thread and is converted once; the per-site rate-limit tables
// are process-wide, each under its own mutex, and grow by one entry per call site (sites are told
// apart by the address of their file name).
#ifndef UTIL_TASK_STATUS_BUILDER_H_
#define UTIL_TASK_STATUS_BUILDER_H_

#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "core/base/log_severity.h"
#include "core/log/log_sink.h"
#include "core/status/status.h"
#include "core/time/duration.h"
#include "core/types/source_location.h"
#include "util/strings/ostringstream.h"

namespace util {

namespace status_internal {
using Stream = strings::OStringStream;
}  // namespace status_internal

class StatusBuilder {
 public:
  enum class MessageJoinStyle : int { kAnnotate = 0, kAppend = 1, kPrepend = 2 };

  explicit StatusBuilder(core::Status&& status,
                         core::SourceLocation location = core::SourceLocation::current());
  StatusBuilder(const StatusBuilder& other);
  StatusBuilder& operator=(const StatusBuilder& other) = delete;
  ~StatusBuilder();

  // Appends the value's stream text to the message-to-be (ignored for OK).
  template <typename T>
  StatusBuilder& operator<<(const T& value) & {
    if (rep_ == nullptr) return *this;
    rep_->InitStream();
    *rep_->stream << value;
    return *this;
  }
  template <typename T>
  StatusBuilder&& operator<<(const T& value) && {
    return std::move(*this << value);
  }

  // Logging on conversion. Severities are normalised (below INFO: INFO; above FATAL: ERROR);
  // FATAL ends the process.
  StatusBuilder& Log(core::LogSeverity severity) &;
  // Verbose record at INFO when the call site's file is enabled at `verbose_level`.
  StatusBuilder& VLog(int verbose_level) &;
  // The 1st, N+1st, 2N+1st ... conversion at the call site logs (n at least 1).
  StatusBuilder& LogEveryN(core::LogSeverity severity, int n) &;
  // The first conversion at the call site logs, then at most one per `period`.
  StatusBuilder& LogEvery(core::LogSeverity severity, core::Duration period) &;
  // Appends the current stack trace to the logged record.
  StatusBuilder& LogWithStackTrace() &;
  // Sends the record to `sink` (not owned) too, or to it alone when `also_send_to_log` is false.
  StatusBuilder& ToSink(core::LogSink* sink, bool also_send_to_log) &;
  // How streamed text joins the message: "<message>; <text>" (default), appended or prepended.
  StatusBuilder& SetJoinStyle(MessageJoinStyle style) &;

  StatusBuilder&& Log(core::LogSeverity severity) && { return std::move(Log(severity)); }
  StatusBuilder&& VLog(int verbose_level) && { return std::move(VLog(verbose_level)); }
  StatusBuilder&& LogEveryN(core::LogSeverity severity, int n) && {
    return std::move(LogEveryN(severity, n));
  }
  StatusBuilder&& LogEvery(core::LogSeverity severity, core::Duration period) && {
    return std::move(LogEvery(severity, period));
  }
  StatusBuilder&& LogWithStackTrace() && { return std::move(LogWithStackTrace()); }
  StatusBuilder&& ToSink(core::LogSink* sink, bool also_send_to_log) && {
    return std::move(ToSink(sink, also_send_to_log));
  }
  StatusBuilder&& SetJoinStyle(MessageJoinStyle style) && { return std::move(SetJoinStyle(style)); }

  // The final status; the builder holds nothing afterwards.
  operator core::Status() &&;  // NOLINT: implicit by design
  // Converts a copy, leaving this builder as it was.
  operator core::Status() const&;  // NOLINT

 private:
  enum class LoggingMode : int {
    kNoLogging = 0,
    kLogAlways = 1,
    kLogVerbose = 2,
    kLogEveryN = 3,
    kLogEveryPeriod = 4,
  };

  struct Rep {
    explicit Rep(core::Status&& s) : status(std::move(s)) {}
    Rep(const Rep& other);
    Rep& operator=(const Rep&) = delete;
    void InitStream() {
      if (!stream.has_value()) stream.emplace(&stream_message);
    }

    core::Status status;
    LoggingMode logging_mode = LoggingMode::kNoLogging;
    core::LogSeverity severity = core::LogSeverity::kInfo;
    int verbose_level = 0;
    int n = 1;
    core::Duration period;
    std::string stream_message;
    std::optional<status_internal::Stream> stream;
    core::LogSink* sink = nullptr;
    MessageJoinStyle message_join_style = MessageJoinStyle::kAnnotate;
    bool should_log_stack_trace = false;
    bool also_send_to_log = true;
  };

  core::Status CreateStatusAndConditionallyLog() &&;
  void ConditionallyLog(const core::Status& status) const;
  static core::Status JoinMessageToStatus(core::Status status, std::string_view message,
                                          MessageJoinStyle style);

  core::SourceLocation location_;
  std::unique_ptr<Rep> rep_;
};

}  // namespace util

#endif  // UTIL_TASK_STATUS_BUILDER_H_
