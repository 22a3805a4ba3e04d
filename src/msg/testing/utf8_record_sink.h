// Test helper: collects the invalid-UTF-8 records (those written by wire_format_lite.cc) while it
// is alive. It registers itself as a log sink and sets the file's verbose level; both are undone
// when it is destroyed, also when a failed REQUIRE leaves the test case early. Construction opens
// the records' rate limit, so that what earlier tests logged does not change what is collected.
#ifndef MSG_TESTING_UTF8_RECORD_SINK_H_
#define MSG_TESTING_UTF8_RECORD_SINK_H_

#include <string>
#include <utility>
#include <vector>

#include "core/log/internal/log_sink_set.h"
#include "core/log/internal/vlog_config.h"
#include "core/log/log_entry.h"
#include "core/log/log_sink.h"
#include "core/synchronization/mutex.h"
#include "msg/internal/wire_format_lite.h"

namespace msg {
namespace testing_util {

class Utf8RecordSink : public core::LogSink {
 public:
  // `verbose_level` is the level for wire_format_lite.cc while the sink lives (0: the default).
  explicit Utf8RecordSink(int verbose_level = 0) : registration_(this) {
    internal::ResetUTF8ErrorLogLimitForTesting();
    SetVerboseLevel(verbose_level);
  }
  ~Utf8RecordSink() override { core::log_internal::GetVLogManager().UpdateVModule(""); }

  // Changes the file's verbose level.
  static void SetVerboseLevel(int level) {
    core::log_internal::GetVLogManager().UpdateVModule(
        level == 0 ? std::string() : "wire_format_lite=" + std::to_string(level));
  }

  void Send(const core::LogEntry& entry) override {
    if (entry.source_basename() != "wire_format_lite.cc") return;
    core::MutexLock lock(&mu_);
    texts_.emplace_back(entry.text_message());
  }

  // The texts collected since the last call, in order.
  std::vector<std::string> Take() {
    core::MutexLock lock(&mu_);
    return std::exchange(texts_, {});
  }

 private:
  core::Mutex mu_;
  std::vector<std::string> texts_;
  core::log_internal::ScopedLogSink registration_;  // last: unregistered before the rest goes
};

}  // namespace testing_util
}  // namespace msg

#endif  // MSG_TESTING_UTF8_RECORD_SINK_H_
