/*
 * Checks the token and CID conversions from both directions. One test starts from the priorities
 * and encodes them, another starts from the accepted tokens and decodes them, so a row wrong in
 * either table shows up. The rest covers CID texts with missing or extra delimiters, and the
 * linkage probes for other language runtimes.
 */
#include "stats/norvik/request_priority.h"

#include <string>

#include "stats/norvik/linkage.h"
#include "stats/norvik/schedcontext.h"
#include "testing/test.h"

namespace {

using stats_norvik::schedcontext::RequestPriorityUtil;

// Walks all 16 combinations of class and critical bit, so each index of the encoding table is
// read.
TEST_CASE("Request priorities encode to tokens and decode back") {
  for (int request_class = 0; request_class < 8; ++request_class) {
    for (bool critical : {false, true}) {
      CAPTURE(request_class);
      CAPTURE(critical);
      const base::RequestPriority priority(request_class, critical);
      const std::string_view token = RequestPriorityUtil::Encode(priority);
      // Odd classes have no token, so there is nothing to decode and the rest of the round trip is
      // skipped.
      if (request_class % 2 == 1) {
        EXPECT(token.empty());
        continue;
      }
      const auto [found, decoded] = RequestPriorityUtil::Decode(token);
      EXPECT(found);
      // The value combines class and critical bit, so one comparison covers both.
      EXPECT_EQ(decoded.value(), priority.value());
      // The compact one-byte form.
      const std::string compact(1, static_cast<char>(0x90 + priority.value()));
      // For class 4, critical, the byte is 0x90 + 9 = 0x99.
      const auto [compact_found, compact_decoded] = RequestPriorityUtil::Decode(compact);
      EXPECT(compact_found);
      EXPECT_EQ(compact_decoded.value(), priority.value());
    }
  }
  EXPECT_EQ(RequestPriorityUtil::Encode(base::RequestPriority(4, true)), "user");
  // The rows not found expect class 4, critical, because a failed decode still returns the default
  // priority. They cover a changed letter case, a trailing space, an empty token and a compact
  // byte given twice.
  struct Case {
    std::string token;
    bool found;
    int request_class;
    bool critical;
  } cases[] = {
      {"latency", true, 4, true}, {"besteffort", true, 0, true}, {"batch", true, 2, true},
      {"\x9c", true, 6, false},   {"User", false, 4, true},      {"user ", false, 4, true},
      {"", false, 4, true},       {std::string("\x99\x99"), false, 4, true},
  };
  for (const Case& c : cases) {
    CAPTURE(c.token);
    const auto [found, priority] = RequestPriorityUtil::Decode(c.token);
    EXPECT_EQ(found, c.found);
    // The cast avoids comparing signed with unsigned, as the class is returned unsigned.
    EXPECT_EQ(priority.request_class(), static_cast<unsigned>(c.request_class));
    EXPECT_EQ(priority.is_critical(), c.critical);
  }
}

// Holds a copy of the decoding table's rows, so a token added there needs a row here to be
// covered.
TEST_CASE("Every priority token decodes to its class and bit, and back to its text form") {
  // Tokens in table order; `encoded` is what Encode gives for the decoded priority.
  struct Case {
    std::string token;
    unsigned request_class;
    bool critical;
    // Differs from the token for the alternative spellings: "batch" decodes to class 2, critical,
    // and encodes as "transfer".
    std::string_view encoded;
  } cases[] = {
      {"user", 4, true, "user"},
      {"be", 0, true, "be"},
      {"transfer", 2, true, "transfer"},
      {"control", 6, true, "control"},
      {"user_nc", 4, false, "user_nc"},
      {"be_nc", 0, false, "be_nc"},
      {"transfer_nc", 2, false, "transfer_nc"},
      {"control_nc", 6, false, "control_nc"},
      {"latency", 4, true, "user"},
      {"besteffort", 0, true, "be"},
      {"batch", 2, true, "transfer"},
      {"\x99", 4, true, "user"},
      {"\x91", 0, true, "be"},
      {"\x95", 2, true, "transfer"},
      {"\x9d", 6, true, "control"},
      {"\x98", 4, false, "user_nc"},
      {"\x90", 0, false, "be_nc"},
      {"\x94", 2, false, "transfer_nc"},
      {"\x9c", 6, false, "control_nc"},
  };
  for (const Case& c : cases) {
    CAPTURE(c.token);
    const auto [found, priority] = RequestPriorityUtil::Decode(c.token);
    EXPECT(found);
    EXPECT_EQ(priority.request_class(), c.request_class);
    EXPECT_EQ(priority.is_critical(), c.critical);
    EXPECT_EQ(RequestPriorityUtil::Encode(priority), c.encoded);
  }
  // Unknown tokens answer the no-match value: not found, the default priority.
  for (const std::string token : {"User", "BATCH", "\x92", "user_nc ", "besteffort_nc"}) {
    // "\x92" would be class 1 without the critical bit by the compact formula, but odd classes
    // have no row in the table.
    CAPTURE(token);
    const auto decoded = RequestPriorityUtil::Decode(token);
    EXPECT_FALSE(decoded.first);
    EXPECT_EQ(decoded.second.value(), stats_norvik::schedcontext::kDecodeNoMatch.second.value());
    // Pins the default priority itself to class 4, critical; the line before only compares it with
    // the no-match constant.
    EXPECT_EQ(decoded.second.value(), base::RequestPriority(4, true).value());
  }
}

// The expected values depend on what is linked into this binary, and the last one on where the
// binary is placed.
TEST_CASE("No other language runtime embeds the library in this test program") {
  EXPECT_EQ(NorvikJniLinkage(), 0);
  EXPECT_EQ(PythonLauncherLinkage(), 0);
  EXPECT_EQ(NorvikGoLinkage(), 0);
  EXPECT_FALSE(NorvikPythonLinkage());  // this binary's path holds no "python"
}

TEST_CASE("CID texts: encode joins with '+', decode splits at the first two") {
  // Both delimiters are written even when the parts around them are empty.
  EXPECT_EQ(stats_norvik::util::EncodeCID("", "", ""), "++");
  EXPECT_EQ(stats_norvik::util::EncodeCID("a", "b", "c"), "a+b+c");
  // In "a+b+c+d" the third part keeps its '+'. "a++c" has an empty middle part, whereas "a+" and
  // "a+b" end before the second delimiter and leave the third part empty.
  struct Case {
    std::string_view text, part1, part2, part3;
  } cases[] = {
      {"a+b+c+d", "a", "b", "c+d"}, {"a+", "a", "", ""},   {"a++c", "a", "", "c"},
      {"abc", "abc", "", ""},       {"a+b", "a", "b", ""}, {"", "", "", ""},
      {"+b+", "", "b", ""},
  };
  for (const Case& c : cases) {
    CAPTURE(c.text);
    // The returned views point into the case's text, which outlives them.
    const auto parts = stats_norvik::util::DecodeCID(c.text);
    EXPECT_EQ(parts.part1, c.part1);
    EXPECT_EQ(parts.part2, c.part2);
    EXPECT_EQ(parts.part3, c.part3);
  }
}

}  // namespace
