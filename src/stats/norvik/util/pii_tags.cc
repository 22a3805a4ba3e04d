/*
 * Answers whether a key is personal by looking it up in a set collected from the metadata records
 * that say so, and redaction builds on that answer.
 */
#include "stats/norvik/util/pii_tags.h"

#include <set>
#include <string>

#include "core/log/check.h"
#include "stats/norvik/data/tag_metadata.h"

namespace stats_norvik {
namespace util {
namespace {

const std::set<std::string, std::less<>>& PiiTagKeys() {
  // Allocated once and not freed, so lookups stay valid even while the process shuts down. The
  // transparent comparison finds a string_view without making a string.
  static const std::set<std::string, std::less<>>* const keys = [] {
    auto* m = new std::set<std::string, std::less<>>();
    const auto InsertIfNotPresent = [](std::set<std::string, std::less<>>* keys,
                                       const std::string& key) {
      return keys->insert(key).second;
    };
    const TagMetadataCollection collection = data::GetTagMetadata();
    for (int i = 0; i < collection.tag_metadata_size(); ++i) {
      const TagMetadata& record = collection.tag_metadata(i);
      if (!record.contains_pii()) continue;
      const std::string& value = record.key();
      // The insertion happens inside the CHECK, so its condition must be evaluated in every build.
      CHECK(InsertIfNotPresent(m, value)) << "duplicate value: " << value;
    }
    return m;
  }();
  return *keys;
}

}  // namespace

bool IsPiiTagKey(std::string_view key) { return PiiTagKeys().find(key) != PiiTagKeys().end(); }

std::string_view RedactValueIfPiiTag(std::pair<std::string_view, std::string_view> tag) {
  return IsPiiTagKey(tag.first) ? kRedactedTagValue : tag.second;
}

}  // namespace util
}  // namespace stats_norvik
