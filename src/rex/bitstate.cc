/*
 * Runs a backtracking regular-expression search over a Prog, with a bitmap of instruction list and
 * text position to cut off paths already explored. Prog::SearchBitState turns a full match into an
 * anchored longest match, BitState::Search prepares the state and picks the start positions, and
 * TrySearch explores one start with an explicit job stack instead of recursion. Captures are
 * overwritten in place in cap_, and jobs with a negative id restore them on backtracking.
 */
#include "rex/bitstate.h"

#include <algorithm>
#include <climits>
#include <new>

#include "core/log/log.h"

namespace rex {

BitState::BitState(Prog* prog) : prog_(prog), job_(new Job[64]), job_capacity_(64) {}

// Maps a list and a text offset to one bit: with a 10-byte text, list 6 at offset 5 gives 6 * 11 +
// 5 = 71, bit 7 of word 1. Each list has size() + 1 slots because p may be the end of the text.
bool BitState::ShouldVisit(int id, const char* p) {
  size_t n = static_cast<size_t>(prog_->list_heads()[id]) * (text_.size() + 1) +
             static_cast<size_t>(p - text_.data());
  uint64_t bit = uint64_t{1} << (n & 63);
  if (visited_[n / 64] & bit) return false;
  visited_[n / 64] |= bit;
  return true;
}

bool BitState::GrowStack() {
  int capacity = job_capacity_ * 2;
  Job* grown = capacity > job_capacity_ ? new (std::nothrow) Job[capacity] : nullptr;
  if (grown == nullptr) return false;
  // Only the live jobs are copied. The reset frees the old array, so a Job pointer taken before a
  // Push must not be used after it.
  std::copy_n(job_.get(), njob_, grown);
  job_.reset(grown);
  job_capacity_ = capacity;
  return true;
}

void BitState::Push(int id, const char* p) {
  if (njob_ >= job_capacity_ && !GrowStack()) {
    LOG(ERROR) << "GrowStack() failed: njob_ = " << njob_ << ", job_.size() = " << job_capacity_;
    return;
  }
  // Jobs for one id at successive positions share an entry: id 7 at p, p + 1 and p + 2 becomes {7,
  // 2, p}, and TrySearch takes them from p + 2 down. Undo jobs, with a negative id, keep their own
  // entries.
  if (id >= 0 && njob_ > 0) {
    Job* top = &job_[njob_ - 1];
    if (top->id == id && top->rle < INT_MAX && p == top->p + top->rle + 1) {
      top->rle++;
      return;
    }
  }
  job_[njob_++] = {id, 0, p};
}

bool BitState::TrySearch(int id0, const char* p0) {
  bool matched = false;
  const char* end = text_.data() + text_.size();
  njob_ = 0;
  if (ShouldVisit(id0, p0)) Push(id0, p0);
  while (njob_ > 0) {
    Job* top = &job_[njob_ - 1];
    int id = top->id;
    const char* p = top->p;
    if (id < 0) {
      cap_[prog_->inst(-id)->cap()] = p;
      njob_--;
      continue;
    }
    if (top->rle > 0) {
      p += top->rle;
      top->rle--;
    } else {
      njob_--;
    }

    for (;;) {
      Prog::Inst* ip = prog_->inst(id);
      bool next = false;
      switch (ip->opcode()) {
        case kInstAltMatch:
          if (ip->greedy(prog_)) {
            id = ip->out1();
            p = end;
            continue;
          }
          if (longest_) {
            id = ip->out();
            p = end;
            continue;
          }
          next = true;
          break;

        case kInstByteRange: {
          int c = p < end ? (*p & 0xFF) : -1;
          if (!ip->Matches(c)) {
            next = true;
            break;
          }
          if (ip->hint() != 0) Push(id + ip->hint(), p);
          id = ip->out();
          p++;
          if (!ShouldVisit(id, p)) goto next_job;
          continue;
        }

        case kInstCapture:
          if (!ip->last()) Push(id + 1, p);
          if (ip->cap() >= 0 && ip->cap() < ncap_) {
            // Pushed after the alternative at id + 1, so it is popped first and the old capture is
            // back before that alternative runs.
            Push(-id, cap_[ip->cap()]);
            cap_[ip->cap()] = p;
          }
          id = ip->out();
          if (!ShouldVisit(id, p)) goto next_job;
          continue;

        case kInstEmptyWidth:
          // The flags are computed against context_, not text_, and the instruction fails if one
          // it requires is missing at p.
          if (ip->empty() & ~Prog::EmptyFlags(context_, p)) {
            next = true;
            break;
          }
          if (!ip->last()) Push(id + 1, p);
          id = ip->out();
          if (!ShouldVisit(id, p)) goto next_job;
          continue;

        case kInstNop:
          if (!ip->last()) Push(id + 1, p);
          id = ip->out();
          if (!ShouldVisit(id, p)) goto next_job;
          continue;

        case kInstMatch: {
          if (endmatch_ && p != end) {
            next = true;
            break;
          }
          if (nsubmatch_ == 0) return true;
          matched = true;
          cap_[1] = p;
          const char* end0 = submatch_[0].data() + submatch_[0].size();
          // All matches in one call share a start, so the longer one is the one that ends later;
          // on a tie the first found stays.
          if (submatch_[0].data() == nullptr || (longest_ && p > end0)) {
            for (int i = 0; i < nsubmatch_; i++) {
              const char* b = cap_[2 * i];
              const char* e = cap_[2 * i + 1];
              submatch_[i] =
                  b == nullptr || e == nullptr ? std::string_view() : std::string_view(b, e - b);
            }
          }
          if (!longest_ || p == end) return true;
          next = true;
          break;
        }

        case kInstFail:
          goto next_job;

        default:
          LOG(ERROR) << "Unexpected opcode: " << static_cast<int>(ip->opcode());
          return false;
      }
      if (next) {
        if (ip->last()) goto next_job;
        id++;
      }
    }
  next_job:;
  }
  return matched;
}

bool BitState::Search(std::string_view text, std::string_view context, bool anchored,
                      bool longest, std::string_view* submatch, int nsubmatch) {
  if (context.data() == nullptr) context = text;
  const char* end = text.data() + text.size();
  if (prog_->anchor_start() && context.data() != text.data()) return false;
  if (prog_->anchor_end() && context.data() + context.size() != end) return false;
  anchored_ = anchored || prog_->anchor_start();
  longest_ = longest || prog_->anchor_end();
  endmatch_ = prog_->anchor_end();
  text_ = text;
  context_ = context;
  submatch_ = submatch;
  nsubmatch_ = nsubmatch;
  // A null submatch_[0] tells TrySearch that no match is recorded yet.
  for (int i = 0; i < nsubmatch_; i++) submatch_[i] = std::string_view();

  size_t nbits = static_cast<size_t>(prog_->list_count()) * (text.size() + 1);
  visited_.reset(new uint64_t[(nbits + 63) / 64]());
  ncap_ = std::max(2 * nsubmatch, 2);
  cap_.reset(new const char*[ncap_]());
  njob_ = 0;

  if (anchored_) {
    cap_[0] = text.data();
    return TrySearch(prog_->start(), text.data());
  }
  // The visited_ bits are kept from one start to the next, since a state that led to no match
  // before cannot lead to one now. The range includes end, where an empty match is still possible.
  for (const char* p = text.data(); p <= end; p++) {
    if (p < end && prog_->can_prefix_accel()) {
      p = static_cast<const char*>(prog_->PrefixAccel(p, end - p));
      if (p == nullptr) p = end;
    }
    cap_[0] = p;
    if (TrySearch(prog_->start(), p)) return true;
    // With a null text the loop stops here instead of incrementing a null pointer.
    if (p == nullptr) return false;
  }
  return false;
}

bool Prog::SearchBitState(std::string_view text, std::string_view context, Anchor anchor,
                          MatchKind kind, std::string_view* match, int nmatch) {
  if (!can_bit_state()) {
    LOG(ERROR) << "SearchBitState on a program without list heads";
    return false;
  }
  if (nmatch < 0) {
    LOG(ERROR) << "SearchBitState: nmatch=" << nmatch;
    return false;
  }
  BitState b(this);
  std::string_view whole;
  if (kind == kFullMatch) {
    anchor = kAnchored;
    // With no submatch to fill, the search would not report where the match ends, so whole
    // receives it for the final comparison.
    if (nmatch < 1) {
      match = &whole;
      nmatch = 1;
    }
  }
  if (!b.Search(text, context, anchor == kAnchored, kind != kFirstMatch, match, nmatch)) {
    return false;
  }
  // A full match must reach the end of the text: one covering 2 bytes of a 3-byte text is refused.
  return kind != kFullMatch || match[0].data() + match[0].size() == text.data() + text.size();
}

}  // namespace rex
