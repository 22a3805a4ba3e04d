// The text parser and debug text: a whitespace run of exactly a space, a tab and a space before a
// value is the silent marker; the value parses as usual, the parse is counted, every marker met
// is counted, and a parse that met one sends one system-log line naming the root type, the types
// in which markers stood and the first field.
#include <sys/socket.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/syslog_util.h"
#include "msg/internal/debug_format.h"
#include "msg/io/tokenizer.h"
#include "msg/testing/text_parse.msg.h"
#include "msg/text_format.h"
#include "testing/test.h"
#include "testing/unix_listener.h"

namespace msg {
namespace {

int64_t FrozenMarkerClock() { return 1'000'000'000; }

// Sends the parser's reports to a datagram socket of the test, with a throttle clock that starts
// over (so the first report of each fixture goes out) and then stands still.
class MarkerReportFixture {
 public:
  MarkerReportFixture()
      : listener_(SOCK_DGRAM, testing::UniqueAbstractAddress("text_parser_marker")),
        saved_address_(core::GetFlag(FLAGS_syslog_util_log_sockaddr)) {
    core::SetFlag(&FLAGS_syslog_util_log_sockaddr, listener_.address());
    internal::SetSilentMarkerReportClockForTesting(&FrozenMarkerClock, 1e6);
  }
  ~MarkerReportFixture() {
    internal::SetSilentMarkerReportClockForTesting(nullptr, 0);
    core::SetFlag(&FLAGS_syslog_util_log_sockaddr, saved_address_);
  }
  std::vector<std::string> TakeAll() {
    std::vector<std::string> lines;
    for (std::optional<std::string> line; (line = listener_.Take()).has_value();) {
      lines.push_back(*line);
    }
    return lines;
  }

 private:
  testing::UnixListener listener_;
  std::string saved_address_;
};

class MarkerCollector : public io::ErrorCollector {
 public:
  void RecordError(int, int, std::string_view) override { ++errors; }
  void RecordWarning(int, int, std::string_view) override {}
  int errors = 0;
};

TEST_CASE("The silent marker is reported once per parse with the types and the first field") {
  struct Case {
    const char* text;
    bool ok;
    int markers;
    int a;  // the parsed value of a
    const char* report;  // the part of the line after "mt=", or null for no line
  };
  const Case cases[] = {
      {"a: \t 1", true, 1, 1, "tparse.Root it=tparse.Root fn=a "},
      {"a: \t 1 b { y: \t 2 } leaves \t { y: 3 }", true, 3, 1,
       "tparse.Root it=tparse.Leaf#tparse.Root fn=a "},
      {"b { y: \t 2 } a: \t 1", true, 2, 1, "tparse.Root it=tparse.Leaf#tparse.Root fn=y "},
      {"a: 1", true, 0, 1, nullptr},
      {"a:  \t 1", true, 0, 1, nullptr},
      {"a: \t  1", true, 0, 1, nullptr},
      {"a:\t 1", true, 0, 1, nullptr},
      // Only the last whitespace run before the value counts.
      {"b \t : { y: 1 }", true, 0, 0, nullptr},
      {"b : \t { y: 1 }", true, 1, 0, "tparse.Root it=tparse.Root fn=b "},
      {"zz: \t 1", true, 1, 0, "tparse.Root it=tparse.Root fn=zz "},
      {"zz { q: \t 1 } a: 2", true, 1, 2, "tparse.Root it=tparse.Root fn=q "},
      {"any { [type.vornel.dev/tparse.Leaf]: \t { y: 1 } }", true, 1, 0,
       "tparse.Root it=vornel.msg.Any fn=type.vornel.dev/tparse.Leaf "},
      // A parse that fails sends nothing.
      {"a: \t 1 a: 2", false, 1, 1, nullptr},
  };
  for (const Case& c : cases) {
    CAPTURE(c.text);
    MarkerReportFixture fixture;
    const int64_t parses = internal::num_text_format_parsing.load();
    const int64_t markers = internal::num_detected_silent_marker.load();
    tparse::Root root;
    MarkerCollector collector;
    TextFormat::Parser parser;
    parser.RecordErrorsTo(&collector);
    parser.AllowUnknownField(true);
    EXPECT_EQ(parser.ParseFromString(c.text, &root), c.ok);
    EXPECT_EQ(root.a(), c.a);
    EXPECT_EQ(internal::num_text_format_parsing.load() - parses, 1);
    EXPECT_EQ(internal::num_detected_silent_marker.load() - markers, c.markers);
    const std::vector<std::string> lines = fixture.TakeAll();
    if (c.report == nullptr) {
      EXPECT(lines.empty());
      continue;
    }
    REQUIRE_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find(std::string("mt=") + c.report), std::string::npos);
  }
}

TEST_CASE("Debug text with the marker parses to the message it was printed from, reported once") {
  tparse::Root original;
  original.set_a(7);
  original.mutable_b()->set_y(3);
  original.add_leaves()->set_y(4);
  const bool saved = internal::enable_debug_text_format_marker;
  internal::enable_debug_text_format_marker = true;
  const std::string text = original.ShortDebugString();
  internal::enable_debug_text_format_marker = saved;
  REQUIRE_NE(text.find(" \t "), std::string::npos);
  MarkerReportFixture fixture;
  tparse::Root parsed;
  REQUIRE(TextFormat::ParseFromString(text, &parsed));
  EXPECT_EQ(parsed.SerializeAsString(), original.SerializeAsString());
  REQUIRE(TextFormat::ParseFromString(text, &parsed));
  // The second parse falls within the throttle's 5 seconds.
  EXPECT_EQ(fixture.TakeAll().size(), 1u);
}

}  // namespace
}  // namespace msg
