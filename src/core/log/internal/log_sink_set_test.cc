/*
 * Checks what the global sink set writes to standard error and how it treats its sinks. Each
 * scenario runs in a child process, because initialisation, the one-time warning and the set
 * itself are process-wide state, and because misuse aborts. The parent then compares the captured
 * output, after masking times and filling in the thread id and source lines that the child reports
 * about itself.
 */
#include "core/log/internal/log_sink_set.h"

#include <cctype>
#include <cstdio>
#include <string>

#include "core/base/internal/sysinfo.h"
#include "core/flags/flag.h"
#include "core/log/initialize.h"
#include "core/log/log.h"
#include "core/strings/str_cat.h"
#include "core/strings/str_split.h"
#include "testing/child_process.h"
#include "testing/test.h"

CORE_DECLARE_FLAG(bool, logtostderr);

namespace core {
namespace log_internal {
namespace {

// Replaces the time in the prefix of each log line: "<s>.<us>" for the epoch form,
// "mmdd hh:mm:ss.uuuuuu" with every digit as 'N' for the civil form.
std::string MaskTimes(const std::string& output) {
  std::string masked;
  for (std::string_view line : StrSplit(output, '\n')) {
    std::string l(line);
    // Only lines that start with a severity letter and are long enough for a time prefix are
    // touched. The warning line also starts with W and reaches the civil branch, but it has no
    // digits there and stays as it is.
    if (!l.empty() && std::string_view("IWEF").find(l[0]) != std::string_view::npos &&
        l.size() > 22) {
      if (l.compare(1, 11, "0000 00:00:") == 0) {
        const size_t dot = l.find('.', 12);
        // The dot must be followed by six digits of microseconds, so the text after the time
        // begins at dot + 7.
        if (dot != std::string::npos && dot + 7 <= l.size()) {
          l = l.substr(0, 12) + "<s>.<us>" + l.substr(dot + 7);
        }
      } else {
        // In a civil prefix such as "I0102 03:04:05.678901" the time fills positions 1 to 20, so
        // the thread id behind it keeps its digits.
        for (size_t i = 1; i < 21; ++i) {
          if (isdigit(static_cast<unsigned char>(l[i]))) l[i] = 'N';
        }
      }
    }
    masked += l;
    masked += '\n';
  }
  // The loop ends every piece with a newline, one more than the input had.
  masked.pop_back();
  return masked;
}

// Right-aligns the id in seven columns: 42 gets five spaces in front, and an id of seven or more
// digits gets none.
std::string TidField(int tid) {
  std::string digits = StrCat(tid);
  return std::string(digits.size() < 7 ? 7 - digits.size() : 0, ' ') + digits;
}

TEST_CASE("Standard error before and after logging is initialised (golden, child process)") {
  auto r = testing::RunInChild([] {
    setenv("TZ", "UTC", 1);
    int line[5];
    // The line number is stored on the same source line as the LOG statement, so both see the same
    // __LINE__; splitting them would break the comparison.
    line[0] = __LINE__; LOG(INFO) << "before";
    line[1] = __LINE__; LOG(WARNING) << "before again";
    InitializeLog();
    line[2] = __LINE__; LOG(INFO) << "hidden by the threshold";
    line[3] = __LINE__; LOG(ERROR) << "after";
    SetFlag(&FLAGS_logtostderr, true);
    line[4] = __LINE__; LOG(INFO) << "info with logtostderr";
    // Written last and without a newline, so the parent can find it with rfind and cut it off
    // before comparing.
    fprintf(stderr, "meta %d %d %d %d %d %d", static_cast<int>(base_internal::GetCachedTID()),
            line[0], line[1], line[2], line[3], line[4]);
  });
  REQUIRE(r.exited);
  const size_t meta = r.output.rfind("meta ");
  REQUIRE_NE(meta, std::string::npos);
  int tid = 0;
  int line[5];
  REQUIRE_EQ(sscanf(r.output.c_str() + meta, "meta %d %d %d %d %d %d", &tid, &line[0], &line[1],
                    &line[2], &line[3], &line[4]),
             6);
  const std::string tid_field = TidField(tid);
  const std::string file = " log_sink_set_test.cc:";
  // line[2] is absent on purpose: after initialisation that INFO record is below the threshold.
  // The later INFO record shows up because the flag was set.
  const std::string expected =
      "WARNING: Logging before InitVornel() is written to STDERR\n"
      "I0000 00:00:<s>.<us> " + tid_field + file + StrCat(line[0]) + "] before\n"
      "W0000 00:00:<s>.<us> " + tid_field + file + StrCat(line[1]) + "] before again\n"
      "ENNNN NN:NN:NN.NNNNNN " + tid_field + file + StrCat(line[3]) + "] after\n"
      "INNNN NN:NN:NN.NNNNNN " + tid_field + file + StrCat(line[4]) + "] info with logtostderr\n";
  EXPECT_EQ(MaskTimes(r.output.substr(0, meta)), expected);
}

TEST_CASE("The warning line comes once, with the first record written before initialisation") {
  auto r = testing::RunInChild([] {
    LOG(ERROR) << "one";
    LOG(INFO) << "two";
  });
  const std::string warning = "WARNING: Logging before InitVornel() is written to STDERR\n";
  EXPECT_EQ(r.output.find(warning), 0u);
  // Searching from position 1 skips the match at 0, so any hit would be a second warning.
  EXPECT_EQ(r.output.find(warning, 1), std::string::npos);
  EXPECT_NE(r.output.find("] two\n"), std::string::npos);
}

TEST_CASE("Sinks: registration order, removal, flushing, and misuse") {
  class NamedSink : public LogSink {
   public:
    explicit NamedSink(const char* name) : name_(name) {}
    void Send(const LogEntry& e) override {
      fprintf(stderr, "<%s:%.*s>", name_, static_cast<int>(e.text_message().size()),
              e.text_message().data());
    }
    void Flush() override { fprintf(stderr, "<%s flushed>", name_); }

   private:
    const char* name_;
  };
  auto r = testing::RunInChild([] {
    // Static sinks outlive the body, as the set keeps bare pointers to them.
    static NamedSink a("a"), b("b"), c("c");
    AddLogSink(&a);
    AddLogSink(&b);
    AddLogSink(&c);
    RemoveLogSink(&b);
    InitializeLog();
    LOG(INFO) << "m";  // below the standard-error threshold
    FlushLogSinks();
  });
  EXPECT(r.exited);
  EXPECT_EQ(r.output, "<a:m><c:m><a flushed><c flushed>");

  struct Case {
    const char* what;
    void (*body)();
    const char* message;
  };
  const Case cases[] = {
      {"duplicate",
       [] {
         static NamedSink a("a");
         AddLogSink(&a);
         AddLogSink(&a);
       },
       "log_sink_set.cc : 225] RAW: Duplicate log sinks are not supported"},
      {"unmatched removal",
       [] {
         static NamedSink a("a");
         RemoveLogSink(&a);
       },
       "log_sink_set.cc : 237] RAW: Mismatched log sink being removed"},
  };
  // Each case aborts its process, so each needs a child of its own.
  for (const Case& c : cases) {
    CAPTURE(c.what);
    auto fatal = testing::RunInChild(c.body);
    EXPECT(fatal.Aborted());
    EXPECT_NE(fatal.output.find(c.message), std::string::npos);
  }
}

}  // namespace
}  // namespace log_internal
}  // namespace core
