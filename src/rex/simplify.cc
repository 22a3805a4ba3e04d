// Rewriting a tree into simple form: counted repetitions expanded into concatenations, stars,
// pluses and quests; adjacent repetitions of one atom merged before that; empty and full classes
// replaced by no-match and any-character nodes.
//
// Simplify never changes its input tree except for the simple fields of nodes it keeps; kept
// subtrees are shared with the result, not copied.

#include <vector>

#include "core/log/log.h"
#include "rex/char_class.h"
#include "rex/regexp.h"
#include "rex/walker.h"

namespace rex {

namespace {

bool IsRepetition(RegexpOp op) {
  return op == kRegexpStar || op == kRegexpPlus || op == kRegexpQuest || op == kRegexpRepeat;
}

bool IsSingleRuneAtom(RegexpOp op) {
  return op == kRegexpLiteral || op == kRegexpCharClass || op == kRegexpAnyChar ||
         op == kRegexpAnyByte;
}

// Whether every child result is the node's own child.
bool ChildArgsChanged(Regexp* re, Regexp** child_args) {
  for (int i = 0; i < re->nsub(); i++) {
    if (child_args[i] != re->sub()[i]) return true;
  }
  return false;
}

}  // namespace

bool Regexp::ComputeSimple() {
  switch (op_) {
    case kRegexpNoMatch:
    case kRegexpEmptyMatch:
    case kRegexpLiteral:
    case kRegexpLiteralString:
    case kRegexpBeginLine:
    case kRegexpEndLine:
    case kRegexpBeginText:
    case kRegexpWordBoundary:
    case kRegexpNoWordBoundary:
    case kRegexpEndText:
    case kRegexpAnyChar:
    case kRegexpAnyByte:
    case kRegexpHaveMatch:
      return true;
    case kRegexpConcat:
    case kRegexpAlternate: {
      Regexp** subs = sub();
      for (int i = 0; i < nsub_; i++) {
        if (!subs[i]->simple()) return false;
      }
      return true;
    }
    case kRegexpCharClass:
      if (ccb_ != nullptr) return !ccb_->empty() && !ccb_->full();
      return !cc_->empty() && !cc_->full();
    case kRegexpCapture:
      return sub()[0]->simple();
    case kRegexpStar:
    case kRegexpPlus:
    case kRegexpQuest: {
      Regexp* child = sub()[0];
      if (!child->simple()) return false;
      switch (child->op()) {
        case kRegexpStar:
        case kRegexpPlus:
        case kRegexpQuest:
        case kRegexpEmptyMatch:
        case kRegexpNoMatch:
          return false;
        default:
          return true;
      }
    }
    case kRegexpRepeat:
      return false;
  }
  LOG(ERROR) << "Case not handled in ComputeSimple: " << static_cast<int>(op_);
  return false;
}

// Merges adjacent repetitions of the same atom inside concatenations: a*a becomes a{1,},
// a+a+a+ becomes a{3,}, a{2}a* becomes a{2,}, a*aab becomes a{2,}b. Runs before expansion so
// that repetitions are expanded once, not piece by piece.
class CoalesceWalker : public Regexp::Walker<Regexp*> {
 public:
  Regexp* PostVisit(Regexp* re, Regexp* parent_arg, Regexp* pre_arg, Regexp** child_args,
                    int nchild_args) override;
  Regexp* Copy(Regexp* re) override { return re->Incref(); }
  Regexp* ShortVisit(Regexp* re, Regexp*) override {
    LOG(ERROR) << "CoalesceWalker::ShortVisit called";
    return re->Incref();
  }

  static bool CanCoalesce(Regexp* r1, Regexp* r2);
  // Rewrites the pair in place; both slots keep one reference each.
  static void DoCoalesce(Regexp** r1ptr, Regexp** r2ptr);
};

// Shortens loops over unchanged subtrees and rebuilds the rest, expanding counted repetitions.
class SimplifyWalker : public Regexp::Walker<Regexp*> {
 public:
  Regexp* PreVisit(Regexp* re, Regexp* parent_arg, bool* stop) override;
  Regexp* PostVisit(Regexp* re, Regexp* parent_arg, Regexp* pre_arg, Regexp** child_args,
                    int nchild_args) override;
  Regexp* Copy(Regexp* re) override { return re->Incref(); }
  Regexp* ShortVisit(Regexp* re, Regexp*) override {
    LOG(ERROR) << "SimplifyWalker::ShortVisit called";
    return re->Incref();
  }

  // The expansion of x{min,max} (max -1: unbounded) into simple operators, with flags f.
  static Regexp* SimplifyRepeat(Regexp* re, int min, int max, Regexp::ParseFlags f);

  // The unchanged node (a new reference) when every child result is its own child, else a new
  // node of the same operator and flags over the child results. Takes over the child results.
  static Regexp* KeepOrRebuild(Regexp* re, Regexp** child_args);

 private:
  static Regexp* SimplifyCharClass(Regexp* re);
};

Regexp* SimplifyWalker::KeepOrRebuild(Regexp* re, Regexp** child_args) {
  if (!ChildArgsChanged(re, child_args)) {
    for (int i = 0; i < re->nsub(); i++) child_args[i]->Decref();
    return re->Incref();
  }
  Regexp* nre = new Regexp(re->op(), re->parse_flags());
  nre->AllocSub(re->nsub());
  Regexp** nre_subs = nre->sub();
  for (int i = 0; i < re->nsub(); i++) nre_subs[i] = child_args[i];
  if (re->op() == kRegexpRepeat) {
    nre->min_ = re->min();
    nre->max_ = re->max();
  } else if (re->op() == kRegexpCapture) {
    nre->cap_ = re->cap();
  }
  return nre;
}

Regexp* CoalesceWalker::PostVisit(Regexp* re, Regexp*, Regexp*, Regexp** child_args,
                                  int nchild_args) {
  if (re->nsub() == 0) return re->Incref();
  if (re->op() != kRegexpConcat) return SimplifyWalker::KeepOrRebuild(re, child_args);

  bool can_coalesce = false;
  for (int i = 0; i + 1 < nchild_args; i++) {
    if (CanCoalesce(child_args[i], child_args[i + 1])) {
      can_coalesce = true;
      break;
    }
  }
  if (!can_coalesce) return SimplifyWalker::KeepOrRebuild(re, child_args);

  for (int i = 0; i + 1 < nchild_args; i++) {
    if (CanCoalesce(child_args[i], child_args[i + 1])) {
      DoCoalesce(&child_args[i], &child_args[i + 1]);
    }
  }
  // Coalescing left empty matches behind; drop them.
  int n = 0;
  for (int i = 0; i < nchild_args; i++) {
    if (child_args[i]->op() != kRegexpEmptyMatch) n++;
  }
  Regexp* nre = new Regexp(re->op(), re->parse_flags());
  nre->AllocSub(n);
  Regexp** nre_subs = nre->sub();
  int j = 0;
  for (int i = 0; i < nchild_args; i++) {
    if (child_args[i]->op() == kRegexpEmptyMatch) {
      child_args[i]->Decref();
      continue;
    }
    nre_subs[j++] = child_args[i];
  }
  return nre;
}

bool CoalesceWalker::CanCoalesce(Regexp* r1, Regexp* r2) {
  // r1 must be a repetition of a single-rune atom.
  if (!IsRepetition(r1->op()) || !IsSingleRuneAtom(r1->sub()[0]->op())) return false;
  Regexp* atom = r1->sub()[0];

  // A repetition of the same atom with the same greediness.
  if (IsRepetition(r2->op()) && Regexp::Equal(atom, r2->sub()[0]) &&
      ((r1->parse_flags() & Regexp::kParseNonGreedy) ==
       (r2->parse_flags() & Regexp::kParseNonGreedy))) {
    return true;
  }
  // The atom itself.
  if (Regexp::Equal(atom, r2)) return true;
  // A literal string that begins with the literal.
  if (atom->op() == kRegexpLiteral && r2->op() == kRegexpLiteralString &&
      r2->runes()[0] == atom->rune() &&
      ((atom->parse_flags() & Regexp::kParseFoldCase) ==
       (r2->parse_flags() & Regexp::kParseFoldCase))) {
    return true;
  }
  return false;
}

void CoalesceWalker::DoCoalesce(Regexp** r1ptr, Regexp** r2ptr) {
  Regexp* r1 = *r1ptr;
  Regexp* r2 = *r2ptr;
  Regexp* nre = Regexp::Repeat(r1->sub()[0]->Incref(), r1->parse_flags(), -1, -1);

  switch (r1->op()) {
    case kRegexpStar:
      nre->min_ = 0;
      nre->max_ = -1;
      break;
    case kRegexpPlus:
      nre->min_ = 1;
      nre->max_ = -1;
      break;
    case kRegexpQuest:
      nre->min_ = 0;
      nre->max_ = 1;
      break;
    case kRegexpRepeat:
      nre->min_ = r1->min();
      nre->max_ = r1->max();
      break;
    default:
      LOG(ERROR) << "DoCoalesce failed: r1->op() is " << static_cast<int>(r1->op());
      nre->Decref();
      return;
  }

  switch (r2->op()) {
    case kRegexpStar:
      nre->max_ = -1;
      break;
    case kRegexpPlus:
      nre->min_++;
      nre->max_ = -1;
      break;
    case kRegexpQuest:
      if (nre->max() != -1) nre->max_++;
      break;
    case kRegexpRepeat:
      nre->min_ += r2->min();
      if (r2->max() == -1) {
        nre->max_ = -1;
      } else if (nre->max() != -1) {
        nre->max_ += r2->max();
      }
      break;
    case kRegexpLiteral:
    case kRegexpCharClass:
    case kRegexpAnyChar:
    case kRegexpAnyByte:
      nre->min_++;
      if (nre->max() != -1) nre->max_++;
      break;
    case kRegexpLiteralString: {
      const Rune r = r1->sub()[0]->rune();
      int n = 1;
      while (n < r2->nrunes() && r2->runes()[n] == r) n++;
      nre->min_ += n;
      if (nre->max() != -1) nre->max_ += n;
      if (n < r2->nrunes()) {
        // Part of the string is left over: the repeat goes first, then the rest.
        *r1ptr = nre;
        *r2ptr = Regexp::LiteralString(r2->runes() + n, r2->nrunes() - n, r2->parse_flags());
        r1->Decref();
        r2->Decref();
        return;
      }
      break;
    }
    default:
      LOG(ERROR) << "DoCoalesce failed: r2->op() is " << static_cast<int>(r2->op());
      nre->Decref();
      return;
  }

  *r1ptr = new Regexp(kRegexpEmptyMatch, Regexp::kParseNoFlags);
  *r2ptr = nre;
  r1->Decref();
  r2->Decref();
}

Regexp* SimplifyWalker::PreVisit(Regexp* re, Regexp*, bool* stop) {
  if (re->simple()) {
    *stop = true;
    return re->Incref();
  }
  return nullptr;
}

Regexp* SimplifyWalker::PostVisit(Regexp* re, Regexp*, Regexp*, Regexp** child_args, int) {
  switch (re->op()) {
    case kRegexpNoMatch:
    case kRegexpEmptyMatch:
    case kRegexpLiteral:
    case kRegexpLiteralString:
    case kRegexpBeginLine:
    case kRegexpEndLine:
    case kRegexpBeginText:
    case kRegexpWordBoundary:
    case kRegexpNoWordBoundary:
    case kRegexpEndText:
    case kRegexpAnyChar:
    case kRegexpAnyByte:
    case kRegexpHaveMatch:
      re->simple_ = true;
      return re->Incref();

    case kRegexpConcat:
    case kRegexpAlternate:
    case kRegexpCapture: {
      Regexp* nre = KeepOrRebuild(re, child_args);
      nre->simple_ = true;
      return nre;
    }

    case kRegexpStar:
    case kRegexpPlus:
    case kRegexpQuest: {
      Regexp* newsub = child_args[0];
      // Repeating the empty string matches it once.
      if (newsub->op() == kRegexpEmptyMatch) return newsub;
      if (newsub == re->sub()[0]) {
        newsub->Decref();
        re->simple_ = true;
        return re->Incref();
      }
      // x** is x*, and so on.
      if (newsub->op() == re->op() && newsub->parse_flags() == re->parse_flags()) return newsub;
      Regexp* nre = new Regexp(re->op(), re->parse_flags());
      nre->AllocSub(1);
      nre->sub()[0] = newsub;
      nre->simple_ = true;
      return nre;
    }

    case kRegexpRepeat: {
      Regexp* newsub = child_args[0];
      if (newsub->op() == kRegexpEmptyMatch) return newsub;
      Regexp* nre = SimplifyRepeat(newsub, re->min(), re->max(), re->parse_flags());
      newsub->Decref();
      nre->simple_ = true;
      return nre;
    }

    case kRegexpCharClass: {
      Regexp* nre = SimplifyCharClass(re);
      nre->simple_ = true;
      return nre;
    }
  }

  LOG(ERROR) << "Simplify case not handled: " << static_cast<int>(re->op());
  return re->Incref();
}

namespace {

// A concatenation of exactly two nodes, without flattening.
Regexp* Concat2(Regexp* first, Regexp* second, Regexp::ParseFlags flags) {
  Regexp* subs[2] = {first, second};
  return Regexp::Concat(subs, 2, flags);
}

}  // namespace

Regexp* SimplifyWalker::SimplifyRepeat(Regexp* re, int min, int max, Regexp::ParseFlags f) {
  // x{n,} is n-1 copies of x followed by x+.
  if (max == -1 && min >= 0) {
    if (min == 0) return Regexp::Star(re->Incref(), f);
    if (min == 1) return Regexp::Plus(re->Incref(), f);
    std::vector<Regexp*> subs(min);
    for (int i = 0; i < min - 1; i++) subs[i] = re->Incref();
    subs[min - 1] = Regexp::Plus(re->Incref(), f);
    return Regexp::Concat(subs.data(), min, f);
  }

  // Special cases: x{0} and x{1}.
  if (min == 0 && max == 0) return new Regexp(kRegexpEmptyMatch, f);
  if (min == 1 && max == 1) return re->Incref();

  if (min < 0 || max < min) {
    LOG(ERROR) << "Malformed repeat " << re->ToString() << " " << min << " " << max;
    return new Regexp(kRegexpNoMatch, f);
  }

  // General case: x{n,m} is n copies of x followed by m-n nested optional copies:
  // x{2,5} = xx(?:x(?:xx?)?)?
  Regexp* prefix = nullptr;
  if (min > 0) {
    std::vector<Regexp*> subs(min);
    for (int i = 0; i < min; i++) subs[i] = re->Incref();
    prefix = Regexp::Concat(subs.data(), min, f);
  }
  if (max > min) {
    Regexp* suffix = Regexp::Quest(re->Incref(), f);
    for (int i = min + 1; i < max; i++) suffix = Regexp::Quest(Concat2(re->Incref(), suffix, f), f);
    if (prefix == nullptr) return suffix;
    return Concat2(prefix, suffix, f);
  }
  return prefix;
}

Regexp* SimplifyWalker::SimplifyCharClass(Regexp* re) {
  CharClass* cc = re->cc();
  // Special cases: the empty class matches nothing and the full class any rune.
  if (cc->empty()) return new Regexp(kRegexpNoMatch, re->parse_flags());
  if (cc->full()) return new Regexp(kRegexpAnyChar, re->parse_flags());
  return re->Incref();
}

Regexp* Regexp::Simplify() {
  CoalesceWalker cw;
  Regexp* cre = cw.Walk(this, nullptr);
  if (cre == nullptr) return nullptr;
  if (cw.stopped_early()) {
    cre->Decref();
    return nullptr;
  }
  SimplifyWalker sw;
  Regexp* sre = sw.Walk(cre, nullptr);
  cre->Decref();
  if (sre == nullptr) return nullptr;
  if (sw.stopped_early()) {
    sre->Decref();
    return nullptr;
  }
  return sre;
}

}  // namespace rex
