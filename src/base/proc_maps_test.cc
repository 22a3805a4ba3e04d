/*
 * Checks the helpers that read /proc by comparing their results with known text. Cases that need
 * chosen input build a FakeProc, write a file under this process's id, and then call the functions
 * under test, which open the fake file because the procfs_prefix flag points at the temporary
 * tree. That flag is process-wide, so FakeProc clears it when destroyed, and checks against the
 * real /proc run without one or clear the prefix first. The fatal case runs in a child process, so
 * that its abort does not end the test run.
 */
#include "base/proc_maps.h"

#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "core/time/clock.h"
#include "testing/child_process.h"
#include "testing/test.h"

namespace {

// A fake /proc tree under a temporary directory, used through procfs_prefix.
class FakeProc {
 public:
  // Two live objects would overwrite each other's prefix, so a test holds one at a time.
  FakeProc() {
    // mkdtemp replaces the X characters in place, so the template must be a writable array and not
    // a literal.
    char dir[] = "/tmp/fake_procXXXXXX";
    root_ = mkdtemp(dir);
    core::SetFlag(&FLAGS_procfs_prefix, root_);
  }
  ~FakeProc() {
    // The prefix goes first, so that nothing opened from here on is looked up in the tree being
    // removed.
    core::SetFlag(&FLAGS_procfs_prefix, std::string());
    std::string cmd = "rm -rf " + root_;
    if (system(cmd.c_str()) != 0) MESSAGE("could not remove " << root_);
  }
  // Writes `text` at root + path, making the directories.
  void Write(const std::string& path, const std::string& text) {
    std::string full = root_;
    // The search starts at 1 to skip the leading slash. For "/proc/12/stat" it stops at 5 and 8
    // and makes "/proc" and "/proc/12". The result of mkdir is ignored because the directory often
    // exists already; a real failure shows up when the file is opened.
    for (size_t pos = 1; (pos = path.find('/', pos)) != std::string::npos; ++pos) {
      mkdir((root_ + path.substr(0, pos)).c_str(), 0755);
    }
    full += path;
    // Mode "w" empties an existing file, which lets the table-driven tests write one case after
    // another to the same path.
    FILE* f = fopen(full.c_str(), "w");
    REQUIRE(f != nullptr);
    fwrite(text.data(), 1, text.size(), f);
    fclose(f);
  }
  // Process and thread id are the same number here, which names the main thread's maps file. It is
  // the path that ProcMapsIterator reads for pid 0.
  std::string MapsPath() const {
    return "/proc/" + std::to_string(getpid()) + "/task/" + std::to_string(getpid()) + "/maps";
  }
  const std::string& root() const { return root_; }

 private:
  std::string root_;
};

TEST_CASE("File names get the procfs prefix only for /proc specs") {
  FakeProc proc;
  char buf[256];
  // Pid 0 stands for the calling process, so its own id appears in the name.
  const int n = proc_maps_internal::ConstructFilename("/proc/%d/stat", 0, buf, sizeof(buf));
  const std::string formatted = "/proc/" + std::to_string(getpid()) + "/stat";
  EXPECT_EQ(std::string(buf), proc.root() + formatted);
  // The returned length leaves out the prefix: for "/proc/1234/stat" it is 15, however long the
  // root is.
  EXPECT_EQ(n, static_cast<int>(formatted.size()));
  // The pid is supplied twice, so a spec may use it in two places. This one does not start with
  // /proc and gets no prefix.
  proc_maps_internal::ConstructFilename("/tmp/%d-%d", 12, buf, sizeof(buf));
  EXPECT_EQ(std::string(buf), "/tmp/12-12");

  proc.Write("/proc/" + std::to_string(getpid()) + "/stat", "fake stat");
  FILE* f = OpenProcFile("/proc/%d/stat", 0);
  REQUIRE(f != nullptr);
  char line[32] = {};
  EXPECT(fgets(line, sizeof(line), f) != nullptr);
  EXPECT_EQ(std::string(line), "fake stat");
  fclose(f);
  EXPECT(OpenProcFile("/proc/%d/no_such_file", 0) == nullptr);
}

TEST_CASE("A file name that does not fit is fatal (child process)") {
  // The name "/proc/1/status" needs 14 characters and a terminator, and the buffer has 8 bytes.
  testing::ChildResult result = testing::RunInChild([] {
    char buf[8];
    proc_maps_internal::ConstructFilename("/proc/%d/status", 1, buf, sizeof(buf));
  });
  EXPECT(result.Aborted());
  EXPECT_NE(result.output.find("Check snprintf(buf, buf_size, spec, pid, pid) < buf_size failed: "
                               "Output truncated."),
            std::string::npos);
}

TEST_CASE("The maps iterator parses lines, names and the last line without a newline") {
  FakeProc proc;
  std::string long_name(300, 'n');
  std::string text =
      "00400000-00452000 r-xp 00000000 08:02 173521 /usr/bin/dbus-daemon\n"
      "garbage line\n"
      "7f0000000000-7f0000021000 rw-p 00001000 00:00 0 \n";
  // Enough lines to need several refills of the 5120-byte buffer.
  for (int i = 0; i < 100; ++i) {
    // A line is 343 bytes with its newline, so the hundred of them come to 34300 bytes and some
    // must straddle a refill.
    text += "10000000-10001000 r--s 00000000 fd:01 42 /" + long_name + "\n";
  }
  text += "20000000-20001000 ---p 00000000 00:00 7 [last]";
  proc.Write(proc.MapsPath(), text);

  ProcMapsIterator::Buffer buffer;
  // The buffer is supplied by the caller here; other tests leave it out and let the iterator
  // provide its own.
  ProcMapsIterator it(0, &buffer);
  REQUIRE(it.Valid());
  uint64_t start, end, offset;
  int64_t inode;
  char *flags, *filename;
  dev_t dev;
  REQUIRE(it.NextExt(&start, &end, &flags, &offset, &inode, &filename, &dev));
  EXPECT_EQ(start, 0x400000u);
  EXPECT_EQ(end, 0x452000u);
  EXPECT_EQ(std::string(flags), "r-xp");
  EXPECT_EQ(offset, 0u);
  // The two halves of the device field are hexadecimal, as the wider numbers in the FormatLine
  // test show.
  EXPECT_EQ(dev, makedev(8, 2));
  EXPECT_EQ(inode, 173521);
  EXPECT_EQ(std::string(filename), "/usr/bin/dbus-daemon");

  REQUIRE(it.Next(&start, &end, &flags, &offset, &inode, &filename));  // garbage skipped
  EXPECT_EQ(start, 0x7f0000000000u);
  EXPECT_EQ(offset, 0x1000u);
  // A mapping without a name yields an empty string, not a null pointer.
  EXPECT_EQ(std::string(filename), "");

  int long_lines = 0;
  // Null is accepted for the fields a caller does not want. The break leaves the last record's
  // values in place for the checks after the loop.
  while (it.Next(&start, nullptr, nullptr, nullptr, &inode, &filename)) {
    if (start == 0x20000000u) break;
    EXPECT_EQ(std::string(filename), "/" + long_name);
    ++long_lines;
  }
  // An exact count shows that no line was lost or split in two at a refill.
  EXPECT_EQ(long_lines, 100);
  EXPECT_EQ(start, 0x20000000u);
  EXPECT_EQ(inode, 7);
  EXPECT_EQ(std::string(filename), "[last]");
  EXPECT_FALSE(it.Next(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr));
}

TEST_CASE("The maps iterator cuts a line longer than its buffer and drops the rest of it") {
  // The longest piece of a line the buffer can hold, with one byte left for the terminator.
  const size_t line_max = ProcMapsIterator::kBufSize - 1;
  const std::string tail = " 10000-20000 r-xp 00000000 08:01 77 /tail";
  const std::string next = "20000-30000 r--p 00000000 08:01 78 /next\n";
  const std::string head = "30000-40000 r--p 00000000 08:01 79 /";
  struct Case {
    std::string what;
    std::string text;
    std::vector<std::string> names;  // one per record, in order
  };
  // In the first and last case "#" and the blanks fill more than the buffer, so the tail would
  // parse as a mapping if the remainder were taken for a new line. The second needs more than one
  // refill to reach its newline. In the cut and exact cases the head takes 36 characters, so the
  // name keeps its slash and line_max - 36 letters. The last case has no newline, so dropping must
  // also stop at the end of the file.
  const Case cases[] = {
      {"a refused line whose tail looks like a mapping",
       "#" + std::string(line_max, ' ') + tail + "\n" + next, {"/next"}},
      {"a mapping whose name is cut, twice the buffer long",
       head + std::string(2 * line_max, 'a') + tail + "\n" + next,
       {"/" + std::string(line_max - head.size(), 'a'), "/next"}},
      {"a line exactly as long as the buffer holds",
       head + std::string(line_max - head.size(), 'b') + "\n" + next,
       {"/" + std::string(line_max - head.size(), 'b'), "/next"}},
      {"a last line without a newline, longer than the buffer",
       next + "#" + std::string(line_max, ' ') + tail, {"/next"}},
  };
  FakeProc proc;
  for (const Case& c : cases) {
    CAPTURE(c.what);
    proc.Write(proc.MapsPath(), c.text);
    ProcMapsIterator it(0);
    REQUIRE(it.Valid());
    std::vector<std::string> names;
    char* filename;
    while (it.Next(nullptr, nullptr, nullptr, nullptr, nullptr, &filename)) {
      names.push_back(filename);
    }
    EXPECT_EQ(names, c.names);
  }
}

TEST_CASE("The maps iterator of this process finds the mapping of its own code") {
  // No FakeProc is alive, so this reads the real maps file.
  ProcMapsIterator it(0);
  REQUIRE(it.Valid());
  // The address of a function lies inside an executable mapping of the program.
  const uint64_t here = reinterpret_cast<uint64_t>(&IsDebuggerAttached);
  uint64_t start, end;
  char* flags;
  bool found = false;
  while (it.Next(&start, &end, &flags, nullptr, nullptr, nullptr)) {
    // The end address is exclusive. Mappings do not overlap, so one record at most decides the
    // result; index 2 of "r-xp" is the execute flag.
    if (start <= here && here < end) found = flags[2] == 'x';
  }
  EXPECT(found);
}

TEST_CASE("FormatLine writes the maps format") {
  char buf[128];
  struct Case {
    const char* flags;
    const char* perms;
  };
  // Missing letters become "-", and the fourth place is "p" unless the flags supply a different
  // letter there: "rw" gives "rw-p", while "rwxs" gives "rwx-". Null flags count as no
  // permissions.
  const Case kCases[] = {{"rw", "rw-p"}, {"r-xp", "r-xp"}, {"rwxs", "rwx-"}, {nullptr, "---p"}};
  for (const Case& c : kCases) {
    const int n = ProcMapsIterator::FormatLine(buf, sizeof(buf), 0x1000, 0x2000, c.flags, 0x30,
                                               99, "/lib/x.so", makedev(8, 2));
    EXPECT_EQ(std::string(buf, n),
              std::string("00001000-00002000 ") + c.perms + " 00000030 08:02 99          /lib/x.so\n");
  }
  // A line that does not fit returns 0 instead of a cut line.
  EXPECT_EQ(ProcMapsIterator::FormatLine(buf, 10, 0x1000, 0x2000, "r", 0, 0, "", 0), 0);
}

TEST_CASE("FormatLine writes the device as major:minor, which the iterator reads back") {
  struct Case {
    dev_t dev;
    const char* text;
  };
  // Both numbers are hexadecimal with at least two digits: 300 is 12c, 259 is 103 and 65541 is
  // 10005. A fixed width of two would lose the upper digits.
  const Case kCases[] = {
      {makedev(8, 2), "08:02"},
      {makedev(0, 300), "00:12c"},            // an anonymous device of a busy host
      {makedev(259, 65541), "103:10005"},     // a disk partition with a wide minor
      {makedev(0xfff, 0xfffff), "fff:fffff"},  // the widest the kernel shows
  };
  FakeProc proc;
  for (const Case& c : kCases) {
    CAPTURE(c.text);
    char buf[128];
    const int n =
        ProcMapsIterator::FormatLine(buf, sizeof(buf), 0x1000, 0x2000, "r-xp", 0, 5, "/x", c.dev);
    REQUIRE(n > 0);
    const std::string line(buf, n);
    // The device is the fourth field. The nested searches find the third blank, at index 31 after
    // a 17-character range, the permissions and an 8-digit offset, so the field starts at 32.
    const size_t device_at = line.find(' ', line.find(' ', line.find(' ') + 1) + 1) + 1;
    EXPECT_EQ(line.substr(device_at, line.find(' ', device_at) - device_at), std::string(c.text));
    proc.Write(proc.MapsPath(), line);
    ProcMapsIterator it(0);
    dev_t dev = 0;
    REQUIRE(it.NextExt(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &dev));
    EXPECT_EQ(dev, c.dev);
  }
}

TEST_CASE("ReadProcFileToString stops at max_size") {
  FakeProc proc;
  proc.Write("/proc/" + std::to_string(getpid()) + "/cmdline", "0123456789abcdef");
  // The old content shows that the call replaces the string and does not append to it.
  std::string out = "old";
  EXPECT_EQ(ReadProcFileToString("/proc/%d/cmdline", 0, 10, &out), 10);
  EXPECT_EQ(out, "0123456789");
  EXPECT_EQ(ReadProcFileToString("/proc/%d/cmdline", 0, 100, &out), 16);
  EXPECT_EQ(out, "0123456789abcdef");
  // A missing file gives -1, which differs from the 0 of an empty read, and still clears the
  // string.
  EXPECT_EQ(ReadProcFileToString("/proc/%d/missing", 0, 10, &out), -1);
  EXPECT(out.empty());
}

TEST_CASE("IsDebuggerAttached and TracerPid read the tracer id") {
  struct Case {
    const char* status;
    bool want;
    pid_t pid;
  };
  // The key counts only at the start of a line, so a command name that contains it is ignored. A
  // value that is not a usable process id, such as "12x", still reports a debugger, but TracerPid
  // gives 0 for it.
  const Case kCases[] = {
      {"Name:\tx\nTracerPid:\t0\nUid:\t0\n", false, 0},
      {"Name:\tx\nTracerPid:\t4242\nUid:\t0\n", true, 4242},
      {"Name:\tx\nTracerPid:\t01\n", true, 1},
      {"Name:\tx\nUid:\t0\n", false, 0},
      {"Name:\tTracerPid:\t1234\nTracerPid:\t0\n", false, 0},  // a command name holding the key
      {"TracerPid:\t7\n", true, 7},
      {"TracerPid:\t99999999999\n", true, 0},  // past a process id's range
      {"TracerPid:\t12x\n", true, 0},
  };
  FakeProc proc;
  for (const Case& c : kCases) {
    CAPTURE(std::string(c.status));
    proc.Write("/proc/self/status", c.status);
    EXPECT_EQ(IsDebuggerAttached(), c.want);
    EXPECT_EQ(TracerPid(), c.pid);
  }
  // The fake tree still exists, but without the prefix the functions read the real status file.
  core::SetFlag(&FLAGS_procfs_prefix, std::string());
  EXPECT_FALSE(IsDebuggerAttached());  // the real file: nobody traces the test
  EXPECT_EQ(TracerPid(), 0);
}

TEST_CASE("CPU usage grows and the start-up time is recorded once asked") {
  // This holds only while nothing earlier in the process has called StartUpWallTimer.
  EXPECT(GetInitVornelTime() == core::UnixEpoch());
  const core::Duration before = base::CPUUsage();
  // Volatile keeps the compiler from removing the loop, which has to burn measurable CPU time.
  volatile uint64_t sink = 0;
  for (uint64_t i = 0; i < 20'000'000; ++i) sink = sink + i;
  EXPECT_GT(base::CPUUsage(), before);
  // Taken before the timer starts, so the recorded time cannot be earlier.
  const core::Time now = core::Now();
  base::internal::StartUpWallTimer();
  EXPECT_GE(GetInitVornelTime(), now);
}

}  // namespace
