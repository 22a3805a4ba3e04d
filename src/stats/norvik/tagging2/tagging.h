// The tag operations behind the library's public calls (tags.h), on handles of an enabled
// library: reading one tag, testing one, building the unsafe tag set, replacing tags and setting
// the CID parts. They do not check the enable status; their public callers do.
//
// Reads of one key answer from the newest entries without flattening whenever those can tell.
// Thread-safe: handles belong to their callers, entries are immutable.
#ifndef STATS_NORVIK_TAGGING2_TAGGING_H_
#define STATS_NORVIK_TAGGING2_TAGGING_H_

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "stats/norvik/handle.h"
#include "stats/norvik/tagging/unsafe_tag_set.h"
#include "stats/norvik/util/prehashed_string_view.h"

namespace stats_norvik {
namespace tagging2 {

// The flattened tag set of `handle`.
tagging::UnsafeTagSet GetUnsafeTagSet(const NorvikHandle& handle);

// The value of `key`, or empty when it is not set.
std::string GetTagValue(const NorvikHandle& handle, const util::PreHashedStringView& key);

// Whether `key` holds `value`; false for an empty value.
bool ContainsTag(const NorvikHandle& handle, const util::PreHashedStringView& key,
                 std::string_view value);

// A new entry (one reference for the caller) that sets keys[i] to values[i] on top of the
// handle's chain, or null when nothing changes (no keys, mismatched counts, or a single key set to
// the value it already has in the newest entry). Keys and values pass the tag parser.
TagEntry* ReplaceTags(const NorvikHandle& handle, std::span<const std::string_view> keys,
                      std::span<const std::string_view> values);

// A new "cid" entry on top of the handle's chain with the given parts, each made a legal value.
TagEntry* SetCID(const NorvikHandle& handle, std::optional<std::string_view> user,
                 std::optional<std::string_view> isolation_class,
                 std::optional<std::string_view> service_class);

}  // namespace tagging2

namespace tagging {

class UnsafeTaggingAccessor {
 public:
  // The same set as tagging2::GetUnsafeTagSet.
  static UnsafeTagSet GetTags(const NorvikHandle& handle);
};

}  // namespace tagging
}  // namespace stats_norvik

#endif  // STATS_NORVIK_TAGGING2_TAGGING_H_
