// The parser's side of debug text: the throttled system-log report sent to a datagram socket the
// test owns, its line with and without the process's symbol map, the two counters and the default
// lookup of extensions by printable name.
#include <sys/socket.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <initializer_list>
#include <optional>
#include <string>
#include <vector>

#include "base/syslog_util.h"
#include "core/flags/flag.h"
#include "msg/descriptor.h"
#include "msg/internal/debug_format.h"
#include "msg/internal/debug_text.h"
#include "msg/testing/extension_sets.msg.h"
#include "testing/test.h"
#include "testing/unix_listener.h"
#include "util/symbolize/symbol_map.h"

CORE_DECLARE_FLAG(bool, msg_enable_detecting_debug_format_marker);

namespace msg_silent_report_test {

// Calls the report from a frame of its own, which the report names as its caller.
__attribute__((noinline)) void ReportFromHere(const core::btree_set<std::string>& names) {
  msg::ReportSilentMarkerViaSyslog("xsets.Host", names, "plain");
  // Keeps the call from becoming a jump, so that this frame stays on the stack.
  asm volatile("" ::: "memory");
}

}  // namespace msg_silent_report_test

namespace msg {
namespace {

using testing::UniqueAbstractAddress;
using testing::UnixListener;

constexpr double kFakeTicksPerSecond = 1e6;
std::atomic<int64_t> fake_report_ticks{0};

int64_t FakeReportClock() { return fake_report_ticks.load(); }

void SetFakeReportSeconds(double seconds) {
  fake_report_ticks.store(static_cast<int64_t>(seconds * kFakeTicksPerSecond));
}

// Sends reports to a datagram socket of the test over a fake throttle clock, with the
// environment variables of the report unset; puts everything back at the end.
class ReportFixture {
 public:
  ReportFixture()
      : listener_(SOCK_DGRAM, UniqueAbstractAddress("silent_marker_report")),
        saved_address_(core::GetFlag(FLAGS_syslog_util_log_sockaddr)),
        saved_detecting_(core::GetFlag(FLAGS_msg_enable_detecting_debug_format_marker)) {
    for (const char* name : kEnvironment) {
      const char* value = getenv(name);
      saved_environment_.push_back(value != nullptr ? std::optional<std::string>(value)
                                                    : std::nullopt);
      unsetenv(name);
    }
    core::SetFlag(&FLAGS_syslog_util_log_sockaddr, listener_.address());
    SetFakeReportSeconds(1000);
    internal::SetSilentMarkerReportClockForTesting(&FakeReportClock, kFakeTicksPerSecond);
  }
  ~ReportFixture() {
    internal::SetSilentMarkerReportClockForTesting(nullptr, 0);
    core::SetFlag(&FLAGS_syslog_util_log_sockaddr, saved_address_);
    core::SetFlag(&FLAGS_msg_enable_detecting_debug_format_marker, saved_detecting_);
    for (size_t i = 0; i < saved_environment_.size(); ++i) {
      if (saved_environment_[i].has_value()) {
        setenv(kEnvironment[i], saved_environment_[i]->c_str(), 1);
      }
    }
  }

  // Every line received so far.
  std::vector<std::string> TakeAll() {
    std::vector<std::string> lines;
    for (std::optional<std::string> line; (line = listener_.Take()).has_value();) {
      lines.push_back(*line);
    }
    return lines;
  }

 private:
  static constexpr const char* kEnvironment[] = {"UNITTEST_ON_WRENK", "UNITTEST_ON_TESK",
                                                 "TESK_TASK_HANDLE"};
  UnixListener listener_;
  std::string saved_address_;
  bool saved_detecting_;
  std::vector<std::optional<std::string>> saved_environment_;
};

core::btree_set<std::string> NameSet(std::initializer_list<const char*> names) {
  core::btree_set<std::string> set;
  for (const char* name : names) set.insert(name);
  return set;
}

void ReportOnce() { ReportSilentMarkerViaSyslog("xsets.Host", NameSet({"xsets.Host"}), "plain"); }

TEST_CASE("The silent-marker report goes out at most once in any 5 seconds") {
  struct Case {
    double gap_seconds;
    size_t reports;
  };
  const Case cases[] = {{0, 1}, {1, 1}, {4.9, 1}, {5, 1}, {5.001, 2}, {6, 2}};
  for (const Case& c : cases) {
    CAPTURE(c.gap_seconds);
    ReportFixture fixture;
    ReportOnce();
    SetFakeReportSeconds(1000 + c.gap_seconds);
    ReportOnce();
    EXPECT_EQ(fixture.TakeAll().size(), c.reports);
  }
}

TEST_CASE("The throttle waits from the last report sent, not from the last detection") {
  ReportFixture fixture;
  ReportOnce();  // 1000 s: sent, nothing more before 1005 s
  SetFakeReportSeconds(1004);
  ReportOnce();  // dropped; must not move the throttle to 1009 s
  SetFakeReportSeconds(1006);
  ReportOnce();  // sent
  SetFakeReportSeconds(1010);
  ReportOnce();  // dropped: within 5 s of 1006 s
  EXPECT_EQ(fixture.TakeAll().size(), 2u);
}

TEST_CASE("No report while the detecting flag is off") {
  ReportFixture fixture;
  core::SetFlag(&FLAGS_msg_enable_detecting_debug_format_marker, false);
  ReportOnce();
  EXPECT(fixture.TakeAll().empty());
  // Turning the flag on again reports at once: the dropped call did not move the throttle.
  core::SetFlag(&FLAGS_msg_enable_detecting_debug_format_marker, true);
  ReportOnce();
  EXPECT_EQ(fixture.TakeAll().size(), 1u);
}

TEST_CASE("The report line names the types and field, and its caller once the symbol map exists") {
  ReportFixture fixture;
  const core::btree_set<std::string> names = NameSet({"xsets.Payload", "xsets.Host", "xsets.Box"});
  const std::string head = std::string("<37> ") + std::string(internal::kSilentMarkerReportTag) +
                           ": language=C++ mt=xsets.Host it=xsets.Box#xsets.Host#xsets.Payload "
                           "fn=plain";
  const std::string tail = " tesk=n/a:n/a:n/a " + std::string(internal::kSymbolizeLinkKey) + "=";

  // Nothing in this test program builds the symbol map before this point.
  REQUIRE_FALSE(util::SymbolMap::IsCacheInitialized());
  msg_silent_report_test::ReportFromHere(names);
  std::vector<std::string> lines = fixture.TakeAll();
  REQUIRE_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].substr(0, head.size() + tail.size()), head + tail);
  EXPECT_EQ(lines[0].find(" st=["), std::string::npos);
  EXPECT_GT(lines[0].size(), head.size() + tail.size());  // the link follows its key

  util::SymbolMap::GetCached();
  SetFakeReportSeconds(1006);
  msg_silent_report_test::ReportFromHere(names);
  lines = fixture.TakeAll();
  REQUIRE_EQ(lines.size(), 1u);
  const std::string caller = " st=[msg_silent_report_test::ReportFromHere(";
  EXPECT_EQ(lines[0].substr(0, head.size() + caller.size()), head + caller);
  const size_t close = lines[0].find(']', head.size());
  REQUIRE_NE(close, std::string::npos);
  EXPECT_EQ(lines[0].substr(close + 1, tail.size()), tail);
}

TEST_CASE("Each counter moves by its own calls only") {
  const int64_t parsing = internal::num_text_format_parsing.load();
  const int64_t detected = internal::num_detected_silent_marker.load();
  for (int i = 0; i < 3; ++i) IncrementTextFormatParsingCounter();
  IncrementDetectedSilentMarkerCounter();
  EXPECT_EQ(internal::num_text_format_parsing.load() - parsing, 3);
  EXPECT_EQ(internal::num_detected_silent_marker.load() - detected, 1);
}

TEST_CASE("DefaultFinderFindExtension finds extensions of the message's type by printable name") {
  const xsets::Host host;
  const xsets::Box box;
  const xsets::Payload payload;
  struct Case {
    const Message* message;
    const char* name;
    int number;  // 0: none
  };
  const Case cases[] = {
      {&host, "xsets.s_i32", 101},
      {&host, "xsets.payload", 106},
      {&host, "xsets.Grp", 0},          // the group's type, not the extension's name
      {&host, "xsets.Payload", 0},      // a type name finds an extension of message sets only
      {&host, "xsets.box_payload", 0},  // extends another type
      {&host, "xsets.plain", 0},        // an ordinary field
      {&host, "s_i32", 0},              // printable names are full names
      {&host, "xsets.nothing_here", 0},
      {&box, "xsets.box_payload", 2001},
      {&payload, "xsets.s_i32", 0},  // a type without extension ranges
  };
  for (const Case& c : cases) {
    CAPTURE(c.name);
    const FieldDescriptor* found = DefaultFinderFindExtension(c.message, c.name);
    if (c.number == 0) {
      EXPECT_EQ(found, nullptr);
    } else {
      REQUIRE_NE(found, nullptr);
      EXPECT(found->is_extension());
      EXPECT_EQ(found->number(), c.number);
      EXPECT_EQ(found->containing_type(), c.message->GetDescriptor());
    }
  }
}

}  // namespace
}  // namespace msg
