#include "util/glob/glob.h"

#include <fnmatch.h>

#include <random>
#include <string>
#include <string_view>

#include "rex/rex.h"
#include "testing/test.h"

namespace {

TEST_CASE("GlobEscape and GlobUnescape round-trip and report wildcards") {
  EXPECT_EQ(util::GlobEscape("a[b]*c?\\d"), "a\\[b]\\*c\\?\\\\d");
  struct Case {
    std::string_view glob;
    std::string_view text;
    bool plain;
  } cases[] = {
      {"a\\[b]\\*c\\?\\\\d", "a[b]*c?\\d", true},
      {"ab*", "ab*", false},
      {"ab\\", "ab\\", false},
      {"a\\b", "ab", true},
      {"x[y", "x[y", false},
      {"q?", "q?", false},
      {"", "", true},
  };
  for (const Case& c : cases) {
    CAPTURE(c.glob);
    std::string out = "stale";
    EXPECT_EQ(util::GlobUnescape(c.glob, &out), c.plain);
    EXPECT_EQ(out, c.text);
  }
  // Every byte survives escaping and unescaping.
  std::string all;
  for (int b = 1; b < 256; ++b) all.push_back(static_cast<char>(b));
  std::string back;
  EXPECT(util::GlobUnescape(util::GlobEscape(all), &back));
  EXPECT_EQ(back, all);
}

TEST_CASE("GlobToRegexp translates the documented cases") {
  const util::GlobOptions no_dot_underscore_ok{false, true, false};
  const util::GlobOptions all_off{false, false, false};
  const util::GlobOptions double_star{true, true, true};
  struct Case {
    std::string_view glob;
    util::GlobOptions options;
    std::string_view regexp;
  } cases[] = {
      {"*", no_dot_underscore_ok, "^(?:[^/.]\\.*)*$"},
      {"a*b", no_dot_underscore_ok, "^a[^/]*b$"},
      {"?x", no_dot_underscore_ok, "^[^/.]x$"},
      {"**/x", all_off, "^(?:[^/._][._]*)*/x$"},
      {"**/x", double_star, "^(?:(?s:.*)/|)x$"},
      {"a/**/b", {false, false, true}, "^a/(?:(?:/|[^/._][._]*)*/|)b$"},
      {"*?", all_off, "^[^/._][^/]*$"},
      {"a**?", {false, true, true}, "^a(?:[^/]+|[^/]*(?:/+[^/.][^/]*)+)$"},
      {"file.txt", all_off, "^file\\.txt$"},
      {"a+b(c)", all_off, "^a\\+b\\(c\\)$"},
      {"[a-z]", all_off, "^[a-z]$"},
      {"[!a-z]", all_off, "^[^/a-z]$"},
      {"[^+-9]", all_off, "^[^/+-9]$"},
      {"[+-9]", all_off, "^[+-.0-9]$"},
      {"[/-9]", all_off, "^[0-9]$"},
      {"[+-/]", all_off, "^[+-.]$"},
      {"[/]", all_off, "^[]$"},
      {"[[:alpha:]]", all_off, "^[\\[:alpha:]]$"},
      {"[ab", all_off, "^\\[ab$"},
      {"[]", all_off, "^\\[]$"},
      {"[]a]", all_off, "^[]$"},
      {"ab\\", all_off, "^ab\\\\$"},
      {"\\d\\*\\.", all_off, "^d\\*\\.$"},
      {"x/?", all_off, "^x/[^/._]$"},
      {"[a]?", all_off, "^[a][^/]$"},
      {"[?", all_off, "^\\[[^/]$"},
  };
  for (const Case& c : cases) {
    CAPTURE(c.glob);
    CAPTURE(c.options.match_leading_dot);
    CAPTURE(c.options.match_leading_underscore);
    CAPTURE(c.options.match_double_star);
    EXPECT_EQ(util::GlobToRegexp(c.glob, c.options), c.regexp);
  }
}

TEST_CASE("GlobToRegexp keeps bracket members, escapes and double stars to their meaning") {
  const util::GlobOptions all_off{false, false, false};
  const util::GlobOptions double_star{true, true, true};
  struct Case {
    std::string_view glob;
    util::GlobOptions options;
    std::string_view text;
    bool matches;
  } cases[] = {
      // A double star crosses a newline as a single star does.
      {"x**y", double_star, "x\n/y", true},
      {"**/y", double_star, "a\nb/y", true},
      // An escaped byte above 127 is that byte.
      {"\\\xe9", all_off, "\xe9", true},
      // A range up to a byte above 127 still leaves out '/'.
      {"[+-\xe9]", all_off, "/", false},
      {"[+-\xe9]", all_off, "a", true},
      // '\\', '^' and '[' are plain members of a bracket expression.
      {"[\\]x]", all_off, "\\x]", true},
      {"[\\]x]", all_off, "]", false},
      {"[a\\]", all_off, "\\", true},
      {"[/^]a]", all_off, "^a]", true},
      {"[/^]a]", all_off, "b", false},
      {"[a[]", all_off, "[", true},
      // A bracket expression without members matches nothing, whatever follows it.
      {"[/]a]", all_off, "a", false},
      {"[]/]", double_star, "/", false},
      {"[][a]", all_off, "a", false},
      // An escaped '/' starts a component like '/'.
      {"\\/*", all_off, "/.x", false},
      {"\\/*", all_off, "/x", true},
  };
  Rex::Options rex_options(Rex::kCannedLatin1);
  rex_options.set_report_errors(false);
  for (const Case& c : cases) {
    CAPTURE(c.glob);
    CAPTURE(c.text);
    const std::string expression = util::GlobToRegexp(c.glob, c.options);
    CAPTURE(expression);
    const Rex rex(expression, rex_options);
    EXPECT_EQ(rex.ok() && Rex::FullMatchN(c.text, rex, nullptr, 0), c.matches);
  }
}

// Whether `glob` has a bracket expression whose first member (after any negation) is ']': the
// translation closes it at once, where the C library takes the ']' as a member.
bool HasBracketClosingAtOnce(std::string_view glob) {
  for (size_t i = 0; i + 1 < glob.size(); ++i) {
    if (glob[i] == '\\') {
      ++i;
      continue;
    }
    // Only a '[' that the translation takes as a bracket expression.
    if (glob[i] != '[' || glob.size() - i < 3 || glob.find(']', i + 2) == std::string_view::npos) {
      continue;
    }
    size_t j = i + 1;
    if (j < glob.size() && (glob[j] == '!' || glob[j] == '^')) ++j;
    if (j < glob.size() && glob[j] == ']') return true;
  }
  return false;
}

// Whether a bracket expression of `glob` holds a '\': the translation takes it as a member, where
// the C library takes it as an escape.
bool HasBackslashInBracket(std::string_view glob) {
  for (size_t i = 0; i + 1 < glob.size(); ++i) {
    if (glob[i] == '\\') {
      ++i;
      continue;
    }
    if (glob[i] != '[' || glob.size() - i < 3) continue;
    const size_t close = glob.find(']', i + 2);
    if (close == std::string_view::npos) continue;
    // The expression ends at the first ']' after the '[' and an optional '!' or '^'.
    size_t j = i + 1;
    if (glob[j] == '!' || glob[j] == '^') ++j;
    const size_t end = glob[j] == ']' ? j : glob.find(']', j);
    if (glob.substr(i, end - i).find('\\') != std::string_view::npos) return true;
    i = end;
  }
  return false;
}

// Whether `glob` ends in a lone '\': the translation matches a backslash there, where the C
// library matches nothing.
bool EndsInLoneBackslash(std::string_view glob) {
  size_t run = 0;
  while (run < glob.size() && glob[glob.size() - 1 - run] == '\\') ++run;
  return run % 2 == 1;
}

// Whether `glob` lets something other than a '.' of its own match a leading '.': a bracket
// expression at the start (its class may hold '.'), or a star run at the start, which may match
// nothing, followed by what may match '.' (a '.', an escape or a bracket: "*.*" matches ".a").
bool MayMatchLeadingDotOtherwise(std::string_view glob) {
  if (glob.size() >= 3 && glob[0] == '[' && glob.find(']', 2) != std::string_view::npos) {
    return true;
  }
  const size_t after_stars = glob.find_first_not_of('*');
  if (after_stars == 0 || after_stars == std::string_view::npos) return false;
  const char next = glob[after_stars];
  return next == '.' || next == '\\' || next == '[';
}

TEST_CASE("GlobToRegexp agrees with fnmatch on random single components") {
  constexpr std::string_view kAlphabet = "ab._*?[]!-\\";
  constexpr std::string_view kNameAlphabet = "ab._[]!-\\*?";
  std::mt19937 random(20261215);
  auto pick = [&](std::string_view from, int max_length) {
    std::string s(std::uniform_int_distribution<int>(0, max_length)(random), ' ');
    for (char& c : s) c = from[std::uniform_int_distribution<size_t>(0, from.size() - 1)(random)];
    return s;
  };
  Rex::Options rex_options(Rex::kCannedLatin1);
  rex_options.set_report_errors(false);
  const util::GlobOptions options{false, true, false};
  int compared = 0;
  for (int round = 0; round < 3000; ++round) {
    const std::string glob = pick(kAlphabet, 6);
    if (HasBracketClosingAtOnce(glob)) continue;  // known difference: "[]" closes at once
    if (EndsInLoneBackslash(glob)) continue;      // known difference: a trailing '\\'
    if (HasBackslashInBracket(glob)) continue;    // known difference: '\\' as a member
    const Rex rex(util::GlobToRegexp(glob, options), rex_options);
    for (int n = 0; n < 20; ++n) {
      const std::string name = pick(kNameAlphabet, 5);
      const bool ours = Rex::FullMatchN(name, rex, nullptr, 0);
      const bool theirs = fnmatch(glob.c_str(), name.c_str(), FNM_PERIOD) == 0;
      if (ours != theirs && !theirs && name[0] == '.' && MayMatchLeadingDotOtherwise(glob)) {
        continue;  // known difference: a leading '.' not matched by a '.' of the glob
      }
      CAPTURE(glob);
      CAPTURE(name);
      CAPTURE(util::GlobToRegexp(glob, options));
      REQUIRE_EQ(ours, theirs);
      ++compared;
    }
  }
  EXPECT_GT(compared, 30000);
}

}  // namespace
