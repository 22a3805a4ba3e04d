/*
 * Checks the excluded-key set against the built-in table, then the install-once rule. The keys are
 * hashed here the same way as in the constructor, since lookups take a hash and not a key.
 */
#include "stats/norvik/data/parsed_tag_metadata.h"

#include <memory>
#include <string>

#include "core/hash/city.h"
#include "stats/norvik/data/tag_metadata.h"
#include "testing/child_process.h"
#include "testing/test.h"

namespace {

using stats_norvik::data::ParsedTagMetadata;

uint64_t HashOfTagKey(const std::string& key) {
  return util_hash::CityHash64(key.data(), key.size());
}

TEST_CASE("Parsed metadata excludes exactly the keys marked exclude_from_stats") {
  const stats_norvik::TagMetadataCollection collection = stats_norvik::data::GetTagMetadata();
  const ParsedTagMetadata parsed(collection);
  int excluded = 0;
  for (int i = 0; i < collection.tag_metadata_size(); ++i) {
    const stats_norvik::TagMetadata& record = collection.tag_metadata(i);
    CAPTURE(record.key());
    EXPECT_EQ(parsed.IsExcludedFromStats(HashOfTagKey(record.key())),
              record.exclude_from_stats());
    excluded += record.exclude_from_stats() ? 1 : 0;
  }
  // Keeps the loop from passing on a table that excludes nothing.
  EXPECT_GE(excluded, 1);
  EXPECT(!parsed.IsExcludedFromStats(HashOfTagKey("not_in_the_table")));
}

// An installed object cannot be removed, so this case needs a process in which nothing has been
// installed yet.
FRESH_PROCESS_TEST_CASE(InstallOnce, "Parsed metadata is absent until installed, then installed once") {
  EXPECT(ParsedTagMetadata::Get() == nullptr);
  auto first = std::make_unique<const ParsedTagMetadata>(stats_norvik::data::GetTagMetadata());
  // Taken before the move, which leaves `first` null.
  const ParsedTagMetadata* first_address = first.get();
  EXPECT(ParsedTagMetadata::Install(std::move(first)));
  EXPECT(ParsedTagMetadata::Get() == first_address);
  EXPECT(!ParsedTagMetadata::Install(
      std::make_unique<const ParsedTagMetadata>(stats_norvik::TagMetadataCollection())));
  EXPECT(ParsedTagMetadata::Get() == first_address);
  EXPECT(ParsedTagMetadata::Get()->IsExcludedFromStats(HashOfTagKey("request_id")));
}

}  // namespace
