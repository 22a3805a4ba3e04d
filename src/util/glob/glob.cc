#include "util/glob/glob.h"

#include <cstddef>

#include "core/strings/ascii.h"

namespace util {
namespace {

bool IsGlobSpecial(char c) { return c == '*' || c == '?' || c == '[' || c == '\\'; }

// Fragments indexed by ((D * 2 + U) * kinds + kind) * 2 + S: D is 1 when a leading '.' must not
// match, U likewise for '_', kind the form of the wildcard run (see GlobToRegexp) and S 1 when the
// wildcard starts a component. A double star that may match anything matches a newline too: file
// names may hold one, and Rex's '.' does not match it.
constexpr const char* kQuestionMarkRegexp[8] = {
    "[^/]", "[^/]",     //
    "[^/]", "[^/_]",    //
    "[^/]", "[^/.]",    //
    "[^/]", "[^/._]",   //
};

constexpr const char* kSingleStarRegexp[16] = {
    "[^/]*", "[^/]*",              "[^/]+", "[^/]+",         //
    "[^/]*", "(?:[^/_]_*)*",       "[^/]+", "[^/_][^/]*",    //
    "[^/]*", "(?:[^/.]\\.*)*",     "[^/]+", "[^/.][^/]*",    //
    "[^/]*", "(?:[^/._][._]*)*",   "[^/]+", "[^/._][^/]*",   //
};

constexpr const char* kDoubleStarRegexp[24] = {
    "(?s:.*)", "(?s:.*)", "(?s:.*)[^/]", "(?s:.*)[^/]", "(?s:.*)/", "(?:(?s:.*)/|)",  //
    "_*(?:/|[^/_]_*)*", "(?:/|[^/_]_*)*", "(?:[^/]+|[^/]*(?:/+[^/_][^/]*)+)",
    "(?:/|[^/_]_*)*[^/_]_*", "_*(?:/|[^/_]_*)*/", "(?:(?:/|[^/_]_*)*/|)",  //
    "\\.*(?:/|[^/.]\\.*)*", "(?:/|[^/.]\\.*)*", "(?:[^/]+|[^/]*(?:/+[^/.][^/]*)+)",
    "(?:/|[^/.]\\.*)*[^/.]\\.*", "\\.*(?:/|[^/.]\\.*)*/", "(?:(?:/|[^/.]\\.*)*/|)",  //
    "[._]*(?:/|[^/._][._]*)*", "(?:/|[^/._][._]*)*", "(?:[^/]+|[^/]*(?:/+[^/._][^/]*)+)",
    "(?:/|[^/._][._]*)*[^/._][._]*", "[._]*(?:/|[^/._][._]*)*/", "(?:(?:/|[^/._][._]*)*/|)",
};

// Kinds of a star run.
constexpr int kStarPlain = 0;
constexpr int kStarWithQuestionMark = 1;
constexpr int kStarWithSlash = 2;

// Appends one member of a character class, escaping what the engine reads as class syntax.
void AppendClassMember(unsigned char c, std::string* out) {
  if (c == '\\' || c == '[' || c == ']' || c == '^' || c == '-') out->push_back('\\');
  out->push_back(static_cast<char>(c));
}

// Translates the bracket expression whose '[' is at glob[start] and whose closing ']' exists;
// returns the position after that ']'. Sets *empty when the class has no member: the engine reads
// a ']' or '[' after "[]" as more of the class, so nothing may follow it.
size_t AppendBracket(std::string_view glob, size_t start, std::string* out, bool* empty) {
  size_t i = start + 1;
  out->push_back('[');
  const size_t members = out->size();
  bool negated = false;
  if (glob[i] == '!' || glob[i] == '^') {
    out->append("^/");
    negated = true;
    ++i;
  }
  while (i < glob.size() && glob[i] != ']') {
    // Bytes compare unsigned, so that a range from below '/' up to a byte above 127 is split too.
    const auto c = static_cast<unsigned char>(glob[i]);
    if (i + 2 < glob.size() && glob[i + 1] == '-' && glob[i + 2] != ']') {
      const unsigned char first = c;
      const auto last = static_cast<unsigned char>(glob[i + 2]);
      if (!negated && first < '0' && last >= '/') {
        // Split around '/', which the class must never match.
        if (first <= '.') {
          AppendClassMember(first, out);
          out->append("-.");
        }
        if (last >= '0') {
          out->append("0-");
          AppendClassMember(last, out);
        }
      } else {
        AppendClassMember(first, out);
        out->push_back('-');
        AppendClassMember(last, out);
      }
      i += 3;
      continue;
    }
    // '[' is escaped too, so "[:" names no character class: the ':' is walked as a member.
    if (c != '/') AppendClassMember(c, out);
    ++i;
  }
  *empty = out->size() == members;
  out->push_back(']');
  return i + 1;
}

}  // namespace

std::string GlobEscape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (IsGlobSpecial(c)) out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

bool GlobUnescape(std::string_view glob, std::string* out) {
  out->clear();
  bool plain = true;
  for (size_t i = 0; i < glob.size(); ++i) {
    const char c = glob[i];
    if (c == '\\') {
      if (i + 1 < glob.size()) {
        out->push_back(glob[++i]);
      } else {
        out->push_back('\\');
        plain = false;
      }
      continue;
    }
    if (c == '*' || c == '?' || c == '[') plain = false;
    out->push_back(c);
  }
  return plain;
}

std::string GlobToRegexp(std::string_view glob, const GlobOptions& options) {
  const int d = options.match_leading_dot ? 0 : 1;
  const int u = options.match_leading_underscore ? 0 : 1;
  std::string out = "^";
  bool at_start = true;
  size_t i = 0;
  while (i < glob.size()) {
    const char c = glob[i];
    switch (c) {
      case '$': case '(': case ')': case '+': case '.': case '^': case '{': case '|': case '}':
        out.push_back('\\');
        out.push_back(c);
        at_start = false;
        ++i;
        break;
      case '/':
        out.push_back(c);
        at_start = true;
        ++i;
        break;
      case '?':
        out.append(kQuestionMarkRegexp[(d * 2 + u) * 2 + (at_start ? 1 : 0)]);
        at_start = false;
        ++i;
        break;
      case '*': {
        size_t end = i;
        while (end < glob.size() && glob[end] == '*') ++end;
        const bool double_star = options.match_double_star && end - i >= 2;
        int kind = kStarPlain;
        if (end < glob.size()) {
          if (glob[end] == '?') {
            kind = kStarWithQuestionMark;
            ++end;
          } else if (glob[end] == '/' && double_star) {
            kind = kStarWithSlash;
            ++end;
          }
        }
        const int kinds = double_star ? 3 : 2;
        const int index = ((d * 2 + u) * kinds + kind) * 2 + (at_start ? 1 : 0);
        out.append(double_star ? kDoubleStarRegexp[index] : kSingleStarRegexp[index]);
        at_start = kind == kStarWithSlash;
        i = end;
        break;
      }
      case '[':
        if (glob.size() - i < 3 || glob.find(']', i + 2) == std::string_view::npos) {
          out.append("\\[");
          ++i;
        } else {
          bool empty = false;
          i = AppendBracket(glob, i, &out, &empty);
          if (empty) {
            out.push_back('$');
            return out;
          }
        }
        // A literal bracket is a character of the component too.
        at_start = false;
        break;
      case '\\':
        if (i + 1 == glob.size()) {
          out.append("\\\\$");
          return out;
        }
        if (core::ascii_isalnum(static_cast<unsigned char>(glob[i + 1]))) {
          ++i;  // the escaped letter or digit is taken as itself below
        } else {
          // The engine refuses an escaped byte that is not ASCII punctuation; such a byte means
          // itself anyway.
          if (core::ascii_ispunct(static_cast<unsigned char>(glob[i + 1]))) out.push_back('\\');
          out.push_back(glob[i + 1]);
          // An escaped '/' separates components like any other.
          at_start = glob[i + 1] == '/';
          i += 2;
        }
        break;
      default:
        out.push_back(c);
        at_start = false;
        ++i;
        break;
    }
  }
  out.push_back('$');
  return out;
}

}  // namespace util
