// Alternation factoring: common leading pieces are pulled out of runs of adjacent alternatives
// (abc|abd becomes ab[cd]) and runs of single-rune alternatives merge into one class. Only
// adjacent alternatives are combined, so the leftmost-first preference order is kept.
//
// Factoring a run's suffixes is itself a factoring: instead of recursing, the work is kept on an
// explicit stack of frames, one per array being factored.

#include <cstring>
#include <vector>

#include "core/log/log.h"
#include "rex/char_class.h"
#include "rex/regexp.h"

namespace rex {

namespace {

// A run of alternatives sharing a prefix.
struct Splice {
  Splice(Regexp* prefix, Regexp** sub, int nsub)
      : prefix(prefix), sub(sub), nsub(nsub), nsuffix(-1) {}

  Regexp* prefix;  // owned reference
  Regexp** sub;    // the run's first alternative, inside the array being factored
  int nsub;
  int nsuffix;  // the run's length once its suffixes were factored; -1 until then
};

// One array being factored.
struct Frame {
  Frame(Regexp** sub, int nsub) : sub(sub), nsub(nsub), round(0), spliceidx(0) {}

  Regexp** sub;
  int nsub;
  int round;
  std::vector<Splice> splices;  // found by the current round
  int spliceidx;                // the next splice whose run is still to be factored
};

bool IsEmptyWidthOrSingleRune(RegexpOp op) {
  switch (op) {
    case kRegexpBeginLine:
    case kRegexpEndLine:
    case kRegexpWordBoundary:
    case kRegexpNoWordBoundary:
    case kRegexpBeginText:
    case kRegexpEndText:
    case kRegexpCharClass:
    case kRegexpAnyChar:
    case kRegexpAnyByte:
      return true;
    default:
      return false;
  }
}

// Whether equal leading pieces may be shared: factoring anything that branches internally would
// merge paths that the leftmost-first order tells apart.
bool IsShareablePiece(Regexp* re) {
  if (IsEmptyWidthOrSingleRune(re->op())) return true;
  if (re->op() != kRegexpRepeat || re->min() != re->max()) return false;
  const RegexpOp child = re->sub()[0]->op();
  return child == kRegexpLiteral || child == kRegexpCharClass || child == kRegexpAnyChar ||
         child == kRegexpAnyByte;
}

}  // namespace

class FactorAlternationImpl {
 public:
  static void Round1(Regexp** sub, int nsub, Regexp::ParseFlags flags,
                     std::vector<Splice>* splices);
  static void Round2(Regexp** sub, int nsub, Regexp::ParseFlags flags,
                     std::vector<Splice>* splices);
  static void Round3(Regexp** sub, int nsub, Regexp::ParseFlags flags,
                     std::vector<Splice>* splices);
};

Rune* Regexp::LeadingString(Regexp* re, int* nrune, ParseFlags* flags) {
  while (re->op() == kRegexpConcat && re->nsub() > 0) re = re->sub()[0];
  // The encoding goes with the runes: the common prefix becomes a literal of its own, whose bytes
  // (the required prefix a search looks for first) are Latin-1 or UTF-8 by its flags.
  *flags = re->parse_flags() & (kParseFoldCase | kParseLatin1);
  if (re->op() == kRegexpLiteral) {
    *nrune = 1;
    return &re->rune_;
  }
  if (re->op() == kRegexpLiteralString) {
    *nrune = re->nrunes_;
    return re->runes_;
  }
  *nrune = 0;
  return nullptr;
}

void Regexp::RemoveLeadingString(Regexp* re, int n) {
  // Trees from the parser have flattened concatenations; a few levels are remembered.
  constexpr int kMaxDepth = 4;
  Regexp* stk[kMaxDepth];
  int d = 0;
  while (re->op() == kRegexpConcat) {
    if (d < kMaxDepth) stk[d++] = re;
    re = re->sub()[0];
  }

  if (re->op() == kRegexpLiteral) {
    re->rune_ = 0;
    re->op_ = kRegexpEmptyMatch;
  } else if (re->op() == kRegexpLiteralString) {
    if (n >= re->nrunes_) {
      delete[] re->runes_;
      re->runes_ = nullptr;
      re->nrunes_ = 0;
      re->op_ = kRegexpEmptyMatch;
    } else if (n == re->nrunes_ - 1) {
      const Rune rune = re->runes_[re->nrunes_ - 1];
      delete[] re->runes_;
      re->runes_ = nullptr;
      re->nrunes_ = 0;
      re->rune_ = rune;
      re->op_ = kRegexpLiteral;
    } else {
      re->nrunes_ -= n;
      std::memmove(re->runes_, re->runes_ + n, re->nrunes_ * sizeof(re->runes_[0]));
    }
  }

  // A concatenation whose first child became empty loses that child.
  while (d > 0) {
    re = stk[--d];
    Regexp** sub = re->sub();
    if (sub[0]->op() != kRegexpEmptyMatch) continue;
    sub[0]->Decref();
    sub[0] = nullptr;
    switch (re->nsub()) {
      case 0:
      case 1:
        LOG(ERROR) << "Concat of " << re->nsub();
        re->nsub_ = 0;
        re->subone_ = nullptr;
        re->op_ = kRegexpEmptyMatch;
        break;
      case 2: {
        Regexp* old = sub[1];
        if (old->Ref() > 1) {
          // Others hold the child: it must keep its contents, so the concatenation keeps it
          // as its only child instead of taking its place.
          delete[] sub;
          re->nsub_ = 1;
          re->subone_ = old;
          break;
        }
        // The concatenation becomes its other child.
        sub[1] = nullptr;
        re->Swap(old);
        old->Decref();
        break;
      }
      default:
        re->nsub_--;
        std::memmove(sub, sub + 1, re->nsub_ * sizeof(sub[0]));
        break;
    }
  }
}

Regexp* Regexp::LeadingRegexp(Regexp* re) {
  if (re->op() == kRegexpEmptyMatch) return nullptr;
  if (re->op() == kRegexpConcat && re->nsub() >= 2) {
    Regexp* first = re->sub()[0];
    return first->op() == kRegexpEmptyMatch ? nullptr : first;
  }
  return re;
}

Regexp* Regexp::RemoveLeadingRegexp(Regexp* re) {
  if (re->op() == kRegexpEmptyMatch) return re;
  if (re->op() == kRegexpConcat && re->nsub() >= 2) {
    Regexp** sub = re->sub();
    if (sub[0]->op() == kRegexpEmptyMatch) return re;
    sub[0]->Decref();
    sub[0] = nullptr;
    if (re->nsub() == 2) {
      Regexp* rest = sub[1];
      sub[1] = nullptr;
      re->Decref();
      return rest;
    }
    re->nsub_--;
    std::memmove(sub, sub + 1, re->nsub_ * sizeof(sub[0]));
    return re;
  }
  const ParseFlags pf = re->parse_flags();
  re->Decref();
  Regexp* empty = new Regexp(kRegexpEmptyMatch, pf);
  empty->simple_ = true;
  return empty;
}

// Round 1: common literal prefixes with the same case rule.
void FactorAlternationImpl::Round1(Regexp** sub, int nsub, Regexp::ParseFlags,
                                   std::vector<Splice>* splices) {
  int start = 0;
  Rune* rune = nullptr;
  int nrune = 0;
  Regexp::ParseFlags runeflags = Regexp::kParseNoFlags;
  for (int i = 0; i <= nsub; i++) {
    // sub[start:i] all begin with rune[0:nrune].
    Rune* rune_i = nullptr;
    int nrune_i = 0;
    Regexp::ParseFlags runeflags_i = Regexp::kParseNoFlags;
    if (i < nsub) {
      rune_i = Regexp::LeadingString(sub[i], &nrune_i, &runeflags_i);
      if (runeflags_i == runeflags) {
        int same = 0;
        while (same < nrune && same < nrune_i && rune[same] == rune_i[same]) same++;
        if (same > 0) {
          nrune = same;
          continue;
        }
      }
    }
    // sub[start:i] is a run; sub[i] does not begin with rune[0].
    if (i - start >= 2) {
      Regexp* prefix = Regexp::LiteralString(rune, nrune, runeflags);
      prefix->SetSimpleOfNew();
      for (int j = start; j < i; j++) Regexp::RemoveLeadingString(sub[j], nrune);
      splices->emplace_back(prefix, sub + start, i - start);
    }
    if (i < nsub) {
      start = i;
      rune = rune_i;
      nrune = nrune_i;
      runeflags = runeflags_i;
    }
  }
}

// Round 2: common leading pieces that are empty-width, single-rune or fixed repeats of a rune.
void FactorAlternationImpl::Round2(Regexp** sub, int nsub, Regexp::ParseFlags,
                                   std::vector<Splice>* splices) {
  int start = 0;
  Regexp* first = nullptr;
  for (int i = 0; i <= nsub; i++) {
    // sub[start:i] all begin with first.
    Regexp* first_i = nullptr;
    if (i < nsub) {
      first_i = Regexp::LeadingRegexp(sub[i]);
      if (first != nullptr && IsShareablePiece(first) && Regexp::Equal(first, first_i)) continue;
    }
    if (i - start >= 2) {
      Regexp* prefix = first->Incref();
      for (int j = start; j < i; j++) sub[j] = Regexp::RemoveLeadingRegexp(sub[j]);
      splices->emplace_back(prefix, sub + start, i - start);
    }
    if (i < nsub) {
      start = i;
      first = first_i;
    }
  }
}

// Round 3: runs of literals and classes become one class.
void FactorAlternationImpl::Round3(Regexp** sub, int nsub, Regexp::ParseFlags flags,
                                   std::vector<Splice>* splices) {
  int start = 0;
  Regexp* first = nullptr;
  for (int i = 0; i <= nsub; i++) {
    Regexp* first_i = nullptr;
    if (i < nsub) {
      first_i = sub[i];
      if (first != nullptr &&
          (first->op() == kRegexpLiteral || first->op() == kRegexpCharClass) &&
          (first_i->op() == kRegexpLiteral || first_i->op() == kRegexpCharClass)) {
        continue;
      }
    }
    if (i - start >= 2) {
      CharClassBuilder ccb;
      for (int j = start; j < i; j++) {
        Regexp* re = sub[j];
        if (re->op() == kRegexpCharClass) {
          CharClass* cc = re->cc();
          for (const RuneRange& rr : *cc) ccb.AddRange(rr.lo, rr.hi);
        } else if (re->op() == kRegexpLiteral) {
          // A literal written out keeps newline unless newline is never to match. Folding goes
          // through a class of its own: folding into ccb would stop early at a rune ccb already
          // holds and miss that rune's case partners.
          CharClassBuilder one;
          one.AddRangeFlags(re->rune(), re->rune(),
                            re->parse_flags() | Regexp::kParseClassNewline);
          ccb.AddCharClass(&one);
        } else {
          LOG(ERROR) << "Rex: unexpected op: " << static_cast<int>(re->op()) << " "
                     << re->ToString();
        }
        re->Decref();
      }
      Regexp* re = Regexp::NewCharClass(ccb.GetCharClass(), flags);
      re->SetSimpleOfNew();
      splices->emplace_back(re, sub + start, i - start);
    }
    if (i < nsub) {
      start = i;
      first = first_i;
    }
  }
}

int Regexp::FactorAlternation(Regexp** sub, int nsub, ParseFlags flags) {
  std::vector<Frame> stk;
  stk.emplace_back(sub, nsub);

  for (;;) {
    Frame& f = stk.back();

    if (f.splices.empty()) {
      // The first round, or the last round found nothing.
      f.round++;
    } else if (f.spliceidx < static_cast<int>(f.splices.size())) {
      // Factor the suffixes of the next run first.
      Splice& s = f.splices[f.spliceidx];
      Regexp** run = s.sub;
      const int nrun = s.nsub;
      stk.emplace_back(run, nrun);
      continue;
    } else {
      // Every run is factored: rewrite the array.
      auto iter = f.splices.begin();
      int out = 0;
      for (int i = 0; i < f.nsub;) {
        while (f.sub + i < iter->sub) f.sub[out++] = f.sub[i++];
        switch (f.round) {
          case 1:
          case 2: {
            Regexp* re[2];
            re[0] = iter->prefix;
            re[1] = Regexp::AlternateNoFactor(iter->sub, iter->nsuffix, flags);
            re[1]->SetSimpleOfNew();
            Regexp* concat = Regexp::Concat(re, 2, flags);
            concat->SetSimpleOfNew();
            f.sub[out++] = concat;
            i += iter->nsub;
            break;
          }
          case 3:
            f.sub[out++] = iter->prefix;
            i += iter->nsub;
            break;
          default:
            LOG(ERROR) << "unknown round: " << f.round;
            break;
        }
        if (++iter == f.splices.end()) {
          while (i < f.nsub) f.sub[out++] = f.sub[i++];
        }
      }
      f.splices.clear();
      f.nsub = out;
      f.round++;
    }

    switch (f.round) {
      case 1:
        FactorAlternationImpl::Round1(f.sub, f.nsub, flags, &f.splices);
        if (!f.splices.empty()) {
          f.spliceidx = 0;
          break;
        }
        f.round++;
        [[fallthrough]];
      case 2:
        FactorAlternationImpl::Round2(f.sub, f.nsub, flags, &f.splices);
        if (!f.splices.empty()) {
          f.spliceidx = 0;
          break;
        }
        f.round++;
        [[fallthrough]];
      case 3:
        FactorAlternationImpl::Round3(f.sub, f.nsub, flags, &f.splices);
        if (!f.splices.empty()) {
          // Runs of round 3 are not factored further.
          f.spliceidx = static_cast<int>(f.splices.size());
          break;
        }
        f.round++;
        [[fallthrough]];
      case 4:
        if (stk.size() == 1) return f.nsub;
        {
          const int nsuffix = f.nsub;
          stk.pop_back();
          Frame& parent = stk.back();
          parent.splices[parent.spliceidx].nsuffix = nsuffix;
          parent.spliceidx++;
        }
        break;
      default:
        LOG(ERROR) << "unknown round: " << f.round;
        break;
    }
  }
}

}  // namespace rex
