// UnsafeTagSet: a request's whole tag set, flattened from its handle's chain for one walk.
//
// Walking yields the originator, the caller and the method first (keys kOriginator, kCaller,
// kMethod, each even when empty), then every live pair in slot order, then the end element: the
// empty key with null key and value pointers. The views point into the chain, which the set keeps
// referenced, and into the set's own storage: they are valid while the set lives, which is what
// makes the set unsafe to keep. A set belongs to one thread.
#ifndef STATS_NORVIK_TAGGING_UNSAFE_TAG_SET_H_
#define STATS_NORVIK_TAGGING_UNSAFE_TAG_SET_H_

#include <cstddef>
#include <string_view>

#include "stats/norvik/handle.h"
#include "stats/norvik/tagging/flattened_entry.h"
#include "stats/norvik/util/prehashed_string_view.h"

namespace stats_norvik {
namespace tagging {

class UnsafeTagSet {
 public:
  struct Element {
    util::PreHashedStringView key;
    std::string_view value;
    // The end of a walk: neither key nor value points anywhere.
    bool is_end() const { return key.data() == nullptr && value.data() == nullptr; }
  };

  // An empty set: the OCM elements (the method being the empty-method override), then the end.
  UnsafeTagSet() = default;
  // The flattened chain of `handle` (a null handle: the default tags alone).
  explicit UnsafeTagSet(NorvikHandle handle);
  UnsafeTagSet(UnsafeTagSet&&) = default;

  bool handle_was_null() const { return handle_was_null_; }
  const FlattenedEntry& flattened() const { return flat_; }

  // The element at walk position `position` (0: originator); the end element past the last.
  // Positions of removed slots are skipped by Next.
  Element At(size_t position) const;
  // The position after `position`, skipping removed slots.
  size_t Next(size_t position) const;

  template <typename Visit>
  void ForEach(Visit visit) const {
    for (size_t position = 0;; position = Next(position)) {
      const Element element = At(position);
      if (element.is_end()) return;
      visit(element);
    }
  }

 private:
  static constexpr size_t kOCMElements = 3;

  NorvikHandle handle_;
  bool handle_was_null_ = true;
  FlattenedEntry flat_;
};

}  // namespace tagging
}  // namespace stats_norvik

#endif  // STATS_NORVIK_TAGGING_UNSAFE_TAG_SET_H_
