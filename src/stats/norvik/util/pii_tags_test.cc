/*
 * Compares the personal-data lookup and the redaction with the tag metadata itself: each record's
 * key must be classified as its contains_pii flag says, and its value must come back replaced or
 * untouched to match. Keys expected to be unmarked follow, and their values must pass through
 * unchanged.
 */
#include "stats/norvik/util/pii_tags.h"

#include <string>

#include "stats/norvik/data/tag_metadata.h"
#include "testing/test.h"

namespace {

using stats_norvik::util::IsPiiTagKey;
using stats_norvik::util::RedactValueIfPiiTag;

TEST_CASE("Values of keys marked as personal data read \"<redacted>\"") {
  const stats_norvik::TagMetadataCollection collection = stats_norvik::data::GetTagMetadata();
  int redacted = 0;
  const std::string value = "alice@example.com";
  for (int i = 0; i < collection.tag_metadata_size(); ++i) {
    const stats_norvik::TagMetadata& record = collection.tag_metadata(i);
    CAPTURE(record.key());
    EXPECT_EQ(IsPiiTagKey(record.key()), record.contains_pii());
    const std::string_view result = RedactValueIfPiiTag({record.key(), value});
    if (record.contains_pii()) {
      EXPECT_EQ(result, "<redacted>");
      ++redacted;
    } else {
      // The value itself, not a copy.
      EXPECT(result.data() == value.data());
    }
  }
  // Without a marked record the redaction branch above would never run and the test would prove
  // little.
  EXPECT_GE(redacted, 1);
  for (const char* key : {"unknown_key", "", "END_USER_EMAIL", "end_user_emai"}) {
    CAPTURE(key);
    EXPECT(!IsPiiTagKey(key));
    EXPECT_EQ(RedactValueIfPiiTag({key, value}), value);
  }
}

}  // namespace
