/*
 * Checks the exact bytes produced by the log formatter, the crash path and the report printers,
 * mostly around the ends of their buffers. Formatting cases call FormatLog on a local Logger and
 * read its buffer, while Log is observed by swapping its writer. Crash never returns, so it runs
 * in child processes whose output and exit are examined afterwards. For two crashes in one
 * process, a SIGABRT handler and two atomics put the threads in a fixed order.
 */
#include "pcmalloc/internal/logging.h"

#include <errno.h>
#include <locale.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <cstring>
#include <string>
#include <thread>

#include "testing/child_process.h"
#include "testing/test.h"
#include "thread/context.h"

namespace {

using pcmalloc::pcmalloc_internal::Crash;
using pcmalloc::pcmalloc_internal::ErrorItem;
using pcmalloc::pcmalloc_internal::FormatLog;
using pcmalloc::pcmalloc_internal::Log;
using pcmalloc::pcmalloc_internal::LogItem;
using pcmalloc::pcmalloc_internal::Logger;
using pcmalloc::pcmalloc_internal::PbtxtRegion;
using pcmalloc::pcmalloc_internal::Printer;

// The buffer carries no NUL, so p_ alone marks the end of the line.
std::string Line(const Logger& state) {
  return std::string(state.buf_, static_cast<size_t>(state.p_ - state.buf_));
}

// The line number is fixed at 12, hence the "f.cc:12]" in the expected texts.
std::string Format(bool with_stack, const char* file, LogItem a = LogItem(), LogItem b = LogItem(),
                   LogItem c = LogItem(), LogItem d = LogItem(), LogItem e = LogItem(),
                   LogItem f = LogItem()) {
  Logger state;
  FormatLog(with_stack, file, 12, a, b, c, d, e, f, &state);
  return Line(state);
}

TEST_CASE("AddStr copies what fits, cuts with dots when 5 bytes are left, else writes nothing") {
  struct Case {
    int room;
    int n;
    bool ok;
    std::string written;
  };
  const std::string text = "abcdefghij";
  const Case cases[] = {
      {10, 10, true, "abcdefghij"}, {11, 10, true, "abcdefghij"}, {9, 10, true, "abcdef..."},
      {5, 10, true, "ab..."},       {4, 10, false, ""},            {0, 10, false, ""},
      {4, 4, true, "abcd"},         {0, 0, true, ""},
  };
  for (const Case& c : cases) {
    CAPTURE(c.room);
    CAPTURE(c.n);
    Logger state;
    // Placing p_ c.room bytes before the end sets up the remaining room without filling the
    // buffer. The cases 4 into 4 and 0 into 0 show that a text that fits whole is not subject to
    // the 5-byte minimum.
    state.p_ = state.buf_ + Logger::kBufSize - c.room;
    state.end_ = state.buf_ + Logger::kBufSize;
    char* const start = state.p_;
    EXPECT_EQ(state.AddStr(text.data(), c.n), c.ok);
    EXPECT_EQ(std::string(start, state.p_), c.written);
  }
}

TEST_CASE("Items render as text, decimal and hexadecimal; the first missing item ends the list") {
  EXPECT_EQ(Format(false, "f.cc", "text", -5, INT64_MIN, 0u, static_cast<const void*>(nullptr),
                   reinterpret_cast<const void*>(uintptr_t{0xbeef})),
            "f.cc:12] text -5 -9223372036854775808 0 0x0 0xbeef\n");
  // The empty item in the middle ends the list, so "after" must not appear.
  EXPECT_EQ(Format(false, "f.cc", uint64_t{18446744073709551615u}, LogItem(), "after"),
            "f.cc:12] 18446744073709551615\n");
  EXPECT_EQ(Format(false, "f.cc"), "f.cc:12]\n");
}

TEST_CASE("An error number logs as the C library's untranslated text, else as the number") {
  // In any locale: the text is the one that needs no message catalogue.
  const char* locale = setlocale(LC_ALL, "de_DE.UTF-8");
  EXPECT_EQ(Format(false, "f.cc", ErrorItem(ENOMEM)), "f.cc:12] Cannot allocate memory\n");
  EXPECT_EQ(Format(false, "f.cc", ErrorItem(EINVAL)), "f.cc:12] Invalid argument\n");
  // Neither 100000 nor -3 has a description, so each comes back as a signed number.
  EXPECT_EQ(Format(false, "f.cc", ErrorItem(100000)), "f.cc:12] 100000\n");
  EXPECT_EQ(Format(false, "f.cc", ErrorItem(-3)), "f.cc:12] -3\n");
  // A null result means the locale is not installed and nothing changed; otherwise "C" is restored
  // for the tests that follow.
  if (locale != nullptr) setlocale(LC_ALL, "C");
}

TEST_CASE("A line is cut to 512 bytes and always ends in a newline") {
  // A file name of 600 characters leaves only its first 509 and two dots.
  const std::string name(600, 'n');
  // The name and its dots fill all 512 bytes, so the line number, the item and the requested stack
  // add nothing.
  const std::string line = Format(true, name.c_str(), "dropped");
  EXPECT_EQ(line, std::string(509, 'n') + "..\n");

  // A long text item is cut to the end of the buffer; the newline replaces the last dot.
  const std::string long_text(700, 't');
  // "f.cc:12] 7 " takes 11 bytes and leaves 501: 498 letters and three dots.
  const std::string cut = Format(false, "f.cc", 7, long_text.c_str());
  REQUIRE_EQ(cut.size(), static_cast<size_t>(Logger::kBufSize));
  EXPECT_EQ(cut.substr(0, 12), "f.cc:12] 7 t");
  EXPECT_EQ(cut.substr(cut.size() - 4), "t..\n");

  // An item that finds fewer than 5 bytes (after its space) is dropped with those after it; the
  // stack still goes in the bytes that remain: its space, "@", and the space of a frame that no
  // longer fits, whose byte the newline takes.
  const std::string filler(512 - 9 - 5, 'x');  // "f.cc:12] " and the filler leave 5 bytes
  // The space before "second" leaves 4 bytes for its 6 letters, too few even for a cut.
  const std::string dropped = Format(true, "f.cc", filler.c_str(), "second", "third");
  EXPECT_EQ(dropped, "f.cc:12] " + filler + "  @ \n");
  // Without the stack, only the dropped item's space stands before the newline.
  EXPECT_EQ(Format(false, "f.cc", filler.c_str(), "second"), "f.cc:12] " + filler + " \n");
}

// The writer is a plain function pointer and can carry no state, so the captured line lives in a
// global. Each call replaces the one before.
std::string captured;
void Capture(const char* msg, int length) { captured.assign(msg, static_cast<size_t>(length)); }

TEST_CASE("Log hands one line to the writer, with the stack only when asked") {
  auto* const saved = pcmalloc::pcmalloc_internal::log_message_writer;
  pcmalloc::pcmalloc_internal::log_message_writer = Capture;
  Log(pcmalloc::pcmalloc_internal::kMessageOnly, "a.cc", 3, "pages", 12);
  EXPECT_EQ(captured, "a.cc:3] pages 12\n");
  Log(pcmalloc::pcmalloc_internal::kMessageWithStack, "a.cc", 4, "pages", 13);
  pcmalloc::pcmalloc_internal::log_message_writer = saved;
  // Stack addresses differ between runs, so only the start of the line is compared; rfind with
  // position 0 matches nowhere else.
  EXPECT_EQ(captured.rfind("a.cc:4] pages 13 @ 0x", 0), 0u);
  EXPECT_EQ(captured.back(), '\n');
  EXPECT_EQ(captured.find('\n'), captured.size() - 1);
}

TEST_CASE("Printer counts what it was asked to write and stops at the end of its buffer") {
  char buf[10];
  Printer printer(buf, sizeof(buf));
  EXPECT_EQ(buf[0], '\0');
  // Nine characters and the NUL fill the buffer, but the NUL's byte still counts as free because
  // the next write starts on it.
  printer.AppendFormatted("%s", "123456789");
  EXPECT_EQ(printer.SpaceRemaining(), 1u);
  EXPECT_EQ(printer.RequiredLength(), 9u);
  // Wants 2 bytes where only the NUL fits: the count goes from 9 to 11 and the printer closes.
  printer.AppendFormatted("%d", 42);
  EXPECT_EQ(printer.SpaceRemaining(), 0u);
  EXPECT_EQ(printer.RequiredLength(), 11u);
  EXPECT_EQ(std::string(buf), "123456789");
  // A closed printer neither writes nor counts, so the required length stays at 11.
  printer.AppendFormatted("%s", "more");
  printer.Append("more", 1);
  EXPECT_EQ(printer.RequiredLength(), 11u);

  // Integers print at full width whatever the length letter says; Append is all or nothing.
  char wide[64];
  Printer p2(wide, sizeof(wide));
  // The low 32 bits of both values are zero, so reading them at int width would print 0.
  p2.AppendFormatted("%u|%d ", uint64_t{1} << 40, int64_t{-1} << 40);
  EXPECT_EQ(std::string(wide), "1099511627776|-1099511627776 ");
  const size_t before = p2.RequiredLength();
  char small[6];
  // The filler shows that a refused Append leaves no partial text, and that Append writes no NUL.
  memset(small, '#', sizeof(small));
  Printer p3(small, sizeof(small));
  p3.Append("a");
  p3.Append("bc", 1234);  // 6 bytes into 5 left
  EXPECT_EQ(p3.SpaceRemaining(), 0u);
  EXPECT_EQ(p3.RequiredLength(), 7u);
  EXPECT_EQ(std::string(small, sizeof(small)), "a#####");
  p2.Append(0.5, " ", 7);
  EXPECT_EQ(p2.RequiredLength(), before + 5);
  // Append overwrote the earlier NUL without adding one, so the text is read by its length.
  EXPECT_EQ(std::string(wide, p2.RequiredLength()), "1099511627776|-1099511627776 0.5 7");
}

TEST_CASE("PbtxtRegion writes one line with a space before every key") {
  char buf[128];
  Printer printer(buf, sizeof(buf));
  {
    PbtxtRegion top(&printer, pcmalloc::pcmalloc_internal::kTopRegion);
    top.PrintI64("a", 1);
    top.PrintBool("b", true);
    {
      // The inner scope destroys sub, and so writes its "}", before top continues with "d".
      PbtxtRegion sub = top.CreateSubRegion("s");
      sub.PrintI64("k", 2);
      sub.PrintI64("k", 3);
    }
    top.PrintDouble("d", 0.5);
    top.PrintRaw("r", "x");
    top.PrintBool("f", false);
  }
  EXPECT_EQ(std::string(buf, printer.RequiredLength()),
            " a: 1 b: true s { k: 2 k: 3} d: 0.5 r: x f: false");
}

// The child's SIGABRT handler: the first abort lets the second thread crash and then waits; the
// second reports the recorded crash reason and ends the child.
std::atomic<int> aborts{0};
// Set by the handler and polled by the second thread, so the second crash starts only after the
// first has recorded its reason.
std::atomic<bool> second_may_crash{false};

// Async-signal-safe writes of the handler.
void WriteText(const char* text) {
  ssize_t ignored = write(STDERR_FILENO, text, strlen(text));
  (void)ignored;
}

// Fills the digits from the end of the buffer. The number must not be negative, as its remainders
// would then fall below '0'.
void WriteNumber(int n) {
  char digits[16];
  char* p = digits + sizeof(digits);
  *--p = '\0';
  do {
    *--p = static_cast<char>('0' + n % 10);
    n /= 10;
  } while (n > 0);
  WriteText(p);
}

void OnAbort(int) {
  // fetch_add returns the old count, 0 for the first abort alone. That thread must not return from
  // the handler, because abort() would then end the process before the second crash.
  if (aborts.fetch_add(1) == 0) {
    second_may_crash.store(true);
    while (true) pause();
  }
  const base::CrashReason* reason = base::GetCrashReason();
  // Status 3 tells a missing reason apart from the 42 of a full report.
  if (reason == nullptr) _exit(3);
  WriteText("reason ");
  WriteText(reason->file);
  WriteText(":");
  WriteNumber(reason->line);
  WriteText(" [");
  WriteText(reason->message);
  WriteText("] depth>0 ");
  WriteText(reason->depth > 0 ? "yes\n" : "no\n");
  _exit(42);
}

TEST_CASE("Crash writes its line with the stack and aborts; the first crash's reason stays") {
  const testing::ChildResult plain = testing::RunInChild([] {
    Crash(pcmalloc::pcmalloc_internal::kCrashPlain, "file.cc", 77, "text", 5);
  });
  EXPECT(plain.Aborted());
  CAPTURE(plain.output);
  EXPECT_EQ(plain.output.rfind("file.cc:77] text 5 @ 0x", 0), 0u);
  // The only newline is the last byte, so the plain crash wrote a single line.
  EXPECT_EQ(plain.output.find('\n'), plain.output.size() - 1);

  const testing::ChildResult two = testing::RunInChild([] {
    struct sigaction sa = {};
    sa.sa_handler = OnAbort;
    sigaction(SIGABRT, &sa, nullptr);
    std::thread second([] {
      while (!second_may_crash.load()) usleep(1000);
      Crash(pcmalloc::pcmalloc_internal::kCrashAndStats, "second.cc", 2, "second");
    });
    // Crash does not return, so the destructor of `second`, which would terminate the process for
    // an unjoined thread, never runs.
    Crash(pcmalloc::pcmalloc_internal::kCrashPlain, "first.cc", 1, "first");
  });
  CAPTURE(two.output);
  REQUIRE(two.exited);
  EXPECT_EQ(two.exit_status, 42);
  // Exactly the two lines and the reason: the second crash adds no statistics.
  const size_t first_end = two.output.find('\n');
  const size_t second_end = two.output.find('\n', first_end + 1);
  // Also covers a missing first newline: npos + 1 wraps to 0, and the second search then finds
  // nothing either.
  REQUIRE_NE(second_end, std::string::npos);
  EXPECT_EQ(two.output.rfind("first.cc:1] first @ 0x", 0), 0u);
  EXPECT_EQ(two.output.substr(first_end + 1, 24), "second.cc:2] second @ 0x");
  // The newline is kept because the recorded message is the whole line, newline included; the
  // closing bracket therefore starts a new line in the output.
  const std::string first_line = two.output.substr(0, first_end + 1);
  EXPECT_EQ(two.output.substr(second_end + 1),
            "reason first.cc:1 [" + first_line + "] depth>0 yes\n");
}

}  // namespace
