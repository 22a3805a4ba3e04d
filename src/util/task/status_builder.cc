/*
 * Turns a failed status and its streamed text into a final core::Status, logging it on the way if
 * asked. The setters record their choices in rep_, and conversion acts on them in a fixed order:
 * join the text, log the joined status, add the call site, drop rep_. Rate limits have to outlast
 * single builders, so they live in static tables inside ConditionallyLog, keyed by call site.
 */
#include "util/task/status_builder.h"

#include <cstdint>
#include <map>

#include "core/debugging/stacktrace.h"
#include "core/debugging/symbolize.h"
#include "core/log/internal/log_message.h"
#include "core/log/internal/vlog_site.h"
#include "core/strings/str_format.h"
#include "core/synchronization/mutex.h"
#include "core/time/clock.h"
#include "util/task/status.h"

namespace util {
namespace {

using SiteKey = std::pair<const char*, uint32_t>;

constexpr int kMaxStackFrames = 64;
constexpr int kSymbolBytes = 1024;

// The caller's stack, one frame a line under a "Stack trace:" heading.
std::string CurrentStackTrace() {
  void* frames[kMaxStackFrames];
  // Skipping one frame leaves this function out, so the trace starts at its caller.
  const int depth = core::GetStackTrace(frames, kMaxStackFrames, 1);
  std::string text = "Stack trace:\n";
  char symbol[kSymbolBytes];
  for (int i = 0; i < depth; ++i) {
    const char* name = core::Symbolize(frames[i], symbol, sizeof(symbol)) ? symbol : "(unknown)";
    text += core::StrFormat("    @ %p  %s\n", frames[i], name);
  }
  return text;
}

}  // namespace

StatusBuilder::Rep::Rep(const Rep& other)
    : status(other.status),
      logging_mode(other.logging_mode),
      severity(other.severity),
      verbose_level(other.verbose_level),
      n(other.n),
      period(other.period),
      stream_message(other.stream_message),
      sink(other.sink),
      message_join_style(other.message_join_style),
      should_log_stack_trace(other.should_log_stack_trace),
      also_send_to_log(other.also_send_to_log) {
  // The copied text is already in this Rep's stream_message. A new stream must be bound to that
  // string, since the other stream writes into the other Rep. Format settings such as std::hex do
  // not carry over.
  if (other.stream.has_value()) InitStream();
}

StatusBuilder::StatusBuilder(core::Status&& status, core::SourceLocation location)
    : location_(location) {
  // A null rep_ stands for OK throughout the class, so each method tests it before use.
  if (!status.ok()) rep_ = std::make_unique<Rep>(std::move(status));
}

// Copies are deep. Declaring this constructor also suppresses the implicit move constructor, so
// moving a builder copies its Rep as well.
StatusBuilder::StatusBuilder(const StatusBuilder& other) : location_(other.location_) {
  if (other.rep_ != nullptr) rep_ = std::make_unique<Rep>(*other.rep_);
}

StatusBuilder::~StatusBuilder() = default;

// The four logging setters share logging_mode, so the last one called wins.
StatusBuilder& StatusBuilder::Log(core::LogSeverity severity) & {
  if (rep_ == nullptr) return *this;
  rep_->logging_mode = LoggingMode::kLogAlways;
  rep_->severity = severity;
  return *this;
}

StatusBuilder& StatusBuilder::VLog(int verbose_level) & {
  if (rep_ == nullptr) return *this;
  rep_->logging_mode = LoggingMode::kLogVerbose;
  rep_->severity = core::LogSeverity::kInfo;
  rep_->verbose_level = verbose_level;
  return *this;
}

StatusBuilder& StatusBuilder::LogEveryN(core::LogSeverity severity, int n) & {
  if (rep_ == nullptr) return *this;
  rep_->logging_mode = LoggingMode::kLogEveryN;
  rep_->severity = severity;
  // Keeps the modulus in ConditionallyLog valid: 0 would divide by zero, and -1 cast to uint32_t
  // would become 4294967295.
  rep_->n = n < 1 ? 1 : n;
  return *this;
}

StatusBuilder& StatusBuilder::LogEvery(core::LogSeverity severity, core::Duration period) & {
  if (rep_ == nullptr) return *this;
  rep_->logging_mode = LoggingMode::kLogEveryPeriod;
  rep_->severity = severity;
  rep_->period = period;
  return *this;
}

StatusBuilder& StatusBuilder::LogWithStackTrace() & {
  if (rep_ != nullptr) rep_->should_log_stack_trace = true;
  return *this;
}

// Only stores the pointer, so the sink must still be alive at conversion. Without one of the
// logging setters nothing is sent to it.
StatusBuilder& StatusBuilder::ToSink(core::LogSink* sink, bool also_send_to_log) & {
  if (rep_ == nullptr) return *this;
  rep_->sink = sink;
  rep_->also_send_to_log = also_send_to_log;
  return *this;
}

StatusBuilder& StatusBuilder::SetJoinStyle(MessageJoinStyle style) & {
  if (rep_ != nullptr) rep_->message_join_style = style;
  return *this;
}

StatusBuilder::operator core::Status() && {
  if (rep_ == nullptr) return core::Status();
  return std::move(*this).CreateStatusAndConditionallyLog();
}

// Each conversion of an lvalue logs again and advances the site's rate limit, because the copy
// runs the full rvalue path.
StatusBuilder::operator core::Status() const& {
  if (rep_ == nullptr) return core::Status();
  return core::Status(StatusBuilder(*this));
}

core::Status StatusBuilder::CreateStatusAndConditionallyLog() && {
  core::Status joined = JoinMessageToStatus(std::move(rep_->status), rep_->stream_message,
                                            rep_->message_join_style);
  // Must run while rep_ is still set. The call site is added afterwards, so the logged text lacks
  // it; the record carries it as its own file and line instead.
  ConditionallyLog(joined);
  joined.AddSourceLocation(location_);
  rep_.reset();
  return joined;
}

core::Status StatusBuilder::JoinMessageToStatus(core::Status status, std::string_view message,
                                                MessageJoinStyle style) {
  if (message.empty()) return status;
  switch (style) {
    case MessageJoinStyle::kAnnotate:
      return Annotate(status, message);
    case MessageJoinStyle::kAppend:
    case MessageJoinStyle::kPrepend: {
      std::string joined = style == MessageJoinStyle::kAppend
                               ? std::string(status.message()).append(message)
                               : std::string(message).append(status.message());
      core::Status result = SetMessage(status, joined);
      // A status in an error space may hold a canonical code that differs from its space's own
      // mapping; passing the old code carries it over to the new message.
      SetCanonicalCode(status.code(), &result);
      return result;
    }
  }
  // Reached only when style holds a value outside the enum; the streamed text is then dropped.
  return status;
}

void StatusBuilder::ConditionallyLog(const core::Status& status) const {
  const Rep& rep = *rep_;
  // Two builders on the same line of a file share a key, and so share one count or one period.
  const SiteKey key(location_.file_name(), location_.line());
  switch (rep.logging_mode) {
    case LoggingMode::kNoLogging:
      return;
    case LoggingMode::kLogEveryPeriod: {
      static core::Mutex mu;
      static auto* log_every_sites = new std::map<SiteKey, core::Time>;
      const core::Time now = core::Now();
      core::MutexLock lock(&mu);
      // A new site starts at the Unix epoch, so its first conversion is due. With a 10 s period, a
      // record at t=100 sets next to 110: a conversion at 105 returns without moving next, and one
      // at 110 logs.
      core::Time& next = log_every_sites->try_emplace(key, core::UnixEpoch()).first->second;
      if (now < next) return;
      next = now + rep.period;
      break;
    }
    case LoggingMode::kLogEveryN: {
      static core::Mutex mu;
      static auto* log_every_n_sites = new std::map<SiteKey, uint32_t>;
      uint32_t count;
      {
        core::MutexLock lock(&mu);
        // The count before the increment is used, so with n = 3 the counts 0, 3 and 6 log. It
        // wraps to 0 after 2^32 conversions, which shifts the spacing once unless n divides 2^32.
        count = (*log_every_n_sites)[key]++;
      }
      if (count % static_cast<uint32_t>(rep.n) != 0) return;
      break;
    }
    case LoggingMode::kLogVerbose: {
      static core::Mutex mu;
      static auto* vlog_sites = new std::map<const char*, core::VLogSite*>;
      core::VLogSite* site;
      {
        core::MutexLock lock(&mu);
        // Keyed by file name alone, so all lines of a file share one VLogSite.
        core::VLogSite*& entry = (*vlog_sites)[location_.file_name()];
        if (entry == nullptr) entry = new core::VLogSite(location_.file_name());
        // Copying the pointer out lets IsEnabled run without the lock; entries are never deleted,
        // so it stays valid.
        site = entry;
      }
      if (!site->IsEnabled(rep.verbose_level)) return;
      break;
    }
    case LoggingMode::kLogAlways:
      break;
  }
  const core::LogSeverity severity = rep.logging_mode == LoggingMode::kLogVerbose
                                         ? core::LogSeverity::kInfo
                                         : core::NormalizeLogSeverity(rep.severity);
  std::string text = status.ToString();
  // The stack is taken here, at conversion, not where LogWithStackTrace was called.
  if (rep.should_log_stack_trace) text.append("\n").append(CurrentStackTrace());
  core::log_internal::LogMessage message(location_.file_name(), static_cast<int>(location_.line()),
                                         severity);
  if (rep.logging_mode == LoggingMode::kLogVerbose) message.WithVerbosity(rep.verbose_level);
  // Without a sink, also_send_to_log has no effect.
  if (rep.sink != nullptr) message.OutputToSink(rep.sink, rep.also_send_to_log);
  message << text;
}

}  // namespace util
