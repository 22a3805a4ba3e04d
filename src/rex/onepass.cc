// The one-pass matcher. A program is one-pass when, at every point of an anchored match, the
// next byte decides which alternative continues; its submatches can then be tracked by a
// deterministic automaton whose nodes carry, for each byte class, the transition and the captures
// and empty-width conditions that go with it.
//
// Condition words: bits 0-5 the empty-width conditions that must hold, bit 6 "a match before this
// byte wins" (first-match mode), bits 7-14 the capture slots 2-9 set at this position, bits 16-31
// the next node. kImpossible requires both word boundary and non-word boundary, which never hold.
//
// Thread safety: IsOnePass runs while the program is private to one thread; SearchOnePass only
// reads it and allocates nothing.
#include <algorithm>
#include <cstdint>
#include <string_view>
#include <utility>
#include <vector>

#include "core/log/log.h"
#include "rex/prog.h"
#include "rex/sparse_set.h"

namespace rex {

namespace {

constexpr uint32_t kEmptyMask = kEmptyAllFlags;
constexpr uint32_t kMatchWins = 1u << 6;
constexpr int kCapShift = 5;  // capture slot s is bit kCapShift + s
constexpr int kMaxCap = 10;
constexpr uint32_t kCapMask = ((1u << kMaxCap) - 1) << kCapShift & ~((1u << (kCapShift + 2)) - 1);
constexpr int kIndexShift = 16;
constexpr uint32_t kImpossible = kEmptyWordBoundary | kEmptyNonWordBoundary;
constexpr int kMaxSubmatch = 5;

bool Satisfy(uint32_t cond, std::string_view context, const char* p) {
  uint32_t need = cond & kEmptyMask;
  return need == 0 || (need & ~Prog::EmptyFlags(context, p)) == 0;
}

// Sets the capture slots named by cond to p.
void ApplyCaptures(uint32_t cond, const char* p, const char** cap, int ncap) {
  for (int i = 2; i < ncap; i++) {
    if (cond & (1u << (kCapShift + i))) cap[i] = p;
  }
}

// Adds id to work; false when it was there already. Id 0, the fail instruction, is never added.
bool AddQ(SparseSet* work, int id) {
  if (id == 0) return true;
  if (work->contains(id)) return false;
  work->insert_new(id);
  return true;
}

}  // namespace

bool Prog::IsOnePass() {
  if (did_onepass_) return onepass_nodes_ != nullptr;
  did_onepass_ = true;
  if (start_ == 0) return false;

  const int nwords = bytemap_range_ + 1;
  const int64_t nodesize = 4 * static_cast<int64_t>(nwords);
  const int maxnodes = inst_count_[kInstByteRange] + 2;
  if (maxnodes >= 65000 || dfa_mem_ / 4 / nodesize < maxnodes) return false;

  struct InstCond {
    int id;
    uint32_t cond;
  };
  std::vector<InstCond> stack(inst_count_[kInstCapture] + inst_count_[kInstEmptyWidth] +
                              inst_count_[kInstNop] + 1);
  std::vector<int> nodebyid(size_, -1);
  std::vector<uint32_t> nodes;
  nodes.reserve(2048 / 4);
  SparseSet tovisit(size_);
  SparseSet work(size_);

  int nalloc = 1;
  nodebyid[start_] = 0;
  nodes.assign(nwords, kImpossible);
  tovisit.insert_new(start_);

  for (int i = 0; i < tovisit.size(); i++) {
    int id = tovisit.begin()[i];
    int nodeindex = nodebyid[id];
    size_t base = static_cast<size_t>(nodeindex) * nwords;
    std::fill_n(nodes.begin() + base, nwords, kImpossible);
    work.clear();
    bool matched = false;
    int nstack = 0;
    stack[nstack++] = {id, 0};
    while (nstack > 0) {
      id = stack[--nstack].id;
      uint32_t cond = stack[nstack].cond;
      for (bool path = true; path;) {
        Inst* ip = inst(id);
        switch (ip->opcode()) {
          case kInstAltMatch:
            if (!AddQ(&work, id + 1)) return false;
            id = id + 1;
            break;

          case kInstByteRange: {
            int nextindex = nodebyid[ip->out()];
            if (nextindex == -1) {
              if (nalloc >= maxnodes) return false;
              nextindex = nalloc++;
              nodebyid[ip->out()] = nextindex;
              tovisit.insert_new(ip->out());
              nodes.resize(nodes.size() + nwords, kImpossible);
              base = static_cast<size_t>(nodeindex) * nwords;
            }
            uint32_t newact = (static_cast<uint32_t>(nextindex) << kIndexShift) | cond |
                              (matched ? kMatchWins : 0);
            auto set_actions = [&](int lo, int hi) {
              int last = -1;
              for (int c = lo; c <= hi; c++) {
                int b = bytemap_[c];
                if (b == last) continue;
                last = b;
                uint32_t& act = nodes[base + 1 + b];
                if (act == kImpossible) {
                  act = newact;
                } else if (act != newact) {
                  return false;
                }
              }
              return true;
            };
            if (!set_actions(ip->lo(), ip->hi())) return false;
            if (ip->foldcase()) {
              int lo = std::max<int>(ip->lo(), 'a');
              int hi = std::min<int>(ip->hi(), 'z');
              if (lo <= hi && !set_actions(lo - ('a' - 'A'), hi - ('a' - 'A'))) return false;
            }
            if (ip->last()) {
              path = false;
            } else {
              if (!AddQ(&work, id + 1)) return false;
              id = id + 1;
            }
            break;
          }

          case kInstCapture:
          case kInstEmptyWidth:
          case kInstNop: {
            if (!ip->last()) {
              if (!AddQ(&work, id + 1)) return false;
              stack[nstack++] = {id + 1, cond};
            }
            uint32_t newcond = cond;
            if (ip->opcode() == kInstCapture && ip->cap() < kMaxCap) {
              newcond |= (1u << kCapShift) << ip->cap();
            } else if (ip->opcode() == kInstEmptyWidth) {
              newcond |= ip->empty();
            }
            if (!AddQ(&work, ip->out())) return false;
            id = ip->out();
            cond = newcond;
            break;
          }

          case kInstMatch:
            if (matched) return false;  // two empty paths reach a match
            matched = true;
            nodes[base] = cond;
            if (ip->last()) {
              path = false;
            } else {
              if (!AddQ(&work, id + 1)) return false;
              id = id + 1;
            }
            break;

          case kInstFail:
            path = false;
            break;

          default:
            LOG(ERROR) << "unhandled opcode: " << static_cast<int>(ip->opcode());
            path = false;
            break;
        }
      }
    }
  }

  dfa_mem_ -= nalloc * nodesize;
  onepass_nodes_.reset(new uint32_t[nodes.size()]);
  std::copy(nodes.begin(), nodes.end(), onepass_nodes_.get());
  return true;
}

bool Prog::SearchOnePass(std::string_view text, std::string_view context, Anchor anchor,
                         MatchKind kind, std::string_view* match, int nmatch) {
  if (anchor != kAnchored && kind != kFullMatch) {
    LOG(ERROR) << "Cannot use SearchOnePass for unanchored matches.";
    return false;
  }
  if (nmatch < 0 || nmatch > kMaxSubmatch) {
    LOG(ERROR) << "SearchOnePass: nmatch=" << nmatch << " outside 0.." << kMaxSubmatch;
    return false;
  }
  if (onepass_nodes_ == nullptr) {
    LOG(ERROR) << "SearchOnePass on a program that is not one-pass";
    return false;
  }
  const int ncap = std::max(2 * nmatch, 2);
  const char* cap[2 * kMaxSubmatch] = {};
  const char* matchcap[2 * kMaxSubmatch] = {};

  if (context.data() == nullptr) context = text;
  const char* end = text.data() + text.size();
  if (anchor_start_ && context.data() != text.data()) return false;
  if (anchor_end_ && context.data() + context.size() != end) return false;
  if (anchor_end_) kind = kFullMatch;

  const int nwords = bytemap_range_ + 1;
  const uint32_t* nodes = onepass_nodes_.get();
  const uint32_t* node = nodes;
  cap[0] = matchcap[0] = text.data();
  bool matched = false;
  uint32_t nextmatchcond = node[0];
  const char* p = text.data();
  for (; p < end; p++) {
    int c = *p & 0xFF;
    uint32_t matchcond = nextmatchcond;
    uint32_t cond = node[1 + bytemap_[c]];
    if ((cond & kEmptyMask) == 0 || Satisfy(cond, context, p)) {
      node = nodes + static_cast<size_t>(cond >> kIndexShift) * nwords;
      nextmatchcond = node[0];
    } else {
      node = nullptr;
      nextmatchcond = kImpossible;
    }

    // A match ending before this byte counts unless a match at the next position is at least as
    // good.
    if (kind != kFullMatch && matchcond != kImpossible &&
        ((cond & kMatchWins) != 0 || (nextmatchcond & kEmptyMask) != 0) &&
        Satisfy(matchcond, context, p)) {
      for (int i = 2; i < ncap; i++) matchcap[i] = cap[i];
      if (nmatch > 1 && (matchcond & kCapMask)) ApplyCaptures(matchcond, p, matchcap, ncap);
      matchcap[1] = p;
      matched = true;
      if (kind == kFirstMatch && (cond & kMatchWins)) goto done;
    }

    if (node == nullptr) goto done;
    if (nmatch > 1 && (cond & kCapMask)) ApplyCaptures(cond, p, cap, ncap);
  }

  {
    uint32_t matchcond = node[0];
    if (matchcond != kImpossible && Satisfy(matchcond, context, end)) {
      if (nmatch > 1 && (matchcond & kCapMask)) ApplyCaptures(matchcond, end, cap, ncap);
      for (int i = 2; i < ncap; i++) matchcap[i] = cap[i];
      matchcap[1] = end;
      matched = true;
    }
  }

done:
  if (!matched) return false;
  for (int i = 0; i < nmatch; i++) {
    const char* b = matchcap[2 * i];
    const char* e = matchcap[2 * i + 1];
    match[i] = b == nullptr || e == nullptr ? std::string_view() : std::string_view(b, e - b);
  }
  return true;
}

}  // namespace rex
