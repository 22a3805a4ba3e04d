// A set of patterns compiled into one program (each alternative ends in its own match id) and
// searched by the DFA in many-match mode: the ids it collects are exactly the patterns that match
// when each is run alone through the NFA, unanchored and anchored, and a thrashing cache never
// makes it give up.
#include <atomic>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "rex/dfa.h"
#include "rex/hooks.h"
#include "rex/prog.h"
#include "rex/regexp.h"
#include "rex/sparse_set.h"
#include "testing/test.h"

namespace rex {
namespace {

constexpr Regexp::ParseFlags kFlags = Regexp::kParsePerlLike;

Regexp* ParseOrDie(std::string_view pattern) {
  RegexpStatus status;
  Regexp* re = Regexp::Parse(pattern, kFlags, &status);
  REQUIRE(re != nullptr);
  return re;
}

// One program for the whole set: pattern i followed by match id i, the alternatives unfactored.
std::unique_ptr<Prog> CompileSet(const std::vector<std::string>& patterns) {
  std::vector<Regexp*> alternatives;
  for (size_t i = 0; i < patterns.size(); i++) {
    Regexp* pair[2] = {ParseOrDie(patterns[i]), Regexp::HaveMatch(static_cast<int>(i), kFlags)};
    alternatives.push_back(Regexp::Concat(pair, 2, kFlags));
  }
  Regexp* set = Regexp::AlternateNoFactor(alternatives.data(),
                                          static_cast<int>(alternatives.size()), kFlags);
  std::unique_ptr<Prog> prog(set->CompileToProg(0));
  set->Decref();
  REQUIRE(prog != nullptr);
  return prog;
}

std::unique_ptr<Prog> CompileOne(std::string_view pattern) {
  Regexp* re = ParseOrDie(pattern);
  std::unique_ptr<Prog> prog(re->CompileToProg(0));
  re->Decref();
  REQUIRE(prog != nullptr);
  return prog;
}

// The ids the set's DFA reports for text, and whether it said it matched.
std::set<int> ManyMatch(Prog* set, std::string_view text, Prog::Anchor anchor, bool* matched) {
  SparseSet ids(static_cast<int>(set->size()));
  bool failed = true;
  *matched = set->SearchDFA(text, text, anchor, Prog::kManyMatch, nullptr, &failed, &ids);
  EXPECT_FALSE(failed);
  return std::set<int>(ids.begin(), ids.end());
}

// The patterns that match text when each runs alone through the NFA.
std::set<int> EachAlone(const std::vector<std::unique_ptr<Prog>>& progs, std::string_view text,
                        Prog::Anchor anchor) {
  std::set<int> want;
  for (size_t i = 0; i < progs.size(); i++) {
    if (progs[i]->SearchNFA(text, text, anchor, Prog::kFirstMatch, nullptr, 0)) {
      want.insert(static_cast<int>(i));
    }
  }
  return want;
}

std::string Ids(const std::set<int>& ids) {
  std::string s;
  for (int id : ids) s += std::to_string(id) + " ";
  return s;
}

TEST_CASE("Many-match collects exactly the patterns that match alone") {
  // Overlapping literals, classes, repetitions, anchors of text and line, word boundaries, case
  // folding, patterns that match the empty string, and one that never matches.
  const std::vector<std::string> patterns = {
      "ab",     "abc",      "b+c",        "^a",    "c$",      "(?m)^b",  "(?m)a$",
      "\\bca",  "a\\B",     "(?i)CAB",    "x*",    "a[bc]{3}", "(a|b)c", "[^abc]",
      "\\Ac",   "b\\z",     "zz",         "ab|ba", "c.?a",    "^$",      "a{2,}",
  };
  std::unique_ptr<Prog> set = CompileSet(patterns);
  std::vector<std::unique_ptr<Prog>> progs;
  for (const std::string& p : patterns) progs.push_back(CompileOne(p));

  std::vector<std::string> texts = {"", "ab", "abc", "cab", "b\nca", "aa", "a\nb", "xyz"};
  std::mt19937 rng(31);
  for (int i = 0; i < 300; i++) {
    std::string t;
    size_t len = rng() % 24;
    for (size_t j = 0; j < len; j++) t += "abc \nx"[rng() % 6];
    texts.push_back(t);
  }

  for (const std::string& text : texts) {
    for (Prog::Anchor anchor : {Prog::kUnanchored, Prog::kAnchored}) {
      CAPTURE(text);
      CAPTURE(anchor == Prog::kAnchored);
      std::set<int> want = EachAlone(progs, text, anchor);
      bool matched = false;
      std::set<int> got = ManyMatch(set.get(), text, anchor, &matched);
      EXPECT_EQ(Ids(got), Ids(want));
      EXPECT_EQ(matched, !want.empty());
      // Without an id set the search only answers whether any pattern matches.
      bool failed = true;
      EXPECT_EQ(set->SearchDFA(text, text, anchor, Prog::kManyMatch, nullptr, &failed, nullptr),
                !want.empty());
      EXPECT_FALSE(failed);
    }
  }
}

std::atomic<int> many_match_resets{0};
void CountManyMatchReset(const hooks::DFAStateCacheReset&) { many_match_resets++; }

TEST_CASE("Many-match keeps going through cache resets that would make other searches bail") {
  // Random a/b text makes a new state at nearly every byte; a[ab]{12}c matches only at the end.
  std::mt19937 rng(5);
  std::string text;
  for (int i = 0; i < 40000; i++) text += "ab"[rng() & 1];
  text[text.size() - 13] = 'a';
  text += "c";
  const std::vector<std::string> patterns = {"a[ab]{12}c", "b[ab]{12}c", "abba", "c$", "cc",
                                             "^b"};
  std::vector<std::unique_ptr<Prog>> progs;
  for (const std::string& p : patterns) progs.push_back(CompileOne(p));
  std::set<int> want = EachAlone(progs, text, Prog::kUnanchored);
  REQUIRE(want.count(0) == 1);
  REQUIRE(want.count(4) == 0);

  // The same budget makes a first-match search of the first pattern bail.
  const int64_t kDFAMemory = 60000;
  std::unique_ptr<Prog> alone = CompileOne(patterns[0]);
  alone->set_dfa_mem(2 * kDFAMemory);
  bool failed = false;
  std::string_view m;
  EXPECT_FALSE(alone->SearchDFA(text, text, Prog::kUnanchored, Prog::kFirstMatch, &m, &failed,
                                nullptr));
  EXPECT(failed);

  std::unique_ptr<Prog> set = CompileSet(patterns);
  set->set_dfa_mem(kDFAMemory);
  REQUIRE(set->GetDFA(Prog::kManyMatch)->ok());
  many_match_resets = 0;
  hooks::SetDFAStateCacheResetHookForTesting(CountManyMatchReset);
  bool matched = false;
  std::set<int> got = ManyMatch(set.get(), text, Prog::kUnanchored, &matched);
  hooks::SetDFAStateCacheResetHookForTesting(nullptr);
  EXPECT(matched);
  EXPECT_EQ(Ids(got), Ids(want));
  EXPECT_GT(many_match_resets.load(), 20);
}

}  // namespace
}  // namespace rex
