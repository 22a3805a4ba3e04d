// The public tag operations of the request-tag library: whether a handle names a tag set, reading
// and testing tags, and replacing them.
//
// The library answers from its tag sets only while it is enabled (common/enable.h); nothing in
// this program enables it, so every call takes its disabled path: no handle is valid, ReplaceTag
// returns a null handle, ContainsTag is false and GetTagValues reads an empty set. Thread-safe.
#ifndef STATS_NORVIK_TAGS_H_
#define STATS_NORVIK_TAGS_H_

#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "stats/norvik/handle.h"

namespace stats_norvik {

// The library is enabled and the handle is not null.
bool IsValidHandle(const NorvikHandle& handle);

// Whether `key` holds the non-empty `value`; false while the library is disabled.
bool ContainsTag(const NorvikHandle& handle, std::string_view key, std::string_view value);

// For each (key, output) request with an output, reads the key's value. Up to two requests on an
// enabled library are read one by one, a found value replacing the output and a missing one
// leaving it. More requests, or a disabled library, walk the whole set once under the epoch read
// lock: every output whose key is in the set gets its value, empty values included, and
// "originator", "caller" and "method" are always in it (empty when unset).
void GetTagValues(const NorvikHandle& handle,
                  std::span<const std::pair<std::string_view, std::string*>> requests);

// A handle whose tags are those of `handle` with keys[i] set to values[i] (an empty value
// removes the key): a copy of `handle` when nothing changes; the null handle while disabled.
// Records the change on a sampled trace.
NorvikHandle ReplaceTag(const NorvikHandle& handle, std::span<const std::string_view> keys,
                        std::span<const std::string_view> values);

}  // namespace stats_norvik

#endif  // STATS_NORVIK_TAGS_H_
