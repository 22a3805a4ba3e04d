// The table-driven CRC engines. Extend runs four interleaved streams, one word each, so that the
// table lookups of one stream overlap those of the others; one lookup of a word advances its
// stream by four words. The streams are folded into one value at the end.
#include <cstring>
#include <memory>

#include "core/base/internal/raw_logging.h"
#include "util/hash/internal/crc_internal.h"

#define CORE_ARRAYSIZE(array) (sizeof(array) / sizeof((array)[0]))

namespace crc_internal {
namespace {

// ExtendWord and ExtendValue spell out s0 to s3 by hand, so this number cannot change without
// them.
constexpr int kStreams = 4;
// One unrolled pass is two strides with 8-byte words and four with 4-byte words.
constexpr int64_t kUnrolledBytes = 64;
// Must be at least kUnrolledBytes, because the unrolled passes do not test the length between
// strides.
constexpr int64_t kUnrollAboveBytes = 256;
// The unit of the zeroes table: entry 15 * k + d - 1 stands for d * 16^k runs of this many zero
// bytes.
constexpr int64_t kZeroRunBytes = 256;

// Works at any alignment. The lookups take the low byte as the first input byte, which relies on a
// little-endian load.
template <typename Word>
inline Word LoadWord(const uint8_t* p) {
  Word w;
  std::memcpy(&w, p, sizeof(w));
  return w;
}

// Rotates the low `bits` bits of v right by r (0 < r < bits).
template <typename T>
inline T RotateRight(T v, int r, int bits) {
  // A shift by the full width would be undefined, hence the separate case. The mask drops what the
  // left shift pushes above `bits`: 0x96 rotated by 3 in 8 bits is 0x12 | 0x12C0, masked to 0xD2.
  const T mask = bits == static_cast<int>(sizeof(T) * 8) ? ~T{0} : (T{1} << bits) - 1;
  return ((v >> r) | (v << (bits - r))) & mask;
}

template <typename T>
inline T DegreeMask(int bits) {
  return bits == static_cast<int>(sizeof(T) * 8) ? ~T{0} : (T{1} << bits) - 1;
}

// The tables every engine builds, as 128-bit entries, before they are narrowed.
struct ScratchTables {
  Uint128 byte[1][256];
  // Eight rows serve the wider word; with 4-byte words the callers copy just the first four.
  Uint128 word[8][256];
  Uint128 zeroes[256];
};

// Builds the byte, word and zeroes tables of a polynomial; returns the zeroes count.
int FillScratch(Uint128 poly, int degree, int word_size, ScratchTables* s) {
  // The byte table has to be ready first, as the loop below steps with it.
  CRCImpl::FillWordTable(poly, poly, 1, s->byte);
  // A word's lookup must also carry it past the other three streams' words.
  Uint128 last = poly;
  // The polynomial stands for x^degree, and each step multiplies by x^8. With 4-byte words the 12
  // steps give x^(degree + 96), with 8-byte words there are 24.
  for (int i = 0; i < (kStreams - 1) * word_size; ++i) {
    last = (last >> 8) ^ s->byte[0][static_cast<uint8_t>(last)];
  }
  CRCImpl::FillWordTable(poly, last, word_size, s->word);
  return CRCImpl::FillZeroesTable(poly, degree, s->zeroes);
}

}  // namespace

// ---- 32- and 64-bit registers ----

template <typename Word, int kWordBytes>
void CRCWordEngine<Word, kWordBytes>::InitTables() {
  // The scratch tables take 40 KiB, so they live on the heap and go away on return.
  auto scratch = std::make_unique<ScratchTables>();
  const Uint128 poly = MakeUint128(poly_lo_, 0);
  const int j = FillScratch(poly, degree_, kWordBytes, scratch.get());
  RAW_CHECK(j <= static_cast<int>(CORE_ARRAYSIZE(this->zeroes_)), "");
  for (size_t i = 0; i < kTableSize; ++i) {
    byte_[i] = static_cast<Word>(scratch->byte[0][i]);
    for (int w = 0; w < kWordBytes; ++w) word_[w][i] = static_cast<Word>(scratch->word[w][i]);
    zeroes_[i] = static_cast<int>(i) < j ? static_cast<Word>(scratch->zeroes[i]) : 0;
  }
  // The roll table needs the object's own Extend and ExtendByZeroes, so it comes last.
  Uint128 roll[256];
  FillRollTable(this, roll);
  for (size_t i = 0; i < kTableSize; ++i) roll_[i] = static_cast<Word>(roll[i]);
}

// The CRC is linear, so a word's effect is the XOR of its bytes' effects. The low byte came first
// in the input and has the furthest to travel, so it uses the last row.
template <typename Word, int kWordBytes>
inline Word CRCWordEngine<Word, kWordBytes>::WordLookup(Word s) const {
  Word r = 0;
  for (int j = 0; j < kWordBytes; ++j) {
    r ^= word_[kWordBytes - 1 - j][static_cast<uint8_t>(s >> (8 * j))];
  }
  return r;
}

// Moves a value one word forward, where WordLookup moves it a whole stride.
template <typename Word, int kWordBytes>
inline Word CRCWordEngine<Word, kWordBytes>::ExtendZeroWord(Word crc) const {
  for (int j = 0; j < kWordBytes; ++j) crc = (crc >> 8) ^ byte_[static_cast<uint8_t>(crc)];
  return crc;
}

// With 4-byte words, 100 bytes go as 16 loaded into the streams, five strides and one single word.
// A length of zero or less returns the register unchanged.
template <typename Word, int kWordBytes>
Word CRCWordEngine<Word, kWordBytes>::ExtendWord(Word crc, const uint8_t* p,
                                                 int64_t length) const {
  constexpr int64_t kStride = kStreams * kWordBytes;
  if (length >= kStride) {
    // The register enters the first word alone; the other streams start from zero and are joined
    // by the final fold.
    Word s0 = crc ^ LoadWord<Word>(p);
    Word s1 = LoadWord<Word>(p + kWordBytes);
    Word s2 = LoadWord<Word>(p + 2 * kWordBytes);
    Word s3 = LoadWord<Word>(p + 3 * kWordBytes);
    p += kStride;
    length -= kStride;
    auto stride = [&] {
      s0 = WordLookup(s0) ^ LoadWord<Word>(p);
      s1 = WordLookup(s1) ^ LoadWord<Word>(p + kWordBytes);
      s2 = WordLookup(s2) ^ LoadWord<Word>(p + 2 * kWordBytes);
      s3 = WordLookup(s3) ^ LoadWord<Word>(p + 3 * kWordBytes);
      p += kStride;
      length -= kStride;
    };
    while (length > kUnrollAboveBytes) {
      for (int64_t i = 0; i < kUnrolledBytes / kStride; ++i) stride();
    }
    while (length >= kStride) stride();
    // Single words, the oldest stream taking each and moving to the back.
    while (length >= kWordBytes) {
      // The word of s0 lies exactly four words before p, so the same tables fit. Shifting the
      // names keeps s0 to s3 in input order, which the fold relies on.
      const Word next = WordLookup(s0) ^ LoadWord<Word>(p);
      s0 = s1;
      s1 = s2;
      s2 = s3;
      s3 = next;
      p += kWordBytes;
      length -= kWordBytes;
    }
    // Each stream holds a word that is loaded but not yet processed. Moving s0 on by one word
    // lines it up with s1, and so on; the outermost call processes s3 itself.
    crc = ExtendZeroWord(ExtendZeroWord(ExtendZeroWord(ExtendZeroWord(s0) ^ s1) ^ s2) ^ s3);
  }
  // Takes the tail shorter than a word, or the whole of an input shorter than a stride.
  for (; length > 0; --length) crc = (crc >> 8) ^ byte_[static_cast<uint8_t>(crc ^ *p++)];
  return crc;
}

template <typename Word, int kWordBytes>
void CRCWordEngine<Word, kWordBytes>::Extend(uint64_t* lo, uint64_t*, const void* bytes,
                                             int64_t length) const {
  *lo = ExtendWord(static_cast<Word>(*lo), static_cast<const uint8_t*>(bytes), length);
}

// Multiplies two reflected polynomials modulo the CRC's. The top bit of `a` is x^0, so the loop
// walks down while `b` gains a factor x per step. In degree 8 with polynomial 0xE0, a = 0x40 (x)
// and b = 0x01 (x^7) give 0xE0.
template <typename Word, int kWordBytes>
Word CRCWordEngine<Word, kWordBytes>::MultiplyMod(Word a, Word b) const {
  Word result = 0;
  for (int bit = degree_ - 1; bit >= 0; --bit) {
    if (((a >> bit) & 1) != 0) result ^= b;
    const bool carry = (b & 1) != 0;
    b >>= 1;
    if (carry) b ^= static_cast<Word>(poly_lo_);
  }
  return result;
}

// Appending zero bytes is multiplication by a power of x, so the run count is handled one hex
// digit at a time. For 5000 bytes, 136 go through ExtendWord and the 19 runs (0x13) use entries 2
// and 15.
template <typename Word, int kWordBytes>
Word CRCWordEngine<Word, kWordBytes>::ZeroesWord(Word crc, int64_t length) const {
  if (length <= 0) return crc;
  const int64_t rest = length % kZeroRunBytes;
  if (rest != 0) crc = ExtendWord(crc, zeroes, rest);
  uint64_t runs = static_cast<uint64_t>(length / kZeroRunBytes);
  // The largest int64_t length has 2^55 - 1 runs, so k ends at 13 with digit 7 and the highest
  // entry used is 201.
  for (int k = 0; runs != 0; ++k, runs >>= 4) {
    const int digit = static_cast<int>(runs & 15);
    // A zero digit has no entry, which is why each digit position takes 15 and not 16.
    if (digit != 0) crc = MultiplyMod(crc, zeroes_[15 * k + digit - 1]);
  }
  return crc;
}

template <typename Word, int kWordBytes>
void CRCWordEngine<Word, kWordBytes>::ExtendByZeroes(uint64_t* lo, uint64_t*,
                                                     int64_t length) const {
  *lo = ZeroesWord(static_cast<Word>(*lo), length);
}

// The carries of the addition make this non-linear. Both the addition and the rotation can be
// undone modulo 2^degree.
template <typename Word, int kWordBytes>
void CRCWordEngine<Word, kWordBytes>::Scramble(uint64_t* lo, uint64_t*) const {
  // The sum wraps at the register width before the degree mask.
  const Word sum = static_cast<Word>(static_cast<Word>(*lo) + static_cast<Word>(kScrambleLo));
  *lo = RotateRight<Word>(sum & DegreeMask<Word>(degree_), rotation_, degree_);
}

// Undoes the steps of Scramble in reverse order: rotating by the remaining degree - rotation_
// completes the circle, then the constant is subtracted and any borrow above the degree is masked
// off.
template <typename Word, int kWordBytes>
void CRCWordEngine<Word, kWordBytes>::Unscramble(uint64_t* lo, uint64_t*) const {
  const Word rotated = RotateRight<Word>(static_cast<Word>(*lo), degree_ - rotation_, degree_);
  *lo = static_cast<Word>(rotated - static_cast<Word>(kScrambleLo)) & DegreeMask<Word>(degree_);
}

// The first two terms extend by byte_in, and the roll entry cancels what byte_out contributed.
// This holds for a CRC taken from Empty over exactly the roll length the object was built for.
template <typename Word, int kWordBytes>
void CRCWordEngine<Word, kWordBytes>::Roll(uint64_t* lo, uint64_t*, uint8_t byte_out,
                                           uint8_t byte_in) const {
  const Word c = static_cast<Word>(*lo);
  *lo = (c >> 8) ^ byte_[static_cast<uint8_t>(c ^ byte_in)] ^ roll_[byte_out];
}

// The member definitions are in this source file, so a further word type would need its own line
// here.
template class CRCWordEngine<uint32_t, 4>;
template class CRCWordEngine<uint64_t, 8>;

// ---- 128-bit registers ----

void CRC128::InitTables() {
  auto scratch = std::make_unique<ScratchTables>();
  const Uint128 poly = MakeUint128(poly_lo_, poly_hi_);
  // The register has 16 bytes but the lookups still take 4-byte words, so a stride is 16 bytes.
  const int j = FillScratch(poly, degree_, 4, scratch.get());
  RAW_CHECK(j <= static_cast<int>(CORE_ARRAYSIZE(this->zeroes_)), "");
  for (size_t i = 0; i < kTableSize; ++i) {
    byte_[i] = scratch->byte[0][i];
    for (int w = 0; w < 4; ++w) word_[w][i] = scratch->word[w][i];
    zeroes_[i] = static_cast<int>(i) < j ? scratch->zeroes[i] : 0;
  }
  // Comes last because it extends through the tables filled above.
  FillRollTable(this, roll_);
}

inline Uint128 CRC128::WordLookup(uint32_t s) const {
  return word_[3][s & 0xFF] ^ word_[2][(s >> 8) & 0xFF] ^ word_[1][(s >> 16) & 0xFF] ^
         word_[0][s >> 24];
}

inline Uint128 CRC128::ExtendZeroWord(Uint128 crc) const {
  for (int j = 0; j < 4; ++j) crc = (crc >> 8) ^ byte_[static_cast<uint8_t>(crc)];
  return crc;
}

// The same scheme as ExtendWord, except that neighbouring streams overlap and there is no
// single-word loop, so up to 15 bytes are left to the byte loop.
Uint128 CRC128::ExtendValue(Uint128 crc, const uint8_t* p, int64_t length) const {
  constexpr int64_t kStride = kStreams * 4;
  if (length >= kStride) {
    Uint128 s0 = crc ^ LoadWord<uint32_t>(p);
    Uint128 s1 = LoadWord<uint32_t>(p + 4);
    Uint128 s2 = LoadWord<uint32_t>(p + 8);
    Uint128 s3 = LoadWord<uint32_t>(p + 12);
    p += kStride;
    length -= kStride;
    // A stream is wider than its word: what lies above the word belongs to the next stream's
    // position, and the last stream's to the first's next position.
    auto stride = [&] {
      // The order matters, as each stream hands on what it has just received: bit 100 of s0
      // becomes bit 68 of s1, bit 36 of s2 and bit 4 of s3.
      s1 ^= s0 >> 32;
      s2 ^= s1 >> 32;
      s3 ^= s2 >> 32;
      const Uint128 carry = s3 >> 32;
      // The carry already belongs to the position at p, so it joins without a lookup. The casts
      // drop the bits that were handed on above.
      s0 = carry ^ WordLookup(static_cast<uint32_t>(s0)) ^ LoadWord<uint32_t>(p);
      s1 = WordLookup(static_cast<uint32_t>(s1)) ^ LoadWord<uint32_t>(p + 4);
      s2 = WordLookup(static_cast<uint32_t>(s2)) ^ LoadWord<uint32_t>(p + 8);
      s3 = WordLookup(static_cast<uint32_t>(s3)) ^ LoadWord<uint32_t>(p + 12);
      p += kStride;
      length -= kStride;
    };
    while (length > kUnrollAboveBytes) {
      for (int64_t i = 0; i < kUnrolledBytes / kStride; ++i) stride();
    }
    while (length >= kStride) stride();
    // No hand-over is needed here, since ExtendZeroWord shifts the full 128-bit value.
    crc = ExtendZeroWord(ExtendZeroWord(ExtendZeroWord(ExtendZeroWord(s0) ^ s1) ^ s2) ^ s3);
  }
  for (; length > 0; --length) crc = (crc >> 8) ^ byte_[static_cast<uint8_t>(crc ^ *p++)];
  return crc;
}

void CRC128::Extend(uint64_t* lo, uint64_t* hi, const void* bytes, int64_t length) const {
  const Uint128 c = ExtendValue(Load(lo, hi), static_cast<const uint8_t*>(bytes), length);
  *lo = static_cast<uint64_t>(c);
  *hi = static_cast<uint64_t>(c >> 64);
}

// Splits the length as ZeroesWord does, with PolyMultiply updating the value in place.
void CRC128::ExtendByZeroes(uint64_t* lo, uint64_t* hi, int64_t length) const {
  if (length <= 0) return;
  Uint128 c = Load(lo, hi);
  const int64_t rest = length % kZeroRunBytes;
  if (rest != 0) c = ExtendValue(c, zeroes, rest);
  const Uint128 poly = MakeUint128(poly_lo_, poly_hi_);
  uint64_t runs = static_cast<uint64_t>(length / kZeroRunBytes);
  for (int k = 0; runs != 0; ++k, runs >>= 4) {
    const int digit = static_cast<int>(runs & 15);
    if (digit != 0) PolyMultiply(&c, zeroes_[15 * k + digit - 1], poly, degree_);
  }
  *lo = static_cast<uint64_t>(c);
  *hi = static_cast<uint64_t>(c >> 64);
}

void CRC128::Scramble(uint64_t* lo, uint64_t* hi) const {
  // Adding in 128 bits lets a carry out of the low word reach the high one.
  const Uint128 sum = (Load(lo, hi) + MakeUint128(kScrambleLo, kScrambleHi)) &
                      DegreeMask<Uint128>(degree_);
  const Uint128 c = RotateRight<Uint128>(sum, rotation_, degree_);
  *lo = static_cast<uint64_t>(c);
  *hi = static_cast<uint64_t>(c >> 64);
}

void CRC128::Unscramble(uint64_t* lo, uint64_t* hi) const {
  const Uint128 rotated = RotateRight<Uint128>(Load(lo, hi), degree_ - rotation_, degree_);
  const Uint128 c = (rotated - MakeUint128(kScrambleLo, kScrambleHi)) &
                    DegreeMask<Uint128>(degree_);
  *lo = static_cast<uint64_t>(c);
  *hi = static_cast<uint64_t>(c >> 64);
}

void CRC128::Roll(uint64_t* lo, uint64_t* hi, uint8_t byte_out, uint8_t byte_in) const {
  const Uint128 c0 = Load(lo, hi);
  const Uint128 c = (c0 >> 8) ^ byte_[static_cast<uint8_t>(c0 ^ byte_in)] ^ roll_[byte_out];
  *lo = static_cast<uint64_t>(c);
  *hi = static_cast<uint64_t>(c >> 64);
}

// Picks the narrowest register that holds the degree: 32 gives CRC32, 33 and 64 give CRC64, 65
// gives CRC128. InitTables is not called here, and it must run before the object is used.
CRCImpl* AllocateTableCRC(int degree) {
  if (degree <= 32) return new CRC32;
  if (degree <= 64) return new CRC64;
  return new CRC128;
}

}  // namespace crc_internal
