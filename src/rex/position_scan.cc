#include "rex/position_scan.h"

#include <algorithm>
#include <vector>

namespace rex {

namespace {

constexpr int kPositionsPerChunk = 8;
constexpr int kChunkValues = 256;

// The positions a list reaches without reading a byte, and whether it reaches a match.
struct Closure {
  uint64_t positions = 0;
  bool match = false;
};

// Numbers the ByteRange instructions of a flat program as they are first reached and computes
// closures of lists over them.
class Positions {
 public:
  explicit Positions(Prog* prog) : prog_(prog), index_(prog->size(), -1), seen_(prog->size(), 0) {}

  // The closure of the list at head; false when the list reaches an instruction the scanner
  // cannot run or a position beyond the limit.
  bool Close(int head, Closure* out) {
    ++stamp_;
    return Add(head, out);
  }

  int count() const { return static_cast<int>(ids_.size()); }
  int id(int position) const { return ids_[position]; }

 private:
  bool Add(int head, Closure* out) {
    // List 0 is the failing one; a list already visited adds nothing new.
    if (head == 0 || seen_[head] == stamp_) return true;
    seen_[head] = stamp_;
    for (int id = head;; id++) {
      Prog::Inst* ip = prog_->inst(id);
      switch (ip->opcode()) {
        case kInstByteRange: {
          int& position = index_[id];
          if (position < 0) {
            if (count() == PositionScanner::kMaxPositions) return false;
            position = count();
            ids_.push_back(id);
          }
          out->positions |= uint64_t{1} << position;
          break;
        }
        case kInstCapture:
        case kInstNop:
          if (!Add(ip->out(), out)) return false;
          break;
        case kInstMatch:
          out->match = true;
          break;
        case kInstFail:
          break;
        default:  // an empty-width condition, or an Alt the flat form does not keep
          return false;
      }
      if (ip->last()) break;
    }
    return true;
  }

  Prog* prog_;
  std::vector<int> index_;  // instruction id -> position, -1 for none yet
  std::vector<int> seen_;   // list head -> stamp of the closure that visited it
  int stamp_ = 0;
  std::vector<int> ids_;    // position -> instruction id
};

// The number of positions on the longest path of the follow graph, or -1 when it has a cycle.
int LongestPath(const std::vector<Closure>& follow) {
  const int n = static_cast<int>(follow.size());
  enum Mark : uint8_t { kNew, kOnPath, kDone };
  std::vector<Mark> mark(n, kNew);
  std::vector<int> width(n, 0);
  // The graph has at most 64 nodes, so the recursion is at most 64 deep.
  auto visit = [&](auto& self, int i) -> bool {
    if (mark[i] == kDone) return true;
    if (mark[i] == kOnPath) return false;
    mark[i] = kOnPath;
    int w = 1;
    for (uint64_t next = follow[i].positions; next != 0; next &= next - 1) {
      int j = __builtin_ctzll(next);
      if (!self(self, j)) return false;
      w = std::max(w, 1 + width[j]);
    }
    width[i] = w;
    mark[i] = kDone;
    return true;
  };
  int longest = 0;
  for (int i = 0; i < n; i++) {
    if (!visit(visit, i)) return -1;
    longest = std::max(longest, width[i]);
  }
  return longest;
}

}  // namespace

std::unique_ptr<PositionScanner> PositionScanner::Build(Prog* prog) {
  if (prog->reversed() || prog->anchor_start() || prog->anchor_end()) return nullptr;
  Positions positions(prog);
  Closure first;
  if (!positions.Close(prog->start(), &first) || first.match || first.positions == 0) {
    return nullptr;
  }
  // Positions are numbered as they are reached, so this walks them breadth-first.
  std::vector<Closure> follow;
  for (int i = 0; i < positions.count(); i++) {
    Closure c;
    if (!positions.Close(prog->inst(positions.id(i))->out(), &c)) return nullptr;
    follow.push_back(c);
  }
  const int width = LongestPath(follow);

  std::unique_ptr<PositionScanner> s(new PositionScanner);
  s->positions_ = positions.count();
  s->chunks_ = (s->positions_ + kPositionsPerChunk - 1) / kPositionsPerChunk;
  s->max_width_ = width < 0 ? 0 : width;
  s->first_ = first.positions;
  for (int i = 0; i < s->positions_; i++) {
    const uint64_t bit = uint64_t{1} << i;
    if (follow[i].match) s->last_ |= bit;
    Prog::Inst* ip = prog->inst(positions.id(i));
    for (int c = 0; c < kChunkValues; c++) {
      if (ip->Matches(c)) s->byte_[c] |= bit;
    }
  }
  s->follow_.reset(new uint64_t[s->chunks_ * kChunkValues]());
  for (int k = 0; k < s->chunks_; k++) {
    for (int v = 0; v < kChunkValues; v++) {
      uint64_t next = 0;
      for (int b = 0; b < kPositionsPerChunk; b++) {
        const int i = k * kPositionsPerChunk + b;
        if ((v >> b & 1) != 0 && i < s->positions_) next |= follow[i].positions;
      }
      s->follow_[k * kChunkValues + v] = next;
    }
  }
  return s;
}

template <int kChunks>
const char* PositionScanner::Scan(const uint8_t* p, const uint8_t* end) const {
  const uint64_t* follow = follow_.get();
  const uint64_t first = first_;
  const uint64_t last = last_;
  uint64_t waiting = 0;  // positions whose threads wait for the byte at p
  for (; p < end; p++) {
    const uint64_t took = (waiting | first) & byte_[*p];
    if ((took & last) != 0) return reinterpret_cast<const char*>(p + 1);
    uint64_t next = 0;
    for (int k = 0; k < kChunks; k++) {
      next |= follow[k * kChunkValues + (took >> (kPositionsPerChunk * k) & 0xFF)];
    }
    waiting = next;
  }
  return nullptr;
}

const char* PositionScanner::EarliestEnd(std::string_view text) const {
  const uint8_t* p = reinterpret_cast<const uint8_t*>(text.data());
  const uint8_t* end = p + text.size();
  switch (chunks_) {
    case 1: return Scan<1>(p, end);
    case 2: return Scan<2>(p, end);
    case 3: return Scan<3>(p, end);
    case 4: return Scan<4>(p, end);
    case 5: return Scan<5>(p, end);
    case 6: return Scan<6>(p, end);
    case 7: return Scan<7>(p, end);
    default: return Scan<8>(p, end);
  }
}

std::string_view PositionScanner::Window(std::string_view text, const char* end) const {
  // No match ends before `end`, and every match is at most max_width_ bytes long: a match starting
  // before end - max_width_ would end before `end`. The leftmost match starts before `end` (the
  // match ending there starts before it), so each match from that start ends by
  // end - 1 + max_width_.
  if (!bounded()) return text;
  const char* begin = text.data();
  const char* stop = text.data() + text.size();
  const char* lo = end - begin > max_width_ ? end - max_width_ : begin;
  const char* hi = stop - end > max_width_ - 1 ? end + (max_width_ - 1) : stop;
  return std::string_view(lo, static_cast<size_t>(hi - lo));
}

}  // namespace rex
