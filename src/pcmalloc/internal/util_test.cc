/*
 * Exercises the system-call wrappers on real files and pipes, checking results against what stat,
 * poll and sysconf report. The pipe cases depend on which end is still open and on whether data
 * was written before the call.
 */
#include "pcmalloc/internal/util.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "testing/temp_dir.h"
#include "testing/test.h"

namespace {

using pcmalloc::pcmalloc_internal::signal_safe_close;
using pcmalloc::pcmalloc_internal::signal_safe_open;
using pcmalloc::pcmalloc_internal::signal_safe_poll;
using pcmalloc::pcmalloc_internal::signal_safe_read;
using pcmalloc::pcmalloc_internal::signal_safe_write;

TEST_CASE("signal_safe_open passes the mode on with O_CREAT") {
  testing::TempDir dir;
  const std::string path = dir.path() + "/created";
  // With the mask cleared, the file's permission bits are exactly the mode passed. The old mask is
  // put back before the first REQUIRE, so a failure cannot leave it changed.
  const mode_t old_mask = umask(0);
  const int fd = signal_safe_open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0640);
  umask(old_mask);
  REQUIRE_GE(fd, 0);
  size_t written = 0;
  EXPECT_EQ(signal_safe_write(fd, "abc", 3, &written), 3);
  EXPECT_EQ(written, 3u);
  EXPECT_EQ(signal_safe_close(fd), 0);
  struct stat st;
  REQUIRE_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  EXPECT_EQ(st.st_size, 3);
  EXPECT_EQ(signal_safe_open((dir.path() + "/absent").c_str(), O_RDONLY), -1);
}

TEST_CASE("signal_safe_read returns what is ready, and 0 at the end of the input") {
  int fds[2];
  REQUIRE_EQ(pipe(fds), 0);
  REQUIRE_EQ(write(fds[1], "0123456789", 10), 10);
  // The buffer is larger than the 10 bytes written and the write end is still open, so the read
  // has to return with what is ready instead of waiting for 100.
  char buf[100];
  size_t got = 0;
  EXPECT_EQ(signal_safe_read(fds[0], buf, sizeof(buf), &got), 10);
  EXPECT_EQ(got, 10u);
  EXPECT_EQ(std::string(buf, 10), "0123456789");
  // Closing the only write end turns the drained pipe into end of file; with it open, the next
  // read would wait.
  close(fds[1]);
  EXPECT_EQ(signal_safe_read(fds[0], buf, sizeof(buf)), 0);
  close(fds[0]);
}

TEST_CASE("signal_safe_poll counts its timeout in 1 ms steps and stops when something is ready") {
  int fds[2];
  REQUIRE_EQ(pipe(fds), 0);
  pollfd p = {fds[0], POLLIN, 0};
  // Nothing ready: a zero timeout polls once; a 3 ms timeout polls until it is counted off.
  EXPECT_EQ(signal_safe_poll(&p, 1, core::ZeroDuration()), 0);
  EXPECT_EQ(signal_safe_poll(&p, 1, core::Milliseconds(3)), 0);
  REQUIRE_EQ(write(fds[1], "x", 1), 1);
  // Ready: the first poll reports it, whatever the timeout, a negative one (for ever) included.
  EXPECT_EQ(signal_safe_poll(&p, 1, core::Milliseconds(-1)), 1);
  // A positive count only says that some descriptor has an event; this checks that it is readable
  // input.
  EXPECT((p.revents & POLLIN) != 0);
  close(fds[0]);
  close(fds[1]);
}

TEST_CASE("GetPageSize is the system's page size") {
  EXPECT_EQ(pcmalloc::pcmalloc_internal::GetPageSize(),
            static_cast<size_t>(sysconf(_SC_PAGESIZE)));
}

}  // namespace
