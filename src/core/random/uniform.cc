#include "core/random/uniform.h"

#include "core/random/internal/pool_urbg.h"

namespace core {
namespace random_internal {

namespace {

uint64_t RandomWord64() {
  uint32_t words[2];
  RandenPool<uint32_t>::Fill(Span<uint32_t>(words, 2));
  return (static_cast<uint64_t>(words[0]) << 32) | words[1];
}

}  // namespace

uint64_t UniformBelow(uint64_t bound) {
  if (bound == 0) return 0;
  // Rejects the top partial copy of [0, bound) so that every value is equally likely.
  const uint64_t limit = UINT64_MAX - UINT64_MAX % bound;
  uint64_t word;
  do {
    word = RandomWord64();
  } while (word >= limit);
  return word % bound;
}

}  // namespace random_internal
}  // namespace core
