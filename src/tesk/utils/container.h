// Control-group helpers: find the process's own group of a controller, create groups below it,
// write controller parameters and move threads into a group.
//
// Header-only, so that low layers (the thread library) can use them without linking this
// subsystem. The base lookup reads "/proc/self/cgroup" and "/proc/self/mountinfo"; a cgroup root
// set with SetCgroupRootForTesting replaces both, so tests work in a temporary directory. All
// functions are thread-safe; they allocate and make system calls (no signal handlers).
#ifndef TESK_UTILS_CONTAINER_H_
#define TESK_UTILS_CONTAINER_H_

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace tesk {
namespace utils {

enum ResourceType : int {
  kResourceTypeCpuset = 0,
  kResourceTypeMemory = 1,
  kResourceTypeCpu = 2,
};

// Out-parameter of the container functions.
struct ContainerError {
  int error = 0;
  std::string message;
};

namespace container_internal {

inline std::mutex& RootMutex() {
  static std::mutex mu;
  return mu;
}
inline std::string& Root() {
  static std::string root;
  return root;
}

// The controller name in "/proc/self/cgroup" and the prefix of its parameter files.
inline std::string_view ControllerName(ResourceType type) {
  switch (type) {
    case kResourceTypeCpuset: return "cpuset";
    case kResourceTypeMemory: return "memory";
    case kResourceTypeCpu: return "cpu";
  }
  return {};
}

inline bool SetError(ContainerError* error, int err, std::string message) {
  if (error != nullptr) {
    error->error = err;
    error->message = std::move(message);
  }
  return false;
}

// True when the comma-separated `list` names `controller`.
inline bool ListHas(std::string_view list, std::string_view controller) {
  while (!list.empty()) {
    const size_t comma = list.find(',');
    if (list.substr(0, comma) == controller) return true;
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return false;
}

inline std::vector<std::string> Fields(const std::string& line, char sep) {
  std::vector<std::string> out;
  std::string field;
  std::istringstream in(line);
  while (std::getline(in, field, sep)) out.push_back(field);
  return out;
}

}  // namespace container_internal

// Makes the directory `root` stand for the process's own group of every controller ("" restores
// the lookup through /proc).
inline void SetCgroupRootForTesting(std::string root) {
  std::lock_guard<std::mutex> l(container_internal::RootMutex());
  container_internal::Root() = std::move(root);
}

// The directory of the process's own group for controller `type`, without a trailing "/".
inline bool GetBaseContainerPathForResource(ResourceType type, std::string* path,
                                            ContainerError* error) {
  namespace ci = container_internal;
  {
    std::lock_guard<std::mutex> l(ci::RootMutex());
    if (!ci::Root().empty()) {
      *path = ci::Root();
      return true;
    }
  }
  const std::string_view controller = ci::ControllerName(type);
  // "/proc/self/cgroup": "id:controllers:path"; a unified hierarchy has id 0 and no controllers.
  std::string group;
  bool unified = false;
  {
    std::ifstream in("/proc/self/cgroup");
    if (!in) return ci::SetError(error, errno, "cannot read /proc/self/cgroup");
    std::string line;
    while (std::getline(in, line)) {
      const size_t a = line.find(':');
      const size_t b = a == std::string::npos ? a : line.find(':', a + 1);
      if (b == std::string::npos) continue;
      const std::string_view controllers = std::string_view(line).substr(a + 1, b - a - 1);
      if (ci::ListHas(controllers, controller)) {
        group = line.substr(b + 1);
        unified = false;
        break;
      }
      if (controllers.empty() && line.compare(0, a, "0") == 0) {
        group = line.substr(b + 1);
        unified = true;
      }
    }
  }
  if (group.empty()) {
    return ci::SetError(error, ENOENT, "no group of controller " + std::string(controller));
  }
  // "/proc/self/mountinfo": field 4 (index 3) is the mounted root, field 5 the mount point; after
  // " - " come the file system type, the source and the super options.
  std::ifstream in("/proc/self/mountinfo");
  if (!in) return ci::SetError(error, errno, "cannot read /proc/self/mountinfo");
  std::string line;
  while (std::getline(in, line)) {
    const size_t dash = line.find(" - ");
    if (dash == std::string::npos) continue;
    const std::vector<std::string> head = ci::Fields(line.substr(0, dash), ' ');
    const std::vector<std::string> tail = ci::Fields(line.substr(dash + 3), ' ');
    if (head.size() < 5 || tail.size() < 3) continue;
    const bool match = unified ? tail[0] == "cgroup2"
                               : tail[0] == "cgroup" && ci::ListHas(tail[2], controller);
    if (!match) continue;
    std::string relative = group;
    const std::string& mounted_root = head[3];
    if (mounted_root != "/" && relative.compare(0, mounted_root.size(), mounted_root) == 0) {
      relative = relative.substr(mounted_root.size());
    }
    std::string out = head[4];
    if (relative != "/") out += relative;
    while (out.size() > 1 && out.back() == '/') out.pop_back();
    *path = out;
    return true;
  }
  return ci::SetError(error, ENOENT, "no mount of controller " + std::string(controller));
}

inline bool ContainerExists(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

inline bool CreateContainer(const std::string& path, ContainerError* error) {
  if (mkdir(path.c_str(), 0755) != 0) {
    const int err = errno;
    return container_internal::SetError(error, err, "cannot create " + path);
  }
  return true;
}

// Writes `value` into the parameter file "<controller>.<name>" of the group `path`.
inline bool SetContainerParam(ResourceType type, const std::string& path, std::string_view name,
                              int64_t value, ContainerError* error) {
  std::string file = path;
  if (file.empty() || file.back() != '/') file += '/';
  file += container_internal::ControllerName(type);
  file += '.';
  file += name;
  // Control-group file systems refuse to create files, so O_CREAT only matters in plain
  // directories (tests); a unified hierarchy has no "cpu.shares" and the open fails there.
  const int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) {
    const int err = errno;
    return container_internal::SetError(error, err, "cannot open " + file);
  }
  char buf[24];
  const int n = snprintf(buf, sizeof buf, "%lld", static_cast<long long>(value));
  const bool ok = write(fd, buf, static_cast<size_t>(n)) == n;
  const int err = errno;
  close(fd);
  if (!ok) return container_internal::SetError(error, err, "cannot write " + file);
  return true;
}

// Moves kernel thread `tid` into the group `path` (its "tasks" file).
inline bool MoveThreadToContainer(const std::string& path, pid_t tid, ContainerError* error) {
  std::string file = path;
  if (file.empty() || file.back() != '/') file += '/';
  file += "tasks";
  const int fd = open(file.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) {
    const int err = errno;
    return container_internal::SetError(error, err, "cannot open " + file);
  }
  char buf[24];
  const int n = snprintf(buf, sizeof buf, "%d", static_cast<int>(tid));
  const bool ok = write(fd, buf, static_cast<size_t>(n)) == n;
  const int err = errno;
  close(fd);
  if (!ok) return container_internal::SetError(error, err, "cannot write " + file);
  return true;
}

}  // namespace utils
}  // namespace tesk

#endif  // TESK_UTILS_CONTAINER_H_
