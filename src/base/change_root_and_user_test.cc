#include "base/change_root_and_user.h"

#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "base/init_vornel.h"
#include "base/init_vornel_flags.h"
#include "base/internal/test_temp_dir.h"
#include "base/nsscache.h"
#include "core/flags/flag.h"
#include "testing/child_process.h"
#include "testing/test.h"

namespace {

uid_t NobodyUid() {
  uid_t uid = 0;
  REQUIRE(LookupUIDByName("nobody", &uid));
  return uid;
}

TEST_CASE("GetCurrentWorkingDirectory returns paths longer than its first buffer") {
  const base_internal_testing::TestTempDir temp;
  std::string path = temp.path();
  for (int i = 0; i < 12; ++i) {
    path += "/" + std::string(40, static_cast<char>('a' + i));
    REQUIRE(mkdir(path.c_str(), 0700) == 0);
  }
  const testing::ChildResult r = testing::RunInChild([&] {
    if (chdir(path.c_str()) != 0) _exit(2);
    std::string cwd = "unchanged";
    if (!base::GetCurrentWorkingDirectory(&cwd)) _exit(3);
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
    if (getuid() == 0 && setuid(NobodyUid()) != 0) _exit(2);
    core::SetFlag(&FLAGS_chroot, std::string("env"));
    FLAGS_uid = "";
    ChangeRootAndUser();
  });
  EXPECT(r.Aborted());
  EXPECT_NE(r.output.find("Check failed: root_dir : --chroot=env, but no $CHROOT variable"),
            std::string::npos);
}

TEST_CASE("A --chroot that cannot be applied ends the process") {
  const bool root = getuid() == 0;
  struct Case {
    const char* dir;
    bool drop_root;  // run as nobody, who may not change the root directory
    const char* message;
  };
  const Case cases[] = {
      {"/", true, "Not running with correct permissions. uid:"},
      {"/nonexistent/root", false,
       "Check failed: chroot(root_dir) == 0 Failed to chroot to "
       "/nonexistent/root: No such file or directory"},
  };
  for (const Case& c : cases) {
    CAPTURE(c.dir);
    if (!root && !c.drop_root) continue;  // the chroot call itself needs root
    const testing::ChildResult r = testing::RunInChild([&] {
      if (root && c.drop_root && setuid(NobodyUid()) != 0) _exit(2);
      core::SetFlag(&FLAGS_chroot, std::string(c.dir));
      FLAGS_uid = "";
      ChangeRootAndUser();
      _exit(0);
    });
    EXPECT(r.Aborted());
    EXPECT_NE(r.output.find(c.message), std::string::npos);
  }
}

TEST_CASE("--chroot=env as root changes the root and erases CHROOT") {
  if (getuid() != 0) return;
  const testing::ChildResult r = testing::RunInChild([] {
    setenv("CHROOT", "/", 1);
    core::SetFlag(&FLAGS_chroot, std::string("env"));
    FLAGS_uid = "";
    ChangeRootAndUser();
    const char* after = getenv("CHROOT");
    _exit(after != nullptr && *after == '\0' ? 0 : 3);
  });
  REQUIRE(r.exited);
  EXPECT_EQ(r.exit_status, 0);
}

TEST_CASE("Switching group and user as root; dumpable only while still root") {
  if (getuid() != 0) return;
  struct Case {
    const char* uid;
    const char* gid;
    bool expect_nobody_user;
    bool expect_dumpable;
    bool expect_nobody_warning;
  };
  const Case cases[] = {
      {"nobody", "nogroup", true, false, true},  // root is dropped: not dumpable again
      {"root", "=uid", false, true, false},      // the group follows the user
      {"", "=uid", false, true, false},          // --uid= keeps user and group
      {"", "nogroup", false, true, false},       // a group change alone keeps root: dumpable
  };
  for (const Case& c : cases) {
    CAPTURE(c.uid);
    CAPTURE(c.gid);
    const testing::ChildResult r = testing::RunInChild([&] {
      prctl(PR_SET_DUMPABLE, 1, 0, 0, 0);
      FLAGS_uid = c.uid;
      FLAGS_gid = c.gid;
      ChangeRootAndUser();
      int failures = 0;
      if ((getuid() == NobodyUid()) != c.expect_nobody_user) failures |= 1;
      if ((prctl(PR_GET_DUMPABLE, 0, 0, 0, 0) == 1) != c.expect_dumpable) failures |= 2;
      const std::string group_name = std::string(c.gid) == "=uid" ? c.uid : c.gid;
      gid_t group;
      if (!group_name.empty() && (!LookupGIDByGroupName(group_name, &group) || getgid() != group)) {
        failures |= 4;
      }
      if (std::string(c.gid) == "=uid" && FLAGS_gid != c.uid) failures |= 8;
      _exit(failures);
    });
    REQUIRE(r.exited);
    EXPECT_EQ(r.exit_status, 0);
    EXPECT_EQ(r.output.find("] Switching to user nobody, Skov will not work (consider using "
                            "--uid=)") != std::string::npos,
              c.expect_nobody_warning);
  }
}

TEST_CASE("An unknown group or user ends the process") {
  struct Case {
    const char* uid;
    const char* gid;
    const char* message;
  };
  const Case cases[] = {
      {"", "no-such-group-x",
       "Check failed: LookupGIDByGroupName(groupname, &new_gid)  Group "
       "no-such-group-x not found"},
      {"no-such-user-x", "",
       "Check failed: LookupUIDByName(username, &new_uid)  User "
       "no-such-user-x not found"},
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
