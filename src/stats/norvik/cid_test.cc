/*
 * Checks the layout, truncation and buffer handling of CID through its public accessors. The first
 * test builds records from a table of part sizes around the length cap, then rebuilds one in
 * place; the second copies between records of different capacity and from an empty one.
 */
#include "stats/norvik/cid.h"

#include <string>

#include "testing/test.h"

namespace {

using stats_norvik::CID;

TEST_CASE("CID::Build lays out the parts and cuts them to 32767 bytes") {
  const std::string big(40000, 'u');
  const std::string third(10000, 's');
  // Each row holds the three inputs, the expected offsets and length, and how many leading bytes
  // of each part survive. For "alice", "batch", "be" the starts are 5 + 1 = 6 and 6 + 5 + 1 = 12,
  // and the length is 12 + 2 = 14.
  struct Case {
    std::string user, isolation, service;
    int isolation_start, service_start, length;
    size_t user_kept, isolation_kept, service_kept;
  } cases[] = {
      {"alice", "batch", "be", 6, 12, 14, 5, 5, 2},
      {"", "", "", 1, 2, 2, 0, 0, 0},
      {big, "", "", 32766, 32767, 32767, 32765, 0, 0},
      {"", big, "x", 1, 32767, 32767, 0, 32765, 0},
      // Exactly 32767 bytes: nothing is cut.
      {std::string(10000, 'a'), std::string(12765, 'b'), third, 10001, 22767, 32767, 10000,
       12765, 10000},
      // One more byte: the service class loses it.
      {std::string(10000, 'a'), std::string(12766, 'b'), third, 10001, 22768, 32767, 10000,
       12766, 9999},
  };
  for (const Case& c : cases) {
    CAPTURE(c.user.size());
    CAPTURE(c.isolation.size());
    CAPTURE(c.service.size());
    CID cid;
    CID::Build(&cid, c.user, c.isolation, c.service);
    EXPECT_EQ(cid.isolation_start(), c.isolation_start);
    EXPECT_EQ(cid.service_start(), c.service_start);
    EXPECT_EQ(cid.length(), c.length);
    // Build allocates exactly the text's length, so a fresh record has no spare capacity.
    EXPECT_EQ(cid.buffer_size(), c.length);
    EXPECT_EQ(cid.text()[c.isolation_start - 1], '+');
    EXPECT_EQ(cid.text()[c.service_start - 1], '+');
    EXPECT_EQ(cid.user(), c.user.substr(0, c.user_kept));
    EXPECT_EQ(cid.isolation_class(), c.isolation.substr(0, c.isolation_kept));
    EXPECT_EQ(cid.service_class(), c.service.substr(0, c.service_kept));
  }
  CID alice;
  CID::Build(&alice, "alice", "batch", "be");
  EXPECT_EQ(alice.text(), "alice+batch+be");
  EXPECT(alice.HasSchedContext());
  CID::Build(&alice, "", "", "");  // rebuilding frees the old buffer
  EXPECT_EQ(alice.text(), "++");
  EXPECT_FALSE(alice.HasSchedContext());
}

TEST_CASE("CID::CopyFrom copies the parts, reuses a large buffer and empties on empty") {
  CID source;
  CID::Build(&source, "u", "i", "s");
  CID target;
  CID::Build(&target, "a much longer user", "iso", "svc");
  // The capacity is 18 + 1 + 3 + 1 + 3 = 26 bytes, ample for the 5 bytes of "u+i+s".
  const int old_size = target.buffer_size();
  target.CopyFrom(source);
  EXPECT_EQ(target.text(), "u+i+s");
  EXPECT_EQ(target.buffer_size(), old_size);  // reused
  EXPECT_EQ(target.user(), "u");
  EXPECT_EQ(target.service_class(), "s");

  // The opposite case: "++" owns 2 bytes, too few for the 13 copied, so CopyFrom must allocate
  // anew.
  CID small;
  CID::Build(&small, "", "", "");
  CID larger;
  CID::Build(&larger, "abcdef", "ghi", "jk");
  small.CopyFrom(larger);
  EXPECT_EQ(small.text(), "abcdef+ghi+jk");
  EXPECT_EQ(small.buffer_size(), larger.length());

  const CID empty;
  EXPECT_EQ(empty.buffer_size(), 0xffff);
  // Copying an empty record gives up the buffer instead of keeping its capacity, hence 0xffff
  // again.
  small.CopyFrom(empty);
  EXPECT_EQ(small.length(), 0);
  EXPECT_EQ(small.buffer_size(), 0xffff);
  EXPECT_FALSE(small.HasSchedContext());
  EXPECT_EQ(small.user(), "");
}

}  // namespace
