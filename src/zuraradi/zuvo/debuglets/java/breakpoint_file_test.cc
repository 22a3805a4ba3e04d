/*
 * Creates real files in temporary directories and checks the outcome, reason and contents that
 * ReadBreakpointFile gives for each. One table varies mode and owner, another the kind of file,
 * and the last case uses an oversized file. A refused or missing file must also leave the contents
 * empty.
 */
#include "zuraradi/zuvo/debuglets/java/breakpoint_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "testing/temp_dir.h"
#include "testing/test.h"

namespace zuraradi::zuvo {
namespace {

using O = BreakpointFileRead::Outcome;

TEST_CASE("A breakpoint file is read only when no one but its owner, the user or root, may write it") {
  // Spelled out again because the reader's constant is private to its source file; a change of
  // wording must be made in both places.
  constexpr char kWritable[] =
      "it is writable by its group or by others, who could rewrite its condition or expressions, "
      "which run code in the application; only its owner may write it (chmod go-w)";
  // This number also appears in the expected reason below, so the two must change together.
  constexpr uid_t kOtherUser = 4242;
  const uid_t user = geteuid();
  struct Case {
    const char* name;
    mode_t mode;
    uid_t owner;  // the file's owner: `user`, root (0) or another user
    O outcome;
    std::string reason;
  };
  const Case kCases[] = {
      {"private", 0600, user, O::kRead, ""},
      {"readable by all", 0644, user, O::kRead, ""},
      {"read-only", 0400, user, O::kRead, ""},
      {"writable by all", 0666, user, O::kRefused, kWritable},
      {"writable by its group", 0620, user, O::kRefused, kWritable},
      {"writable by others", 0602, user, O::kRefused, kWritable},
      {"root's", 0644, 0, O::kRead, ""},
      {"root's, writable by its group", 0664, 0, O::kRefused, kWritable},
      {"another user's", 0600, kOtherUser, O::kRefused,
       "it belongs to user 4242, not to this process's user or root"},
  };
  for (const Case& c : kCases) {
    CAPTURE(c.name);
    // When the tests run as an ordinary user, the rows for root and for the other user are skipped
    // without a failure.
    if (c.owner != user && user != 0) continue;  // only root can hand a file over
    ::testing::TempDir dir;
    const std::string path = dir.path() + "/a.v2proto";
    dir.Write("a.v2proto", "breakpoint");
    // Set explicitly because the umask could remove the group and other write bits when the file
    // is created, and the refusals would then go untested.
    REQUIRE(chmod(path.c_str(), c.mode) == 0);
    if (c.owner != user) REQUIRE(chown(path.c_str(), c.owner, c.owner) == 0);
    const BreakpointFileRead read = ReadBreakpointFile(path, user);
    EXPECT(read.outcome == c.outcome);
    EXPECT_EQ(read.reason, c.reason);
    EXPECT_EQ(read.contents, c.outcome == O::kRead ? "breakpoint" : "");
  }
}

TEST_CASE("A symbolic link, a directory or a FIFO is refused, and a missing file is gone") {
  ::testing::TempDir dir;
  dir.Write("target", "breakpoint");
  // The target would be accepted under its own name, so only the link can be the cause of the
  // refusal.
  REQUIRE(chmod((dir.path() + "/target").c_str(), 0600) == 0);
  REQUIRE(symlink((dir.path() + "/target").c_str(), (dir.path() + "/link.v2proto").c_str()) == 0);
  REQUIRE(mkdir((dir.path() + "/dir.v2proto").c_str(), 0700) == 0);
  // Nothing ever opens this FIFO for writing. A blocking open would hang the test here instead of
  // failing it.
  REQUIRE(mkfifo((dir.path() + "/fifo.v2proto").c_str(), 0600) == 0);
  struct Case {
    const char* name;
    O outcome;
    const char* reason;
  };
  const Case kCases[] = {
      {"link.v2proto", O::kRefused, "it is a symbolic link"},
      {"dir.v2proto", O::kRefused, "it is not a regular file"},
      {"fifo.v2proto", O::kRefused, "it is not a regular file"},
      {"missing.v2proto", O::kGone, ""},
  };
  for (const Case& c : kCases) {
    CAPTURE(c.name);
    const BreakpointFileRead read = ReadBreakpointFile(dir.path() + "/" + c.name, geteuid());
    EXPECT(read.outcome == c.outcome);
    EXPECT_EQ(read.reason, c.reason);
    EXPECT(read.contents.empty());
  }
}

// The contents go to Java as one byte array: a file of 2 GiB or more would wrap its length and reach
// the agent cut short.
TEST_CASE("A breakpoint file larger than a Java array holds is refused before it is read") {
  ::testing::TempDir dir;
  const std::string path = dir.path() + "/big.v2proto";
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  REQUIRE(fd >= 0);
  // The shift binds before the OR, so the size is 4294967296 + 10 bytes. Cut to 32 bits that is
  // just 10, a length that looks valid, so a check made after narrowing would let the file
  // through.
  REQUIRE(ftruncate(fd, off_t{1} << 32 | 10) == 0);  // sparse: no disk space taken
  close(fd);
  const BreakpointFileRead read = ReadBreakpointFile(path, geteuid());
  EXPECT(read.outcome == O::kRefused);
  EXPECT_EQ(read.reason, "it is larger than 2147483647 bytes, the most a Java array holds");
  EXPECT(read.contents.empty());
}

}  // namespace
}  // namespace zuraradi::zuvo
