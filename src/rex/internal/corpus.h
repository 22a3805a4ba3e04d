// Test helpers: seeded generated patterns and texts in the syntax that this engine and PCRE2
// read alike, and PCRE2 as the reference matcher.
//
// Patterns use ASCII literals and escapes, ".", classes with ranges and negation, \d \s \w \W
// \b \B, ^ $ \A \z, capturing and non-capturing groups, |, greedy and lazy repetitions and the
// flags (?i) (?m) (?s). Repetitions of sub-patterns that can match the empty string are never
// generated. Texts are valid UTF-8 over a small alphabet with newlines, a non-ASCII letter, word
// and non-word bytes, and no vertical tab.
#ifndef REX_INTERNAL_CORPUS_H_
#define REX_INTERNAL_CORPUS_H_

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <random>
#include <string>
#include <vector>

namespace rex {
namespace testing_util {

// Whether the tests run under a sanitizer, many times slower: the generated suites then take a
// smaller sample.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool kSanitizerBuild = true;
#else
inline constexpr bool kSanitizerBuild = false;
#endif

class CorpusGenerator {
 public:
  explicit CorpusGenerator(uint32_t seed) : rng_(seed) {}

  std::string Pattern() {
    static const char* const kFlags[] = {"", "", "", "(?i)", "(?m)", "(?s)", "(?ms)", "(?im)"};
    bool nullable;
    return kFlags[Pick(8)] + Alternation(3, &nullable);
  }

  std::string Text() {
    static const char* const kAlphabet[] = {"a", "b", "c", "x", "A", "1",  "_",
                                            " ", "\n", "\xC3\xA9", "-", "B"};
    std::string t;
    int n = Pick(9);
    for (int i = 0; i < n; i++) t += kAlphabet[Pick(12)];
    return t;
  }

 private:
  int Pick(int n) { return static_cast<int>(rng_() % n); }

  std::string Alternation(int depth, bool* nullable) {
    int n = depth > 0 ? 1 + Pick(3) : 1;
    std::string s;
    *nullable = false;
    for (int i = 0; i < n; i++) {
      bool branch_nullable;
      if (i > 0) s += '|';
      s += Concatenation(depth, &branch_nullable);
      *nullable = *nullable || branch_nullable;
    }
    return s;
  }

  std::string Concatenation(int depth, bool* nullable) {
    int n = 1 + Pick(3);
    std::string s;
    *nullable = true;
    for (int i = 0; i < n; i++) {
      bool piece_nullable;
      s += Piece(depth, &piece_nullable);
      *nullable = *nullable && piece_nullable;
    }
    return s;
  }

  std::string Piece(int depth, bool* nullable) {
    std::string s = Atom(depth, nullable);
    if (*nullable || Pick(3) != 0) return s;
    static const char* const kRepeats[] = {"*", "+", "?", "{2}", "{1,}", "{0,2}", "{1,3}"};
    static const bool kAllowsZero[] = {true, false, true, false, false, true, false};
    int r = Pick(7);
    s += kRepeats[r];
    if (Pick(3) == 0) s += '?';
    *nullable = kAllowsZero[r];
    return s;
  }

  std::string Atom(int depth, bool* nullable) {
    static const char* const kSolid[] = {"a",    "b",     "c",   "x",     "A",     "_",
                                         "1",    " ",     "\\n", "\\-",   ".",     "[abc]",
                                         "[^a]", "[a-c]", "[^b\\n]", "\\d", "\\s", "\\w",
                                         "\\W",  "[x-]"};
    static const char* const kEmpty[] = {"^", "$", "\\b", "\\B", "\\A", "\\z"};
    int k = Pick(10);
    if (k < 6 || depth == 0) {
      *nullable = false;
      return kSolid[Pick(20)];
    }
    if (k < 8) {
      *nullable = true;
      return kEmpty[Pick(6)];
    }
    std::string inner = Alternation(depth - 1, nullable);
    return (k == 8 ? "(" : "(?:") + inner + ")";
  }

  std::mt19937 rng_;
};

// PCRE2 compiled so that its $ and multi-line ^ mean what ours do, matching whole texts.
class Pcre2Matcher {
 public:
  explicit Pcre2Matcher(const std::string& pattern) {
    int error;
    PCRE2_SIZE offset;
    code_ = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(),
                          PCRE2_UTF | PCRE2_DOLLAR_ENDONLY | PCRE2_ALT_CIRCUMFLEX, &error,
                          &offset, nullptr);
    if (code_ != nullptr) data_ = pcre2_match_data_create_from_pattern(code_, nullptr);
  }
  ~Pcre2Matcher() {
    if (data_ != nullptr) pcre2_match_data_free(data_);
    if (code_ != nullptr) pcre2_code_free(code_);
  }
  Pcre2Matcher(const Pcre2Matcher&) = delete;
  Pcre2Matcher& operator=(const Pcre2Matcher&) = delete;

  bool ok() const { return code_ != nullptr; }

  // The number of capturing groups.
  int CaptureCount() const {
    uint32_t n = 0;
    pcre2_pattern_info(code_, PCRE2_INFO_CAPTURECOUNT, &n);
    return static_cast<int>(n);
  }

  // Searches the text (the whole text when `whole`). 1 for a match, with the start and end
  // offsets of the match and every group in `offsets` (-1 for a group that took no part); 0 for
  // none; -1 for an error.
  int Search(const std::string& text, bool whole, std::vector<long>* offsets) {
    uint32_t flags = whole ? PCRE2_ANCHORED | PCRE2_ENDANCHORED : 0;
    int rc = pcre2_match(code_, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), 0, flags,
                         data_, nullptr);
    if (rc == PCRE2_ERROR_NOMATCH) return 0;
    if (rc <= 0) return -1;
    const PCRE2_SIZE* ov = pcre2_get_ovector_pointer(data_);
    offsets->clear();
    for (int i = 0; i <= CaptureCount(); i++) {
      for (int k = 0; k < 2; k++) {
        PCRE2_SIZE o = ov[2 * i + k];
        offsets->push_back(i < rc && o != PCRE2_UNSET ? static_cast<long>(o) : -1);
      }
    }
    return 1;
  }

  // 1 for a match of the whole text, 0 for none, -1 for an error.
  int FullMatch(const std::string& text) {
    int rc = pcre2_match(code_, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), 0,
                         PCRE2_ANCHORED | PCRE2_ENDANCHORED, data_, nullptr);
    if (rc == PCRE2_ERROR_NOMATCH) return 0;
    return rc > 0 ? 1 : -1;
  }

 private:
  pcre2_code* code_ = nullptr;
  pcre2_match_data* data_ = nullptr;
};

}  // namespace testing_util
}  // namespace rex

#endif  // REX_INTERNAL_CORPUS_H_
