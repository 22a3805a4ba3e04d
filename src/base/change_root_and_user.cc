#include "base/change_root_and_user.h"

#include <grp.h>
#include <pwd.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "base/init_vornel.h"
#include "base/init_vornel_flags.h"
#include "base/log_file.h"
#include "base/nsscache.h"
#include "core/base/internal/platform_hooks.h"
#include "core/base/internal/strerror.h"
#include "core/flags/flag.h"
#include "core/log/check.h"
#include "core/log/log.h"
#include "core/time/duration.h"

namespace {

constexpr int kGroupLookupTries = 48;
constexpr int kGroupLookupSleepMs = 200;

bool SilentStartup() { return core::GetFlag(FLAGS_silent_init); }

// Changing ids clears the kernel's dumpable mark; this puts it back when it was set before. Without
// it a process that dropped root could not read its own /proc/self files nor write a core file.
class DumpableKeeper {
 public:
  DumpableKeeper() : was_dumpable_(prctl(PR_GET_DUMPABLE, 0, 0, 0, 0) == 1) {}
  void Restore() const {
    if (was_dumpable_) prctl(PR_SET_DUMPABLE, 1, 0, 0, 0);
  }

 private:
  const bool was_dumpable_;
};

void SwitchUser(const std::string& username) {
  uid_t new_uid;
  CHECK(LookupUIDByName(username, &new_uid)) << " User " << username << " not found";
  const std::string me = MyUserName();
  if (!SilentStartup()) {
    VLOG(1) << "Attempt to change userid from " << me << ":" << getuid() << " to: " << username
            << ":" << new_uid;
  }
  if (!base::internal::MaySwitchUser(me, username)) {
    if (!SilentStartup()) {
      VLOG(1) << "UID " << getuid() << " does not have enough capabilities "
              << "for setuid() call to user " << username << ". Skipping";
    }
    return;
  }
  const DumpableKeeper dumpable;
  const int rc = setuid(new_uid);
  const int err = errno;
  CORE_CHECK_INTERNAL_IMPL(LogMessageFatal, rc != -1, "setuid(new_uid) != -1")
      << ": " << core::base_internal::StrError(err) << " [" << err << "]"
      << ": Failed to setuid to " << new_uid;
  dumpable.Restore();
  if (!SilentStartup()) VLOG(1) << "Changed to user " << username;
  if (username == "nobody") {
    LOG(ERROR) << "Switching to user nobody, Skov will not work"
               << " (consider using --uid=)";
  }
}

}  // namespace

namespace base {
namespace internal {

bool MayChangeRoot(const std::string& user) {
  constexpr const char* kUsers[] = {"root",     "prodbin",   "prodbin2",
                                    "prodbin3", "prodadmin", "prodsetup"};
  for (const char* u : kUsers) {
    if (user == u) return true;
  }
  return false;
}

bool MaySwitchUser(const std::string& user, const std::string& target) {
  if (user == "root") return true;
  if (target == "nobody") return false;
  return user == "prodsetup" || user == "proddebug";
}

}  // namespace internal

bool GetCurrentWorkingDirectory(std::string* path) {
  constexpr size_t kInitialSize = 128;
  std::vector<char> buf(kInitialSize);
  while (getcwd(buf.data(), buf.size()) == nullptr) {
    if (errno != ERANGE) return false;
    buf.resize(buf.size() * 2);
  }
  *path = buf.data();
  return true;
}

}  // namespace base

namespace {

// The name of `user`'s primary group; false when the user or the group is unknown.
bool PrimaryGroupName(const std::string& user, std::string* name) {
  std::vector<char> buf(4096);
  struct passwd entry;
  struct passwd* found = nullptr;
  int rc;
  while ((rc = getpwnam_r(user.c_str(), &entry, buf.data(), buf.size(), &found)) == ERANGE) {
    buf.resize(buf.size() * 2);
  }
  return rc == 0 && found != nullptr && LookupGroupNameByGID(found->pw_gid, name);
}

}  // namespace

void SwitchGroup(const std::string& groupname, const std::string& uid) {
  gid_t new_gid;
  CHECK(LookupGIDByGroupName(groupname, &new_gid)) << " Group " << groupname << " not found";
  if (!SilentStartup() && VLOG_IS_ON(1)) {
    std::string current;
    bool found = LookupGroupNameByGID(getgid(), &current);
    for (int attempt = 1; !found && attempt < kGroupLookupTries; ++attempt) {
      VLOG(1) << "getgrgid failed on try " << attempt << " - sleeping for 200ms and retrying";
      CoreInternalSleepFor(core::Milliseconds(kGroupLookupSleepMs));
      found = LookupGroupNameByGID(getgid(), &current);
    }
    if (!found) {
      LOG(ERROR) << "Could not successfully call getgrgid after " << kGroupLookupTries
                 << " attempts.";
      current = "\"unknown\"";
    }
    VLOG(1) << "Attempt to change groupid from " << current << ":" << getgid() << " to "
            << groupname << ":" << new_gid;
  }
  if (getuid() != 0) {
    if (!SilentStartup()) {
      VLOG(1) << "UID " << getuid() << " does not have enough capabilities "
              << "for setgid() call. NOT changing to group " << groupname;
    }
    return;
  }
  const DumpableKeeper dumpable;
  // Each failure names its reason: in a user namespace that maps root alone, as a rootless
  // container's, the group list cannot be set (EPERM) and the group has no id there (EINVAL).
  if (!uid.empty()) {
    PCHECK(initgroups(uid.c_str(), new_gid) == 0) << " initgroups failed for " << uid;
  } else {
    const size_t group_count = 1;
    const gid_t group_list[1] = {new_gid};
    PCHECK(setgroups(group_count, group_list) == 0)
        << " setgroups failed for " << 1 << ":" << new_gid;
  }
  PCHECK(setgid(new_gid) != -1) << " Failed setgid(" << new_gid << ")";
  dumpable.Restore();
  if (!SilentStartup()) VLOG(1) << "Changed to group " << groupname;
}

void ChangeRootAndUser() {
  const std::string chroot_flag = core::GetFlag(FLAGS_chroot);
  bool changed_root = false;
  if (!chroot_flag.empty()) {
    if (!SilentStartup()) VLOG(1) << "Attempt to chroot with uid:" << getuid() << MyUserName();
    const bool from_env = chroot_flag == "env";
    char* env_value = from_env ? getenv("CHROOT") : nullptr;
    const char* root_dir = from_env ? env_value : chroot_flag.c_str();
    CHECK(root_dir) << ": --chroot=env, but no $CHROOT variable";
    const std::string dir = root_dir;
    if (base::internal::MayChangeRoot(MyUserName())) {
      {
        const int rc = ::chroot(dir.c_str());
        const int err = errno;
        CORE_CHECK_INTERNAL_IMPL(LogMessageFatal, rc == 0, "chroot(root_dir) == 0")
            << "Failed to chroot to " << dir << ": " << core::base_internal::StrError(err);
      }
      {
        const int rc = chdir("/");
        const int err = errno;
        CORE_CHECK_INTERNAL_IMPL(LogMessageFatal, rc == 0, "chdir(\"/\") == 0")
            << "Failed chdir: " << core::base_internal::StrError(err);
      }
      if (from_env) memset(env_value, '\0', strlen(env_value));
      changed_root = true;
    } else if (!SilentStartup()) {
      VLOG(1) << "Not running with correct permissions. uid:" << getuid()
              << " No attempt to change root directory to " << dir;
    }
  }

  std::string uid = FLAGS_uid;
  if (FLAGS_gid == "=uid") {
    FLAGS_gid = uid;
    if (!FLAGS_gid.empty()) {
      // The group follows the user: an unknown user is the error to name, not a group of its name.
      uid_t known;
      CHECK(LookupUIDByName(uid, &known)) << " User " << uid << " not found";
      // Not every system has a group named after the user (Debian puts "nobody" in "nogroup"):
      // the group then follows the user's primary group instead of ending the process.
      gid_t same_name;
      std::string primary;
      if (!LookupGIDByGroupName(FLAGS_gid, &same_name) && PrimaryGroupName(uid, &primary)) {
        FLAGS_gid = primary;
      }
      SwitchGroup(FLAGS_gid, uid);
    }
  } else if (!FLAGS_gid.empty()) {
    SwitchGroup(FLAGS_gid, "");
  }
  if (!uid.empty()) SwitchUser(uid);
  // A relative log directory means one below the root in place now; resolved here, a log file
  // made later does not follow a working directory that another thread moved for a moment.
  base_logging::logging_internal::ResolveLoggingDirectoriesAfterRootChange();
  if (!SilentStartup() && changed_root) VLOG(1) << "Changed root directory to " << chroot_flag;
}
