// The control-group helpers over fake /proc texts (through procfs_prefix) and control files in a
// temporary directory, and over this machine's own hierarchies. The resolved paths are cached per
// process, so every lookup case runs in a forked child.
#include "tesk/utils/container.h"

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "core/base/internal/sysinfo.h"
#include "testing/child_process.h"
#include "testing/files.h"
#include "testing/test.h"

namespace tesk {
namespace utils {
namespace {

// Drives the control-group helpers in two ways: with made-up /proc texts and control files under a
// temporary directory, and with the real hierarchies of this machine. In the first way TempDir
// plants the texts, procfs_prefix points the code at them, and Lookup turns a base-directory
// result into one string to compare. Lookups that may fill the process-wide cache run in a forked
// child and report through standard error, which the parent reads back. In the second way
// ReferenceLookup parses /proc independently and supplies the expected group and mount.
class TempDir {
 public:
  TempDir() {
    // mkdtemp replaces the six X characters in place, so the template must be a writable array and
    // not a pointer to a literal.
    char dir[] = "/tmp/container_testXXXXXX";
    path_ = mkdtemp(dir);
  }
  ~TempDir() {
    if (system(("rm -rf " + path_).c_str()) != 0) MESSAGE("could not remove " << path_);
  }
  const std::string& path() const { return path_; }

  // Writes `text` at path() + name, making the directories on the way.
  void Write(const std::string& name, const std::string& text) const {
    // The scan starts at 1 to pass over the leading slash. "/proc/self/cgroup" makes "/proc" and
    // then "/proc/self"; "/tasks" makes nothing. The result of mkdir is ignored because a
    // directory left by an earlier Write is fine.
    for (size_t pos = 1; (pos = name.find('/', pos)) != std::string::npos; ++pos) {
      mkdir((path_ + name.substr(0, pos)).c_str(), 0755);
    }
    // The temporary stream truncates an existing file and closes at the end of the statement, so a
    // lookup that follows reads the new text in full.
    std::ofstream(path_ + name) << text;
  }

 private:
  std::string path_;
};

using testing::ReadFile;

// "path=<dir>" or "error=<code>:<message>" for one base-directory lookup.
std::string Lookup(ResourceType type, const std::string& sub_path) {
  std::string path;
  ContainerError error;
  if (GetBaseContainerPathForResource(type, sub_path, &path, &error)) return "path=" + path;
  return "error=" + std::to_string(error.code) + ":" + error.message;
}

// The second field is the mount point and the fourth holds the controllers among the other
// options. There is no cpuacct mount here, so rows that need one bring their own text.
constexpr char kCpuMounts[] =
    "proc /proc proc rw 0 0\n"
    "cgroup /m/cpu cgroup rw,nosuid,cpu 0 0\n"
    "cgroup /m/mem cgroup rw,memory 0 0\n";

TEST_CASE("GetBaseContainerPathForResource over /proc texts (one child per case)") {
  struct Case {
    const char* name;
    const char* cgroup;
    const char* mounts;
    ResourceType type;
    const char* sub_path;
    const char* want;
    // After the first lookup the texts become these and the lookup runs again (null: once).
    const char* cgroup_after = nullptr;
    // Must be set whenever cgroup_after is: the child tests only cgroup_after before it writes
    // both texts. The same goes for want_after, since a second lookup prints a second result.
    const char* mounts_after = nullptr;
    const char* want_after = nullptr;
  };
  // A found path is mount point, sub-path, then group, with the group cut after the job's name.
  // For "/a/job7/sub/t1" the job line gives the name job7, so the group shrinks to "/a/job7" and
  // the result is "/m/cpu/a/job7". With sub-path "s/u" it is "/m/cpu/s/u/a/job7". A group that
  // lacks the name is kept, less its trailing slash.
  const Case cases[] = {
      {"unified line only", "0::/user.slice\n", kCpuMounts, kResourceTypeCpu, "",
       "error=95:Container not supported"},
      {"job path without a slash", "5:job:job7\n3:cpu:/a/job7\n", kCpuMounts, kResourceTypeCpu,
       "", "error=95:Container not supported"},
      {"a short line ends the search", "5:job:/a/job7\n4:broken\n3:cpu:/a/job7\n", kCpuMounts,
       kResourceTypeCpu, "", "error=95:Couldn't find cgroup for subsystem: cpu"},
      {"job below the cpu group", "5:job:/a/job7\n3:cpu:/a/job7/sub/t1\n", kCpuMounts,
       kResourceTypeCpu, "", "path=/m/cpu/a/job7"},
      {"named job hierarchy", "5:name=job:/a/job7\n3:memory:/a/job7\n", kCpuMounts,
       kResourceTypeMemory, "", "path=/m/mem/a/job7"},
      {"group without the job's name", "5:job:/a/job7\n3:cpu:/x/y/\n", kCpuMounts,
       kResourceTypeCpu, "", "path=/m/cpu/x/y"},
      {"sub-path", "5:job:/a/job7\n3:cpu:/a/job7/t\n", kCpuMounts, kResourceTypeCpu, "s/u",
       "path=/m/cpu/s/u/a/job7"},
      {"cpu,cpuacct found as cpu", "5:job:/a/job7\n3:cpu,cpuacct:/a/job7\n",
       "cgroup /m/cc cgroup rw,cpu,cpuacct 0 0\n", kResourceTypeCpu, "", "path=/m/cc/a/job7"},
      {"cpu,cpuacct found as cpuacct", "5:job:/a/job7\n3:cpu,cpuacct:/a/job7\n",
       "cgroup /m/cc cgroup rw,cpu,cpuacct 0 0\n", kResourceTypeCpuacct, "", "path=/m/cc/a/job7"},
      {"a prefix of an item is no match", "5:job:/a/job7\n3:cpuacct:/a/job7\n", kCpuMounts,
       kResourceTypeCpu, "", "error=95:Couldn't find cgroup for subsystem: cpu"},
      {"a cgroup2 mount is ignored", "5:job:/a/job7\n3:cpu:/a/job7\n",
       "cgroup2 /m/u cgroup2 rw,cpu 0 0\n", kResourceTypeCpu, "",
       "error=95:Couldn't find mount for subsystem: cpu"},
      {"a short mounts line is skipped", "5:job:/a/job7\n3:cpu:/a/job7\n",
       "short line\ncgroup /m/cpu cgroup rw,cpu 0 0\n", kResourceTypeCpu, "", "path=/m/cpu/a/job7"},
      {"the cache after a move", "5:job:/a/job7\n3:cpu:/a/job7/t1\n", kCpuMounts,
       kResourceTypeCpu, "", "path=/m/cpu/a/job7", "5:job:/b/job9\n3:cpu:/b/job9\n",
       "cgroup /n/cpu cgroup rw,cpu 0 0\n", "path=/m/cpu/a/job7"},
      {"the cache needs a container name", "5:job:/a/job7\n3:cpu:/a/job7\n", kCpuMounts,
       kResourceTypeCpu, "", "path=/m/cpu/a/job7", "0::/\n", kCpuMounts,
       "error=95:Container not supported"},
      {"a failed lookup is not cached", "5:job:/a/job7\n", kCpuMounts, kResourceTypeCpu, "",
       "error=95:Couldn't find cgroup for subsystem: cpu", "5:job:/a/job7\n3:cpu:/a/job7\n",
       kCpuMounts, "path=/m/cpu/a/job7"},
  };
  for (const Case& c : cases) {
    const std::string name = c.name;
    CAPTURE(name);
    TempDir dir;
    dir.Write("/proc/self/cgroup", c.cgroup);
    dir.Write("/proc/mounts", c.mounts);
    // The child leaves through _exit, so its copy of `dir` is not destroyed and the directory
    // lasts until the parent has finished the row. The flag and the cache it fills end with the
    // child.
    const testing::ChildResult result = testing::RunInChild([&] {
      core::SetFlag(&FLAGS_procfs_prefix, dir.path());
      fprintf(stderr, "result: %s\n", Lookup(c.type, c.sub_path).c_str());
      // The second lookup must share the child with the first, or there would be no cache to
      // observe. The rows show that a cached path outlives changed texts, that a container name is
      // still needed to get it, and that a failure leaves nothing behind.
      if (c.cgroup_after == nullptr) return;
      dir.Write("/proc/self/cgroup", c.cgroup_after);
      dir.Write("/proc/mounts", c.mounts_after);
      fprintf(stderr, "result: %s\n", Lookup(c.type, c.sub_path).c_str());
    });
    CAPTURE(result.output);
    REQUIRE(result.exited);
    std::vector<std::string> results;
    std::istringstream lines(result.output);
    for (std::string line; std::getline(lines, line);) {
      // The helpers log to standard error too, so only lines with the marker count; 8 is the
      // length of "result: ".
      if (line.rfind("result: ", 0) == 0) results.push_back(line.substr(8));
    }
    std::vector<std::string> want = {c.want};
    if (c.want_after != nullptr) want.push_back(c.want_after);
    // Comparing whole vectors also checks the number of lookups that reported, so a child that
    // stopped after the first one fails the row.
    EXPECT(results == want);
    const bool found = std::string(c.want).rfind("path=", 0) == 0;
    // Dropping five characters leaves the bare path of a "path=" row, which must appear in the
    // log. An "error=95:..." row leaves "=95:...", which must not follow "Found path".
    EXPECT_EQ(result.output.find("] Found path " + std::string(c.want).substr(5)) !=
                  std::string::npos,
              found);
    if (std::string(c.mounts).rfind("short", 0) == 0) {
      EXPECT_NE(result.output.find("] Bad mounts line short line\n"), std::string::npos);
    }
  }
}

TEST_CASE("ParseCgroupFromProc and TryGetContainerNameFromProc read the first matching line") {
  struct Case {
    const char* cgroup;
    const char* controller;
    const char* want_path;  // null: not found
    const char* want_name;  // null: none
  };
  // The name is what follows the last slash, so "/a/job7/" gives a name that is present but empty.
  // A further colon ends the path: "/a/j:x" is read as "/a/j". Blank lines are passed over, empty
  // items in a controller list do no harm, and an empty controller does not match the empty list
  // of "0::/".
  const Case cases[] = {
      {"5:job:/a/job7\n", "job", "/a/job7", "job7"},
      {"5:job:/a/job7/\n", "job", "/a/job7/", ""},
      {"6:name=job:/a/j:x\n", "name=job", "/a/j", "j"},
      {"\n\n3:cpu:/c\n5:job:/a/b\n", "cpu", "/c", "b"},
      {"3:cpu:/c\n0::/\n", "", nullptr, nullptr},
      {"", "cpu", nullptr, nullptr},
      {"3:,,cpu,:/c\n", "cpu", "/c", nullptr},
  };
  for (const Case& c : cases) {
    const std::string cgroup = c.cgroup;
    CAPTURE(cgroup);
    TempDir dir;
    dir.Write("/proc/self/cgroup", c.cgroup);
    core::SetFlag(&FLAGS_procfs_prefix, dir.path());
    // A marker value shows that a failed parse leaves the output string alone.
    std::string path = "untouched";
    const bool found = ParseCgroupFromProc(c.controller, &path);
    const std::optional<std::string> name = TryGetContainerNameFromProc();
    // The caller owns the returned string, and null stands for no name; the unique_ptr frees it.
    std::unique_ptr<std::string> owned(GetContainerNameFromProc());
    // This case runs in the test process itself, so the prefix is dropped before the checks and
    // later cases do not look in a removed directory.
    core::SetFlag(&FLAGS_procfs_prefix, std::string());
    EXPECT_EQ(found, c.want_path != nullptr);
    EXPECT_EQ(path, c.want_path != nullptr ? c.want_path : "untouched");
    EXPECT_EQ(name.has_value(), c.want_name != nullptr);
    EXPECT_EQ(owned != nullptr, c.want_name != nullptr);
    if (c.want_name != nullptr && name.has_value() && owned != nullptr) {
      EXPECT_EQ(*name, c.want_name);
      EXPECT_EQ(*owned, c.want_name);
    }
  }
}

TEST_CASE("control files: reads, writes, creation and the error record") {
  TempDir dir;
  // The trailing slash is needed because the helpers append "memory.usage_in_bytes" and the like
  // directly to the directory.
  const std::string d = dir.path() + "/";
  dir.Write("/memory.usage_in_bytes", "1234\n");
  dir.Write("/memory.limit_in_bytes", "max\n");
  dir.Write("/cpu.shares", "");
  dir.Write("/tasks", "");

  std::string text;
  int64_t number = 0;
  ContainerError error;
  // The string overload returns the file as it stands, newline included, while the integer
  // overload accepts "1234\n" as 1234.
  REQUIRE(GetContainerParam(kResourceTypeMemory, d, "usage_in_bytes", &text, &error));
  EXPECT_EQ(text, "1234\n");
  REQUIRE(GetContainerParam(kResourceTypeMemory, d, "usage_in_bytes", &number, &error));
  EXPECT_EQ(number, 1234);
  EXPECT_EQ(error.code, 0);

  EXPECT_FALSE(GetContainerParam(kResourceTypeMemory, d, "limit_in_bytes", &number, &error));
  EXPECT_EQ(error.code, EINVAL);
  EXPECT_EQ(error.message, d + "/limit_in_bytes: Invalid value max\n");
  // A value that does not parse leaves the previous number in place.
  EXPECT_EQ(number, 1234);

  // A second failure appends its text and takes over the code.
  EXPECT_FALSE(GetContainerParam(kResourceTypeMemory, d, "missing", &text, &error));
  EXPECT_EQ(error.code, ENOENT);
  EXPECT_EQ(error.message, d + "/limit_in_bytes: Invalid value max\n: " + d + "memory.missing");

  // No separator is added after a directory without "/".
  EXPECT_EQ(GetFullPathForParam("/x/y", kResourceTypeMemory, "stat"), "/x/ymemory.stat");

  // Errors accumulate in the record, so it is replaced before a part that expects code 0 or an
  // exact message.
  error = ContainerError();
  EXPECT(SetContainerParam(kResourceTypeCpu, d, "shares", -512, &error));
  EXPECT_EQ(ReadFile(d + "cpu.shares"), "-512\n");
  EXPECT(MoveThreadToContainer(d, 4321, &error));
  EXPECT_EQ(ReadFile(d + "tasks"), "4321\n");
  EXPECT_EQ(error.code, 0);

  // Control files are never created.
  EXPECT_FALSE(SetContainerParam(kResourceTypeCpu, d, "quota", 1, &error));
  EXPECT_EQ(error.code, ENOENT);
  EXPECT_EQ(error.message, d + "cpu.quota");
  EXPECT_FALSE(ContainerExists(d + "cpu.quota"));

  EXPECT(ContainerExists(d));
  EXPECT_FALSE(ContainerExists(d + "sub/"));
  error = ContainerError();
  // The first call makes the directory; the repeat must fail with EEXIST and not pass as already
  // done.
  EXPECT(CreateContainer(d + "sub/", &error));
  EXPECT(ContainerExists(d + "sub/"));
  EXPECT_FALSE(CreateContainer(d + "sub/", &error));
  EXPECT_EQ(error.code, EEXIST);
  EXPECT_EQ(error.message, d + "sub/: mkdir");
}

TEST_CASE("a short write of a control file fails with EINVAL (child under RLIMIT_FSIZE)") {
  TempDir dir;
  const std::string d = dir.path() + "/";
  dir.Write("/cpu.shares", "");
  const testing::ChildResult result = testing::RunInChild([&] {
    // Ignoring the signal makes a write that starts at the limit fail with an error instead of
    // killing the child.
    signal(SIGXFSZ, SIG_IGN);
    // The value is written as "1234\n", five bytes, of which two fit, so write returns a short
    // count and "12" stays in the file. The limit applies to regular files and not to the pipe, so
    // the longer report below still gets out. Lowering it in a child spares the test process.
    const rlimit limit = {2, 2};
    setrlimit(RLIMIT_FSIZE, &limit);
    ContainerError error;
    const bool ok = SetContainerParam(kResourceTypeCpu, d, "shares", 1234, &error);
    fprintf(stderr, "ok=%d code=%d message=%s\n", ok, error.code, error.message.c_str());
  });
  CAPTURE(result.output);
  EXPECT(result.exited);
  EXPECT_EQ(result.output,
            "ok=0 code=22 message=" + d + "cpu.shares: Could not write the full value\n");
  EXPECT_EQ(ReadFile(d + "cpu.shares"), "12");
}

TEST_CASE("a resource type outside 0 to 5 ends the process (child)") {
  const testing::ChildResult result = testing::RunInChild([] {
    std::string path;
    ContainerError error;
    GetBaseContainerPathForResource(static_cast<ResourceType>(6), "", &path, &error);
  });
  EXPECT(result.Aborted());
  EXPECT_NE(result.output.find("Illegal resource type 6"), std::string::npos);
}

// The process's group path and mount point of `controller` as this test reads /proc itself.
bool ReferenceLookup(const std::string& controller, std::string* group, std::string* mount) {
  // The result is true only when both a group and a mount were found; `group` may already be set
  // when it is false.
  bool have_group = false;
  std::ifstream cgroup("/proc/self/cgroup");
  for (std::string line; std::getline(cgroup, line);) {
    const size_t a = line.find(':');
    const size_t b = line.find(':', a + 1);
    // Commas around both the list and the name make the match cover whole items. For
    // "4:cpu,cpuacct:/g" the colons are at 1 and 13, the list becomes ",cpu,cpuacct,", and "cpu"
    // matches by its own item, not as the start of "cpuacct".
    std::string list = "," + line.substr(a + 1, b - a - 1) + ",";
    if (list.find("," + controller + ",") != std::string::npos) {
      *group = line.substr(b + 1);
      have_group = true;
      break;
    }
  }
  std::ifstream mounts("/proc/mounts");
  for (std::string line; std::getline(mounts, line);) {
    std::istringstream fields(line);
    std::string device, point, type, options;
    fields >> device >> point >> type >> options;
    // The exact type comparison leaves out cgroup2 mounts, as the helpers are expected to do.
    if (type == "cgroup" &&
        ("," + options + ",").find("," + controller + ",") != std::string::npos) {
      *mount = point;
      return have_group;
    }
  }
  return false;
}

TEST_CASE("this machine: the memory controller's group and mount match /proc") {
  std::string want_group, want_mount;
  const bool present = ReferenceLookup("memory", &want_group, &want_mount);
  std::string group, mount;
  const bool found =
      ParseCgroupFromProc("memory", &group) && GetSubsystemMountPoint("memory", &mount);
  // A machine without this hierarchy passes too, as long as both readings agree that it is absent.
  EXPECT_EQ(found, present);
  if (present) {
    EXPECT_EQ(group, want_group);
    EXPECT_EQ(mount, want_mount);
  }
  if (!TryGetContainerNameFromProc().has_value()) {
    EXPECT_EQ(Lookup(kResourceTypeMemory, ""), "error=95:Container not supported");
  }
}

TEST_CASE("this machine as root: a cpu sub-group gets shares and a thread, then goes (child)") {
  std::string group, mount;
  if (geteuid() != 0 || !ReferenceLookup("cpu", &group, &mount) ||
      access((mount + group).c_str(), W_OK) != 0) {
    MESSAGE("no writable cpu hierarchy: skipped");
    return;
  }
  std::string base = mount + group;
  // The root group "/" already ends in a slash; other groups need one before the new name.
  if (base.back() != '/') base += '/';
  // The process id keeps simultaneous runs from choosing the same group.
  const std::string dir = base + "container_test_" + std::to_string(getpid()) + "/";
  ContainerError error;
  REQUIRE(CreateContainer(dir, &error));
  EXPECT(ContainerExists(dir));
  EXPECT(SetContainerParam(kResourceTypeCpu, dir, "shares", 512, &error));
  int64_t shares = 0;
  EXPECT(GetContainerParam(kResourceTypeCpu, dir, "shares", &shares, &error));
  EXPECT_EQ(shares, 512);
  // Only a child is moved, because a group that still holds a process cannot be removed. Once the
  // child has been reaped the group is empty and rmdir can succeed.
  const testing::ChildResult result = testing::RunInChild([&] {
    ContainerError move_error;
    // Taken inside the child, so it is the child's own thread; the tasks file must then list that
    // id and no other.
    const int tid = core::base_internal::GetTID();
    const bool moved = MoveThreadToContainer(dir, tid, &move_error);
    const std::string tasks = ReadFile(dir + "tasks");
    fprintf(stderr, "moved=%d listed=%d\n", moved, tasks == std::to_string(tid) + "\n");
  });
  CAPTURE(result.output);
  EXPECT_EQ(result.output, "moved=1 listed=1\n");
  EXPECT_EQ(error.code, 0);
  // Plain rmdir is the way to remove a control group: the kernel provides its control files, and
  // they cannot be deleted one by one.
  EXPECT_EQ(rmdir(dir.c_str()), 0);
  EXPECT_FALSE(ContainerExists(dir));
}

}  // namespace
}  // namespace utils
}  // namespace tesk
