// The three huge-page approaches on test mappings, each in a forked child. The system switches
// are fixtures, so the paths where the kernel lacks a feature or refuses are what is exercised
// when it does; no root and no configured huge pages are needed.
#include <signal.h>
#include <sys/mman.h>
#include <sys/statfs.h>

#include <cstring>
#include <string>

#include "base/program_image_remapper/hugepage_text.h"
#include "base/program_image_remapper/internal/system_paths.h"
#include "base/program_image_remapper/remap_test_util.h"
#include "testing/child_process.h"
#include "testing/test.h"

namespace {

namespace pi = program_image_remapper_internal;
using program_image_remapper::HugePageOptions;
using program_image_remapper::ReloadInHugePages;
using program_image_remapper::ReloadInHugePagesWithBuildID;
using remap_test::ChildCheck;
using remap_test::kHugePage;
using remap_test::MappingAt;

// Two huge pages, so that a test notices when only part of the range has moved.
constexpr size_t kLength = 2 * kHugePage;

// Fixture switches: meminfo with 2 MiB pages, THP in madvise mode, and the file-backed switch
// with `file_backed` as its text (nullptr: the file is missing).
class Switches {
 public:
  explicit Switches(const char* file_backed, const char* thp = "always [madvise] never\n") {
    pi::SystemPaths& paths = pi::MutableSystemPaths();
    // 2048 kB is the 2 MiB that kHugePage stands for, so the code under test aligns to the same
    // size as the test mappings.
    meminfo_ = dir_.Write("meminfo", "MemTotal: 1000 kB\nHugepagesize:    2048 kB\n");
    thp_ = dir_.Write("enabled", thp);
    file_backed_ = file_backed != nullptr ? dir_.Write("file_enabled", file_backed)
                                          : dir_.path() + "/missing";
    // The global paths hold bare pointers, so the strings are members and must outlive each use.
    // Children created while the object exists inherit the redirected paths.
    paths.meminfo = meminfo_.c_str();
    paths.thp_enabled = thp_.c_str();
    paths.file_backed_enabled = file_backed_.c_str();
  }
  // Puts the default paths back before the strings they point into are destroyed.
  ~Switches() { pi::MutableSystemPaths() = pi::SystemPaths(); }
  const remap_test::TempDir& dir() const { return dir_; }

 private:
  remap_test::TempDir dir_;
  std::string meminfo_, thp_, file_backed_;
};

bool Contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

TEST_CASE("Approach 0 advises the file mapping itself when the file-backed switch says madvise") {
  Switches switches("always [madvise] never\n");
  const std::string dir = switches.dir().path();
  const testing::ChildResult result = testing::RunInChild([&] {
    std::string path;
    char* at = remap_test::MapPatternFileAligned(dir, kLength, &path);
    HugePageOptions options;
    // The null path skips the tmpfs check, so the result does not depend on where the temporary
    // directory lives.
    ChildCheck(ReloadInHugePagesWithBuildID(nullptr, at, PROT_READ, kLength, 0, "", options),
               "reload");
    // This approach only gives advice, so the mapping must still carry the file's name; the other
    // two would have put a different mapping here.
    ChildCheck(MappingAt(at).name == path, "still file-backed: " + MappingAt(at).name);
    ChildCheck(remap_test::HasPattern(at, kLength), "contents");
  });
  CAPTURE(result.output);
  EXPECT(result.exited);
  EXPECT_EQ(result.exit_status, 0);
  EXPECT(Contains(result.output, "via approach 0"));
}

TEST_CASE("Approach 0 falls through to anonymous huge pages when the file-backed switch refuses") {
  struct Case {
    std::string what;
    const char* file_backed;  // null: missing
    uint64_t offset;
    std::string message;
  };
  // The address is already aligned, so rounding leaves the offset of 4096 in the last row as it
  // is, and 4096 is not a multiple of 2 MiB.
  const Case cases[] = {
      {"switch missing", nullptr, 0, "File-backed THP unavailable on this kernel."},
      {"switch not in madvise", "[always] madvise never\n", 0,
       "File-backed THP configuration not in madvise state: [always] madvise never"},
      {"offset not aligned", "always [madvise] never\n", 4096,
       "File offset incorrectly aligned for file-backed THP"},
  };
  for (const Case& c : cases) {
    CAPTURE(c.what);
    Switches switches(c.file_backed);
    const std::string dir = switches.dir().path();
    const testing::ChildResult result = testing::RunInChild([&] {
      std::string path;
      char* at = remap_test::MapPatternFileAligned(dir, kLength, &path);
      HugePageOptions options;
      ChildCheck(
          ReloadInHugePagesWithBuildID(nullptr, at, PROT_READ, kLength, c.offset, "ab12", options),
          "reload");
      const remap_test::Mapping mapping = MappingAt(at);
      ChildCheck(mapping.name != path, "still file-backed");
      // The anonymous copy is filled while writable; this shows that the write permission was
      // taken away again.
      ChildCheck(mapping.perms == "r--p", "permissions " + mapping.perms);
      ChildCheck(remap_test::HasPattern(at, kLength), "contents");
    });
    CAPTURE(result.output);
    EXPECT_EQ(result.exit_status, 0);
    EXPECT(Contains(result.output, c.message));
    EXPECT(Contains(result.output, "via approach 2"));
  }
}

TEST_CASE("Nothing moves when every approach is refused, or when file-backed THP is insisted on") {
  struct Case {
    std::string what;
    const char* thp;
    bool for_hot_text;
    std::string message;
  };
  // In the first row the file-backed switch is missing and anonymous THP is off, so no approach is
  // left. In the second row anonymous THP would work, but the hot-text option ends the attempt
  // right after approach 0.
  const Case cases[] = {
      {"THP never", "always madvise [never]\n", false, "no transparent hugepage support"},
      {"file-backed only", "always [madvise] never\n", true,
       "File-backed THP failed; not trying other approaches."},
  };
  for (const Case& c : cases) {
    CAPTURE(c.what);
    Switches switches(nullptr, c.thp);
    const std::string dir = switches.dir().path();
    const testing::ChildResult result = testing::RunInChild([&] {
      std::string path;
      char* at = remap_test::MapPatternFileAligned(dir, kLength, &path);
      HugePageOptions options;
      options.allow_file_backed_thp_for_hot_text = c.for_hot_text;
      ChildCheck(!ReloadInHugePagesWithBuildID(nullptr, at, PROT_READ, kLength, 0, "", options),
                 "reload claimed success");
      // A refused reload must leave the original file mapping in place, not half replaced.
      ChildCheck(MappingAt(at).name == path, "mapping changed");
    });
    CAPTURE(result.output);
    EXPECT_EQ(result.exit_status, 0);
    EXPECT(Contains(result.output, c.message));
    // The success line names the approach used, so its absence confirms that none was reported as
    // done.
    EXPECT_FALSE(Contains(result.output, "via approach"));
  }
}

TEST_CASE("Approach 1 maps a copy in an unlinked file, only on a huge-page file system unless allowed") {
  Switches switches(nullptr);
  const std::string dir = switches.dir().path();
  for (const bool small_pages : {false, true}) {
    CAPTURE(small_pages);
    const testing::ChildResult result = testing::RunInChild([&] {
      std::string path;
      char* at = remap_test::MapPatternFileAligned(dir, kLength, &path);
      HugePageOptions options;
      // Rules out approach 0, so that the memory file is the first one that can succeed.
      options.allow_file_backed_thp = false;
      options.memfs_malloc_path = dir + "/memfs";
      // When false, the temporary directory has to pass the file system check, which it is
      // expected to fail; when true, the check is skipped.
      options.allow_remap_on_small_pages = small_pages;
      ChildCheck(ReloadInHugePagesWithBuildID(nullptr, at, PROT_READ, kLength, 0, "ab12", options),
                 "reload");
      const remap_test::Mapping mapping = MappingAt(at);
      // The kernel marks a mapped file without a directory entry as "(deleted)", which shows that
      // the file was unlinked while the mapping kept it alive.
      const bool on_memfs_file = Contains(mapping.name, dir + "/memfs.buildid_ab12.") &&
                                 Contains(mapping.name, "(deleted)");
      // The comparison works both ways: without permission for small pages the range must not end
      // up on the memory file either.
      ChildCheck(on_memfs_file == small_pages, "mapping " + mapping.name);
      ChildCheck(mapping.perms == "r--p", "permissions " + mapping.perms);
      ChildCheck(remap_test::HasPattern(at, kLength), "contents");
    });
    CAPTURE(result.output);
    EXPECT_EQ(result.exit_status, 0);
    if (small_pages) {
      EXPECT(Contains(result.output, "remapped segment via memfs on " + dir + "/memfs.buildid_ab12."));
      EXPECT(Contains(result.output, "via approach 1"));
    } else {
      EXPECT(Contains(result.output, "doesn't seem to be on a hugepage file system"));
      // Refusal by the memory file is not final; the anonymous approach still moves the range.
      EXPECT(Contains(result.output, "via approach 2"));
    }
  }
}

TEST_CASE("A writable range moves with its contents and the signal mask comes back") {
  Switches switches(nullptr);
  const testing::ChildResult result = testing::RunInChild([] {
    // Three huge pages: the first contains the unaligned start, and the other two are the ones
    // that move.
    char* at = remap_test::ReserveAligned(kLength + kHugePage);
    ChildCheck(mmap(at, kLength + kHugePage, PROT_READ | PROT_WRITE,
                    MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0) == at,
               "map");
    for (size_t i = 0; i < kLength + kHugePage; ++i) at[i] = static_cast<char>(remap_test::PatternByte(i));
    sigset_t before, after;
    sigemptyset(&before);
    sigemptyset(&after);
    // With a null set this only reads the current mask.
    pthread_sigmask(SIG_BLOCK, nullptr, &before);
    // Starts half a huge page in: only the two whole huge pages after it move.
    char* start = at + kHugePage / 2;
    // In MiB from at: start 1, length 5, offset 1. Rounding up skips 1, which leaves the range
    // from 2 to 6 with length 4 and offset 2. The offset is given in step with the address so that
    // both become aligned together.
    ChildCheck(ReloadInHugePages(start, PROT_READ | PROT_WRITE, kLength + kHugePage / 2,
                                 kHugePage / 2, "", HugePageOptions()),
               "reload");
    pthread_sigmask(SIG_BLOCK, nullptr, &after);
    // Compares signal by signal, because SignalBlocker blocks them all during the move and has to
    // restore exactly the earlier set.
    for (int sig = 1; sig < NSIG; ++sig) {
      ChildCheck(sigismember(&before, sig) == sigismember(&after, sig),
                 "signal mask differs at " + std::to_string(sig));
    }
    // Covers the whole area, including the first huge page, which must not have been disturbed.
    ChildCheck(remap_test::HasPattern(at, kLength + kHugePage), "contents");
    // Comes after the pattern check because it changes a byte of the pattern.
    at[kHugePage] = 1;  // still writable
    ChildCheck(MappingAt(at + kHugePage).perms == "rw-p", "permissions");
  });
  CAPTURE(result.output);
  EXPECT_EQ(result.exit_status, 0);
  char expected[128];
  snprintf(expected, sizeof(expected), "size %zu to hugepages via approach 2", kLength);
  // The logged size must be the rounded 4 MiB, not the 5 MiB that were passed in.
  EXPECT(Contains(result.output, expected));
}

TEST_CASE("A file already on tmpfs is not remapped unless allowed") {
  struct statfs fs;
  // Without a tmpfs at this path the refusal could not occur, so the test ends early.
  if (statfs("/dev/shm", &fs) != 0 || fs.f_type != 0x01021994) {
    MESSAGE("/dev/shm is not tmpfs here");
    return;
  }
  Switches switches(nullptr);
  const std::string dir = switches.dir().path();
  for (const bool allow : {false, true}) {
    CAPTURE(allow);
    const testing::ChildResult result = testing::RunInChild([&] {
      std::string path;
      char* at = remap_test::MapPatternFileAligned(dir, kLength, &path);
      HugePageOptions options;
      options.allow_remap_on_tmpfs = allow;
      // Only the file system of this path is examined; the memory to move is still the pattern
      // file. So the option alone decides between an early false and a move by another approach.
      ChildCheck(ReloadInHugePagesWithBuildID("/dev/shm", at, PROT_READ, kLength, 0, "",
                                              options) == allow,
                 "result");
    });
    CAPTURE(result.output);
    EXPECT_EQ(result.exit_status, 0);
  }
}

TEST_CASE("Text remapping reads nothing when disabled and refuses a segment below one huge page") {
  remap_test::TempDir dir;
  // 1073741824 kB is 1 TiB, far more than a program's text, so the size check must refuse it
  // whatever the build.
  const std::string meminfo = dir.Write("meminfo", "Hugepagesize: 1073741824 kB\n");
  const testing::ChildResult result = testing::RunInChild([&] {
    // Set inside the child only, so the parent's paths need no restoring.
    pi::MutableSystemPaths().meminfo = meminfo.c_str();
    HugePageOptions options;
    program_image_remapper::ReloadElfTextInHugePages(options);
    // Looks up the mapping that holds a function of this program, as a sample of its text.
    ChildCheck(MappingAt(reinterpret_cast<const void*>(&MappingAt)).name != "", "text moved");
    (void)!write(2, "--enabled--\n", 12);
    options.enabled = true;
    program_image_remapper::ReloadElfTextInHugePages(options);
  });
  CAPTURE(result.output);
  EXPECT_EQ(result.exit_status, 0);
  const size_t marker = result.output.find("--enabled--");
  // The position is used to split the output below, so the test cannot go on without it.
  REQUIRE(marker != std::string::npos);
  // The marker separates the two calls: the disabled one must have logged nothing, and the message
  // about size must come from the enabled one.
  EXPECT_EQ(result.output.substr(0, marker).find("RAW"), std::string::npos);
  EXPECT_NE(result.output.find("too small for huge page reloading", marker), std::string::npos);
}

}  // namespace
