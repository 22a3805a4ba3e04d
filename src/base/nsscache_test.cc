/*
 * Tests the name cache at two levels: the caching template over a fake user database that counts
 * its calls, and the public functions over a counting lookup or the real name services. The
 * template's cache outlives each object and is shared by the tests, so they use different uids to
 * start without a record. Call counts then show whether an answer came from the cache.
 */
#include "base/nsscache.h"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "base/internal/nss_info.h"
#include "core/time/duration.h"
#include "testing/test.h"

namespace {

// A fake user database: uid 1000 is "alice", uid 2000 has a 5000-byte name; the rest are absent.
// Counts calls and records the buffer sizes it was given.
int fake_calls = 0;
std::vector<size_t> fake_buffer_sizes;

// Follows the getpwuid_r contract: 0 with a null `*out` means no such entry, and ERANGE asks for a
// larger buffer.
int FakeGetpwuid(uid_t uid, passwd* entry, char* buf, size_t size, passwd** out) {
  ++fake_calls;
  fake_buffer_sizes.push_back(size);
  *out = nullptr;
  std::string name;
  if (uid == 1000) name = "alice";
  if (uid == 2000) name.assign(5000, 'b');
  if (name.empty()) return 0;  // no such entry
  // The extra byte is for the terminator: the long name needs 5001 bytes.
  if (name.size() + 1 > size) return ERANGE;
  memcpy(buf, name.c_str(), name.size() + 1);
  entry->pw_name = buf;
  entry->pw_uid = uid;
  *out = entry;
  return 0;
}

using FakeUsers = nss_internal::NSSInfo<passwd, uid_t, uid_t, &FakeGetpwuid>;

// Returns the count since the last call and resets it along with the sizes, so tests also call it
// first to drop what earlier ones left.
int Calls() {
  int calls = fake_calls;
  fake_calls = 0;
  fake_buffer_sizes.clear();
  return calls;
}

TEST_CASE("Lookups are cached for their time to live, not-found answers included") {
  Calls();
  FakeUsers a(core::Seconds(100));
  REQUIRE(a.Lookup(1000));
  EXPECT_EQ(std::string(a.result()->entry.pw_name), "alice");
  // A second object finds the first one's record, so the count stays at 1.
  FakeUsers b(core::Seconds(100));
  REQUIRE(b.Lookup(1000));
  EXPECT_EQ(std::string(b.result()->entry.pw_name), "alice");
  EXPECT_EQ(Calls(), 1);

  FakeUsers missing(core::Seconds(100));
  EXPECT_FALSE(missing.Lookup(1234));
  EXPECT(missing.result() == nullptr);
  EXPECT_FALSE(missing.Lookup(1234));
  EXPECT_EQ(Calls(), 1);
}

TEST_CASE("A negative time to live asks the system every time") {
  Calls();
  for (int i = 0; i < 3; ++i) {
    FakeUsers info(core::Seconds(-1));
    EXPECT(info.Lookup(1001) == false);
  }
  EXPECT_EQ(Calls(), 3);
  // The stale record was replaced each time; a live one is kept afterwards.
  FakeUsers live(core::Seconds(100));
  // The first lookup must ask again and store a record that lives, and the second is answered from
  // it, hence one call.
  EXPECT_FALSE(live.Lookup(1001));
  EXPECT_FALSE(live.Lookup(1001));
  EXPECT_EQ(Calls(), 1);
}

TEST_CASE("A long entry is found after the buffer grows") {
  Calls();
  FakeUsers info(core::Seconds(100));
  REQUIRE(info.Lookup(2000));
  EXPECT_EQ(strlen(info.result()->entry.pw_name), 5000u);
  // 5001 bytes do not fit in 1024, so the first try gets ERANGE; the second, with 8192, succeeds.
  EXPECT_EQ(fake_buffer_sizes, (std::vector<size_t>{1024, 8192}));
  Calls();
}

// The effective user's cache, with a counting lookup.
int name_lookups = 0;
bool CountingLookup(uid_t uid, std::string* name) {
  ++name_lookups;
  if (uid == 4242) return false;
  *name = "user" + std::to_string(uid);
  return true;
}

TEST_CASE("The effective user's name is looked up once per uid") {
  nss_internal::NameByUidFn previous = nss_internal::SetNameByUidLookup(&CountingLookup);
  name_lookups = 0;
  EXPECT_EQ(MyUserName_Cached(77), "user77");
  EXPECT_EQ(MyUserName_Cached(77), "user77");
  EXPECT_EQ(name_lookups, 1);
  EXPECT_EQ(MyUserName_Cached(78), "user78");  // the effective uid changed
  EXPECT_EQ(name_lookups, 2);
  // The failed lookup counts once, and its empty result answers the repeat, giving three lookups
  // in all.
  EXPECT_EQ(MyUserName_Cached(4242), "");
  EXPECT_EQ(MyUserName_Cached(4242), "");
  EXPECT_EQ(name_lookups, 3);
  // UserName: root without a lookup, the effective uid through this cache.
  EXPECT_EQ(UserName(0), "root");
  EXPECT_EQ(name_lookups, 3);
  if (geteuid() != 0) {  // as root, uid 0 answers first
    // The entry still holds 4242, so the real effective uid causes the fourth lookup.
    EXPECT_EQ(UserName(geteuid()), "user" + std::to_string(geteuid()));
    EXPECT_EQ(name_lookups, 4);
  }
  // Puts the real lookup back for later tests; the cached entry itself is not cleared.
  nss_internal::SetNameByUidLookup(previous);
}

TEST_CASE("The real name services agree with the C library") {
  passwd pw, *out = nullptr;
  char buf[4096];
  REQUIRE_EQ(getpwuid_r(0, &pw, buf, sizeof(buf), &out), 0);
  REQUIRE(out != nullptr);
  std::string name;
  REQUIRE(LookupNameByUID(0, &name));
  EXPECT_EQ(name, pw.pw_name);
  // Starts at 1 so that a 0 afterwards proves the lookup wrote it; `gid` does the same.
  uid_t uid = 1;
  REQUIRE(LookupUIDByName(pw.pw_name, &uid));
  EXPECT_EQ(uid, 0u);
  gid_t gid = 1;
  REQUIRE(LookupGIDByGroupName("root", &gid));
  EXPECT_EQ(gid, 0u);
  std::string group;
  REQUIRE(LookupGroupNameByGID(0, &group));
  EXPECT_EQ(group, "root");
  // The failed lookup must leave the earlier 0 in `uid`.
  EXPECT_FALSE(LookupUIDByName("no-such-user-anywhere-xyz", &uid));
  EXPECT_EQ(uid, 0u);
}

}  // namespace
