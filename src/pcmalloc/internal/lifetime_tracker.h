// Times placed spans against the lifetime threshold and feeds the outcome back into their site's
// statistics: a span freed before its deadline counts as short-lived, one still live at its
// deadline as long-lived. Records sit in a list in order of placement, which is the order of their
// deadlines, so expirations are found at its front on the next placement or free; nothing runs on
// a timer.
//
// A Tracker is embedded where a span is tracked (a filler huge-page record, a lifetime region's
// slot); a zero-filled record tracks nothing. Callers hold pageheap_lock; giving back a site's
// reference takes the database's own lock inside it.
#ifndef PCMALLOC_INTERNAL_LIFETIME_TRACKER_H_
#define PCMALLOC_INTERNAL_LIFETIME_TRACKER_H_

#include <cstdint>

#include "core/time/duration.h"
#include "pcmalloc/internal/clock.h"
#include "pcmalloc/internal/linked_list.h"

namespace pcmalloc {
namespace pcmalloc_internal {

template <typename LifetimeDatabaseT, typename LifetimeStatsT>
class LifetimeTrackerImpl {
 public:
  class Tracker : public TList<Tracker>::Elem {
   public:
    bool is_tracked() const { return deadline_ != 0; }

    // Cycle-clock time at which the span counts as long-lived; 0 while nothing is tracked.
    int64_t deadline_ = 0;
    // In counterfactual mode, the shadow allocation made for this span; null otherwise.
    void* counterfactual_ptr = nullptr;
    // The site's statistics, holding one reference while tracked.
    LifetimeStatsT* lifetime_ = nullptr;
    bool predicted_short_lived_ = false;
  };

  LifetimeTrackerImpl(LifetimeDatabaseT* database, core::Duration timeout, Clock clock)
      : timeout_ticks_(static_cast<int64_t>(core::ToDoubleSeconds(timeout) * clock.freq())),
        lifetime_database_(database),
        clock_(clock) {}
  LifetimeTrackerImpl(const LifetimeTrackerImpl&) = delete;
  LifetimeTrackerImpl& operator=(const LifetimeTrackerImpl&) = delete;

  // Starts timing a span of the site `lifetime` (which may be null) in `tracker`.
  void AddAllocation(Tracker* tracker, LifetimeStatsT* lifetime, bool predicted_short_lived) {
    const int64_t now = clock_.now();
    CheckForLifetimeExpirations(now);
    if (predicted_short_lived) {
      ++short_lived_predictions_;
    } else {
      ++long_lived_predictions_;
    }
    // A deadline of 0 would read as untracked while the record sits in the list.
    const int64_t deadline = now + timeout_ticks_;
    tracker->deadline_ = deadline != 0 ? deadline : 1;
    tracker->lifetime_ = lifetime;
    tracker->predicted_short_lived_ = predicted_short_lived;
    list_.append(tracker);
  }

  // The tracked span was freed.
  void RemoveAllocation(Tracker* tracker) {
    CheckForLifetimeExpirations(clock_.now());
    if (!tracker->is_tracked()) return;
    if (!tracker->predicted_short_lived_) ++overestimated_lifetimes_;
    if (tracker->lifetime_ != nullptr) {
      tracker->lifetime_->IncShortLived();
      lifetime_database_->RemoveLifetimeStatsReference(tracker->lifetime_);
      tracker->lifetime_ = nullptr;
    }
    tracker->deadline_ = 0;
    TList<Tracker>::remove(tracker);
  }

  int64_t timeout_ticks() const { return timeout_ticks_; }
  uint64_t expired_lifetimes() const { return expired_lifetimes_; }
  uint64_t overestimated_lifetimes() const { return overestimated_lifetimes_; }
  uint64_t short_lived_predictions() const { return short_lived_predictions_; }
  uint64_t long_lived_predictions() const { return long_lived_predictions_; }

 private:
  void CheckForLifetimeExpirations(int64_t now) {
    for (Tracker* t = list_.first(); t != nullptr && t->deadline_ < now; t = list_.first()) {
      TList<Tracker>::remove(t);
      if (t->predicted_short_lived_) ++expired_lifetimes_;
      if (t->lifetime_ != nullptr) {
        t->lifetime_->IncLongLived();
        lifetime_database_->RemoveLifetimeStatsReference(t->lifetime_);
        t->lifetime_ = nullptr;
      }
      t->deadline_ = 0;
    }
  }

  int64_t timeout_ticks_;
  TList<Tracker> list_;
  uint64_t expired_lifetimes_ = 0;
  uint64_t overestimated_lifetimes_ = 0;
  uint64_t short_lived_predictions_ = 0;
  uint64_t long_lived_predictions_ = 0;
  LifetimeDatabaseT* lifetime_database_;
  Clock clock_;
};

}  // namespace pcmalloc_internal
}  // namespace pcmalloc

#endif  // PCMALLOC_INTERNAL_LIFETIME_TRACKER_H_
