#include "util/random/global_id.h"

#include <unistd.h>

#include <cstring>

#include "base/hostname.h"
#include "core/base/internal/cycleclock.h"
#include "core/hash/fingerprint.h"
#include "core/hash/internal/mix64.h"
#include "core/synchronization/mutex.h"
#include "core/time/clock.h"
#include "core/time/time.h"

namespace util {
namespace random {
namespace {

constexpr uint32_t kBatchSize = 4096;
constexpr uint64_t kLowMask = kBatchSize - 1;
constexpr uint64_t kStepMask = 0xffe;
constexpr uint64_t kMixConstant = 0xe08c1d668b756f82ULL;

// One thread's batch: base holds the high 52 bits, low the low 12 bits of the last identifier.
// Zero at thread start, so the first call starts a batch.
struct PerThreadIDGenerator {
  uint64_t base;
  uint32_t low;
  uint32_t step;  // odd, below 4096
  int32_t remaining;
};

thread_local PerThreadIDGenerator g_per_thread = {0, 0, 0, 0};

// Never destroyed: threads may start batches while the process exits.
core::Mutex& IdMutex() {
  static core::Mutex* const mu = new core::Mutex;
  return *mu;
}
bool g_module_initialized = false;  // guarded by IdMutex()
uint64_t g_cur_random_seed = 0;     // guarded by IdMutex()

// The 64-bit subtract-and-xor mix of three words; the mixed c is the result.
uint64_t Mix(uint64_t a, uint64_t b, uint64_t c) {
  core::hash_internal::Mix64(a, b, c);
  return c;
}

// Mixes the cycle counter into the shared seed and returns the new seed.
uint64_t DrawLocked() {
  const uint64_t cycles = static_cast<uint64_t>(core::base_internal::CycleClock::Now());
  g_cur_random_seed = Mix(cycles, kMixConstant, g_cur_random_seed);
  return g_cur_random_seed;
}

void ResetGenerator(PerThreadIDGenerator* gen) {
  core::MutexLock lock(&IdMutex());
  if (!g_module_initialized) {
    const char* host = Hostname();
    const uint64_t seed = static_cast<uint64_t>(core::ToUnixSeconds(core::Now())) +
                          static_cast<uint64_t>(getpid());
    g_cur_random_seed = Hash64StringWithSeed(host, strlen(host), seed);
    g_module_initialized = true;
  }
  const uint64_t first = DrawLocked();
  gen->base = first & ~kLowMask;
  gen->low = static_cast<uint32_t>(first & kLowMask);
  gen->step = static_cast<uint32_t>((DrawLocked() & kStepMask) | 1);
  gen->remaining = kBatchSize;
}

}  // namespace

uint64_t NewGlobalID() {
  PerThreadIDGenerator& gen = g_per_thread;
  if (gen.remaining == 0) ResetGenerator(&gen);
  --gen.remaining;
  gen.low = (gen.low + gen.step) & kLowMask;
  return gen.base | gen.low;
}

}  // namespace random
}  // namespace util
