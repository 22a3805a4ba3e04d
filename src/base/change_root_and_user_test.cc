/*
 * Runs the start-up confinement in child processes, because a process that has given up its root
 * directory, group or user cannot simply take it back, and several cases must end in an abort. A
 * child typically sets the flags, calls ChangeRootAndUser and reports through its exit status; the
 * parent then checks that status or the abort and searches the captured output for the logged
 * reason. Cases that need privilege run as the real root or as root of a fresh user namespace, and
 * are skipped where that cannot be had. The permission rules alone are checked directly, as a
 * table.
 */
#include "base/change_root_and_user.h"

#include <fcntl.h>
#include <pwd.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "base/init_vornel.h"
#include "base/init_vornel_flags.h"
#include "base/internal/test_temp_dir.h"
#include "base/nsscache.h"
#include "core/flags/flag.h"
#include "testing/child_process.h"
#include "testing/test.h"

CORE_DECLARE_FLAG(int, v);

namespace {

// Makes the calling process root of a new user namespace that maps its own ids alone and may not
// set its group list, as `unshare --user --map-root-user` and rootless containers do; false
// where the system allows no such namespace.
bool BecomeRootOfOwnUserNamespace() {
  // Both ids are read before unshare: afterwards, until the maps are written, the process sees
  // only the overflow ids, and the maps must name the outer ones.
  const uid_t uid = geteuid();
  const gid_t gid = getegid();
  if (unshare(CLONE_NEWUSER) != 0) return false;
  // The order matters: without privilege in the parent namespace, the kernel accepts a gid_map
  // only once setgroups is denied. Each temporary stream closes at the end of its statement, so
  // its line reaches the kernel as a single write, which the map files require.
  std::ofstream("/proc/self/setgroups") << "deny";
  std::ofstream("/proc/self/uid_map") << "0 " << uid << " 1";
  std::ofstream("/proc/self/gid_map") << "0 " << gid << " 1";
  // The streams' errors are not examined; the ids decide instead, since an id left unmapped would
  // not read as 0.
  return getuid() == 0 && getgid() == 0;
}

uid_t NobodyUid() {
  uid_t uid = 0;
  REQUIRE(LookupUIDByName("nobody", &uid));
  return uid;
}

TEST_CASE("GetCurrentWorkingDirectory returns paths longer than its first buffer") {
  const base_internal_testing::TestTempDir temp;
  std::string path = temp.path();
  // Twelve components of 41 characters add 492 to the temporary path, so the 128-byte buffer must
  // double at least twice, to 256 and 512, and once more when the temporary path has 20 characters
  // or more. The levels are made one by one because mkdir creates no parents.
  for (int i = 0; i < 12; ++i) {
    path += "/" + std::string(40, static_cast<char>('a' + i));
    REQUIRE(mkdir(path.c_str(), 0700) == 0);
  }
  // The child changes directory so that the test process keeps its own; statuses 2, 3 and 4 tell
  // which step failed.
  const testing::ChildResult r = testing::RunInChild([&] {
    if (chdir(path.c_str()) != 0) _exit(2);
    std::string cwd = "unchanged";
    if (!base::GetCurrentWorkingDirectory(&cwd)) _exit(3);
    // Equality needs a temporary path without symbolic links, because getcwd returns the resolved
    // path.
    _exit(cwd == path ? 0 : 4);
  });
  REQUIRE(r.exited);
  EXPECT_EQ(r.exit_status, 0);
}

TEST_CASE("Who may change the root directory and the user") {
  struct Case {
    const char* user;
    const char* target;
    bool change_root;
    bool switch_user;
  };
  // The two rights are independent: prodbin3 may change the root but not the user, proddebug the
  // reverse. The target nobody is refused to everyone but root, which is why prodsetup may switch
  // to builder and not to nobody.
  const Case cases[] = {
      {"root", "nobody", true, true},        {"prodsetup", "nobody", true, false},
      {"prodsetup", "builder", true, true},  {"proddebug", "builder", false, true},
      {"proddebug", "nobody", false, false}, {"prodbin3", "builder", true, false},
      {"builder", "builder", false, false},  {"", "", false, false},
  };
  for (const Case& c : cases) {
    CAPTURE(c.user);
    CAPTURE(c.target);
    EXPECT_EQ(base::internal::MayChangeRoot(c.user), c.change_root);
    EXPECT_EQ(base::internal::MaySwitchUser(c.user, c.target), c.switch_user);
  }
}

TEST_CASE("--chroot=env without CHROOT ends the process before any permission check") {
  const testing::ChildResult r = testing::RunInChild([] {
    unsetenv("CHROOT");
    // Root is dropped first, so the abort is seen for a user who would not be allowed to change
    // the root anyway.
    if (getuid() == 0 && setuid(NobodyUid()) != 0) _exit(2);
    core::SetFlag(&FLAGS_chroot, std::string("env"));
    // An empty uid also rules out a group change under the default gid "=uid", which then takes
    // over the empty text.
    FLAGS_uid = "";
    ChangeRootAndUser();
  });
  EXPECT(r.Aborted());
  EXPECT_NE(r.output.find("Check failed: root_dir : --chroot=env, but no $CHROOT variable"),
            std::string::npos);
}

TEST_CASE("A --chroot without permission is logged and skipped") {
  const base_internal_testing::TestTempDir temp;
  const std::string marker = temp.path() + "/still-visible";
  REQUIRE(close(open(marker.c_str(), O_CREAT | O_WRONLY, 0644)) == 0);
  // The child may run as nobody, and access() can find the marker only with search permission on
  // its directory.
  REQUIRE(chmod(temp.path().c_str(), 0755) == 0);
  const testing::ChildResult r = testing::RunInChild([&] {
    if (getuid() == 0 && setuid(NobodyUid()) != 0) _exit(2);
    // The skip is reported through VLOG(1), so it appears only at this verbosity.
    core::SetFlag(&FLAGS_v, 1);
    core::SetFlag(&FLAGS_chroot, std::string("/nonexistent/root"));
    FLAGS_uid = "";
    ChangeRootAndUser();
    // The root directory is the old one: the file outside the named directory is still there.
    _exit(access(marker.c_str(), F_OK) == 0 ? 0 : 3);
  });
  REQUIRE(r.exited);
  EXPECT_EQ(r.exit_status, 0);
  EXPECT_NE(r.output.find("Not running with correct permissions. uid:" +
                          std::to_string(getuid() == 0 ? NobodyUid() : getuid()) +
                          " No attempt to change root directory to /nonexistent/root"),
            std::string::npos);
}

// The chroot call needs root: a test run by another user makes its child root of a user namespace
// of its own, where the call is allowed (exit status 77 where there is no such namespace).
bool BecomeRootForChroot() { return getuid() == 0 || BecomeRootOfOwnUserNamespace(); }

// Only a normal exit with 77 counts as a skip; an abort or another status goes on to the caller's
// checks.
bool SkippedForChroot(const testing::ChildResult& r) {
  if (!r.exited || r.exit_status != 77) return false;
  MESSAGE("skipped: not root, and no user namespace can be made here");
  return true;
}

TEST_CASE("A --chroot that fails as root ends the process") {
  const testing::ChildResult r = testing::RunInChild([] {
    if (!BecomeRootForChroot()) _exit(77);
    core::SetFlag(&FLAGS_chroot, std::string("/nonexistent/root"));
    FLAGS_uid = "";
    ChangeRootAndUser();
    // Reached only when the failed chroot did not end the process; the check for an abort then
    // fails.
    _exit(0);
  });
  if (SkippedForChroot(r)) return;
  EXPECT(r.Aborted());
  EXPECT_NE(r.output.find("Check failed: chroot(root_dir) == 0 Failed to chroot to "
                          "/nonexistent/root: No such file or directory"),
            std::string::npos);
}

TEST_CASE("--chroot=env as root changes the root and erases CHROOT") {
  const testing::ChildResult r = testing::RunInChild([] {
    if (!BecomeRootForChroot()) _exit(77);
    // Changing the root to "/" succeeds without altering what the process can see, which leaves
    // the erased variable as the effect to check.
    setenv("CHROOT", "/", 1);
    core::SetFlag(&FLAGS_chroot, std::string("env"));
    FLAGS_uid = "";
    ChangeRootAndUser();
    // The value is overwritten in place in the environment, so the variable still exists but reads
    // as empty text.
    const char* after = getenv("CHROOT");
    _exit(after != nullptr && *after == '\0' ? 0 : 3);
  });
  if (SkippedForChroot(r)) return;
  REQUIRE(r.exited);
  EXPECT_EQ(r.exit_status, 0);
}

TEST_CASE("Switching group and user as root keeps the process dumpable") {
  // A namespace that maps a single id is no substitute here: nobody has no id in it, and the group
  // list cannot be set.
  if (getuid() != 0) {
    MESSAGE("skipped: needs root, the only user who may switch to another");
    return;
  }
  struct Case {
    const char* uid;
    const char* gid;
    bool expect_nobody_user;
    bool expect_nobody_warning;
    std::string expect_group;  // the group switched to; empty: the group stays
  };
  // The defaults (--uid=nobody --gid==uid) on a system without a group named "nobody" follow
  // nobody's primary group.
  std::string nobody_group = "nobody";
  gid_t unused;
  if (!LookupGIDByGroupName(nobody_group, &unused)) {
    const struct passwd* pw = getpwnam("nobody");
    REQUIRE(pw != nullptr);
    REQUIRE(LookupGroupNameByGID(pw->pw_gid, &nobody_group));
  }
  const Case cases[] = {
      {"nobody", "nogroup", true, true, "nogroup"},
      {"root", "=uid", false, false, "root"},  // the group follows the user
      {"", "=uid", false, false, ""},          // --uid= keeps user and group
      {"", "nogroup", false, false, "nogroup"},
      {"nobody", "=uid", true, true, nobody_group},  // the defaults
  };
  for (const Case& c : cases) {
    CAPTURE(c.uid);
    CAPTURE(c.gid);
    // Each row needs its own child, since a process that has become nobody could not return to
    // root for the next row.
    const testing::ChildResult r = testing::RunInChild([&] {
      // The mark is restored only if it was 1 before the switch, so the test sets that
      // precondition itself.
      prctl(PR_SET_DUMPABLE, 1, 0, 0, 0);
      FLAGS_uid = c.uid;
      FLAGS_gid = c.gid;
      ChangeRootAndUser();
      // One bit per check, so the exit status names every failure: 1 user, 2 dumpable mark, 4
      // group, 8 gid flag, 16 reading /proc. A status of 6 means a lost mark and a wrong group.
      int failures = 0;
      if ((getuid() == NobodyUid()) != c.expect_nobody_user) failures |= 1;
      // Still dumpable, so that the process can read its own /proc files after dropping root.
      if (prctl(PR_GET_DUMPABLE, 0, 0, 0, 0) != 1) failures |= 2;
      const int fd = open("/proc/self/environ", O_RDONLY);
      if (fd < 0) failures |= 16;
      close(fd);
      gid_t group;
      if (!c.expect_group.empty() &&
          (!LookupGIDByGroupName(c.expect_group, &group) || getgid() != group)) {
        failures |= 4;
      }
      // "=uid" is replaced in the flag itself: by the empty uid in the row that keeps everything,
      // and by "nogroup" for nobody on a system where that is the primary group.
      const std::string flag_after = c.expect_group.empty() ? c.uid : c.expect_group;
      if (std::string(c.gid) == "=uid" && FLAGS_gid != flag_after) failures |= 8;
      _exit(failures);
    });
    REQUIRE(r.exited);
    EXPECT_EQ(r.exit_status, 0);
    EXPECT_EQ(r.output.find("] Switching to user nobody, Skov will not work (consider using "
                            "--uid=)") != std::string::npos,
              c.expect_nobody_warning);
  }
}

TEST_CASE("A switch that root of a user namespace may not make ends with the reason") {
  struct Case {
    const char* uid;
    const char* gid;
    const char* message;
  };
  // A non-empty uid with "=uid" leads to initgroups and an empty uid to setgroups, so the rows
  // cover both ways of setting the group list. The second text stops at the colon because the
  // group id after it differs between systems.
  const Case cases[] = {
      {"nobody", "=uid", "initgroups failed for nobody: Operation not permitted"},
      {"", "nogroup", "setgroups failed for 1:"},
  };
  for (const Case& c : cases) {
    CAPTURE(c.uid);
    const testing::ChildResult r = testing::RunInChild([&] {
      if (!BecomeRootOfOwnUserNamespace()) _exit(77);
      FLAGS_uid = c.uid;
      FLAGS_gid = c.gid;
      ChangeRootAndUser();
      _exit(0);
    });
    CAPTURE(r.output);
    if (r.exited && r.exit_status == 77) continue;  // no user namespaces here
    EXPECT(r.Aborted());
    EXPECT_NE(r.output.find(c.message), std::string::npos);
    EXPECT_NE(r.output.find(": Operation not permitted"), std::string::npos);
  }
}

TEST_CASE("An unknown group or user ends the process") {
  struct Case {
    const char* uid;
    const char* gid;
    const char* message;
  };
  // These texts contain the checked expressions word for word, so renaming a variable such as
  // new_gid or known in the implementation changes them. No privilege is needed, as the names are
  // looked up before the user id is examined.
  const Case cases[] = {
      {"", "no-such-group-x",
       "Check failed: LookupGIDByGroupName(groupname, &new_gid)  Group "
       "no-such-group-x not found"},
      {"no-such-user-x", "",
       "Check failed: LookupUIDByName(username, &new_uid)  User "
       "no-such-user-x not found"},
      // The group named after the user by default: the user is what is missing.
      {"no-such-user-x", "=uid",
       "Check failed: LookupUIDByName(uid, &known)  User no-such-user-x not found"},
  };
  for (const Case& c : cases) {
    CAPTURE(c.uid);
    const testing::ChildResult r = testing::RunInChild([&] {
      FLAGS_uid = c.uid;
      FLAGS_gid = c.gid;
      ChangeRootAndUser();
    });
    EXPECT(r.Aborted());
    EXPECT_NE(r.output.find(c.message), std::string::npos);
  }
}

}  // namespace
