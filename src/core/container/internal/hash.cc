#include "core/container/internal/hash.h"

namespace core {
namespace hash_internal {

// Its address is the seed; the value only has to give the object a home.
const void* const MixingHashState::kSeed = &kSeed;

uint64_t MixingHashState::CombineLargeContiguousImpl64(uint64_t state, const unsigned char* first,
                                                       size_t len) {
  while (len >= kPiecewiseChunkSize) {
    state = Mix(state + LowLevelHashImpl(first, kPiecewiseChunkSize), kMul);
    first += kPiecewiseChunkSize;
    len -= kPiecewiseChunkSize;
  }
  return CombineContiguousImpl(state, first, len);
}

uint64_t MixingHashState::LowLevelHashImpl(const unsigned char* data, size_t len) {
  return LowLevelHash(data, len, Seed(), kHashSalt);
}

}  // namespace hash_internal
}  // namespace core
