#include "rex/nfa.h"

#include <cstring>
#include <utility>

#include "core/log/log.h"

namespace rex {

NFA::NFA(Prog* prog) : prog_(prog), start_(prog->start()) {
  q0_.resize(prog_->size());
  q1_.resize(prog_->size());
  // Each instruction is explored at most once per AddToThreadq: a Capture pushes its alternative
  // and a restore entry, an EmptyWidth or a Nop its alternative, and the first entry is the start.
  nstack_ = 2 * prog_->inst_count(kInstCapture) + prog_->inst_count(kInstEmptyWidth) +
            prog_->inst_count(kInstNop) + 1;
  stack_.reset(new AddState[nstack_]);
}

NFA::~NFA() {
  delete[] match_;
  for (Thread& t : arena_) delete[] t.capture;
}

NFA::Thread* NFA::AllocThread() {
  Thread* t = freelist_;
  if (t != nullptr) {
    freelist_ = t->next;
    t->ref = 1;
    return t;
  }
  arena_.emplace_back();
  t = &arena_.back();
  t->ref = 1;
  t->capture = new const char*[ncapture_];
  return t;
}

void NFA::Decref(Thread* t) {
  if (--t->ref > 0) return;
  t->next = freelist_;
  freelist_ = t;
}

void NFA::CopyCapture(const char** dst, const char** src) const {
  std::memcpy(dst, src, ncapture_ * sizeof(src[0]));
}

void NFA::AddToThreadq(Threadq* q, int id0, int c, std::string_view context, const char* p,
                       Thread* t0) {
  if (id0 == 0) return;
  AddState* stk = stack_.get();
  int nstk = 0;
  stk[nstk++] = {id0, nullptr};
  while (nstk > 0) {
    AddState a = stk[--nstk];
    for (;;) {
      if (a.t != nullptr) {
        // The branch that copied t0 for a capture is done: go back to the older thread.
        Decref(t0);
        t0 = a.t;
      }
      int id = a.id;
      if (id == 0 || q->has_index(id)) break;
      // A null entry marks the instruction as explored at this position before we know whether
      // it waits for input.
      Thread** tp = &q->set_new(id, nullptr)->value();
      Prog::Inst* ip = prog_->inst(id);
      bool go_on = false;
      switch (ip->opcode()) {
        case kInstAltMatch:
          *tp = Incref(t0);
          a = {id + 1, nullptr};
          go_on = true;
          break;
        case kInstNop:
          if (!ip->last()) stk[nstk++] = {id + 1, nullptr};
          a = {ip->out(), nullptr};
          go_on = true;
          break;
        case kInstCapture: {
          if (!ip->last()) stk[nstk++] = {id + 1, nullptr};
          int j = ip->cap();
          if (j < ncapture_) {
            stk[nstk++] = {0, t0};
            Thread* t = AllocThread();
            CopyCapture(t->capture, t0->capture);
            t->capture[j] = p;
            t0 = t;
          }
          a = {ip->out(), nullptr};
          go_on = true;
          break;
        }
        case kInstByteRange:
          if (ip->Matches(c)) {
            *tp = Incref(t0);
            // Once one range of the list has matched, the hint names the next that still can.
            if (ip->hint() != 0) {
              a = {id + ip->hint(), nullptr};
              go_on = true;
            }
          } else if (!ip->last()) {
            a = {id + 1, nullptr};
            go_on = true;
          }
          break;
        case kInstMatch:
          *tp = Incref(t0);
          if (!ip->last()) {
            a = {id + 1, nullptr};
            go_on = true;
          }
          break;
        case kInstEmptyWidth:
          if (!ip->last()) stk[nstk++] = {id + 1, nullptr};
          if ((ip->empty() & ~Prog::EmptyFlags(context, p)) == 0) {
            a = {ip->out(), nullptr};
            go_on = true;
          }
          break;
        case kInstFail:
          break;
        default:
          LOG(ERROR) << "unhandled " << static_cast<int>(ip->opcode()) << " in AddToThreadq";
          break;
      }
      if (!go_on) break;
    }
  }
}

int NFA::Step(Threadq* runq, Threadq* nextq, int c, std::string_view context, const char* p) {
  nextq->clear();
  for (Threadq::iterator i = runq->begin(); i != runq->end(); ++i) {
    Thread* t = i->value();
    if (t == nullptr) continue;
    if (longest_ && matched_ && match_[0] < t->capture[0]) {
      // Started after the best match so far: it can only give a worse one.
      Decref(t);
      continue;
    }
    Prog::Inst* ip = prog_->inst(i->index());
    switch (ip->opcode()) {
      case kInstByteRange:
        // The byte was tested when the entry was added.
        AddToThreadq(nextq, ip->out(), c, context, p, t);
        break;
      case kInstAltMatch: {
        if (i != runq->begin()) break;
        bool greedy = ip->greedy(prog_);
        if (!greedy && !longest_) break;
        // The highest-priority thread loops over any byte to a match: the rest of the text is
        // certain to match, so finish from here.
        CopyCapture(match_, t->capture);
        matched_ = true;
        Decref(t);
        for (++i; i != runq->end(); ++i) {
          if (i->value() != nullptr) Decref(i->value());
        }
        runq->clear();
        return greedy ? ip->out1() : ip->out();
      }
      case kInstMatch: {
        if (p == nullptr) {
          CopyCapture(match_, t->capture);
          match_[1] = p;
          matched_ = true;
          break;
        }
        if (endmatch_ && p - 1 != etext_) break;
        if (longest_) {
          if (!matched_ || t->capture[0] < match_[0] ||
              (t->capture[0] == match_[0] && p - 1 > match_[1])) {
            CopyCapture(match_, t->capture);
            match_[1] = p - 1;
            matched_ = true;
          }
          break;
        }
        // First match: every lower-priority thread could only give a worse match.
        CopyCapture(match_, t->capture);
        match_[1] = p - 1;
        matched_ = true;
        Decref(t);
        for (++i; i != runq->end(); ++i) {
          if (i->value() != nullptr) Decref(i->value());
        }
        runq->clear();
        return 0;
      }
      default:
        LOG(ERROR) << "Unhandled " << static_cast<int>(ip->opcode()) << " in step";
        break;
    }
    Decref(t);
  }
  runq->clear();
  return 0;
}

bool NFA::Search(std::string_view text, std::string_view context, bool anchored, bool longest,
                 std::string_view* submatch, int nsubmatch) {
  if (start_ == 0) return false;
  if (context.data() == nullptr) context = text;
  const char* text_end = text.data() + text.size();
  const char* context_end = context.data() + context.size();
  if (text.data() < context.data() || text_end > context_end) {
    LOG(ERROR) << "context does not contain text";
    return false;
  }
  if (prog_->anchor_start() && context.data() != text.data()) return false;
  if (prog_->anchor_end() && context_end != text_end) return false;
  anchored |= prog_->anchor_start();
  if (prog_->anchor_end()) {
    longest = true;
    endmatch_ = true;
  }
  if (nsubmatch < 0) {
    LOG(ERROR) << "Bad args: nsubmatch=" << nsubmatch;
    return false;
  }

  // Longest mode compares whole-match positions even when the caller wants no submatch.
  ncapture_ = nsubmatch == 0 ? 2 : 2 * nsubmatch;
  longest_ = longest;
  delete[] match_;
  match_ = new const char*[ncapture_]();
  matched_ = false;
  btext_ = context.data();
  etext_ = text_end;

  Threadq* runq = &q0_;
  Threadq* nextq = &q1_;
  runq->clear();
  nextq->clear();

  for (const char* p = text.data();; p++) {
    int c = p < etext_ ? (*p & 0xFF) : -1;
    int id = Step(runq, nextq, c, context, p);
    std::swap(nextq, runq);
    nextq->clear();
    if (id != 0) {
      // The rest of the text matches: follow the path from id to its match at the text end.
      p = etext_;
      for (bool done = false; !done;) {
        Prog::Inst* ip = prog_->inst(id);
        switch (ip->opcode()) {
          case kInstCapture:
            if (ip->cap() < ncapture_) match_[ip->cap()] = p;
            id = ip->out();
            break;
          case kInstNop:
            id = ip->out();
            break;
          case kInstMatch:
            match_[1] = p;
            matched_ = true;
            done = true;
            break;
          default:
            LOG(ERROR) << "Unexpected opcode in short circuit: "
                       << static_cast<int>(ip->opcode());
            done = true;
            break;
        }
      }
      break;
    }
    if (p > etext_) break;

    // Start a new thread here unless a match is already known.
    if (!matched_ && (!anchored || p == text.data())) {
      if (!anchored && runq->size() == 0 && p < etext_ && prog_->can_prefix_accel()) {
        // No thread is alive: skip to where the literal prefix can start.
        p = static_cast<const char*>(prog_->PrefixAccel(p, etext_ - p));
        if (p == nullptr) p = etext_;
      }
      Thread* t = AllocThread();
      CopyCapture(t->capture, match_);
      t->capture[0] = p;
      AddToThreadq(runq, start_, p < etext_ ? (*p & 0xFF) : -1, context, p, t);
      Decref(t);
    }

    if (runq->size() == 0) break;

    if (p == nullptr) {
      // An empty text without data: no arithmetic on the null pointer, one last step instead.
      Step(runq, nextq, -1, context, p);
      std::swap(nextq, runq);
      nextq->clear();
      break;
    }
  }

  for (Threadq::iterator i = runq->begin(); i != runq->end(); ++i) {
    if (i->value() != nullptr) Decref(i->value());
  }
  runq->clear();

  if (!matched_) return false;
  for (int i = 0; i < nsubmatch; i++) {
    const char* b = match_[2 * i];
    const char* e = match_[2 * i + 1];
    submatch[i] = b == nullptr || e == nullptr ? std::string_view() : std::string_view(b, e - b);
  }
  return true;
}

bool Prog::SearchNFA(std::string_view text, std::string_view context, Anchor anchor,
                     MatchKind kind, std::string_view* match, int nmatch) {
  NFA nfa(this);
  std::string_view whole;
  if (kind == kFullMatch) {
    anchor = kAnchored;
    if (nmatch == 0) {
      match = &whole;
      nmatch = 1;
    }
  }
  if (!nfa.Search(text, context, anchor == kAnchored, kind != kFirstMatch, match, nmatch)) {
    return false;
  }
  return kind != kFullMatch || match[0].data() + match[0].size() == text.data() + text.size();
}

}  // namespace rex
