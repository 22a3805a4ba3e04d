// Shrunk arrays: an array of unsigned integers packed into 64-bit words so that any element reads
// back in constant time without decoding its predecessors.
//
// `ShrunkArray::Write` appends the packed data words to a caller's vector and fills a two-word
// header; a `ShrunkArray::Reader` bound to the vector's first word and to the header reads the
// elements. The format:
//
//   - The data words are one little-endian bit stream: bit position p is bit (p % 64) of word
//     (p / 64), counted from the first word of the vector (including words it held before the
//     write). A field of w bits at p covers p .. p+w-1, low bit first, and may straddle two words.
//   - Each element (a position) belongs to one of four profiles; profile q stores its positions
//     in m(q) bits (the main width). A profile is direct (the position holds the value), a lexicon
//     profile (q < 3: the position holds an index into 2^m(q) values of x(q) bits each) or, for
//     q = 3 only, the last lexicon (the position holds a code v; sublexicon v % 4, whose values
//     have width s(v % 4), entry v / 4).
//   - The lexicons lie just below `offset_base`, from the top down: lexicon 0, 1, 2, the last
//     lexicon. With base(0) = offset_base and base(p+1) = base(p) - x(p) * 2^m(p), entry i of
//     lexicon p < 3 is at base(p) - (i+1) * x(p); last-lexicon code v = 4g + k is at
//     base(3) - g * c(3) - c(k), where c(k) = s(0) + ... + s(k).
//   - Without the profile flag every position uses profile 3 and position i lies at
//     offset_base + i * m(3). With it (profile mode), offset_base is a multiple of 64 and the 2-bit
//     profiles of the positions follow it in blocks of 128 positions, five words per block: the
//     profiles of positions 0-31 and 32-63, a midpoint word (bits 13-63: where the payload of
//     position 32 begins; bits 0-12: the distance from there to the payload of position 96), the
//     profiles of 64-95 and of 96-127. The profile area is written for a padded count P (n rounded
//     up to a multiple of 64 when the last index lies in the first half of its block, of 32 when
//     in its third quarter, else n); phantom positions n .. P-1 take position 0's profile and
//     count in the offsets but have no payload. The last block is cut after its last needed word;
//     a partial fifth word is followed at once by the payloads, which run without gaps.
//
// Header word 0: bits 0-6 m(3), bits 7-12 s(3) - 1, bits 13-63 offset_base. Header word 1: m(0),
// x(0), m(1), x(1), m(2), x(2) in 7 bits each from bit 0, then s(0) (bits 42-48; 0 = profile 3 is
// direct), s(1) - 1 (49-54), s(2) - 1 (55-60), zero bits 61-62, the profile flag at bit 63.
//
// The writer picks, among the configurations its `complexity` allows, the one that needs the
// fewest bits; equal inputs give equal bits, and 32-bit input gives the same words as the same
// values in 64-bit input. Write is a pure function (any number of threads may write different
// arrays). A bound reader is read-only: any number of threads may call SharedGet at once while
// nobody rebinds it or changes the words. Reading never allocates or locks.
#ifndef UTIL_CODING_SHRUNK_ARRAY_H_
#define UTIL_CODING_SHRUNK_ARRAY_H_

#include <cstdint>
#include <vector>

class ShrunkArray {
 public:
  // Bits per stored profile.
  static constexpr int kProfileBits = 2;
  // The largest bit position the format can address (51 bits).
  static constexpr uint64_t kOffsetMax = (uint64_t{1} << 51) - 1;

  // Packs the `n` values, appends the data words to `*out` (keeping what it held) and writes the
  // two header words. `complexity` is 1 (a plain fixed-width array), 2 (also one lexicon of all
  // distinct values, and profile mode with four direct profiles) or 3 (also up to three lexicon
  // profiles beside the last lexicon). Any other complexity, and an array whose size does not fit
  // the format, ends the process.
  static void Write(const uint64_t* values, uint64_t n, int complexity, uint64_t header[2],
                    std::vector<uint64_t>* out);
  static void Write(const uint32_t* values, uint64_t n, int complexity, uint64_t header[2],
                    std::vector<uint64_t>* out);

  // Reads the elements of one written array. Made unbound by New (the caller owns it); Bind
  // points it at the words and the header, which it does not own and which must outlive it.
  class Reader {
   public:
    static Reader* New();
    virtual ~Reader() = default;
    Reader(const Reader&) = delete;
    Reader& operator=(const Reader&) = delete;

    // `data` is the first word of the vector the array was appended to. May be called again to
    // rebind.
    void Bind(const uint64_t* data, const uint64_t* header);

    // Element i; the caller guarantees i < n (there is no bounds check).
    uint64_t SharedGet(uint64_t i) const;

   protected:
    Reader() = default;

   private:
    static constexpr int kProfiles = 4;
    static constexpr uint64_t kBlockPositions = 128;
    static constexpr int kWordsPerBlock = 5;
    static constexpr int kMidDistanceBits = 13;
    static constexpr uint64_t kPairLowBits = 0x5555555555555555;

    // The processor's popcnt instruction, which the system requires of every machine it runs on;
    // std::popcount would call a library routine on the plain x86-64 baseline the code is built
    // for.
    static uint64_t PopCount(uint64_t x) {
      uint64_t count;
      asm("popcnt %1, %0" : "=r"(count) : "r"(x));
      return count;
    }

    // The w-bit field at bit position `pos`, without branches. Reads only the words the field
    // covers: a field of width 0 reads a zero word of its own, and one within a word reads that
    // word twice.
    static uint64_t Field(const uint64_t* data, uint64_t pos, unsigned width) {
      static constexpr uint64_t kZeroWord = 0;
      const unsigned shift = pos & 63;
      const bool straddles = shift + width > 64;
      // A select of the address by arithmetic: the compiler would branch on a conditional one.
      const uintptr_t none = 0 - static_cast<uintptr_t>(width == 0);
      const uintptr_t at = reinterpret_cast<uintptr_t>(data + (pos >> 6));
      const uint64_t* word = reinterpret_cast<const uint64_t*>(
          (at & ~none) | (reinterpret_cast<uintptr_t>(&kZeroWord) & none));
      const uint64_t low = word[0] >> shift;
      const uint64_t high = word[straddles] << 1 << (63 - shift);
      const uint64_t mask = ((uint64_t{1} << (width & 63)) - 1) | (0 - uint64_t{width >> 6});
      return (low | (high & (0 - uint64_t{straddles}))) & mask;
    }

    const uint64_t* data_ = nullptr;
    bool profile_mode_ = false;
    uint64_t first_block_word_ = 0;  // offset_base / 64
    uint8_t width_main_[kProfiles] = {};
    // The four main widths in 16-bit lanes, profile 0 in the top lane: multiplied by the profile
    // counts packed the other way round, the top lane of the product is the sum of the widths.
    uint64_t width_lanes_ = 0;
    // Per profile: whether it reads through a lexicon, the top of its lexicon, the width of a
    // group of entries, and per sublexicon k its width and its cumulative width c(k). A lexicon
    // profile below 3 is one group of one entry: k is always 0 and c(0) its lexicon width.
    bool lexicon_[kProfiles] = {};
    uint64_t base_[kProfiles] = {};
    uint64_t group_width_[kProfiles] = {};
    uint8_t sub_mask_[kProfiles] = {};   // 3 for the last lexicon, else 0
    uint8_t sub_shift_[kProfiles] = {};  // 2 for the last lexicon, else 0
    uint8_t sub_width_[kProfiles][4] = {};
    uint64_t sub_cum_[kProfiles][4] = {};
  };
};

// Inlined into its callers: the call itself would cost a third of a read.
__attribute__((always_inline)) inline uint64_t ShrunkArray::Reader::SharedGet(uint64_t i) const {
  int q = 3;
  uint64_t pos;
  if (!profile_mode_) {
    pos = base_[3] + i * width_main_[3];
  } else {
    const uint64_t j = i % kBlockPositions;
    const uint64_t* block = data_ + first_block_word_ + kWordsPerBlock * (i / kBlockPositions);
    const uint64_t profiles = block[j / 32 + j / 64];
    const uint64_t mid_word = block[2];
    const unsigned slot = static_cast<unsigned>(j % 32);
    q = static_cast<int>((profiles >> (2 * slot)) & 3);
    uint64_t mid = (mid_word >> kMidDistanceBits) +
                   ((mid_word & ((uint64_t{1} << kMidDistanceBits) - 1)) & (0 - (j >> 6)));
    // The first quarter of a half counts back from the midpoint over positions slot..31; the
    // second counts forward over positions 0..slot-1.
    const uint64_t forward = (j >> 5) & 1;
    const uint64_t mask = (~uint64_t{0} << (2 * slot)) ^ (0 - forward);
    const uint64_t masked_out_pairs = forward * 32 + slot - 2 * forward * slot;
    const uint64_t x = profiles & mask;
    const uint64_t lo = x & kPairLowBits;
    const uint64_t hi = (x >> 1) & kPairLowBits;
    const uint64_t count0 = PopCount(~x & (~x >> 1) & kPairLowBits) - masked_out_pairs;
    const uint64_t count1 = PopCount(lo & ~hi);
    const uint64_t count2 = PopCount(hi & ~lo);
    const uint64_t count3 = PopCount(lo & hi);
    const uint64_t counts = count0 | (count1 << 16) | (count2 << 32) | (count3 << 48);
    const uint64_t sum = (counts * width_lanes_) >> 48;
    pos = forward != 0 ? mid + sum : mid - sum;
  }
  const uint64_t payload = Field(data_, pos, width_main_[q]);
  if (!lexicon_[q]) return payload;
  const unsigned k = payload & sub_mask_[q];
  const uint64_t group = payload >> sub_shift_[q];
  return Field(data_, base_[q] - group * group_width_[q] - sub_cum_[q][k], sub_width_[q][k]);
}

#endif  // UTIL_CODING_SHRUNK_ARRAY_H_
