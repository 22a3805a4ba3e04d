// FlattenedEntry: a request's tag set laid out flat, as a walk over a chain of tag entries
// (tagging2/tag_entry.h) leaves it: originator, caller and method, and the key/value pairs in the
// order they were appended, with the later of two equal keys superseding the earlier one.
//
// Invariants: `pairs` and `hashes` have the same length; a slot whose hash is 0 is removed (its
// views stay but are ignored); the first `incoming` slots hold the pairs that arrived with the
// request. Every view points into the chain's entries or into `owned`, so the chain and the
// flattened entry must outlive the views. A flattened entry belongs to one thread.
#ifndef STATS_NORVIK_TAGGING_FLATTENED_ENTRY_H_
#define STATS_NORVIK_TAGGING_FLATTENED_ENTRY_H_

#include <cstddef>
#include <cstdint>
#include <list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace stats_norvik {

// Originator, caller and method, the three tags that key/value entries keep apart from the pairs.
struct OCMStringViews {
  std::string_view originator;
  std::string_view caller;
  std::string_view method;
};

namespace tagging {

class FlattenedEntry {
 public:
  static constexpr size_t kInlinePairs = 16;

  // Starts empty, with the method set to the empty-method override.
  FlattenedEntry();
  FlattenedEntry(const FlattenedEntry&) = delete;
  FlattenedEntry& operator=(const FlattenedEntry&) = delete;
  // Moving keeps every view valid: the owned strings stay where they are.
  FlattenedEntry(FlattenedEntry&&) = default;
  FlattenedEntry& operator=(FlattenedEntry&&) = default;

  size_t slot_count() const { return hashes.size(); }

  // Appends one pair; returns its slot.
  size_t Append(uint64_t hash, std::string_view key, std::string_view value);

  // Keeps `text` alive as long as this entry; returns a view of the kept copy.
  std::string_view Own(std::string text);

  // For every slot from `start` on: every earlier slot with the same hash is removed, and the slot
  // itself is removed when its value is empty; each such removal counts one empty_tag_value loss.
  void RemoveMatchingKeysStartingAt(size_t start);

  // Drops the removed slots, keeping the order of the rest and lowering `incoming` by the number
  // of dropped slots below it. Returns the number of remaining slots.
  size_t Compact();

  std::string_view originator;
  std::string_view caller;
  std::string_view method;
  std::vector<std::pair<std::string_view, std::string_view>> pairs;  // (key, value)
  std::vector<uint64_t> hashes;                                      // 0: removed
  int32_t incoming = 0;

 private:
  // A list, so that the strings (and views of them) never move.
  std::list<std::string> owned_;
};

}  // namespace tagging
}  // namespace stats_norvik

#endif  // STATS_NORVIK_TAGGING_FLATTENED_ENTRY_H_
