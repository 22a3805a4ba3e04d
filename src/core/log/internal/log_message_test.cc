/*
 * Checks what sinks and standard error receive from a record by making real records and comparing
 * the results. In-process tests stream values into a temporary aimed at a CaptureSink, which
 * copies the entry, and then compare text, encoding and metadata with literals, with a second
 * record written another way, or with a reference built here. Tests that end the process or read
 * standard error run in a child, where a marking sink prints tags whose positions show the order
 * of events. Prefix flag, minimum level and global locale are process-wide, so tests that change
 * them put them back before checking.
 */
#include "core/log/internal/log_message.h"

#include <unistd.h>

#include <cerrno>
#include <climits>
#include <iomanip>
#include <locale>
#include <sstream>
#include <string>
#include <vector>

#include "core/log/internal/globals.h"
#include "core/log/internal/log_sink_set.h"
#include "core/log/internal/proto.h"
#include "core/log/log.h"
#include "core/log/log_sink.h"
#include "testing/child_process.h"
#include "testing/test.h"

// Lets a child process watch the fatal notification; silent unless asked.
namespace {
// Set only inside child processes, so the parent's copy stays false and other tests see no
// notification text.
bool report_fatal_notification = false;
}  // namespace

extern "C" void CoreInternalOnFatalLogMessage(const core::LogEntry& entry) {
  if (!report_fatal_notification) return;
  // The message is a view with no promised terminator here, so its size is passed as the
  // precision, which printf takes as an int.
  fprintf(stderr, "[notified: %.*s]", static_cast<int>(entry.text_message().size()),
          entry.text_message().data());
}

namespace core {
namespace log_internal {
namespace {

// Owned copies of one entry. They must not be views, because a thread reuses one data block for
// its records and the next record would overwrite them. CaptureSink fills the struct by position,
// so a new or moved field needs the same change in Send().
struct Seen {
  std::string text;         // with prefix and newline
  std::string message;      // without either
  std::string encoding;
  std::string stacktrace;
  // The text with prefix and newline minus the text with newline only: for "bare\n" sent without a
  // prefix that is 5 - 5 = 0.
  size_t prefix_size;
  LogSeverity severity;
  int verbosity;
  std::string basename;
  int line;
};

// Keeps entries in delivery order, which lets tests match records to expectations by index.
class CaptureSink : public LogSink {
 public:
  void Send(const LogEntry& e) override {
    seen.push_back(Seen{std::string(e.text_message_with_prefix_and_newline()),
                        std::string(e.text_message()), std::string(e.encoded_message()),
                        std::string(e.stacktrace()),
                        e.text_message_with_prefix_and_newline().size() -
                            e.text_message_with_newline().size(),
                        e.log_severity(), e.verbosity(), std::string(e.source_basename()),
                        e.source_line()});
    // The texts hold what the views promise.
    EXPECT_EQ(e.text_message_with_prefix_and_newline_c_str()
                  [e.text_message_with_prefix_and_newline().size()],
              '\0');
  }
  std::vector<Seen> seen;
};

// Writes what it receives to standard error, marking each delivery.
class StderrMarkingSink : public LogSink {
 public:
  void Send(const LogEntry& e) override {
    // The tag records whether the entry carried a stack trace, so a test can tell the two
    // deliveries of a fatal record apart by searching for stack=0 and stack=1.
    fprintf(stderr, "<send stack=%d>%.*s", e.stacktrace().empty() ? 0 : 1,
            static_cast<int>(e.text_message_with_newline().size()),
            e.text_message_with_newline().data());
    if (!e.stacktrace().empty()) {
      fprintf(stderr, "<stack>%.*s</stack>", static_cast<int>(e.stacktrace().size()),
              e.stacktrace().data());
    }
  }
  // Leaves a tag too, so that its position shows whether flushing came after the deliveries.
  void Flush() override { fprintf(stderr, "<flush>"); }
};

// Has no overload of its own in LogMessage, so it goes through the template and its OstreamView.
// That makes the record's stream while adding no bytes, which is how a test forces later values
// onto the stream path.
struct NothingWritten {};
std::ostream& operator<<(std::ostream& os, const NothingWritten&) { return os; }

// Static storage, as the record keeps using the name until it is flushed. The directories are
// there to show that the basename drops them.
constexpr char kFile[] = "some/dir/record_test.cc";

// Makes a record that only `sink` receives.
#define TEST_RECORD(sink, severity) \
  LogMessage(kFile, 77, severity).OutputToSink(&(sink), false)

TEST_CASE("Record texts: values, newlines, prefixes and severities") {
  CaptureSink sink;
  // An empty view without characters (a null pointer) adds nothing, and copies nothing from it.
  TEST_RECORD(sink, LogSeverity::kInfo) << "n=" << 42 << ' ' << true << ' ' << 2.5 << ' '
                                        << std::string("str") << ' ' << std::string_view("sv")
                                        << std::string_view() << std::string();
  // No values at all. The temporary dies at the semicolon, so the entry is in the sink before the
  // next statement runs; the other one-statement records rely on this as well.
  TEST_RECORD(sink, LogSeverity::kWarning);
  TEST_RECORD(sink, LogSeverity::kInfo) << "ends in newline\n";
  TEST_RECORD(sink, LogSeverity::kInfo) << "endl" << std::endl;
  // A manipulator lasts until another one replaces it: both 255 and 16 come out in hex with their
  // base shown, and std::dec brings the last 16 back to plain digits.
  TEST_RECORD(sink, LogSeverity::kInfo) << std::hex << 255 << " " << 16 << std::dec << " " << 16;
  // The width applies to the next formatted value only, so 7 becomes "****7" while -3 is not
  // padded. The null C string adds nothing, which leaves the two bars side by side.
  TEST_RECORD(sink, LogSeverity::kInfo) << std::setw(5) << std::setfill('*') << 7 << "|"
                                        << static_cast<long long>(-3) << "|"
                                        << static_cast<const char*>(nullptr) << "|";
  // Severities outside the known range are clamped: 7 is delivered as an error, not as a fatal
  // record that would end the test, and -2 as info.
  TEST_RECORD(sink, static_cast<LogSeverity>(7)) << "seven";
  TEST_RECORD(sink, static_cast<LogSeverity>(-2)) << "minus two";
  REQUIRE_EQ(sink.seen.size(), 8u);

  struct Expected {
    const char* message;
    LogSeverity severity;
    char letter;
  };
  // One row per record above, in the same order, because the loop below pairs them by index.
  const Expected expected[] = {
      {"n=42 true 2.5 str sv", LogSeverity::kInfo, 'I'},
      {"", LogSeverity::kWarning, 'W'},
      {"ends in newline", LogSeverity::kInfo, 'I'},
      {"endl", LogSeverity::kInfo, 'I'},
      {"0xff 0x10 16", LogSeverity::kInfo, 'I'},
      {"****7|-3||", LogSeverity::kInfo, 'I'},
      {"seven", LogSeverity::kError, 'E'},
      {"minus two", LogSeverity::kInfo, 'I'},
  };
  for (size_t i = 0; i < sink.seen.size(); ++i) {
    const Seen& s = sink.seen[i];
    CAPTURE(s.text);
    EXPECT_EQ(s.message, expected[i].message);
    EXPECT(s.severity == expected[i].severity);
    EXPECT_EQ(s.basename, "record_test.cc");
    EXPECT_EQ(s.line, 77);
    EXPECT_EQ(s.verbosity, -1);
    // Exactly one newline, at the end, behind the prefix.
    EXPECT_EQ(s.text.size(), s.prefix_size + s.message.size() + 1);
    EXPECT_EQ(s.text.back(), '\n');
    EXPECT_EQ(s.text.substr(0, 1), std::string(1, expected[i].letter));
    // The last 20 characters of the prefix: a space, the 14 of the file name, ":77" and "] " make
    // 1 + 14 + 3 + 2.
    EXPECT_EQ(s.text.substr(s.prefix_size - 20, 20), " record_test.cc:77] ");
  }
}

TEST_CASE("Without the prefix an empty record is a single newline") {
  CaptureSink sink;
  RawEnableLogPrefix(false);
  TEST_RECORD(sink, LogSeverity::kInfo);
  TEST_RECORD(sink, LogSeverity::kInfo) << "bare";
  // Put back before the checks, so that a failing one cannot leave later tests without prefixes.
  RawEnableLogPrefix(true);
  REQUIRE_EQ(sink.seen.size(), 2u);
  EXPECT_EQ(sink.seen[0].text, "\n");
  EXPECT_EQ(sink.seen[1].text, "bare\n");
  EXPECT_EQ(sink.seen[1].prefix_size, 0u);
}

TEST_CASE("Values are encoded as typed fields, literals apart from other strings") {
  CaptureSink sink;
  // One value of each kind: a character array, which is tagged as a literal, a string object, an
  // integer, and a value that writes nothing.
  TEST_RECORD(sink, LogSeverity::kInfo) << "lit" << std::string("str") << 12 << NothingWritten();
  REQUIRE_EQ(sink.seen.size(), 1u);
  const std::string& encoding = sink.seen[0].encoding;
  Span<const char> data(encoding.data(), encoding.size());
  std::vector<std::pair<uint64_t, std::string>> values;
  ProtoField field;
  // DecodeFrom() moves `data` past the field it read, so the loop visits the fields one by one and
  // stops when none is left.
  while (field.DecodeFrom(&data)) {
    REQUIRE_EQ(field.tag(), 7u);
    Span<const char> inner(field.bytes().data(), field.bytes().size());
    ProtoField value;
    REQUIRE(value.DecodeFrom(&inner));
    values.emplace_back(value.tag(), std::string(value.bytes()));
    // Each outer field wraps exactly one value; bytes left over here would mean that two values
    // share a field.
    EXPECT(inner.empty());
  }
  // The value that wrote nothing left no field behind.
  const std::vector<std::pair<uint64_t, std::string>> expected = {
      {6, "lit"}, {1, "str"}, {1, "12"}};
  EXPECT(values == expected);
}

TEST_CASE("A value too long for the record fills it exactly and later values are dropped") {
  CaptureSink sink;
  static const std::string long_text(20000, 'x');
  TEST_RECORD(sink, LogSeverity::kInfo) << std::string_view(long_text) << "dropped" << 5;
  // A short value comes first here, so the long one is cut at a position other than the start of
  // the buffer.
  TEST_RECORD(sink, LogSeverity::kInfo) << 1 << std::string(20000, 'y') << "dropped";
  REQUIRE_EQ(sink.seen.size(), 2u);
  for (const Seen& s : sink.seen) {
    EXPECT_EQ(s.encoding.size(), 15000u);
    EXPECT_EQ(s.message.find("dropped"), std::string::npos);
    // The text is cut at 14998 bytes of prefix and message, then the newline.
    EXPECT_EQ(s.text.size(), 14999u);
    EXPECT_EQ(s.text.back(), '\n');
  }
  EXPECT_EQ(sink.seen[1].message.substr(0, 3), "1yy");
}

// C strings, integers, characters and booleans may be written without the record's stream; the
// encoding and the text must be those the stream gives. NothingWritten() makes the stream first.
TEST_CASE("Values written without the stream encode as the stream writes them") {
  CaptureSink direct;
  CaptureSink streamed;
  // Takes the value by copy, so a character array decays to a pointer and is written as a C
  // string, not as a literal. The value is streamed twice so that the second copy meets whatever
  // room the first one left.
  auto both = [&](auto value, size_t filler) {
    const std::string fill(filler, 'f');
    TEST_RECORD(direct, LogSeverity::kInfo) << fill << value << value;
    TEST_RECORD(streamed, LogSeverity::kInfo) << fill << NothingWritten() << value << value;
  };
  // Fillers that leave room for everything, that leave about 128 bytes (where the widths of the
  // headers change), and that leave a value's headers or digits cut off.
  std::vector<size_t> fillers = {0, 100, 14980, 14986, 14990, 14993, 14995, 14996};
  const std::string long_c_string(300, 'c');
  char mutable_c_string[] = "mutable";
  // Before the filler's own headers are counted, these leave 150 down to 125 of the 15000 bytes,
  // which crosses the 128 mark one byte at a time.
  for (size_t f = 14850; f <= 14875; ++f) fillers.push_back(f);
  for (size_t filler : fillers) {
    both(0, filler);
    // The most negative value has no positive counterpart in its type, so code that negates it
    // before taking digits would overflow. The same holds for LONG_MIN and -32768.
    both(INT_MIN, filler);
    both(INT_MAX, filler);
    both(static_cast<unsigned int>(UINT_MAX), filler);
    both(LONG_MIN, filler);
    both(static_cast<unsigned long>(ULONG_MAX), filler);
    both(static_cast<short>(-32768), filler);
    both(static_cast<unsigned short>(65535), filler);
    // A NUL is a value of one byte here, not the end of a text. The std::string comparisons below
    // look at the full length, so it counts.
    both('\0', filler);
    both('z', filler);
    // An ostream writes an unsigned char as one character, so this is the byte 200 and not the
    // digits "200".
    both(static_cast<unsigned char>(200), filler);
    both(true, filler);
    both(false, filler);
    both(static_cast<const char*>(""), filler);
    both(static_cast<const char*>(nullptr), filler);
    // With 300 characters the length no longer fits in one varint byte, which holds at most 127.
    both(static_cast<const char*>(long_c_string.c_str()), filler);
    both(mutable_c_string, filler);
  }
  REQUIRE_EQ(direct.seen.size(), streamed.seen.size());
  for (size_t i = 0; i < direct.seen.size(); ++i) {
    CAPTURE(i);
    EXPECT(direct.seen[i].encoding == streamed.seen[i].encoding);
    EXPECT(direct.seen[i].message == streamed.seen[i].message);
  }
  // Filler 0 runs first and its text is empty, so indexes 0 to 16 are the 17 calls above in order:
  // 1 is INT_MIN, 11 is true and 16 the mutable string. Adding or moving a call shifts these.
  EXPECT_EQ(direct.seen[1].message, "-2147483648-2147483648");
  EXPECT_EQ(direct.seen[11].message, "truetrue");
  EXPECT_EQ(direct.seen[16].message, "mutablemutable");
}

// Strings are encoded as the general field encoders encode them, whatever their size and the room
// left in the record.
TEST_CASE("String values encode as the field encoders write them") {
  CaptureSink sink;
  std::vector<std::string> want;
  std::vector<size_t> fillers = {0, 14700};
  // Steps of 3 from 14860 give 47 fillers ending at 14998. With 0 and 14700 that makes 49 fillers,
  // and with 9 sizes 441 records.
  for (size_t f = 14860; f <= 15000; f += 3) fillers.push_back(f);
  for (size_t filler : fillers) {
    // The sizes sit on both sides of the points where a length needs a second byte. The outer
    // header is sized for the value plus 20, so it widens between 107 (127) and 108 (128); the
    // value's own length widens between 127 and 128.
    for (size_t size : {size_t{0}, size_t{1}, size_t{50}, size_t{106}, size_t{107}, size_t{108},
                        size_t{127}, size_t{128}, size_t{300}}) {
      const std::string fill(filler, 'f');
      const std::string text(size, 's');
      TEST_RECORD(sink, LogSeverity::kInfo) << fill << "lit" << text << std::string_view(text);
      // The same values through the encoders, in a buffer of the record's size.
      std::string buffer(15000, '\0');
      Span<char> remaining(buffer.data(), buffer.size());
      // Reference encoder for one value: outer field 7 around a field with the given tag, 6 for a
      // literal and 1 for other text.
      auto encode = [&](std::string_view value, uint64_t tag) {
        if (remaining.empty()) return;
        // Works on a copy, so `remaining` moves forward only once the whole value, with its length
        // filled in, is in place.
        Span<char> copy = remaining;
        const Span<char> start = EncodeMessageStart(7, value.size() + 20, &copy);
        if (EncodeBytesTruncate(tag, value, &copy)) {
          EncodeMessageLength(start, &copy);
          remaining = copy;
        } else {
          // Dropping the tail leaves the data pointer where the last complete value ended. The
          // empty span makes later calls return at once, and the size taken below leaves out the
          // headers of the failed value.
          remaining.remove_suffix(remaining.size());
        }
      };
      encode(fill, 1);
      encode("lit", 6);
      encode(text, 1);
      encode(text, 1);
      want.push_back(buffer.substr(0, static_cast<size_t>(remaining.data() - buffer.data())));
    }
  }
  REQUIRE_EQ(sink.seen.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    CAPTURE(i);
    EXPECT(sink.seen[i].encoding == want[i]);
  }
}

namespace {
// Groups digits by three with commas. The grouping string holds the number 3 as a character code,
// not the digit.
struct Thousands : std::numpunct<char> {
  char do_thousands_sep() const override { return ','; }
  std::string do_grouping() const override { return "\3"; }
};
}  // namespace

TEST_CASE("Integers follow a global locale that is not the classic one") {
  CaptureSink sink;
  // The new locale takes ownership of the facet, so nothing deletes it here. The old global locale
  // is kept to be put back before the last record, which must then come out ungrouped.
  const std::locale previous =
      std::locale::global(std::locale(std::locale::classic(), new Thousands));
  TEST_RECORD(sink, LogSeverity::kInfo) << 1234567 << ' ' << -1000L;
  std::locale::global(previous);
  TEST_RECORD(sink, LogSeverity::kInfo) << 1234567;
  REQUIRE_EQ(sink.seen.size(), 2u);
  EXPECT_EQ(sink.seen[0].message, "1,234,567 -1,000");
  EXPECT_EQ(sink.seen[1].message, "1234567");
}

// The text a sink receives is the prefix and the decoded values, cut at the record's size, for
// values of every length around the record's limits and prefixes short and very long.
TEST_CASE("The text is the prefix and the decoded values") {
  CaptureSink sink;
  static const std::string long_dir(400, 'd');
  static const std::string long_file = long_dir + "/" + std::string(300, 'b') + ".cc";
  const size_t sizes[] = {0, 1, 200, 7000, 14000, 14700, 14744, 14750, 14900, 14940, 14960,
                          14985, 14995, 15010};
  for (const char* file : {kFile, long_file.c_str()}) {
    for (size_t size : sizes) {
      const std::string text(size, 'v');
      // The stream is needed only by the final 2.5 in this record, so the values before it take
      // the direct path. In the next record std::setw makes the stream first and 7 goes through
      // it, coming out as "  7".
      LogMessage(file, 5, LogSeverity::kInfo).OutputToSink(&sink, false)
          << "a" << text << 42 << std::string("tail") << 2.5;
      LogMessage(file, 5, LogSeverity::kInfo).OutputToSink(&sink, false)
          << std::setw(3) << 7 << std::string_view(text) << "end\n";
    }
  }
  // Two files times two records per size.
  REQUIRE_EQ(sink.seen.size(), 4 * std::size(sizes));
  for (const Seen& s : sink.seen) {
    // Values are appended while two bytes of the 14998 remain; the one that does not fit is cut.
    constexpr size_t kRoom = 14998;
    // The prefix is taken from the received text itself; only what follows it is predicted.
    std::string want = s.text.substr(0, s.prefix_size);
    Span<const char> data(s.encoding.data(), s.encoding.size());
    ProtoField field;
    // With one byte of room left, as in 14998 - 14997, the next value is not even started. Once
    // `want` is past kRoom the unsigned difference wraps to a huge number and the loop goes on,
    // but the resize below cuts off everything added that way.
    while (field.DecodeFrom(&data) && kRoom - want.size() >= 2) {
      Span<const char> inner(field.bytes().data(), field.bytes().size());
      ProtoField value;
      while (value.DecodeFrom(&inner)) want += value.bytes();
    }
    if (want.size() > kRoom) want.resize(kRoom);
    // A text that already ends in a newline, as the "end\n" records do when they are not cut, gets
    // no second one.
    if (want.empty() || want.back() != '\n') want += '\n';
    CAPTURE(s.prefix_size);
    CAPTURE(s.encoding.size());
    EXPECT_EQ(s.text.size(), want.size());
    EXPECT(s.text == want);
  }
}

TEST_CASE("Verbosity, perror and errno") {
  CaptureSink sink;
  struct Case {
    int level;
    int stored;
  };
  // Only -1 survives as a negative level, since it marks an ordinary record; -5 is raised to 0.
  const Case cases[] = {{-5, 0}, {-1, -1}, {0, 0}, {3, 3}};
  for (const Case& c : cases) {
    TEST_RECORD(sink, LogSeverity::kInfo).WithVerbosity(c.level);
    EXPECT_EQ(sink.seen.back().verbosity, c.stored);
  }
  // Set before the record is made, because WithPerror() reports the value saved by the
  // constructor. The record must also leave it in place, which the next check reads before
  // anything else can change it.
  errno = ENOENT;
  TEST_RECORD(sink, LogSeverity::kInfo).WithPerror() << "open";
  EXPECT_EQ(errno, ENOENT);
  EXPECT_EQ(sink.seen.back().message, "open: No such file or directory [2]");
}

TEST_CASE("A record below the minimum level is not delivered") {
  CaptureSink sink;
  RawSetMinLogLevel(LogSeverity::kWarning);
  TEST_RECORD(sink, LogSeverity::kInfo) << "hidden";
  TEST_RECORD(sink, LogSeverity::kWarning) << "shown";
  // Back to info before the checks, or records in later tests would be dropped.
  RawSetMinLogLevel(LogSeverity::kInfo);
  REQUIRE_EQ(sink.seen.size(), 1u);
  EXPECT_EQ(sink.seen[0].message, "shown");
}

TEST_CASE("Extra sinks: also, only, and more than fit inside the record") {
  // More than the 16 extra sinks a record can hold without allocating, so the larger storage is
  // used too.
  std::vector<CaptureSink> sinks(20);
  auto r = testing::RunInChild([&] {
    // A named record is delivered when the lambda ends, after the sinks and the value have been
    // added.
    LogMessage record(kFile, 1, LogSeverity::kError);
    for (CaptureSink& s : sinks) record.OutputToSink(&s, true);
    record.OutputToSink(nullptr, true);
    record << "to all";
  });
  // Added with `also`: standard error receives it as well.
  EXPECT_NE(r.output.find("record_test.cc:1] to all\n"), std::string::npos);

  auto only = testing::RunInChild([] {
    CaptureSink first, second;
    LogMessage(kFile, 1, LogSeverity::kError).OutputToSink(&first, true).OutputToSink(&second,
                                                                                       false)
        << "only";
    // What the child captured is not visible to the parent, so a wrong count is reported through
    // the exit status.
    if (first.seen.size() != 0 || second.seen.size() != 1) _exit(3);
  });
  EXPECT(only.exited);
  EXPECT_EQ(only.exit_status, 0);
  EXPECT_EQ(only.output, "");
  // In every round all 20 sinks are added and then replaced by one, so after 20 rounds each sink
  // must hold a single entry. What the first child captured stayed in that child.
  for (CaptureSink& s : sinks) {
    LogMessage record(kFile, 2, LogSeverity::kInfo);
    for (CaptureSink& t : sinks) record.OutputToSink(&t, true);
    record.OutputToSink(&s, false) << "x";
  }
  for (const CaptureSink& s : sinks) EXPECT_EQ(s.seen.size(), 1u);
}

TEST_CASE("A fatal record notifies once, reaches each sink twice, flushes and aborts") {
  auto r = testing::RunInChild([] {
    report_fatal_notification = true;
    // Static, so the sink stays alive for as long as it is registered; it is never removed,
    // because the process ends inside the LOG statement.
    static StderrMarkingSink sink;
    AddLogSink(&sink);
    LOG(FATAL) << "going down";
  });
  EXPECT(r.Aborted());
  const std::string& out = r.output;
  const size_t notified = out.find("[notified: going down]");
  const size_t first = out.find("<send stack=0>going down\n");
  const size_t second = out.find("<send stack=1>going down\n");
  const size_t stack = out.find("<stack>*** Check failure stack trace: ***\n");
  const size_t flush = out.find("<flush>");
  REQUIRE_NE(notified, std::string::npos);
  REQUIRE_NE(first, std::string::npos);
  REQUIRE_NE(second, std::string::npos);
  REQUIRE_NE(stack, std::string::npos);
  REQUIRE_NE(flush, std::string::npos);
  // Offsets into the combined output stand for time: notification, delivery without a stack,
  // delivery with one, then the flush.
  EXPECT_LT(notified, first);
  EXPECT_LT(first, second);
  EXPECT_LT(second, flush);
  // The stack names this test's frames.
  EXPECT_NE(out.find("@ ", stack), std::string::npos);
  // Searching on from just behind the first match shows that the second delivery brings no second
  // notification.
  EXPECT_EQ(out.find("[notified", notified + 1), std::string::npos);
}

TEST_CASE("A quietly fatal record is delivered once and exits with status 1") {
  auto r = testing::RunInChild([] {
    report_fatal_notification = true;
    static StderrMarkingSink sink;
    AddLogSink(&sink);
    LOG(QFATAL) << "quiet";
  });
  EXPECT(r.exited);
  EXPECT_EQ(r.exit_status, 1);
  const size_t notified = r.output.find("[notified: quiet]");
  const size_t sent = r.output.find("<send stack=0>quiet\n");
  REQUIRE_NE(notified, std::string::npos);
  REQUIRE_NE(sent, std::string::npos);
  EXPECT_LT(notified, sent);
  // That tag is printed only for an entry with a stack trace, so its absence rules out the second
  // delivery an aborting record makes.
  EXPECT_EQ(r.output.find("stack=1"), std::string::npos);
  EXPECT_EQ(r.output.find("Check failure stack trace"), std::string::npos);
  EXPECT_NE(r.output.find("<flush>"), std::string::npos);
}

TEST_CASE("A record made inside a sink goes straight to standard error") {
  class LoggingSink : public LogSink {
   public:
    void Send(const LogEntry& e) override {
      // Reacts to the outer message only, so the sink would not log again if the inner record were
      // ever delivered to it.
      if (e.text_message() == "outer") LOG(WARNING) << "inner";
    }
  };
  auto r = testing::RunInChild([] {
    static LoggingSink sink;
    AddLogSink(&sink);
    LOG(ERROR) << "outer";
    RemoveLogSink(&sink);
  });
  EXPECT(r.exited);
  EXPECT_NE(r.output.find("] outer\n"), std::string::npos);
  // LOG takes the location of its own statement, so the real name of this source appears here
  // instead of kFile.
  EXPECT_NE(r.output.find("log_message_test.cc:"), std::string::npos);
  EXPECT_NE(r.output.find("] RAW: inner\n"), std::string::npos);
}

}  // namespace
}  // namespace log_internal
}  // namespace core
