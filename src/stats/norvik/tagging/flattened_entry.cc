/*
 * Builds and tidies the flat form of a tag set. Pairs are appended, duplicates and empty values
 * are then marked by zeroing their hashes, and compaction finally closes the gaps; marking alone
 * moves no slot, so slot numbers hold until Compact.
 */
#include "stats/norvik/tagging/flattened_entry.h"

#include "stats/norvik/common/tag_loss.h"
#include "stats/norvik/tagging2/tag_entry.h"

namespace stats_norvik {
namespace tagging {

FlattenedEntry::FlattenedEntry() : method(g_empty_method_override_sv) {
  pairs.reserve(kInlinePairs);
  hashes.reserve(kInlinePairs);
}

size_t FlattenedEntry::Append(uint64_t hash, std::string_view key, std::string_view value) {
  hashes.push_back(hash);
  pairs.emplace_back(key, value);
  return hashes.size() - 1;
}

std::string_view FlattenedEntry::Own(std::string text) {
  owned_.push_back(std::move(text));
  return owned_.back();
}

void FlattenedEntry::RemoveMatchingKeysStartingAt(size_t start) {
  int removed_empty = 0;
  for (size_t j = start; j < hashes.size(); ++j) {
    const uint64_t hash = hashes[j];
    if (hash == 0) continue;
    // Hashes {A, B, A} with a start of 2 become {0, B, A}. This runs before the empty check below,
    // so a later empty value removes the key altogether.
    for (size_t k = 0; k < j; ++k) {
      if (hashes[k] == hash) hashes[k] = 0;
    }
    if (pairs[j].second.empty()) {
      hashes[j] = 0;
      ++removed_empty;
    }
  }
  if (removed_empty > 0) {
    stats_norvik::internal::IncrementTagLossCountBy(removed_empty,
                                                    stats_norvik::internal::empty_tag_value);
  }
}

size_t FlattenedEntry::Compact() {
  size_t kept = 0;
  int32_t dropped_incoming = 0;
  for (size_t i = 0; i < hashes.size(); ++i) {
    if (hashes[i] == 0) {
      // Compares against the old `incoming`, which is why the total is subtracted only after the
      // loop.
      if (static_cast<int64_t>(i) < incoming) ++dropped_incoming;
      continue;
    }
    // `kept` never passes i, so copying in place overwrites no slot still to be read: {5, 0, 7}
    // with two incoming becomes {5, 7} with one.
    hashes[kept] = hashes[i];
    pairs[kept] = pairs[i];
    ++kept;
  }
  hashes.resize(kept);
  pairs.resize(kept);
  incoming -= dropped_incoming;
  return kept;
}

}  // namespace tagging
}  // namespace stats_norvik
