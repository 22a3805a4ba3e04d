// Decoding of the header into the reader's derived fields.
#include "util/coding/shrunk_array.h"

namespace {

// The one concrete reader; the state lives in the base class so that SharedGet can be inline.
class ReaderImpl final : public ShrunkArray::Reader {};

constexpr unsigned kWidthBits = 7;
constexpr unsigned kSubWidthBits = 6;
constexpr unsigned kOffsetShift = 13;
constexpr unsigned kProfileFlagBit = 63;

// `count` must stay below 64, since a shift by 64 is undefined; the header fields read here have 6
// or 7 bits.
unsigned Bits(uint64_t word, unsigned at, unsigned count) {
  return static_cast<unsigned>((word >> at) & ((uint64_t{1} << count) - 1));
}

}  // namespace

ShrunkArray::Reader* ShrunkArray::Reader::New() { return new ReaderImpl; }

// Keeps the pointer without reading or copying the words, so they must outlive every later read.
void ShrunkArray::Reader::Bind(const uint64_t* data, const uint64_t* header) {
  const uint64_t h0 = header[0];
  const uint64_t h1 = header[1];
  data_ = data;
  profile_mode_ = (h1 >> kProfileFlagBit) != 0;
  const uint64_t offset_base = h0 >> kOffsetShift;
  first_block_word_ = offset_base / 64;

  unsigned lex_width[3];
  for (int p = 0; p < 3; ++p) {
    width_main_[p] = static_cast<uint8_t>(Bits(h1, 2 * kWidthBits * p, kWidthBits));
    lex_width[p] = Bits(h1, 2 * kWidthBits * p + kWidthBits, kWidthBits);
  }
  width_main_[3] = static_cast<uint8_t>(Bits(h0, 0, kWidthBits));
  unsigned sub[4];
  // Stored as is, so that 0 can mark a missing last lexicon; the other three are stored less one,
  // which fits 1 to 64 into 6 bits.
  sub[0] = Bits(h1, 6 * kWidthBits, kWidthBits);
  sub[1] = Bits(h1, 7 * kWidthBits, kSubWidthBits) + 1;
  sub[2] = Bits(h1, 7 * kWidthBits + kSubWidthBits, kSubWidthBits) + 1;
  sub[3] = Bits(h0, kWidthBits, kSubWidthBits) + 1;

  width_lanes_ = 0;
  for (int p = 0; p < kProfiles; ++p) {
    // Profile 0 lands in the top 16 bits, profile 3 in the lowest.
    width_lanes_ |= static_cast<uint64_t>(width_main_[p]) << (16 * (3 - p));
  }

  uint64_t base = offset_base;
  for (int p = 0; p < 3; ++p) {
    // Lexicons are stacked downwards from the offset: at offset 128, a single 40-bit entry in
    // profile 0 puts base_[1] at 88.
    base_[p] = base;
    lexicon_[p] = lex_width[p] != 0;
    group_width_[p] = lex_width[p];
    sub_mask_[p] = 0;
    sub_shift_[p] = 0;
    for (int k = 0; k < 4; ++k) {
      sub_width_[p][k] = static_cast<uint8_t>(lex_width[p]);
      sub_cum_[p][k] = lex_width[p];
    }
    // A direct profile contributes no lexicon; the shift stays below 64 for a direct width of 64.
    base -= static_cast<uint64_t>(lex_width[p]) << (width_main_[p] % 64);
  }
  base_[3] = base;
  lexicon_[3] = sub[0] != 0;
  // The payload's low two bits pick one of four entries, the rest the group.
  sub_mask_[3] = 3;
  sub_shift_[3] = 2;
  uint64_t cum = 0;
  for (int k = 0; k < 4; ++k) {
    cum += sub[k];
    sub_width_[3][k] = static_cast<uint8_t>(sub[k]);
    // Includes the entry's own width, as entries are located downwards from the base: widths 3, 3,
    // 3, 3 give 3, 6, 9, 12.
    sub_cum_[3][k] = cum;
  }
  group_width_[3] = cum;
}
