// Control-group helpers for the version-1 hierarchies: find the directory of the process's own
// container for a controller, read and write its control files, create sub-groups and move
// threads into them. A unified (version-2) hierarchy is never matched.
//
// The container is the group named after the job: the last component of the process's "job"
// (or "name=job") group path. A controller's directory is its mount point followed by the
// process's group path of that controller, cut after the component equal to the container name,
// so a process in a sub-group below its job still finds the job's own directory.
//
// Header-only, so that low layers (the thread library) can use it without linking the subsystem
// that holds it. The /proc files are read through the process runtime's readers (under the
// procfs_prefix flag). A root set with SetCgroupRootForTesting stands for every controller's
// directory instead.
//
// Errors: every fallible function returns false and records an errno value and a text in a
// caller-owned ContainerError; callers print strerror(code), ": " and the message.
//
// Thread safety: any thread may call any function. Resolved directories are kept in `pathmap`,
// keyed by controller (and sub-path), which only grows and is never invalidated, even when the
// process moves to another group later; `lock` guards it and is held across the /proc reads of a
// lookup. Allocates and makes system calls: not for signal handlers.
#ifndef TESK_UTILS_CONTAINER_H_
#define TESK_UTILS_CONTAINER_H_

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/proc_maps.h"
#include "core/base/internal/raw_logging.h"
#include "core/base/internal/strerror.h"
#include "core/strings/numbers.h"
#include "core/strings/str_split.h"
#include "core/synchronization/mutex.h"

namespace tesk {
namespace utils {

// The controllers the functions accept; the value indexes the controller names.
enum ResourceType : int {
  kResourceTypeJob = 0,
  kResourceTypeIo = 1,
  kResourceTypeCpu = 2,
  kResourceTypeCpuacct = 3,
  kResourceTypeMemory = 4,
  kResourceTypeNet = 5,
};

// Out-parameter of the fallible functions. A failure overwrites `code` and appends its text to
// `message` (after ": " when `message` already holds text).
struct ContainerError {
  int code = 0;  // errno value; 0 while nothing failed
  std::string message;
};

// Resolved container directories by lookup key, and their guard.
inline core::Mutex lock;
inline std::map<std::string, std::string>* pathmap = nullptr;  // guarded by lock; never freed

namespace container_internal {

inline constexpr std::string_view kControllerNames[] = {"job", "io", "cpu", "cpuacct", "memory",
                                                        "net"};
inline constexpr size_t kMaxCgroupFileBytes = 10240;
inline constexpr size_t kMountsLineBytes = 4096;
inline constexpr size_t kReadChunkBytes = 1024;
inline constexpr char kCgroupFile[] = "/proc/self/cgroup";
inline constexpr char kMountsFile[] = "/proc/mounts";

inline core::Mutex root_mu;
inline std::string* testing_root = nullptr;  // guarded by root_mu; null or empty: none

// The testing root, or none.
inline std::optional<std::string> TestingRoot() {
  core::MutexLock l(&root_mu);
  if (testing_root == nullptr || testing_root->empty()) return std::nullopt;
  return *testing_root;
}

inline std::string_view ControllerName(ResourceType type) {
  if (type < kResourceTypeJob || type > kResourceTypeNet) {
    RAW_LOG(FATAL, "Illegal resource type %d", static_cast<int>(type));
  }
  return kControllerNames[type];
}

inline bool SetError(ContainerError* error, int code, std::string_view text) {
  error->code = code;
  if (!error->message.empty()) error->message += ": ";
  error->message += text;
  return false;
}

// The one writer of control files: one write of the whole text, neither short nor interrupted
// writes retried. Groups under a testing root are plain directories without the control files a
// control-group file system provides, so there a missing file is created.
inline bool WriteControlFile(const std::string& path, const std::string& text,
                             ContainerError* error) {
  const int create = TestingRoot().has_value() ? O_CREAT : 0;
  const int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC | create, 0644);
  if (fd < 0) {
    const int err = errno;
    return SetError(error, err, path);
  }
  const ssize_t written = write(fd, text.data(), text.size());
  const int err = errno;
  close(fd);
  if (written < 0) return SetError(error, err, path);
  if (static_cast<size_t>(written) < text.size()) {
    return SetError(error, EINVAL, path + ": Could not write the full value");
  }
  return true;
}

}  // namespace container_internal

// Makes the directory `root` stand for the process's container of every controller ("" restores
// the lookup through /proc). For tests.
inline void SetCgroupRootForTesting(std::string root) {
  namespace ci = container_internal;
  core::MutexLock l(&ci::root_mu);
  if (ci::testing_root == nullptr) ci::testing_root = new std::string;
  *ci::testing_root = std::move(root);
}

// The group path of `controller` from /proc/self/cgroup ("id:controllers:path" lines). The
// search stops at the first line of fewer than three fields.
inline bool ParseCgroupFromProc(const std::string& controller, std::string* path) {
  std::string text;
  if (ReadProcFileToString(container_internal::kCgroupFile, 0,
                           container_internal::kMaxCgroupFileBytes, &text) <= 0) {
    return false;
  }
  for (std::string_view line : core::StrSplit(text, '\n', core::SkipEmpty())) {
    const std::vector<std::string_view> fields = core::StrSplit(line, ':');
    if (fields.size() < 3) return false;
    for (std::string_view item : core::StrSplit(fields[1], ',', core::SkipEmpty())) {
      if (item == controller) {
        path->assign(fields[2]);
        return true;
      }
    }
  }
  return false;
}

// The container's name: the last component of the "job" (else "name=job") group path, without
// one trailing line feed; none when neither is found or the path has no "/".
inline std::optional<std::string> TryGetContainerNameFromProc() {
  std::string path;
  if (!ParseCgroupFromProc("job", &path) && !ParseCgroupFromProc("name=job", &path)) {
    return std::nullopt;
  }
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return std::nullopt;
  std::string name = path.substr(slash + 1);
  if (!name.empty() && name.back() == '\n') name.pop_back();
  return name;
}

// The same name in a new string the caller deletes, or null.
inline std::string* GetContainerNameFromProc() {
  std::optional<std::string> name = TryGetContainerNameFromProc();
  return name.has_value() ? new std::string(std::move(*name)) : nullptr;
}

// Where `controller`'s hierarchy is mounted, from the "cgroup" lines of /proc/mounts (the mount
// point as written there).
inline bool GetSubsystemMountPoint(const std::string& controller, std::string* mount_point) {
  FILE* mounts = OpenProcFile(container_internal::kMountsFile, 0);
  if (mounts == nullptr) {
    const int err = errno;
    RAW_LOG(ERROR, "Couldn't open /proc/mounts: %s", core::base_internal::StrError(err).c_str());
    return false;
  }
  char line[container_internal::kMountsLineBytes];
  while (fgets(line, sizeof line, mounts) != nullptr) {
    const std::vector<std::string_view> fields =
        core::StrSplit(std::string_view(line), ' ', core::SkipEmpty());
    if (fields.size() < 4) {
      RAW_LOG(ERROR, "Bad mounts line %s", line);
      continue;
    }
    if (fields[2] != "cgroup") continue;
    for (std::string_view option : core::StrSplit(fields[3], ',', core::SkipEmpty())) {
      if (option == controller) {
        mount_point->assign(fields[1]);
        fclose(mounts);
        return true;
      }
    }
  }
  if (ferror(mounts)) RAW_LOG(ERROR, "Experienced an ferror while reading /proc/mounts.");
  fclose(mounts);
  return false;
}

namespace container_internal {

inline bool GetContainerPath(const std::string& controller, const std::string& sub_path,
                             std::string* path, ContainerError* error) {
  const std::optional<std::string> name = TryGetContainerNameFromProc();
  if (!name.has_value()) return SetError(error, EOPNOTSUPP, "Container not supported");
  const std::string key = sub_path.empty() ? controller : controller + "/" + sub_path;
  core::MutexLock l(&lock);
  if (pathmap != nullptr) {
    const auto it = pathmap->find(key);
    if (it != pathmap->end()) {
      *path = it->second;
      return true;
    }
  }
  std::string group;
  if (!ParseCgroupFromProc(controller, &group)) {
    return SetError(error, EOPNOTSUPP, "Couldn't find cgroup for subsystem: " + controller);
  }
  std::string result;
  if (!GetSubsystemMountPoint(controller, &result)) {
    return SetError(error, EOPNOTSUPP, "Couldn't find mount for subsystem: " + controller);
  }
  if (!sub_path.empty()) result += "/" + sub_path;
  for (std::string_view component : core::StrSplit(group, '/', core::SkipEmpty())) {
    result += '/';
    result += component;
    if (component == *name) break;
  }
  RAW_LOG(INFO, "Found path %s for subsystem %s", result.c_str(), controller.c_str());
  if (pathmap == nullptr) pathmap = new std::map<std::string, std::string>;
  (*pathmap)[key] = result;
  *path = std::move(result);
  return true;
}

}  // namespace container_internal

// The directory of the process's container for controller `type` (below `sub_path` of the mount
// point when not empty), without a trailing "/".
inline bool GetBaseContainerPathForResource(ResourceType type, const std::string& sub_path,
                                            std::string* path, ContainerError* error) {
  const std::string controller(container_internal::ControllerName(type));
  if (std::optional<std::string> root = container_internal::TestingRoot()) {
    *path = sub_path.empty() ? *root : *root + "/" + sub_path;
    return true;
  }
  return container_internal::GetContainerPath(controller, sub_path, path, error);
}

// dir + controller name + "." + param; `dir` is expected to end with "/".
inline std::string GetFullPathForParam(const std::string& dir, ResourceType type,
                                       const std::string& param) {
  std::string path = dir;
  path += container_internal::ControllerName(type);
  path += '.';
  path += param;
  return path;
}

// The whole text of a control file, its trailing line feed included.
inline bool GetContainerParam(ResourceType type, const std::string& dir, const std::string& param,
                              std::string* value, ContainerError* error) {
  const std::string path = GetFullPathForParam(dir, type, param);
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    const int err = errno;
    return container_internal::SetError(error, err, path);
  }
  value->clear();
  char chunk[container_internal::kReadChunkBytes];
  for (;;) {
    const ssize_t n = read(fd, chunk, sizeof chunk);
    if (n == 0) break;
    if (n < 0) {
      const int err = errno;
      close(fd);
      return container_internal::SetError(error, err, path);
    }
    value->append(chunk, static_cast<size_t>(n));
  }
  close(fd);
  return true;
}

// The same file read as a base-10 signed 64-bit number (white space around it ignored).
inline bool GetContainerParam(ResourceType type, const std::string& dir, const std::string& param,
                              int64_t* value, ContainerError* error) {
  std::string text;
  if (!GetContainerParam(type, dir, param, &text, error)) return false;
  int64_t number;
  if (!core::numbers_internal::safe_strto64_base(text, &number, 10)) {
    return container_internal::SetError(error, EINVAL,
                                        dir + "/" + param + ": Invalid value " + text);
  }
  *value = number;
  return true;
}

// Writes the decimal value and a line feed into the control file named by dir, type and param.
inline bool SetContainerParam(ResourceType type, const std::string& dir, const std::string& param,
                              int64_t value, ContainerError* error) {
  return container_internal::WriteControlFile(GetFullPathForParam(dir, type, param),
                                              std::to_string(value) + "\n", error);
}

// Whether the container directory is there (readable).
inline bool ContainerExists(const std::string& path) { return access(path.c_str(), R_OK) == 0; }

// Creates the container directory (mode 0755); one already there is a failure (EEXIST).
inline bool CreateContainer(const std::string& path, ContainerError* error) {
  if (mkdir(path.c_str(), 0755) != 0) {
    const int err = errno;
    return container_internal::SetError(error, err, path + ": mkdir");
  }
  return true;
}

// Moves kernel thread `tid` into the container `dir` (its "tasks" file; `dir` ends with "/").
inline bool MoveThreadToContainer(const std::string& dir, int tid, ContainerError* error) {
  return container_internal::WriteControlFile(dir + "tasks", std::to_string(tid) + "\n", error);
}

}  // namespace utils
}  // namespace tesk

#endif  // TESK_UTILS_CONTAINER_H_
