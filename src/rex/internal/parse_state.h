// The parser's state: a stack of partly built nodes, shared by the pattern loop (parse.cc) and
// the character-class parser (parse_class.cc).
//
// The stack is linked through the nodes' down links, newest first. Besides finished nodes it
// holds two kinds of marker: kLeftParen (an open group; its flags are those in force before the
// group, its cap_ the group's number or -1, its name_ the group's name or null) and kVerticalBar
// (the alternatives below it are collected, the concatenation above it is being built). Nodes
// above the newest marker are the pieces of the current concatenation, oldest lowest. A class
// node keeps its builder while it is on the stack and is finished when it becomes a child.
//
// One parse, one thread.
#ifndef REX_INTERNAL_PARSE_STATE_H_
#define REX_INTERNAL_PARSE_STATE_H_

#include <string_view>

#include "rex/char_class.h"
#include "rex/regexp.h"
#include "rex/regexp_status.h"
#include "rex/unicode_groups.h"

namespace rex {

// Markers pushed by the parser only; every value above kMaxRegexpOp is one.
constexpr RegexpOp kLeftParen = static_cast<RegexpOp>(kMaxRegexpOp + 1);
constexpr RegexpOp kVerticalBar = static_cast<RegexpOp>(kMaxRegexpOp + 2);

// The largest count of a counted repetition, and the budget of the nested-repetition check.
inline constexpr int maximum_repeat_count = 1000;

class Regexp::ParseState {
 public:
  ParseState(ParseFlags flags, std::string_view whole_regexp, RegexpStatus* status);
  // Releases whatever is left on the stack.
  ~ParseState();

  ParseFlags flags() const { return flags_; }
  Rune rune_max() const { return rune_max_; }

  // Each returns false after filling the status.
  bool PushRegexp(Regexp* re);
  bool PushLiteral(Rune r);
  bool PushSimpleOp(RegexpOp op);
  bool PushDot();
  bool PushRepeatOp(RegexpOp op, std::string_view s, bool nongreedy);
  bool PushRepetition(int min, int max, std::string_view s, bool nongreedy);

  // Opens a capturing group, named when name is not empty.
  bool DoLeftParen(std::string_view name);
  bool DoLeftParenNoCapture();
  bool DoVerticalBar();
  bool DoRightParen();
  // The finished tree, or null with the status filled.
  Regexp* DoFinish();

  // Merges the two top entries when both are literals of the same case rule. With r >= 0 the
  // upper node is reused for r (true: r has been pushed); otherwise it is released.
  bool MaybeConcatString(Rune r, ParseFlags flags);

  // At "(?": a flag group or a named group.
  bool ParsePerlFlags(std::string_view* s);

  // At "[": a class node still holding its builder.
  bool ParseCharClass(std::string_view* s, Regexp** out_re, RegexpStatus* status);
  // One class item: a rune or a range lo-hi.
  bool ParseCCRange(std::string_view* s, RuneRange* rr, std::string_view whole_class,
                    RegexpStatus* status);

 private:
  bool ParseCCCharacter(std::string_view* s, Rune* rp, std::string_view whole_class,
                        RegexpStatus* status);
  // Closes the current concatenation (an empty match when it has no pieces).
  void DoConcatenation();
  // Closes the current alternation (the vertical bar is popped).
  void DoAlternation();
  // Replaces the entries above the newest marker by one node of op.
  void DoCollapse(RegexpOp op);
  // Detaches re from the stack and finishes its class.
  static Regexp* FinishRegexp(Regexp* re);

  ParseFlags flags_;
  std::string_view whole_regexp_;
  RegexpStatus* status_;
  Regexp* stacktop_;
  int ncap_;
  Rune rune_max_;

  ParseState(const ParseState&) = delete;
  ParseState& operator=(const ParseState&) = delete;
};

namespace parse_internal {

enum ParseStatus {
  kParseOk,       // did something
  kParseError,    // failed; the status says why
  kParseNothing,  // did not apply; nothing consumed
};

// Decodes one rune, advancing *sp. Invalid or incomplete UTF-8 and values above Runemax set
// kStatusBadUTF8 (when status is not null) and return -1; otherwise the rune's length.
int StringViewToRune(Rune* r, std::string_view* sp, RegexpStatus* status);
// Whether all of s is valid UTF-8; sets kStatusBadUTF8 when not.
bool IsValidUTF8(std::string_view s, RegexpStatus* status);
// At a backslash: one escaped rune, at most rune_max.
bool ParseEscape(std::string_view* s, Rune* rp, RegexpStatus* status, int rune_max);
// The value of a hexadecimal digit.
int UnHex(int c);
// Whether name is a non-empty run of letters, marks, decimal and letter numbers and connector
// punctuation.
bool IsValidCaptureName(std::string_view name);

// Adds the group (sign +1) or its complement (sign -1) under the parse flags.
void AddUGroup(CharClassBuilder* cc, const UGroup* g, int sign, Regexp::ParseFlags parse_flags);
// At "\p" or "\P": a Unicode property group, answered by ICU.
ParseStatus ParseUnicodeGroup(std::string_view* s, Regexp::ParseFlags parse_flags,
                              CharClassBuilder* cc, RegexpStatus* status);
// At a backslash: the Perl class group named by the escape (consumed), or null.
const UGroup* MaybeParsePerlCharClass(std::string_view* s, Regexp::ParseFlags parse_flags);

}  // namespace parse_internal

}  // namespace rex

#endif  // REX_INTERNAL_PARSE_STATE_H_
