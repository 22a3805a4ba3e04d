// Fast per-thread pseudo-random draws for the request-tags library's own sampling: no lock, no
// system call, no clock. Not for anything that needs unpredictable numbers.
//
// XSRand is a xoroshiro128** generator (rotations 24 and 37, shift 16) over two 64-bit words; a
// value is used by one thread at a time. NonsecureThreadLocalRandom and NonsecureFastOneIn keep
// their state in thread-local storage, made on the thread's first draw, so they are thread-safe.
#ifndef STATS_NORVIK_UTIL_RANDOM_H_
#define STATS_NORVIK_UTIL_RANDOM_H_

#include <cstdint>

namespace stats_norvik {
namespace util {

class XSRand {
 public:
  // Seeds from the object's own address, so generators on different threads (or at different
  // addresses) start apart, then advances ten steps.
  XSRand();
  // A generator in the given state, for tests that check the sequence.
  static XSRand FromStateForTesting(uint64_t s0, uint64_t s1);

  // The next output; advances the state one step.
  uint64_t Next();

  uint64_t s0() const { return s0_; }
  uint64_t s1() const { return s1_; }

 private:
  XSRand(uint64_t s0, uint64_t s1) : s0_(s0), s1_(s1) {}

  uint64_t s0_;
  uint64_t s1_;
};

class NonsecureThreadLocalRandom {
 public:
  // The next output of the calling thread's generator.
  static uint64_t GetUint64();
  // Puts the calling thread's generator in the given state.
  static void SeedForTesting(uint64_t s0, uint64_t s1);

 private:
  static XSRand& Generator();
};

// True about once in N calls on each thread, N a power of two: a countdown decremented per call
// and redrawn uniformly from [0, 2N - 2] at every true answer.
template <int N>
class NonsecureFastOneIn {
  static_assert(N > 1 && (N & (N - 1)) == 0, "N must be a power of two");

 public:
  static bool Get();

 private:
  // Uniform in [0, 2N - 2], without the modulo bias of a plain remainder.
  static int64_t DrawCountdown();

  static thread_local int64_t countdown_;
  static thread_local bool countdown_set_;
};

extern template class NonsecureFastOneIn<128>;
extern template class NonsecureFastOneIn<1024>;

}  // namespace util
}  // namespace stats_norvik

#endif  // STATS_NORVIK_UTIL_RANDOM_H_
