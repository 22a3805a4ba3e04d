// The software engine: AES rounds through the four encryption tables.
#include <cstring>

#include "core/random/internal/randen_engines.h"
#include "core/random/internal/randen_keys.h"

namespace core {
namespace random_internal {
namespace {

// Multiplication in GF(2^8) modulo the AES polynomial x^8 + x^4 + x^3 + x + 1.
constexpr uint8_t GfMul(uint8_t a, uint8_t b) {
  uint8_t product = 0;
  while (b != 0) {
    if (b & 1) product ^= a;
    a = static_cast<uint8_t>((a << 1) ^ ((a & 0x80) ? 0x1B : 0));
    b >>= 1;
  }
  return product;
}

constexpr uint8_t RotateLeft8(uint8_t v, int n) {
  return static_cast<uint8_t>((v << n) | (v >> (8 - n)));
}

// The AES S-box: the multiplicative inverse (0 for 0) followed by the affine map. The nonzero
// elements form a group of order 255, so the inverse is x^254 (and 0^254 is 0): seven squarings
// and six products, cheap enough for the compile-time table below.
constexpr uint8_t SubByte(uint8_t x) {
  uint8_t inverse = 1;
  uint8_t power = x;  // x^(2^k)
  for (int k = 1; k < 8; ++k) {
    power = GfMul(power, power);
    inverse = GfMul(inverse, power);
  }
  return static_cast<uint8_t>(inverse ^ RotateLeft8(inverse, 1) ^ RotateLeft8(inverse, 2) ^
                              RotateLeft8(inverse, 3) ^ RotateLeft8(inverse, 4) ^ 0x63);
}

// te[r][x]: the MixColumns column contributed by S(x) arriving in row r, as a little-endian word
// (row 0 in the low byte). te[r] is te[0] rotated left by 8r bits.
struct EncryptionTables {
  uint32_t te[4][256];
};

constexpr uint32_t RotateLeft32(uint32_t v, int n) {
  return n == 0 ? v : (v << n) | (v >> (32 - n));
}

constexpr EncryptionTables MakeEncryptionTables() {
  EncryptionTables t{};
  for (int x = 0; x < 256; ++x) {
    const uint8_t s = SubByte(static_cast<uint8_t>(x));
    const uint32_t column = static_cast<uint32_t>(GfMul(s, 2)) | (static_cast<uint32_t>(s) << 8) |
                            (static_cast<uint32_t>(s) << 16) |
                            (static_cast<uint32_t>(GfMul(s, 3)) << 24);
    for (int r = 0; r < 4; ++r) t.te[r][x] = RotateLeft32(column, 8 * r);
  }
  return t;
}

constexpr EncryptionTables kTables = MakeEncryptionTables();
static_assert(SubByte(0x00) == 0x63 && SubByte(0x01) == 0x7C && SubByte(0x53) == 0xED);

inline uint32_t LoadColumn(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, sizeof(v));
  return v;
}

constexpr int kBlockBytes = 16;

}  // namespace

void RandenSlow::AesRound(uint8_t block[16], const uint8_t round_key[16]) {
  // Byte 4c + r is row r of column c; ShiftRows feeds output column c from input column c + r.
  uint32_t out[4];
  for (int c = 0; c < 4; ++c) {
    out[c] = kTables.te[0][block[4 * c]] ^ kTables.te[1][block[4 * ((c + 1) & 3) + 1]] ^
             kTables.te[2][block[4 * ((c + 2) & 3) + 2]] ^
             kTables.te[3][block[4 * ((c + 3) & 3) + 3]] ^ LoadColumn(round_key + 4 * c);
  }
  std::memcpy(block, out, sizeof(out));
}

const void* RandenSlow::GetKeys() { return kRandenRoundKeys; }

void RandenSlow::Generate(const void* keys, void* state) {
  uint8_t blocks[kRandenFeistelBlocks][kBlockBytes];
  std::memcpy(blocks, state, sizeof(blocks));
  uint8_t prev[kBlockBytes];
  std::memcpy(prev, blocks[0], kBlockBytes);

  const uint8_t* key = static_cast<const uint8_t*>(keys);
  for (int round = 0; round < kRandenFeistelRounds; ++round) {
    for (int j = 0; j < kRandenFeistelBlocks / 2; ++j, key += kBlockBytes) {
      uint8_t f[kBlockBytes];
      std::memcpy(f, blocks[2 * j], kBlockBytes);
      AesRound(f, key);
      AesRound(f, blocks[2 * j + 1]);  // the odd block as round key: the Feistel XOR
      std::memcpy(blocks[2 * j + 1], f, kBlockBytes);
    }
    uint8_t shuffled[kRandenFeistelBlocks][kBlockBytes];
    for (int i = 0; i < kRandenFeistelBlocks; ++i) {
      std::memcpy(shuffled[i], blocks[kRandenShuffle[i]], kBlockBytes);
    }
    std::memcpy(blocks, shuffled, sizeof(blocks));
  }
  for (int i = 0; i < kBlockBytes; ++i) blocks[0][i] ^= prev[i];
  std::memcpy(state, blocks, sizeof(blocks));
}

}  // namespace random_internal
}  // namespace core
