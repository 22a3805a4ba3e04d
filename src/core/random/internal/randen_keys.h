// The round keys of the Randen permutation, shared by its hardware and software engines.
#ifndef CORE_RANDOM_INTERNAL_RANDEN_KEYS_H_
#define CORE_RANDOM_INTERNAL_RANDEN_KEYS_H_

#include <cstddef>
#include <cstdint>

namespace core {
namespace random_internal {

// Randen's shape: a 256-byte state of 16 blocks of 128 bits, block 0 being the capacity that is
// never handed out; 17 rounds of 8 Feistel branch pairs, one 128-bit key per pair.
inline constexpr size_t kRandenStateBytes = 256;
inline constexpr size_t kRandenCapacityBytes = 16;
inline constexpr int kRandenFeistelBlocks = 16;
inline constexpr int kRandenFeistelRounds = 17;
inline constexpr int kRandenKeyCount = kRandenFeistelRounds * kRandenFeistelBlocks / 2;
static_assert(kRandenKeyCount == 136);

// 136 keys of 16 bytes (2176 bytes), 16-byte aligned.
extern const uint64_t kRandenRoundKeys[kRandenKeyCount * 2];

}  // namespace random_internal
}  // namespace core

#endif  // CORE_RANDOM_INTERNAL_RANDEN_KEYS_H_
