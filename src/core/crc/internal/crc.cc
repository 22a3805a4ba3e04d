// The table-driven engine, the table construction shared by every engine, and the choice of the
// process-wide engine.
#include "core/crc/internal/crc.h"

#include <cstring>

#include "core/base/internal/raw_logging.h"

#define CORE_ARRAYSIZE(array) (sizeof(array) / sizeof((array)[0]))

namespace core {
namespace crc_internal {
namespace {

constexpr uint32_t kScrambleAddend = 0x2E76E41B;
constexpr int kScrambleRotateBits = 17;

// Multiplies v by x.
inline uint32_t AdvanceOneBit(uint32_t v, uint32_t poly) { return (v & 1) ? (v >> 1) ^ poly : v >> 1; }

// a × b modulo the polynomial, both reflected.
uint32_t MultiplyMod(uint32_t a, uint32_t b, uint32_t poly) {
  uint32_t product = 0;
  // Walks a from x^0 (bit 31) to x^31 while b is multiplied by x in step, so a set bit of a adds b
  // times its own power.
  for (uint32_t bit = 0x80000000u; bit != 0; bit >>= 1) {
    if (a & bit) product ^= b;
    b = AdvanceOneBit(b, poly);
  }
  return product;
}

uint32_t ReverseBits(uint32_t v) {
  v = ((v >> 1) & 0x55555555u) | ((v & 0x55555555u) << 1);
  v = ((v >> 2) & 0x33333333u) | ((v & 0x33333333u) << 2);
  v = ((v >> 4) & 0x0F0F0F0Fu) | ((v & 0x0F0F0F0Fu) << 4);
  return __builtin_bswap32(v);
}

inline uint32_t Load32(const uint8_t* p) {
  uint32_t v;
  memcpy(&v, p, sizeof(v));
  return v;
}

constexpr uint32_t RotateRight(uint32_t v, int bits) { return (v >> bits) | (v << (32 - bits)); }
constexpr uint32_t RotateLeft(uint32_t v, int bits) { return (v << bits) | (v >> (32 - bits)); }

}  // namespace

CRC::~CRC() = default;

// Extension is linear, so crc_b contains the Empty value advanced over length_b bytes. Adding that
// value to *crc_a first cancels it, which holds only if crc_b was started from Empty. With
// length_b zero, *crc_a comes back unchanged.
void CRC::Concat(uint32_t* crc_a, uint32_t crc_b, size_t length_b) const {
  uint32_t z;
  Empty(&z);
  uint32_t t = z ^ *crc_a;
  ExtendByZeroes(&t, length_b);
  *crc_a = t ^ crc_b;
}

// Bit 7 of a byte is its lowest power of x, so entry 128 is the seed and halving the index
// multiplies by x. Entry 1 times x then seeds the next table, for the byte one place earlier in
// the word.
void CRCImpl::FillWordTable(uint32_t poly, uint32_t last, int word_count,
                            uint32_t (*table)[256]) {
  for (int j = 0; j < word_count; ++j) {
    table[j][0] = 0;
    table[j][128] = j == 0 ? last : AdvanceOneBit(table[j - 1][1], poly);
    for (int i = 64; i >= 1; i >>= 1) table[j][i] = AdvanceOneBit(table[j][2 * i], poly);
    // Every other entry is the sum of the entries of its set bits.
    for (int i = 2; i < 256; i <<= 1) {
      for (int k = i + 1; k < 2 * i; ++k) table[j][k] = table[j][i] ^ table[j][k - i];
    }
  }
}

int CRCImpl::FillZeroesTable(uint32_t poly, uint32_t* table) {
  // x^8: the multiplier of one zero byte.
  uint32_t inc = 0x80000000u;
  for (int i = 0; i < 8; ++i) inc = AdvanceOneBit(inc, poly);
  int j = 0;
  uint32_t v = inc;
  // Here inc is x^(8·16^digit) and v runs through its powers 1 to 15; the sixteenth, left in v,
  // becomes the next inc. Sixteen digits cover a 64-bit length and give 240 entries.
  for (int digit = 0; digit < 16; ++digit) {
    for (int a = 1; a <= 15; ++a) {
      table[j++] = v;
      v = MultiplyMod(v, inc, poly);
    }
    inc = v;
  }
  return j;
}

CRC32::~CRC32() = default;

void CRC32::InitTables() {
  FillWordTable(kCrc32cPoly, kCrc32cPoly, 1, &table0_);
  uint32_t last = kCrc32cPoly;
  // Twelve zero bytes take x^32 to x^128, which is a word's top bit moved over sixteen bytes, the
  // stride of Extend. This reads table0_, so that table must be filled first.
  for (int i = 0; i < 12; ++i) last = (last >> 8) ^ table0_[last & 0xFF];
  FillWordTable(kCrc32cPoly, last, 4, table_);

  int j = FillZeroesTable(kCrc32cPoly, zeroes_);
  RAW_CHECK(j <= static_cast<int>(CORE_ARRAYSIZE(this->zeroes_)), "");

  FillWordTable(kCrc32cUnextendPoly, kCrc32cUnextendPoly, 1, &reverse_table0_);
  j = FillZeroesTable(kCrc32cUnextendPoly, reverse_zeroes_);
  RAW_CHECK(j <= static_cast<int>(CORE_ARRAYSIZE(this->reverse_zeroes_)), "");
}

void CRC32::Extend(uint32_t* crc, const void* bytes, size_t length) const {
  const uint8_t* p = static_cast<const uint8_t*>(bytes);
  const uint8_t* e = p + length;
  uint32_t l = *crc;

  auto step_one_byte = [this, &l, &p] {
    l = table0_[(l ^ *p++) & 0xFF] ^ (l >> 8);
  };

  if (e - p >= 16) {
    // The register is added to the first four bytes; from here the four words advance
    // independently.
    uint32_t buf0 = Load32(p) ^ l;
    uint32_t buf1 = Load32(p + 4);
    uint32_t buf2 = Load32(p + 8);
    uint32_t buf3 = Load32(p + 12);
    p += 16;

    // Moves w on by sixteen bytes and adds the word found there. The low byte came first in
    // memory, so it has the furthest to go and uses table_[3].
    auto step_word = [this](uint32_t& w, const uint8_t* in) {
      w = Load32(in) ^ table_[3][w & 0xFF] ^ table_[2][(w >> 8) & 0xFF] ^
          table_[1][(w >> 16) & 0xFF] ^ table_[0][w >> 24];
    };
    auto step_16 = [&] {
      step_word(buf0, p);
      step_word(buf1, p + 4);
      step_word(buf2, p + 8);
      step_word(buf3, p + 12);
      p += 16;
    };

    while (e - p > 256) {
      step_16();
      step_16();
      step_16();
      step_16();
    }
    while (e - p >= 16) step_16();
    // Only the oldest word moves, onto the next four bytes, and the rotation keeps buf0 the
    // oldest. An input of 23 bytes takes 16 in the first load, one round here and three single
    // bytes.
    while (e - p >= 4) {
      step_word(buf0, p);
      uint32_t first = buf0;
      buf0 = buf1;
      buf1 = buf2;
      buf2 = buf3;
      buf3 = first;
      p += 4;
    }

    // The four words are the state of the next sixteen bytes: run them through as data.
    l = 0;
    for (uint32_t w : {buf0, buf1, buf2, buf3}) {
      l ^= w;
      for (int i = 0; i < 4; ++i) l = table0_[l & 0xFF] ^ (l >> 8);
    }
  }
  while (p != e) step_one_byte();
  *crc = l;
}

void CRC32::ExtendByZeroesImpl(uint32_t* crc, size_t length, const uint32_t zeroes[256],
                               uint32_t poly) {
  uint32_t l = *crc;
  // A nonzero hex digit of length costs one multiplication: 35 is 0x23, so entry 2 (3 bytes) and
  // entry 16 (32 bytes) are used. Zero length changes nothing.
  for (int digit = 0; length != 0; ++digit, length >>= 4) {
    const uint32_t c = length & 0xF;
    if (c != 0) l = MultiplyMod(l, zeroes[15 * digit + c - 1], poly);
  }
  *crc = l;
}

void CRC32::ExtendByZeroes(uint32_t* crc, size_t length) const {
  ExtendByZeroesImpl(crc, length, zeroes_, kCrc32cPoly);
}

void CRC32::UnextendByZeroes(uint32_t* crc, size_t length) const {
  // Reversing the bits turns division by x into multiplication by x under the mirrored polynomial,
  // so the forward routine removes the zero bytes.
  uint32_t v = ReverseBits(*crc);
  ExtendByZeroesImpl(&v, length, reverse_zeroes_, kCrc32cUnextendPoly);
  *crc = ReverseBits(v);
}

void CRC32::Scramble(uint32_t* crc) const {
  *crc = RotateRight(*crc + kScrambleAddend, kScrambleRotateBits);
}

void CRC32::Unscramble(uint32_t* crc) const {
  *crc = RotateLeft(*crc, kScrambleRotateBits) - kScrambleAddend;
}

CRCImpl* CRCImpl::NewInternal() {
  CRCImpl* engine = TryNewCRC32AcceleratedX86ARMCombined();
  if (engine == nullptr) engine = new CRC32();
  // Both kinds of engine get their tables here, after construction, because the call is virtual.
  engine->InitTables();
  return engine;
}

CRC* CRC::Crc32c() {
  // A local static is initialised once even when several threads make the first call together.
  static CRC* const engine = CRCImpl::NewInternal();
  return engine;
}

}  // namespace crc_internal
}  // namespace core
