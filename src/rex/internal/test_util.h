// Helpers for the tests of the pattern tree: compact tree construction and capture of what the
// code under test writes to standard error (where log records go).
#ifndef REX_INTERNAL_TEST_UTIL_H_
#define REX_INTERNAL_TEST_UTIL_H_

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "rex/char_class.h"
#include "rex/regexp.h"

namespace rex {
namespace testing_util {

using F = Regexp::ParseFlags;

// Parse flag sets the tests name.
inline constexpr F kNone = Regexp::kParseNoFlags;
inline constexpr F kFold = Regexp::kParseFoldCase;
inline constexpr F kLazy = Regexp::kParseNonGreedy;
inline constexpr F kPerl = Regexp::kParsePerlLike;

inline Regexp* Lit(Rune r, F f = Regexp::kParseNoFlags) { return Regexp::LiteralString(&r, 1, f); }

inline Regexp* Str(std::u32string_view s, F f = Regexp::kParseNoFlags) {
  std::vector<Rune> runes(s.begin(), s.end());
  return Regexp::LiteralString(runes.data(), static_cast<int>(runes.size()), f);
}

inline Regexp* Op(RegexpOp op, F f = Regexp::kParseNoFlags) { return new Regexp(op, f); }

inline Regexp* Cat(std::vector<Regexp*> subs, F f = Regexp::kParseNoFlags) {
  return Regexp::Concat(subs.data(), static_cast<int>(subs.size()), f);
}

inline Regexp* Alt(std::vector<Regexp*> subs, F f = Regexp::kParseNoFlags) {
  return Regexp::AlternateNoFactor(subs.data(), static_cast<int>(subs.size()), f);
}

inline CharClass* Class(std::initializer_list<std::pair<Rune, Rune>> ranges, bool negate = false) {
  CharClassBuilder b;
  for (const auto& [lo, hi] : ranges) b.AddRange(lo, hi);
  if (negate) b.Negate();
  return b.GetCharClass();
}

inline Regexp* ClassNode(std::initializer_list<std::pair<Rune, Rune>> ranges,
                         F f = Regexp::kParseNoFlags, bool negate = false) {
  return Regexp::NewCharClass(Class(ranges, negate), f);
}

// Runs `body` with file descriptor 2 sent to a temporary file and returns what was written.
inline std::string CaptureStderr(const std::function<void()>& body) {
  fflush(stderr);
  FILE* tmp = tmpfile();
  const int saved = dup(2);
  dup2(fileno(tmp), 2);
  body();
  fflush(stderr);
  dup2(saved, 2);
  close(saved);
  std::string out;
  rewind(tmp);
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof(buf), tmp)) > 0) out.append(buf, n);
  fclose(tmp);
  return out;
}

// The number of times `needle` occurs in `haystack`.
inline int CountOf(const std::string& haystack, std::string_view needle) {
  int count = 0;
  for (size_t pos = haystack.find(needle); pos != std::string::npos;
       pos = haystack.find(needle, pos + 1)) {
    count++;
  }
  return count;
}

}  // namespace testing_util
}  // namespace rex

#endif  // REX_INTERNAL_TEST_UTIL_H_
