/*
 * Produces cheap pseudo-random words per thread and turns them into a one-in-N decision.
 * GetUint64, SeedForTesting and both NonsecureFastOneIn sizes share the thread's generator, so a
 * draw by one shifts the sequence the others see. Get usually just decrements its countdown; it
 * draws on its first call and at each true answer.
 */
#include "stats/norvik/util/random.h"

#include <bit>

namespace stats_norvik {
namespace util {
namespace {

constexpr int kXSRandRotateA = 24;
constexpr int kXSRandShiftB = 16;
constexpr int kXSRandRotateC = 37;
constexpr int kXSRandSeedSteps = 10;
constexpr uint64_t kXSRandSeedMask = 0xFFFFFFFFFFFFFFFEULL;

__extension__ typedef unsigned __int128 XSRandUint128;

}  // namespace

XSRand::XSRand() {
  const uint64_t address = reinterpret_cast<uintptr_t>(this);
  // The low bit keeps s0_ nonzero: from an all-zero state Next would return 0 for ever.
  s0_ = address | 1;
  s1_ = s0_ ^ address ^ kXSRandSeedMask;
  for (int i = 0; i < kXSRandSeedSteps; ++i) Next();
}

XSRand XSRand::FromStateForTesting(uint64_t s0, uint64_t s1) { return XSRand(s0, s1); }

uint64_t XSRand::Next() {
  const uint64_t output = std::rotl(s0_ * 5, 7) * 9;
  const uint64_t t = s0_ ^ s1_;
  s0_ = std::rotl(s0_, kXSRandRotateA) ^ t ^ (t << kXSRandShiftB);
  s1_ = std::rotl(t, kXSRandRotateC);
  return output;
}

XSRand& NonsecureThreadLocalRandom::Generator() {
  thread_local XSRand generator_;
  return generator_;
}

uint64_t NonsecureThreadLocalRandom::GetUint64() { return Generator().Next(); }

// Leaves the thread's countdowns alone, so a repeatable run of Get also needs a thread that has
// not called it yet.
void NonsecureThreadLocalRandom::SeedForTesting(uint64_t s0, uint64_t s1) {
  Generator() = XSRand::FromStateForTesting(s0, s1);
}

template <int N>
thread_local int64_t NonsecureFastOneIn<N>::countdown_ = 0;
template <int N>
thread_local bool NonsecureFastOneIn<N>::countdown_set_ = false;

template <int N>
int64_t NonsecureFastOneIn<N>::DrawCountdown() {
  // For N = 128 this is 255 values, 0 to 254; their mean of 127 false answers plus the true one
  // gives one in 128.
  constexpr uint64_t kRange = 2 * static_cast<uint64_t>(N) - 1;
  // 2^64 mod kRange: products whose low word falls below it would favour small values.
  constexpr uint64_t kRejectBelow = (0 - kRange) % kRange;
  XSRandUint128 product;
  do {
    product = static_cast<XSRandUint128>(NonsecureThreadLocalRandom::GetUint64()) * kRange;
  } while (static_cast<uint64_t>(product) < kRejectBelow);
  // The high word scales the 64-bit draw down to [0, kRange - 1].
  return static_cast<int64_t>(product >> 64);
}

template <int N>
bool NonsecureFastOneIn<N>::Get() {
  if (!countdown_set_) {
    countdown_set_ = true;
    // The mask gives 0 to N - 1 because N is a power of two.
    countdown_ = static_cast<int64_t>(NonsecureThreadLocalRandom::GetUint64() & (N - 1));
  }
  if (countdown_ <= 0) {
    countdown_ = DrawCountdown();
    return true;
  }
  --countdown_;
  return false;
}

// The members are defined in this file, so another N needs an instantiation here to link.
template class NonsecureFastOneIn<128>;
template class NonsecureFastOneIn<1024>;

}  // namespace util
}  // namespace stats_norvik
