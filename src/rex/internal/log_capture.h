// Test helper: collects the text of every log record written while it is alive, from any thread.
#ifndef REX_INTERNAL_LOG_CAPTURE_H_
#define REX_INTERNAL_LOG_CAPTURE_H_

#include <string>
#include <vector>

#include "core/log/internal/log_sink_set.h"
#include "core/log/log_entry.h"
#include "core/log/log_sink.h"
#include "core/synchronization/mutex.h"

namespace rex {
namespace testing_util {

class LogCapture : public core::LogSink {
 public:
  LogCapture() { core::log_internal::AddLogSink(this); }
  ~LogCapture() override { core::log_internal::RemoveLogSink(this); }

  void Send(const core::LogEntry& entry) override {
    core::MutexLock lock(&mu_);
    texts_.emplace_back(entry.text_message());
  }

  // The texts so far, in order; Clear forgets them.
  std::vector<std::string> texts() {
    core::MutexLock lock(&mu_);
    return texts_;
  }
  void Clear() {
    core::MutexLock lock(&mu_);
    texts_.clear();
  }

 private:
  core::Mutex mu_;
  std::vector<std::string> texts_;
};

}  // namespace testing_util
}  // namespace rex

#endif  // REX_INTERNAL_LOG_CAPTURE_H_
