// Rex: a regular expression built once from a pattern and options and then matched any number of
// times. Construction parses the pattern, splits off a literal prefix that every match must start
// with, and compiles the rest into a program. A pattern that fails to build keeps its error code
// and text, and every match on it is false. LazyRex is a pattern in static storage, built on
// first use.
//
// Thread safety: a Rex is read-only after construction except for its reverse program and its
// position scanner, each built once on first need under a once flag, and the flag that sends its
// unanchored searches to the scanner; any number of threads may match one Rex at once. LazyRex is
// safe on first use from any number of threads. Construction and matching allocate.
//
// Unanchored searches run the lazy DFA. When it gives up on a pattern the position scanner serves
// (small, without empty-width conditions, rex/position_scan.h), this and every later unanchored
// search of the pattern that asks only whether there is a match goes to the scanner, at a cost
// per byte that no text can raise. When the pattern's matches are also of bounded length, so do
// searches for the match and its submatches: the scanner finds where the first match ends and an
// exact matcher searches the few bytes around it.
//
// Memory: `max_memory` is split two thirds to the forward program and one third to the reverse
// program; what a program's instructions leave of its share is its DFA budget. The position
// scanner's tables (at most 18 KiB, built only once a DFA gave up) come on top.
//
// The flag --rex_reduced_footprint (old-style boolean, default false) skips the one-pass analysis
// at construction and keeps every match away from the DFA.
#ifndef REX_REX_H_
#define REX_REX_H_

#include <cstddef>
#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/base/internal/call_once.h"

namespace rex {
class PositionScanner;
class Prog;
class Regexp;
}  // namespace rex

namespace rex_internal {

// Text-to-value parsers of Rex::Arg. `dest` may be null: the text is then only checked.
// Strings and views always succeed.
bool Parse(const char* str, size_t n, std::string* dest);
bool Parse(const char* str, size_t n, std::string_view* dest);
// Integers: the whole text in the radix, no leading white space, no overflow. Runs of leading
// zeros count as two, so long zero-padded numbers are accepted.
bool Parse(const char* str, size_t n, int64_t* dest, int radix);
bool Parse(const char* str, size_t n, int32_t* dest, int radix);

}  // namespace rex_internal

class Rex {
 public:
  // Error codes: 0, the parser's status codes 1 to 14 (rex::RegexpStatusCode), and:
  enum ErrorCode {
    kNoError = 0,
    kErrorPatternTooLarge = 15,  // the program does not fit two thirds of max_memory
  };

  enum CannedOptions {
    kCannedDefault = 0,
    kCannedLatin1 = 1,
    kCannedPosix = 2,  // POSIX syntax and leftmost-longest matching
    kCannedQuiet = 3,  // no error log lines
  };

  // kAnchorNone: the match may start anywhere; kAnchorStart: at the start position;
  // kAnchorBoth: it must cover the whole range.
  enum Anchor { kAnchorNone = 0, kAnchorStart = 1, kAnchorBoth = 2 };

  class Options {
   public:
    // Fixed underlying type: a value other than these two is still an Encoding (read as UTF-8).
    enum Encoding : int { kEncodingUTF8 = 1, kEncodingLatin1 = 2 };
    static constexpr int64_t kDefaultMaxMemory = int64_t{8} << 20;

    Options() = default;
    Options(CannedOptions canned);  // NOLINT: canned values convert implicitly

    int64_t max_memory() const { return max_memory_; }
    void set_max_memory(int64_t m) { max_memory_ = m; }
    Encoding encoding() const { return encoding_; }
    void set_encoding(Encoding e) { encoding_ = e; }
    bool posix_mode() const { return posix_mode_; }
    void set_posix_mode(bool b) { posix_mode_ = b; }
    bool leftmost_longest() const { return leftmost_longest_; }
    void set_leftmost_longest(bool b) { leftmost_longest_ = b; }
    bool report_errors() const { return report_errors_; }
    void set_report_errors(bool b) { report_errors_ = b; }
    bool literal_text() const { return literal_text_; }
    void set_literal_text(bool b) { literal_text_ = b; }
    bool never_newline() const { return never_newline_; }
    void set_never_newline(bool b) { never_newline_ = b; }
    bool dot_newline() const { return dot_newline_; }
    void set_dot_newline(bool b) { dot_newline_ = b; }
    bool no_captures() const { return no_captures_; }
    void set_no_captures(bool b) { no_captures_ = b; }
    bool match_case() const { return match_case_; }
    void set_match_case(bool b) { match_case_ = b; }
    bool perl_class_escapes() const { return perl_class_escapes_; }
    void set_perl_class_escapes(bool b) { perl_class_escapes_ = b; }
    bool perl_word_escapes() const { return perl_word_escapes_; }
    void set_perl_word_escapes(bool b) { perl_word_escapes_ = b; }
    bool single_line_anchors() const { return single_line_anchors_; }
    void set_single_line_anchors(bool b) { single_line_anchors_ = b; }

    // The parser flags (rex::Regexp::ParseFlags) these options ask for. An unknown encoding is
    // logged (when errors are reported) and read as UTF-8.
    int ParseFlags() const;

   private:
    int64_t max_memory_ = kDefaultMaxMemory;
    Encoding encoding_ = kEncodingUTF8;
    bool posix_mode_ = false;
    bool leftmost_longest_ = false;
    bool report_errors_ = true;
    bool literal_text_ = false;
    bool never_newline_ = false;
    bool dot_newline_ = false;
    bool no_captures_ = false;
    bool match_case_ = true;
    bool perl_class_escapes_ = false;
    bool perl_word_escapes_ = false;
    bool single_line_anchors_ = false;
  };

  // A destination for a submatch: a pointer and the parser that converts the text into it.
  class Arg {
   public:
    typedef bool (*Parser)(const char* str, size_t n, void* dest);

    Arg(std::string* p) : arg_(p), parser_(DoParse3ary<std::string>) {}          // NOLINT
    Arg(std::string_view* p) : arg_(p), parser_(DoParse3ary<std::string_view>) {}  // NOLINT
    Arg(int64_t* p) : arg_(p), parser_(DoParse4ary<int64_t>) {}                    // NOLINT
    Arg(int32_t* p) : arg_(p), parser_(DoParse4ary<int32_t>) {}                    // NOLINT
    Arg(void* p, Parser parser) : arg_(p), parser_(parser) {}

    // Converts str[0, n) into the destination; false when the text does not parse.
    bool Parse(const char* str, size_t n) const { return parser_(str, n, arg_); }

   private:
    template <typename T>
    static bool DoParse3ary(const char* str, size_t n, void* dest) {
      return rex_internal::Parse(str, n, static_cast<T*>(dest));
    }
    template <typename T>
    static bool DoParse4ary(const char* str, size_t n, void* dest) {
      return rex_internal::Parse(str, n, static_cast<T*>(dest), 10);
    }

    void* arg_;
    Parser parser_;
  };

  // A null pattern is the empty pattern.
  Rex(const char* pattern);         // NOLINT: patterns convert implicitly
  Rex(const std::string& pattern);  // NOLINT
  Rex(std::string_view pattern, const Options& options);
  ~Rex();
  Rex(const Rex&) = delete;
  Rex& operator=(const Rex&) = delete;

  bool ok() const { return error_code_ == kNoError; }
  const std::string& pattern() const { return pattern_; }
  const Options& options() const { return options_; }
  // The error code, text and argument of a failed construction (0 and empty otherwise).
  int error_code() const { return error_code_; }
  const std::string& error() const { return *error_; }
  const std::string& error_arg() const { return *error_arg_; }
  // The number of capturing groups, -1 when construction failed.
  int NumberOfCapturingGroups() const { return num_captures_; }
  // The forward program, null when construction failed. Read-only.
  rex::Prog* forward_prog() const { return prog_; }

  // Whether the pattern matches within text[startpos, endpos) under re_anchor. Fills nsubmatch
  // views: entry 0 the whole match, entry i group i; groups that did not take part and entries
  // beyond the pattern's groups are null views.
  bool Match(std::string_view text, size_t startpos, size_t endpos, Anchor re_anchor,
             std::string_view* submatch, int nsubmatch) const;

  // Matches all of text under re_anchor and parses groups 1 to n into args. With `consumed`,
  // stores the length from the text start to the end of the match. False when there are more
  // arguments than groups, there is no match, or a group's text does not parse.
  bool DoMatch(std::string_view text, Anchor re_anchor, size_t* consumed, const Arg* const args[],
               int n) const;

  // Whether re matches all of text, or some part of it, parsing groups 1 to n into args.
  static bool FullMatchN(std::string_view text, const Rex& re, const Arg* const args[], int n);
  static bool PartialMatchN(std::string_view text, const Rex& re, const Arg* const args[],
                            int n);

 private:
  void Init(std::string_view pattern, const Options& options);
  // The reverse program, compiled on first call; null when it does not fit its budget.
  rex::Prog* ReverseProg() const;
  // Logs that the DFA of prog gave up: once for this pattern, however often it gives up.
  void LogDFAOutOfMemory(const rex::Prog* prog) const;
  // The position scanner of the forward program, built on first call; null when the program is
  // not one it serves.
  const rex::PositionScanner* Scanner() const;

  std::string pattern_;
  Options options_;
  rex::Regexp* entire_regexp_ = nullptr;
  rex::Regexp* suffix_regexp_ = nullptr;
  const std::string* error_;
  const std::string* error_arg_;
  int num_captures_ = -1;
  int error_code_ : 29;
  bool is_longest_match_ : 1;
  bool is_one_pass_ : 1;
  bool prefix_foldcase_ : 1;
  std::string prefix_;
  rex::Prog* prog_ = nullptr;
  mutable rex::Prog* rprog_ = nullptr;
  mutable core::once_flag rprog_once_;
  mutable std::atomic<bool> dfa_oom_logged_{false};
  // Set when the forward DFA gave up on an unanchored search and the position scanner serves
  // this pattern: later unanchored searches that the scanner answers skip the DFA.
  mutable std::atomic<bool> use_scanner_{false};
  mutable rex::PositionScanner* scanner_ = nullptr;
  mutable core::once_flag scanner_once_;
};

// A pattern in static storage, built on first use and never destroyed:
//   static LazyRex kWord = {"\\w+"};
//   if (Rex::FullMatchN(text, *kWord, nullptr, 0)) ...
struct LazyRex {
  const char* pattern_;
  Rex::CannedOptions options_ = Rex::kCannedDefault;
  mutable Rex* ptr_ = nullptr;
  mutable core::once_flag once_{};

  const Rex& operator*() const { return *get(); }
  const Rex* operator->() const { return get(); }
  const Rex* get() const {
    core::call_once(once_, &LazyRex::Init, this);
    return ptr_;
  }

  // Builds the object; run once, under once_.
  static void Init(const LazyRex* lazy);
};

#endif  // REX_REX_H_
