#include "rex/rex.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <utility>

#include "base/commandlineflags.h"
#include "core/container/flat_hash_set.h"
#include "core/log/log.h"
#include "core/synchronization/mutex.h"
#include "rex/hooks.h"
#include "rex/internal/engines.h"
#include "rex/position_scan.h"
#include "rex/prog.h"
#include "rex/regexp.h"
#include "rex/regexp_status.h"
#include "rex/sparse_set.h"

VORNEL_DEFINE_bool(rex_reduced_footprint, false,
                   "If true, Rex operates with a reduced footprint. The one-pass analysis is "
                   "skipped and no match uses the DFA, so matching may be slower.");

using rex::Prog;
using rex::Regexp;
using rex::RegexpStatus;

namespace {

// Patterns of this many bytes or more are logged cut to this many, followed by "...".
constexpr size_t kMaxLoggedPatternBytes = 100;
// Views for this many submatches live on the stack in DoMatch.
constexpr int kStackSubmatches = 17;
// The one-pass matcher reports at most this many submatches.
constexpr int kMaxOnePassCapture = 5;
// Anchored searches of texts up to these sizes go straight to the one-pass matcher.
constexpr size_t kOnePassTextMaxBytes = 4096;
constexpr size_t kOnePassShortTextBytes = 16;

const std::string& EmptyString() {
  static const std::string* const empty = new std::string;
  return *empty;
}

std::string Shortened(const std::string& pattern) {
  if (pattern.size() < kMaxLoggedPatternBytes) return pattern;
  return pattern.substr(0, kMaxLoggedPatternBytes) + "...";
}

// a * 2 / 3 and a / 3 without overflow, rounded toward zero as the plain expressions would be.
int64_t TwoThirds(int64_t a) { return a / 3 * 2 + a % 3 * 2 / 3; }
int64_t OneThird(int64_t a) { return a / 3; }

bool UseDFA() { return rex::engines::kDFA && !FLAGS_rex_reduced_footprint; }

}  // namespace

Rex::Options::Options(CannedOptions canned) {
  switch (canned) {
    case kCannedLatin1:
      encoding_ = kEncodingLatin1;
      break;
    case kCannedPosix:
      posix_mode_ = true;
      leftmost_longest_ = true;
      break;
    case kCannedQuiet:
      report_errors_ = false;
      break;
    default:
      break;
  }
}

int Rex::Options::ParseFlags() const {
  int flags = Regexp::kParseClassNewline;
  switch (encoding_) {
    case kEncodingUTF8:
      break;
    case kEncodingLatin1:
      flags |= Regexp::kParseLatin1;
      break;
    default:
      if (report_errors_) LOG(ERROR) << "Unknown encoding " << static_cast<int>(encoding_);
      break;
  }
  if (!posix_mode_) flags |= Regexp::kParsePerlLike;
  if (literal_text_) flags |= Regexp::kParseLiteral;
  if (never_newline_) flags |= Regexp::kParseNeverNewline;
  if (dot_newline_) flags |= Regexp::kParseDotNewline;
  if (no_captures_) flags |= Regexp::kParseNeverCapture;
  if (!match_case_) flags |= Regexp::kParseFoldCase;
  if (perl_class_escapes_) flags |= Regexp::kParsePerlClasses;
  if (perl_word_escapes_) flags |= Regexp::kParsePerlWordBoundary;
  if (single_line_anchors_) flags |= Regexp::kParseOneLine;
  return flags;
}

Rex::Rex(const char* pattern) {
  Init(pattern == nullptr ? std::string_view() : std::string_view(pattern), Options());
}

Rex::Rex(const std::string& pattern) { Init(pattern, Options()); }

Rex::Rex(std::string_view pattern, const Options& options) { Init(pattern, options); }

void Rex::Init(std::string_view pattern, const Options& options) {
  pattern_.assign(pattern.data(), pattern.size());
  options_ = options;
  error_ = &EmptyString();
  error_arg_ = &EmptyString();
  num_captures_ = -1;
  error_code_ = kNoError;
  is_longest_match_ = options_.leftmost_longest();
  is_one_pass_ = false;
  prefix_foldcase_ = false;

  RegexpStatus status;
  entire_regexp_ = Regexp::Parse(pattern_, static_cast<Regexp::ParseFlags>(options_.ParseFlags()),
                                 &status);
  if (entire_regexp_ == nullptr) {
    if (options_.report_errors()) {
      LOG(ERROR) << "Error parsing '" << Shortened(pattern_) << "': " << status.Text();
    }
    error_ = new std::string(status.Text());
    int code = status.code();
    error_code_ = code >= 0 && code <= rex::kStatusBadNamedCapture ? code : 1;
    error_arg_ = new std::string(status.error_arg());
    return;
  }

  bool foldcase;
  rex::Regexp* suffix;
  if (entire_regexp_->RequiredPrefix(&prefix_, &foldcase, &suffix)) {
    prefix_foldcase_ = foldcase;
    suffix_regexp_ = suffix;
  } else {
    suffix_regexp_ = entire_regexp_->Incref();
  }

  prog_ = suffix_regexp_->CompileToProg(TwoThirds(options_.max_memory()));
  if (prog_ == nullptr) {
    if (options_.report_errors()) LOG(ERROR) << "Error compiling '" << Shortened(pattern_) << "'";
    error_ = new std::string("pattern too large - compile failed");
    error_code_ = kErrorPatternTooLarge;
    return;
  }

  num_captures_ = suffix_regexp_->NumCaptures();

  if constexpr (rex::engines::kOnePass) {
    if (!FLAGS_rex_reduced_footprint) is_one_pass_ = prog_->IsOnePass();
  }
}

Rex::~Rex() {
  delete scanner_;
  delete rprog_;
  delete prog_;
  if (error_arg_ != &EmptyString()) delete error_arg_;
  if (error_ != &EmptyString()) delete error_;
  if (suffix_regexp_ != nullptr) suffix_regexp_->Decref();
  if (entire_regexp_ != nullptr) entire_regexp_->Decref();
}

Prog* Rex::ReverseProg() const {
  core::call_once(
      rprog_once_,
      [](const Rex* re) {
        re->rprog_ = re->suffix_regexp_->CompileToReverseProg(OneThird(re->options_.max_memory()));
        if (re->rprog_ == nullptr && re->options_.report_errors()) {
          LOG(ERROR) << "Error reverse compiling '" << Shortened(re->pattern_) << "'";
        }
      },
      this);
  return rprog_;
}

const rex::PositionScanner* Rex::Scanner() const {
  core::call_once(
      scanner_once_,
      [](const Rex* re) { re->scanner_ = rex::PositionScanner::Build(re->prog_).release(); },
      this);
  return scanner_;
}

namespace {

// The patterns (text and memory budget) whose DFA ran out of memory and said so, for a line per
// pattern however many objects compile it: a program that builds its object afresh for each
// search would write one a search. Past kMaxDfaOomPatterns patterns each object writes its own
// line.
constexpr size_t kMaxDfaOomPatterns = 4096;

// Whether the line for `pattern` under `max_memory` is still to be written; counts it written.
bool FirstDfaOomOfPattern(const std::string& pattern, int64_t max_memory) {
  struct Logged {
    core::Mutex mu;
    core::flat_hash_set<std::pair<std::string, int64_t>> patterns;
  };
  static Logged* const logged = new Logged;  // never freed
  core::MutexLock lock(&logged->mu);
  if (logged->patterns.size() >= kMaxDfaOomPatterns) return true;
  return logged->patterns.emplace(pattern, max_memory).second;
}

}  // namespace

void Rex::LogDFAOutOfMemory(const Prog* prog) const {
  if (!options_.report_errors()) return;
  // A pattern whose automaton outgrows its budget does so on every large text; one line says so.
  if (dfa_oom_logged_.load(std::memory_order_relaxed) ||
      dfa_oom_logged_.exchange(true, std::memory_order_relaxed) ||
      !FirstDfaOomOfPattern(pattern_, options_.max_memory())) {
    return;
  }
  LOG(ERROR) << "DFA out of memory: "
             << "pattern length " << pattern_.size() << ", "
             << "program size " << prog->size() << ", "
             << "list count " << prog->list_count() << ", "
             << "bytemap range " << prog->bytemap_range();
}

bool Rex::Match(std::string_view text, size_t startpos, size_t endpos, Anchor re_anchor,
                std::string_view* submatch, int nsubmatch) const {
  if (!ok()) {
    if (options_.report_errors()) LOG(ERROR) << "Invalid Rex: " << *error_;
    return false;
  }
  if (startpos > endpos || endpos > text.size()) {
    if (options_.report_errors()) {
      LOG(ERROR) << "Rex: invalid startpos, endpos pair. ["
                 << "startpos: " << startpos << ", "
                 << "endpos: " << endpos << ", "
                 << "text size: " << text.size() << "]";
    }
    return false;
  }

  std::string_view subtext = text.substr(startpos, endpos - startpos);
  int ncap = std::min(1 + num_captures_, nsubmatch);
  std::string_view match;  // the exact match, once the DFA found it
  std::string_view* matchp = nsubmatch > 0 ? &match : nullptr;

  if (prog_->anchor_start() && startpos != 0) return false;
  if (prog_->anchor_end() && endpos != text.size()) return false;
  if (prog_->anchor_start() && prog_->anchor_end()) {
    re_anchor = kAnchorBoth;
  } else if (prog_->anchor_start() && re_anchor != kAnchorBoth) {
    re_anchor = kAnchorStart;
  }

  // The required prefix is compared here, so no engine reads it.
  size_t prefixlen = prefix_.size();
  if (prefixlen > 0) {
    if (startpos != 0 || prefixlen > subtext.size()) return false;
    for (size_t i = 0; i < prefixlen; i++) {
      char c = subtext[i];
      if (prefix_foldcase_ && 'A' <= c && c <= 'Z') c = static_cast<char>(c + ('a' - 'A'));
      if (c != prefix_[i]) return false;
    }
    subtext.remove_prefix(prefixlen);
    if (re_anchor != kAnchorBoth) re_anchor = kAnchorStart;
  }

  Prog::Anchor anchor = Prog::kUnanchored;
  Prog::MatchKind kind = is_longest_match_ ? Prog::kLongestMatch : Prog::kFirstMatch;
  bool can_one_pass = is_one_pass_ && ncap <= kMaxOnePassCapture;
  bool can_bit_state = prog_->can_bit_state();
  size_t bit_state_text_max_size = prog_->bit_state_text_max_size();
  rex::hooks::context = this;
  bool skipped_test = false;
  bool windowed = false;  // subtext is the scanner's window, which holds a match

  switch (re_anchor) {
    case kAnchorNone: {
      if (!UseDFA()) {
        skipped_test = true;
        break;
      }
      if constexpr (rex::engines::kDFA) {
        bool dfa_failed = false;
        if (prog_->anchor_end()) {
          // Anchored at the end: the reverse DFA alone finds the leftmost start.
          Prog* prog = ReverseProg();
          if (prog == nullptr) {
            skipped_test = true;
            break;
          }
          if (!prog->SearchDFA(subtext, text, Prog::kAnchored, Prog::kLongestMatch, matchp,
                               &dfa_failed, nullptr)) {
            if (!dfa_failed) return false;
            LogDFAOutOfMemory(prog);
            skipped_test = true;
            break;
          }
          if (matchp == nullptr) return true;
          break;
        }
        // The scanner answers whether there is a match for any pattern it serves; where the
        // match lies, only for bounded ones.
        auto serves = [matchp](const rex::PositionScanner* s) {
          return s != nullptr && (matchp == nullptr || s->bounded());
        };
        const rex::PositionScanner* scanner =
            use_scanner_.load(std::memory_order_relaxed) ? Scanner() : nullptr;
        if (!serves(scanner)) {
          scanner = nullptr;
          if (!prog_->SearchDFA(subtext, text, anchor, kind, matchp, &dfa_failed, nullptr)) {
            if (!dfa_failed) return false;
            LogDFAOutOfMemory(prog_);
            scanner = Scanner();
            // The automaton of this pattern outgrows the DFA's budget; the scanner's cost does
            // not depend on the text, so it takes the searches it serves from now on.
            if (scanner != nullptr) use_scanner_.store(true, std::memory_order_relaxed);
            if (!serves(scanner)) {
              skipped_test = true;
              break;
            }
          }
        }
        if (scanner != nullptr) {
          const char* end = scanner->EarliestEnd(subtext);
          if (end == nullptr) return false;
          if (matchp == nullptr) return true;
          // The leftmost match lies within a few bytes of the first match's end: the engines
          // below search only there, within the whole text as their context.
          subtext = scanner->Window(subtext, end);
          skipped_test = true;
          windowed = true;
          break;
        }
        if (matchp == nullptr) return true;
        // The forward DFA knows where the match ends; the reverse one, run back from there,
        // finds where it starts.
        Prog* prog = ReverseProg();
        if (prog == nullptr) {
          skipped_test = true;
          break;
        }
        if (!prog->SearchDFA(match, text, Prog::kAnchored, Prog::kLongestMatch, &match,
                             &dfa_failed, nullptr)) {
          if (dfa_failed) {
            LogDFAOutOfMemory(prog);
            skipped_test = true;
            break;
          }
          if (options_.report_errors()) LOG(ERROR) << "SearchDFA inconsistency";
          return false;
        }
      }
      break;
    }
    case kAnchorStart:
    case kAnchorBoth: {
      if (re_anchor == kAnchorBoth) kind = Prog::kFullMatch;
      anchor = Prog::kAnchored;
      // Short anchored searches go straight to an engine that reports submatches.
      if (!UseDFA() ||
          (can_one_pass && text.size() <= kOnePassTextMaxBytes &&
           (ncap > 1 || text.size() <= kOnePassShortTextBytes)) ||
          (can_bit_state && text.size() <= bit_state_text_max_size && ncap > 1)) {
        skipped_test = true;
        break;
      }
      if constexpr (rex::engines::kDFA) {
        bool dfa_failed = false;
        if (!prog_->SearchDFA(subtext, text, anchor, kind, &match, &dfa_failed, nullptr)) {
          if (!dfa_failed) return false;
          LogDFAOutOfMemory(prog_);
          skipped_test = true;
          break;
        }
      }
      break;
    }
    default:
      LOG(ERROR) << "Unexpected re_anchor value: " << static_cast<int>(re_anchor);
      return false;
  }

  if (!skipped_test && ncap <= 1) {
    if (ncap == 1) submatch[0] = match;
  } else {
    std::string_view subtext1 = subtext;
    if (!skipped_test) {
      // The DFA found the exact match: find the submatches within it.
      subtext1 = match;
      anchor = Prog::kAnchored;
      kind = Prog::kFullMatch;
    }
    bool matched = false;
    const char* engine = "SearchNFA";
    if (rex::engines::kOnePass && can_one_pass && anchor != Prog::kUnanchored) {
      engine = "SearchOnePass";
      if constexpr (rex::engines::kOnePass) {
        matched = prog_->SearchOnePass(subtext1, text, anchor, kind, submatch, ncap);
      }
    } else if (rex::engines::kBitState && can_bit_state &&
               subtext1.size() <= bit_state_text_max_size) {
      engine = "SearchBitState";
      if constexpr (rex::engines::kBitState) {
        matched = prog_->SearchBitState(subtext1, text, anchor, kind, submatch, ncap);
      }
    } else {
      engine = "SearchNFA";
      matched = prog_->SearchNFA(subtext1, text, anchor, kind, submatch, ncap);
    }
    if (!matched) {
      if ((!skipped_test || windowed) && options_.report_errors()) {
        LOG(ERROR) << engine << " inconsistency";
      }
      return false;
    }
  }

  if (prefixlen > 0 && nsubmatch > 0) {
    submatch[0] = std::string_view(submatch[0].data() - prefixlen, submatch[0].size() + prefixlen);
  }
  for (int i = std::max(ncap, 0); i < nsubmatch; i++) submatch[i] = std::string_view();
  return true;
}

bool Rex::DoMatch(std::string_view text, Anchor re_anchor, size_t* consumed,
                  const Arg* const args[], int n) const {
  if (!ok()) {
    if (options_.report_errors()) LOG(ERROR) << "Invalid Rex: " << *error_;
    return false;
  }
  if (n > num_captures_) return false;

  int nvec = n == 0 && consumed == nullptr ? 0 : n + 1;
  std::string_view stack_vec[kStackSubmatches];
  std::unique_ptr<std::string_view[]> heap_vec;
  std::string_view* vec = stack_vec;
  if (nvec > kStackSubmatches) {
    heap_vec.reset(new std::string_view[nvec]);
    vec = heap_vec.get();
  }

  if (!Match(text, 0, text.size(), re_anchor, vec, nvec)) return false;
  if (consumed != nullptr) *consumed = static_cast<size_t>(vec[0].data() + vec[0].size() - text.data());
  for (int i = 0; i < n; i++) {
    const std::string_view& s = vec[i + 1];
    if (!args[i]->Parse(s.data(), s.size())) return false;
  }
  return true;
}

bool Rex::FullMatchN(std::string_view text, const Rex& re, const Arg* const args[], int n) {
  return re.DoMatch(text, kAnchorBoth, nullptr, args, n);
}

bool Rex::PartialMatchN(std::string_view text, const Rex& re, const Arg* const args[], int n) {
  return re.DoMatch(text, kAnchorNone, nullptr, args, n);
}

void LazyRex::Init(const LazyRex* lazy) {
  lazy->ptr_ = new Rex(lazy->pattern_ == nullptr ? "" : lazy->pattern_, Rex::Options(lazy->options_));
}

namespace rex_internal {

namespace {
// Longest integer text accepted, sign included, after runs of leading zeros are shortened.
constexpr size_t kMaxNumberLength = 32;

bool IsSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}
}  // namespace

bool Parse(const char* str, size_t n, std::string* dest) {
  if (dest != nullptr) dest->assign(str, n);
  return true;
}

bool Parse(const char* str, size_t n, std::string_view* dest) {
  if (dest != nullptr) *dest = std::string_view(str, n);
  return true;
}

bool Parse(const char* str, size_t n, int64_t* dest, int radix) {
  if (n == 0 || IsSpace(str[0])) return false;
  bool neg = false;
  if (str[0] == '-') {
    neg = true;
    str++;
    n--;
  }
  // Keep two of a run of leading zeros, so that a radix prefix such as 0x still reads as one.
  if (n >= 3 && str[0] == '0' && str[1] == '0') {
    while (n >= 3 && str[2] == '0') {
      str++;
      n--;
    }
  }
  if (n + (neg ? 1 : 0) > kMaxNumberLength) return false;
  char buf[kMaxNumberLength + 1];
  size_t len = 0;
  if (neg) buf[len++] = '-';
  std::memcpy(buf + len, str, n);
  len += n;
  buf[len] = '\0';

  char* end;
  errno = 0;
  long r = std::strtol(buf, &end, radix);
  if (end != buf + len || errno != 0) return false;
  if (dest != nullptr) *dest = r;
  return true;
}

bool Parse(const char* str, size_t n, int32_t* dest, int radix) {
  int64_t r;
  if (!Parse(str, n, &r, radix)) return false;
  if (r < INT32_MIN || r > INT32_MAX) return false;
  if (dest != nullptr) *dest = static_cast<int32_t>(r);
  return true;
}

}  // namespace rex_internal
