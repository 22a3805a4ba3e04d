/*
 * Exercises the signal-safe wrappers against real pipes, files and environments. Cases that
 * replace the environment, abort or arm a process-wide timer run in a child, which reports back
 * through its exit status or the text it prints to stderr. The two pipe cases outside a child
 * queue their data before reading, so a call that waited for more would hang.
 */
#include "dunmerrick/api/base/signal_safe_io.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "testing/child_process.h"
#include "testing/test.h"

namespace {

using dunmerrick::api::base::internal::signal_safe_close;
using dunmerrick::api::base::internal::signal_safe_open;
using dunmerrick::api::base::internal::signal_safe_read;
using dunmerrick::api::base::internal::signal_safe_write;
using dunmerrick::api::base::internal::thread_safe_getenv;

TEST_CASE("thread_safe_getenv matches whole names only") {
  struct Case {
    const char* name;
    const char* want;  // null: absent
  };
  testing::ChildResult r = testing::RunInChild([] {
    clearenv();
    setenv("PATHX", "1", 1);
    setenv("PATH", "/bin", 1);
    setenv("EMPTY", "", 1);
    setenv("A", "x=y", 1);
    const Case cases[] = {
        {"PATH", "/bin"}, {"PATHX", "1"}, {"PAT", nullptr}, {"EMPTY", ""},
        {"A", "x=y"},     {"B", nullptr}, {"PATHXY", nullptr},
    };
    for (const Case& c : cases) {
      const char* got = thread_safe_getenv(c.name);
      // A null result is compared apart because strcmp needs two strings; this also keeps EMPTY,
      // present with an empty value, distinct from an absent name.
      const bool same = got == nullptr ? c.want == nullptr
                                       : c.want != nullptr && strcmp(got, c.want) == 0;
      // A mismatch changes the output but not the exit status, so the empty-output check below is
      // what catches it.
      if (!same) fprintf(stderr, "%s: got %s\n", c.name, got ? got : "(null)");
    }
    clearenv();  // environ is now null or empty
    if (thread_safe_getenv("PATH") != nullptr) fprintf(stderr, "found in empty environment\n");
  });
  EXPECT_EQ(r.exit_status, 0);
  EXPECT_EQ(r.output, "");
}

TEST_CASE("thread_safe_getenv of PATH skips an earlier PATHX=1") {
  // setenv appends, so PATHX stands before PATH in environ here.
  testing::ChildResult r = testing::RunInChild([] {
    clearenv();
    setenv("PATHX", "1", 1);
    setenv("PATH", "/usr/bin", 1);
    fprintf(stderr, "%s", thread_safe_getenv("PATH"));
  });
  EXPECT_EQ(r.output, "/usr/bin");
}

TEST_CASE("signal_safe_open with O_CREAT dies in a child") {
  testing::ChildResult r = testing::RunInChild([] {
    signal_safe_open("/tmp/never-created-by-this-test", O_WRONLY | O_CREAT);
  });
  EXPECT(r.Aborted());
  EXPECT_NE(r.output.find("Check (flags & O_CREAT) == 0 failed: O_CREAT not supported"),
            std::string::npos);
}

TEST_CASE("signal_safe_open and close report failures through -1 and errno") {
  errno = 0;
  EXPECT_EQ(signal_safe_open("/nonexistent/dir/file", O_RDONLY), -1);
  EXPECT_EQ(errno, ENOENT);
  const int fd = signal_safe_open("/proc/self/status", O_RDONLY | O_CLOEXEC);
  REQUIRE_GE(fd, 0);
  EXPECT_EQ(signal_safe_close(fd), 0);
  // The number is closed already and nothing in this case opens a descriptor in between, so
  // closing it again gives EBADF.
  errno = 0;
  EXPECT_EQ(signal_safe_close(fd), -1);
  EXPECT_EQ(errno, EBADF);
}

TEST_CASE("signal_safe_read returns what a pipe has ready without waiting for the rest") {
  int fds[2];
  REQUIRE_EQ(pipe2(fds, O_CLOEXEC), 0);
  REQUIRE_EQ(write(fds[1], "abc", 3), 3);
  char buf[16] = {};
  // The value 99 cannot come from this call, so finding 3 afterwards proves that the count was
  // stored.
  size_t nread = 99;
  EXPECT_EQ(signal_safe_read(fds[0], buf, sizeof(buf), &nread), 3);  // would block if it waited
  EXPECT_EQ(nread, 3u);
  EXPECT_EQ(std::string(buf, 3), "abc");
  // With the only write end closed and the pipe drained, the next read returns 0 at once instead
  // of blocking.
  close(fds[1]);
  EXPECT_EQ(signal_safe_read(fds[0], buf, sizeof(buf), &nread), 0);  // end of file
  EXPECT_EQ(nread, 0u);
  close(fds[0]);
}

TEST_CASE("signal_safe_read collects data that arrives in pieces until the buffer is full") {
  int fds[2];
  REQUIRE_EQ(pipe2(fds, O_CLOEXEC), 0);
  // Pieces already queued are read one after another while poll reports more.
  for (const char* piece : {"12", "345", "6789"}) {
    REQUIRE_EQ(write(fds[1], piece, strlen(piece)), static_cast<ssize_t>(strlen(piece)));
  }
  char buf[6];
  size_t nread = 0;
  // Nine bytes are queued for a buffer of six: this call stops when full and leaves 789. The next
  // one gets those 3 and returns short although the write end is still open.
  EXPECT_EQ(signal_safe_read(fds[0], buf, sizeof(buf), &nread), 6);
  EXPECT_EQ(std::string(buf, 6), "123456");
  EXPECT_EQ(signal_safe_read(fds[0], buf, sizeof(buf), nullptr), 3);
  EXPECT_EQ(std::string(buf, 3), "789");
  close(fds[0]);
  close(fds[1]);
}

TEST_CASE("signal_safe_read and write report errors with -1 and errno") {
  char buf[4];
  size_t n = 7;
  errno = 0;
  EXPECT_EQ(signal_safe_read(-1, buf, sizeof(buf), &n), -1);
  EXPECT_EQ(errno, EBADF);
  EXPECT_EQ(n, 0u);
  errno = 0;
  n = 7;
  EXPECT_EQ(signal_safe_write(-1, "x", 1, &n), -1);
  EXPECT_EQ(errno, EBADF);
  EXPECT_EQ(n, 0u);
}

// A real handler is needed: SIG_IGN would discard the signal without interrupting a call, and the
// default action would end the child.
void Ignore(int) {}

TEST_CASE("signal_safe_read and write restart after EINTR in a child with a signal timer") {
  // A 1 ms timer without SA_RESTART interrupts the blocking calls over and over; nothing may be
  // lost or reported as an error.
  testing::ChildResult r = testing::RunInChild([] {
    struct sigaction sa = {};
    sa.sa_handler = Ignore;  // no SA_RESTART
    sigaction(SIGALRM, &sa, nullptr);
    // Interval and first expiry are both 1000 microseconds; a zero first expiry would leave the
    // timer off.
    itimerval t = {{0, 1000}, {0, 1000}};
    setitimer(ITIMER_REAL, &t, nullptr);
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) _exit(2);
    constexpr size_t kBytes = 1 << 20;  // far beyond the pipe's capacity: the writer blocks
    std::thread reader([&] {
      std::string got;
      char buf[4096];
      for (;;) {
        size_t n = 0;
        ssize_t r = signal_safe_read(fds[0], buf, sizeof(buf), &n);
        if (r < 0) _exit(3);
        if (r == 0) break;
        got.append(buf, n);
        // Slows the reader so that the pipe can fill and the writer block.
        usleep(100);
      }
      for (size_t i = 0; i < got.size(); ++i) {
        // The period 251 does not divide the 4096-byte buffer: a lost block of that size shifts
        // the pattern by 80 (4096 mod 251) and shows up here.
        if (got[i] != static_cast<char>(i % 251)) _exit(4);
      }
      if (got.size() != kBytes) _exit(5);
    });
    std::string data(kBytes, '\0');
    for (size_t i = 0; i < kBytes; ++i) data[i] = static_cast<char>(i % 251);
    size_t written = 0;
    if (signal_safe_write(fds[1], data.data(), data.size(), &written) <= 0) _exit(7);
    if (written != kBytes) _exit(6);
    // Must come before the join: the reader leaves its loop at end of file, which needs the write
    // end closed.
    signal_safe_close(fds[1]);
    reader.join();
  });
  EXPECT_EQ(r.exit_status, 0);
}

}  // namespace
