/*
 * Implements the nodes of the parsed expression tree: their reference counts, destruction,
 * construction, comparison and a few queries. The constructors take over the caller's reference to
 * each child and may return an existing child or a simpler node instead of the one asked for. A
 * node's count lives in a small field and moves to a shared, mutex-guarded table when the field is
 * full. Destruction and comparison keep explicit work lists, so a deeply nested expression does
 * not use up the call stack.
 */
#include "rex/regexp.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <utility>
#include <vector>

#include "core/base/internal/call_once.h"
#include "core/container/btree_map.h"
#include "core/log/log.h"
#include "core/synchronization/mutex.h"
#include "rex/char_class.h"
#include "rex/internal/ref_storage.h"
#include "rex/walker.h"

namespace rex {

// ---------------------------------------------------------------------------------------------
// Overflow reference counts

namespace {

// Counts of nodes whose 16-bit field saturated, by node address. Built on first use, never freed.
struct RefStorage {
  // Guards counts. The table is consulted only for nodes whose ref_ equals kMaxRef, a mark meaning
  // that the real count is here.
  core::Mutex mu;
  core::btree_map<const Regexp*, int> counts;
};

core::once_flag ref_storage_once;
// Raw bytes with placement new need no static constructor and get no destructor at exit, so nodes
// released during static destruction still find a live table.
alignas(RefStorage) unsigned char ref_storage_space[sizeof(RefStorage)];

RefStorage* GetRefStorage() {
  core::call_once(ref_storage_once, [] { new (ref_storage_space) RefStorage; });
  return reinterpret_cast<RefStorage*>(ref_storage_space);
}

}  // namespace

namespace regexp_internal {

// Entries leave the table once a count falls below kMaxRef, so this is the number of nodes
// currently over the limit, not a running total.
size_t OverflowRefCountEntries() {
  RefStorage* storage = GetRefStorage();
  core::MutexLock lock(&storage->mu);
  return storage->counts.size();
}

}  // namespace regexp_internal

// ---------------------------------------------------------------------------------------------
// Life cycle

Regexp::Regexp(RegexpOp op, ParseFlags parse_flags)
    : op_(op),
      simple_(false),
      parse_flags_(static_cast<uint16_t>(parse_flags & kParseAllFlags)),
      ref_(1),
      nsub_(0),
      subone_(nullptr),
      down_(nullptr) {
  // The fields specific to an operator overlay these two words. Clearing them makes the deletes in
  // the destructor harmless for a node whose name, class or runes were never set, and starts a
  // literal string at zero runes.
  the_union_[0] = nullptr;
  the_union_[1] = nullptr;
}

// Frees only what the operator itself owns. Children must have been released and nsub_ set to 0
// beforehand, as Destroy does; otherwise they are logged about and leaked.
Regexp::~Regexp() {
  if (nsub_ > 0) LOG(ERROR) << "Regexp not destroyed.";
  switch (op_) {
    case kRegexpLiteralString:
      delete[] runes_;
      break;
    case kRegexpCharClass:
      if (cc_ != nullptr) cc_->Delete();
      delete ccb_;
      break;
    case kRegexpCapture:
      delete name_;
      break;
    default:
      break;
  }
}

// The field counts up to kMaxRef - 1 without the lock. The next reference moves the count to the
// table, and from then on ref_ stays at kMaxRef while the table entry grows.
Regexp* Regexp::Incref() {
  if (ref_ < kMaxRef - 1) {
    ++ref_;
    return this;
  }
  RefStorage* storage = GetRefStorage();
  core::MutexLock lock(&storage->mu);
  if (ref_ == kMaxRef) {
    ++storage->counts[this];
  } else {
    // Moving the count to the table: it becomes kMaxRef - 1 + 1.
    storage->counts[this] = kMaxRef;
    ref_ = kMaxRef;
  }
  return this;
}

void Regexp::Decref() {
  if (ref_ == kMaxRef) {
    RefStorage* storage = GetRefStorage();
    core::MutexLock lock(&storage->mu);
    auto it = storage->counts.find(this);
    const int r = it->second - 1;
    // A table count of kMaxRef drops to kMaxRef - 1, which fits the field again. Erasing the entry
    // also matters because a later node may get the same address. No count reaches zero on this
    // path, so it never destroys the node.
    if (r < kMaxRef) {
      ref_ = static_cast<uint16_t>(r);
      storage->counts.erase(it);
    } else {
      it->second = r;
    }
    return;
  }
  --ref_;
  if (ref_ == 0) Destroy();
}

int Regexp::Ref() {
  if (ref_ < kMaxRef) return ref_;
  RefStorage* storage = GetRefStorage();
  core::MutexLock lock(&storage->mu);
  // A node marked with kMaxRef has an entry, so the lookup does not insert one.
  return storage->counts[this];
}

// Deletes a node without children on the spot. After a true result the node is gone and must not
// be touched; false means it still has children for the caller to release.
bool Regexp::QuickDestroy() {
  if (nsub_ != 0) return false;
  delete this;
  return true;
}

// Called when the last reference has gone. Nodes with children wait on a list threaded through the
// nodes themselves, so no memory is allocated and depth costs no recursion.
void Regexp::Destroy() {
  if (QuickDestroy()) return;

  // The nodes waiting to be freed are linked through down_.
  down_ = nullptr;
  Regexp* stack = this;
  while (stack != nullptr) {
    Regexp* re = stack;
    // The link is read first, because the node is deleted at the end of this round.
    stack = re->down_;
    if (re->ref_ != 0) LOG(ERROR) << "Bad reference count " << re->ref_;
    if (re->nsub_ > 0) {
      Regexp** subs = re->sub();
      for (int i = 0; i < re->nsub_; i++) {
        Regexp* sub = subs[i];
        if (sub == nullptr) continue;
        // For a saturated child the field is a mark, not a count, so it must not be decremented
        // directly. Decref adjusts the table instead and cannot re-enter Destroy from there.
        if (sub->ref_ == kMaxRef) {
          sub->Decref();
        } else {
          --sub->ref_;
        }
        // A child still held elsewhere stays. One listed twice is decremented twice and reaches
        // zero only the second time, so it is queued once.
        if (sub->ref_ == 0 && !sub->QuickDestroy()) {
          sub->down_ = stack;
          stack = sub;
        }
      }
      // A lone child is stored in the node itself, so there is an array to free only for two or
      // more. Zeroing nsub_ tells the destructor that the children are gone.
      if (re->nsub_ > 1) delete[] subs;
      re->nsub_ = 0;
    }
    delete re;
  }
}

// One child needs no allocation. The slots of a larger array are uninitialised, so the caller must
// fill all of them before the node is used or released.
void Regexp::AllocSub(int n) {
  if (n > 1) submany_ = new Regexp*[n];
  nsub_ = static_cast<uint16_t>(n);
}

// Capacity is not stored but implied by nrunes_: 8 at first, then doubled at 8, 16, 32 and so on.
// Adding the ninth rune finds nrunes_ = 8, where 8 & 7 is 0, and allocates 16; at 12 the test
// gives 8 and nothing grows.
void Regexp::AddRuneToString(Rune r) {
  constexpr int kInitialRunes = 8;
  if (nrunes_ == 0) {
    runes_ = new Rune[kInitialRunes];
  } else if (nrunes_ >= kInitialRunes && (nrunes_ & (nrunes_ - 1)) == 0) {
    // Full at a power of two: double.
    Rune* old = runes_;
    runes_ = new Rune[nrunes_ * 2];
    std::memcpy(runes_, old, nrunes_ * sizeof(Rune));
    delete[] old;
  }
  runes_[nrunes_++] = r;
}

// A child with the node's own operator is a piece made by ConcatOrAlternate when it split a long
// list. Such pieces never pass through here themselves, so their flags are set first. One level is
// enough, since splitting nests no deeper.
void Regexp::SetSimpleOfNew() {
  if (op_ == kRegexpConcat || op_ == kRegexpAlternate) {
    for (int i = 0; i < nsub_; i++) {
      Regexp* piece = sub()[i];
      if (piece->op_ == op_) piece->simple_ = piece->ComputeSimple();
    }
  }
  simple_ = ComputeSimple();
}

// Exchanges the contents of two nodes while their holders keep the same addresses. op_ has to
// travel with the union, since the destructor uses it to decide what to free.
void Regexp::Swap(Regexp* that) {
  // The reference counts stay: they count the holders of each node's address, and a count in the
  // overflow table is filed under that address.
  std::swap(op_, that->op_);
  std::swap(simple_, that->simple_);
  std::swap(parse_flags_, that->parse_flags_);
  std::swap(nsub_, that->nsub_);
  std::swap(submany_, that->submany_);
  std::swap(down_, that->down_);
  std::swap(the_union_[0], that->the_union_[0]);
  std::swap(the_union_[1], that->the_union_[1]);
}

// ---------------------------------------------------------------------------------------------
// Constructors

Regexp* Regexp::StarPlusOrQuest(RegexpOp op, Regexp* sub, ParseFlags flags) {
  // Squash x** to x*, x++ to x+ and x?? to x?.
  if (sub->op() == op && flags == sub->parse_flags()) return sub;

  // A star already covers plus and quest: x*+, x*? are x*.
  if (sub->op() == kRegexpStar && flags == sub->parse_flags()) return sub;

  // x+*, x+?, x?* and x?+ are all x*.
  if ((sub->op() == kRegexpPlus || sub->op() == kRegexpQuest) && flags == sub->parse_flags()) {
    Regexp* re = new Regexp(kRegexpStar, flags);
    re->AllocSub(1);
    // The grandchild gets its new reference before sub is released, as that release may destroy
    // sub and everything it alone holds. For example (?:x+)? becomes a new star directly over x.
    re->sub()[0] = sub->sub()[0]->Incref();
    sub->Decref();
    return re;
  }

  // Nothing could be merged, either because sub is no repetition or because its flags differ, as
  // with a greedy x* under a non-greedy operator.
  Regexp* re = new Regexp(op, flags);
  re->AllocSub(1);
  re->sub()[0] = sub;
  return re;
}

// The result may have another operator than requested: Plus applied to x? yields a star, and
// applied to x* it hands back that star.
Regexp* Regexp::Plus(Regexp* sub, ParseFlags flags) {
  return StarPlusOrQuest(kRegexpPlus, sub, flags);
}

Regexp* Regexp::Star(Regexp* sub, ParseFlags flags) {
  return StarPlusOrQuest(kRegexpStar, sub, flags);
}

Regexp* Regexp::Quest(Regexp* sub, ParseFlags flags) {
  return StarPlusOrQuest(kRegexpQuest, sub, flags);
}

Regexp* Regexp::ConcatOrAlternate(RegexpOp op, Regexp** subs, int nsubs, ParseFlags flags,
                                  bool can_factor) {
  // Concatenating nothing matches the empty string, while choosing among no alternatives matches
  // nothing at all. A single child needs no wrapper and is returned with the caller's reference.
  if (nsubs == 1) return subs[0];
  if (nsubs == 0) {
    return new Regexp(op == kRegexpAlternate ? kRegexpNoMatch : kRegexpEmptyMatch, flags);
  }

  std::vector<Regexp*> factored;
  if (op == kRegexpAlternate && can_factor) {
    // Factoring rewrites the array; the caller's stays as it was.
    factored.assign(subs, subs + nsubs);
    subs = factored.data();
    nsubs = FactorAlternation(subs, nsubs, flags);
    if (nsubs == 1) return subs[0];
  }

  if (nsubs > kMaxNsub) {
    // Too many children for one node: a node of nodes with kMaxNsub children each, and the
    // remainder in the last.
    const int nbig = (nsubs + kMaxNsub - 1) / kMaxNsub;
    // With nsubs = 2 * kMaxNsub + 1, nbig is 3: two full pieces and a remainder of one child,
    // which the recursive call returns unwrapped as the third entry.
    Regexp* re = new Regexp(op, flags);
    re->AllocSub(nbig);
    Regexp** big = re->sub();
    for (int i = 0; i < nbig - 1; i++) {
      Regexp* piece = new Regexp(op, flags);
      piece->AllocSub(kMaxNsub);
      std::copy(subs + i * kMaxNsub, subs + (i + 1) * kMaxNsub, piece->sub());
      big[i] = piece;
    }
    // The remainder is between 1 and kMaxNsub, so the call below does not split again. Factoring
    // is turned off there because it has already been done over the whole list.
    const int done = (nbig - 1) * kMaxNsub;
    big[nbig - 1] = ConcatOrAlternate(op, subs + done, nsubs - done, flags, false);
    return re;
  }

  Regexp* re = new Regexp(op, flags);
  re->AllocSub(nsubs);
  std::copy(subs, subs + nsubs, re->sub());
  return re;
}

Regexp* Regexp::Concat(Regexp** subs, int nsubs, ParseFlags flags) {
  return ConcatOrAlternate(kRegexpConcat, subs, nsubs, flags, false);
}

Regexp* Regexp::AlternateNoFactor(Regexp** subs, int nsubs, ParseFlags flags) {
  return ConcatOrAlternate(kRegexpAlternate, subs, nsubs, flags, false);
}

Regexp* Regexp::Capture(Regexp* sub, ParseFlags flags, int cap) {
  Regexp* re = new Regexp(kRegexpCapture, flags);
  re->AllocSub(1);
  re->sub()[0] = sub;
  re->cap_ = cap;
  return re;
}

Regexp* Regexp::Repeat(Regexp* sub, ParseFlags flags, int min, int max) {
  Regexp* re = new Regexp(kRegexpRepeat, flags);
  re->AllocSub(1);
  re->sub()[0] = sub;
  re->min_ = min;
  re->max_ = max;
  return re;
}

// A string node always has at least two runes: none gives an empty match, one a plain literal.
// Equality depends on this, because it compares operators first and would not see a one-rune
// string as the same literal.
Regexp* Regexp::LiteralString(const Rune* runes, int nrunes, ParseFlags flags) {
  if (nrunes <= 0) return new Regexp(kRegexpEmptyMatch, flags);
  if (nrunes == 1) {
    Regexp* re = new Regexp(kRegexpLiteral, flags);
    re->rune_ = runes[0];
    return re;
  }
  Regexp* re = new Regexp(kRegexpLiteralString, flags);
  for (int i = 0; i < nrunes; i++) re->AddRuneToString(runes[i]);
  return re;
}

// Takes ownership of cc, which the destructor releases through Delete.
Regexp* Regexp::NewCharClass(CharClass* cc, ParseFlags flags) {
  Regexp* re = new Regexp(kRegexpCharClass, flags);
  re->cc_ = cc;
  return re;
}

Regexp* Regexp::HaveMatch(int match_id, ParseFlags flags) {
  Regexp* re = new Regexp(kRegexpHaveMatch, flags);
  re->match_id_ = match_id;
  return re;
}

// ---------------------------------------------------------------------------------------------
// Equality

bool Regexp::TopEqual(Regexp* a, Regexp* b) {
  if (a->op() != b->op()) return false;

  // The exclusive or keeps the bits in which the two nodes differ, masked to one flag. Each case
  // tests only the flag that matters to its operator, so other differences in flags do not make
  // nodes unequal.
  auto same_flag = [a, b](ParseFlags flag) {
    return ((a->parse_flags() ^ b->parse_flags()) & flag) == 0;
  };

  switch (a->op()) {
    case kRegexpNoMatch:
    case kRegexpEmptyMatch:
    case kRegexpAnyChar:
    case kRegexpAnyByte:
    case kRegexpBeginLine:
    case kRegexpEndLine:
    case kRegexpWordBoundary:
    case kRegexpNoWordBoundary:
    case kRegexpBeginText:
      return true;

    case kRegexpEndText:
      return same_flag(kParseWasDollar);

    case kRegexpLiteral:
      return a->rune() == b->rune() && same_flag(kParseFoldCase);

    case kRegexpLiteralString:
      // The lengths are compared first, so memcmp stays within both arrays.
      return a->nrunes() == b->nrunes() && same_flag(kParseFoldCase) &&
             std::memcmp(a->runes(), b->runes(), a->nrunes() * sizeof(Rune)) == 0;

    case kRegexpAlternate:
    case kRegexpConcat:
      // Only the number of children is settled here. Equal compares the children and relies on
      // this to index both lists with a's count.
      return a->nsub() == b->nsub();

    case kRegexpStar:
    case kRegexpPlus:
    case kRegexpQuest:
      return same_flag(kParseNonGreedy);

    case kRegexpRepeat:
      return same_flag(kParseNonGreedy) && a->min() == b->min() && a->max() == b->max();

    case kRegexpCapture:
      return a->cap() == b->cap() && a->name() == b->name();

    case kRegexpHaveMatch:
      return a->match_id() == b->match_id();

    case kRegexpCharClass: {
      CharClass* acc = a->cc();
      CharClass* bcc = b->cc();
      // The number of ranges must agree before std::equal runs, since it is bounded only by the
      // end of a's ranges.
      return acc->size() == bcc->size() && acc->end() - acc->begin() == bcc->end() - bcc->begin() &&
             std::equal(acc->begin(), acc->end(), bcc->begin(),
                        [](const RuneRange& x, const RuneRange& y) {
                          return x.lo == y.lo && x.hi == y.hi;
                        });
    }
  }

  LOG(ERROR) << "Unexpected op in Regexp::Equal: " << static_cast<int>(a->op());
  return false;
}

// Null equals only null. Each pair of nodes has its tops compared before it is descended into or
// stacked, so a mismatch ends the search early.
bool Regexp::Equal(Regexp* a, Regexp* b) {
  if (a == nullptr || b == nullptr) return a == b;
  if (!TopEqual(a, b)) return false;

  // Pairs whose tops are known equal but whose children are still to be compared.
  std::vector<std::pair<Regexp*, Regexp*>> stack;
  for (;;) {
    switch (a->op()) {
      case kRegexpAlternate:
      case kRegexpConcat:
        for (int i = 0; i < a->nsub(); i++) {
          Regexp* a2 = a->sub()[i];
          Regexp* b2 = b->sub()[i];
          if (!TopEqual(a2, b2)) return false;
          stack.emplace_back(a2, b2);
        }
        break;

      case kRegexpStar:
      case kRegexpPlus:
      case kRegexpQuest:
      case kRegexpRepeat:
      case kRegexpCapture: {
        Regexp* a2 = a->sub()[0];
        Regexp* b2 = b->sub()[0];
        if (!TopEqual(a2, b2)) return false;
        // A single child is followed directly, so a chain of repetitions and captures takes no
        // stack space.
        a = a2;
        b = b2;
        continue;
      }

      default:
        break;
    }

    // Every pair seen had equal tops and none has children left to compare, so the trees are
    // equal.
    if (stack.empty()) return true;
    a = stack.back().first;
    b = stack.back().second;
    stack.pop_back();
  }
}

// ---------------------------------------------------------------------------------------------
// Queries

class NumCapturesWalker : public Regexp::Walker<int> {
 public:
  int ncapture() const { return ncapture_; }

  int PreVisit(Regexp* re, int parent_arg, bool*) override {
    if (re->op() == kRegexpCapture) ncapture_++;
    return parent_arg;
  }

  int ShortVisit(Regexp*, int parent_arg) override {
    // A subtree that arrives here adds nothing to the count, so the total would be too low.
    LOG(ERROR) << "NumCapturesWalker::ShortVisit called";
    return parent_arg;
  }

 private:
  int ncapture_ = 0;
};

int Regexp::NumCaptures() {
  NumCapturesWalker w;
  w.Walk(this, 0);
  return w.ncapture();
}

// Replaces the contents of bytes. Latin-1 writes the low 8 bits of each rune, the other branch
// UTF-8: 'a' followed by U+00E9 takes two bytes in the first and three in the second.
void ConvertRunesToBytes(bool latin1, const Rune* runes, int nrunes, std::string* bytes) {
  if (latin1) {
    bytes->resize(nrunes);
    for (int i = 0; i < nrunes; i++) (*bytes)[i] = static_cast<char>(runes[i] & 0xFF);
    return;
  }
  // Sized for the longest encoding of each rune, so p stays inside the buffer; the final resize
  // cuts it to what was written.
  bytes->resize(static_cast<size_t>(nrunes) * UTFmax);
  char* p = bytes->data();
  for (int i = 0; i < nrunes; i++) p += runetochar(p, &runes[i]);
  bytes->resize(p - bytes->data());
}

namespace {

// The runes of a literal or literal string node, converted to bytes under its flags.
void LiteralBytes(Regexp* re, std::string* prefix, bool* foldcase) {
  const bool latin1 = (re->parse_flags() & Regexp::kParseLatin1) != 0;
  if (re->op() == kRegexpLiteral) {
    const Rune r = re->rune();
    ConvertRunesToBytes(latin1, &r, 1, prefix);
  } else {
    ConvertRunesToBytes(latin1, re->runes(), re->nrunes(), prefix);
  }
  *foldcase = (re->parse_flags() & Regexp::kParseFoldCase) != 0;
}

// Must hold before LiteralBytes is called, which treats any node other than a single literal as a
// string.
bool IsLiteral(Regexp* re) {
  return re->op() == kRegexpLiteral || re->op() == kRegexpLiteralString;
}

}  // namespace

// Splits an expression that begins with a text anchor and a literal. For ^abc[0-9]+ the prefix is
// "abc" and suffix the repeated class; for ^abc alone suffix is an empty match. The caller owns
// suffix. On failure the prefix is empty and suffix null.
bool Regexp::RequiredPrefix(std::string* prefix, bool* foldcase, Regexp** suffix) {
  prefix->clear();
  *foldcase = false;
  *suffix = nullptr;

  if (op_ != kRegexpConcat) return false;
  int i = 0;
  while (i < nsub_ && sub()[i]->op() == kRegexpBeginText) i++;
  // Fails for an expression with no leading anchor, and for one made of anchors alone.
  if (i == 0 || i >= nsub_) return false;
  Regexp* re = sub()[i];
  if (!IsLiteral(re)) return false;

  i++;
  if (i < nsub_) {
    // Concat takes over one reference per child, but this node keeps its own, so each needs
    // another. If a single child is left, Concat returns that very node.
    for (int j = i; j < nsub_; j++) sub()[j]->Incref();
    *suffix = Concat(sub() + i, nsub_ - i, parse_flags());
  } else {
    *suffix = new Regexp(kRegexpEmptyMatch, parse_flags());
  }
  LiteralBytes(re, prefix, foldcase);
  return true;
}

// Needs no anchor and returns no remainder, since the bytes only tell a search where a match may
// begin. False leaves the prefix empty.
bool Regexp::RequiredPrefixForAccel(std::string* prefix, bool* foldcase) {
  prefix->clear();
  *foldcase = false;

  Regexp* re = this;
  if (re->op() == kRegexpConcat && re->nsub() > 0) re = re->sub()[0];
  // Walks down the leftmost edge through captures, entering a concatenation at each level. For
  // (abc)d it goes from the concatenation to the capture to the string and yields "abc"; the d is
  // not joined on. For (a+)b it stops at the repetition and fails.
  while (re->op() == kRegexpCapture) {
    re = re->sub()[0];
    if (re->op() == kRegexpConcat && re->nsub() > 0) re = re->sub()[0];
  }
  if (!IsLiteral(re)) return false;
  LiteralBytes(re, prefix, foldcase);
  return true;
}

}  // namespace rex
