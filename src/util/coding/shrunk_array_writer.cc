// The writer of shrunk arrays: chooses the cheapest configuration its complexity allows and emits
// it in the format that shrunk_array.h describes.
//
// The choice is a pure function of the values: every order below is strict and every tie-break
// fixed, since the chosen configuration is part of the output. The 64-bit and 32-bit writers are
// one template and compute with widths only, so the same values give the same words.
#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <limits>
#include <vector>

#include "core/container/flat_hash_map.h"
#include "core/log/check.h"
#include "util/coding/shrunk_array.h"

namespace {

constexpr int kProfileBits = ShrunkArray::kProfileBits;
constexpr uint64_t kProfileMask = (uint64_t{1} << kProfileBits) - 1;
// Signed, so that the capacity arithmetic cannot wrap.
constexpr int64_t kOffsetMax = static_cast<int64_t>(ShrunkArray::kOffsetMax);
constexpr int64_t kint64one = 1;
constexpr int kMaxWidth = 64;
constexpr int kWidths = kMaxWidth + 1;
constexpr int kLastProfile = 3;
constexpr int kSublexicons = 4;
constexpr int kLexiconWidths = 3 + kSublexicons;  // lexicons of profiles 0..2, then sublexicons
constexpr int kMaxDirectProfiles = 3;
constexpr int kBlockPositions = 128;
constexpr int kMidDistanceBits = 13;
constexpr int kOffsetBaseBits = 51;
static_assert(ShrunkArray::kOffsetMax == (uint64_t{1} << kOffsetBaseBits) - 1);
constexpr int kWordBits = 64;
// Counting goes through a dense array when the largest value is below this many times n.
constexpr uint64_t kDenseCountFactor = 10;
// Prefix sizes with at most this many one-bits get a histogram snapshot: every lexicon start is a
// sum of at most three powers of two.
constexpr int kSnapshotMaxOneBits = 3;
// Profile mode must win by more than a word's worth of padding bits.
constexpr int64_t kProfileModeSlackBits = 63;
// Header field positions and widths.
constexpr int kWidthFieldBits = 7;
constexpr int kSubWidthFieldBits = 6;
constexpr int kWriterProfileFlagBit = 63;

int Width(uint64_t v) { return std::bit_width(v); }

// ceil(log2 x), 0 for x <= 1.
int IndexWidth(int64_t x) { return x <= 1 ? 0 : std::bit_width(static_cast<uint64_t>(x - 1)); }

uint64_t RoundUp(uint64_t n, uint64_t multiple) { return (n + multiple - 1) / multiple * multiple; }

// The number of positions the profile area is written for (n >= 1).
uint64_t PaddedCount(uint64_t n) {
  const uint64_t last_in_block = (n - 1) % kBlockPositions;
  if (last_in_block < 64) return RoundUp(n, 64);
  if (last_in_block < 96) return RoundUp(n, 32);
  return n;
}

using Histogram = std::array<int64_t, kWidths>;

struct CostEntry {
  int64_t cost = 0;
  int32_t choice = 0;  // the width of the next narrower profile
};
using CostTable = std::array<CostEntry, kWidths>;

template <typename T>
struct ValueFreq {
  T value;
  int64_t count;
};

// Higher count first; equal counts by smaller value.
template <typename T>
bool MoreFrequentThenSmaller(const ValueFreq<T>& a, const ValueFreq<T>& b) {
  if (a.count != b.count) return a.count > b.count;
  return a.value < b.value;
}

// What the first k entries of the repeated-value list add up to.
template <typename T>
struct Candidate {
  int64_t cum = 0;    // their total count
  T max_value = 0;    // their largest value (0 for k = 0)
  int max_width = 0;  // its width
  int snapshot = -1;  // index of the histogram of the entries at ranks >= k, or -1
};

// One write: Write makes a writer, checks the complexity and calls DoIt once. The statistics and
// the candidate tables serve the choice and are dropped before emission; the best configuration
// (widths -1 where unused) is all that emission reads of the choice.
template <typename T>
class Writer {
 public:
  Writer(const T* values, uint64_t n, int complexity, uint64_t* header, std::vector<uint64_t>* out)
      : values_(values), n_(n), complexity_(complexity), header_(header), out_(out) {}

  void CheckComplexity() const {
    CHECK_GE(complexity_, 1);
    CHECK_LE(complexity_, 3);
  }

  void DoIt();

 private:
  int64_t positions() const { return static_cast<int64_t>(n_); }

  void CountValues();
  template <typename Fn>
  void ForEachCount(Fn fn) const;
  void BuildCandidates();
  void StartPlain();
  void ChooseSingleLexicon();
  void ChooseProfiles();
  void BuildCostTables(const Histogram& h, int levels, CostTable* tables) const;
  CostEntry Extend(const CostTable& narrower, const Histogram& h, int w) const;
  const CostEntry& At(const CostTable& table, int w) const {
    CHECK_GE(w, width_min_);
    return table[w];
  }
  const Histogram& Snapshot(int64_t k) const {
    const int index = candidates_[k].snapshot;
    CHECK_GE(index, 0);
    return snapshots_[index];
  }
  int64_t SublexiconCost(const Histogram& h, int widths[kSublexicons]) const;
  bool FindBestLexicons(int p, int e_min, int64_t b, int64_t budget, int64_t* bits_main,
                        int64_t* bits_lex, int* width_main, int* width_lex) const;

  void Emit();
  void EmitLastLexicon(int first_direct, int end);
  void EmitLexicons();
  void AddCode(T value, uint64_t v);
  int DirectProfile(uint64_t value) const;
  void EmitProfiles(const std::vector<uint64_t>& code_plus_one);
  void Append(uint64_t payload, int width);
  void WriteHeader();

  const T* const values_;
  const uint64_t n_;
  const int complexity_;
  uint64_t* const header_;
  std::vector<uint64_t>* const out_;

  // Statistics.
  int width_min_ = 0;
  int width_max_ = 0;
  int64_t values_distinct_ = 0;
  int64_t values_repeated_ = 0;
  Histogram hist_positions_{};
  Histogram hist_singletons_{};
  bool dense_ = false;
  std::vector<int64_t> dense_counts_;
  core::flat_hash_map<T, int64_t> sparse_counts_;
  std::vector<ValueFreq<T>> repeated_;  // sorted by MoreFrequentThenSmaller

  // Candidate lexicons.
  std::vector<Candidate<T>> candidates_;
  std::vector<Histogram> snapshots_;
  CostTable direct_tables_[kMaxDirectProfiles];  // over the singletons, 1..3 profiles

  // The best configuration so far.
  int best_width_main_[4] = {-1, -1, -1, -1};
  int best_width_lex_[kLexiconWidths] = {-1, -1, -1, -1, -1, -1, -1};
  int64_t best_bits_main_ = 0;
  int64_t best_bits_lex_ = 0;
  int64_t best_bits_profile_ = 0;

  // Emission.
  uint64_t offset_base_ = 0;
  uint64_t bit_buffer_ = 0;
  int bits_buffered_ = 0;
  int first_direct_ = 0;
  int catch_all_ = 0;
  uint64_t direct_max_[4] = {};             // the largest value each direct profile holds
  core::flat_hash_map<T, uint64_t> codes_;  // lexicon index << kProfileBits | profile
};

template <typename T>
void Writer<T>::DoIt() {
  CHECK_GE(positions(), 0);
  if (positions() == 0) {
    header_[0] = 0;
    header_[1] = 0;
    return;
  }
  if (complexity_ == 1) {
    width_max_ = Width(*std::max_element(values_, values_ + n_));
  } else {
    CountValues();
    BuildCandidates();
  }
  StartPlain();
  if (complexity_ >= 2) {
    ChooseSingleLexicon();
    ChooseProfiles();
  }
  Emit();
}

template <typename T>
void Writer<T>::CountValues() {
  const auto [min_it, max_it] = std::minmax_element(values_, values_ + n_);
  const T max_value = *max_it;
  width_min_ = Width(*min_it);
  width_max_ = Width(max_value);
  dense_ = static_cast<unsigned __int128>(max_value) <
           static_cast<unsigned __int128>(kDenseCountFactor) * n_;
  if (dense_) {
    dense_counts_.assign(static_cast<size_t>(max_value) + 1, 0);
    for (uint64_t i = 0; i < n_; ++i) ++dense_counts_[values_[i]];
  } else {
    for (uint64_t i = 0; i < n_; ++i) ++sparse_counts_[values_[i]];
  }
  ForEachCount([&](T value, int64_t count) {
    ++values_distinct_;
    hist_positions_[Width(value)] += count;
    if (count == 1) {
      ++hist_singletons_[Width(value)];
    } else {
      ++values_repeated_;
    }
  });
  repeated_.resize(values_repeated_);
  int64_t i = 0;
  ForEachCount([&](T value, int64_t count) {
    if (count >= 2 && i < values_repeated_) repeated_[i++] = ValueFreq<T>{value, count};
  });
  CHECK_EQ(i, values_repeated_);
  std::sort(repeated_.begin(), repeated_.end(), MoreFrequentThenSmaller<T>);
}

// Calls fn(value, count) for every distinct value.
template <typename T>
template <typename Fn>
void Writer<T>::ForEachCount(Fn fn) const {
  if (dense_) {
    for (size_t v = 0; v < dense_counts_.size(); ++v) {
      if (dense_counts_[v] != 0) fn(static_cast<T>(v), dense_counts_[v]);
    }
  } else {
    for (const auto& [value, count] : sparse_counts_) fn(value, count);
  }
}

template <typename T>
void Writer<T>::BuildCandidates() {
  const int64_t prefixes = complexity_ == 3 ? values_repeated_ : 0;
  candidates_.assign(prefixes + 1, Candidate<T>());
  for (int64_t k = 1; k <= prefixes; ++k) {
    const ValueFreq<T>& entry = repeated_[k - 1];
    Candidate<T>& c = candidates_[k];
    c.cum = candidates_[k - 1].cum + entry.count;
    c.max_value = std::max(candidates_[k - 1].max_value, entry.value);
    c.max_width = Width(c.max_value);
  }
  // Walking the list from its end, `tail` holds the widths of the entries at ranks >= k.
  Histogram tail{};
  for (int64_t k = values_repeated_; k >= 0; --k) {
    if (k <= prefixes && std::popcount(static_cast<uint64_t>(k)) <= kSnapshotMaxOneBits) {
      candidates_[k].snapshot = static_cast<int>(snapshots_.size());
      snapshots_.push_back(tail);
    }
    if (k > 0) ++tail[Width(repeated_[k - 1].value)];
  }
}

// The first best: the plain array, profile 3 direct in the width of the largest value.
template <typename T>
void Writer<T>::StartPlain() {
  if (width_max_ > 0) {
    CHECK_LE(positions(), std::numeric_limits<int64_t>::max() / width_max_)
        << ": ShrunkArray raw input too big";
  }
  best_width_main_[kLastProfile] = width_max_;
  best_bits_main_ = positions() * width_max_;
  best_bits_lex_ = 0;
  best_bits_profile_ = 0;
}

// The last lexicon of all distinct values, in place of the plain array.
template <typename T>
void Writer<T>::ChooseSingleLexicon() {
  int64_t bits_main = 0;
  int64_t bits_lex = 0;
  int width_main[1];
  int width_lex[kSublexicons];
  if (FindBestLexicons(1, 0, 0, best_bits_main_, &bits_main, &bits_lex, width_main, width_lex)) {
    best_width_main_[kLastProfile] = width_main[0];
    std::copy(width_lex, width_lex + kSublexicons, best_width_lex_ + 3);
    best_bits_main_ = bits_main;
    best_bits_lex_ = bits_lex;
  }
}

// One more profile over the table of one fewer: the cheapest split at s <= w, ties to the larger s.
template <typename T>
CostEntry Writer<T>::Extend(const CostTable& narrower, const Histogram& h, int w) const {
  CostEntry best{std::numeric_limits<int64_t>::max(), w};
  int64_t above = 0;  // h[s+1] + ... + h[w]
  for (int s = w; s >= width_min_; --s) {
    const int64_t cost = narrower[s].cost + w * above;
    if (cost < best.cost) best = CostEntry{cost, s};
    above += h[s];
  }
  return best;
}

// tables[L-1][w]: the least payload bits of the positions counted in `h` when L direct profiles,
// the widest of width w, hold them; the choice is the next narrower profile's width.
template <typename T>
void Writer<T>::BuildCostTables(const Histogram& h, int levels, CostTable* tables) const {
  int64_t upto = 0;
  for (int w = width_min_; w <= width_max_; ++w) {
    upto += h[w];
    tables[0][w] = CostEntry{w * upto, w};
  }
  for (int level = 1; level < levels; ++level) {
    for (int w = width_min_; w <= width_max_; ++w)
      tables[level][w] = Extend(tables[level - 1], h, w);
  }
}

template <typename T>
void Writer<T>::ChooseProfiles() {
  const uint64_t padded = PaddedCount(n_);
  const int64_t overhead =
      static_cast<int64_t>(kWordBits * ((n_ + kBlockPositions - 1) / kBlockPositions) + 2 * padded);
  const int64_t best_total = best_bits_main_ + best_bits_lex_;

  CostTable tables[3];
  BuildCostTables(hist_positions_, 3, tables);
  const CostEntry four = Extend(tables[2], hist_positions_, width_max_);
  bool profiles_adopted = false;
  if (four.cost < best_total - overhead - kProfileModeSlackBits) {
    profiles_adopted = true;
    best_width_main_[3] = width_max_;
    best_width_main_[2] = four.choice;
    best_width_main_[1] = At(tables[2], best_width_main_[2]).choice;
    best_width_main_[0] = At(tables[1], best_width_main_[1]).choice;
    std::fill(best_width_lex_, best_width_lex_ + kLexiconWidths, -1);
    best_bits_main_ = four.cost;
    best_bits_lex_ = 0;
    best_bits_profile_ = overhead;
  }
  if (complexity_ < 3) return;

  BuildCostTables(hist_singletons_, kMaxDirectProfiles, direct_tables_);
  const int64_t budget =
      profiles_adopted ? four.cost : best_total - overhead - kProfileModeSlackBits;
  int64_t bits_main = 0;
  int64_t bits_lex = 0;
  int width_main[4];
  int width_lex[kLexiconWidths];
  if (FindBestLexicons(4, 0, 0, budget, &bits_main, &bits_lex, width_main, width_lex)) {
    std::copy(width_main, width_main + 4, best_width_main_);
    std::copy(width_lex, width_lex + kLexiconWidths, best_width_lex_);
    best_bits_main_ = bits_main;
    best_bits_lex_ = bits_lex;
    best_bits_profile_ = overhead;
  }
}

// The bits of a last lexicon of the values counted in `h` (ascending values cut into four
// sublexicons of sizes (N+3)/4, (N+2)/4, (N+1)/4, N/4), and the sublexicon widths.
template <typename T>
int64_t Writer<T>::SublexiconCost(const Histogram& h, int widths[kSublexicons]) const {
  int64_t total = 0;
  for (int w = 0; w < kWidths; ++w) total += h[w];
  int64_t cost = 0;
  int64_t target = 0;
  int w = width_min_;
  int64_t reached = h[w];
  for (int k = 0; k < kSublexicons; ++k) {
    const int64_t size = (total + kSublexicons - 1 - k) / kSublexicons;
    target += size;
    while (reached < target) reached += h[++w];
    widths[k] = std::max(1, w);
    cost += size * widths[k];
  }
  return cost;
}

// Whether the p remaining profiles (the last of them the last lexicon) can hold the values from
// list rank b on, and the singletons, in fewer than `budget` bits; if so, their payload and
// lexicon bits, their p main widths and p + 3 lexicon widths (sublexicons last).
template <typename T>
bool Writer<T>::FindBestLexicons(int p, int e_min, int64_t b, int64_t budget, int64_t* bits_main,
                                 int64_t* bits_lex, int* width_main, int* width_lex) const {
  const int64_t distinct_left = values_distinct_ - b;
  const int64_t positions_left = positions() - candidates_[b].cum;
  const Histogram& snapshot = Snapshot(b);

  if (p == 1) {
    Histogram h;
    for (int w = 0; w < kWidths; ++w) h[w] = snapshot[w] + hist_singletons_[w];
    const int index_width = IndexWidth(distinct_left);
    int widths[kSublexicons];
    const int64_t payload = positions_left * index_width;
    const int64_t lex = SublexiconCost(h, widths);
    if (payload + lex >= budget) return false;
    *bits_main = payload;
    *bits_lex = lex;
    width_main[0] = index_width;
    std::copy(widths, widths + kSublexicons, width_lex);
    return true;
  }

  bool found = false;
  bool from_direct = false;  // option A: p - 1 direct profiles
  int direct_top = 0;
  int64_t found_main = 0;
  int64_t found_lex = 0;
  int found_width_main[4];
  int found_width_lex[kLexiconWidths];

  // Option A: the singletons of width <= k go to p - 1 direct profiles, the rest to the last
  // lexicon.
  const CostTable& direct = direct_tables_[p - 2];
  Histogram working = snapshot;
  int64_t in_last = values_repeated_ - b;
  int64_t last_positions = positions_left - (values_distinct_ - values_repeated_);
  for (int k = width_max_; k >= width_min_; --k) {
    if ((kint64one << e_min) <= in_last) {
      const int index_width = IndexWidth(in_last);
      if (last_positions * index_width >= budget) break;
      const int64_t payload = last_positions * index_width + At(direct, k).cost;
      if (payload < budget) {
        int widths[kSublexicons];
        const int64_t lex = SublexiconCost(working, widths);
        if (payload + lex < budget) {
          budget = payload + lex;
          found = true;
          from_direct = true;
          direct_top = k;
          found_main = payload;
          found_lex = lex;
          found_width_main[p - 1] = index_width;
          std::copy(widths, widths + kSublexicons, found_width_lex + p - 1);
        }
      }
    }
    working[k] += hist_singletons_[k];
    in_last += hist_singletons_[k];
    last_positions += hist_singletons_[k];
  }

  // Option B: this profile is a lexicon of the next 2^e list entries.
  for (int e = e_min; (kint64one << e) <= values_repeated_ - b; ++e) {
    const int64_t size = kint64one << e;
    if (distinct_left <= size + size / 2) break;
    const int64_t entry_bits = e * (candidates_[b + size].cum - candidates_[b].cum);
    if (entry_bits >= budget) continue;
    const Candidate<T>& with = candidates_[b + size];
    int lex_width = with.max_width;
    if (with.max_value == candidates_[b].max_value) {
      // The widest of the new entries: where the histograms of the remaining entries differ.
      const Histogram& after = Snapshot(b + size);
      while (lex_width > 0 && snapshot[lex_width] == after[lex_width]) --lex_width;
    }
    const int64_t rest = budget - entry_bits - size * lex_width;
    if (rest <= 0) continue;
    int64_t sub_main = 0;
    int64_t sub_lex = 0;
    int sub_width_main[4];
    int sub_width_lex[kLexiconWidths];
    if (FindBestLexicons(p - 1, e, b + size, rest, &sub_main, &sub_lex, sub_width_main,
                         sub_width_lex)) {
      found = true;
      from_direct = false;
      found_main = entry_bits + sub_main;
      found_lex = size * lex_width + sub_lex;
      budget = found_main + found_lex;
      found_width_main[0] = e;
      found_width_lex[0] = lex_width;
      std::copy(sub_width_main, sub_width_main + p - 1, found_width_main + 1);
      std::copy(sub_width_lex, sub_width_lex + p + 2, found_width_lex + 1);
    }
  }
  if (!found) return false;

  if (from_direct) {
    // The widest direct profile is k; each narrower one is the choice of the table one level down.
    int w = direct_top;
    for (int level = p - 2; level >= 0; --level) {
      found_width_main[level] = w;
      found_width_lex[level] = -1;
      if (level > 0) w = At(direct_tables_[level], w).choice;
    }
  }
  *bits_main = found_main;
  *bits_lex = found_lex;
  std::copy(found_width_main, found_width_main + p, width_main);
  std::copy(found_width_lex, found_width_lex + p + 3, width_lex);
  return true;
}

template <typename T>
void Writer<T>::Emit() {
  candidates_ = {};
  snapshots_ = {};
  const bool profile_mode = best_bits_profile_ > 0;

  bit_buffer_ = 0;
  bits_buffered_ = profile_mode ? static_cast<int>((-best_bits_lex_) & (kWordBits - 1)) : 0;
  CHECK_LE(out_->size(), (kOffsetMax - bits_buffered_ - best_bits_lex_) >> 6)
      << ": ShrunkArray capacity exceeded";
  offset_base_ = kWordBits * out_->size() + bits_buffered_ + best_bits_lex_;

  const bool has_last = best_width_lex_[3] >= 0;
  const int end = has_last ? kLastProfile : 4;
  first_direct_ = profile_mode ? 0 : kLastProfile;
  while (first_direct_ < end && best_width_lex_[first_direct_] >= 0) ++first_direct_;
  catch_all_ = end - 1;
  for (int p = 0; p < 4; ++p) {
    const bool lexicon = p < kLastProfile ? best_width_lex_[p] >= 0 : has_last;
    if (lexicon) {
      CHECK_LE(best_width_main_[p], 64 - kProfileBits);
    } else if (best_width_main_[p] >= 0) {
      direct_max_[p] = best_width_main_[p] == kMaxWidth ? std::numeric_limits<uint64_t>::max()
                                                        : (uint64_t{1} << best_width_main_[p]) - 1;
    }
  }

  if (has_last) EmitLastLexicon(first_direct_, end);
  EmitLexicons();

  // The code of every position plus one; 0 for a value stored directly.
  std::vector<uint64_t> code_plus_one(n_);
  if (!codes_.empty()) {
    for (uint64_t i = 0; i < n_; ++i) {
      const auto it = codes_.find(values_[i]);
      if (it != codes_.end()) code_plus_one[i] = it->second + 1;
    }
  }
  if (profile_mode) EmitProfiles(code_plus_one);
  for (uint64_t i = 0; i < n_; ++i) {
    const uint64_t code = code_plus_one[i];
    if (code != 0) {
      Append((code - 1) >> kProfileBits, best_width_main_[(code - 1) & kProfileMask]);
    } else {
      Append(values_[i], best_width_main_[DirectProfile(values_[i])]);
    }
  }
  if (bits_buffered_ > 0) {
    out_->push_back(bit_buffer_);
    bit_buffer_ = 0;
    bits_buffered_ = 0;
  }
  WriteHeader();
}

template <typename T>
void Writer<T>::AddCode(T value, uint64_t v) {
  CHECK_LT(v, std::numeric_limits<uint64_t>::max());
  codes_[value] = v;
}

// The last lexicon: the list entries after the lexicon profiles' and the singletons too wide for
// the direct profiles, ascending, cut into the four sublexicons; code v = 4g + k is entry g of
// sublexicon k. Written from the highest code down.
template <typename T>
void Writer<T>::EmitLastLexicon(int first_direct, int end) {
  int64_t values_lex_nonlast = 0;
  for (int p = 0; p < kLastProfile; ++p) {
    if (best_width_lex_[p] >= 0) values_lex_nonlast += kint64one << best_width_main_[p];
  }
  CHECK_LE(values_lex_nonlast, values_repeated_);
  const int width_direct_max = first_direct < end ? best_width_main_[2] : width_min_ - 1;
  CHECK_GE(width_direct_max + 1, width_min_);
  int64_t values_lex_last = values_repeated_ - values_lex_nonlast;
  for (int w = width_direct_max + 1; w < kWidths; ++w) values_lex_last += hist_singletons_[w];
  const int profile = kLastProfile;
  CHECK_LE(values_lex_last, kint64one << best_width_main_[profile]);

  std::vector<T> last(values_lex_last);
  int64_t i = 0;
  for (int64_t r = values_lex_nonlast; r < values_repeated_ && i < values_lex_last; ++r) {
    last[i++] = repeated_[r].value;
  }
  ForEachCount([&](T value, int64_t count) {
    if (count == 1 && Width(value) > width_direct_max && i < values_lex_last) last[i++] = value;
  });
  CHECK_EQ(i, values_lex_last);
  std::sort(last.begin(), last.end());

  int64_t i_for_sublex[kSublexicons];
  int64_t end_of_sublex = 0;
  for (int k = 0; k < kSublexicons; ++k) {
    end_of_sublex += (values_lex_last + kSublexicons - 1 - k) / kSublexicons;
    i_for_sublex[k] = end_of_sublex;
  }
  for (int64_t code = values_lex_last - 1; code >= 0; --code) {
    const int k = static_cast<int>(code % kSublexicons);
    const T value = last[--i_for_sublex[k]];
    Append(value, best_width_lex_[3 + k]);
    AddCode(value, (static_cast<uint64_t>(code) << kProfileBits) | profile);
  }
  CHECK_EQ(i_for_sublex[0], 0);
}

// Lexicons 2, 1, 0 (those in use): lexicon p holds 2^m(p) list entries in rank order, written
// from its highest index down.
template <typename T>
void Writer<T>::EmitLexicons() {
  int64_t start[kLastProfile] = {};
  int64_t next = 0;
  for (int p = 0; p < kLastProfile; ++p) {
    if (best_width_lex_[p] < 0) continue;
    start[p] = next;
    next += kint64one << best_width_main_[p];
  }
  for (int p = kLastProfile - 1; p >= 0; --p) {
    if (best_width_lex_[p] < 0) continue;
    int64_t i = kint64one << best_width_main_[p];
    while (i > 0) {
      --i;
      const T value = repeated_[start[p] + i].value;
      Append(value, best_width_lex_[p]);
      AddCode(value, (static_cast<uint64_t>(i) << kProfileBits) | static_cast<uint64_t>(p));
    }
    CHECK_EQ(i, 0);
  }
}

// The direct profile of a value in no lexicon: the first below the catch-all that holds it, else
// the catch-all.
template <typename T>
int Writer<T>::DirectProfile(uint64_t value) const {
  for (int p = first_direct_; p < catch_all_; ++p) {
    if (direct_max_[p] >= value) return p;
  }
  return first_direct_ < catch_all_ ? catch_all_ : first_direct_;
}

// The profile blocks of the padded count of positions; phantom positions take position 0's
// profile. The unfinished profile word stays in the bit buffer, the payloads follow it.
template <typename T>
void Writer<T>::EmitProfiles(const std::vector<uint64_t>& code_plus_one) {
  CHECK_EQ(bits_buffered_, 0);
  CHECK_EQ(bit_buffer_, 0);
  CHECK_GE(positions(), 1);
  const auto profile_of = [&](uint64_t i) {
    const uint64_t code = code_plus_one[i];
    return code != 0 ? static_cast<int>((code - 1) & kProfileMask) : DirectProfile(values_[i]);
  };
  const int phantom_profile = profile_of(0);
  const uint64_t padded = PaddedCount(n_);
  int64_t offset = static_cast<int64_t>(offset_base_) + best_bits_profile_;
  int64_t mid1 = 0;
  uint64_t word = 0;
  for (uint64_t i = 0; i < padded; ++i) {
    const int q = i < n_ ? profile_of(i) : phantom_profile;
    word |= static_cast<uint64_t>(q) << (kProfileBits * (i % 32));
    offset += best_width_main_[q];
    if (i % 32 != 31) continue;
    if (i % kBlockPositions == 31) {
      CHECK_LE(offset, kOffsetMax) << ": ShrunkArray capacity exceeded";
      mid1 = offset;
    } else if (i % kBlockPositions == 95) {
      out_->push_back((static_cast<uint64_t>(mid1) << kMidDistanceBits) |
                      static_cast<uint64_t>(offset - mid1));
    }
    out_->push_back(word);
    word = 0;
  }
  if (padded % kBlockPositions == 64) {
    out_->push_back(static_cast<uint64_t>(mid1) << kMidDistanceBits);
  }
  bit_buffer_ = word;
  bits_buffered_ = static_cast<int>(kProfileBits * (padded % 32));
}

// Ors a payload of `width` bits into the bit stream; the payload fits its width.
template <typename T>
void Writer<T>::Append(uint64_t payload, int width) {
  if (width <= 0) return;
  bit_buffer_ |= payload << bits_buffered_;
  bits_buffered_ += width;
  if (bits_buffered_ < kWordBits) return;
  out_->push_back(bit_buffer_);
  bits_buffered_ -= kWordBits;
  bit_buffer_ = bits_buffered_ > 0 ? payload >> (width - bits_buffered_) : 0;
}

template <typename T>
void Writer<T>::WriteHeader() {
  // offset_base_ must fit its 51 bits.
  CHECK_EQ(offset_base_ << 13 >> 13, offset_base_);
  for (int p = 0; p < 4; ++p) {
    CHECK_GE(best_width_main_[p], -1);
    CHECK_LE(best_width_main_[p], 64);
  }
  for (int p = 0; p < kLastProfile; ++p) {
    CHECK_GE(best_width_lex_[p], -1);
    CHECK_LE(best_width_lex_[p], 64);
  }
  for (int j = 3; j < kLexiconWidths; ++j) CHECK_NE(best_width_lex_[j], 0);
  for (int j = 3; j < kLexiconWidths; ++j) {
    if (best_width_lex_[3] == -1) {
      CHECK_EQ(best_width_lex_[j], -1);
    } else {
      CHECK_GE(best_width_lex_[j], 1);
      CHECK_LE(best_width_lex_[j], 64);
    }
  }
  // Absent widths are written as 0; sublexicon widths 1 to 3 less one.
  const auto width = [](int w) { return static_cast<uint64_t>(std::max(w, 0)); };
  const auto width_less_one = [](int w) { return static_cast<uint64_t>(std::max(w - 1, 0)); };
  const bool profile_mode = best_bits_profile_ > 0;
  header_[0] = width(best_width_main_[3]) | width_less_one(best_width_lex_[6]) << kWidthFieldBits |
               offset_base_ << (kWordBits - kOffsetBaseBits);
  uint64_t h1 = 0;
  for (int p = 0; p < kLastProfile; ++p) {
    h1 |= width(best_width_main_[p]) << (2 * kWidthFieldBits * p);
    h1 |= width(best_width_lex_[p]) << (2 * kWidthFieldBits * p + kWidthFieldBits);
  }
  h1 |= width(best_width_lex_[3]) << (6 * kWidthFieldBits);
  h1 |= width_less_one(best_width_lex_[4]) << (7 * kWidthFieldBits);
  h1 |= width_less_one(best_width_lex_[5]) << (7 * kWidthFieldBits + kSubWidthFieldBits);
  h1 |= static_cast<uint64_t>(profile_mode) << kWriterProfileFlagBit;
  header_[1] = h1;
}

template <typename T>
void WriteAny(const T* values, uint64_t n, int complexity, uint64_t header[2],
              std::vector<uint64_t>* out) {
  Writer<T> writer(values, n, complexity, header, out);
  writer.CheckComplexity();
  writer.DoIt();
}

}  // namespace

void ShrunkArray::Write(const uint64_t* values, uint64_t n, int complexity, uint64_t header[2],
                        std::vector<uint64_t>* out) {
  WriteAny(values, n, complexity, header, out);
}

void ShrunkArray::Write(const uint32_t* values, uint64_t n, int complexity, uint64_t header[2],
                        std::vector<uint64_t>* out) {
  WriteAny(values, n, complexity, header, out);
}
