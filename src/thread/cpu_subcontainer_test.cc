#include "thread/cpu_subcontainer.h"

#include <dirent.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <fstream>
#include <set>
#include <string>

#include "core/flags/flag.h"
#include "tesk/utils/container.h"
#include "testing/test.h"

namespace {

std::set<std::string> Entries(const std::string& dir) {
  std::set<std::string> names;
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return names;
  while (dirent* e = readdir(d)) {
    const std::string name = e->d_name;
    if (name != "." && name != "..") names.insert(name);
  }
  closedir(d);
  return names;
}

std::string ReadFirstLine(const std::string& path) {
  std::ifstream in(path);
  std::string s;
  std::getline(in, s);
  return s;
}

// Every case runs under one temporary cgroup root: the base path is found once per process.
TEST_CASE("CpuSubContainer::Create makes groups with the policy's shares under the base") {
  char dir[] = "/tmp/cgroup_rootXXXXXX";
  const std::string root = mkdtemp(dir);
  tesk::utils::SetCgroupRootForTesting(root);

  // Off: nothing is touched.
  EXPECT(thread::CpuSubContainer::Create(thread::Options(), "pool") == nullptr);
  EXPECT(Entries(root).empty());

  core::SetFlag(&FLAGS_use_thread_subcontainers, true);
  struct Case {
    thread::SchedPolicy policy;
    const char* name;
    const char* want_path;  // relative to the root; null when none is made
    const char* want_shares;
  };
  const Case cases[] = {
      {thread::kNormal, "pool", "/pool/", "1024"},
      {thread::kNormal, "pool", "/pool_0/", "1024"},
      {thread::kUrgent, "pool", "/pool_1/", "1024"},
      {thread::kBestEffort, "batch", "/batch/", "16"},
      {thread::kNormal, "..", nullptr, nullptr},
      {thread::kNormal, "a/b", nullptr, nullptr},
      {thread::kNormal, "9lives", nullptr, nullptr},
      {thread::kNormal, "", nullptr, nullptr},
      {thread::kRealtime, "rt", nullptr, nullptr},
  };
  for (const Case& c : cases) {
    CAPTURE(c.name);
    const std::set<std::string> before = Entries(root);
    thread::CpuSubContainer* sub =
        thread::CpuSubContainer::Create(thread::Options().set_policy(c.policy), c.name);
    if (c.want_path == nullptr) {
      EXPECT(sub == nullptr);
      EXPECT(Entries(root) == before);
      continue;
    }
    REQUIRE(sub != nullptr);
    EXPECT_EQ(sub->path(), root + c.want_path);
    EXPECT_EQ(ReadFirstLine(sub->path() + "cpu.shares"), c.want_shares);
    delete sub;
  }

  // A name whose every candidate is taken gets none after ten tries.
  for (int i = 2; i < 11; ++i) mkdir((root + "/full_" + std::to_string(i)).c_str(), 0755);
  mkdir((root + "/full").c_str(), 0755);
  EXPECT(thread::CpuSubContainer::Create(thread::Options(), "full") == nullptr);
  core::SetFlag(&FLAGS_use_thread_subcontainers, false);
  EXPECT_EQ(system(("rm -rf " + root).c_str()), 0);
}

TEST_CASE("GetBaseContainerPathForResource answers an existing directory or an error") {
  tesk::utils::SetCgroupRootForTesting("");
  std::string path;
  tesk::utils::ContainerError error;
  if (tesk::utils::GetBaseContainerPathForResource(tesk::utils::kResourceTypeCpu, "", &path,
                                                   &error)) {
    EXPECT(tesk::utils::ContainerExists(path));
    EXPECT((path.back() != '/' || path == "/"));
  } else {
    EXPECT(!error.message.empty());
  }
}

}  // namespace
