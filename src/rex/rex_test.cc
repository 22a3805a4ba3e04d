/*
 * Exercises the public pattern object from construction to match: parse and compile errors, the
 * memory split, argument parsing, positions and anchors, options, and the reduced-footprint flag.
 * Most tests run a table of rows through one loop, with CAPTURE naming the row that fails. Log
 * output is checked by creating a LogCapture ahead of the code that logs and comparing its lines
 * exactly, so rewording a message breaks tests here. Submatches are compared as strings of offsets
 * made by Describe. The reduced-footprint flag is global, so the test that changes it must put it
 * back to false.
 */
#include "rex/rex.h"

#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/commandlineflags.h"
#include "rex/hooks.h"
#include "rex/internal/log_capture.h"
#include "rex/internal/search_test_util.h"
#include "rex/prog.h"
#include "rex/regexp.h"
#include "testing/test.h"

VORNEL_DECLARE_bool(rex_reduced_footprint);

namespace {

using rex::testing_util::Describe;
using rex::testing_util::LogCapture;
using Lines = std::vector<std::string>;

// For tests that expect failures to leave no log line; the error itself is still kept on the
// object.
Rex::Options Quiet() { return Rex::Options(Rex::kCannedQuiet); }

// Offsets of the submatches, "b-e" each or "none", or "no match".
TEST_CASE("A pattern that fails to parse keeps its error and matches nothing") {
  // Must exist before the pattern is built, because the parse error is logged during construction.
  LogCapture log;
  Rex re("a(b");
  EXPECT_FALSE(re.ok());
  EXPECT_EQ(re.error_code(), 6);
  EXPECT_EQ(re.error(), "missing ): a(b");
  EXPECT_EQ(re.error_arg(), "a(b");
  // -1 tells a failed pattern from a good one without groups, which reports 0.
  EXPECT_EQ(re.NumberOfCapturingGroups(), -1);
  EXPECT_EQ(log.texts(), (Lines{"Error parsing 'a(b': missing ): a(b"}));
  // Drops the construction error, so that the next comparison counts only what the match calls
  // log.
  log.Clear();

  std::string_view m;
  EXPECT_FALSE(re.Match("a(b", 0, 3, Rex::kAnchorNone, &m, 1));
  EXPECT_FALSE(Rex::FullMatchN("ab", re, nullptr, 0));
  EXPECT_FALSE(Rex::PartialMatchN("ab", re, nullptr, 0));
  // One line for each of the three calls above. The parentheses in Lines(3, ...) matter: they
  // select the constructor that repeats a string three times.
  EXPECT_EQ(log.texts(), (Lines(3, "Invalid Rex: missing ): a(b")));

  LogCapture quiet_log;
  Rex quiet("a(b", Quiet());
  // Quiet options suppress the logging only; the error code is the same as for the logged pattern.
  EXPECT_EQ(quiet.error_code(), 6);
  EXPECT_FALSE(Rex::FullMatchN("ab", quiet, nullptr, 0));
  EXPECT(quiet_log.texts().empty());
}

TEST_CASE("Long patterns are logged as their first hundred bytes") {
  struct Case {
    size_t length;
    bool cut;
  };
  // The rows sit on both sides of the limit. At 99 bytes the pattern is shown as it is; at exactly
  // 100 the first hundred bytes are the whole pattern, yet the dots are still added.
  for (const Case& c : {Case{99, false}, Case{100, true}, Case{250, true}}) {
    CAPTURE(c.length);
    // The final unclosed parenthesis makes the parse fail at any length, and the length - 1
    // fillers before it bring the total to exactly c.length bytes.
    std::string pattern = std::string(c.length - 1, 'x') + "(";
    LogCapture log;
    Rex re(pattern);
    std::string shown = c.cut ? pattern.substr(0, 100) + "..." : pattern;
    // Only the quoted pattern is shortened; the error text after "missing ): " still carries all
    // of it.
    EXPECT_EQ(log.texts(), (Lines{"Error parsing '" + shown + "': missing ): " + pattern}));
  }
}

TEST_CASE("A program that does not fit two thirds of max_memory fails to compile") {
  Rex::Options options;
  // Two thirds of 3000 leaves 2000 bytes for the forward program, too little for a thousand copies
  // of a but enough for the two literals of the small pattern below.
  options.set_max_memory(3000);
  LogCapture log;
  Rex re("a{1000}", options);
  // The pattern parses, so the failure comes from the compile step, which has its own error code
  // and its own log line.
  EXPECT_EQ(re.error_code(), Rex::kErrorPatternTooLarge);
  EXPECT_EQ(re.error(), "pattern too large - compile failed");
  EXPECT_EQ(log.texts(), (Lines{"Error compiling 'a{1000}'"}));
  // The text would match had the program compiled. This call comes after the log comparison
  // because matching with a failed pattern logs a line of its own.
  EXPECT_FALSE(Rex::PartialMatchN(std::string(1000, 'a'), re, nullptr, 0));

  // The same budget holds a small program.
  Rex small("ab", options);
  EXPECT(small.ok());
}

TEST_CASE("The forward program gets two thirds of max_memory, without overflow") {
  // The plain arithmetic, done in 128 bits.
  auto two_thirds = [](int64_t m) {
    // The widening must come before the multiplication. Doubling first also keeps the rounding
    // exact: 8 << 20 gives 16777216 / 3 = 5592405, while dividing first would give 5592404.
    return static_cast<int64_t>(static_cast<__int128>(m) * 2 / 3);
  };
  // The large budgets straddle the point where doubling leaves 64 bits: twice 2^62 - 1 is 2^63 - 2
  // and still fits, twice 2^62 + 5 does not.
  const int64_t budgets[] = {8 << 20,
                             3000001,
                             (int64_t{1} << 62) - 1,
                             (int64_t{1} << 62) + 5,
                             std::numeric_limits<int64_t>::max() - 1,
                             std::numeric_limits<int64_t>::max()};
  for (int64_t budget : budgets) {
    CAPTURE(budget);
    Rex::Options options;
    options.set_max_memory(budget);
    Rex re("(a+)b|c", options);
    REQUIRE(re.ok());
    rex::RegexpStatus status;
    rex::Regexp* tree = rex::Regexp::Parse("(a+)b|c", rex::Regexp::kParsePerlLike, &status);
    // A reference program, compiled from the same pattern with the budget computed above; its DFA
    // memory is what the pattern object's program must have.
    std::unique_ptr<rex::Prog> direct(tree->CompileToProg(two_thirds(budget)));
    tree->Decref();
    // Rex builds the one-pass table at construction, which is charged to the DFA's memory.
    EXPECT(direct->IsOnePass());
    // Holds only after the IsOnePass call above, which makes the reference program pay for its
    // table too.
    EXPECT_EQ(re.forward_prog()->dfa_mem(), direct->dfa_mem());
    // Ties the result to the budget itself, not just to the reference program. For 3000001 the
    // bound is 2000000 - 1048576 = 951424, so even the smallest budget gets a meaningful check.
    EXPECT_GT(re.forward_prog()->dfa_mem(), two_thirds(budget) - (int64_t{1} << 20));
  }
}

TEST_CASE("FullMatchN and PartialMatchN") {
  struct Case {
    const char* pattern;
    const char* text;
    bool full;
    bool partial;
  };
  // The last row shows that anchoring overrides preference: a alone is the preferred branch, but a
  // full match must reach the end of the text and so takes ab.
  const Case cases[] = {
      {"h.*o", "hello", true, true},
      {"h.*o", "hello!", false, true},
      {"ell", "hello", false, true},
      {"^ell", "hello", false, false},
      {"", "", true, true},
      {"a|ab", "ab", true, true},
  };
  for (const Case& c : cases) {
    CAPTURE(c.pattern);
    CAPTURE(c.text);
    Rex re(c.pattern);
    EXPECT_EQ(Rex::FullMatchN(c.text, re, nullptr, 0), c.full);
    EXPECT_EQ(Rex::PartialMatchN(c.text, re, nullptr, 0), c.partial);
  }
}

TEST_CASE("A null pattern is the empty pattern") {
  // Building a string or string_view straight from a null char pointer is undefined behaviour, so
  // the constructor has to handle null itself.
  Rex re(static_cast<const char*>(nullptr));
  REQUIRE(re.ok());
  EXPECT_EQ(re.pattern(), "");
  EXPECT(Rex::FullMatchN("", re, nullptr, 0));
  EXPECT_FALSE(Rex::FullMatchN("a", re, nullptr, 0));
  // The empty pattern matches at offset 0 of any text; the full match above fails because the a is
  // left over.
  EXPECT(Rex::PartialMatchN("a", re, nullptr, 0));
}

TEST_CASE("DoMatch parses groups into arguments and reports the consumed length") {
  Rex re("(\\w+):(\\d+)");
  std::string name;
  int32_t port = 0;
  Rex::Arg a0(&name);
  Rex::Arg a1(&port);
  const Rex::Arg* args[] = {&a0, &a1};
  EXPECT(Rex::FullMatchN("host:8080", re, args, 2));
  EXPECT_EQ(name, "host");
  EXPECT_EQ(port, 8080);

  std::string_view view;
  Rex::Arg v0(&view);
  // One argument for a pattern with two groups: having fewer arguments than groups is allowed, and
  // the port is simply not extracted.
  const Rex::Arg* one[] = {&v0};
  size_t consumed = 0;
  EXPECT(re.DoMatch("db:5432 rest", Rex::kAnchorStart, &consumed, one, 1));
  EXPECT_EQ(view, "db");
  // The length of "db:5432"; the rest of the text is not part of the match.
  EXPECT_EQ(consumed, 7u);
  // Anchored at the start, \w+ takes the x and then meets a space where the colon must be; the
  // later match is not searched for.
  EXPECT_FALSE(re.DoMatch("x db:5432", Rex::kAnchorStart, &consumed, one, 1));

  // More arguments than groups: false without matching.
  Rex single("(\\d+)");
  int64_t x = 0;
  int64_t y = 0;
  Rex::Arg ax(&x);
  Rex::Arg ay(&y);
  const Rex::Arg* two[] = {&ax, &ay};
  EXPECT_FALSE(Rex::FullMatchN("12", single, two, 2));
  // The text does match the pattern, so an untouched x shows that the argument count alone made
  // the call fail.
  EXPECT_EQ(x, 0);

  // A group that does not parse fails the match; a group that took no part reads as empty.
  Rex opt("(\\d+)?-(\\w+)");
  int32_t n = 7;
  int32_t m = 7;
  Rex::Arg an(&n);
  Rex::Arg am(&m);
  const Rex::Arg* nm[] = {&an, &am};
  // The first group takes no part here and reads as empty, which is not an integer; in the next
  // call the 1 parses but abc does not.
  EXPECT_FALSE(Rex::FullMatchN("-abc", opt, nm, 2));
  EXPECT_FALSE(Rex::FullMatchN("1-abc", opt, nm, 2));
  EXPECT(Rex::FullMatchN("1-23", opt, nm, 2));
  EXPECT_EQ(n, 1);
  EXPECT_EQ(m, 23);

  // Many arguments live on the heap.
  std::string pattern;
  std::string text;
  for (int i = 0; i < 20; i++) {
    pattern += "(\\d)";
    text += static_cast<char>('0' + i % 10);
  }
  Rex many(pattern);
  // Sized up front so that the addresses taken below stay valid; -1 is a value that no single
  // digit can parse to.
  std::vector<int32_t> values(20, -1);
  std::vector<Rex::Arg> arg_store;
  for (int32_t& v : values) arg_store.emplace_back(&v);
  std::vector<const Rex::Arg*> arg_ptrs;
  // Pointers are collected only once arg_store is complete, since growing it could move the
  // elements and leave earlier pointers dangling.
  for (const Rex::Arg& a : arg_store) arg_ptrs.push_back(&a);
  REQUIRE(Rex::FullMatchN(text, many, arg_ptrs.data(), 20));
  for (int i = 0; i < 20; i++) EXPECT_EQ(values[i], i % 10);
}

TEST_CASE("Integer arguments accept whole decimal numbers that fit") {
  struct Case {
    std::string text;
    bool ok32;
    int32_t value32;
    bool ok64;
    int64_t value64;
  };
  // Limits come in pairs, the last number that fits and the first that does not, for both widths
  // and signs. Value fields of rejected rows are not compared.
  const Case cases[] = {
      {"2147483647", true, 2147483647, true, 2147483647},
      {"2147483648", false, 0, true, 2147483648LL},
      {"-2147483648", true, INT32_MIN, true, -2147483648LL},
      {"-2147483649", false, 0, true, -2147483649LL},
      {" 1", false, 0, false, 0},
      {"1 ", false, 0, false, 0},
      {"12a", false, 0, false, 0},
      {"", false, 0, false, 0},
      {"-", false, 0, false, 0},
      {"+5", true, 5, true, 5},
      {"007", true, 7, true, 7},
      {std::string(40, '0') + "42", true, 42, true, 42},
      {"-" + std::string(40, '0') + "42", true, -42, true, -42},
      {"9223372036854775807", false, 0, true, INT64_MAX},
      {"9223372036854775808", false, 0, false, 0},
      {"-9223372036854775808", false, 0, true, INT64_MIN},
      // 33 characters with the sign, after the zeros are shortened.
      {"-1" + std::string(31, '0'), false, 0, false, 0},
  };
  for (const Case& c : cases) {
    CAPTURE(c.text);
    // No row expects 99, so a parse that reports success without storing its result is caught.
    int32_t v32 = 99;
    int64_t v64 = 99;
    EXPECT_EQ(rex_internal::Parse(c.text.data(), c.text.size(), &v32, 10), c.ok32);
    EXPECT_EQ(rex_internal::Parse(c.text.data(), c.text.size(), &v64, 10), c.ok64);
    // A null destination still validates the text: the answer must be the same as with somewhere
    // to store the number.
    EXPECT_EQ(rex_internal::Parse(c.text.data(), c.text.size(), static_cast<int64_t*>(nullptr), 10),
              c.ok64);
    if (c.ok32) EXPECT_EQ(v32, c.value32);
    if (c.ok64) EXPECT_EQ(v64, c.value64);

    // The same through a whole-text match.
    Rex any("(.*)");
    int64_t through = 99;
    Rex::Arg a(&through);
    const Rex::Arg* args[] = {&a};
    EXPECT_EQ(Rex::FullMatchN(c.text, any, args, 1), c.ok64);
    if (c.ok64) EXPECT_EQ(through, c.value64);
  }
}

TEST_CASE("Match honours positions, anchors and the required prefix") {
  struct Case {
    const char* pattern;
    const char* text;
    size_t startpos;
    size_t endpos;
    Rex::Anchor anchor;
    int nsubmatch;
    // Offsets count from the start of the text, not from startpos: b(c) searched from 2 in "abcbc"
    // gives 3-5.
    const char* want;
  };
  const Rex::Anchor N = Rex::kAnchorNone;
  const Rex::Anchor S = Rex::kAnchorStart;
  const Rex::Anchor B = Rex::kAnchorBoth;
  // The range limits where a match may lie, not what assertions see. For \bb on "ab b" from 1, the
  // a before the range denies a boundary at 1, so the match is at 3.
  const Case cases[] = {
      {"b(c)", "abcbc", 0, 5, N, 2, "1-3 2-3"},
      {"b(c)", "abcbc", 2, 5, N, 2, "3-5 4-5"},
      {"b(c)", "abcbc", 0, 2, N, 2, "no match"},
      {"b(c)", "abcbc", 0, 5, S, 2, "no match"},
      {"b(c)", "abcbc", 1, 3, B, 2, "1-3 2-3"},
      {"b(c)", "abcbc", 1, 4, B, 2, "no match"},
      // Context beyond the range still decides anchors and boundaries.
      {"^b", "ab", 1, 2, N, 1, "no match"},
      {"\\bb", "ab b", 1, 4, N, 1, "3-4"},
      {"c$", "abc", 0, 3, N, 1, "2-3"},
      {"c$", "abcd", 0, 3, N, 1, "no match"},
      {"^a$", "a", 0, 1, N, 1, "0-1"},
      // Required prefix: compared first; the whole match includes it.
      {"^abc(d+)", "abcddx", 0, 6, N, 2, "0-5 3-5"},
      {"^abc(d+)", "abcddx", 0, 6, B, 2, "no match"},
      {"^abc(d+)", "abcdd", 0, 5, B, 2, "0-5 3-5"},
      {"^abc(d+)", "abc", 0, 3, N, 2, "no match"},
      {"^abc(d+)", "ab", 0, 2, N, 2, "no match"},
      {"^abc(d+)", "abxdd", 0, 5, N, 2, "no match"},
      {"^abc(d+)", "xabcdd", 1, 6, N, 2, "no match"},
      {"(?i)^abc(d+)", "AbCdD", 0, 5, N, 2, "0-5 3-5"},
      {"^abc", "abc", 0, 3, N, 1, "0-3"},
      {"^abc", "abc", 0, 3, N, 0, ""},
      // Submatches beyond the groups are null views.
      {"(a)b", "ab", 0, 2, N, 4, "0-2 0-1 none none"},
      {"(a)|b", "b", 0, 1, N, 2, "0-1 none"},
      // Leftmost-first by default.
      {"(a|ab)(b*)", "abb", 0, 3, N, 3, "0-3 0-1 1-3"},
  };
  for (const Case& c : cases) {
    CAPTURE(c.pattern);
    CAPTURE(c.text);
    CAPTURE(c.startpos);
    CAPTURE(static_cast<int>(c.anchor));
    Rex re(c.pattern);
    REQUIRE(re.ok());
    std::string_view text(c.text);
    // Filled with a foreign view so that a slot Match leaves unset shows up as a wrong offset
    // instead of passing for "none".
    std::vector<std::string_view> m(c.nsubmatch, std::string_view("garbage"));
    bool matched = re.Match(text, c.startpos, c.endpos, c.anchor, m.data(), c.nsubmatch);
    EXPECT_EQ(Describe(text, matched, m), c.want);
  }
}

TEST_CASE("Match logs bad positions and anchors") {
  LogCapture log;
  Rex re("^abc");
  std::string_view m;
  // A valid range that simply has no match, since ^ holds at offset 0 and not at startpos 1; hence
  // nothing is logged.
  EXPECT_FALSE(re.Match("abc", 1, 3, Rex::kAnchorNone, &m, 1));
  EXPECT(log.texts().empty());
  // An end past the text, then a start past the end: both return false and log a line with the
  // offending numbers.
  EXPECT_FALSE(re.Match("hello", 0, 6, Rex::kAnchorNone, &m, 1));
  EXPECT_FALSE(re.Match("hello", 3, 2, Rex::kAnchorNone, &m, 1));
  EXPECT_EQ(log.texts(),
            (Lines{"Rex: invalid startpos, endpos pair. [startpos: 0, endpos: 6, text size: 5]",
                   "Rex: invalid startpos, endpos pair. [startpos: 3, endpos: 2, text size: 5]"}));
  log.Clear();

  Rex quiet("b", Quiet());
  EXPECT_FALSE(quiet.Match("hello", 0, 6, Rex::kAnchorNone, &m, 1));
  EXPECT(log.texts().empty());
  // A bad anchor is logged whatever the options say.
  EXPECT_FALSE(quiet.Match("b", 0, 1, static_cast<Rex::Anchor>(3), &m, 1));
  EXPECT_EQ(log.texts(), (Lines{"Unexpected re_anchor value: 3"}));
}

TEST_CASE("Options give the parser flags of their table") {
  using R = rex::Regexp;
  const int base = R::kParseClassNewline | R::kParsePerlLike;
  struct Case {
    const char* name;
    void (*set)(Rex::Options*);
    int want;
  };
  // Flags are compared for equality, so a stray extra flag fails as well. POSIX mode drops the
  // Perl-like set, and the last three rows each add back one part of it. Leftmost-longest leaves
  // the parser flags unchanged.
  const Case cases[] = {
      {"defaults", [](Rex::Options*) {}, base},
      {"latin1", [](Rex::Options* o) { o->set_encoding(Rex::Options::kEncodingLatin1); },
       base | R::kParseLatin1},
      {"posix", [](Rex::Options* o) { o->set_posix_mode(true); }, R::kParseClassNewline},
      {"longest", [](Rex::Options* o) { o->set_leftmost_longest(true); }, base},
      {"literal", [](Rex::Options* o) { o->set_literal_text(true); }, base | R::kParseLiteral},
      {"never nl", [](Rex::Options* o) { o->set_never_newline(true); },
       base | R::kParseNeverNewline},
      {"dot nl", [](Rex::Options* o) { o->set_dot_newline(true); }, base | R::kParseDotNewline},
      {"no captures", [](Rex::Options* o) { o->set_no_captures(true); },
       base | R::kParseNeverCapture},
      {"fold case", [](Rex::Options* o) { o->set_match_case(false); }, base | R::kParseFoldCase},
      {"posix+classes",
       [](Rex::Options* o) {
         o->set_posix_mode(true);
         o->set_perl_class_escapes(true);
       },
       R::kParseClassNewline | R::kParsePerlClasses},
      {"posix+word",
       [](Rex::Options* o) {
         o->set_posix_mode(true);
         o->set_perl_word_escapes(true);
       },
       R::kParseClassNewline | R::kParsePerlWordBoundary},
      {"posix+one line",
       [](Rex::Options* o) {
         o->set_posix_mode(true);
         o->set_single_line_anchors(true);
       },
       R::kParseClassNewline | R::kParseOneLine},
  };
  for (const Case& c : cases) {
    CAPTURE(c.name);
    Rex::Options o;
    c.set(&o);
    EXPECT_EQ(o.ParseFlags(), c.want);
  }

  EXPECT_EQ(Rex::Options(Rex::kCannedLatin1).encoding(), Rex::Options::kEncodingLatin1);
  EXPECT(Rex::Options(Rex::kCannedPosix).posix_mode());
  EXPECT(Rex::Options(Rex::kCannedPosix).leftmost_longest());
  EXPECT_FALSE(Rex::Options(Rex::kCannedQuiet).report_errors());
  EXPECT(Rex::Options(Rex::kCannedDefault).report_errors());
  EXPECT_EQ(Rex::Options().max_memory(), 8 << 20);

  LogCapture log;
  Rex::Options odd;
  // An encoding outside the enum yields the default flags, without the Latin-1 one, and a single
  // log line.
  odd.set_encoding(static_cast<Rex::Options::Encoding>(7));
  EXPECT_EQ(odd.ParseFlags(), base);
  EXPECT_EQ(log.texts(), (Lines{"Unknown encoding 7"}));
}

TEST_CASE("Options change what patterns match") {
  struct Case {
    const char* pattern;
    Rex::Options options;
    const char* text;
    const char* want;  // the whole leftmost match
  };
  Rex::Options fold;
  fold.set_match_case(false);
  Rex::Options literal;
  literal.set_literal_text(true);
  Rex::Options dot_nl;
  dot_nl.set_dot_newline(true);
  // Some literals are split because a hex escape swallows hex digits that follow: "\xE9" "a" in
  // one piece would be a single escape. In the row with "\xC3\xA9" "b", a branch that lost its
  // Latin-1 encoding would match at offset 0; the right match is the lone \xE9 byte with its b, at
  // the end.
  const Case cases[] = {
      {"a|ab", Rex::kCannedDefault, "ab", "a"},
      {"a|ab", Rex::kCannedPosix, "ab", "ab"},
      {"\xE9+", Rex::kCannedLatin1, "x\xE9\xE9y", "\xE9\xE9"},
      // Branches that share a leading literal: the shared part, factored out, keeps the encoding.
      {"\xCA|\xCA", Rex::kCannedLatin1, "x\xCA", "\xCA"},
      {"\xE9t\xE9|\xE9t\xE9s", Rex::kCannedLatin1, "\xE9t\xE9s", "\xE9t\xE9"},
      {"\xE9" "a|\xE9" "b", Rex::kCannedLatin1, "\xC3\xA9" "b \xE9" "b", "\xE9" "b"},
      {"\xC3\xA9.", Rex::kCannedDefault, "\xC3\xA9\xC3\xA9!", "\xC3\xA9\xC3\xA9"},
      {"ABC", fold, "xabcx", "abc"},
      {"a.c", literal, "abc a.c", "a.c"},
      {"a.c", dot_nl, "a\nc", "a\nc"},
      {"a.c", Rex::kCannedDefault, "a\nc", nullptr},
  };
  for (const Case& c : cases) {
    CAPTURE(c.pattern);
    CAPTURE(c.text);
    Rex re(c.pattern, c.options);
    REQUIRE(re.ok());
    std::string_view m;
    std::string_view text(c.text);
    bool matched = re.Match(text, 0, text.size(), Rex::kAnchorNone, &m, 1);
    EXPECT_EQ(matched, c.want != nullptr);
    // The null test matters because the expectation above does not stop the loop body, and
    // comparing with a null want would read through it.
    if (matched && c.want != nullptr) EXPECT_EQ(m, c.want);
  }
}

TEST_CASE("The reduced-footprint flag is registered and leaves results alone") {
  CommandLineFlagInfo info;
  REQUIRE(GetCommandLineFlagInfo("rex_reduced_footprint", &info));
  EXPECT_EQ(info.type, "bool");
  EXPECT_EQ(info.default_value, "false");
  // rfind with position 0 can only match at the very start, so this checks the first sentence and
  // leaves the rest of the description free.
  EXPECT_EQ(info.description.rfind("If true, Rex operates with a reduced footprint.", 0), 0u);

  const char* patterns[] = {"(a+)(b*)$", "^x(y|yz)", "(\\w+)@(\\w+)", "a|ab"};
  const char* texts[] = {"aab", "xyz", "me@host now", "ab", ""};
  for (const char* p : patterns) {
    for (const char* t : texts) {
      CAPTURE(p);
      CAPTURE(t);
      std::string results[2];
      for (bool reduced : {false, true}) {
        // Set before the pattern is built and kept through its matches, so that construction and
        // matching both run under the same setting.
        FLAGS_rex_reduced_footprint = reduced;
        Rex re(p);
        std::string_view text(t);
        for (Rex::Anchor anchor : {Rex::kAnchorNone, Rex::kAnchorStart, Rex::kAnchorBoth}) {
          std::vector<std::string_view> m(3);
          bool matched = re.Match(text, 0, text.size(), anchor, m.data(), 3);
          // The bool indexes the array, 0 for normal and 1 for reduced. The results of all three
          // anchors are joined into one string, so one comparison covers them.
          results[reduced] += Describe(text, matched, m) + ";";
        }
      }
      // Restored before the comparison, so that later tests start from the default.
      FLAGS_rex_reduced_footprint = false;
      EXPECT_EQ(results[0], results[1]);
    }
  }
}

TEST_CASE("Match names the pattern object in the per-thread context") {
  Rex first("a");
  Rex second("b");
  std::string_view m;
  first.Match("a", 0, 1, Rex::kAnchorNone, &m, 1);
  // The pointer is still set after Match has returned. Both objects are alive throughout, so their
  // addresses differ and the second check proves that the context was replaced.
  EXPECT_EQ(rex::hooks::context, &first);
  second.Match("a", 0, 1, Rex::kAnchorNone, &m, 1);
  EXPECT_EQ(rex::hooks::context, &second);
}

}  // namespace
