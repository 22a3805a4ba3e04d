/*
 * Pins down the printed form of a key and the rule that equality looks at the hash alone. The
 * printing cases hand their hashes straight to the two-argument constructor, so the expected texts
 * do not depend on CityHash64.
 */
#include "stats/norvik/util/prehashed_string_view.h"

#include <sstream>
#include <string>

#include "core/hash/city.h"
#include "testing/test.h"

namespace {

using stats_norvik::util::PreHashedStringView;

TEST_CASE("A pre-hashed key prints its hash in 16 hexadecimal digits and its bytes") {
  struct Case {
    PreHashedStringView key;
    const char* text;
  } cases[] = {
      {PreHashedStringView(0x054d1a6dce3532bbULL, "cid"), "[0x054d1a6dce3532bb]=cid"},
      {PreHashedStringView(0xab, "k"), "[0x00000000000000ab]=k"},
      {PreHashedStringView(0, ""), "[0x0000000000000000]="},
  };
  for (const Case& c : cases) {
    std::ostringstream out;
    out << c.key;
    EXPECT_EQ(out.str(), c.text);
  }
}

TEST_CASE("Pre-hashed keys hash their bytes and compare by hash alone") {
  const PreHashedStringView key("method");
  EXPECT_EQ(key.hash(), util_hash::CityHash64("method", 6));
  EXPECT_EQ(key.view(), "method");
  // The two-argument constructor stores the hash unchecked, which lets the test pair one hash with
  // different bytes.
  EXPECT(key == PreHashedStringView(key.hash(), "other bytes"));
  EXPECT_FALSE(key == PreHashedStringView("caller"));
}

}  // namespace
