/*
 * Compares the output of FormatLogPrefix byte for byte, first in the form used without a log time
 * zone and then with one. A zone cannot be unset, so the case that sets it runs in a child process
 * and the other cases keep a null zone whatever their order.
 */
#include "core/log/internal/log_format.h"

#include <string>
#include <vector>

#include "core/log/internal/globals.h"
#include "core/time/time_zone.h"
#include "testing/child_process.h"
#include "testing/test.h"

namespace core {
namespace log_internal {
namespace {

// Without a zone this prints as "1234.000056": the seconds have a minimum width of two digits but
// no maximum, and the microseconds are padded to six.
const Time kTime = FromUnixMicros(int64_t{1234} * 1000000 + 56);

std::string Prefix(LogSeverity severity, int32_t tid, std::string_view file, int line,
                   PrefixFormat format = PrefixFormat::kNotRaw, size_t room = 200) {
  std::vector<char> storage(room);
  Span<char> buf(storage.data(), room);
  const size_t n = FormatLogPrefix(severity, kTime, tid, file, line, format, buf);
  // The span must have moved forward by exactly the number of bytes reported as written.
  EXPECT_EQ(static_cast<size_t>(buf.data() - storage.data()), n);
  return std::string(storage.data(), n);
}

// These run before any log time zone is set: the epoch-seconds form.
TEST_CASE("Prefixes before the log time zone is set") {
  REQUIRE(TimeZone() == nullptr);
  struct Case {
    LogSeverity severity;
    int32_t tid;
    const char* expected;
  };
  // Ids are padded to seven characters, the minus sign included; the eight-digit one widens the
  // column instead of being cut. Severity 9 matches no enumerator and gets the letter U.
  const Case cases[] = {
      {LogSeverity::kInfo, 5, "I0000 00:00:1234.000056       5 foo.cc:12] "},
      {LogSeverity::kWarning, 42, "W0000 00:00:1234.000056      42 foo.cc:12] "},
      {LogSeverity::kError, -7, "E0000 00:00:1234.000056      -7 foo.cc:12] "},
      {LogSeverity::kFatal, 1234567, "F0000 00:00:1234.000056 1234567 foo.cc:12] "},
      {static_cast<LogSeverity>(9), 12345678, "U0000 00:00:1234.000056 12345678 foo.cc:12] "},
  };
  for (const Case& c : cases) {
    CAPTURE(c.expected);
    EXPECT_EQ(Prefix(c.severity, c.tid, "foo.cc", 12), c.expected);
  }
  EXPECT_EQ(Prefix(LogSeverity::kInfo, 5, "foo.cc", 12, PrefixFormat::kRaw),
            "I0000 00:00:1234.000056       5 foo.cc:12] RAW: ");
}

TEST_CASE("A prefix that does not fit is left out") {
  // Fewer than 34 bytes: nothing at all, and the buffer is used up.
  std::vector<char> storage(33);
  // One byte short of the 34 the fixed part asks for.
  Span<char> buf(storage.data(), storage.size());
  EXPECT_EQ(FormatLogPrefix(LogSeverity::kInfo, kTime, 5, "foo.cc", 12, PrefixFormat::kNotRaw,
                            buf),
            0u);
  EXPECT(buf.empty());
  // A long file name leaves fewer than 14 bytes: no line part, and nothing may follow.
  const std::string fixed = "I0000 00:00:1234.000056       5 ";
  // The fixed part is 32 bytes, so the name has 60 - 32 - 13 = 15 and leaves 13, one too few for
  // the line part. The buffer is then emptied, which is why "RAW: " is missing as well. The name
  // one byte shorter leaves 14 and keeps its line number.
  const std::string file(60 - fixed.size() - 13, 'f');
  EXPECT_EQ(Prefix(LogSeverity::kInfo, 5, file, 12, PrefixFormat::kRaw, 60), fixed + file);
  const std::string shorter = file.substr(1);
  EXPECT_EQ(Prefix(LogSeverity::kInfo, 5, shorter, 12, PrefixFormat::kNotRaw, 60),
            fixed + shorter + ":12] ");
}

TEST_CASE("Prefixes in the log time zone carry the civil time (child process)") {
  auto r = testing::RunInChild([] {
    SetTimeZone(core::TimeZone());  // UTC
    // 2001-02-03 04:05:06.000789 UTC.
    const Time t = FromUnixMicros(int64_t{981173106} * 1000000 + 789);
    char storage[100];
    Span<char> buf(storage, sizeof(storage));
    const size_t n =
        FormatLogPrefix(LogSeverity::kWarning, t, 5, "bar.h", 7, PrefixFormat::kNotRaw, buf);
    fprintf(stderr, "%.*s|", static_cast<int>(n), storage);
    // Formatting advanced the span past the first prefix, so it is pointed at the start of the
    // storage again.
    buf = Span<char>(storage, sizeof(storage));
    // Same zone and second as before, so the civil time comes from the thread's cache, while the
    // changed thread id has to be formatted anew.
    const size_t m = FormatLogPrefix(LogSeverity::kInfo, t, 1234567, "bar.h", 7,
                                     PrefixFormat::kNotRaw, buf);
    fprintf(stderr, "%.*s|", static_cast<int>(m), storage);
    SetTimeZone(core::TimeZone());  // a second call ends the process
  });
  EXPECT(r.Aborted());
  // The first prefix is 39 bytes, which puts its bar at index 39. Searching from 50 finds the
  // second bar, at 79, and cuts off the fatal message behind it.
  EXPECT_EQ(r.output.substr(0, r.output.find("|", 50) + 1),
            "W0203 04:05:06.000789       5 bar.h:7] |I0203 04:05:06.000789 1234567 bar.h:7] |");
  EXPECT_NE(r.output.find("core::log_internal::SetTimeZone() has already been called"),
            std::string::npos);
}

}  // namespace
}  // namespace log_internal
}  // namespace core
