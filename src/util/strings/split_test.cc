/*
 * Runs the splitting and parsing functions over tables of inputs, including the output they leave
 * after a failure. Outputs are often seeded with "old|", "kept" or "stale" text, which tells
 * functions that append from those that clear first. VerboseCapture records log output for the
 * key/value cases, and the fatal delimiter case runs in a child process.
 */
#include "util/strings/split.h"

#include <string>
#include <utility>
#include <vector>

#include "core/log/internal/log_sink_set.h"
#include "core/log/internal/vlog_config.h"
#include "core/log/log_entry.h"
#include "core/log/log_sink.h"
#include "testing/child_process.h"
#include "testing/test.h"

namespace {

using Pieces = std::vector<std::string>;
using Pairs = std::vector<std::pair<std::string, std::string>>;

// Collects the text of every log record while alive, with verbose level 1 in force.
class VerboseCapture : public core::LogSink {
 public:
  VerboseCapture() {
    // The previous level is saved so that the destructor can put it back and other tests keep
    // their own verbosity.
    old_level_ = core::log_internal::GetVLogManager().UpdateGlobalV(1);
    core::log_internal::AddLogSink(this);
  }
  ~VerboseCapture() override {
    // Unregistering comes first, before texts is destroyed, so no record can be sent to a sink
    // that is going away.
    core::log_internal::RemoveLogSink(this);
    core::log_internal::GetVLogManager().UpdateGlobalV(old_level_);
  }
  void Send(const core::LogEntry& entry) override { texts.emplace_back(entry.text_message()); }

  std::vector<std::string> texts;

 private:
  int old_level_ = 0;
};

TEST_CASE("BackslashUnescape drops the backslash only before bytes of the set") {
  struct Case {
    std::string text, chars, unescaped;
  };
  // The first two cases differ only in whether the set holds the backslash: the trailing pair
  // stays doubled in the first and collapses to one in the second.
  const Case cases[] = {
      {R"(a\,b\x\\)", ",", R"(a,b\x\\)"},
      {R"(a\,b\x\\)", R"(,\)", R"(a,b\x\)"},
      {R"(\\,)", ",", R"(\,)"},  // a backslash outside the set escapes what follows
      {R"(end\)", ",", R"(end\)"},
      {"", ",", ""},
  };
  for (const Case& c : cases) {
    CAPTURE(c.text);
    CAPTURE(c.chars);
    std::string out = "old|";
    strings::BackslashUnescape(c.text, c.chars, &out);
    EXPECT_EQ(out, "old|" + c.unescaped);
  }
}

TEST_CASE("SplitStringWithEscaping honours escapes and the empty-piece rule of each form") {
  struct Case {
    std::string text;
    Pieces skipping, keeping;
  };
  // The same input is given to both forms. A lone comma shows the difference best: the skipping
  // form yields nothing, the keeping form two empty pieces, one on each side.
  const Case cases[] = {
      {R"(a\,b,,c\)", {"a,b", R"(c\)"}, {"a,b", "", R"(c\)"}},
      {R"(\q,\\)", {R"(\q)", R"(\)"}, {R"(\q)", R"(\)"}},
      {"", {}, {""}},
      {"a,", {"a"}, {"a", ""}},
      {",", {}, {"", ""}},
  };
  for (const Case& c : cases) {
    CAPTURE(c.text);
    Pieces skipping = {"kept"};
    strings::SplitStringWithEscaping(c.text, ',', &skipping);
    Pieces expected = {"kept"};
    expected.insert(expected.end(), c.skipping.begin(), c.skipping.end());
    EXPECT_EQ(skipping, expected);
    Pieces keeping;
    strings::SplitStringWithEscapingAllowEmpty(c.text, ',', &keeping);
    EXPECT_EQ(keeping, c.keeping);
  }
}

TEST_CASE("SplitStringWithEscaping with a backslash delimiter dies in a child process") {
  // The failed check ends the process, so it must not run in the test's own; the parent then
  // inspects the exit and the message.
  const testing::ChildResult result = testing::RunInChild([] {
    Pieces out;
    strings::SplitStringWithEscaping("a", '\\', &out);
  });
  EXPECT(result.Aborted());
  EXPECT(result.output.find(
             "Check !delimiter_check('\\\\') failed: \\ is not allowed as a delimiter.") !=
         std::string::npos);
}

TEST_CASE("DictionaryParse calls back part by part and stops at a malformed part") {
  struct Case {
    std::string text;
    bool ok;
    Pairs calls;
  };
  // In the fourth case a:1 has been reported before a:1:2 fails, and c:3 is never reached, so
  // exactly one call is expected.
  const Case cases[] = {
      {"a:1,,b:", true, {{"a", "1"}, {"b", ""}}},
      {"", true, {}},
      {":", true, {{"", ""}}},
      {"a:1,a:1:2,c:3", false, {{"a", "1"}}},
      {"x", false, {}},
  };
  for (const Case& c : cases) {
    CAPTURE(c.text);
    Pairs calls;
    const bool ok = strings::DictionaryParse(c.text, [&](std::string_view k, std::string_view v) {
      calls.emplace_back(std::string(k), std::string(v));
    });
    EXPECT_EQ(ok, c.ok);
    EXPECT_EQ(calls, c.calls);
  }
}

TEST_CASE("SplitStringIntoKeyValues parses lines and logs why a line fails at verbosity 1") {
  struct Case {
    std::string line, kv_delims, vv_delims;
    bool ok;
    std::string key;
    Pieces values;
    std::string logged;  // empty: nothing logged
  };
  // The failing cases tell how far parsing got: without a key delimiter the key is empty, but once
  // one is found the key "k" remains although no value follows.
  const Case cases[] = {
      {"k = v1 v2", "= ", " ", true, "k", {"v1", "v2"}, ""},
      {"k=a b", "=", "", true, "k", {"a b"}, ""},
      {"=v", "=", "", true, "", {"v"}, ""},
      {"novalue", "=", "", false, "", {}, "cannot parse key from line: novalue"},
      {"k=", "=", "", false, "k", {}, "cannot parse value from line: k="},
      {"k=,,", "=", ",", false, "k", {}, "cannot parse value from line: k=,,"},
  };
  for (const Case& c : cases) {
    CAPTURE(c.line);
    std::string key = "stale";
    Pieces values = {"stale"};
    // Created anew for each case, so its texts hold only what this one call logs.
    VerboseCapture capture;
    EXPECT_EQ(strings::SplitStringIntoKeyValues(c.line, c.kv_delims, c.vv_delims, &key, &values),
              c.ok);
    EXPECT_EQ(key, c.key);
    EXPECT_EQ(values, c.values);
    // An empty logged field demands no records at all, so a successful parse must stay silent even
    // at verbosity 1.
    const std::vector<std::string> expected_logs =
        c.logged.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.logged};
    EXPECT_EQ(capture.texts, expected_logs);
  }
}

TEST_CASE("SplitStringIntoKeyValuePairs keeps a pair for every piece and fails on any bad one") {
  Pairs pairs = {{"stale", "stale"}};
  EXPECT_FALSE(strings::SplitStringIntoKeyValuePairs("a=1;b;c=3", "=", ";", &pairs));
  // The piece b has no '=', so it leaves an empty pair in its place, and c=3 after it is still
  // parsed.
  EXPECT_EQ(pairs, (Pairs{{"a", "1"}, {"", ""}, {"c", "3"}}));

  EXPECT(strings::SplitStringIntoKeyValuePairs(";x=1;;y==2;", "=", ";", &pairs));
  // Pairs of the previous call are gone, empty pieces between semicolons add nothing, and the
  // doubled '=' counts as one separator.
  EXPECT_EQ(pairs, (Pairs{{"x", "1"}, {"y", "2"}}));

  EXPECT(strings::SplitStringIntoKeyValuePairs("x=1;y=2", "=", "", &pairs));
  // Without pair delimiters the line is one piece, cut at its first '=' only, so the second '='
  // stays in the value.
  EXPECT_EQ(pairs, (Pairs{{"x", "1;y=2"}}));
}

}  // namespace
