// N intrusive lists of huge-page records, indexed by a key the owner computes from a record's
// shape, with a bitmap of the non-empty lists so that the least non-empty list at or above an
// index is found by a word scan. Each list is last in, first out.
//
// Invariant: bit i of the bitmap is set exactly when list i holds a record; size() counts the
// records of all lists. A list's head is constructed when a record joins it while it is empty,
// and only a list whose bit is set is read, so the heads of lists never used stay unwritten (an
// owner in static storage keeps their pages untouched). Nothing here allocates or locks.
//
// HintedTrackerListsOver keeps the bitmap and the count and reaches the heads through a pointer,
// so that an owner of several lists can keep all their bitmaps on one page, which construction
// writes, and the heads elsewhere; HintedTrackerLists holds its heads itself.
#ifndef PCMALLOC_HINTED_TRACKER_LISTS_H_
#define PCMALLOC_HINTED_TRACKER_LISTS_H_

#include <cstddef>
#include <new>
#include <type_traits>

#include "pcmalloc/internal/linked_list.h"
#include "pcmalloc/internal/logging.h"
#include "pcmalloc/internal/range_tracker.h"

namespace pcmalloc {
namespace pcmalloc_internal {

template <typename Tracker, size_t N>
class HintedTrackerListsOver {
  static_assert(std::is_trivially_destructible_v<TList<Tracker>>);

  struct alignas(TList<Tracker>) Head {
    unsigned char bytes[sizeof(TList<Tracker>)];
  };

 public:
  static constexpr size_t kNumLists = N;

  // The heads' storage; left unwritten by every constructor here (see the class comment).
  struct Heads {
    Head head[N];
  };

  // Over `heads`, which must outlive the lists.
  explicit HintedTrackerListsOver(Heads* heads) : heads_(heads->head) {}
  HintedTrackerListsOver(const HintedTrackerListsOver&) = delete;
  HintedTrackerListsOver& operator=(const HintedTrackerListsOver&) = delete;

  // Files t at the front of list i.
  void Add(Tracker* t, size_t i) {
    PCMALLOC_CHECK(i < N);
    if (!nonempty_.GetBit(i)) new (&heads_[i]) TList<Tracker>();
    list(i).prepend(t);
    nonempty_.SetBit(i);
    ++size_;
  }

  // Unlinks t, which sits in list i.
  void Remove(Tracker* t, size_t i) {
    PCMALLOC_CHECK(i < N);
    TList<Tracker>::remove(t);
    if (list(i).empty()) nonempty_.ClearBit(i);
    --size_;
  }

  // Removes and returns the front record of the least non-empty list at or above i; null when
  // there is none.
  Tracker* GetLeast(size_t i) {
    const size_t at = nonempty_.FindSet(i);
    if (at >= N) return nullptr;
    Tracker* t = list(at).first();
    Remove(t, at);
    return t;
  }

  // f(record) for every record of the lists from `start` up, each list front to back. f must not
  // change the lists.
  template <typename F>
  void Iter(F f, size_t start) const {
    for (size_t i = nonempty_.FindSet(start); i < N; i = nonempty_.FindSet(i + 1)) {
      const TList<Tracker>& l = list(i);
      for (Tracker* t = l.first(); t != nullptr; t = l.next(t)) f(t);
    }
  }

  size_t size() const { return size_; }
  // Records in lists [lo, hi).
  size_t SizeOfLists(size_t lo, size_t hi) const {
    size_t n = 0;
    for (size_t i = lo; i < hi && i < N; ++i) {
      if (nonempty_.GetBit(i)) n += list(i).length();
    }
    return n;
  }

 private:
  TList<Tracker>& list(size_t i) {
    return *std::launder(reinterpret_cast<TList<Tracker>*>(&heads_[i]));
  }
  const TList<Tracker>& list(size_t i) const {
    return *std::launder(reinterpret_cast<const TList<Tracker>*>(&heads_[i]));
  }

  Head* heads_;
  Bitmap<N> nonempty_;
  size_t size_ = 0;
};

template <typename Tracker, size_t N>
class HintedTrackerLists : public HintedTrackerListsOver<Tracker, N> {
 public:
  // User-provided, so that a value-initialisation does not zero the heads either.
  HintedTrackerLists() : HintedTrackerListsOver<Tracker, N>(&own_heads_) {}

 private:
  typename HintedTrackerListsOver<Tracker, N>::Heads own_heads_;
};

}  // namespace pcmalloc_internal
}  // namespace pcmalloc

#endif  // PCMALLOC_HINTED_TRACKER_LISTS_H_
