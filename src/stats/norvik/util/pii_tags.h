// Tag keys whose values hold personal data, from the built-in tag metadata (data/tag_metadata.h),
// and the redaction of their values. The set is built on first use and kept for the life of the
// process; thread-safe.
#ifndef STATS_NORVIK_UTIL_PII_TAGS_H_
#define STATS_NORVIK_UTIL_PII_TAGS_H_

#include <string_view>
#include <utility>

namespace stats_norvik {
namespace util {

inline constexpr std::string_view kRedactedTagValue = "<redacted>";

// Whether the metadata marks `key` as holding personal data. The first call ends the process when
// the table is broken or names a personal-data key twice.
bool IsPiiTagKey(std::string_view key);

// "<redacted>" for a personal-data key, else the value.
std::string_view RedactValueIfPiiTag(std::pair<std::string_view, std::string_view> tag);

}  // namespace util
}  // namespace stats_norvik

#endif  // STATS_NORVIK_UTIL_PII_TAGS_H_
