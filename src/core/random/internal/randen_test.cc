/*
 * Checks the round keys and both engines against independent results. The keys are recomputed from
 * pi in fixed-point arithmetic, the software AES round is compared with the processor's
 * instruction, and whole permutations are then compared between the two engines. A last test flips
 * single bits to see that the software engine spreads them. The generators have fixed seeds, so
 * each run sees the same inputs, and the hardware comparisons return early on a processor without
 * AES.
 */
#include "core/random/internal/randen.h"

#include <immintrin.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "core/random/internal/randen_engines.h"
#include "core/random/internal/randen_keys.h"
#include "testing/test.h"

namespace core {
namespace random_internal {
namespace {

// Fixed-point numbers: word 0 is the integer part, then 32-bit fraction words, most significant
// first.
using Fixed = std::vector<uint32_t>;

// Long division from the most significant word down. The remainder stays below d, so each quotient
// fits in 32 bits; the last remainder is dropped, which rounds down. {1, 0} / 5 leaves 0 and
// remainder 1, then 2^32 / 5 gives 0x33333333.
Fixed DivideSmall(Fixed x, uint32_t d) {
  uint64_t rem = 0;
  for (uint32_t& w : x) {
    const uint64_t cur = (rem << 32) | w;
    w = static_cast<uint32_t>(cur / d);
    rem = cur % d;
  }
  return x;
}

// Runs from the least significant word up so that the carry or borrow reaches the next one. x
// needs at least as many words as acc, and a subtraction needs acc >= x, since a borrow out of
// word 0 is lost.
void AddTo(Fixed& acc, const Fixed& x, bool subtract) {
  uint64_t carry = 0;
  for (size_t i = acc.size(); i-- > 0;) {
    if (!subtract) {
      const uint64_t sum = uint64_t{acc[i]} + x[i] + carry;
      acc[i] = static_cast<uint32_t>(sum);
      carry = sum >> 32;
    } else {
      // Summed in 64 bits because 0xFFFFFFFF plus a borrow of 1 would wrap to 0 in 32.
      const uint64_t sub = uint64_t{x[i]} + carry;
      carry = acc[i] < sub ? 1 : 0;
      acc[i] = static_cast<uint32_t>(acc[i] - sub);
    }
  }
}

// A carry out of word 0 is dropped, so the integer part of the product must fit in 32 bits.
Fixed MultiplySmall(Fixed x, uint32_t m) {
  uint64_t carry = 0;
  for (size_t i = x.size(); i-- > 0;) {
    const uint64_t cur = uint64_t{x[i]} * m + carry;
    x[i] = static_cast<uint32_t>(cur);
    carry = cur >> 32;
  }
  return x;
}

// arctan(1/x) = sum over n of (-1)^n / ((2n + 1) x^(2n + 1)).
Fixed ArctanInverse(uint32_t x, size_t words) {
  Fixed one(words, 0);
  one[0] = 1;
  Fixed power = DivideSmall(one, x);  // x^-(2n+1)
  Fixed sum(words, 0);
  // Ends once truncation makes a term zero in every word, which must happen because the power
  // shrinks by x * x on each pass.
  for (uint32_t n = 0;; ++n) {
    const Fixed term = DivideSmall(power, 2 * n + 1);
    bool zero = true;
    for (uint32_t w : term) zero = zero && w == 0;
    if (zero) break;
    AddTo(sum, term, n % 2 == 1);
    // x * x is a 32-bit product, so x must stay below 65536; 239 gives 57121.
    power = DivideSmall(power, x * x);
  }
  return sum;
}

TEST_CASE("Randen round keys are the hexadecimal digits of pi") {
  const size_t fraction_words = kRandenKeyCount * 4;  // four 32-bit words (32 digits) per key
  const size_t words = 1 + fraction_words + 4;        // guard words absorb truncation
  // pi = 16 arctan(1/5) - 4 arctan(1/239)
  Fixed pi = MultiplySmall(ArctanInverse(5, words), 16);
  AddTo(pi, MultiplySmall(ArctanInverse(239, words), 4), true);
  REQUIRE_EQ(pi[0], 3u);
  REQUIRE_EQ(pi[1], 0x243F6A88u);
  for (int k = 0; k < kRandenKeyCount; ++k) {
    CAPTURE(k);
    // Key k takes words 1 + 4k to 4 + 4k, word 0 being the integer 3. The leading two words form
    // the high half, which the table keeps at the odd index, after the low half.
    const uint64_t high = (uint64_t{pi[1 + 4 * k]} << 32) | pi[2 + 4 * k];
    const uint64_t low = (uint64_t{pi[3 + 4 * k]} << 32) | pi[4 + 4 * k];
    EXPECT_EQ(kRandenRoundKeys[2 * k + 1], high);
    EXPECT_EQ(kRandenRoundKeys[2 * k], low);
  }
}

struct alignas(16) State {
  uint8_t bytes[kRandenStateBytes];
};

State RandomState(std::mt19937_64& rng) {
  State s;
  for (uint8_t& b : s.bytes) b = static_cast<uint8_t>(rng());
  return s;
}

// The target attribute enables the AES instruction for this function alone, so callers must check
// the processor first. All three pointers must be 16-byte aligned for the aligned loads and store.
__attribute__((target("aes"))) void HardwareAesRound(const uint8_t* block, const uint8_t* key,
                                                     uint8_t* out) {
  _mm_store_si128(reinterpret_cast<__m128i*>(out),
                  _mm_aesenc_si128(_mm_load_si128(reinterpret_cast<const __m128i*>(block)),
                                   _mm_load_si128(reinterpret_cast<const __m128i*>(key))));
}

TEST_CASE("The software AES round matches the processor's") {
  if (!CPUSupportsRandenHwAes()) {
    MESSAGE("no AES instructions: skipped");
    return;
  }
  std::mt19937_64 rng(3);
  for (int i = 0; i < 2000; ++i) {
    alignas(16) uint8_t block[16];
    alignas(16) uint8_t key[16];
    for (uint8_t& b : block) b = static_cast<uint8_t>(rng());
    for (uint8_t& b : key) b = static_cast<uint8_t>(rng());
    alignas(16) uint8_t expected[16];
    HardwareAesRound(block, key, expected);
    // Overwrites block in place, so the hardware result has to be taken before this call.
    RandenSlow::AesRound(block, key);
    REQUIRE_EQ(std::memcmp(block, expected, 16), 0);
  }
}

TEST_CASE("The hardware and software Randen engines agree") {
  if (!CPUSupportsRandenHwAes()) {
    MESSAGE("no AES instructions: skipped");
    return;
  }
  EXPECT(Randen().UsesHardwareAesForTesting());
  std::mt19937_64 rng(5);
  State zero = {};
  std::vector<State> starts = {zero, RandomState(rng), RandomState(rng)};
  for (State hw : starts) {
    State sw = hw;
    const State before = hw;
    // Each pass feeds the previous output back in, so the engines are compared on 50 successive
    // states from each start.
    for (int round = 0; round < 50; ++round) {
      RandenHwAes::Generate(RandenHwAes::GetKeys(), hw.bytes);
      RandenSlow::Generate(RandenSlow::GetKeys(), sw.bytes);
      REQUIRE_EQ(std::memcmp(hw.bytes, sw.bytes, sizeof(hw.bytes)), 0);
    }
    // Rules out two engines that agree only because neither changes the state.
    EXPECT_NE(std::memcmp(hw.bytes, before.bytes, sizeof(hw.bytes)), 0);
  }
}

TEST_CASE("Every byte of the state reaches the whole output") {
  // One flipped bit of any block, capacity included, changes every output block: a lost branch,
  // a wrong shuffle entry or a skipped round would leave some block untouched.
  std::mt19937_64 rng(9);
  const State base = RandomState(rng);
  State out = base;
  RandenSlow::Generate(RandenSlow::GetKeys(), out.bytes);
  for (int block = 0; block < kRandenFeistelBlocks; ++block) {
    State changed = base;
    changed.bytes[16 * block + 5] ^= 1;
    RandenSlow::Generate(RandenSlow::GetKeys(), changed.bytes);
    for (int b = 0; b < kRandenFeistelBlocks; ++b) {
      CAPTURE(block);
      CAPTURE(b);
      EXPECT_NE(std::memcmp(changed.bytes + 16 * b, out.bytes + 16 * b, 16), 0);
    }
  }
}

}  // namespace
}  // namespace random_internal
}  // namespace core
