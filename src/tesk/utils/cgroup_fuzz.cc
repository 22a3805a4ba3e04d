// Fuzz target: the reader of the process's control groups (/proc/self/cgroup) in container.h, over
// a file the input writes into a temporary tree that the flag procfs_prefix points at.
//
// Input: one byte that picks the controller looked for (one of a few names, or the next field of
// the input), then the file's contents (after that field's NUL when the controller is read from
// the input). Checked against a reader of the header's rules, over at most the first 10240
// bytes of the file: lines "id:controllers:path" (version-1 lines list their controllers, the
// unified hierarchy's "0::path" lists none, so it never matches), empty lines skipped, the path
// the third ':'-separated field, the first matching line wins and a line of fewer than three
// fields ends the search; the container name the last "/" component of the "job" (else
// "name=job") path.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/proc_maps.h"
#include "core/flags/flag.h"
#include "core/log/check.h"
#include "core/strings/escaping.h"
#include "core/strings/str_split.h"
#include "tesk/utils/container.h"

namespace {

constexpr size_t kCgroupFuzzMaxBytes = 12288;
constexpr size_t kMaxCgroupFileBytes = 10240;
constexpr const char* kControllers[] = {"job", "name=job", "cpu", "memory", "", "cpu,cpuacct"};
constexpr size_t kNumControllers = sizeof(kControllers) / sizeof(kControllers[0]);

std::optional<std::string> ReferencePath(std::string_view text, std::string_view controller) {
  text = text.substr(0, kMaxCgroupFileBytes);
  for (std::string_view line : core::StrSplit(text, '\n')) {
    if (line.empty()) continue;
    const std::vector<std::string_view> fields = core::StrSplit(line, ':');
    if (fields.size() < 3) return std::nullopt;
    for (std::string_view item : core::StrSplit(fields[1], ',')) {
      if (!item.empty() && item == controller) return std::string(fields[2]);
    }
  }
  return std::nullopt;
}

std::optional<std::string> ReferenceName(std::string_view text) {
  std::optional<std::string> path = ReferencePath(text, "job");
  if (!path.has_value()) path = ReferencePath(text, "name=job");
  if (!path.has_value()) return std::nullopt;
  const size_t slash = path->rfind('/');
  if (slash == std::string::npos) return std::nullopt;
  return path->substr(slash + 1);
}

std::string Describe(const std::optional<std::string>& s) {
  return s.has_value() ? "\"" + core::CHexEscape(*s) + "\"" : "(none)";
}

// The temporary tree, made once; procfs_prefix points at it.
class FakeProc {
 public:
  FakeProc() {
    char dir[] = "/tmp/cgroup_fuzz.XXXXXX";
    CHECK(mkdtemp(dir) != nullptr);
    root_ = dir;
    for (const char* sub : {"/proc", "/proc/self"}) {
      CHECK_EQ(mkdir((root_ + sub).c_str(), 0700), 0) << root_ << sub;
    }
    cgroup_ = root_ + "/proc/self/cgroup";
    core::SetFlag(&FLAGS_procfs_prefix, root_);
  }
  ~FakeProc() {
    unlink(cgroup_.c_str());
    rmdir((root_ + "/proc/self").c_str());
    rmdir((root_ + "/proc").c_str());
    rmdir(root_.c_str());
  }
  const std::string& cgroup() const { return cgroup_; }

 private:
  std::string root_;
  std::string cgroup_;
};

FakeProc& Proc() {
  static FakeProc* proc = new FakeProc;
  static const bool cleanup = [] { return atexit([] { delete proc; }) == 0; }();
  (void)cleanup;
  return *proc;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0 || size > kCgroupFuzzMaxBytes) return 0;
  std::string_view contents(reinterpret_cast<const char*>(data) + 1, size - 1);
  std::string controller;
  const size_t pick = data[0] % (kNumControllers + 1);
  if (pick < kNumControllers) {
    controller = kControllers[pick];
  } else {
    const size_t nul = contents.find('\0');
    controller = std::string(contents.substr(0, nul));
    contents = nul == std::string_view::npos ? std::string_view() : contents.substr(nul + 1);
  }

  const std::string& path = Proc().cgroup();
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  CHECK_GE(fd, 0) << path;
  CHECK_EQ(write(fd, contents.data(), contents.size()), static_cast<ssize_t>(contents.size()));
  close(fd);

  const std::string shown = core::CHexEscape(contents) + " for \"" +
                            core::CHexEscape(controller) + "\"";
  std::string group = "untouched";
  const bool found = tesk::utils::ParseCgroupFromProc(controller, &group);
  const std::optional<std::string> want = ReferencePath(contents, controller);
  CHECK_EQ(Describe(found ? std::optional<std::string>(group) : std::nullopt), Describe(want))
      << shown;
  if (!found) CHECK_EQ(group, "untouched") << shown;

  CHECK_EQ(Describe(tesk::utils::TryGetContainerNameFromProc()), Describe(ReferenceName(contents)))
      << shown;
  return 0;
}
