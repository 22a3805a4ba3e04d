// User and group names and ids through the system's name services, each kind of lookup cached
// process-wide for nsscache_timeout seconds (negative: not cached). The effective user's name is
// cached for the life of the process (until the effective uid changes). Thread-safe.
#ifndef BASE_NSSCACHE_H_
#define BASE_NSSCACHE_H_

#include <sys/types.h>

#include <string>

#include "core/flags/flag.h"

CORE_DECLARE_FLAG(int, nsscache_timeout);

// "root" for 0 without a lookup; the cached effective user's name for the effective uid; else the
// looked-up name, empty when there is none.
std::string UserName(uid_t uid);
// The effective user's name, looked up once per effective uid; empty when there is none.
std::string MyUserName();
std::string MyUserName_Cached(uid_t uid);

bool LookupNameByUID(uid_t uid, std::string* name);
bool LookupGroupNameByGID(gid_t gid, std::string* name);
bool LookupUIDByName(const std::string& name, uid_t* uid);
bool LookupGIDByGroupName(const std::string& name, gid_t* gid);

namespace nss_internal {

// The lookup behind the effective user's cache; replaceable by tests. Returns the previous one.
using NameByUidFn = bool (*)(uid_t, std::string*);
NameByUidFn SetNameByUidLookup(NameByUidFn fn);

}  // namespace nss_internal

#endif  // BASE_NSSCACHE_H_
