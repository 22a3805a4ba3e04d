#include "base/logging.h"

#include <atomic>
#include <string>

#include "base/commandlineflags.h"
#include "base/internal/startup_hooks.h"
#include "base/log_file.h"
#include "base/log_file_sink.h"
#include "core/base/internal/raw_logging.h"
#include "core/flags/flag.h"
#include "core/log/globals.h"
#include "core/log/initialize.h"
#include "core/log/internal/log_sink_set.h"
#include "core/log/log.h"
#include "core/log/log_sink.h"
#include "core/synchronization/mutex.h"

CORE_FLAG(bool, status_messages_to_status_file, false,
          "When StatusMessage is called, echo status to ./STATUS for tesk to see.");
CORE_DECLARE_FLAG(int, stderrthreshold);

namespace {
// The longest text that a usage error leaves in the status file.
constexpr size_t kStatusMessageMax = 255;
}  // namespace

namespace base_logging {
namespace {

std::atomic<bool> logging_flags_parsed{false};

// Counts records and bytes per severity; nothing in this program reads the counts but tests.
// Every record passes through here, on any thread and in a child forked while other threads
// log, so the counts are atomic rather than under a lock that a fork could leave held.
class MessageCounterSink final : public core::LogSink {
 public:
  void Send(const core::LogEntry& entry) override {
    const int index = logging_internal::SeverityIndex(static_cast<int>(entry.log_severity()));
    records_[index].fetch_add(1, std::memory_order_relaxed);
    bytes_[index].fetch_add(
        static_cast<int64_t>(entry.text_message_with_prefix_and_newline().size()),
        std::memory_order_relaxed);
  }

  MessageCounts Get() const {
    MessageCounts counts;
    for (int i = 0; i < kSeverities; ++i) {
      counts.records[i] = records_[i].load(std::memory_order_relaxed);
      counts.bytes[i] = bytes_[i].load(std::memory_order_relaxed);
    }
    return counts;
  }

 private:
  static constexpr int kSeverities = 4;
  static_assert(sizeof(MessageCounts::records) / sizeof(int64_t) == kSeverities);
  std::atomic<int64_t> records_[kSeverities] = {};
  std::atomic<int64_t> bytes_[kSeverities] = {};
};

MessageCounterSink* message_counter = nullptr;  // created once, never freed

// What the remote debug logging initialiser would set up; nothing in this program.
FinishingAction InitializeRemoteDebugLogging() { return nullptr; }

}  // namespace

namespace logging_internal {

void SetLoggingFlagsParsed() { logging_flags_parsed.store(true, std::memory_order_release); }
bool LoggingFlagsParsed() { return logging_flags_parsed.load(std::memory_order_acquire); }

}  // namespace logging_internal

FinishingAction Initialize() {
  RAW_CHECK(logging_internal::LoggingFlagsParsed(),
            "base_logging::Initialize() must be called after flag parsing");
  base::internal::SetProfilingDirectories(logging_internal::LoggingDirectories());
  const FinishingAction finish = InitializeRemoteDebugLogging();
  InitializeLogFileSinks();
  if ((base::WasPresentOnCommandLine("logtostderr") ||
       base::WasPresentOnCommandLine("alsologtostderr")) &&
      base::WasPresentOnCommandLine("stderrthreshold")) {
    core::SetStderrThreshold(static_cast<core::LogSeverity>(core::GetFlag(FLAGS_stderrthreshold)));
  }
  core::InitializeLog();
  if (message_counter == nullptr) {
    message_counter = new MessageCounterSink;
    core::log_internal::AddLogSink(message_counter);
  }
  return finish;
}

MessageCounts GetMessageCounts() {
  return message_counter == nullptr ? MessageCounts() : message_counter->Get();
}

}  // namespace base_logging

void WorkQueueStatusMessage(std::string_view text) {
  if (!base::CreateTaskStatusFile(text, false)) {
    PLOG(WARNING) << "Couldn't write status file, msg: " << text;
  }
}

extern "C" void CoreInternalReportFatalUsageError(std::string_view message) {
  std::string text = "ERROR: ";
  text.append(message);
  if (text.size() > kStatusMessageMax) text.resize(kStatusMessageMax);
  WorkQueueStatusMessage(text);
}
