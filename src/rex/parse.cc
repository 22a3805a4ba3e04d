// The pattern parser: one left-to-right pass with a stack of partly built nodes. Groups and
// alternations are closed by collapsing the stack; runs of literals are merged on the fly.

#include <cctype>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "core/log/log.h"
#include "rex/char_class.h"
#include "rex/internal/parse_state.h"
#include "rex/regexp.h"
#include "rex/unicode_casefold.h"
#include "rex/walker.h"

namespace rex {

using parse_internal::IsValidCaptureName;
using parse_internal::IsValidUTF8;
using parse_internal::kParseError;
using parse_internal::kParseNothing;
using parse_internal::kParseOk;
using parse_internal::ParseEscape;
using parse_internal::StringViewToRune;

namespace {

// Turns a pattern string into a Regexp tree. Regexp::Parse reads the text item by item and calls
// methods of ParseState, whose nodes wait on a list threaded through down_, with stacktop_ as the
// newest entry. Open parentheses and vertical bars sit there as markers, recognised by IsMarker,
// which needs their values at the end of RegexpOp. The flags in force are saved in the marker of
// an open group and come back when it closes. Failures fill the shared status, and the ParseState
// destructor frees what is still stacked. DoFinish must come last, as it hands the tree to the
// caller.
bool IsMarker(RegexpOp op) { return op >= kLeftParen; }

// Bounds the product of the counts of nested repetitions: each counted repetition divides the
// budget handed to its children by its count; the result is the smallest budget left anywhere.
class RepetitionWalker : public Regexp::Walker<int> {
 public:
  // With a budget of 1000, (a{100}){20} leaves 1000 / 20 = 50 and then 50 / 100 = 0, and a zero is
  // what PushRepetition rejects. An open-ended count such as {5,} has a max of -1, so its minimum
  // divides instead. A count of zero is skipped, which avoids a division by zero.
  int PreVisit(Regexp* re, int parent_arg, bool*) override {
    int arg = parent_arg;
    if (re->op() == kRegexpRepeat) {
      int m = re->max();
      if (m < 0) m = re->min();
      if (m > 0) arg /= m;
    }
    return arg;
  }
  int PostVisit(Regexp*, int, int pre_arg, int* child_args, int nchild_args) override {
    int arg = pre_arg;
    for (int i = 0; i < nchild_args; i++) {
      if (child_args[i] < arg) arg = child_args[i];
    }
    return arg;
  }
  // The zero makes PushRepetition refuse the pattern, so a walk cut short counts as too large and
  // not as acceptable.
  int ShortVisit(Regexp*, int) override {
    LOG(ERROR) << "RepetitionWalker::ShortVisit called";
    return 0;
  }
};

}  // namespace

// ---------------------------------------------------------------------------------------------
// Parse state and its stack

Regexp::ParseState::ParseState(ParseFlags flags, std::string_view whole_regexp,
                               RegexpStatus* status)
    : flags_(flags),
      whole_regexp_(whole_regexp),
      status_(status),
      stacktop_(nullptr),
      ncap_(0),
      rune_max_((flags & kParseLatin1) != 0 ? 0xFF : Runemax) {}

// Finds entries only when the parse did not succeed, since DoFinish empties the stack on success.
// The link is read and cleared before Decref, which may free the node.
Regexp::ParseState::~ParseState() {
  Regexp* next;
  for (Regexp* re = stacktop_; re != nullptr; re = next) {
    next = re->down_;
    re->down_ = nullptr;
    // The destructor frees names of capture nodes only; an open group's is freed here.
    if (re->op() == kLeftParen) {
      delete re->name_;
      re->name_ = nullptr;
    }
    re->Decref();
  }
}

// Makes a stack entry fit to be a child or the final result: it leaves the list, and a class still
// held as a builder becomes a fixed CharClass. The builder is deleted here, so no range can be
// added to the class afterwards.
Regexp* Regexp::ParseState::FinishRegexp(Regexp* re) {
  if (re == nullptr) return nullptr;
  re->down_ = nullptr;
  if (re->op_ == kRegexpCharClass && re->ccb_ != nullptr) {
    CharClassBuilder* ccb = re->ccb_;
    re->ccb_ = nullptr;
    re->cc_ = ccb->GetCharClass();
    delete ccb;
  }
  return re;
}

bool Regexp::ParseState::PushRegexp(Regexp* re) {
  // Joins the two entries already on top before the new one covers them. The newest literal is
  // kept apart until then, because a repetition operator that follows must bind to it alone.
  MaybeConcatString(-1, kParseNoFlags);

  // A class of one rune is a literal, and a class of an ASCII letter in both cases is a
  // case-folded literal: both compile to less.
  if (re->op_ == kRegexpCharClass && re->ccb_ != nullptr) {
    // Trimming has to come before the size tests. Folding k gives k, K and the Kelvin sign U+212A,
    // three runes; under Latin-1 the last one lies above 0xFF and goes, which leaves two and lets
    // the class become a case-folded literal.
    re->ccb_->RemoveAbove(rune_max_);
    if (re->ccb_->size() == 1) {
      const Rune r = re->ccb_->begin()->lo;
      re->Decref();
      re = new Regexp(kRegexpLiteral, flags_);
      re->rune_ = r;
    } else if (re->ccb_->size() == 2) {
      const Rune r = re->ccb_->begin()->lo;
      // The lowest rune of the pair must be the upper-case letter: for A and a it is 65, and 65 +
      // 32 = 97 is present. The literal stores the lower-case form and relies on kParseFoldCase
      // for the other.
      if ('A' <= r && r <= 'Z' && re->ccb_->Contains(r + 'a' - 'A')) {
        re->Decref();
        re = new Regexp(kRegexpLiteral, flags_ | kParseFoldCase);
        re->rune_ = r + 'a' - 'A';
      }
    }
  }

  // Markers do not belong to the finished tree, so they get no simple_ value. An open group that
  // turns into a capture receives one in DoRightParen.
  if (!IsMarker(re->op())) re->simple_ = re->ComputeSimple();
  re->down_ = stacktop_;
  stacktop_ = re;
  return true;
}

bool Regexp::ParseState::PushLiteral(Rune r) {
  // Under case folding the rune becomes a class of its whole fold cycle, walked until
  // CycleFoldRune comes back to r. The class carries no fold flag because the variants are spelled
  // out. A rune that folds only to itself skips this and is treated as a plain literal.
  if ((flags_ & kParseFoldCase) != 0 && CycleFoldRune(r) != r) {
    Regexp* re = new Regexp(kRegexpCharClass, flags_ & ~kParseFoldCase);
    re->ccb_ = new CharClassBuilder;
    Rune r1 = r;
    do {
      if ((flags_ & kParseNeverNewline) == 0 || r1 != '\n') re->ccb_->AddRange(r1, r1);
      r1 = CycleFoldRune(r1);
    } while (r1 != r);
    return PushRegexp(re);
  }

  // A newline that may never match becomes a node that matches nothing, so the sequence around it
  // fails as well. Dropping it would let the pattern match as if the newline had not been written.
  if ((flags_ & kParseNeverNewline) != 0 && r == '\n') {
    return PushRegexp(new Regexp(kRegexpNoMatch, flags_));
  }

  if (MaybeConcatString(r, flags_)) return true;

  Regexp* re = new Regexp(kRegexpLiteral, flags_);
  re->rune_ = r;
  return PushRegexp(re);
}

bool Regexp::ParseState::PushSimpleOp(RegexpOp op) {
  return PushRegexp(new Regexp(op, flags_));
}

bool Regexp::ParseState::PushDot() {
  // kParseNeverNewline wins over kParseDotNewline. As newline is 10, the class built below covers
  // 0 to 9 and 11 to rune_max_.
  if ((flags_ & kParseDotNewline) != 0 && (flags_ & kParseNeverNewline) == 0) {
    return PushSimpleOp(kRegexpAnyChar);
  }
  // Everything but newline.
  Regexp* re = new Regexp(kRegexpCharClass, flags_ & ~kParseFoldCase);
  re->ccb_ = new CharClassBuilder;
  re->ccb_->AddRange(0, '\n' - 1);
  re->ccb_->AddRange('\n' + 1, rune_max_);
  return PushRegexp(re);
}

bool Regexp::ParseState::PushRepeatOp(RegexpOp op, std::string_view s, bool nongreedy) {
  // An operator needs an operand to its left. The patterns *a, (*a) and a|*b all stop here: the
  // stack is empty, or its top is an open group or a vertical bar.
  if (stacktop_ == nullptr || IsMarker(stacktop_->op())) {
    status_->set_code(kStatusRepeatArgument);
    status_->set_error_arg(s);
    return false;
  }
  ParseFlags fl = flags_;
  if (nongreedy) fl = fl ^ kParseNonGreedy;

  // x** is x*, and likewise for + and ?.
  if (stacktop_->op() == op && fl == stacktop_->parse_flags()) return true;
  // Any two of *, + and ? stacked are a star.
  if ((stacktop_->op() == kRegexpStar || stacktop_->op() == kRegexpPlus ||
       stacktop_->op() == kRegexpQuest) &&
      fl == stacktop_->parse_flags()) {
    stacktop_->op_ = kRegexpStar;
    return true;
  }

  Regexp* re = new Regexp(op, fl);
  re->AllocSub(1);
  // The new node takes the place of its operand on the stack. The link has to be copied first,
  // because FinishRegexp clears it on the operand.
  re->down_ = stacktop_->down_;
  re->sub()[0] = FinishRegexp(stacktop_);
  re->simple_ = re->ComputeSimple();
  stacktop_ = re;
  return true;
}

bool Regexp::ParseState::PushRepetition(int min, int max, std::string_view s, bool nongreedy) {
  // A max of -1 means no upper bound, so it is exempt from the order test: {3,} passes while {3,2}
  // does not. The minimum is tested against the limit too, as it is the only count in an
  // open-ended form.
  if ((max != -1 && max < min) || min > maximum_repeat_count || max > maximum_repeat_count) {
    status_->set_code(kStatusRepeatSize);
    status_->set_error_arg(s);
    return false;
  }
  if (stacktop_ == nullptr || IsMarker(stacktop_->op())) {
    status_->set_code(kStatusRepeatArgument);
    status_->set_error_arg(s);
    return false;
  }
  ParseFlags fl = flags_;
  if (nongreedy) fl = fl ^ kParseNonGreedy;

  Regexp* re = new Regexp(kRegexpRepeat, fl);
  re->min_ = min;
  re->max_ = max;
  re->AllocSub(1);
  re->down_ = stacktop_->down_;
  re->sub()[0] = FinishRegexp(stacktop_);
  re->simple_ = re->ComputeSimple();
  stacktop_ = re;

  // Counts of 0 and 1 do not multiply the size, so the walk over the operand is kept for larger
  // ones. The new node is already on the stack here, so after a failure the destructor frees it
  // together with its operand.
  if (min >= 2 || max >= 2) {
    RepetitionWalker w;
    if (w.Walk(stacktop_, maximum_repeat_count) == 0) {
      status_->set_code(kStatusRepeatSize);
      status_->set_error_arg(s);
      return false;
    }
  }
  return true;
}

bool Regexp::ParseState::DoLeftParen(std::string_view name) {
  Regexp* re = new Regexp(kLeftParen, flags_);
  // Groups are numbered from 1 by their opening parentheses, so in ((a)b) the outer group is 1 and
  // the inner one 2.
  re->cap_ = ++ncap_;
  if (!name.empty()) re->name_ = new std::string(name);
  return PushRegexp(re);
}

bool Regexp::ParseState::DoLeftParenNoCapture() {
  Regexp* re = new Regexp(kLeftParen, flags_);
  // A value of -1 tells DoRightParen to keep only the content of the group. ncap_ is not advanced,
  // so the numbers of later captures are unaffected.
  re->cap_ = -1;
  return PushRegexp(re);
}

bool Regexp::ParseState::DoVerticalBar() {
  // Must run before the concatenation is collapsed, because DoCollapse does not join literals: the
  // pending a and b of ab have to become one string first.
  MaybeConcatString(-1, kParseNoFlags);
  DoConcatenation();

  // Below a vertical bar lie the alternatives collected so far; move the new one there.
  Regexp* r1 = stacktop_;
  Regexp* r2 = r1->down_;
  // A group has at most one bar on the stack, and it floats above the finished alternatives. For
  // a|b|c the stack is a, bar, b when the second bar arrives, and the swap below turns it into a,
  // b, bar.
  if (r2 != nullptr && r2->op() == kVerticalBar) {
    Regexp* r3 = r2->down_;
    // An any-character alternative swallows a neighbouring literal, class or any-character one.
    if (r3 != nullptr && (r1->op() == kRegexpAnyChar || r3->op() == kRegexpAnyChar)) {
      if (r3->op() == kRegexpAnyChar &&
          (r1->op() == kRegexpLiteral || r1->op() == kRegexpCharClass ||
           r1->op() == kRegexpAnyChar)) {
        stacktop_ = r2;
        r1->down_ = nullptr;
        r1->Decref();
        return true;
      }
      if (r1->op() == kRegexpAnyChar &&
          (r3->op() == kRegexpLiteral || r3->op() == kRegexpCharClass)) {
        // The case of a|. where the new alternative covers the old one: r1 takes the place of r3
        // under the bar, and r3 is unlinked before it is released.
        r1->down_ = r3->down_;
        r2->down_ = r1;
        stacktop_ = r2;
        r3->down_ = nullptr;
        r3->Decref();
        return true;
      }
    }
    r1->down_ = r2->down_;
    r2->down_ = r1;
    stacktop_ = r2;
    return true;
  }
  return PushSimpleOp(kVerticalBar);
}

bool Regexp::ParseState::DoRightParen() {
  DoAlternation();

  // DoAlternation leaves one entry for the whole content of the group, so the entry beneath it has
  // to be the opening parenthesis. For a) there is nothing beneath, and the pattern is refused.
  Regexp* r1 = stacktop_;
  Regexp* r2 = r1 == nullptr ? nullptr : r1->down_;
  if (r2 == nullptr || r2->op() != kLeftParen) {
    status_->set_code(kStatusUnexpectedParen);
    status_->set_error_arg(whole_regexp_);
    return false;
  }

  stacktop_ = r2->down_;
  // Ends a change such as (?i) made inside the group, since the marker kept the flags in force
  // when it was pushed.
  flags_ = r2->parse_flags();
  Regexp* re = r2;
  // A capturing marker is turned into the capture node itself and so keeps its number and name. A
  // non-capturing one is released, and its content goes back on the stack, where a following
  // operator applies to it as a unit.
  if (re->cap_ > 0) {
    re->op_ = kRegexpCapture;
    re->down_ = nullptr;
    re->AllocSub(1);
    re->sub()[0] = FinishRegexp(r1);
    re->simple_ = re->ComputeSimple();
  } else {
    re->down_ = nullptr;
    re->Decref();
    re = r1;
  }
  return PushRegexp(re);
}

Regexp* Regexp::ParseState::DoFinish() {
  DoAlternation();
  Regexp* re = stacktop_;
  // DoAlternation has merged everything above the newest marker, so a second entry means a
  // parenthesis that is still open.
  if (re != nullptr && re->down_ != nullptr) {
    status_->set_code(kStatusMissingParen);
    status_->set_error_arg(whole_regexp_);
    return nullptr;
  }
  // Takes the tree off the stack so that the destructor does not release what the caller now owns.
  stacktop_ = nullptr;
  return FinishRegexp(re);
}

void Regexp::ParseState::DoConcatenation() {
  Regexp* r1 = stacktop_;
  if (r1 == nullptr || IsMarker(r1->op())) {
    // An empty concatenation: a|(), or the empty pattern.
    Regexp* re = new Regexp(kRegexpEmptyMatch, flags_);
    // Guarantees an entry above the marker. DoVerticalBar can then follow stacktop_ without a null
    // test, and a| gets its second, empty alternative.
    PushRegexp(re);
  }
  DoCollapse(kRegexpConcat);
}

void Regexp::ParseState::DoAlternation() {
  // Treats the end of the group as one more bar, which closes the last alternative and brings the
  // bar to the top. Once it is popped, only alternatives lie above the marker, ready to be
  // collapsed.
  DoVerticalBar();
  // The top is now the vertical bar.
  Regexp* r1 = stacktop_;
  stacktop_ = r1->down_;
  r1->down_ = nullptr;
  r1->Decref();
  DoCollapse(kRegexpAlternate);
}

void Regexp::ParseState::DoCollapse(RegexpOp op) {
  // Count the entries above the newest marker; children of entries already of op count instead.
  int n = 0;
  Regexp* next = nullptr;
  Regexp* sub;
  for (sub = stacktop_; sub != nullptr && !IsMarker(sub->op()); sub = next) {
    next = sub->down_;
    // Nested nodes of the same kind are flattened. In (?:a|b)|c the entries are a two-way
    // alternation and c, so n is 2 + 1 = 3.
    if (sub->op_ == op) {
      n += sub->nsub_;
    } else {
      n++;
    }
  }

  // One entry stays as it is.
  if (stacktop_ != nullptr && stacktop_->down_ == next) return;

  std::vector<Regexp*> subs(n);
  next = nullptr;
  int i = n;
  // The stack yields the newest entry first, so subs is filled from the back to restore the order
  // of the pattern.
  for (sub = stacktop_; sub != nullptr && !IsMarker(sub->op()); sub = next) {
    next = sub->down_;
    if (sub->op_ == op) {
      Regexp** sub_subs = sub->sub();
      // Each child gains a reference of its own before the old parent is released, which could
      // otherwise free the child with it.
      for (int k = sub->nsub_ - 1; k >= 0; k--) subs[--i] = sub_subs[k]->Incref();
      sub->down_ = nullptr;
      sub->Decref();
    } else {
      subs[--i] = FinishRegexp(sub);
    }
  }

  Regexp* re = ConcatOrAlternate(op, subs.data(), n, flags_, true);
  re->SetSimpleOfNew();
  re->down_ = next;
  stacktop_ = re;
}

// Joins the two top entries when both are literals, staying one step behind the input. In abc* the
// stack is a, b when c arrives: second becomes the string ab and first is reused for c, so the
// star repeats c alone. With r at -1 the merge leaves a single entry. The result is true only when
// r was stored; false does not tell whether a merge took place.
bool Regexp::ParseState::MaybeConcatString(Rune r, ParseFlags flags) {
  Regexp* first = stacktop_;
  if (first == nullptr) return false;
  Regexp* second = first->down_;
  if (second == nullptr) return false;
  if (first->op_ != kRegexpLiteral && first->op_ != kRegexpLiteralString) return false;
  if (second->op_ != kRegexpLiteral && second->op_ != kRegexpLiteralString) return false;
  // One flag covers a whole string, so literals that differ in case folding stay apart, as in
  // a(?i)b.
  if ((first->parse_flags() & kParseFoldCase) != (second->parse_flags() & kParseFoldCase)) {
    return false;
  }

  if (second->op_ == kRegexpLiteral) {
    const Rune rune = second->rune_;
    second->op_ = kRegexpLiteralString;
    second->nrunes_ = 0;
    second->runes_ = nullptr;
    second->AddRuneToString(rune);
  }

  if (first->op_ == kRegexpLiteral) {
    second->AddRuneToString(first->rune_);
  } else {
    for (int i = 0; i < first->nrunes_; i++) second->AddRuneToString(first->runes_[i]);
    // The runes have been copied to second, so first gives up its array before it is reused for a
    // single rune or released.
    first->nrunes_ = 0;
    delete[] first->runes_;
    first->runes_ = nullptr;
  }

  if (r >= 0) {
    first->op_ = kRegexpLiteral;
    first->rune_ = r;
    first->parse_flags_ = static_cast<uint16_t>(flags);
    return true;
  }

  stacktop_ = second;
  first->down_ = nullptr;
  first->Decref();
  return false;
}

// ---------------------------------------------------------------------------------------------
// Flag groups and named groups

bool Regexp::ParseState::ParsePerlFlags(std::string_view* s) {
  // The copy t advances while *s keeps marking the opening parenthesis, which the error texts
  // below need. *s moves only when the construct has been accepted.
  std::string_view t = *s;

  if ((flags_ & kParsePerlExtensions) == 0 || t.size() < 2 || t[0] != '(' || t[1] != '?') {
    status_->set_code(kStatusInternalError);
    LOG(ERROR) << "Bad call to ParseState::ParsePerlFlags";
    return false;
  }

  // A named group: (?P<name>expr).
  if (t.size() > 4 && t[2] == 'P' && t[3] == '<') {
    // In (?P<name>x) the closing bracket is at index 8, so capture is the first 9 bytes and name
    // the 4 bytes from index 4. An empty name gets this far and is refused by IsValidCaptureName.
    const size_t end = t.find('>', 4);
    if (end == std::string_view::npos) {
      // Broken encoding is reported ahead of the missing bracket, so the text quoted in the second
      // error is valid UTF-8.
      if (!IsValidUTF8(*s, status_)) return false;
      status_->set_code(kStatusBadNamedCapture);
      status_->set_error_arg(*s);
      return false;
    }
    const std::string_view capture = t.substr(0, end + 1);  // "(?P<name>"
    const std::string_view name = t.substr(4, end - 4);
    if (!IsValidUTF8(name, status_)) return false;
    if (!IsValidCaptureName(name)) {
      status_->set_code(kStatusBadNamedCapture);
      status_->set_error_arg(capture);
      return false;
    }
    if (!DoLeftParen(name)) return false;
    s->remove_prefix(capture.size());
    return true;
  }

  t.remove_prefix(2);  // "(?"
  bool negated = false;
  bool sawflag = false;
  ParseFlags nflags = flags_;
  for (bool done = false; !done;) {
    if (t.empty()) goto BadPerlOp;
    Rune c;
    if (StringViewToRune(&c, &t, status_) < 0) return false;
    switch (c) {
      default:
        goto BadPerlOp;

      case 'i':
        sawflag = true;
        nflags = negated ? nflags & ~kParseFoldCase : nflags | kParseFoldCase;
        break;
      case 'm':  // multi-line: the opposite of one-line
        sawflag = true;
        nflags = negated ? nflags | kParseOneLine : nflags & ~kParseOneLine;
        break;
      case 's':
        sawflag = true;
        nflags = negated ? nflags & ~kParseDotNewline : nflags | kParseDotNewline;
        break;
      case 'U':
        sawflag = true;
        nflags = negated ? nflags & ~kParseNonGreedy : nflags | kParseNonGreedy;
        break;

      case '-':
        if (negated) goto BadPerlOp;
        negated = true;
        // A negation must be followed by a flag: (?-) and (?i-:x) are errors.
        sawflag = false;
        break;

      case ':':
        // The marker is pushed while flags_ still has its old value, so the closing parenthesis
        // brings that value back: in (?i:a)b only a ignores case. The form (?i) pushes no marker,
        // and its change lasts until the enclosing group closes or the pattern ends.
        if (!DoLeftParenNoCapture()) return false;
        done = true;
        break;

      case ')':
        done = true;
        break;
    }
  }

  if (negated && !sawflag) goto BadPerlOp;

  flags_ = nflags;
  *s = t;
  return true;

BadPerlOp:
  status_->set_code(kStatusBadPerlOp);
  // t has moved past the character that failed, so the quoted text includes it: for (?xa) it is
  // (?x.
  status_->set_error_arg(s->substr(0, t.data() - s->data()));
  return false;
}

// ---------------------------------------------------------------------------------------------
// Text helpers

namespace parse_internal {

int StringViewToRune(Rune* r, std::string_view* sp, RegexpStatus* status) {
  // Keeps chartorune from reading past the end when the text stops in the middle of a sequence.
  if (fullrune(sp->data(), static_cast<int>(std::min<size_t>(UTFmax, sp->size())))) {
    const int n = chartorune(r, sp->data());
    if (*r > Runemax) {
      // chartorune never gives one, but the check costs nothing.
    } else if (!(n == 1 && *r == Runeerror)) {
      sp->remove_prefix(n);
      return n;
    }
  }
  if (status != nullptr) {
    status->set_code(kStatusBadUTF8);
    status->set_error_arg(std::string_view());
  }
  return -1;
}

bool IsValidUTF8(std::string_view s, RegexpStatus* status) {
  Rune r;
  while (!s.empty()) {
    if (StringViewToRune(&r, &s, status) < 0) return false;
  }
  return true;
}

namespace {

bool IsHex(int c) {
  return ('0' <= c && c <= '9') || ('A' <= c && c <= 'F') || ('a' <= c && c <= 'f');
}

bool IsOctal(int c) { return '0' <= c && c <= '7'; }

}  // namespace

int UnHex(int c) {
  if ('0' <= c && c <= '9') return c - '0';
  if ('A' <= c && c <= 'F') return c - 'A' + 10;
  if ('a' <= c && c <= 'f') return c - 'a' + 10;
  LOG(ERROR) << "Bad hex digit " << c;
  return 0;
}

// Reads an escape that stands for one rune, both for the main loop and for bracketed classes.
// Letters without a meaning here are errors, so forms such as \d have to be recognised before this
// is called. *s may have advanced when the result is false.
bool ParseEscape(std::string_view* s, Rune* rp, RegexpStatus* status, int rune_max) {
  const char* begin = s->data();
  if (s->empty() || (*s)[0] != '\\') {
    status->set_code(kStatusInternalError);
    status->set_error_arg(std::string_view());
    return false;
  }
  if (s->size() == 1) {
    status->set_code(kStatusTrailingBackslash);
    status->set_error_arg(std::string_view());
    return false;
  }

  s->remove_prefix(1);  // backslash
  Rune c;
  Rune c1;
  if (StringViewToRune(&c, s, status) < 0) return false;
  int code;
  switch (c) {
    default:
      // Escaped punctuation stands for itself.
      if (c < Runeself && !std::isalpha(c) && !std::isdigit(c)) {
        *rp = c;
        return true;
      }
      goto BadEscape;

    // Octal: \0, or \1 to \7 followed by another octal digit (a lone digit would be a
    // back-reference, which is not supported).
    case '1':
    case '2':
    case '3':
    case '4':
    case '5':
    case '6':
    case '7':
      if (s->empty() || !IsOctal((*s)[0])) goto BadEscape;
      [[fallthrough]];
    case '0':
      code = c - '0';
      // Takes at most three digits in all: \101 gives 1, then 1 * 8 + 0 = 8, then 8 * 8 + 1 = 65,
      // the letter A. Further digits remain as ordinary text.
      if (!s->empty() && IsOctal((*s)[0])) {
        code = code * 8 + (*s)[0] - '0';
        s->remove_prefix(1);
        if (!s->empty() && IsOctal((*s)[0])) {
          code = code * 8 + (*s)[0] - '0';
          s->remove_prefix(1);
        }
      }
      // Three octal digits reach 511, which is beyond the 255 allowed under Latin-1.
      if (code > rune_max) goto BadEscape;
      *rp = code;
      return true;

    case 'x':
      if (s->empty()) goto BadEscape;
      if (StringViewToRune(&c, s, status) < 0) return false;
      if (c == '{') {
        // Any number of hexadecimal digits in braces, at least one.
        if (StringViewToRune(&c, s, status) < 0) return false;
        int nhex = 0;
        code = 0;
        while (IsHex(c)) {
          nhex++;
          code = code * 16 + UnHex(c);
          // Testing after each digit also keeps code from overflowing, however long the run of
          // digits is.
          if (code > rune_max) goto BadEscape;
          if (s->empty()) goto BadEscape;
          if (StringViewToRune(&c, s, status) < 0) return false;
        }
        if (c != '}' || nhex == 0) goto BadEscape;
        *rp = code;
        return true;
      }
      // Exactly two hexadecimal digits.
      if (s->empty()) goto BadEscape;
      if (StringViewToRune(&c1, s, status) < 0) return false;
      if (!IsHex(c) || !IsHex(c1)) goto BadEscape;
      *rp = UnHex(c) * 16 + UnHex(c1);
      return true;

    case 'a':
      *rp = 7;
      return true;
    case 'f':
      *rp = 12;
      return true;
    case 'n':
      *rp = 10;
      return true;
    case 'r':
      *rp = 13;
      return true;
    case 't':
      *rp = 9;
      return true;
    case 'v':
      *rp = 11;
      return true;
  }

BadEscape:
  status->set_code(kStatusBadEscape);
  // begin still points at the backslash, so the error quotes everything read so far: \x{g for
  // \x{g}.
  status->set_error_arg(std::string_view(begin, s->data() - begin));
  return false;
}

}  // namespace parse_internal

// ---------------------------------------------------------------------------------------------
// The main loop

namespace {

// A decimal number without a leading zero and of at most 9 digits.
bool ParseInteger(std::string_view* sp, int* np) {
  std::string_view s = *sp;
  if (s.empty() || !std::isdigit(static_cast<unsigned char>(s[0]))) return false;
  if (s.size() >= 2 && s[0] == '0' && std::isdigit(static_cast<unsigned char>(s[1]))) {
    return false;
  }
  constexpr int kTenDigits = 100000000;  // a number this large already has 9 digits
  int n = 0;
  while (!s.empty() && std::isdigit(static_cast<unsigned char>(s[0]))) {
    // Tested before the multiplication: the largest value let through is 99999999, and one more
    // digit gives at most 999999999, which fits an int.
    if (n >= kTenDigits) return false;
    n = n * 10 + s[0] - '0';
    s.remove_prefix(1);
  }
  *np = n;
  *sp = s;
  return true;
}

// At "{": {n}, {n,} (max -1) or {n,m}. False, consuming nothing, for anything else.
bool MaybeParseRepeat(std::string_view* sp, int* lo, int* hi) {
  // A copy is advanced and written back only on success, because the caller otherwise takes the
  // same brace as a literal. Forms such as {,5} and {01} end up as literal text this way.
  std::string_view s = *sp;
  if (s.empty() || s[0] != '{') return false;
  s.remove_prefix(1);
  int ilo;
  if (!ParseInteger(&s, &ilo)) return false;
  if (s.empty()) return false;
  if (s[0] == ',') {
    s.remove_prefix(1);
    if (s.empty()) return false;
    if (s[0] == '}') {
      *hi = -1;
    } else if (!ParseInteger(&s, hi)) {
      return false;
    }
  } else {
    *hi = ilo;
  }
  if (s.empty() || s[0] != '}') return false;
  s.remove_prefix(1);
  *lo = ilo;
  *sp = s;
  return true;
}

void ConvertLatin1ToUTF8(std::string_view latin1, std::string* utf) {
  char buf[UTFmax];
  utf->clear();
  // Reading the byte as unsigned makes 0xE9 the rune 233 and not a negative number; it is then
  // written as the two bytes C3 A9.
  for (unsigned char byte : latin1) {
    const Rune r = byte;
    const int n = runetochar(buf, &r);
    utf->append(buf, n);
  }
}

}  // namespace

Regexp* Regexp::Parse(std::string_view s, ParseFlags global_flags, RegexpStatus* status) {
  RegexpStatus local_status;
  if (status == nullptr) status = &local_status;

  std::string_view t = s;
  if ((global_flags & kParseLatin1) != 0) {
    // Error arguments point into the converted text, which the status keeps.
    std::string* tmp = new std::string;
    ConvertLatin1ToUTF8(s, tmp);
    status->set_tmp(tmp);
    t = *tmp;
  }

  ParseState ps(global_flags, t, status);

  // No character is an operator in this mode, but the runes still go through PushLiteral, so case
  // folding and the newline rule apply.
  if ((global_flags & kParseLiteral) != 0) {
    while (!t.empty()) {
      Rune r;
      if (StringViewToRune(&r, &t, status) < 0) return nullptr;
      if (!ps.PushLiteral(r)) return nullptr;
    }
    return ps.DoFinish();
  }

  std::string_view lastRepeat;  // the previous item, when it was a repetition operator
  // Each case either returns or consumes at least one byte of t, which is what makes the loop end.
  while (!t.empty()) {
    std::string_view isunary;  // this item, when it is a repetition operator
    switch (t[0]) {
      default: {
        Rune r;
        if (StringViewToRune(&r, &t, status) < 0) return nullptr;
        if (!ps.PushLiteral(r)) return nullptr;
        break;
      }

      case '(':
        if ((ps.flags() & kParsePerlExtensions) != 0 && t.size() >= 2 && t[1] == '?') {
          if (!ps.ParsePerlFlags(&t)) return nullptr;
          break;
        }
        if ((ps.flags() & kParseNeverCapture) != 0) {
          if (!ps.DoLeftParenNoCapture()) return nullptr;
        } else {
          if (!ps.DoLeftParen(std::string_view())) return nullptr;
        }
        t.remove_prefix(1);
        break;

      case '|':
        if (!ps.DoVerticalBar()) return nullptr;
        t.remove_prefix(1);
        break;

      case ')':
        if (!ps.DoRightParen()) return nullptr;
        t.remove_prefix(1);
        break;

      case '^':
        if (!ps.PushSimpleOp((ps.flags() & kParseOneLine) != 0 ? kRegexpBeginText
                                                                 : kRegexpBeginLine)) {
          return nullptr;
        }
        t.remove_prefix(1);
        break;

      case '$':
        if ((ps.flags() & kParseOneLine) != 0) {
          // kParseWasDollar records that this node was written as $, since \z produces the same
          // op.
          if (!ps.PushRegexp(new Regexp(kRegexpEndText, ps.flags() | kParseWasDollar))) {
            return nullptr;
          }
        } else if (!ps.PushSimpleOp(kRegexpEndLine)) {
          return nullptr;
        }
        t.remove_prefix(1);
        break;

      case '.':
        if (!ps.PushDot()) return nullptr;
        t.remove_prefix(1);
        break;

      case '[': {
        Regexp* re;
        if (!ps.ParseCharClass(&t, &re, status)) return nullptr;
        if (!ps.PushRegexp(re)) return nullptr;
        break;
      }

      case '*':
      case '+':
      case '?': {
        const RegexpOp op = t[0] == '*' ? kRegexpStar : t[0] == '+' ? kRegexpPlus : kRegexpQuest;
        std::string_view opstr = t;
        bool nongreedy = false;
        t.remove_prefix(1);
        if ((ps.flags() & kParsePerlExtensions) != 0) {
          // In Perl syntax the question mark belongs to the operator, so a*? is one item;
          // otherwise it comes round as an operator of its own. It is consumed before the stacking
          // test, so the error for a**? quotes **? in full.
          if (!t.empty() && t[0] == '?') {
            nongreedy = true;
            t.remove_prefix(1);
          }
          if (!lastRepeat.empty()) {
            // Stacked operators are an error in Perl syntax (a** is not a double star).
            status->set_code(kStatusRepeatOp);
            status->set_error_arg(
                std::string_view(lastRepeat.data(), t.data() - lastRepeat.data()));
            return nullptr;
          }
        }
        opstr = opstr.substr(0, t.data() - opstr.data());
        if (!ps.PushRepeatOp(op, opstr, nongreedy)) return nullptr;
        isunary = opstr;
        break;
      }

      case '{': {
        std::string_view opstr = t;
        int lo;
        int hi;
        if (!MaybeParseRepeat(&t, &lo, &hi)) {
          // Not a counted repetition: a literal brace.
          if (!ps.PushLiteral('{')) return nullptr;
          t.remove_prefix(1);
          break;
        }
        bool nongreedy = false;
        if ((ps.flags() & kParsePerlExtensions) != 0) {
          if (!t.empty() && t[0] == '?') {
            nongreedy = true;
            t.remove_prefix(1);
          }
          if (!lastRepeat.empty()) {
            status->set_code(kStatusRepeatOp);
            status->set_error_arg(
                std::string_view(lastRepeat.data(), t.data() - lastRepeat.data()));
            return nullptr;
          }
        }
        opstr = opstr.substr(0, t.data() - opstr.data());
        if (!ps.PushRepetition(lo, hi, opstr, nongreedy)) return nullptr;
        isunary = opstr;
        break;
      }

      case '\\': {
        if ((ps.flags() & kParsePerlWordBoundary) != 0 && t.size() >= 2 &&
            (t[1] == 'b' || t[1] == 'B')) {
          if (!ps.PushSimpleOp(t[1] == 'b' ? kRegexpWordBoundary : kRegexpNoWordBoundary)) {
            return nullptr;
          }
          t.remove_prefix(2);
          break;
        }

        if ((ps.flags() & kParsePerlExtensions) != 0 && t.size() >= 2) {
          if (t[1] == 'A') {
            if (!ps.PushSimpleOp(kRegexpBeginText)) return nullptr;
            t.remove_prefix(2);
            break;
          }
          if (t[1] == 'z') {
            if (!ps.PushSimpleOp(kRegexpEndText)) return nullptr;
            t.remove_prefix(2);
            break;
          }
          if (t[1] == 'C') {
            if (!ps.PushSimpleOp(kRegexpAnyByte)) return nullptr;
            t.remove_prefix(2);
            break;
          }
          if (t[1] == 'Q') {
            // \Q...\E: everything up to \E or the end is literal.
            t.remove_prefix(2);
            // Operators lose their meaning here, while case folding still applies to the runes. A
            // backslash not followed by E is literal too, and a missing \E is no error.
            while (!t.empty()) {
              if (t.size() >= 2 && t[0] == '\\' && t[1] == 'E') {
                t.remove_prefix(2);
                break;
              }
              Rune r;
              if (StringViewToRune(&r, &t, status) < 0) return nullptr;
              if (!ps.PushLiteral(r)) return nullptr;
            }
            break;
          }
        }

        if (t.size() >= 2 && (t[1] == 'p' || t[1] == 'P')) {
          Regexp* re = new Regexp(kRegexpCharClass, ps.flags() & ~kParseFoldCase);
          re->ccb_ = new CharClassBuilder;
          const parse_internal::ParseStatus st =
              parse_internal::ParseUnicodeGroup(&t, ps.flags(), re->ccb_, status);
          if (st == kParseOk) {
            if (!ps.PushRegexp(re)) return nullptr;
            break;
          }
          // Reached for an error and for kParseNothing alike. In the second case nothing has been
          // consumed, so the unused class is released and the escape goes on to the tests below.
          re->Decref();
          if (st == kParseError) return nullptr;
        }

        const UGroup* g = parse_internal::MaybeParsePerlCharClass(&t, ps.flags());
        if (g != nullptr) {
          Regexp* re = new Regexp(kRegexpCharClass, ps.flags() & ~kParseFoldCase);
          re->ccb_ = new CharClassBuilder;
          parse_internal::AddUGroup(re->ccb_, g, g->sign, ps.flags());
          if (!ps.PushRegexp(re)) return nullptr;
          break;
        }

        Rune r;
        if (!ParseEscape(&t, &r, status, ps.rune_max())) return nullptr;
        if (!ps.PushLiteral(r)) return nullptr;
        break;
      }
    }
    // isunary starts empty on each turn, so an item that is not a repetition resets this and the
    // next operator is accepted.
    lastRepeat = isunary;
  }
  return ps.DoFinish();
}

}  // namespace rex
