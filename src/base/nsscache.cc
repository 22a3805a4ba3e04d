/*
 * Answers user and group questions through the reentrant C library calls, each wrapped in a
 * caching template with a time to live taken from the flag. The effective user's name has its own
 * single-entry cache on top, guarded by a mutex and filled through a replaceable function pointer.
 * UserName chooses between the fixed root name, that entry and an ordinary lookup.
 */
#include "base/nsscache.h"

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <atomic>
#include <string>

#include "base/internal/nss_info.h"
#include "core/synchronization/mutex.h"

CORE_FLAG(int, nsscache_timeout, 2,
          "How long by default to keep entries in the NSS cache (secs). <0 implies no ttl");

namespace {

using UserById = nss_internal::NSSInfo<passwd, uid_t, uid_t, &getpwuid_r>;
using GroupById = nss_internal::NSSInfo<group, gid_t, gid_t, &getgrgid_r>;
using UserByName = nss_internal::NSSInfo<passwd, std::string, const char*, &getpwnam_r>;
using GroupByName = nss_internal::NSSInfo<group, std::string, const char*, &getgrnam_r>;

constexpr char kRootName[] = "root";

// The flag is read at each lookup, so a changed value applies from the next one.
core::Duration CacheTtl() { return core::Seconds(core::GetFlag(FLAGS_nsscache_timeout)); }

std::atomic<nss_internal::NameByUidFn> name_by_uid{&LookupNameByUID};

// The effective user's name, for the uid it was looked up for.
core::Mutex effective_user_name_lock;
struct EffectiveUser {
  uid_t uid;
  std::string name;
};
// Allocated on first use and never freed, so it stays valid while static objects are destroyed.
EffectiveUser* effective_user = nullptr;  // guarded by effective_user_name_lock

}  // namespace

namespace nss_internal {

// Leaves a name that is already cached in place; the new function is asked only when the uid
// differs.
NameByUidFn SetNameByUidLookup(NameByUidFn fn) { return name_by_uid.exchange(fn); }

}  // namespace nss_internal

// On failure `*name` is left as it was; the other three lookups treat their output the same way.
bool LookupNameByUID(uid_t uid, std::string* name) {
  UserById info(CacheTtl());
  if (!info.Lookup(uid)) return false;
  *name = info.result()->entry.pw_name;
  return true;
}

bool LookupGroupNameByGID(gid_t gid, std::string* name) {
  GroupById info(CacheTtl());
  if (!info.Lookup(gid)) return false;
  *name = info.result()->entry.gr_name;
  return true;
}

bool LookupUIDByName(const std::string& name, uid_t* uid) {
  UserByName info(CacheTtl());
  if (!info.Lookup(name)) return false;
  *uid = info.result()->entry.pw_uid;
  return true;
}

bool LookupGIDByGroupName(const std::string& name, gid_t* gid) {
  GroupByName info(CacheTtl());
  if (!info.Lookup(name)) return false;
  *gid = info.result()->entry.gr_gid;
  return true;
}

std::string MyUserName_Cached(uid_t uid) {
  // Held during the lookup too, so threads that arrive together cause one lookup and the rest wait
  // for its result.
  core::MutexLock lock(&effective_user_name_lock);
  if (effective_user == nullptr || effective_user->uid != uid) {
    std::string name;
    // A failure is stored as an empty name and not retried while the uid stays the same. With one
    // entry only, asking for 77, 78 and 77 again makes three lookups.
    if (!name_by_uid.load()(uid, &name)) name.clear();
    if (effective_user == nullptr) effective_user = new EffectiveUser;
    effective_user->uid = uid;
    effective_user->name = std::move(name);
  }
  return effective_user->name;
}

std::string MyUserName() { return MyUserName_Cached(geteuid()); }

std::string UserName(uid_t uid) {
  if (uid == 0) return kRootName;
  // This answer ignores nsscache_timeout, unlike the lookup below.
  if (uid == geteuid()) return MyUserName_Cached(uid);
  std::string name;
  if (!LookupNameByUID(uid, &name)) return "";
  return name;
}
