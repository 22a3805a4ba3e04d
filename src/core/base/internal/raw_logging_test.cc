/*
 * Checks the raw logger's exact output, its errno handling and its hooks, and then two helpers,
 * ThrowStdOutOfRange and StrError. Most logger cases run in a child process whose output and exit
 * state the parent compares. That keeps fatal records from ending the test program, and hooks
 * registered in one case from staying installed for the next.
 */
#include "core/base/internal/raw_logging.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/base/internal/strerror.h"
#include "core/base/internal/throw_delegate.h"
#include "testing/child_process.h"
#include "testing/test.h"

namespace core {
namespace raw_log_internal {
namespace {

constexpr char kFile[] = "raw_logging_test.cc";
constexpr int kLine = 42;
// Spells out the value of kLine, so the two must change together.
const std::string kPrefix = std::string("[") + kFile + " : 42] RAW: ";

TEST_CASE("RawLog writes one prefixed line with the default hook") {
  auto r = testing::RunInChild([] { RawLog(LogSeverity::kWarning, kFile, kLine, "x=%d", 7); });
  EXPECT_EQ(r.output, kPrefix + "x=7\n");
}

TEST_CASE("RawLog fits, drops the newline, or truncates at the buffer's end") {
  // The prefix takes 32 bytes, which leaves 2968 for message, newline and NUL. A message of 2966
  // fills them exactly, and 32 + 2966 + 1 gives 2999 bytes of output. One of 2967 also gives 2999,
  // without the newline. From 2968 on, 2942 characters and the 25 of the mark remain, again 2999.
  const int room = kLogBufSize - static_cast<int>(kPrefix.size());
  struct Case {
    int message_length;
    std::string expected_tail;
    size_t expected_size;
  };
  const Case cases[] = {
      // Message and NUL and newline fit.
      {room - 2, "x\n", kPrefix.size() + room - 1},
      // Only the NUL fits behind the message: the newline piece does not fit and is dropped.
      {room - 1, "xx", kPrefix.size() + room - 1},
      // Filling the space exactly or exceeding it truncates within the 3000 bytes.
      {room, kTruncated, kLogBufSize - 1},
      {room + 500, kTruncated, kLogBufSize - 1},
  };
  for (const Case& c : cases) {
    CAPTURE(c.message_length);
    auto r = testing::RunInChild([&] {
      std::string message(c.message_length, 'x');
      RawLog(LogSeverity::kInfo, kFile, kLine, "%s", message.c_str());
    });
    // Checked first, since an output shorter than the tail would make the unsigned offset in the
    // next line wrap.
    REQUIRE_EQ(r.output.size(), c.expected_size);
    EXPECT_EQ(r.output.substr(r.output.size() - c.expected_tail.size()), c.expected_tail);
    EXPECT_EQ(r.output.substr(0, kPrefix.size()), kPrefix);
  }
}

TEST_CASE("RawLog keeps errno") {
  errno = EDOM;
  RawLog(LogSeverity::kInfo, kFile, kLine, "%s", "errno check (expected output)");
  EXPECT_EQ(errno, EDOM);
  // A different value from the first check, so that this one cannot pass on a leftover EDOM.
  errno = ERANGE;
  AsyncSignalSafeWriteToStderr("", 0);
  EXPECT_EQ(errno, ERANGE);

  // A conversion error inside the formatter sets errno in the C library; the caller's survives.
  auto r = testing::RunInChild([] {
    errno = EDOM;
    // The C locale cannot convert this wide character, so vsnprintf returns a negative value and
    // RawLogVA takes its truncation path.
    RawLog(LogSeverity::kInfo, kFile, kLine, "%ls", L"\x1234");
    // The exit status carries the result to the parent, which cannot see the child's errno.
    _exit(errno == EDOM ? 0 : 1);
  });
  EXPECT(r.exited);
  EXPECT_EQ(r.exit_status, 0);
}

bool SuppressAll(LogSeverity, const char*, int, char**, int*) { return false; }
// Follows the filter contract: the 9 characters written move *buf forward and shrink *size by the
// same amount, so the message overwrites the prefix's NUL.
bool CustomPrefix(LogSeverity, const char*, int, char** buf, int* size) {
  int n = snprintf(*buf, *size, "<custom> ");
  *buf += n;
  *size -= n;
  return true;
}
// Prints distances from buf_start and not addresses, so that the expected text is the same in
// every run.
void AbortHookWritesMarker(const char*, int line, const char* buf_start, const char* prefix_end,
                           const char* buf_end) {
  char out[64];
  int n = snprintf(out, sizeof out, "abort-hook line=%d prefix=%d room=%d text=[%s]\n", line,
                   static_cast<int>(prefix_end - buf_start),
                   static_cast<int>(buf_end - buf_start), buf_start);
  AsyncSignalSafeWriteToStderr(out, static_cast<size_t>(n));
}

TEST_CASE("A suppressing filter hides info, and a fatal record still aborts after the hook") {
  auto info = testing::RunInChild([] {
    RegisterLogFilterAndPrefixHook(SuppressAll);
    RawLog(LogSeverity::kInfo, kFile, kLine, "hidden");
  });
  EXPECT_EQ(info.output, "");
  EXPECT(info.exited);

  // The filter returns false without writing, so "hidden" is never formatted: the hook sees an
  // empty text, a prefix of length 0 and the whole 3000-byte buffer.
  auto fatal = testing::RunInChild([] {
    RegisterLogFilterAndPrefixHook(SuppressAll);
    RegisterAbortHook(AbortHookWritesMarker);
    RawLog(LogSeverity::kFatal, kFile, kLine, "hidden");
  });
  EXPECT(fatal.Aborted());
  EXPECT_EQ(fatal.output, "abort-hook line=42 prefix=0 room=3000 text=[]\n");
}

TEST_CASE("The first hook registration wins and the default does not block it") {
  auto r = testing::RunInChild([] {
    RegisterLogFilterAndPrefixHook(CustomPrefix);
    RegisterLogFilterAndPrefixHook(SuppressAll);  // ignored
    RawLog(LogSeverity::kInfo, kFile, kLine, "visible");
  });
  EXPECT_EQ(r.output, "<custom> visible\n");

  // Registering the default again is a no-op: a later registration still takes effect.
  auto r2 = testing::RunInChild([] {
    // The default function is local to the logger's source file, so Load() is the way to get hold
    // of it here.
    RegisterInternalLogFunction(internal_log_function.Load());
    RegisterInternalLogFunction([](LogSeverity, const char*, int, const std::string& m) {
      AsyncSignalSafeWriteToStderr(m.data(), m.size());
    });
    internal_log_function(LogSeverity::kInfo, kFile, kLine, std::string("through hook"));
  });
  EXPECT_EQ(r2.output, "through hook");
}

TEST_CASE("RAW_CHECK reports the condition and aborts") {
  auto r = testing::RunInChild([] {
    int x = 1;
    RAW_CHECK(x == 2, "x must be 2");
  });
  EXPECT(r.Aborted());
  EXPECT_NE(r.output.find("RAW: Check x == 2 failed: x must be 2\n"), std::string::npos);
  // rfind with position 0 tests for a leading match; the line number is left out because RAW_CHECK
  // takes it from __LINE__.
  EXPECT_EQ(r.output.rfind("[raw_logging_test.cc : ", 0), 0u);
}

TEST_CASE("ThrowStdOutOfRange is fatal with the delegate's location") {
  auto r = testing::RunInChild([] { base_internal::ThrowStdOutOfRange("index 9"); });
  EXPECT(r.Aborted());
  // The reported location is part of the expected text, so this line must follow any change to it
  // in the delegate.
  EXPECT_EQ(r.output, "[throw_delegate : 112] RAW: index 9\n");
}

}  // namespace
}  // namespace raw_log_internal

namespace base_internal {
namespace {

TEST_CASE("StrError uses the table, formats outside it and keeps errno") {
  errno = EPIPE;
  // The C library's own text is the reference here and for 135, so the test does not fix wording
  // that may differ between libraries.
  EXPECT_EQ(StrError(0), std::string(strerror(0)));
  EXPECT_EQ(StrError(ENOENT), "No such file or directory");
  EXPECT_EQ(StrError(-1), "Unknown error -1");
  EXPECT_EQ(StrError(135), std::string(strerror(135)));
  EXPECT_EQ(StrError(100000), "Unknown error 100000");
  EXPECT_EQ(errno, EPIPE);
}

}  // namespace
}  // namespace base_internal
}  // namespace core
