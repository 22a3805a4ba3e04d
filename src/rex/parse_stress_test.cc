// Patterns far deeper and wider than any sane one, parsed on a thread with a 64 KiB stack (the
// parser, factoring and destruction keep their own stacks on the heap), and random bytes as
// patterns, which must parse or fail with a status.

#include <pthread.h>

#include <cstdint>
#include <string>

#include "rex/regexp.h"
#include "rex/regexp_status.h"
#include "testing/test.h"

namespace rex {
namespace {

constexpr size_t kStressStackBytes = 64 * 1024;
constexpr int kCount = 100000;

struct StressResults {
  bool nested_parsed = false;
  int nested_captures = -1;
  bool alternatives_parsed = false;
  int alternatives = -1;  // top-level alternatives left after factoring
  bool words_parsed = false;
};

void* RunStress(void* arg) {
  StressResults* out = static_cast<StressResults*>(arg);

  std::string nested = std::string(kCount, '(') + "a" + std::string(kCount, ')');
  Regexp* re = Regexp::Parse(nested, Regexp::kParsePerlLike, nullptr);
  out->nested_parsed = re != nullptr;
  if (re != nullptr) {
    out->nested_captures = re->NumCaptures();
    re->Decref();
  }

  // Distinct alternatives that factoring cannot merge: a*b0|a*b1|...
  std::string alternatives;
  for (int i = 0; i < kCount; i++) {
    if (i > 0) alternatives += '|';
    alternatives += "a*b";
    alternatives += std::to_string(i);
  }
  re = Regexp::Parse(alternatives, Regexp::kParsePerlLike, nullptr);
  out->alternatives_parsed = re != nullptr;
  if (re != nullptr) {
    out->alternatives = re->op() == kRegexpAlternate ? re->nsub() : 1;
    re->Decref();
  }

  // Words sharing prefixes: factoring nests a frame per shared digit.
  std::string words;
  for (int i = 0; i < kCount; i++) {
    if (i > 0) words += '|';
    words += 'w';
    words += std::to_string(i);
  }
  re = Regexp::Parse(words, Regexp::kParsePerlLike, nullptr);
  out->words_parsed = re != nullptr;
  if (re != nullptr) re->Decref();
  return nullptr;
}

TEST_CASE("Deeply nested groups and wide alternations parse on a 64 KiB stack") {
  StressResults results;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kStressStackBytes);
  pthread_t thread;
  REQUIRE_EQ(pthread_create(&thread, &attr, RunStress, &results), 0);
  pthread_join(thread, nullptr);
  pthread_attr_destroy(&attr);

  EXPECT(results.nested_parsed);
  EXPECT_EQ(results.nested_captures, kCount);
  EXPECT(results.alternatives_parsed);
  // More than one node's worth of children: split into pieces of at most 65,535.
  EXPECT_EQ(results.alternatives, 2);
  EXPECT(results.words_parsed);
}

// A small fixed generator, so that a failure reproduces.
class Random {
 public:
  explicit Random(uint64_t seed) : state_(seed) {}
  uint32_t Next() {
    state_ = state_ * 6364136223846793005ULL + 1442695040888963407ULL;
    return static_cast<uint32_t>(state_ >> 33);
  }

 private:
  uint64_t state_;
};

TEST_CASE("Random bytes as patterns parse or fail with a status") {
  // Mostly pattern syntax, some plain and some non-ASCII bytes.
  const std::string alphabet = "()[]{}|*+?.^$\\-:,!<>=PpQEdDwWsSbBAzCx0123456789aAkK_^{}\xC3\xA9\xFF";
  const Regexp::ParseFlags flag_sets[] = {
      Regexp::kParsePerlLike,
      Regexp::kParseNoFlags,
      Regexp::kParsePerlLike | Regexp::kParseFoldCase | Regexp::kParseLatin1,
      Regexp::kParsePerlLike | Regexp::kParseNeverNewline | Regexp::kParseDotNewline |
          Regexp::kParseNeverCapture,
      Regexp::kParseClassNewline | Regexp::kParseFoldCase,
  };
  Random rng(20261214);
  constexpr int kPatterns = 40000;
  int parsed = 0;
  for (int i = 0; i < kPatterns; i++) {
    std::string pattern;
    const int length = static_cast<int>(rng.Next() % 24);
    for (int j = 0; j < length; j++) {
      pattern += rng.Next() % 8 == 0 ? static_cast<char>(rng.Next() & 0xFF)
                                     : alphabet[rng.Next() % alphabet.size()];
    }
    for (Regexp::ParseFlags flags : flag_sets) {
      RegexpStatus status;
      Regexp* re = Regexp::Parse(pattern, flags, &status);
      if (re != nullptr) {
        parsed++;
        if (!status.ok()) {
          CAPTURE(pattern);
          FAIL_TEST("a parsed pattern left an error status");
        }
        // The tree is well formed enough to print and simplify.
        re->ToString();
        Regexp* simple = re->Simplify();
        if (simple != nullptr) simple->Decref();
        re->Decref();
      } else if (status.code() <= kStatusOk || status.code() > kStatusBadNamedCapture) {
        CAPTURE(pattern);
        FAIL_TEST("a failed parse without an error code");
      }
    }
  }
  // The generator reaches both outcomes.
  EXPECT_GT(parsed, kPatterns / 10);
  EXPECT_LT(parsed, kPatterns * 5 - kPatterns / 10);
}

}  // namespace
}  // namespace rex
