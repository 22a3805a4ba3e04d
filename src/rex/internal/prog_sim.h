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
  //
  // The state sets of the previous text are kept: a text that begins like the previous one
  // resumes after their common bytes, so a caller running through many texts in byte order
  // (every rune, say) takes about one step per text. The set after i bytes depends on bytes 0..i
  // (byte i for the empty-width conditions, or the end of the text), and is reused only when
  // those agree.
  bool FullMatch(std::string_view text) {
    std::string& t = text_;
    prev_.swap(t);
    if (prog_->reversed()) {
      t.assign(text.rbegin(), text.rend());
    } else {
      t.assign(text.data(), text.size());
    }
    if (have_prev_ && t == prev_) return last_matched_;
    size_t common = 0;
    if (have_prev_) {
      while (common < t.size() && common < prev_.size() && t[common] == prev_[common]) common++;
    }
    if (sets_.size() < t.size() + 1) sets_.resize(t.size() + 1);
    bool matched = false;
    for (size_t i = common; i <= t.size(); i++) {
      std::vector<int>& out = sets_[i];
      out.clear();
      ++stamp_;
      if (i == 0) {
        AddList(prog_->start(), t, 0, &out, &matched);
        continue;
      }
      uint8_t c = static_cast<uint8_t>(t[i - 1]);
      for (int id : sets_[i - 1]) {
        Prog::Inst* ip = prog_->inst(id);
        if (ip->Matches(c)) AddList(ip->out(), t, i, &out, &matched);
      }
    }
    have_prev_ = true;
    last_matched_ = matched;
    return matched;
  }

 private:
  void AddList(int head, const std::string& t, size_t pos, std::vector<int>* out, bool* matched) {
    if (head == 0 || seen_[head] == stamp_) return;
    seen_[head] = stamp_;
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
          if ((ip->empty() & ~Prog::EmptyFlags(t, t.data() + pos)) == 0) {
            AddList(ip->out(), t, pos, out, matched);
          }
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
  std::string text_;
  std::string prev_;
  bool have_prev_ = false;
  bool last_matched_ = false;
  std::vector<std::vector<int>> sets_;  // sets_[i]: the states after i bytes of text_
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
