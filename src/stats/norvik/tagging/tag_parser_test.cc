/*
 * Runs the parser on small hand-made inputs and compares pairs, losses and log records with
 * literal expectations. Most cases go through ParseTags, which records the losses of one parse,
 * copies the results out of the parser's views and checks hashes and byte totals on the way. Cases
 * take a fresh parser each, because pairs and totals add up over a parser's life. Two tests touch
 * process-wide state: the log test needs a fresh process for its counters, and the large-limit
 * test clears the key set again when it is done.
 */
#include "stats/norvik/tagging/tag_parser.h"

#include <mutex>
#include <string>
#include <vector>

#include "core/hash/city.h"
#include "core/log/internal/log_sink_set.h"
#include "core/log/log_sink.h"
#include "stats/norvik/common/tag_loss_recorder.h"
#include "testing/child_process.h"
#include "testing/test.h"

namespace {

using stats_norvik::internal::TagLossCall;
using stats_norvik::internal::TagLossRecorder;
using stats_norvik::tagging::TagParser;
namespace loss = stats_norvik::internal;

struct ExpectedPair {
  std::string key;
  std::string value;
};

struct OcmText {
  std::string originator;
  std::string caller;
  std::string method;
};

// Parses the pairs and checks pairs, byte totals and that every key carries its own hash. The
// result holds copies: the inputs may be temporaries.
struct ParseResult {
  OcmText ocm;
  std::vector<ExpectedPair> pairs;
  std::vector<TagLossCall> losses;
};

// Byte totals are compared with sums over pairs(), so the check also holds for a parser that has
// already parsed other tags.
ParseResult ParseTags(TagParser& parser, const std::vector<std::string>& keys,
                      const std::vector<std::string>& values) {
  const std::vector<std::string_view> key_views(keys.begin(), keys.end());
  const std::vector<std::string_view> value_views(values.begin(), values.end());
  // The recorder has to exist before the parse, whose losses it collects.
  TagLossRecorder recorder;
  ParseResult result;
  const TagParser::OCM ocm = parser.SanitizeKeysEmptyValueOkAndExtractOCM(key_views, value_views);
  // Copied before returning: callers pass braced lists, and those strings die at the end of the
  // calling expression while the parser's views may still point into them.
  result.ocm = {std::string(ocm.originator), std::string(ocm.caller), std::string(ocm.method)};
  result.losses = recorder.calls();
  int32_t key_bytes = 0;
  int32_t value_bytes = 0;
  for (const TagParser::Pair& pair : parser.pairs()) {
    EXPECT_EQ(pair.key_hash, util_hash::CityHash64(pair.key.data(), pair.key.size()));
    result.pairs.push_back({std::string(pair.key), std::string(pair.value)});
    key_bytes += static_cast<int32_t>(pair.key.size());
    value_bytes += static_cast<int32_t>(pair.value.size());
  }
  EXPECT_EQ(parser.key_bytes(), key_bytes);
  EXPECT_EQ(parser.value_bytes(), value_bytes);
  return result;
}

// Lets the vectors of pairs be compared with ==, so order and duplicates count too.
bool operator==(const ExpectedPair& a, const ExpectedPair& b) {
  return a.key == b.key && a.value == b.value;
}

TEST_CASE("The parser drops, repairs and cuts pairs and counts each loss") {
  const std::string k128(128, 'k');
  const std::string k129(129, 'k');
  const std::string v50(50, 'v');
  // The last byte differs from the rest, so a cut that kept the wrong end would show.
  const std::string v51 = std::string(50, 'w') + "x";
  struct Case {
    const char* name;
    std::vector<std::string> keys;
    std::vector<std::string> values;
    std::vector<ExpectedPair> pairs;
    std::vector<TagLossCall> losses;
  };
  const std::vector<Case> cases = {
      {"a dotted key is stored repaired", {"a.b"}, {"1"}, {{"a_b", "1"}},
       {{1, loss::invalid_tag_key}}},
      {"a 128-byte key stays, a 129-byte key is dropped", {k128, k129}, {"x", "y"},
       {{k128, "x"}}, {{1, loss::large_tag_key_size}}},
      {"a 50-byte value stays whole, a 51-byte value is cut to 50", {"p", "q"}, {v50, v51},
       {{"p", v50}, {"q", std::string(50, 'w')}}, {}},
      {"three empty keys count once with 3", {"", "k", "", ""}, {"1", "2", "3", "4"},
       {{"k", "2"}}, {{3, loss::empty_tag_key}}},
      {"an empty value is accepted", {"k"}, {""}, {{"k", ""}}, {}},
      {"the later of two equal keys stays a second pair", {"k", "k"}, {"1", "2"},
       {{"k", "1"}, {"k", "2"}}, {}},
  };
  // One parser per case, so that no pairs or bytes of an earlier case use up the 4096-byte budget.
  for (const Case& c : cases) {
    CAPTURE(c.name);
    TagParser parser;
    const ParseResult result = ParseTags(parser, c.keys, c.values);
    EXPECT(result.pairs == c.pairs);
    EXPECT(result.losses == c.losses);
  }
}

TEST_CASE("The parser keeps pairs within 4096 key and value bytes") {
  // 100 + 40 = 140 bytes each: 29 pairs fill 4060 bytes, the 30th crosses 4096 (4200) and is
  // dropped, a pair of 36 bytes reaches exactly 4096 and stays, then one more byte does not fit.
  std::vector<std::string> keys(30, std::string(100, 'k'));
  std::vector<std::string> values(30, std::string(40, 'v'));
  keys.push_back(std::string(20, 's'));
  values.push_back(std::string(16, 'w'));
  // One key byte and an empty value: 4096 + 1 = 4097, just over the budget.
  keys.push_back("t");
  values.push_back("");
  TagParser parser;
  const ParseResult result = ParseTags(parser, keys, values);
  // 32 pairs go in and two are dropped, which leaves 29 long pairs and the 36-byte one.
  EXPECT_EQ(result.pairs.size(), 30u);
  EXPECT_EQ(parser.key_bytes() + parser.value_bytes(), 4096);
  // A drop does not end the parse: the 36-byte pair comes after the dropped 30th pair and is still
  // accepted.
  EXPECT_EQ(result.pairs.back().key, std::string(20, 's'));
  // Each pair over the budget is counted by a call of its own, unlike empty keys, which are summed
  // into one.
  const std::vector<TagLossCall> expected = {{1, loss::large_tag_entry_size},
                                             {1, loss::large_tag_entry_size}};
  EXPECT(result.losses == expected);
}

TEST_CASE("Originator, caller and method are taken out of the pairs") {
  struct Case {
    const char* name;
    std::vector<std::string> keys;
    std::vector<std::string> values;
    std::string originator;
    std::string caller;
    std::string method;
    // Pairs left once the originator, caller and method are taken out.
    size_t pairs;
  };
  const Case cases[] = {
      {"all three", {"originator", "caller", "method", "k"}, {"o", "c", "m", "v"}, "o", "c", "m",
       1},
      {"originator taken from caller", {"caller", "method"}, {"c", "m"}, "c", "c", "m", 0},
      {"a later value replaces an earlier one", {"method", "method"}, {"m1", "m2"}, "", "", "m2",
       0},
      {"an empty originator also falls back", {"originator", "caller"}, {"", "c"}, "c", "c", "",
       0},
  };
  for (const Case& c : cases) {
    CAPTURE(c.name);
    TagParser parser;
    const ParseResult result = ParseTags(parser, c.keys, c.values);
    EXPECT_EQ(result.ocm.originator, c.originator);
    EXPECT_EQ(result.ocm.caller, c.caller);
    EXPECT_EQ(result.ocm.method, c.method);
    EXPECT_EQ(result.pairs.size(), c.pairs);
    // Taking these keys out of the pairs, or replacing an earlier value, is not a loss.
    EXPECT(result.losses.empty());
  }
}

// Collects the records of one source file.
class TagParserLogSink : public core::LogSink {
 public:
  void Send(const core::LogEntry& entry) override {
    // The name is matched without an extension; records from other sources would upset the exact
    // count of 20.
    if (entry.source_filename() != "stats/norvik/tagging/tag_parser") return;
    // Guards the list in case a record is sent on one thread while another reads.
    std::lock_guard<std::mutex> lock(mu_);
    records_.push_back(std::to_string(entry.source_line()) + " " +
                       std::string(entry.text_message()));
  }
  std::vector<std::string> records() {
    std::lock_guard<std::mutex> lock(mu_);
    return records_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> records_;
};

// The limit of ten is counted per process, so cuts made by other tests would use it up; hence the
// fresh process.
FRESH_PROCESS_TEST_CASE(TruncationsLogTenTimes,
                        "Long OCM values are cut to 256 bytes and ten cuts of each kind are logged") {
  TagParserLogSink sink;
  const core::log_internal::ScopedLogSink scoped(&sink);
  const std::string long_value(300, 'o');
  // Four rounds of three long values make 12 cuts, two more than are logged.
  for (int i = 0; i < 4; ++i) {
    TagParser parser;
    const ParseResult result = ParseTags(parser, {"originator", "caller", "method"},
                                         {long_value, long_value, long_value});
    EXPECT_EQ(result.ocm.originator, std::string(256, 'o'));
    EXPECT_EQ(result.ocm.caller, std::string(256, 'o'));
    EXPECT_EQ(result.ocm.method, std::string(256, 'o'));
  }
  const std::string value = std::string(50, 'v') + "tail";
  // Twelve value cuts, again two over the limit; the values must still be cut after logging has
  // stopped.
  for (int i = 0; i < 12; ++i) {
    TagParser parser;
    EXPECT_EQ(ParseTags(parser, {"key"}, {value}).pairs[0].value, std::string(50, 'v'));
  }
  const std::vector<std::string> records = sink.records();
  // Ten records for the OCM values and ten for the tag value: the two kinds have separate
  // counters.
  REQUIRE_EQ(records.size(), 20u);
  for (size_t i = 0; i < 10; ++i) {
    // The length in the message is the one before the cut.
    EXPECT_EQ(records[i], "225 Truncated huge OCM value of length 300");
  }
  // Sixteen hex digits and the terminating null.
  char hash[17];
  const uint64_t key_hash = util_hash::CityHash64("key", 3);
  std::snprintf(hash, sizeof(hash), "%016llx", static_cast<unsigned long long>(key_hash));
  for (size_t i = 10; i < 20; ++i) {
    // 54 is the full length, 50 bytes of 'v' and the 4 of "tail"; the message ends with the 50
    // bytes kept.
    EXPECT_EQ(records[i], "413 Truncated large tag value of length 54 for tag [0x" +
                              std::string(hash) + "]=key with truncated value " +
                              std::string(50, 'v'));
  }
}

TEST_CASE("Keys with the large value limit keep values up to 255 bytes") {
  const uint64_t wide = util_hash::CityHash64("wide", 4);
  const uint64_t hashes[] = {wide};
  // This set is shared by the whole process, so it is emptied at the end of the test; otherwise
  // later tests would see "wide" with the larger limit.
  TagParser::SetKeysWithLargeLimitOnValueLen(hashes);
  struct Case {
    size_t length;
    size_t kept;
  };
  // Both sides of the limit: 51 is over the normal limit yet stays whole, 255 is the longest value
  // kept, and 256 is the first to be cut.
  for (const Case& c : {Case{51, 51}, Case{255, 255}, Case{256, 255}, Case{400, 255}}) {
    CAPTURE(c.length);
    TagParser parser;
    const ParseResult result = ParseTags(parser, {"wide", "narrow"},
                                         {std::string(c.length, 'w'), std::string(c.length, 'n')});
    REQUIRE_EQ(result.pairs.size(), 2u);
    EXPECT_EQ(result.pairs[0].value.size(), c.kept);
    // "narrow" is not in the set, so the same lengths are cut to 50.
    EXPECT_EQ(result.pairs[1].value.size(), 50u);
  }
  TagParser::SetKeysWithLargeLimitOnValueLen({});
}

TEST_CASE("SanitizeValue repairs illegal bytes into a copy and counts one loss") {
  struct Case {
    std::string value;
    std::string repaired;
  };
  const Case cases[] = {
      {"a\tb", "a_b"},
      {std::string("x\x80"), "x_"},
      {"plain value ~", "plain value ~"},
      {"", ""},
  };
  for (const Case& c : cases) {
    CAPTURE(c.value);
    TagParser parser;
    TagLossRecorder recorder;
    const std::string_view result = parser.SanitizeValue(c.value);
    EXPECT_EQ(result, c.repaired);
    // A case is legal when its expected text equals its input, which covers the empty value too.
    const bool legal = c.value == c.repaired;
    // A legal value is returned as it is, not copied.
    EXPECT_EQ(result.data() == c.value.data(), legal);
    const std::vector<TagLossCall> expected =
        legal ? std::vector<TagLossCall>{} : std::vector<TagLossCall>{{1, loss::invalid_tag_value}};
    EXPECT(recorder.calls() == expected);
  }
}

TEST_CASE("Repaired keys and values outlive later repairs of the same parser") {
  TagParser parser;
  std::vector<std::string_view> repaired;
  for (int i = 0; i < 40; ++i) {
    // The argument is a temporary, so the returned view is good only if it points into the
    // parser's own copy.
    repaired.push_back(parser.CopyAndSanitizeKey("k." + std::to_string(i)).key);
  }
  // Checked after all 40 repairs: storage that moved its strings while growing would leave the
  // early views dangling.
  for (int i = 0; i < 40; ++i) EXPECT_EQ(repaired[i], "k_" + std::to_string(i));
  const TagParser::HashedKey key = parser.CopyAndSanitizeKey("a b");
  EXPECT_EQ(key.key, "a_b");
  // The hash belongs to the repaired bytes, not to "a b".
  EXPECT_EQ(key.hash, util_hash::CityHash64("a_b", 3));
}

}  // namespace
