// A time series of one entry per epoch over a sliding window: kEpochs entries in a ring, the
// current one being the epoch of the clock's last reading. Moving on clears the entries of the
// epochs passed over; a clock that went back, or was idle for a whole window, clears them all.
//
// Entry must be default-constructible as its empty value, trivially destructible, and say whether
// it is empty(). Plain value; callers lock.
//
// The ring holds its entries in raw storage and constructs a slot only when the current epoch first
// reaches it: slots [0, constructed_) hold entries, the others read as empty. A ring in static
// storage thus keeps the pages of epochs not yet seen untouched.
#ifndef PCMALLOC_EPOCH_RING_H_
#define PCMALLOC_EPOCH_RING_H_

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <new>
#include <type_traits>

#include "core/time/duration.h"
#include "pcmalloc/internal/clock.h"

namespace pcmalloc {
namespace pcmalloc_internal {

template <typename Entry, size_t kEpochs>
class EpochRing {
 public:
  EpochRing(Clock clock, core::Duration window)
      : window_(window),
        epoch_length_(window / static_cast<int64_t>(kEpochs)),
        epoch_of_(TicksPerEpoch(clock, window / static_cast<int64_t>(kEpochs))),
        clock_(clock) {
    new (&storage_[0]) Entry();
  }

  // Moves to the epoch of the clock's reading; true when that is a new epoch.
  bool Advance() {
    const uint64_t epoch = epoch_of_(static_cast<uint64_t>(clock_.now()));
    const uint64_t passed = std::min<uint64_t>(epoch - last_epoch_, kEpochs);
    last_epoch_ = epoch;
    if (passed == kEpochs) {
      // Every entry is cleared: the ring starts over from its first slot, the others unread.
      current_ = 0;
      constructed_ = 1;
      new (&storage_[0]) Entry();
      return true;
    }
    for (uint64_t i = 0; i < passed; ++i) {
      current_ = (current_ + 1) % kEpochs;
      new (&storage_[current_]) Entry();
      if (current_ >= constructed_) constructed_ = current_ + 1;
    }
    return passed > 0;
  }

  Entry& current() { return *std::launder(reinterpret_cast<Entry*>(&storage_[current_])); }
  // The entry `age` epochs before the current one (0: the current one).
  const Entry& at_age(size_t age) const { return slot((current_ + kEpochs - age) % kEpochs); }

  // The whole epochs in d: 0 for none (or a negative d), at most kEpochs.
  size_t EpochsIn(core::Duration d) const {
    if (d <= core::ZeroDuration()) return 0;
    const int64_t n = d / epoch_length_;
    return n >= static_cast<int64_t>(kEpochs) ? kEpochs : static_cast<size_t>(n);
  }

  // f(entry) for the non-empty entries of the latest n epochs, the current one included, newest
  // first.
  template <typename F>
  void ForEachRecent(size_t n, F f) const {
    for (size_t age = 0; age < n && age < kEpochs; ++age) {
      const Entry& e = at_age(age);
      if (!e.empty()) f(e);
    }
  }

  // f(position, entry) for the non-empty entries, oldest first; position 0 is the oldest slot of
  // the ring and kEpochs - 1 the current one.
  template <typename F>
  void ForEachOldestFirst(F f) const {
    for (size_t pos = 0; pos < kEpochs; ++pos) {
      const Entry& e = slot((current_ + 1 + pos) % kEpochs);
      if (!e.empty()) f(pos, e);
    }
  }

  core::Duration window() const { return window_; }
  core::Duration epoch_length() const { return epoch_length_; }
  // The absolute number of the current epoch.
  uint64_t last_epoch() const { return last_epoch_; }

 private:
  static_assert(std::is_trivially_destructible_v<Entry>);

  struct alignas(Entry) Slot {
    unsigned char bytes[sizeof(Entry)];
  };

  const Entry& slot(size_t i) const {
    return i < constructed_ ? *std::launder(reinterpret_cast<const Entry*>(&storage_[i])) : empty_;
  }

  static uint64_t TicksPerEpoch(Clock clock, core::Duration epoch) {
    return static_cast<uint64_t>(clock.freq() * core::ToDoubleSeconds(epoch));
  }

  core::Duration window_;
  core::Duration epoch_length_;
  // Left unwritten here: see the class comment.
  Slot storage_[kEpochs];
  const Entry empty_{};
  uint64_t last_epoch_ = 0;
  size_t current_ = 0;
  size_t constructed_ = 1;
  EpochDivider epoch_of_;
  Clock clock_;
};

}  // namespace pcmalloc_internal
}  // namespace pcmalloc

#endif  // PCMALLOC_EPOCH_RING_H_
