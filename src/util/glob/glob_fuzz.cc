// Fuzz target: GlobToRegexp against a small backtracking glob matcher, and the escapes.
//
// Input: one byte whose low three bits are the options (leading dot, leading underscore, double
// star), then the glob up to the first NUL, then the text. The translation, compiled by Rex as
// Latin-1, must fully match the text exactly when the reference matcher does; the engine may
// refuse it only where the header allows (a bracket expression without members, a reversed
// range). The text escaped as a glob must match exactly the text, and unescape back to it.
#include <array>
#include <bitset>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/log/check.h"
#include "core/strings/escaping.h"
#include "rex/rex.h"
#include "util/glob/glob.h"

namespace {

constexpr size_t kGlobFuzzMaxGlobBytes = 96;
constexpr size_t kGlobFuzzMaxTextBytes = 96;

// One element of a glob as the reference reads it.
struct GlobToken {
  enum Kind { kLiteral, kQuestionMark, kStar, kDoubleStar, kDirectories, kBracket };
  Kind kind = kLiteral;
  unsigned char literal = 0;
  bool negated = false;
  std::bitset<256> members;
};

// The reference reading of `glob`; sets *may_refuse when it holds a bracket expression that
// matches nothing or a reversed range, which the engine need not accept.
std::vector<GlobToken> ReadGlob(std::string_view glob, const util::GlobOptions& options,
                                bool* may_refuse) {
  std::vector<GlobToken> tokens;
  bool at_start = true;
  size_t i = 0;
  while (i < glob.size()) {
    GlobToken token;
    const unsigned char c = glob[i];
    if (c == '?') {
      token.kind = GlobToken::kQuestionMark;
      ++i;
    } else if (c == '*') {
      size_t end = i;
      while (end < glob.size() && glob[end] == '*') ++end;
      const bool double_star = options.match_double_star && end - i >= 2;
      token.kind = double_star ? GlobToken::kDoubleStar : GlobToken::kStar;
      i = end;
      // "**/" at the start of a component also matches no directory at all.
      if (double_star && at_start && i < glob.size() && glob[i] == '/') {
        token.kind = GlobToken::kDirectories;
        ++i;
        tokens.push_back(token);
        continue;
      }
    } else if (c == '[' && glob.size() - i >= 3 &&
               glob.find(']', i + 2) != std::string_view::npos) {
      // Closed by the first ']' after the '[' and an optional '!' or '^'; '\' is a member.
      token.kind = GlobToken::kBracket;
      size_t j = i + 1;
      if (glob[j] == '!' || glob[j] == '^') {
        token.negated = true;
        ++j;
      }
      while (glob[j] != ']') {
        const unsigned char first = glob[j];
        if (j + 2 < glob.size() && glob[j + 1] == '-' && glob[j + 2] != ']') {
          const unsigned char last = glob[j + 2];
          if (first > last) *may_refuse = true;
          for (unsigned b = first; b <= last; ++b) token.members.set(b);
          j += 3;
        } else {
          token.members.set(first);
          ++j;
        }
      }
      token.members.reset('/');
      if (!token.negated && token.members.none()) *may_refuse = true;
      i = j + 1;
    } else if (c == '\\' && i + 1 < glob.size()) {
      token.literal = glob[i + 1];
      i += 2;
    } else {
      token.literal = c;
      ++i;
    }
    at_start = token.kind == GlobToken::kLiteral && token.literal == '/';
    tokens.push_back(token);
  }
  return tokens;
}

class ReferenceMatcher {
 public:
  ReferenceMatcher(const std::vector<GlobToken>& tokens, std::string_view text,
                   const util::GlobOptions& options)
      : tokens_(tokens),
        text_(text),
        options_(options),
        memo_((tokens.size() + 1) * (text.size() + 1), kUnknown) {}

  bool Matches() { return Match(0, 0); }

 private:
  static constexpr signed char kUnknown = -1;

  // Whether a wildcard may take the text byte at p: never a '/' unless it is a double star, never
  // a leading '.' or '_' of a component that the options keep from wildcards.
  bool MayTake(size_t p, bool double_star) const {
    const char c = text_[p];
    if (c == '/') return double_star;
    if (p != 0 && text_[p - 1] != '/') return true;
    if (c == '.' && !options_.match_leading_dot) return false;
    if (c == '_' && !options_.match_leading_underscore) return false;
    return true;
  }

  bool Match(size_t t, size_t p) {
    signed char& memo = memo_[t * (text_.size() + 1) + p];
    if (memo == kUnknown) memo = Compute(t, p) ? 1 : 0;
    return memo == 1;
  }

  bool Compute(size_t t, size_t p) {
    if (t == tokens_.size()) return p == text_.size();
    const GlobToken& token = tokens_[t];
    const bool more = p < text_.size();
    switch (token.kind) {
      case GlobToken::kLiteral:
        return more && static_cast<unsigned char>(text_[p]) == token.literal && Match(t + 1, p + 1);
      case GlobToken::kQuestionMark:
        return more && MayTake(p, false) && Match(t + 1, p + 1);
      case GlobToken::kBracket: {
        if (!more) return false;
        const unsigned char c = text_[p];
        return c != '/' && token.members.test(c) != token.negated && Match(t + 1, p + 1);
      }
      case GlobToken::kStar:
      case GlobToken::kDoubleStar: {
        const bool double_star = token.kind == GlobToken::kDoubleStar;
        for (size_t q = p;; ++q) {
          if (Match(t + 1, q)) return true;
          if (q == text_.size() || !MayTake(q, double_star)) return false;
        }
      }
      case GlobToken::kDirectories: {
        if (Match(t + 1, p)) return true;
        for (size_t q = p; q < text_.size(); ++q) {
          if (text_[q] == '/' && Match(t + 1, q + 1)) return true;
          if (!MayTake(q, true)) return false;
        }
        return false;
      }
    }
    return false;
  }

  const std::vector<GlobToken>& tokens_;
  std::string_view text_;
  util::GlobOptions options_;
  std::vector<signed char> memo_;
};

Rex::Options GlobFuzzRexOptions() {
  Rex::Options options(Rex::kCannedLatin1);
  options.set_report_errors(false);
  return options;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
  util::GlobOptions options;
  options.match_leading_dot = (data[0] & 1) != 0;
  options.match_leading_underscore = (data[0] & 2) != 0;
  options.match_double_star = (data[0] & 4) != 0;
  const size_t nul = input.find('\0');
  const std::string_view glob = input.substr(0, nul);
  const std::string_view text =
      nul == std::string_view::npos ? std::string_view() : input.substr(nul + 1);
  if (glob.size() > kGlobFuzzMaxGlobBytes || text.size() > kGlobFuzzMaxTextBytes) return 0;
  static const Rex::Options rex_options = GlobFuzzRexOptions();

  const std::string expression = util::GlobToRegexp(glob, options);
  CHECK(expression.size() >= 2 && expression.front() == '^' && expression.back() == '$')
      << core::CHexEscape(expression);
  bool may_refuse = false;
  const std::vector<GlobToken> tokens = ReadGlob(glob, options, &may_refuse);
  const Rex rex(expression, rex_options);
  if (!rex.ok()) {
    CHECK(may_refuse || rex.error_code() == Rex::kErrorPatternTooLarge)
        << "glob " << core::CHexEscape(glob) << " gives " << core::CHexEscape(expression)
        << ", which the engine refuses: " << rex.error();
  } else {
    const bool ours = Rex::FullMatchN(text, rex, nullptr, 0);
    const bool reference = ReferenceMatcher(tokens, text, options).Matches();
    CHECK(ours == reference) << "glob " << core::CHexEscape(glob) << " as "
                             << core::CHexEscape(expression) << " on text "
                             << core::CHexEscape(text) << ": " << ours << ", the reference "
                             << reference << " (options " << (data[0] & 7) << ")";
  }

  // A glob without wildcards matches exactly its unescaped text.
  std::string unescaped;
  if (util::GlobUnescape(glob, &unescaped) && rex.ok()) {
    CHECK(Rex::FullMatchN(unescaped, rex, nullptr, 0))
        << "glob " << core::CHexEscape(glob) << " does not match its text "
        << core::CHexEscape(unescaped);
  }

  // The escaped text is a glob matching exactly the text.
  const std::string escaped = util::GlobEscape(text);
  std::string back = "stale";
  CHECK(util::GlobUnescape(escaped, &back)) << core::CHexEscape(escaped);
  CHECK(back == text) << core::CHexEscape(escaped) << " unescapes to " << core::CHexEscape(back);
  const std::string literal_expression = util::GlobToRegexp(escaped, options);
  const Rex literal(literal_expression, rex_options);
  CHECK(literal.ok()) << core::CHexEscape(literal_expression) << ": " << literal.error();
  CHECK(Rex::FullMatchN(text, literal, nullptr, 0))
      << core::CHexEscape(literal_expression) << " misses " << core::CHexEscape(text);
  std::array<std::string, 2> near = {std::string(text) + static_cast<char>(data[0]),
                                     std::string(text.substr(0, text.size() - 1))};
  for (const std::string& other : near) {
    if (other == text) continue;
    CHECK(!Rex::FullMatchN(other, literal, nullptr, 0))
        << core::CHexEscape(literal_expression) << " matches " << core::CHexEscape(other)
        << " as well as " << core::CHexEscape(text);
  }
  return 0;
}
