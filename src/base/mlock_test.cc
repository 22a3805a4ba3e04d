/*
 * Checks which address ranges get locked, using a recorder in place of the system call and made-up
 * mapping lists in place of the real one. The range tests compare the recorded calls and error
 * texts exactly. Tests that change flags or really lock memory run in a child process, so their
 * effects end with it, and they report through exit codes and captured output.
 */
#include "base/mlock.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/mlock_flags.h"
#include "base/proc_maps.h"
#include "base/vornel_initializer.h"
#include "testing/child_process.h"
#include "testing/test.h"

// The initialiser object registered in the module's own source; declared here so that the last
// test can run it on demand.
extern VornelInitializer vornel_initializer_module_mlock_all_file_mappings_init;

namespace {

using program_image_remapper::classification::Section;

struct Call {
  uintptr_t start;
  size_t length;
  bool operator==(const Call& other) const {
    return start == other.start && length == other.length;
  }
};

// Records the calls; fails the call numbered `fail_at` (1-based) with EPERM.
class RecordingMLock : public base::MLockWrapper {
 public:
  // The default of 0 never fails a call, because the count is at least 1 when it is compared.
  explicit RecordingMLock(int fail_at = 0) : fail_at_(fail_at) {}
  int MLock(const void* addr, size_t length) override {
    // Recorded before the failure check, so the failing call also appears in `calls`.
    calls.push_back({reinterpret_cast<uintptr_t>(addr), length});
    if (static_cast<int>(calls.size()) == fail_at_) {
      errno = EPERM;
      return -1;
    }
    return 0;
  }
  std::vector<Call> calls;

 private:
  int fail_at_;
};

// A mapping list for this process under a temporary procfs prefix, and real files to name in it.
class FakeMaps {
 public:
  // Builds the directories but no maps file, so the mapping list cannot be opened until SetMaps
  // has run. The process id serves as the thread id too, which holds on the main thread.
  FakeMaps() {
    char dir[] = "/tmp/mlock_testXXXXXX";
    root_ = mkdtemp(dir);
    const std::string pid = std::to_string(getpid());
    Run("mkdir -p " + root_ + "/proc/" + pid + "/task/" + pid);
    maps_ = root_ + "/proc/" + pid + "/task/" + pid + "/maps";
    // From here on the mapping reader looks under the temporary root; the destructor sets the
    // prefix back to empty so that later tests see the real procfs.
    core::SetFlag(&FLAGS_procfs_prefix, root_);
  }
  ~FakeMaps() {
    core::SetFlag(&FLAGS_procfs_prefix, std::string());
    Run("rm -rf " + root_);
    // The tmpfs file lies outside `root_`, so removing that directory does not cover it.
    for (const std::string& f : extra_files_) unlink(f.c_str());
  }
  void SetMaps(const std::string& text) {
    FILE* f = fopen(maps_.c_str(), "w");
    REQUIRE(f != nullptr);
    fputs(text.c_str(), f);
    fclose(f);
  }
  // A file on the disk under the temporary directory.
  std::string DiskFile() {
    // The root is under /tmp, so LockPages keeps a mapping of this file only where /tmp is not
    // itself a memory file system.
    const std::string path = root_ + "/binary";
    Touch(path);
    return path;
  }
  // A file on tmpfs, or "" when /dev/shm is not tmpfs.
  std::string TmpfsFile() {
    struct statfs fs;
    if (statfs("/dev/shm", &fs) != 0 || fs.f_type != 0x01021994) return "";
    const std::string path = "/dev/shm/mlock_test_" + std::to_string(getpid());
    Touch(path);
    extra_files_.push_back(path);
    return path;
  }
  const std::string& root() const { return root_; }

 private:
  static void Run(const std::string& cmd) { REQUIRE(system(cmd.c_str()) == 0); }
  static void Touch(const std::string& path) {
    FILE* f = fopen(path.c_str(), "w");
    REQUIRE(f != nullptr);
    fclose(f);
  }
  std::string root_, maps_;
  std::vector<std::string> extra_files_;
};

// Formats one line as procfs does. The offset, device and inode are fixed, since LockPages does
// not ask the iterator for offset and inode; an empty name stands for an anonymous mapping.
std::string Line(uint64_t start, uint64_t end, const char* perms, const std::string& name) {
  char buf[512];
  snprintf(buf, sizeof(buf), "%lx-%lx %s 00000000 08:01 1234 %s\n",
           static_cast<unsigned long>(start), static_cast<unsigned long>(end), perms,
           name.c_str());
  return buf;
}

TEST_CASE("LockPages skips anonymous, inaccessible and memory-file-system mappings") {
  FakeMaps maps;
  const std::string disk = maps.DiskFile();
  const std::string tmpfs = maps.TmpfsFile();
  struct Case {
    std::string what;
    std::string maps;
    std::vector<Call> expected;
  };
  // Adjacent file mappings stay separate calls: 0x400000-0x401000 and 0x401000-0x403000 give
  // lengths 0x1000 and 0x2000. The missing file is kept because statfs fails on it.
  std::vector<Case> cases = {
      {"anonymous and ---p only",
       Line(0x10000, 0x20000, "rw-p", "") + Line(0x20000, 0x30000, "rw-p", "[heap]") +
           Line(0x30000, 0x40000, "---p", disk),
       {}},
      {"file mappings in order",
       Line(0x400000, 0x401000, "r--p", disk) + Line(0x401000, 0x403000, "r-xp", disk) +
           Line(0x500000, 0x501000, "rw-p", "[stack]"),
       {{0x400000, 0x1000}, {0x401000, 0x2000}}},
      {"a file that no longer exists is kept",
       Line(0x600000, 0x601000, "r--p", maps.root() + "/gone"), {{0x600000, 0x1000}}},
  };
  // Without a tmpfs at /dev/shm there is no file to name, so this case is left out rather than
  // failed.
  if (!tmpfs.empty()) {
    cases.push_back({"tmpfs skipped",
                     Line(0x700000, 0x701000, "r-xp", tmpfs) +
                         Line(0x800000, 0x801000, "r-xp", disk),
                     {{0x800000, 0x1000}}});
  }
  for (const Case& c : cases) {
    CAPTURE(c.what);
    maps.SetMaps(c.maps);
    // One expected list serves both kinds, so a case holds only if subtracting the unneeded
    // sections takes nothing from its ranges.
    for (auto type : {base::internal::kHotMappings, base::internal::kAllMappings}) {
      RecordingMLock recorder;
      std::string error;
      EXPECT(base::internal::LockPages(type, &recorder, &error));
      EXPECT_EQ(error, "");
      EXPECT_EQ(recorder.calls, c.expected);
    }
  }
}

TEST_CASE("LockPages stops at the first failure and names its start") {
  FakeMaps maps;
  const std::string disk = maps.DiskFile();
  maps.SetMaps(Line(0x400000, 0x401000, "r--p", disk) + Line(0x402000, 0x404000, "r-xp", disk) +
               Line(0x405000, 0x406000, "r--p", disk));
  // The second of three ranges fails, so the third must not appear among the calls.
  RecordingMLock recorder(/*fail_at=*/2);
  std::string error;
  EXPECT_FALSE(base::internal::LockPages(base::internal::kAllMappings, &recorder, &error));
  EXPECT_EQ(error, "Could not lock page starting at 0x402000: " + std::string(strerror(EPERM)) +
                       " [" + std::to_string(EPERM) + "]");
  EXPECT_EQ(recorder.calls, (std::vector<Call>{{0x400000, 0x1000}, {0x402000, 0x2000}}));
}

TEST_CASE("LockPages without a mapping list reports it") {
  FakeMaps maps;  // no maps file written
  RecordingMLock recorder;
  std::string error;
  EXPECT_FALSE(base::internal::LockPages(base::internal::kHotMappings, &recorder, &error));
  EXPECT_EQ(error, "Invalid ProcMapsIterator; can't mlock anything");
  EXPECT(recorder.calls.empty());
}

TEST_CASE("Build-ID parts are locked in whole pages, merged per page") {
  constexpr size_t kPage = 0x1000;
  struct Case {
    std::string what;
    std::vector<Section> sections;
    std::vector<Call> expected;
  };
  // In the second case the first part rounds to 0x400000-0x402000 and the next starts at page
  // 0x401000, inside it, so the end moves to 0x403000 and the length is 0x3000. Pages 0x400000 and
  // 0x402000 leave a gap and stay two calls.
  const Case cases[] = {
      {"two parts in one page", {{0x400000, 0x400040, 0}, {0x400100, 0x400200, 0}},
       {{0x400000, 0x1000}}},
      {"a part starting in the last page of the previous one",
       {{0x400000, 0x401010, 0}, {0x401800, 0x402010, 0}}, {{0x400000, 0x3000}}},
      {"parts in separate pages", {{0x400000, 0x400010, 0}, {0x402000, 0x402010, 0}},
       {{0x400000, 0x1000}, {0x402000, 0x1000}}},
      {"adjacent pages", {{0x400000, 0x401000, 0}, {0x401000, 0x401010, 0}},
       {{0x400000, 0x2000}}},
      {"nothing", {}, {}},
  };
  for (const Case& c : cases) {
    CAPTURE(c.what);
    RecordingMLock recorder;
    std::string error;
    EXPECT(base::internal::LockSectionPages(c.sections, kPage, &recorder, &error));
    EXPECT_EQ(recorder.calls, c.expected);
  }

  // The message gives the rounded length, 0x1000, not the 0x10 bytes of the section.
  RecordingMLock failing(/*fail_at=*/2);
  std::string error;
  EXPECT_FALSE(base::internal::LockSectionPages(
      {{0x400000, 0x400010, 0}, {0x402000, 0x402010, 0}}, kPage, &failing, &error));
  EXPECT_EQ(error, "Could not lock 0x1000 bytes starting at 0x402000: " +
                       std::string(strerror(EPERM)) + " [" + std::to_string(EPERM) + "]");
}

TEST_CASE("LockBuildIDPages locks the ELF header's page, and nothing without lock_buildid (child)") {
  const testing::ChildResult with = testing::RunInChild([] {
    RecordingMLock recorder;
    // Exit code 1 means that the call failed or locked nothing, 2 that the wrong page came first.
    // The recorder locks nothing, but the addresses are real ones in this process, so they can be
    // read.
    if (!base::internal::LockBuildIDPages(&recorder, nullptr) || recorder.calls.empty()) _exit(1);
    // The first locked page is where the ELF header is mapped: it begins with the ELF magic.
    if (memcmp(reinterpret_cast<const void*>(recorder.calls[0].start), "\177ELF", 4) != 0) _exit(2);
  });
  CAPTURE(with.output);
  EXPECT_EQ(with.exit_status, 0);

  const testing::ChildResult without = testing::RunInChild([] {
    // Changed only in the child, so the parent's flag keeps its value.
    core::SetFlag(&FLAGS_lock_buildid, false);
    RecordingMLock recorder;
    if (!base::internal::LockBuildIDPages(&recorder, nullptr)) _exit(1);
    if (!recorder.calls.empty()) _exit(2);
  });
  CAPTURE(without.output);
  EXPECT_EQ(without.exit_status, 0);
  // The summary is logged even for zero calls, which shows that the function ran through rather
  // than stopping early.
  EXPECT_NE(without.output.find("mlock()-ed 0 bytes for BuildID, using 0 syscalls."),
            std::string::npos);
}

// The "Locked:" size in KiB of the mapping that holds `addr`, from smaps; -1 when not found.
long LockedKib(const void* addr) {
  FILE* f = fopen("/proc/self/smaps", "r");
  if (f == nullptr) return -1;
  const uintptr_t a = reinterpret_cast<uintptr_t>(addr);
  char line[1024];
  bool inside = false;
  long result = -1;
  while (fgets(line, sizeof(line), f) != nullptr) {
    unsigned long start, end;
    // Mapping headers begin with two hexadecimal numbers joined by a dash. A field such as
    // "AnonHugePages:" also begins with a hexadecimal digit, but no dash follows it, so it does
    // not parse as two numbers.
    if (sscanf(line, "%lx-%lx ", &start, &end) == 2 && strchr(line, '-') < strchr(line, ' ')) {
      // The end address is exclusive. Every header resets this, so a "Locked:" line counts only
      // for the mapping it belongs to.
      inside = a >= start && a < end;
      continue;
    }
    long kib;
    if (inside && sscanf(line, "Locked: %ld kB", &kib) == 1) {
      result = kib;
      break;
    }
  }
  fclose(f);
  return result;
}

TEST_CASE("With mlock_all_file_mappings a later file mapping is locked, an anonymous one not") {
  const testing::ChildResult result = testing::RunInChild([] {
    // Must be set before the initialiser runs, because the initialiser reads it to decide whether
    // to install the hook.
    FLAGS_mlock_all_file_mappings = true;
    vornel_initializer_module_mlock_all_file_mappings_init.Require();
    char path[] = "/tmp/mlock_hookXXXXXX";
    const int fd = mkstemp(path);
    // The file needs its full 8192 bytes before it is mapped: pages past the end of a file cannot
    // be faulted in, and locking them would fail.
    if (fd < 0 || ftruncate(fd, 8192) != 0) _exit(3);
    // The open descriptor keeps the file alive, so it can lose its name now and no exit path
    // leaves it behind.
    unlink(path);
    void* file = mmap(nullptr, 8192, PROT_READ, MAP_SHARED, fd, 0);
    void* anon = mmap(nullptr, 8192, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (file == MAP_FAILED || anon == MAP_FAILED) _exit(4);
    // Both pages must be locked: 8192 bytes are 8 KiB. The anonymous mapping must show 0, as the
    // hook returns early for it.
    if (LockedKib(file) != 8) _exit(1);
    if (LockedKib(anon) != 0) _exit(2);
  });
  CAPTURE(result.output);
  EXPECT_EQ(result.exit_status, 0);
  EXPECT_NE(result.output.find("mmap hook installed for mlock'ing file-backed pages."),
            std::string::npos);
}

}  // namespace
