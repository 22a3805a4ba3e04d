// The lazy DFA: the edge cases of its searches forward and backward, the state cache under its
// memory budget (resets, bail-out, failure, heap in use), every match of patterns with many
// states found through resets as the NFA finds it, and concurrent searches with resets.
#include "rex/dfa.h"

#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "rex/hooks.h"
#include "rex/internal/corpus.h"
#include "rex/internal/log_capture.h"
#include "rex/prog.h"
#include "rex/regexp.h"
#include "rex/rex.h"
#include "testing/test.h"

namespace rex {
namespace {

std::unique_ptr<Prog> CompileProg(std::string_view pattern, bool reversed) {
  RegexpStatus status;
  Regexp* re = Regexp::Parse(pattern, Regexp::kParsePerlLike, &status);
  REQUIRE(re != nullptr);
  std::unique_ptr<Prog> prog(reversed ? re->CompileToReverseProg(0) : re->CompileToProg(0));
  re->Decref();
  REQUIRE(prog != nullptr);
  return prog;
}

std::string Span(std::string_view context, bool matched, std::string_view m) {
  if (!matched) return "no match";
  return std::to_string(m.data() - context.data()) + "-" +
         std::to_string(m.data() + m.size() - context.data());
}

// Counters the test hooks feed.
std::atomic<int> resets{0};
std::atomic<int64_t> reset_budget{0};
std::atomic<size_t> reset_states{0};
std::atomic<int> failures{0};
std::atomic<size_t> heap_at_reset{0};

void CountReset(const hooks::DFAStateCacheReset& r) {
  resets++;
  reset_budget = r.state_budget;
  reset_states = r.state_cache_size;
  size_t heap = mallinfo2().uordblks;
  size_t seen = heap_at_reset.load();
  while (heap > seen && !heap_at_reset.compare_exchange_weak(seen, heap)) {
  }
}
void CountFailure(const hooks::DFASearchFailure&) { failures++; }

// Installs the counting hooks and sets the bail-out switch for one test.
class HookScope {
 public:
  explicit HookScope(bool bail) {
    resets = 0;
    failures = 0;
    heap_at_reset = 0;
    hooks::SetDFAStateCacheResetHookForTesting(CountReset);
    hooks::SetDFASearchFailureHookForTesting(CountFailure);
    dfa_should_bail_when_slow = bail;
  }
  ~HookScope() {
    hooks::SetDFAStateCacheResetHookForTesting(nullptr);
    hooks::SetDFASearchFailureHookForTesting(nullptr);
    dfa_should_bail_when_slow = true;
  }
};

TEST_CASE("Forward and backward searches see anchors, boundaries and the bytes beyond the text") {
  struct Case {
    const char* pattern;
    bool reversed;  // the reverse program, anchored at the text end, longest match
    const char* context;
    size_t begin, end;  // the text within the context
    Prog::MatchKind kind;
    const char* want;
  };
  const Case cases[] = {
      // A program that ends anchored never stops at the earliest match.
      {"a+$", false, "baaa", 0, 4, Prog::kFirstMatch, "0-4"},
      {"ab", false, "abc", 0, 3, Prog::kFullMatch, "no match"},
      {"ab", false, "abc", 0, 3, Prog::kFirstMatch, "0-2"},
      {"^a", false, "ba", 1, 2, Prog::kFirstMatch, "no match"},
      {"a$", false, "ab", 0, 1, Prog::kFirstMatch, "no match"},
      {"a\\b", false, "ab", 0, 1, Prog::kFirstMatch, "no match"},
      {"a\\b", false, "a b", 0, 1, Prog::kFirstMatch, "0-1"},
      {"\\Bb", false, "ab", 1, 2, Prog::kFirstMatch, "1-2"},
      {"\\bb", false, "ab", 1, 2, Prog::kFirstMatch, "no match"},
      {"(?m)^b$", false, "a\nb\nc", 2, 3, Prog::kFirstMatch, "2-3"},
      {"a*", false, "bbb", 0, 3, Prog::kFirstMatch, "0-0"},
      {"x*", false, "", 0, 0, Prog::kLongestMatch, "0-0"},
      {"a+", false, "caaab", 0, 5, Prog::kLongestMatch, "0-4"},
      {"a+?", false, "caaab", 0, 5, Prog::kFirstMatch, "0-2"},
      // Leftmost-longest: the thread that started at 0 matched, so the longer one from 1 is cut.
      {"ab|b+c", false, "abbbbc", 0, 6, Prog::kLongestMatch, "0-2"},
      {"(?s).*", false, "ab\ncd", 0, 5, Prog::kFirstMatch, "0-5"},
      {"a+$", true, "baaa", 0, 4, Prog::kLongestMatch, "1-4"},
      {"a*", true, "baa", 0, 3, Prog::kLongestMatch, "1-3"},
      {"\\bab", true, "xab ab", 4, 6, Prog::kLongestMatch, "4-6"},
      {"\\bab", true, "xab ab", 1, 3, Prog::kLongestMatch, "no match"},
      {"^ab", true, "cab", 1, 3, Prog::kLongestMatch, "no match"},
      {"^ab", true, "abab", 0, 2, Prog::kLongestMatch, "0-2"},
      {"(?m)^b", true, "a\nb", 2, 3, Prog::kLongestMatch, "2-3"},
      {"b\\B", true, "abc", 0, 2, Prog::kLongestMatch, "1-2"},
      {"ab$", true, "abab", 0, 2, Prog::kLongestMatch, "no match"},
  };
  for (const Case& c : cases) {
    std::string where = std::string(c.pattern) + " in " + c.context + " from " +
                        std::to_string(c.begin) + (c.reversed ? " backward" : " forward");
    CAPTURE(where);
    std::unique_ptr<Prog> prog = CompileProg(c.pattern, c.reversed);
    std::string_view context(c.context);
    std::string_view text = context.substr(c.begin, c.end - c.begin);
    std::string_view m;
    bool failed = true;
    bool matched = prog->SearchDFA(text, context, c.reversed ? Prog::kAnchored : Prog::kUnanchored,
                                   c.kind, &m, &failed, nullptr);
    EXPECT_FALSE(failed);
    EXPECT_EQ(Span(context, matched, m), std::string(c.want));
    // Without a match output the search may stop at the earliest match: same yes or no.
    bool matched_only =
        prog->SearchDFA(text, context, c.reversed ? Prog::kAnchored : Prog::kUnanchored, c.kind,
                        nullptr, &failed, nullptr);
    EXPECT_EQ(matched_only, matched);
  }
}

TEST_CASE("A text outside its context is no match and no failure") {
  std::unique_ptr<Prog> prog = CompileProg("a", false);
  std::string buffer = "aaaa";
  std::string_view context = std::string_view(buffer).substr(0, 2);
  std::string_view text = std::string_view(buffer).substr(1, 3);
  testing_util::LogCapture log;
  bool failed = true;
  std::string_view m;
  EXPECT_FALSE(prog->SearchDFA(text, context, Prog::kUnanchored, Prog::kFirstMatch, &m, &failed,
                               nullptr));
  EXPECT_FALSE(failed);
  bool logged = false;
  for (const std::string& t : log.texts()) logged |= t == "context does not contain text";
  EXPECT(logged);
}

TEST_CASE("A budget below twenty states fails every search and calls the failure hook") {
  HookScope scope(true);
  std::unique_ptr<Prog> small = CompileProg("a[ab]{12}c", false);
  std::unique_ptr<Prog> enough = CompileProg("a[ab]{12}c", false);
  // Measure one state's cost on a DFA with room, then give the other room for 19.
  enough->set_dfa_mem(int64_t{1} << 20);
  DFA* dfa = enough->GetDFA(Prog::kLongestMatch);
  REQUIRE(dfa->ok());
  int64_t overhead = (int64_t{1} << 20) / 2 - dfa->state_budget();
  int64_t one_state = 16 + 8 * (enough->bytemap_range() + 1) +
                      4 * (enough->list_count() + enough->size());
  small->set_dfa_mem(2 * (overhead + 19 * one_state));
  EXPECT_FALSE(small->GetDFA(Prog::kLongestMatch)->ok());
  for (std::string_view text : {"", "abababababababc", "xyz"}) {
    bool failed = false;
    std::string_view m;
    EXPECT_FALSE(small->SearchDFA(text, text, Prog::kUnanchored, Prog::kLongestMatch, &m, &failed,
                                  nullptr));
    EXPECT(failed);
  }
  EXPECT_EQ(failures.load(), 3);
  // Twenty-one states' worth is enough.
  std::unique_ptr<Prog> fits = CompileProg("a[ab]{12}c", false);
  fits->set_dfa_mem(2 * (overhead + 21 * one_state));
  EXPECT(fits->GetDFA(Prog::kLongestMatch)->ok());
}

// Random a/b text; the only match of a[ab]{12}c (or, read backward, of c[ab]{12}a) is at the far
// end of the scan, and every byte before it tends to make a new state.
std::string ThrashText(size_t n, bool backward, uint32_t seed) {
  std::mt19937 rng(seed);
  std::string t;
  for (size_t i = 0; i < n; i++) t += "ab"[rng() & 1];
  if (backward) {
    t[12] = 'a';
    return "c" + t;
  }
  t[t.size() - 13] = 'a';
  return t + "c";
}

TEST_CASE("A full cache is reset; too-frequent resets bail unless the switch is off") {
  for (bool backward : {false, true}) {
    CAPTURE(backward);
    const char* pattern = backward ? "c[ab]{12}a" : "a[ab]{12}c";
    std::string text = ThrashText(50000, backward, 7);
    std::unique_ptr<Prog> nfa_prog = CompileProg(pattern, false);
    std::string_view want[1];
    REQUIRE(nfa_prog->SearchNFA(text, text, Prog::kUnanchored, Prog::kLongestMatch, want, 1));
    std::string want_span = Span(text, true, want[0]);

    for (bool bail : {true, false}) {
      CAPTURE(bail);
      HookScope scope(bail);
      std::unique_ptr<Prog> prog = CompileProg(pattern, backward);
      prog->set_dfa_mem(backward ? 40000 : 80000);  // about 300 states
      std::string_view m;
      bool failed = false;
      bool matched;
      if (backward) {
        matched = prog->SearchDFA(text, text, Prog::kUnanchored, Prog::kLongestMatch, &m,
                                  &failed, nullptr);
      } else {
        matched = prog->SearchDFA(text, text, Prog::kUnanchored, Prog::kLongestMatch, &m,
                                  &failed, nullptr);
      }
      DFA* dfa = prog->GetDFA(Prog::kLongestMatch);
      REQUIRE(dfa->ok());
      EXPECT_GE(resets.load(), 1);
      EXPECT_EQ(reset_budget.load(), dfa->state_budget());
      EXPECT_GE(reset_states.load(), 20u);
      if (bail) {
        EXPECT(failed);
        EXPECT_FALSE(matched);
        EXPECT_EQ(failures.load(), 1);
      } else {
        EXPECT_FALSE(failed);
        EXPECT_GT(resets.load(), 50);
        REQUIRE(matched);
        // Forward: the match runs from the text start to its end; backward: from its start.
        std::string got = Span(text, true, m);
        if (backward) {
          EXPECT_EQ(got.substr(0, got.find('-')), want_span.substr(0, want_span.find('-')));
        } else {
          EXPECT_EQ(got.substr(got.find('-')), want_span.substr(want_span.find('-')));
        }
      }
    }
  }
}

// The DFA memory that leaves a program's DFAs (the first-match and longest-match ones of a
// forward program, the longest-match one of a reverse program) room for 21 states of the largest
// size: just above the least a DFA accepts, so that a search resets the cache every few dozen
// bytes. What a DFA takes for its queues and stack is measured on a copy of the program.
int64_t TightDFAMemory(Regexp* re, bool reversed) {
  const int64_t kProbe = int64_t{1} << 20;
  int64_t need = 0;
  for (Prog::MatchKind kind : {Prog::kFirstMatch, Prog::kLongestMatch}) {
    if (reversed && kind == Prog::kFirstMatch) continue;
    std::unique_ptr<Prog> probe(reversed ? re->CompileToReverseProg(0) : re->CompileToProg(0));
    REQUIRE(probe != nullptr);
    probe->set_dfa_mem(kProbe);
    const int64_t share = reversed ? kProbe : kProbe / 2;
    const int64_t overhead = share - probe->GetDFA(kind)->state_budget();
    const int nmark = kind == Prog::kLongestMatch ? probe->size() : 0;
    const int64_t one_state =
        16 + 8 * (probe->bytemap_range() + 1) + 4 * (probe->list_count() + nmark);
    const int64_t share_needed = overhead + 21 * one_state;
    need = std::max(need, reversed ? share_needed : 2 * share_needed);
  }
  return need;
}

// Finds every match of the pattern in the context one after another, as a caller that iterates
// does (each search starts where the previous match ended, the context before it still seen by
// the empty-width conditions), with the DFAs of programs of tight memory (end by the forward
// DFA, start by the reverse one), in leftmost-first and leftmost-longest modes; each match, and
// whether a search that asks only that finds one, must be the NFA's. Returns the number of
// searches.
int CheckEveryMatchThroughResets(std::string_view pattern, Regexp::ParseFlags flags,
                                 std::string_view context) {
  RegexpStatus status;
  Regexp* re = Regexp::Parse(pattern, flags, &status);
  if (re == nullptr) return 0;
  std::unique_ptr<Prog> prog(re->CompileToProg(0));
  std::unique_ptr<Prog> rprog(re->CompileToReverseProg(0));
  if (prog == nullptr || rprog == nullptr) {
    re->Decref();
    return 0;
  }
  prog->set_dfa_mem(TightDFAMemory(re, false));
  rprog->set_dfa_mem(TightDFAMemory(re, true));
  re->Decref();
  REQUIRE(prog->GetDFA(Prog::kFirstMatch)->ok());
  REQUIRE(prog->GetDFA(Prog::kLongestMatch)->ok());
  REQUIRE(rprog->GetDFA(Prog::kLongestMatch)->ok());

  int searches = 0;
  for (Prog::MatchKind kind : {Prog::kFirstMatch, Prog::kLongestMatch}) {
    size_t pos = 0;
    for (int n = 0; n < 200 && pos <= context.size(); n++) {
      std::string_view text = context.substr(pos);
      std::string where = std::to_string(kind) + " from " + std::to_string(pos);
      CAPTURE(where);
      std::string_view want[1];
      bool nfa = prog->SearchNFA(text, context, Prog::kUnanchored, kind, want, 1);
      bool failed = true;
      std::string_view m;
      bool dfa = prog->SearchDFA(text, context, Prog::kUnanchored, kind, &m, &failed, nullptr);
      searches++;
      REQUIRE_FALSE(failed);
      REQUIRE_EQ(dfa, nfa);
      EXPECT_EQ(prog->SearchDFA(text, context, Prog::kUnanchored, kind, nullptr, &failed, nullptr),
                nfa);
      REQUIRE_FALSE(failed);
      if (!nfa) break;
      std::string_view r;
      REQUIRE(rprog->SearchDFA(m, context, Prog::kAnchored, Prog::kLongestMatch, &r, &failed,
                               nullptr));
      REQUIRE_FALSE(failed);
      std::string_view got(r.data(), m.data() + m.size() - r.data());
      REQUIRE_EQ(Span(context, true, got), Span(context, true, want[0]));
      size_t end = want[0].data() + want[0].size() - context.data();
      pos = want[0].empty() ? end + 1 : end;
    }
  }
  return searches;
}

// Random text of the given bytes.
std::string TextOf(std::mt19937& rng, size_t n, std::string_view bytes) {
  std::string t;
  for (size_t i = 0; i < n; i++) t += bytes[rng() % bytes.size()];
  return t;
}

TEST_CASE("Through many cache resets the DFA finds every match the NFA finds") {
  HookScope scope(false);
  std::mt19937 rng(20261219);
  // Patterns with many states, with and without empty-width conditions, on texts of their
  // alphabet: the states kept over a reset carry the conditions and the last byte's class.
  struct Case {
    const char* pattern;
    const char* bytes;
    size_t size;
  };
  const Case kCases[] = {
      {"a[ab]{20}c", "abababababababababababababababababababababc", 30000},
      {"\\ba[ab ]{12}b\\b", "aabb  _\n", 6000},
      {"(?m)a[ab\\n]{10}$", "ab\n", 6000},
      {"(?m)^a[ab\\n]{10}", "ab\n", 6000},
      {"a[ab ]{10}\\B[ab ]", "ab ", 6000},
      {"(?i)a[^x]{12}B", "abABab\nABx", 6000},
      {"(?s)a.{12}(?:c|\\z)", "ab\nbc", 6000},
  };
  for (const Case& c : kCases) {
    std::string pattern = c.pattern;
    CAPTURE(pattern);
    int before = resets.load();
    std::string text = TextOf(rng, c.size, c.bytes);
    EXPECT_GT(CheckEveryMatchThroughResets(pattern, Regexp::kParsePerlLike, text), 0);
    EXPECT_GT(resets.load() - before, 20);
  }

  // Generated patterns on texts of the generator's alphabet, each followed by five more bytes
  // of a line, which makes a state for every set of the last five positions where it matched.
  testing_util::CorpusGenerator gen(20261219);
  const int rounds = testing_util::kSanitizerBuild ? 60 : 400;
  int reset_patterns = 0;
  for (int i = 0; i < rounds; i++) {
    std::string pattern = "(?:" + gen.Pattern() + ").{5}";
    CAPTURE(pattern);
    std::string text;
    while (text.size() < 1000) text += gen.Text();
    int before = resets.load();
    CheckEveryMatchThroughResets(pattern, Regexp::kParsePerlLike, text);
    reset_patterns += resets.load() > before;
  }
  MESSAGE("generated patterns whose searches reset the cache: ", reset_patterns, " of ", rounds);
  EXPECT_GT(reset_patterns, rounds / 10);
  EXPECT_EQ(failures.load(), 0);
}

TEST_CASE("Rex falls back to the NFA when the DFA bails, and stays within its memory") {
  const int64_t kMaxMemory = 150 << 10;
  Rex::Options options;
  options.set_max_memory(kMaxMemory);
  std::string text = ThrashText(60000, false, 11);
  Rex reference("(a[ab]{12}c)");
  std::string_view want;
  REQUIRE(reference.Match(text, 0, text.size(), Rex::kAnchorNone, &want, 1));

  for (bool bail : {true, false}) {
    CAPTURE(bail);
    HookScope scope(bail);
    testing_util::LogCapture log;
    size_t heap_before = mallinfo2().uordblks;
    Rex re("(a[ab]{12}c)", options);
    REQUIRE(re.ok());
    std::string_view m[2];
    REQUIRE(re.Match(text, 0, text.size(), Rex::kAnchorNone, m, 2));
    EXPECT_EQ(m[0].data(), want.data());
    EXPECT_EQ(m[0].size(), want.size());
    EXPECT_EQ(m[1].data(), want.data());
    EXPECT_GE(resets.load(), 1);
    bool logged = false;
    for (const std::string& t : log.texts()) logged |= t.rfind("DFA out of memory: ", 0) == 0;
    EXPECT_EQ(logged, bail);
    EXPECT_EQ(failures.load() > 0, bail);
    // The peak is just before a reset. The sanitizers' allocators report no heap here.
    size_t peak = heap_at_reset.load();
    if (peak > heap_before) EXPECT_LT(peak - heap_before, static_cast<size_t>(2 * kMaxMemory));
  }
}

TEST_CASE("A Rex whose DFA bails logs that once and finds every match; a short pattern stops "
          "trying the DFA") {
  Rex::Options options;
  options.set_max_memory(150 << 10);
  std::string text = ThrashText(60000, false, 13);
  std::unique_ptr<Prog> nfa_prog = CompileProg("a[ab]{12}c", false);
  std::string_view want[1];
  REQUIRE(nfa_prog->SearchNFA(text, text, Prog::kUnanchored, Prog::kFirstMatch, want, 1));

  HookScope scope(true);
  testing_util::LogCapture log;
  // Every match of the first is 14 bytes long: after its DFA bails once, its searches go to the
  // position scanner. The second, with a loop, has no bound on its matches (the text holds one
  // c, so both find the same match): the scanner takes only its searches that ask whether there
  // is a match, and its DFA is tried, and bails, on every search for the match.
  // The pattern's text is this case's own: the line is written once per text and budget in the
  // process, and other cases search a[ab]{12}c under this budget.
  constexpr char kBounded[] = "(?:a)[ab]{12}c";
  Rex bounded(kBounded, options);
  Rex unbounded("a[ab]{11}[ab]c+", options);
  REQUIRE(bounded.ok());
  REQUIRE(unbounded.ok());
  constexpr int kSearches = 5;
  for (int i = 0; i < kSearches; i++) {
    for (const Rex* r : {&bounded, &unbounded}) {
      std::string_view m;
      REQUIRE(r->Match(text, 0, text.size(), Rex::kAnchorNone, &m, 1));
      EXPECT_EQ(Span(text, true, m), Span(text, true, want[0]));
      EXPECT(r->Match(text, 0, text.size(), Rex::kAnchorNone, nullptr, 0));
    }
  }
  EXPECT_EQ(failures.load(), 1 + kSearches);
  const auto lines = [&log] {
    int n = 0;
    for (const std::string& t : log.texts()) n += t.rfind("DFA out of memory: ", 0) == 0;
    return n;
  };
  // One line for each of the two patterns.
  EXPECT_EQ(lines(), 2);

  // Objects made afresh for each search (as a program that compiles its pattern where it uses it)
  // write nothing more for a pattern that said so; the same text under another budget is another
  // pattern.
  for (const int64_t budget : {int64_t{150 << 10}, int64_t{150 << 10}, int64_t{140 << 10}}) {
    CAPTURE(budget);
    Rex::Options fresh_options;
    fresh_options.set_max_memory(budget);
    Rex fresh(kBounded, fresh_options);
    REQUIRE(fresh.ok());
    const int before = failures.load();
    std::string_view m;
    REQUIRE(fresh.Match(text, 0, text.size(), Rex::kAnchorNone, &m, 1));
    EXPECT_EQ(Span(text, true, m), Span(text, true, want[0]));
    EXPECT_GT(failures.load(), before);  // its DFA gave up too
  }
  EXPECT_EQ(lines(), 3);
}

TEST_CASE("Eight threads searching one Rex through cache resets or a hand-over to the position "
          "scanner agree with the NFA") {
  for (bool bail : {false, true}) {
    CAPTURE(bail);
    HookScope scope(bail);
    Rex::Options options;
    options.set_max_memory(150 << 10);
    Rex re("a[ab]{12}c", options);
    REQUIRE(re.ok());
    std::vector<std::string> texts;
    std::vector<std::string> wants;
    for (uint32_t seed = 0; seed < 8; seed++) {
      std::string t = ThrashText(10000 + 500 * seed, false, 100 + seed);
      // Half the texts have no match at all.
      if (seed % 2 == 1) t.back() = 'a';
      std::unique_ptr<Prog> prog = CompileProg("a[ab]{12}c", false);
      std::string_view m[1];
      bool matched = prog->SearchNFA(t, t, Prog::kUnanchored, Prog::kFirstMatch, m, 1);
      wants.push_back(Span(t, matched, m[0]));
      texts.push_back(std::move(t));
    }
    std::atomic<int> mismatches{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; i++) {
      threads.emplace_back([&, i] {
        for (int round = 0; round < 4; round++) {
          size_t k = (i + round) % texts.size();
          std::string_view m;
          bool matched = re.Match(texts[k], 0, texts[k].size(), Rex::kAnchorNone, &m, 1);
          if (Span(texts[k], matched, m) != wants[k]) mismatches++;
        }
      });
    }
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(mismatches.load(), 0);
    if (!bail) EXPECT_GT(resets.load(), 8);
    // Bailing, the threads race to hand the pattern over: some bail before the first hand-over is
    // seen, none after it.
    if (bail) EXPECT_GE(failures.load(), 1);
    if (bail) EXPECT_LE(failures.load(), 8);
  }
}

}  // namespace
}  // namespace rex
