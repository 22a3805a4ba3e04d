// A small backtracking glob matcher, the reference that the glob fuzz targets compare the
// translation and the local file matchers with. Test support only: it favours plain reading over
// speed (memoised, quadratic in the glob and the text).
//
// ReadGlob reads one glob as GlobToRegexp does: '?' and '*' never take '/', a run of two or more
// '*' may (with match_double_star), a bracket expression is closed by the first ']' after its
// '[' and an optional '!' or '^', holds '\' as a member and never matches '/'. A wildcard at the
// start of a component takes a leading '.' or '_' only where the options allow it; a bracket
// expression takes them always.
#ifndef UTIL_GLOB_GLOB_REFERENCE_MATCHER_H_
#define UTIL_GLOB_GLOB_REFERENCE_MATCHER_H_

#include <bitset>
#include <cstddef>
#include <string_view>
#include <vector>

#include "util/glob/glob.h"

namespace util {
namespace glob_reference {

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
inline std::vector<GlobToken> ReadGlob(std::string_view glob, const util::GlobOptions& options,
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

}  // namespace glob_reference
}  // namespace util

#endif  // UTIL_GLOB_GLOB_REFERENCE_MATCHER_H_
