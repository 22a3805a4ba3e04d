// Printing a tree back as pattern text, for log messages. The text parses to an equivalent tree
// but not necessarily the same one.

#include <cstring>
#include <string>

#include "core/log/log.h"
#include "core/strings/str_format.h"
#include "rex/char_class.h"
#include "rex/regexp.h"
#include "rex/walker.h"

namespace rex {

namespace {

// Precedence levels, passed down the walk: a node adds "(?:" when its parent binds tighter.
enum {
  // A group is added only when the parent's level is strictly below the node's, so equal levels
  // nest without one and the numeric order of these values matters. Empty sits above alternate, so
  // an empty alternative is written out while an empty capture body is not.
  kPrecAtom = 0,
  kPrecUnary = 1,
  kPrecConcat = 2,
  kPrecAlternate = 3,
  kPrecEmpty = 4,
  kPrecParen = 5,
  kPrecToplevel = 6,
};

// Visit budget for ToString; a walk that runs out of it is marked as truncated.
constexpr int kMaxVisits = 100000;

// Used for class members and, through AppendLiteral, for runes outside a class, so '-' is escaped
// there too. A rune outside printable ASCII and without a short escape is written in hex: 0x7F
// gives "\x7f" and U+212A gives "\x{212a}".
void AppendCCChar(std::string* t, Rune r) {
  if (0x20 <= r && r <= 0x7E) {
    // Runes here are at least 0x20, so strchr cannot match the terminating NUL of its string.
    if (std::strchr("[]^-\\", r) != nullptr) t->push_back('\\');
    t->push_back(static_cast<char>(r));
    return;
  }
  switch (r) {
    case '\r':
      t->append("\\r");
      return;
    case '\t':
      t->append("\\t");
      return;
    case '\n':
      t->append("\\n");
      return;
    case '\f':
      t->append("\\f");
      return;
    default:
      break;
  }
  if (r < 0x100) {
    core::StrAppendFormat(t, "\\x%02x", static_cast<int>(r));
  } else {
    core::StrAppendFormat(t, "\\x{%x}", static_cast<int>(r));
  }
}

// An inverted pair writes nothing and a single rune stands alone; 'a' to 'c' gives "a-c".
void AppendCCRange(std::string* t, Rune lo, Rune hi) {
  if (lo > hi) return;
  AppendCCChar(t, lo);
  if (lo < hi) {
    t->push_back('-');
    AppendCCChar(t, hi);
  }
}

void AppendLiteral(std::string* t, Rune r, bool foldcase) {
  // Both guards protect strchr: it would find the string's terminator for rune 0, and it narrows
  // its argument to char, so U+0128 would pass for '(' (0x28).
  if (r != 0 && r < 0x80 && std::strchr("(){}[]*+?|.^$\\", r) != nullptr) {
    t->push_back('\\');
    t->push_back(static_cast<char>(r));
  } else if (foldcase && 'a' <= r && r <= 'z') {
    // The fold flag is not printed, so a folded 'k' is spelled out as "[Kk]".
    t->push_back('[');
    t->push_back(static_cast<char>(r - 'a' + 'A'));
    t->push_back(static_cast<char>(r));
    t->push_back(']');
  } else {
    AppendCCChar(t, r);
  }
}

}  // namespace

// PreVisit writes what opens a node and returns the level its children receive as parent_arg;
// PostVisit writes the rest. Both get the same parent_arg for a node, so their precedence tests
// must stay identical or the parentheses stop balancing.
class ToStringWalker : public Regexp::Walker<int> {
 public:
  explicit ToStringWalker(std::string* t) : t_(t) {}

  int PreVisit(Regexp* re, int parent_arg, bool* stop) override;
  int PostVisit(Regexp* re, int parent_arg, int pre_arg, int* child_args,
                int nchild_args) override;
  int ShortVisit(Regexp*, int) override { return 0; }

 private:
  std::string* t_;  // the text so far
};

int ToStringWalker::PreVisit(Regexp* re, int parent_arg, bool*) {
  const int prec = parent_arg;
  int nprec = kPrecAtom;

  switch (re->op()) {
    case kRegexpConcat:
    case kRegexpLiteralString:
      // The string ab under a star arrives with prec 0, below 2, and becomes "(?:ab)*"; at top
      // level it has prec 6 and stays bare.
      if (prec < kPrecConcat) t_->append("(?:");
      nprec = kPrecConcat;
      break;

    case kRegexpAlternate:
      if (prec < kPrecAlternate) t_->append("(?:");
      nprec = kPrecAlternate;
      break;

    case kRegexpCapture:
      // A capture brings its own parentheses whatever its parent is, and kPrecParen spares its
      // child a second pair: "(a|b)", not "((?:a|b))".
      t_->append("(");
      if (re->cap() == 0) LOG(ERROR) << "kRegexpCapture cap() == 0";
      if (re->name() != nullptr) {
        t_->append("?P<");
        t_->append(*re->name());
        t_->append(">");
      }
      nprec = kPrecParen;
      break;

    case kRegexpStar:
    case kRegexpPlus:
    case kRegexpQuest:
    case kRegexpRepeat:
      // A star directly under a star gets prec 0, so it is grouped as "(?:a*)*" and the two
      // operators never touch.
      if (prec < kPrecUnary) t_->append("(?:");
      // The child binds tighter than the operator, so it must be an atom.
      nprec = kPrecAtom;
      break;

    // The remaining operators are written whole by PostVisit.
    default:
      break;
  }
  return nprec;
}

int ToStringWalker::PostVisit(Regexp* re, int parent_arg, int, int*, int) {
  const int prec = parent_arg;
  const bool nongreedy = (re->parse_flags() & Regexp::kParseNonGreedy) != 0;

  switch (re->op()) {
    case kRegexpNoMatch:
      // There is no direct syntax for matching nothing; an empty class serves.
      t_->append("[^\\x00-\\x{10ffff}]");
      break;

    case kRegexpEmptyMatch:
      // Left bare at top level or inside a capture; under an operator, in a concatenation or as an
      // alternative it needs visible text.
      if (prec < kPrecEmpty) t_->append("(?:)");
      break;

    case kRegexpLiteral:
      AppendLiteral(t_, re->rune(), (re->parse_flags() & Regexp::kParseFoldCase) != 0);
      break;

    case kRegexpLiteralString:
      // Each rune is escaped and folded separately, so a folded "ab" prints as "[Aa][Bb]".
      for (int i = 0; i < re->nrunes(); i++) {
        AppendLiteral(t_, re->runes()[i], (re->parse_flags() & Regexp::kParseFoldCase) != 0);
      }
      if (prec < kPrecConcat) t_->append(")");
      break;

    case kRegexpConcat:
      if (prec < kPrecConcat) t_->append(")");
      break;

    case kRegexpAlternate:
      // Every child ended its text with "|"; the last one is one too many.
      if (!t_->empty() && t_->back() == '|') {
        t_->pop_back();
      } else {
        LOG(ERROR) << "Bad final char: " << *t_;
      }
      // Closing comes after the spare "|" is dropped; otherwise the group would end in an extra
      // empty alternative.
      if (prec < kPrecAlternate) t_->append(")");
      break;

    case kRegexpStar:
      t_->append("*");
      // The non-greedy mark must directly follow its operator, inside any group: "(?:a*?)".
      if (nongreedy) t_->append("?");
      if (prec < kPrecUnary) t_->append(")");
      break;

    case kRegexpPlus:
      t_->append("+");
      if (nongreedy) t_->append("?");
      if (prec < kPrecUnary) t_->append(")");
      break;

    case kRegexpQuest:
      t_->append("?");
      if (nongreedy) t_->append("?");
      if (prec < kPrecUnary) t_->append(")");
      break;

    case kRegexpRepeat:
      // A max of -1 means no upper bound: min 2 gives "{2,}", 3 and 3 give "{3}", 2 and 5 give
      // "{2,5}".
      if (re->max() == -1) {
        core::StrAppendFormat(t_, "{%d,}", re->min());
      } else if (re->min() == re->max()) {
        core::StrAppendFormat(t_, "{%d}", re->min());
      } else {
        core::StrAppendFormat(t_, "{%d,%d}", re->min(), re->max());
      }
      if (nongreedy) t_->append("?");
      if (prec < kPrecUnary) t_->append(")");
      break;

    case kRegexpAnyChar:
      t_->append(".");
      break;

    case kRegexpAnyByte:
      t_->append("\\C");
      break;

    case kRegexpBeginLine:
      t_->append("^");
      break;

    case kRegexpEndLine:
      t_->append("$");
      break;

    case kRegexpBeginText:
      // Switching multi-line mode off locally keeps this distinct from the bare "^" written for a
      // line start.
      t_->append("(?-m:^)");
      break;

    case kRegexpEndText:
      // The flag tells apart two spellings of the same operator, so a dollar sign is printed back
      // as one.
      if (re->parse_flags() & Regexp::kParseWasDollar) {
        t_->append("(?-m:$)");
      } else {
        t_->append("\\z");
      }
      break;

    case kRegexpWordBoundary:
      t_->append("\\b");
      break;

    case kRegexpNoWordBoundary:
      t_->append("\\B");
      break;

    case kRegexpCharClass: {
      CharClass* cc = re->cc();
      if (cc->empty()) {
        t_->append("[^\\x00-\\x{10ffff}]");
        // Leaves the switch rather than the method, so the "|" an enclosing alternation relies on
        // is still written.
        break;
      }
      t_->append("[");
      // A class holding U+FFFE, which no ordinary class does, reads better negated.
      CharClass* negated = nullptr;
      // The full class also holds U+FFFE, but its negation is empty and would print as "[^]".
      if (cc->Contains(0xFFFE) && !cc->full()) {
        negated = cc->Negate();
        cc = negated;
        t_->append("^");
      }
      for (const RuneRange& rr : *cc) AppendCCRange(t_, rr.lo, rr.hi);
      // Negate's result belongs to this method, and cc points at it, so it is released only after
      // the loop.
      if (negated != nullptr) negated->Delete();
      t_->append("]");
      break;
    }

    case kRegexpCapture:
      t_->append(")");
      break;

    case kRegexpHaveMatch:
      core::StrAppendFormat(t_, "(?HaveMatch:%d)", re->match_id());
      break;
  }

  // The parent is an alternation: separate this alternative from the next.
  if (prec == kPrecAlternate) t_->append("|");
  // The result lies in *t_; the returned number is not used by this walker.
  return 0;
}

std::string Regexp::ToString() {
  std::string t;
  ToStringWalker w(&t);
  w.WalkExponential(this, kPrecToplevel, kMaxVisits);
  // The suffix is for the reader of a log; a truncated text is not meant to be parsed again.
  if (w.stopped_early()) t.append(" [truncated]");
  return t;
}

}  // namespace rex
