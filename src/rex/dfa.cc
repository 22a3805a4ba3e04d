/*
 * Matches a program against text by simulating all its threads at once and remembering each
 * distinct thread set as a State, so a byte seen before in the same state costs one table load.
 * Prog::SearchDFA turns a request into a match kind and flags, GetDFA supplies the automaton, and
 * DFA::Search takes the cache lock, picks a start state and runs the loop. A missing transition
 * goes to RunStateOnByte, which expands the state into a work queue, steps it over the byte and
 * packs the result back into a cached state. Running out of budget is reported as null; the loop
 * then saves the states it needs, resets the cache and restores them.
 */
#include "rex/dfa.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <new>
#include <utility>
#include <vector>

#include "core/base/internal/call_once.h"
#include "core/log/log.h"
#include "rex/hooks.h"

namespace rex {

std::atomic<bool> dfa_should_bail_when_slow{true};

namespace {

// Flag word of a state.
constexpr uint32_t kFlagEmptyMask = 0xFF;   // empty-width conditions known to hold
// The flag word is part of a state's identity: bits 0 to 7 hold known conditions, bit 8 the match,
// bit 9 the last-word bit, and bits 16 and up the needed conditions. RunStateOnByte takes needs
// out with a plain right shift, so nothing else may live above bit 15.
constexpr uint32_t kFlagMatch = 0x100;      // a matching state
constexpr uint32_t kFlagLastWord = 0x200;   // the last byte consumed was a word byte
constexpr int kFlagNeedShift = 16;          // conditions the state's EmptyWidths need

// Instruction-list entries that are not instruction ids.
constexpr int kMark = -1;
// Divides instruction ids from the match ids that follow them in a many-match state. Like kMark it
// is negative, so it cannot be mistaken for an instruction id.
constexpr int kMatchSep = -2;

// The end of the text, fed to the automaton as one more byte.
constexpr int kByteEndText = 256;

}  // namespace

// A state is a set of program threads plus the context flags that affect them. Header and
// transition table share one allocation, and next() finds the table directly behind the header, so
// a State made on its own, such as the lookup key in CachedState, must never have next() called on
// it.
struct DFA::State {
  bool IsMatch() const { return (flag_ & kFlagMatch) != 0; }
  std::atomic<State*>* next() { return reinterpret_cast<std::atomic<State*>*>(this + 1); }

  int* inst_;      // the list heads, Marks and, in many-match mode, the match ids
  int ninst_;
  uint32_t flag_;
  // Followed by (byte classes + 1) transitions.
};

// Besides fixing the size used in the budget sums, 16 bytes keep the transition array behind the
// header aligned for 8-byte pointers.
static_assert(sizeof(DFA::State) == 16, "a state's header is 16 bytes");

namespace {

// Sentinels with no storage behind them: they may be compared but not dereferenced. Dead means no
// further byte can lead to a match; full match means the rest of the text is accepted whatever it
// holds.
DFA::State* const kDeadState = reinterpret_cast<DFA::State*>(1);
DFA::State* const kFullMatchState = reinterpret_cast<DFA::State*>(2);
// Null counts as special too, so a pointer that fails this test can be dereferenced.
inline bool IsSpecial(const DFA::State* s) {
  return reinterpret_cast<uintptr_t>(s) <= 2;
}

}  // namespace

// A work queue of instruction ids in priority order, with marks between priority groups (only
// leftmost-longest searches use marks: values from the instruction count up).
class DFA::Workq {
 public:
  // Ids 0 to n - 1 are instructions and n to n + maxmark - 1 are marks. Each mark gets a fresh
  // number because a set holds a value only once: with n = 50 the first two marks are 50 and 51.
  Workq(int n, int maxmark) : set_(n + maxmark), n_(n), maxmark_(maxmark), nextmark_(n) {}

  bool is_mark(int i) const { return i >= n_; }
  int maxmark() const { return maxmark_; }
  int size() const { return set_.size(); }
  int at(int i) const { return set_.begin()[i]; }
  bool contains(int id) const { return set_.contains(id); }

  void clear() {
    set_.clear();
    nextmark_ = n_;
  }
  void mark() {
    // Two marks in a row would enclose an empty priority group, so the second is dropped.
    if (last_was_mark_) return;
    last_was_mark_ = true;
    set_.insert_new(nextmark_++);
  }
  void insert_new(int id) {
    last_was_mark_ = false;
    set_.insert_new(id);
  }

 private:
  SparseSet set_;
  int n_;
  int maxmark_;
  int nextmark_;
  bool last_was_mark_ = true;
};

#if defined(__SANITIZE_THREAD__)
extern "C" void __tsan_acquire(void* addr);
extern "C" void __tsan_release(void* addr);
// The thread sanitizer cannot see the counting mutex's reader sections (plain stores inside
// restartable sequences): it is told of the order the mutex gives, or it would take a reset
// freeing states that finished searches read for a race.
inline void CacheAcquired(void* mu) { __tsan_acquire(mu); }
inline void CacheReleased(void* mu) { __tsan_release(mu); }
#else
inline void CacheAcquired(void*) {}
inline void CacheReleased(void*) {}
#endif

// The search's hold on the cache mutex: a reader from construction, the writer after
// LockForWriting, released on destruction.
class DFA::RWLocker {
 public:
  explicit RWLocker(concurrent::CountingMutex* mu) : mu_(mu) {
    mu_->ReaderLock();
    CacheAcquired(mu_);
  }
  ~RWLocker() {
    // The sanitizer is told before the real unlock, since another thread may take the mutex the
    // moment it is released.
    CacheReleased(mu_);
    if (writing_) {
      mu_->Unlock();
    } else {
      mu_->ReaderUnlock();
    }
  }
  RWLocker(const RWLocker&) = delete;
  RWLocker& operator=(const RWLocker&) = delete;

  // Releases the reader side first, so another search may reset the cache in between.
  void LockForWriting() {
    // A search that resets more than once already holds the writer side and keeps it until it
    // ends; taking the mutex again would mean waiting for itself.
    if (writing_) return;
    CacheReleased(mu_);
    mu_->ReaderUnlock();
    mu_->Lock();
    CacheAcquired(mu_);
    writing_ = true;
  }

 private:
  concurrent::CountingMutex* mu_;
  bool writing_ = false;
};

// Keeps a state's contents across a cache reset and makes it again afterwards.
class DFA::StateSaver {
 public:
  // Must be built before the reset, while the state is still alive, because the instruction list
  // is copied out of it. Sentinels have no contents and survive a reset as they are.
  StateSaver(DFA* dfa, State* state) : dfa_(dfa) {
    if (IsSpecial(state)) {
      special_ = state;
      return;
    }
    inst_.assign(state->inst_, state->inst_ + state->ninst_);
    flag_ = state->flag_;
  }
  StateSaver(const StateSaver&) = delete;
  StateSaver& operator=(const StateSaver&) = delete;

  // The state again; null when the cache has no room for it.
  State* Restore() {
    if (special_ != nullptr) return special_;
    // Looking up and inserting states needs the state mutex. If two savers hold equal contents,
    // the second gets the state the first one made, so the search loop's test of s against start
    // still works after a reset.
    core::MutexLock l(&dfa_->mutex_);
    State* s = dfa_->CachedState(inst_.data(), static_cast<int>(inst_.size()), flag_);
    if (s == nullptr) LOG(ERROR) << "StateSaver failed to restore state.";
    return s;
  }

 private:
  DFA* dfa_;
  State* special_ = nullptr;
  std::vector<int> inst_;
  uint32_t flag_ = 0;
};

// Mixes in the flag, the length and every list entry, the same fields StateEqual compares, so
// equal states hash alike. A new identity field has to be added to both.
size_t DFA::StateHash::operator()(const State* s) const {
  uint64_t h = 0x9E3779B97F4A7C15ull ^ s->flag_;
  h = (h ^ static_cast<uint32_t>(s->ninst_)) * 0xFF51AFD7ED558CCDull;
  for (int i = 0; i < s->ninst_; i++) {
    h = (h ^ static_cast<uint32_t>(s->inst_[i])) * 0xC4CEB9FE1A85EC53ull;
    h ^= h >> 29;
  }
  return static_cast<size_t>(h ^ (h >> 32));
}

// Compares contents, not addresses, which lets a temporary key find the cached state.
bool DFA::StateEqual::operator()(const State* a, const State* b) const {
  if (a == b) return true;
  return a->flag_ == b->flag_ && a->ninst_ == b->ninst_ &&
         std::memcmp(a->inst_, b->inst_, a->ninst_ * sizeof(int)) == 0;
}

DFA::DFA(Prog* prog, Prog::MatchKind kind, int64_t max_mem)
    : prog_(prog), kind_(kind), mem_budget_(max_mem) {
  for (std::atomic<State*>& s : start_) s.store(nullptr, std::memory_order_relaxed);
  if (kind_ == Prog::kLongestMatch) nmark_ = prog_->size();
  // Bounds the stack of AddToQueue. An id already in the queue is not expanded again, so each
  // capture, empty-width or nop instruction pushes its successor at most once; marks and the
  // initial id make up the rest.
  nstack_ = prog_->inst_count(kInstCapture) + prog_->inst_count(kInstEmptyWidth) +
            prog_->inst_count(kInstNop) + nmark_ + 1;
  mem_budget_ -= sizeof(DFA);
  // Charges two queues with two ints per possible entry. For a longest-match program of 100
  // instructions that is (100 + 100) * 8 * 2 = 3200 bytes.
  mem_budget_ -= static_cast<int64_t>(prog_->size() + nmark_) * (sizeof(int) + sizeof(int)) * 2;
  mem_budget_ -= static_cast<int64_t>(nstack_) * sizeof(int);
  if (mem_budget_ < 0) {
    init_failed_ = true;
    return;
  }
  // What remains after the fixed costs is the allowance for states, and ResetCache returns to this
  // figure.
  state_budget_ = mem_budget_;
  // Upper estimate for one state. With 10 byte classes and 20 list entries it is 16 + 11 * 8 + 20
  // * 4 = 184 bytes, so at least 3680 bytes must be left.
  int64_t one_state = sizeof(State) +
                      static_cast<int64_t>(prog_->bytemap_range() + 1) * sizeof(std::atomic<State*>) +
                      static_cast<int64_t>(prog_->list_count() + nmark_) * sizeof(int);
  if (state_budget_ < 20 * one_state) {
    init_failed_ = true;
    return;
  }
  q0_ = new Workq(prog_->size(), nmark_);
  q1_ = new Workq(prog_->size(), nmark_);
  stack_ = new int[nstack_];
}

DFA::~DFA() {
  delete q0_;
  delete q1_;
  delete[] stack_;
  ClearCache();
}

// Frees the states but leaves start_ and the budget alone, which ResetCache puts right. No other
// search may be running, as it could hold pointers into the cache.
void DFA::ClearCache() {
  for (State* s : state_cache_) {
    delete[] s->inst_;
    // The state was built by placement new in raw memory larger than a State, so it is destroyed
    // and its memory released in two separate steps.
    s->~State();
    ::operator delete(static_cast<void*>(s));
  }
  state_cache_.clear();
}

size_t DFA::CachedStatesForTesting() {
  core::MutexLock l(&mutex_);
  return state_cache_.size();
}

// Packs a queue into canonical form so that equivalent queues share one state. Returns a sentinel
// when the outcome is already settled, and null when the budget is spent. The caller holds mutex_.
DFA::State* DFA::WorkqToCachedState(Workq* q, Workq* mq, uint32_t flag) {
  // Room for all of q, the separator and one match id per entry of mq.
  int cap = q->size() + (mq != nullptr ? mq->size() + 1 : 0);
  std::vector<int> inst(std::max(cap, 1));
  int n = 0;
  uint32_t needflags = 0;
  bool sawmatch = false;
  bool sawmark = false;
  for (int i = 0; i < q->size(); i++) {
    int id = q->at(i);
    // Threads after a match have lower priority and cannot win. First-match mode cuts at the very
    // next entry, longest-match only at the next mark, since threads within one group may still
    // produce a longer match.
    if (sawmatch && (kind_ == Prog::kFirstMatch || q->is_mark(id))) break;
    if (q->is_mark(id)) {
      // A mark is copied only behind an instruction, so leading and doubled marks disappear; a
      // trailing one is removed after the loop.
      if (n > 0 && inst[n - 1] != kMark) {
        sawmark = true;
        inst[n++] = kMark;
      }
      continue;
    }
    Prog::Inst* ip = prog_->inst(id);
    // The search can stop here only if a match is already known and no better thread precedes this
    // one: in first-match mode it must be the first entry and greedy, in longest-match mode it
    // must lie in the first group.
    if (ip->opcode() == kInstAltMatch && kind_ != Prog::kManyMatch &&
        (kind_ != Prog::kFirstMatch || (i == 0 && ip->greedy(prog_))) &&
        (kind_ != Prog::kLongestMatch || !sawmark) && (flag & kFlagMatch) != 0) {
      return kFullMatchState;
    }
    // Only list heads are kept: the rest of a list comes back with its head.
    if (prog_->inst(id - 1)->last()) inst[n++] = id;
    if (ip->opcode() == kInstEmptyWidth) needflags |= ip->empty();
    // With an end anchor, reaching the match instruction proves nothing until the text ends, so
    // the threads behind it must be kept.
    if (ip->opcode() == kInstMatch && !prog_->anchor_end()) sawmatch = true;
  }
  if (n > 0 && inst[n - 1] == kMark) n--;
  // When no kept instruction waits for a condition, the context cannot matter and is dropped to
  // merge states: flags 0x300 become 0x100, and 0x200 becomes 0.
  if (needflags == 0) flag &= kFlagMatch;
  // Only an empty list without the match bit is dead. An empty list with it still has to report
  // its match.
  if (n == 0 && flag == 0) return kDeadState;

  if (kind_ == Prog::kLongestMatch) {
    // Within a priority group order does not matter: sorting merges equal states.
    int* ip = inst.data();
    int* ep = ip + n;
    // Sorts each stretch between marks on its own: 7 3 mark 9 5 becomes 3 7 mark 5 9.
    while (ip < ep) {
      int* markp = std::find(ip, ep, kMark);
      std::sort(ip, markp);
      if (markp < ep) markp++;
      ip = markp;
    }
  }
  // Many-match queues have no marks and no priorities, so the whole list can be sorted.
  if (kind_ == Prog::kManyMatch) std::sort(inst.data(), inst.data() + n);

  // mq is the queue as it stood before the byte was consumed, and its match instructions are the
  // patterns that had matched by then. The ids go in after the sort so that they stay behind the
  // separator.
  if (mq != nullptr) {
    inst[n++] = kMatchSep;
    for (int i = 0; i < mq->size(); i++) {
      int id = mq->at(i);
      if (mq->is_mark(id)) continue;
      Prog::Inst* ip = prog_->inst(id);
      if (ip->opcode() == kInstMatch) inst[n++] = ip->match_id();
    }
  }

  flag |= needflags << kFlagNeedShift;
  return CachedState(inst.data(), n, flag);
}

// Returns the one state with these contents, creating it if the budget allows. The caller holds
// mutex_. inst is borrowed for the lookup and copied into a new state.
DFA::State* DFA::CachedState(const int* inst, int ninst, uint32_t flag) {
  State key;
  key.inst_ = const_cast<int*>(inst);
  key.ninst_ = ninst;
  key.flag_ = flag;
  auto it = state_cache_.find(&key);
  if (it != state_cache_.end()) return *it;

  // 18 more bytes a state for the hash set's own table.
  int nnext = prog_->bytemap_range() + 1;
  // With 10 byte classes and 5 list entries a state is charged 16 + 88 + 20 + 18 = 142 bytes.
  int64_t mem = static_cast<int64_t>(sizeof(State)) + nnext * sizeof(std::atomic<State*>) +
                static_cast<int64_t>(ninst) * sizeof(int) + 18;
  if (mem_budget_ < mem) {
    // A smaller state might still fit, but from here on every new state is refused until a reset,
    // while existing ones are still found.
    mem_budget_ = -1;
    return nullptr;
  }
  mem_budget_ -= mem;

  void* space = ::operator new(sizeof(State) + nnext * sizeof(std::atomic<State*>));
  State* s = new (space) State;
  // A null transition means not computed yet, which is why dead states need a sentinel of their
  // own.
  for (int i = 0; i < nnext; i++) new (&s->next()[i]) std::atomic<State*>(nullptr);
  s->inst_ = new int[std::max(ninst, 1)];
  std::memcpy(s->inst_, inst, ninst * sizeof(int));
  s->ninst_ = ninst;
  s->flag_ = flag;
  // Inserted only when all fields are set, because the set hashes and compares the contents.
  state_cache_.insert(s);
  return s;
}

// The inverse of WorkqToCachedState: each stored list head is expanded again under the conditions
// recorded in the state, which brings back the instructions that were left out.
void DFA::StateToWorkq(State* s, Workq* q) {
  q->clear();
  for (int i = 0; i < s->ninst_; i++) {
    if (s->inst_[i] == kMark) {
      q->mark();
    } else if (s->inst_[i] == kMatchSep) {
      // Everything past the separator is a match id and must not be followed as an instruction.
      break;
    } else {
      AddToQueue(q, s->inst_[i], s->flag_ & kFlagEmptyMask);
    }
  }
}

// Adds id and all that can be reached from it without consuming a byte, given the conditions in
// flag. An explicit stack replaces recursion, and entries are visited in priority order. It uses
// the shared stack_, so the caller holds mutex_.
void DFA::AddToQueue(Workq* q, int id, uint32_t flag) {
  int* stk = stack_;
  int nstk = 0;
  stk[nstk++] = id;
  while (nstk > 0) {
    id = stk[--nstk];
    for (;;) {
      if (id == kMark) {
        q->mark();
        break;
      }
      // Id 0 is never queued. Skipping ids already present ends loops in the program and keeps the
      // earlier, higher-priority position.
      if (id == 0 || q->contains(id)) break;
      q->insert_new(id);
      Prog::Inst* ip = prog_->inst(id);
      bool next = false;
      switch (ip->opcode()) {
        case kInstByteRange:
        case kInstMatch:
          if (!ip->last()) {
            id = id + 1;
            next = true;
          }
          break;
        case kInstCapture:
        case kInstNop:
          // The next list entry waits on the stack while out is followed first, which preserves
          // priority order.
          if (!ip->last()) stk[nstk++] = id + 1;
          // The loop that starts threads further right begins a lower-priority group.
          if (ip->opcode() == kInstNop && q->maxmark() > 0 && id == prog_->start_unanchored() &&
              id != prog_->start()) {
            // Pushed on top of id + 1 and therefore popped before it: first everything reachable
            // through out, then the mark, then the rest of the list.
            stk[nstk++] = kMark;
          }
          id = ip->out();
          next = true;
          break;
        case kInstAltMatch:
          id = id + 1;
          next = true;
          break;
        case kInstEmptyWidth:
          if (!ip->last()) stk[nstk++] = id + 1;
          // The path is blocked, yet the instruction stays in the queue. WorkqToCachedState thus
          // records the condition as needed, and RunStateOnByte can try again once it holds.
          if ((ip->empty() & ~flag) != 0) break;
          id = ip->out();
          next = true;
          break;
        default:
          LOG(ERROR) << "unhandled opcode: " << static_cast<int>(ip->opcode());
          break;
      }
      if (!next) break;
    }
  }
}

// Expands again into an empty queue, since AddToQueue would skip ids that are already present and
// never retry their blocked paths.
void DFA::RunWorkqOnEmptyString(Workq* oldq, Workq* newq, uint32_t flag) {
  newq->clear();
  for (int i = 0; i < oldq->size(); i++) {
    int id = oldq->at(i);
    AddToQueue(newq, oldq->is_mark(id) ? kMark : id, flag);
  }
}

// Moves every thread of oldq over c into newq. *ismatch tells whether a thread had matched before
// c was consumed, so matches show up one step late.
void DFA::RunWorkqOnByte(Workq* oldq, Workq* newq, int c, uint32_t flag, bool* ismatch) {
  newq->clear();
  for (int i = 0; i < oldq->size(); i++) {
    int id = oldq->at(i);
    if (oldq->is_mark(id)) {
      // A match in an earlier group beats every thread that started further right, so the
      // remaining groups are dropped.
      if (*ismatch) break;
      newq->mark();
      continue;
    }
    Prog::Inst* ip = prog_->inst(id);
    switch (ip->opcode()) {
      case kInstFail:
      case kInstCapture:
      case kInstNop:
      case kInstAltMatch:
      case kInstEmptyWidth:
        break;
      case kInstByteRange: {
        if (!ip->Matches(c)) break;
        AddToQueue(newq, ip->out(), flag);
        // The rest of the list lies contiguously in the queue; no later range of it that the
        // hint skips can match c.
        if (ip->hint() != 0) {
          // The loop adds one itself: a hint of 3 at i = 10 sets i to 12, and the next entry
          // examined is 13.
          i += ip->hint() - 1;
        } else {
          // Without a hint the rest of the list is skipped. If two entries follow this one at i =
          // 4, i becomes 6 and the loop resumes at 7.
          Prog::Inst* ip0 = ip;
          while (!ip->last()) ++ip;
          i += static_cast<int>(ip - ip0);
        }
        break;
      }
      case kInstMatch:
        // An end-anchored match counts only on the end-of-text step. Many-match mode takes it at
        // any position.
        if (prog_->anchor_end() && c != kByteEndText && kind_ != Prog::kManyMatch) break;
        *ismatch = true;
        // Everything left in the queue has lower priority than this match, so its threads are not
        // carried over.
        if (kind_ == Prog::kFirstMatch) return;
        break;
      default:
        LOG(ERROR) << "unhandled opcode: " << static_cast<int>(ip->opcode());
        break;
    }
  }
}

DFA::State* DFA::RunStateOnByteLocked(State* s, int c) {
  core::MutexLock l(&mutex_);
  return RunStateOnByte(s, c);
}

// Computes one missing transition and stores it in the state. Null means the budget ran out, or
// that a dead or null state was passed in. The caller holds mutex_, because the queues and the
// stack are shared.
DFA::State* DFA::RunStateOnByte(State* state, int c) {
  if (IsSpecial(state)) {
    if (state == kFullMatchState) return kFullMatchState;
    if (state == kDeadState) {
      LOG(ERROR) << "DeadState in RunStateOnByte";
    } else {
      LOG(ERROR) << "NULL state in RunStateOnByte";
    }
    return nullptr;
  }
  std::atomic<State*>* slot = &state->next()[ByteMap(c)];
  // Another thread may have filled the slot while this one waited for the mutex. Stores to it
  // happen under the same mutex, so a relaxed load is enough.
  State* ns = slot->load(std::memory_order_relaxed);
  if (ns != nullptr) return ns;

  StateToWorkq(state, q0_);
  uint32_t needflag = state->flag_ >> kFlagNeedShift;
  uint32_t beforeflag = state->flag_ & kFlagEmptyMask;
  uint32_t oldbeforeflag = beforeflag;
  uint32_t afterflag = 0;
  // A newline ends a line before it is consumed and begins one after it, so it sets a condition on
  // each side of the step.
  if (c == '\n') {
    beforeflag |= kEmptyEndLine;
    afterflag |= kEmptyBeginLine;
  }
  if (c == kByteEndText) beforeflag |= kEmptyEndLine | kEmptyEndText;
  bool islastword = (state->flag_ & kFlagLastWord) != 0;
  bool isword = c != kByteEndText && IsWordChar(static_cast<uint8_t>(c));
  // A boundary lies between bytes of different kinds: after 'a', a space gives isword false and
  // islastword true, hence a word boundary. The end of the text counts as a non-word byte.
  beforeflag |= isword == islastword ? kEmptyNonWordBoundary : kEmptyWordBoundary;

  // Conditions that now hold may open paths the state could not take before.
  if ((beforeflag & ~oldbeforeflag & needflag) != 0) {
    RunWorkqOnEmptyString(q0_, q1_, beforeflag);
    std::swap(q0_, q1_);
  }
  bool ismatch = false;
  // Threads that step over c are expanded under afterflag, the conditions that hold behind the
  // byte.
  RunWorkqOnByte(q0_, q1_, c, afterflag, &ismatch);
  std::swap(q0_, q1_);

  uint32_t flag = afterflag;
  if (ismatch) flag |= kFlagMatch;
  if (isword) flag |= kFlagLastWord;
  if (ismatch && kind_ == Prog::kManyMatch) {
    // After the swap q1_ is the queue from before the byte, where the match instructions that
    // fired are found.
    ns = WorkqToCachedState(q0_, q1_, flag);
  } else {
    ns = WorkqToCachedState(q0_, nullptr, flag);
  }
  // Published only once complete; null (out of memory) leaves the slot unset.
  slot->store(ns, std::memory_order_release);
  return ns;
}

// Every State pointer held by the caller dangles afterwards, so states still needed go through a
// StateSaver first. The writer side keeps other searches out, and this search holds it until it
// ends.
void DFA::ResetCache(RWLocker* cache_lock) {
  cache_lock->LockForWriting();
  hooks::GetDFAStateCacheResetHook()(hooks::DFAStateCacheReset{state_budget_, state_cache_.size()});
  // The start slots point into the cache and would otherwise lead later searches to freed states.
  for (std::atomic<State*>& s : start_) s.store(nullptr, std::memory_order_relaxed);
  ClearCache();
  mem_budget_ = state_budget_;
}

// Reads match ids from the back up to the separator. Call it for matching states only: in
// many-match mode those are built with a separator.
void DFA::AddMatchIds(State* s, SparseSet* matches) {
  for (int i = s->ninst_ - 1; i >= 0; i--) {
    int id = s->inst_[i];
    if (id == kMatchSep) break;
    matches->insert(id);
  }
}

// Chooses the start state from what surrounds the text, building it on first use. Returns false
// only if it does not fit even into an empty cache.
bool DFA::AnalyzeSearch(SearchParams* params) {
  std::string_view text = params->text;
  std::string_view context = params->context;
  const char* tb = text.data();
  const char* te = tb + text.size();
  const char* cb = context.data();
  const char* ce = cb + context.size();
  if (tb < cb || te > ce) {
    LOG(ERROR) << "context does not contain text";
    // A dead start makes Search report no match rather than a failure.
    params->start = kDeadState;
    return true;
  }

  // The start slot follows from the byte beyond the text (a table, since that byte varies from
  // search to search and a chain of tests on it mispredicts); the flags follow from the slot.
  static constexpr auto kStartOfByte = [] {
    std::array<uint8_t, 256> t{};
    for (int c = 0; c < 256; c++) {
      t[c] = c == '\n'                              ? kStartBeginLine
             : IsWordChar(static_cast<uint8_t>(c)) ? kStartAfterWordChar
                                                    : kStartAfterNonWordChar;
    }
    return t;
  }();
  // Indexed by slot / 2.
  static constexpr uint32_t kStartFlags[] = {kEmptyBeginText | kEmptyBeginLine, kEmptyBeginLine,
                                             kFlagLastWord, 0};
  // The edge that matters is the one where scanning begins: the front for a forward search, the
  // back for a backward one.
  bool at_edge = params->run_forward ? tb == cb : te == ce;
  int start = at_edge ? static_cast<int>(kStartBeginText)
                      : kStartOfByte[static_cast<uint8_t>(params->run_forward ? tb[-1] : te[0])];
  // For the text "bar" inside "foo bar" a forward search sees the space, giving slot 6 and no
  // flags; for "ar" it sees 'b', giving slot 4 and the last-word flag. Anchoring makes these slots
  // 7 and 5.
  uint32_t flags = kStartFlags[start / 2];
  if (params->anchored) start |= kStartAnchored;

  std::atomic<State*>* slot = &start_[start];
  if (slot->load(std::memory_order_acquire) == nullptr &&
      !AnalyzeSearchHelper(params, slot, flags)) {
    // The cache may be full of other searches' states, so one reset and a second try come before
    // giving up.
    ResetCache(params->cache_lock);
    if (!AnalyzeSearchHelper(params, slot, flags)) {
      params->failed = true;
      LOG(ERROR) << "Failed to analyze start state.";
      return false;
    }
  }
  params->start = slot->load(std::memory_order_acquire);
  // The accelerator jumps over bytes without stepping the automaton. That is right only if the
  // start state is independent of the skipped bytes, so a start that waits for an empty-width
  // condition rules it out.
  if (params->run_forward && prog_->can_prefix_accel() && !params->anchored &&
      !IsSpecial(params->start) && (params->start->flag_ >> kFlagNeedShift) == 0) {
    params->can_prefix_accel = true;
  }
  return true;
}

bool DFA::AnalyzeSearchHelper(SearchParams* params, std::atomic<State*>* slot, uint32_t flags) {
  if (slot->load(std::memory_order_acquire) != nullptr) return true;
  core::MutexLock l(&mutex_);
  // Checked again under the mutex, as another thread may have stored the start state in the
  // meantime.
  if (slot->load(std::memory_order_relaxed) != nullptr) return true;
  q0_->clear();
  AddToQueue(q0_, params->anchored ? prog_->start() : prog_->start_unanchored(), flags);
  State* start = WorkqToCachedState(q0_, nullptr, flags);
  if (start == nullptr) return false;
  slot->store(start, std::memory_order_release);
  return true;
}

// The search loop, compiled once for each choice of the three options so that the per-byte
// path tests none of them.
template <bool can_prefix_accel, bool want_earliest_match, bool run_forward>
inline bool DFA::InlinedSearchLoop(SearchParams* params) {
  State* start = params->start;
  const uint8_t* bp = reinterpret_cast<const uint8_t*>(params->text.data());
  const uint8_t* p = bp;
  const uint8_t* ep = bp + params->text.size();
  const uint8_t* resetp = nullptr;
  // A backward search begins at the end of the text and runs down to its front, so from here on ep
  // is the far end in either direction.
  if (!run_forward) std::swap(p, ep);
  const uint8_t* bytemap = prog_->bytemap();
  const uint8_t* lastmatch = nullptr;
  bool matched = false;
  SparseSet* matches = kind_ == Prog::kManyMatch ? params->matches : nullptr;

  State* s = start;
  if (s->IsMatch()) {
    matched = true;
    lastmatch = p;
    if (matches != nullptr) AddMatchIds(s, matches);
    if (want_earliest_match) {
      params->ep = reinterpret_cast<const char*>(lastmatch);
      return true;
    }
  }

  while (p != ep) {
    if constexpr (can_prefix_accel && run_forward) {
      // In the start state no match is under way, so p can jump to the next place the prefix may
      // occur. If there is none, the scan ends but the final extra byte is still processed.
      if (s == start) {
        p = static_cast<const uint8_t*>(prog_->PrefixAccel(p, ep - p));
        if (p == nullptr) {
          p = ep;
          break;
        }
      }
    }

    int c;
    if (run_forward) {
      c = *p++;
    } else {
      c = *--p;
    }

    // The acquire load pairs with the release store in RunStateOnByte, so the contents of the new
    // state are visible along with its pointer.
    State* ns = s->next()[bytemap[c]].load(std::memory_order_acquire);
    if (ns == nullptr) {
      ns = RunStateOnByteLocked(s, c);
      if (ns == nullptr) {
        // The cache is full. Give up when the last reset was too recent: the search is making
        // states faster than it makes progress. Distance counts in the scan's direction.
        if (dfa_should_bail_when_slow.load(std::memory_order_relaxed) && resetp != nullptr &&
            kind_ != Prog::kManyMatch) {
          // With 1000 cached states, fewer than 10000 bytes since the last reset mean giving up.
          // The first time the cache fills, resetp is null and the search goes on.
          size_t progress = run_forward ? static_cast<size_t>(p - resetp)
                                        : static_cast<size_t>(resetp - p);
          size_t ncached;
          {
            core::MutexLock l(&mutex_);
            ncached = state_cache_.size();
          }
          if (progress < 10 * ncached) {
            params->failed = true;
            return false;
          }
        }
        resetp = p;
        // start is saved along with s because the prefix accelerator compares against it, and both
        // old pointers die in the reset.
        StateSaver save_start(this, start);
        StateSaver save_s(this, s);
        ResetCache(params->cache_lock);
        if ((start = save_start.Restore()) == nullptr || (s = save_s.Restore()) == nullptr) {
          params->failed = true;
          return false;
        }
        // p has already moved past c, so the same byte is retried from the restored state.
        ns = RunStateOnByteLocked(s, c);
        if (ns == nullptr) {
          LOG(ERROR) << "RunStateOnByteUnlocked failed after ResetCache";
          params->failed = true;
          return false;
        }
      }
    }
    if (IsSpecial(ns)) {
      // No thread is left, so the last recorded match is the final answer; without one, lastmatch
      // is null and matched is false.
      if (ns == kDeadState) {
        params->ep = reinterpret_cast<const char*>(lastmatch);
        return matched;
      }
      params->ep = reinterpret_cast<const char*>(ep);
      return true;
    }

    s = ns;
    if (s->IsMatch()) {
      // For the pattern a on "ab", the matching state is entered on reading 'b' with p at offset
      // 2, so the match ends at offset 1.
      matched = true;
      // The automaton learns of a match one byte late.
      lastmatch = run_forward ? p - 1 : p + 1;
      if (matches != nullptr) AddMatchIds(s, matches);
      if (want_earliest_match) {
        params->ep = reinterpret_cast<const char*>(lastmatch);
        return true;
      }
    }
  }

  // One more byte: the one beyond the text, or the end of the text.
  int lastbyte;
  const char* tb = params->text.data();
  const char* te = tb + params->text.size();
  const char* cb = params->context.data();
  const char* ce = cb + params->context.size();
  // Matches surface a step late and end conditions depend on the following byte, so one more step
  // is taken. For "foo" inside "foobar" that byte is 'b', which lets a word-boundary test see that
  // the word continues.
  if (run_forward) {
    lastbyte = te == ce ? kByteEndText : static_cast<uint8_t>(te[0]);
  } else {
    lastbyte = tb == cb ? kByteEndText : static_cast<uint8_t>(tb[-1]);
  }
  State* ns = s->next()[ByteMap(lastbyte)].load(std::memory_order_acquire);
  if (ns == nullptr) {
    ns = RunStateOnByteLocked(s, lastbyte);
    if (ns == nullptr) {
      // Only s is needed now, since scanning is over. The progress test is skipped as well: a
      // single transition remains.
      StateSaver save_s(this, s);
      ResetCache(params->cache_lock);
      if ((s = save_s.Restore()) == nullptr) {
        params->failed = true;
        return false;
      }
      ns = RunStateOnByteLocked(s, lastbyte);
      if (ns == nullptr) {
        LOG(ERROR) << "RunStateOnByteUnlocked failed after Reset";
        params->failed = true;
        return false;
      }
    }
  }
  if (IsSpecial(ns)) {
    if (ns == kDeadState) {
      params->ep = reinterpret_cast<const char*>(lastmatch);
      return matched;
    }
    params->ep = reinterpret_cast<const char*>(ep);
    return true;
  }
  s = ns;
  if (s->IsMatch()) {
    matched = true;
    // The extra byte did not move p, so no correction by one is needed here.
    lastmatch = p;
    if (matches != nullptr) AddMatchIds(s, matches);
  }
  params->ep = reinterpret_cast<const char*>(lastmatch);
  return matched;
}

bool DFA::FastSearchLoop(SearchParams* params) {
  using Loop = bool (DFA::*)(SearchParams*);
  static constexpr Loop kSearches[] = {
      &DFA::InlinedSearchLoop<false, false, false>, &DFA::InlinedSearchLoop<false, false, true>,
      &DFA::InlinedSearchLoop<false, true, false>,  &DFA::InlinedSearchLoop<false, true, true>,
      &DFA::InlinedSearchLoop<true, false, false>,  &DFA::InlinedSearchLoop<true, false, true>,
      &DFA::InlinedSearchLoop<true, true, false>,   &DFA::InlinedSearchLoop<true, true, true>,
  };
  // The table is ordered so that the options read as a 3-bit number: no acceleration, earliest
  // match and forward give 0 + 2 + 1 = 3, the entry <false, true, true>.
  int index = 4 * params->can_prefix_accel + 2 * params->want_earliest_match +
              1 * params->run_forward;
  return (this->*kSearches[index])(params);
}

bool DFA::Search(std::string_view text, std::string_view context, bool anchored,
                 bool want_earliest_match, bool run_forward, bool* failed, const char** epp,
                 SparseSet* matches) {
  *epp = nullptr;
  if (!ok()) {
    *failed = true;
    return false;
  }
  *failed = false;

  // Held for the whole search, so no other search can free the states this one is walking through.
  RWLocker l(&cache_mutex_);
  SearchParams params(text, context, &l);
  params.anchored = anchored;
  params.want_earliest_match = want_earliest_match;
  params.run_forward = run_forward;
  params.matches = matches;

  if (!AnalyzeSearch(&params)) {
    *failed = true;
    return false;
  }
  if (params.start == kDeadState) return false;
  // Every position matches, so the end follows from the direction: the earliest match ends where
  // scanning begins, the longest at the far end. A forward search gives the front of the text for
  // the first and its back for the second.
  if (params.start == kFullMatchState) {
    *epp = run_forward == want_earliest_match ? text.data() : text.data() + text.size();
    return true;
  }
  bool ret = FastSearchLoop(&params);
  if (params.failed) {
    *failed = true;
    return false;
  }
  *epp = params.ep;
  return ret;
}

// Creates each automaton on first use, once even with concurrent callers. First-match and
// longest-match split the memory evenly. Many-match takes all of it and shares the pointer and
// once flag of first-match, so one program must not be asked for both kinds. A full match has to
// be turned into kLongestMatch beforehand, as SearchDFA does.
DFA* Prog::GetDFA(MatchKind kind) {
  if (kind == kFirstMatch) {
    core::call_once(dfa_first_once_, [](Prog* prog) {
      prog->dfa_first_ = new DFA(prog, kFirstMatch, prog->dfa_mem_ / 2);
    }, this);
    return dfa_first_;
  }
  if (kind == kManyMatch) {
    core::call_once(dfa_first_once_, [](Prog* prog) {
      prog->dfa_first_ = new DFA(prog, kManyMatch, prog->dfa_mem_);
    }, this);
    return dfa_first_;
  }
  core::call_once(dfa_longest_once_, [](Prog* prog) {
    // A reverse program only ever runs longest-match searches.
    int64_t budget = prog->reversed_ ? prog->dfa_mem_ : prog->dfa_mem_ / 2;
    prog->dfa_longest_ = new DFA(prog, kLongestMatch, budget);
  }, this);
  return dfa_longest_;
}

void Prog::DeleteDFA(DFA* dfa) { delete dfa; }

// Translates anchors and match kind into a DFA search and checks what the automaton leaves open.
// When *failed is set, the false result says nothing about whether the text matches.
bool Prog::SearchDFA(std::string_view text, std::string_view const_context, Anchor anchor,
                     MatchKind kind, std::string_view* match0, bool* failed,
                     SparseSet* matches) {
  *failed = false;
  std::string_view context = const_context.data() == nullptr ? text : const_context;
  bool caret = anchor_start();
  bool dollar = anchor_end();
  // A reversed program reads the text from its end, so its start anchor constrains the back of the
  // text. After the swap caret and dollar refer to the text itself.
  if (reversed_) std::swap(caret, dollar);
  if (caret && context.data() != text.data()) return false;
  if (dollar && context.data() + context.size() != text.data() + text.size()) return false;

  bool anchored = anchor == kAnchored || anchor_start() || kind == kFullMatch;
  bool endmatch = false;
  if (kind == kManyMatch) {
    // Collects every pattern that matches; the end is not checked.
  } else if (kind == kFullMatch || anchor_end()) {
    // The match must reach the far end of the text. The longest match is asked for because a
    // shorter preferred one could stop early and hide it.
    endmatch = true;
    kind = kLongestMatch;
  }
  bool want_earliest_match = false;
  if (kind == kManyMatch) {
    // Without a set to fill, the caller learns only whether some pattern matches, so the first
    // match settles it.
    want_earliest_match = matches == nullptr;
  } else if (match0 == nullptr && !endmatch) {
    // Nobody asks where the match ends, so the search may stop at the first one. Longest-match
    // mode sorts its lists, which lets more states merge.
    want_earliest_match = true;
    kind = kLongestMatch;
  }

  DFA* dfa = GetDFA(kind);
  const char* ep;
  bool matched = dfa->Search(text, context, anchored, want_earliest_match, !reversed_, failed,
                             &ep, matches);
  if (*failed) {
    hooks::GetDFASearchFailureHook()(hooks::DFASearchFailure{});
    return false;
  }
  if (!matched) return false;
  // For the text "abc" read forward, a match ending at offset 2 is rejected; a reversed program
  // must end at offset 0.
  if (endmatch && ep != (reversed_ ? text.data() : text.data() + text.size())) return false;
  // Only one end comes from the search; the other is set to the edge where scanning began. An
  // unanchored forward search for ab in "xabz" yields "xab", so the true start needs a separate
  // search.
  if (match0 != nullptr) {
    if (reversed_) {
      *match0 = std::string_view(ep, text.data() + text.size() - ep);
    } else {
      *match0 = std::string_view(text.data(), ep - text.data());
    }
  }
  return true;
}

}  // namespace rex
