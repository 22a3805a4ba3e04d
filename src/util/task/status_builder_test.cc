/*
 * Checks the builder through the statuses it converts to and the records it logs. Records are
 * caught by a sink local to each case, with also_send_to_log false so that they go to that sink
 * alone. The rate-limit tables are shared by the whole process, so the cases that count records
 * depend on call sites that no other case uses.
 */
#include "util/task/status_builder.h"

#include <string>
#include <vector>

#include "core/log/log_entry.h"
#include "core/log/log_sink.h"
#include "core/time/duration.h"
#include "testing/test.h"
#include "util/task/status.h"

namespace {

using core::LogSeverity;
using core::StatusCode;
using Style = util::StatusBuilder::MessageJoinStyle;

// Owns a copy of the text, so it can be examined after the log entry is gone.
struct Record {
  LogSeverity severity;
  std::string text;
  int line;
};

// A text shorter than the prefix compares unequal, so it needs no length check.
bool StartsWith(const std::string& text, const std::string& prefix) {
  return text.compare(0, prefix.size(), prefix) == 0;
}

// Keeps records in arrival order without a lock, so one sink serves one thread.
class CollectingSink : public core::LogSink {
 public:
  void Send(const core::LogEntry& entry) override {
    records.push_back({entry.log_severity(), std::string(entry.text_message()), entry.source_line()});
  }
  std::vector<Record> records;
};

TEST_CASE("StatusBuilder of OK ignores text and converts to OK") {
  CollectingSink sink;
  // Log is requested on purpose: the empty sink then shows that OK skips logging, not that logging
  // was off.
  const core::Status status =
      util::StatusBuilder(core::Status()).ToSink(&sink, false).Log(LogSeverity::kError) << "lost";
  EXPECT(status.ok());
  EXPECT(sink.records.empty());
}

TEST_CASE("StatusBuilder joins streamed text in each style and keeps the code") {
  struct Case {
    Style style;
    const char* message;
  };
  // The two inserts form one text, "x7", which is joined once; the "; " therefore comes before it
  // and not between its parts.
  const Case cases[] = {
      {Style::kAnnotate, "m; x7"}, {Style::kAppend, "mx7"}, {Style::kPrepend, "x7m"}};
  for (const Case& c : cases) {
    CAPTURE(c.message);
    const core::Status status =
        util::StatusBuilder(core::NotFoundError("m")).SetJoinStyle(c.style) << "x" << 7;
    EXPECT_EQ(status.code(), StatusCode::kNotFound);
    EXPECT_EQ(std::string(status.message()), c.message);
  }
}

TEST_CASE("StatusBuilder with nothing streamed keeps the message and adds its location") {
  // The builder must stay on the very next line, as its default location argument is taken there.
  const int line = __LINE__ + 1;
  const core::Status status = util::StatusBuilder(core::NotFoundError("m"));
  EXPECT_EQ(std::string(status.message()), "m");
  REQUIRE_FALSE(status.GetSourceLocations().empty());
  // The builder adds its location last, so back() finds it whatever locations the status held
  // before.
  EXPECT_EQ(status.GetSourceLocations().back().line(), static_cast<uint32_t>(line));
}

TEST_CASE("StatusBuilder held by reference converts a copy") {
  util::StatusBuilder builder(core::NotFoundError("m"));
  builder << "x";
  const core::Status first = builder;
  // Had the first conversion emptied the builder, this one would give OK with no message.
  const core::Status second = builder;
  EXPECT_EQ(std::string(first.message()), "m; x");
  EXPECT_EQ(std::string(second.message()), "m; x");
}

// The call site is the line that constructs the builder, so all calls of this helper share one
// count.
core::Status EveryThird(CollectingSink* sink) {
  return util::StatusBuilder(core::InternalError("e")).ToSink(sink, false).LogEveryN(
      LogSeverity::kWarning, 3);
}
core::Status EveryThirdElsewhere(CollectingSink* sink) {
  return util::StatusBuilder(core::InternalError("e")).ToSink(sink, false).LogEveryN(
      LogSeverity::kWarning, 3);
}

TEST_CASE("LogEveryN logs the 1st, 4th and 7th conversion at each call site") {
  CollectingSink sink;
  // The expected sizes need both sites to start from a count of 0, so no other case may call these
  // two helpers.
  std::vector<size_t> logged_after;
  for (int i = 1; i <= 7; ++i) {
    (void)EveryThird(&sink);
    if (i == 2) (void)EveryThirdElsewhere(&sink);  // another site counts apart
    logged_after.push_back(sink.records.size());
  }
  // Call 1 logs; in round 2 only the other site logs, for its own first conversion; calls 4 and 7
  // log again. That gives the totals 1, 2, 3 and 4.
  EXPECT_EQ(logged_after, (std::vector<size_t>{1, 2, 2, 3, 3, 3, 4}));
  for (const Record& r : sink.records) {
    EXPECT_EQ(r.severity, LogSeverity::kWarning);
    EXPECT(StartsWith(r.text, "INTERNAL: e\n"));
  }
}

TEST_CASE("LogEvery logs the first conversion at a site, then waits out the period") {
  CollectingSink sink;
  // All three rounds construct the builder on the same line and so share one entry. The period
  // must far exceed the loop's running time, or a later round could log too.
  for (int i = 0; i < 3; ++i) {
    (void)core::Status(util::StatusBuilder(core::InternalError("e"))
                           .ToSink(&sink, false)
                           .LogEvery(LogSeverity::kError, core::Seconds(10)));
  }
  EXPECT_EQ(sink.records.size(), 1u);
}

TEST_CASE("StatusBuilder logs at the call site with a normalised severity") {
  struct Case {
    int severity;
    LogSeverity logged;
  };
  // 7 and -1 lie outside the named severities, hence plain ints that are cast at use. FATAL is not
  // among the cases, since logging at it ends the process.
  const Case cases[] = {{7, LogSeverity::kError}, {-1, LogSeverity::kInfo},
                        {1, LogSeverity::kWarning}};
  for (const Case& c : cases) {
    CAPTURE(c.severity);
    CollectingSink sink;
    // The record must carry the line that constructs the builder, not that of the later Log call.
    const int line = __LINE__ + 1;
    const core::Status status = util::StatusBuilder(core::NotFoundError("m"))
                                    .ToSink(&sink, false)
                                    .Log(static_cast<LogSeverity>(c.severity))
                                << "x";
    REQUIRE_EQ(sink.records.size(), 1u);
    EXPECT_EQ(sink.records[0].severity, c.logged);
    EXPECT(StartsWith(sink.records[0].text, "NOT_FOUND: m; x\n"));
    EXPECT_EQ(sink.records[0].line, line);
  }
}

TEST_CASE("StatusBuilder can append the stack trace to its record") {
  CollectingSink sink;
  (void)core::Status(util::StatusBuilder(core::NotFoundError("m"))
                         .ToSink(&sink, false)
                         .Log(LogSeverity::kInfo)
                         .LogWithStackTrace());
  REQUIRE_EQ(sink.records.size(), 1u);
  // The status's full text (with its location trace), then the stack.
  EXPECT(StartsWith(sink.records[0].text, "NOT_FOUND: m\n"));
  // Matching the heading and the start of a frame line requires at least one captured frame, yet
  // leaves addresses and symbols open.
  EXPECT(sink.records[0].text.find("\nStack trace:\n    @ ") != std::string::npos);
}

}  // namespace
