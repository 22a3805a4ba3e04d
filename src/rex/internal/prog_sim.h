// Test helpers: a set simulation of a flat program that decides whether it matches a whole
// text, and a naive recomputation of ByteRange hints.
#ifndef REX_INTERNAL_PROG_SIM_H_
#define REX_INTERNAL_PROG_SIM_H_

#include <string>
#include <string_view>
#include <vector>

#include "rex/prog.h"

namespace rex {
namespace testing_util {

class ProgSim {
 public:
  explicit ProgSim(Prog* prog) : prog_(prog), seen_(prog->size(), 0) {}

  // Whether the program, entered at its anchored start, matches all of text (read backwards
  // when the program is reversed).
  bool FullMatch(std::string_view text) {
    std::string t(text);
    if (prog_->reversed()) t.assign(text.rbegin(), text.rend());
    std::vector<int> curr;
    std::vector<int> next;
    bool matched = false;
    Closure(prog_->start(), t, 0, &curr, &matched);
    for (size_t i = 0; i < t.size(); i++) {
      next.clear();
      matched = false;
      ++stamp_;
      uint8_t c = static_cast<uint8_t>(t[i]);
      for (int id : curr) {
        Prog::Inst* ip = prog_->inst(id);
        if (ip->Matches(c)) AddList(ip->out(), t, i + 1, &next, &matched);
      }
      curr.swap(next);
      if (curr.empty() && !matched) return false;
    }
    return matched;
  }

 private:
  void Closure(int head, const std::string& t, size_t pos, std::vector<int>* out, bool* matched) {
    ++stamp_;
    AddList(head, t, pos, out, matched);
  }

  void AddList(int head, const std::string& t, size_t pos, std::vector<int>* out, bool* matched) {
    if (head == 0 || seen_[head] == stamp_) return;
    seen_[head] = stamp_;
    uint32_t flags = Prog::EmptyFlags(t, t.data() + pos);
    for (int id = head;; id++) {
      Prog::Inst* ip = prog_->inst(id);
      switch (ip->opcode()) {
        case kInstByteRange:
          out->push_back(id);
          break;
        case kInstCapture:
        case kInstNop:
          AddList(ip->out(), t, pos, out, matched);
          break;
        case kInstEmptyWidth:
          if ((ip->empty() & ~flags) == 0) AddList(ip->out(), t, pos, out, matched);
          break;
        case kInstMatch:
          if (pos == t.size()) *matched = true;
          break;
        default:
          break;
      }
      if (ip->last()) break;
    }
  }

  Prog* prog_;
  std::vector<int> seen_;
  int stamp_ = 0;
};

// Whether c lies in the range of a ByteRange or, with the fold-case flag, is the upper-case
// variant of a letter in it.
inline bool InRangeOrVariant(Prog::Inst* ip, int c) {
  if (ip->lo() <= c && c <= ip->hi()) return true;
  return ip->foldcase() && 'A' <= c && c <= 'Z' && ip->lo() <= c + 32 && c + 32 <= ip->hi();
}

// Whether ByteRange instructions a and b share a byte, counting fold-case variants.
inline bool RangesMeet(Prog::Inst* a, Prog::Inst* b) {
  for (int c = 0; c < 256; c++) {
    if (InRangeOrVariant(a, c) && InRangeOrVariant(b, c)) return true;
  }
  return false;
}

// The hint of the ByteRange at id, recomputed from its definition.
inline int NaiveHint(Prog* prog, int id) {
  if (prog->inst(id)->last()) return 0;
  for (int j = id + 1;; j++) {
    Prog::Inst* ip = prog->inst(j);
    if (ip->opcode() != kInstByteRange || RangesMeet(prog->inst(id), ip)) {
      return j - id > 32767 ? 32767 : j - id;
    }
    if (ip->last()) return 0;
  }
}

}  // namespace testing_util
}  // namespace rex

#endif  // REX_INTERNAL_PROG_SIM_H_
