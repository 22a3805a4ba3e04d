/*
 * Flattens a handle's chain once, then serves it by walk position, where positions from 3 up are
 * slots and a zero hash marks a removed slot.
 */
#include "stats/norvik/tagging/unsafe_tag_set.h"

#include <utility>

namespace stats_norvik {
namespace tagging {

// The null flag reads handle_ after the move, so handle_ must stay declared before it.
UnsafeTagSet::UnsafeTagSet(NorvikHandle handle)
    : handle_(std::move(handle)), handle_was_null_(handle_.is_null()) {
  tagging2::TagEntry::AppendRecursively(handle_.entry(), &flat_, nullptr);
}

UnsafeTagSet::Element UnsafeTagSet::At(size_t position) const {
  switch (position) {
    case 0:
      return {kOriginator, flat_.originator};
    case 1:
      return {kCaller, flat_.caller};
    case 2:
      return {kMethod, flat_.method};
    default:
      break;
  }
  size_t slot = position - kOCMElements;
  while (slot < flat_.slot_count() && flat_.hashes[slot] == 0) ++slot;
  if (slot >= flat_.slot_count()) {
    return {util::PreHashedStringView(util::kEmptyKeyHash, std::string_view()), std::string_view()};
  }
  const auto& [key, value] = flat_.pairs[slot];
  return {util::PreHashedStringView(flat_.hashes[slot], key), value};
}

size_t UnsafeTagSet::Next(size_t position) const {
  if (position < kOCMElements) return position + 1;
  size_t slot = position - kOCMElements;
  while (slot < flat_.slot_count() && flat_.hashes[slot] == 0) ++slot;
  // With slots 0 and 1 removed, Next(3) stops at slot 2, the one At(3) showed, and returns 6 for
  // slot 3.
  return slot + 1 + kOCMElements;
}

}  // namespace tagging
}  // namespace stats_norvik
