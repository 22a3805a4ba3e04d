// Test helper: collects the log records of chosen source files while it is alive, as short texts
// a test can compare with a table: "E <text>", "W <text>", "I <text>", or "V<n> <text>" for a
// verbose record of level n. Construction registers it as a log sink and puts a vmodule setting
// in force (such as "elf_reader=2"); destruction undoes both, also when a failed REQUIRE leaves
// the test case early.
#ifndef TESTING_LOG_RECORDS_H_
#define TESTING_LOG_RECORDS_H_

#include <string>
#include <utility>
#include <vector>

#include "core/log/internal/log_sink_set.h"
#include "core/log/internal/vlog_config.h"
#include "core/log/log_entry.h"
#include "core/log/log_sink.h"
#include "core/synchronization/mutex.h"

namespace testing {

class LogRecords : public core::LogSink {
 public:
  // `basenames`: the files whose records are kept ("zlibwrapper.cc").
  explicit LogRecords(std::vector<std::string> basenames, const std::string& vmodule = "")
      : basenames_(std::move(basenames)), registration_(this) {
    core::log_internal::GetVLogManager().UpdateVModule(vmodule);
  }
  ~LogRecords() override { core::log_internal::GetVLogManager().UpdateVModule(""); }

  void Send(const core::LogEntry& entry) override {
    if (!entry.stacktrace().empty()) return;  // the second delivery of a fatal record
    bool wanted = false;
    for (const std::string& name : basenames_) wanted |= entry.source_basename() == name;
    if (!wanted) return;
    std::string line;
    if (entry.verbosity() != core::LogEntry::kNoVerbosityLevel) {
      line = "V" + std::to_string(entry.verbosity());
    } else {
      static constexpr char kLetters[] = "IWEF";
      line = kLetters[static_cast<int>(entry.log_severity()) & 3];
    }
    line += ' ';
    line += entry.text_message();
    core::MutexLock lock(&mu_);
    lines_.push_back(std::move(line));
  }

  // The records collected since the last call, in order.
  std::vector<std::string> Take() {
    core::MutexLock lock(&mu_);
    return std::exchange(lines_, {});
  }

 private:
  const std::vector<std::string> basenames_;
  core::Mutex mu_;
  std::vector<std::string> lines_;
  core::log_internal::ScopedLogSink registration_;  // last: unregistered before the rest goes
};

}  // namespace testing

#endif  // TESTING_LOG_RECORDS_H_
