/*
 * Tests UTF-8 validation and coercion with characters cut at awkward places. The chunked validator
 * is compared with the flat one on the same bytes, first on hand-picked splits, then on exhaustive
 * three-way splits, then through real cords. Coercion is checked into a larger buffer and in
 * place, and its fatal preconditions in child processes.
 */
#include "util/utf8/internal/unilib.h"

#include <string>
#include <vector>

#include "core/strings/cord.h"
#include "testing/child_process.h"
#include "testing/test.h"

namespace {

bool ValidChunks(const std::vector<std::string>& chunks) {
  utf8_internal::ChunkedValidator v;
  // The result of Add is ignored here, so a failure must persist until Finish() reports it.
  for (const std::string& c : chunks) v.Add(c);
  return v.Finish();
}

TEST_CASE("chunked validation carries characters split across chunks") {
  struct Case {
    std::vector<std::string> chunks;
    bool valid;
  };
  // The cases reach different paths in Add. E2 82, then AC C3, then A9 completes one character in
  // the four-byte join, carries C3 on, and completes it in the short-chunk path. A lone FF is
  // carried and fails when joined with "abc", whereas four FF bytes at a chunk's end exceed the
  // 3-byte carry and fail at once. C3 followed by "A" stays in the carry, so Finish() rejects it.
  const Case cases[] = {
      {{}, true},
      {{"", ""}, true},
      {{"\xF0", "\x9F\x98", "\x80"}, true},  // one 4-byte character in 1, 2 and 1 bytes
      {{"ab\xF0\x9F", "\x98\x80" "cd"}, true},
      {{"ab\xE2\x82"}, false},  // ends in the first two bytes of a 3-byte character
      {{"ab", "\xE2", "\x82"}, false},
      {{"\xE2", "\x82", "\xAC", "x"}, true},
      {{"\xE2\x82", "\xAC" "\xC3", "\xA9"}, true},
      {{"\xC3", "A"}, false},  // the continuation never comes
      {{"\xF0", "\x9F", "", "\x98", "\x80"}, true},
      {{"\xFF", "abc"}, false},
      {{"abc", "\xED\xA0\x80"}, false},  // a surrogate
      {{"\xED", "\xA0\x80"}, false},
      {{"x\xE0", "\x80\x80"}, false},  // overlong across the boundary
      {{"0123456789abcdef\xC3", "\xA9" "0123456789abcdef0123\xE2\x82", "\xAC"}, true},
      {{"abcd\xC3\xA9\xFF\xFF\xFF\xFF", "a"}, false},  // more than 3 bad bytes at a chunk's end
  };
  for (const Case& c : cases) {
    std::string joined;
    for (const std::string& piece : c.chunks) joined += piece;
    CAPTURE(joined);
    EXPECT_EQ(ValidChunks(c.chunks), c.valid);
    // Every chunking agrees with the flat answer.
    EXPECT_EQ(UniLib::IsStructurallyValid(joined.data(), static_cast<int>(joined.size())),
              c.valid);
  }
}

TEST_CASE("chunked validation agrees with flat validation for every split into three") {
  // The first text is well-formed. The second lacks the last byte of its three-byte character in
  // mid-text, the third ends in a bad byte, and the fourth stops inside a character.
  const std::string texts[] = {"a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80z",
                               "a\xC3\xA9\xE2\x82\xF0\x9F\x98\x80z", "\xF0\x9F\x98\x80\xFF",
                               "\xE2\x82\xAC\xE2\x82"};
  for (const std::string& t : texts) {
    const bool flat = UniLib::IsStructurallyValid(t.data(), static_cast<int>(t.size()));
    for (size_t i = 0; i <= t.size(); ++i) {
      // Starting j at i includes empty middle pieces. The 11-byte first text has cut positions 0
      // to 11, which makes 78 splits.
      for (size_t j = i; j <= t.size(); ++j) {
        CAPTURE(i);
        CAPTURE(j);
        EXPECT_EQ(ValidChunks({t.substr(0, i), t.substr(i, j - i), t.substr(j)}), flat);
      }
    }
  }
}

// A cord of the pieces, each its own chunk (pieces this long are shared, not copied).
core::Cord CordOfPieces(const std::vector<std::string>& pieces) {
  core::Cord cord;
  for (const std::string& piece : pieces) cord.Append(core::Cord(piece));
  return cord;
}

TEST_CASE("IsStructurallyValid over a cord whose chunks split characters") {
  // Short pieces could be merged into one chunk, and then no character would cross a boundary.
  const std::string filler(1000, 'x');
  struct Case {
    std::vector<std::string> pieces;
    bool valid;
  };
  // In the first case the middle piece both finishes one character and starts another, so the
  // carry is emptied and refilled within a single Add.
  const Case cases[] = {
      {{filler + "\xE2", "\x82\xAC" + filler + "\xF0\x9F", "\x98\x80" + filler}, true},
      {{filler + "\xE2", "\x82" + filler}, false},  // the third byte never comes
      {{filler + "\xF0\x9F", "\x98" + filler + "\x80"}, false},
      {{filler + "\xED", "\xA0\x80" + filler}, false},  // a surrogate across the boundary
      {{filler, filler + "\xE2\x82"}, false},             // cut off at the end
  };
  for (const Case& c : cases) {
    const core::Cord cord = CordOfPieces(c.pieces);
    std::vector<std::string> chunks;
    for (std::string_view chunk : cord.Chunks()) chunks.emplace_back(chunk);
    REQUIRE(chunks == c.pieces);  // the fixture really splits the characters
    EXPECT_EQ(UniLib::IsStructurallyValid(cord), c.valid);
  }
  // An empty cord has no chunks to add, so the validator's initial state must already count as
  // valid.
  EXPECT(UniLib::IsStructurallyValid(core::Cord()));
}

TEST_CASE("CoerceToStructurallyValid replaces each bad byte and keeps the length") {
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"a\xFF" "b", "a?b"},
      {"", ""},
      {"\xC3\xA9", "\xC3\xA9"},
      {"\xE2\x82", "??"},              // a cut character: each byte on its own
      {"\xED\xA0\x80x", "???x"},       // a surrogate
      {"\xC3\xA9\x80\x80" "0123456789abcdef\xF0", "\xC3\xA9??0123456789abcdef?"},
  };
  for (const Case& c : cases) {
    // The two extra '#' bytes must survive, which shows that nothing is written past src_bytes
    // even when dst_bytes allows it.
    std::string dst(c.in.size() + 2, '#');
    EXPECT_EQ(UniLib::CoerceToStructurallyValid(c.in.data(), static_cast<int>(c.in.size()), '?',
                                                dst.data(), static_cast<int>(dst.size())),
              static_cast<int>(c.in.size()));
    EXPECT_EQ(dst, c.out + "##");
    // In place.
    std::string same = c.in;
    // With src equal to dst the copy is skipped and the replacement works on the caller's own
    // bytes.
    UniLib::CoerceToStructurallyValid(same.data(), static_cast<int>(same.size()), '?', same.data(),
                                      static_cast<int>(same.size()));
    EXPECT_EQ(same, c.out);
  }
}

TEST_CASE("CoerceToStructurallyValid dies on a short destination or an unprintable replacement "
          "(child process)") {
  const std::string src = "abc";
  char dst[8];
  // The buffer really has 8 bytes; the claimed size of 2 is what trips the check.
  testing::ChildResult r = testing::RunInChild(
      [&] { UniLib::CoerceToStructurallyValid(src.data(), 3, '?', dst, 2); });
  EXPECT(r.Aborted());
  EXPECT_NE(r.output.find("unilib.cc"), std::string::npos);
  // The message quotes the condition's source text, so rewording the CHECK in unilib.cc also means
  // changing this string.
  EXPECT_NE(r.output.find("Check failed: dst_bytes >= src_bytes"), std::string::npos);
  // 0x7F and 0x1F lie just outside the accepted range of 0x20 to 0x7E.
  for (char bad : {'\n', '\x7F', '\x1F'}) {
    r = testing::RunInChild(
        [&] { UniLib::CoerceToStructurallyValid(src.data(), 3, bad, dst, 8); });
    EXPECT(r.Aborted());
    EXPECT_NE(r.output.find("Check failed: replace_char >= 0x20 && replace_char <= 0x7E"),
              std::string::npos);
  }
}

}  // namespace
