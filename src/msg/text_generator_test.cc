// The text generator's lines, indentation, marker and stream failures, and the value printers.
#include <cmath>
#include <cstdlib>
#include <limits>
#include <string>
#include <vector>

#include "core/log/internal/log_sink_set.h"
#include "core/log/log.h"
#include "core/log/log_sink.h"
#include "core/strings/escaping.h"
#include "msg/descriptor.h"
#include "msg/io/string_output_stream.h"
#include "msg/testing/extension_sets.msg.h"
#include "msg/testing/wire_kinds.msg.h"
#include "msg/text_format.h"
#include "testing/child_process.h"
#include "testing/test.h"

namespace msg {
namespace {

using Generator = TextFormat::Printer::TextGenerator;
using Marker = TextFormat::BaseTextGenerator::MarkerToken;

// Runs `print` on a generator over a string and returns what reached the string.
template <typename Fn>
std::string GeneratorText(bool insert_marker, int indent, Fn print) {
  std::string out;
  {
    // The stream and generator live in an inner block because the generator's destructor trims the
    // unused tail from the string. Reading the string before that could show bytes nobody printed.
    io::StringOutputStream stream(&out);
    Generator generator(&stream, insert_marker, indent);
    print(generator);
    EXPECT_FALSE(generator.failed());
  }
  return out;
}

// Hands out buffers of a fixed size up to a limit of buffers, and records what it is told.
class CountingStream : public io::ZeroCopyOutputStream {
 public:
  CountingStream(int buffer_size, int buffers) : buffer_size_(buffer_size), buffers_(buffers) {}
  bool Next(void** data, int* size) override {
    // A refusal leaves both output arguments untouched, so the generator has to reset its own
    // state.
    if (handed_ >= buffers_) return false;
    // The address is taken after the new string is in place. Growing the vector may move earlier
    // strings and their bytes, which does no harm because the generator writes only to the latest
    // buffer.
    storage_.emplace_back(static_cast<size_t>(buffer_size_), '\0');
    *data = storage_.back().data();
    *size = buffer_size_;
    ++handed_;
    return true;
  }
  // Keeps the last count rather than a sum, which suits a generator that backs up once, at its
  // end.
  void BackUp(int count) override {
    ++backups;
    backed_up = count;
  }
  int64_t ByteCount() const override { return int64_t{handed_} * buffer_size_ - backed_up; }
  // Joins the buffers in order and cuts off the returned tail, so it is meaningful once the
  // generator is gone. Buffers start out filled with null bytes, so a gap left by the generator
  // would show up in the comparison.
  std::string Written() const {
    std::string all;
    for (const auto& s : storage_) all += s;
    all.resize(all.size() - static_cast<size_t>(backed_up));
    return all;
  }
  int backups = 0;
  int backed_up = 0;

 private:
  const int buffer_size_;
  const int buffers_;
  int handed_ = 0;
  std::vector<std::string> storage_;
};

// Collects the texts of the records logged while alive.
class LogCapture : public core::LogSink {
 public:
  // Registers the object's own address, so it must be removed again before the object dies. The
  // texts already exist when the constructor body runs and still exist while the destructor body
  // removes the sink.
  LogCapture() { core::log_internal::AddLogSink(this); }
  ~LogCapture() override { core::log_internal::RemoveLogSink(this); }
  void Send(const core::LogEntry& entry) override { texts.emplace_back(entry.text_message()); }
  std::vector<std::string> texts;
};

TEST_CASE("TextGenerator indents each line when it receives its first character") {
  struct Case {
    int indent;
    std::vector<std::string> prints;
    std::string expected;
  };
  // Each level is two spaces. The third case shows that a line spread over two prints is indented
  // once and that an empty line gets no spaces. In the fourth, an empty print after a newline must
  // not start the next line. In the last, "c" continues the line begun by "b", so it gets no
  // indentation.
  const Case cases[] = {
      {1, {"a\nb\n"}, "  a\n  b\n"},
      {0, {"a\nb\n"}, "a\nb\n"},
      {2, {"x", "y\n", "\n", "z"}, "    xy\n\n    z"},
      {1, {"a\n", ""}, "  a\n"},
      {1, {"\n\na\nb", "c\n\nd"}, "\n\n  a\n  bc\n\n  d"},
  };
  for (const Case& c : cases) {
    CAPTURE(c.expected);
    EXPECT_EQ(GeneratorText(false, c.indent,
                        [&](Generator& g) {
                          for (const auto& p : c.prints) g.PrintString(p);
                        }),
              c.expected);
  }
  // Indentation is decided at a line's first character, so Indent() called after "a {\n" already
  // applies to "b", and Outdent() before the closing bracket puts that back at the margin.
  EXPECT_EQ(GeneratorText(false, 0,
                      [](Generator& g) {
                        g.PrintString("a {\n");
                        g.Indent();
                        g.PrintString("b: 1\n");
                        g.Outdent();
                        g.PrintString("}\n");
                        EXPECT_EQ(g.GetCurrentIndentationSize(), 0u);
                      }),
            "a {\n  b: 1\n}\n");
}

TEST_CASE("TextGenerator writes the marker after the first marker-capable separator only") {
  // The marker is a tab and a space. It follows the first ": " and is missing after the second,
  // since the generator has used it up.
  EXPECT_EQ(GeneratorText(true, 0,
                      [](Generator& g) {
                        g.PrintMaybeWithMarker(Marker(), ": ");
                        g.PrintMaybeWithMarker(Marker(), ": ");
                      }),
            ": \t : ");
  // With a head and a tail the marker goes between them: "a", the space, the marker, then "{ ".
  // The second call writes its two pieces without it.
  EXPECT_EQ(GeneratorText(true, 0,
                      [](Generator& g) {
                        g.PrintString("a");
                        g.PrintMaybeWithMarker(Marker(), " ", "{ ");
                        g.PrintMaybeWithMarker(Marker(), " ", "{ ");
                      }),
            "a \t {  { ");
  EXPECT_EQ(GeneratorText(false, 0, [](Generator& g) { g.PrintMaybeWithMarker(Marker(), ": "); }),
            ": ");
}

TEST_CASE("TextGenerator spans buffers and hands back the unused tail") {
  // Buffers of 3 bytes are smaller than the 4-space indentation, so both the spaces and the text
  // have to cross buffer ends.
  CountingStream stream(3, 100);
  {
    Generator generator(&stream, false, 2);
    generator.PrintString("abcdefg\nh");
    EXPECT_FALSE(generator.failed());
  }
  // The output is 4 + 8 + 4 + 1 = 17 bytes. Six buffers hold 18, so a single BackUp returns 1
  // byte.
  EXPECT_EQ(stream.backups, 1);
  EXPECT_EQ(stream.Written(), "    abcdefg\n    h");
}

TEST_CASE("TextGenerator fails when the stream refuses a buffer and then backs nothing up") {
  // With 0 buffers the very first request is refused. With 1, the four bytes "0123" are stored
  // before the second request fails.
  for (int buffers : {0, 1}) {
    CAPTURE(buffers);
    CountingStream stream(4, buffers);
    {
      Generator generator(&stream, false, 0);
      generator.PrintString("0123456789");
      // Printing after the failure must be harmless and must not clear it.
      generator.PrintString("more");
      EXPECT(generator.failed());
    }
    // Nothing is left to return: the generator has no free bytes and is marked as failed, so its
    // destructor leaves the stream alone.
    EXPECT_EQ(stream.backups, 0);
  }
}

// An Outdent below the initial level is a debug-fatal error: it ends a build without NDEBUG, and
// in one with NDEBUG is logged while the level stays. The case runs in a child either way.
TEST_CASE("TextGenerator refuses an Outdent without Indent and keeps its level") {
  const testing::ChildResult r = testing::RunInChild([] {
    LogCapture capture;
    // Starts at level 1. The first Outdent brings it to 0 and the refused one leaves it there, so
    // "x" comes out without indentation.
    std::string out = GeneratorText(false, 1, [](Generator& g) {
      g.Outdent();  // back to the initial level: allowed
      g.Outdent();  // below it: refused
      g.PrintString("x");
    });
    // Reached only where the error is not fatal.
    const std::vector<std::string> logged = {" Outdent() without matching Indent()."};
    // The child reports a mismatch through its exit status, which the parent compares with 0. Both
    // the output and the exact list of logged texts have to match, so a second message would also
    // fail.
    if (out != "x" || capture.texts != logged) std::_Exit(3);
  });
  CAPTURE(r.output);
  // The severity that a debug-fatal log has in this build decides the expected end: an abort with
  // the message in the child's output, or a normal exit with status 0.
  if (core::kLogDebugFatal == core::LogSeverity::kFatal) {
    EXPECT(r.Aborted());
    EXPECT_NE(r.output.find("Outdent() without matching Indent()."), std::string::npos);
  } else {
    EXPECT(r.exited);
    EXPECT_EQ(r.exit_status, 0);
  }
}

// What a value printer call writes.
template <typename Fn>
std::string ValueText(Fn print) {
  // Level 0 and no marker, so the result is just what the printer wrote. The temporary printer
  // lives until the call has finished.
  return GeneratorText(false, 0, [&](Generator& g) { print(TextFormat::FastFieldValuePrinter(), g); });
}

TEST_CASE("Value printers write numbers, booleans and escaped strings") {
  using P = const TextFormat::FastFieldValuePrinter&;
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  struct Case {
    std::string got;
    std::string expected;
  };
  // The integers are the limits of their types; the smallest int32 is spelled as a subtraction
  // because 2147483648 does not fit an int literal. NaNs are tried with both signs and must both
  // give "nan", while an infinity keeps its minus. A float 0.1 must print as "0.1", without the
  // extra digits that widening it to double would expose. The two bytes of the accented letter are
  // escaped one by one, as octal 303 and 251.
  const Case cases[] = {
      {ValueText([](P p, Generator& g) { p.PrintBool(true, &g); }), "true"},
      {ValueText([](P p, Generator& g) { p.PrintBool(false, &g); }), "false"},
      {ValueText([](P p, Generator& g) { p.PrintInt32(-2147483647 - 1, &g); }), "-2147483648"},
      {ValueText([](P p, Generator& g) { p.PrintUInt32(4294967295u, &g); }), "4294967295"},
      {ValueText([](P p, Generator& g) { p.PrintInt64(-5, &g); }), "-5"},
      {ValueText([](P p, Generator& g) { p.PrintUInt64(18446744073709551615u, &g); }),
       "18446744073709551615"},
      {ValueText([&](P p, Generator& g) { p.PrintDouble(nan, &g); }), "nan"},
      {ValueText([&](P p, Generator& g) { p.PrintDouble(-nan, &g); }), "nan"},
      {ValueText([&](P p, Generator& g) { p.PrintFloat(-std::nanf(""), &g); }), "nan"},
      {ValueText([&](P p, Generator& g) { p.PrintFloat(-inf, &g); }), "-inf"},
      {ValueText([&](P p, Generator& g) { p.PrintDouble(double{inf}, &g); }), "inf"},
      {ValueText([](P p, Generator& g) { p.PrintDouble(0.1, &g); }), "0.1"},
      {ValueText([](P p, Generator& g) { p.PrintFloat(0.1f, &g); }), "0.1"},
      {ValueText([](P p, Generator& g) { p.PrintString("a\n\xC3\xA9", &g); }), "\"a\\n\\303\\251\""},
      {ValueText([](P p, Generator& g) { p.PrintBytes("\"'\\\t", &g); }), "\"\\\"\\'\\\\\\t\""},
      {ValueText([](P p, Generator& g) { p.PrintEnum(7, "7", &g); }), "7"},
      {ValueText([](P p, Generator& g) { p.PrintEnum(1, "RED", &g); }), "RED"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.expected);
}

TEST_CASE("Field names: an extension in brackets, a group by its type name") {
  const Descriptor* host = xsets::Host::default_instance().GetDescriptor();
  // An extension is not among the fields its host declares, so it is looked up in the pool by host
  // type and number.
  const FieldDescriptor* extension =
      DescriptorPool::generated_pool()->FindExtensionByNumber(host, 101);
  // Stops the case here if the lookup finds nothing, because the printer reads the field without a
  // null check.
  REQUIRE(extension != nullptr);
  const FieldDescriptor* group = wkinds::Kinds::default_instance().GetDescriptor()->FindFieldByNumber(18);
  REQUIRE(group != nullptr);
  const FieldDescriptor* plain = host->FindFieldByNumber(1);
  // One Host message serves all the cases, even the group field that belongs to another type,
  // because these printers ignore the message and use the field alone.
  const xsets::Host message;
  struct Case {
    const FieldDescriptor* field;
    std::string expected;
  };
  const Case cases[] = {{extension, "[xsets.s_i32]"}, {group, "Grp"}, {plain, "plain"}};
  for (const Case& c : cases) {
    EXPECT_EQ(ValueText([&](const TextFormat::FastFieldValuePrinter& p, Generator& g) {
                // Calls the overload with index and count, which also covers its forwarding to the
                // shorter one.
                p.PrintFieldName(message, 0, 1, message.GetReflection(), c.field, &g);
              }),
              c.expected);
  }
}

TEST_CASE("Nested message brackets: the debug printer's opening carries the marker") {
  const xsets::Host message;
  const TextFormat::Printer::DebugStringFieldValuePrinter debug;
  const TextFormat::FastFieldValuePrinter plain;
  struct Case {
    const TextFormat::FastFieldValuePrinter* printer;
    bool single_line;
    std::string expected;
  };
  // The marker is switched on in every case. The plain printer never asks for it, so its text
  // stays "a { } ", while the debug printer gets the tab and space before its bracket. The closing
  // bracket is the same for both.
  const Case cases[] = {
      {&debug, true, "a \t { } "},
      {&debug, false, "a \t {\n}\n"},
      {&plain, true, "a { } "},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(GeneratorText(true, 0,
                        [&](Generator& g) {
                          g.PrintString("a");
                          c.printer->PrintMessageStart(message, 0, 1, c.single_line, &g);
                          // Must write nothing as well as return false, otherwise text would
                          // appear between the two brackets of the expected string.
                          EXPECT_FALSE(
                              c.printer->PrintMessageContent(message, 0, 1, c.single_line, &g));
                          c.printer->PrintMessageEnd(message, 0, 1, c.single_line, &g);
                        }),
              c.expected);
  }
}

TEST_CASE("PrintString and PrintBytes escape every byte as CEscape does") {
  using P = const TextFormat::FastFieldValuePrinter&;
  std::vector<std::string> values = {"", "plain text", std::string(300, 'z')};
  // Goes through all 256 byte values, once between two ordinary letters and once alone, so each
  // entry of the escape table is exercised. The byte is added as a char, which keeps the null byte
  // as part of the value.
  for (int c = 0; c < 256; ++c) {
    values.push_back(std::string("a") + static_cast<char>(c) + "b");
    values.push_back(std::string(1, static_cast<char>(c)));
  }
  for (const std::string& value : values) {
    // Shows the value in escaped form, since many of these bytes could not be read in a failure
    // message.
    CAPTURE(core::CEscape(value));
    // Comparing with CEscape itself ties the printer's table to the escaper. If the table missed a
    // byte that CEscape changes, the raw byte would make this fail.
    const std::string expected = "\"" + core::CEscape(value) + "\"";
    EXPECT_EQ(ValueText([&](P p, Generator& g) { p.PrintString(value, &g); }), expected);
    EXPECT_EQ(ValueText([&](P p, Generator& g) { p.PrintBytes(value, &g); }), expected);
  }
}

TEST_CASE("OutOfLinePrintString writes decimal numbers") {
  EXPECT_EQ(GeneratorText(false, 0,
                      [](Generator& g) {
                        // The argument types select the signed and the unsigned overload. Neither
                        // adds a separator, so the two numbers run together in the expected text.
                        TextFormat::OutOfLinePrintString(&g, -12);
                        TextFormat::OutOfLinePrintString(&g, uint64_t{18446744073709551615u});
                      }),
            "-1218446744073709551615");
}

}  // namespace
}  // namespace msg
