// The back end's view of time: cycle-clock ticks read through a Clock, and epoch numbers (a time
// divided by a fixed number of ticks per epoch) computed without a division.
#ifndef PCMALLOC_INTERNAL_CLOCK_H_
#define PCMALLOC_INTERNAL_CLOCK_H_

#include <bit>
#include <cstdint>

#include "core/numeric/int128.h"
#include "pcmalloc/internal/logging.h"

namespace pcmalloc {
namespace pcmalloc_internal {

// A source of times: `now` reads ticks, `freq` says how many ticks make a second.
struct Clock {
  int64_t (*now)();
  double (*freq)();
};

// t / ticks_per_epoch, exact for every tick count and every time. A power of two divides by a
// shift; any other divisor d multiplies by ceil(2^(63 + w) / d), w being d's bit width, which fits
// 64 bits exactly when d is not a power of two and gives the exact quotient of every t below 2^63
// (the rare larger time falls back to a division).
class EpochDivider {
 public:
  constexpr explicit EpochDivider(uint64_t ticks_per_epoch) : divisor_(ticks_per_epoch) {
    PCMALLOC_CHECK(ticks_per_epoch > 0);
    if (std::has_single_bit(ticks_per_epoch)) {
      shift_ = static_cast<uint8_t>(std::countr_zero(ticks_per_epoch));
      multiplier_ = 0;
    } else {
      shift_ = static_cast<uint8_t>(63 + std::bit_width(ticks_per_epoch));
      multiplier_ = static_cast<uint64_t>((core::uint128{1} << shift_) / ticks_per_epoch) + 1;
    }
  }

  constexpr uint64_t operator()(uint64_t t) const {
    if (multiplier_ == 0) return t >> shift_;
    if (t >> 63 != 0) return t / divisor_;
    return static_cast<uint64_t>((static_cast<core::uint128>(t) * multiplier_) >> shift_);
  }

  constexpr uint64_t divisor() const { return divisor_; }

 private:
  uint64_t divisor_;
  uint64_t multiplier_;
  uint8_t shift_;
};

}  // namespace pcmalloc_internal
}  // namespace pcmalloc

#endif  // PCMALLOC_INTERNAL_CLOCK_H_
