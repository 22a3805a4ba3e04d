/*
 * Checks the path InternalAdjust takes when no adjuster was registered: values stay as they were
 * and no log record reaches a sink, at verbose levels 0 to 2.
 */
#include "util/testing/testvalue.h"

#include <string>
#include <vector>

#include "core/log/internal/log_sink_set.h"
#include "core/log/internal/vlog_config.h"
#include "core/log/log_entry.h"
#include "core/log/log_sink.h"
#include "testing/test.h"

namespace {

// Collects every log record while alive, at the given verbose level.
class LogCapture : public core::LogSink {
 public:
  // Saves the old global level so that the destructor can restore it; tests that run later would
  // otherwise inherit this one.
  explicit LogCapture(int v) {
    old_level_ = core::log_internal::GetVLogManager().UpdateGlobalV(v);
    core::log_internal::AddLogSink(this);
  }
  ~LogCapture() override {
    core::log_internal::RemoveLogSink(this);
    core::log_internal::GetVLogManager().UpdateGlobalV(old_level_);
  }
  void Send(const core::LogEntry& entry) override { texts.emplace_back(entry.text_message()); }

  std::vector<std::string> texts;

 private:
  int old_level_;
};

TEST_CASE("InternalAdjust without registered adjusters changes nothing and logs nothing") {
  // Levels 0, 1 and 2 select InternalAdjust's INFO, VLOG(1) and stack-trace branches, so a record
  // from whichever one ran would be caught.
  for (int v : {0, 1, 2}) {
    LogCapture capture(v);
    // More calls than the INFO records a registered adjuster would log.
    for (int i = 0; i < 8; ++i) {
      int number = 41;
      std::string text = "kept";
      testing::testvalue::InternalAdjust("number", 1, &number);
      testing::testvalue::InternalAdjust("", 2, &text);
      testing::testvalue::InternalAdjust("text", 3, &text);
      EXPECT_EQ(number, 41);
      EXPECT_EQ(text, "kept");
    }
    EXPECT(capture.texts.empty());
  }
}

}  // namespace
