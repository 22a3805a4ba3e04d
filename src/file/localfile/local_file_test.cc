/*
 * Checks the local file system code against the kernel's own view of the same files. A case builds
 * a small tree in a ScratchDir with Put, acts on it through Open, Delete, Copy or the default
 * FileFactory, and then compares status codes, messages and bytes with what plain POSIX calls and
 * Slurp report. Work that needs another user or a lowered resource limit runs in a forked child,
 * which answers through its exit status or its stderr. The mode, large read and attribute cases
 * repeat over the directories from TestFileSystems, since disk and tmpfs can differ.
 */
#include "file/localfile/local_file.h"

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "file/base/file_factory.h"
#include "file/base/helpers.h"
#include "core/strings/cord.h"
#include "strings/memblock.h"
#include "file/base/test_tree_factory.h"
#include "core/strings/match.h"
#include "testing/child_process.h"
#include "testing/test.h"

namespace file {
namespace {

// A temporary directory, removed with everything in it.
class ScratchDir {
 public:
  // Under `base`: /tmp (ext4 here) by default, /dev/shm for tmpfs.
  explicit ScratchDir(const std::string& base = "/tmp") {
    // Cases that begin with a ScratchDir need no set-up of their own; the /dev/full case opens a
    // file before it has one and so makes this call itself.
    file_testing::InitLocalFiles();
    std::string templ = base + "/local_file_test.XXXXXX";
    // mkdtemp writes the final name over the X's in place, so the template has to be a mutable
    // string and is copied to path_ only afterwards. The directory comes out with mode 0700, which
    // is why cases that switch user widen it first.
    REQUIRE(mkdtemp(templ.data()) != nullptr);
    path_ = templ;
  }
  // Cases leave directories without their write bit (0555, 0500), and rm could not empty those as
  // an ordinary user, so the permissions are restored first. The path goes to the shell unquoted,
  // so `base` must hold no spaces or shell characters.
  ~ScratchDir() { (void)system(("chmod -R u+rwx " + path_ + " 2>/dev/null; rm -rf " + path_).c_str()); }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Replaces whatever the file held. The stream is a temporary that dies at the end of the
// statement, so the data is flushed and the file closed before Put returns.
void Put(const std::string& path, const std::string& data) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << data;
}

// Gives an empty string for a file that cannot be opened as well as for an empty one, so a caller
// that cares about the difference has to check existence separately.
std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST_CASE("Opening bad paths fails with the right code and text, nothing lost") {
  ScratchDir dir;
  Put(dir / "f", "keep");
  REQUIRE(mkdir((dir / "d").c_str(), 0700) == 0);
  Options exclusive;
  exclusive.mutable_open_file()->set_fail_if_exists(true);
  // A read-only open(2) of a directory succeeds in the kernel, so the "d" row needs a check beyond
  // the system call, and its text carries no path. The name of 5000 characters is over the
  // kernel's limits and is reported as NOT_FOUND, not as an invalid argument.
  const struct {
    std::string path;
    const char* mode;
    Options options;
    core::StatusCode code;
    std::string text;
  } rows[] = {
      {dir / "missing", "r", Options(), core::StatusCode::kNotFound,
       "open failed for " + (dir / "missing") + ": No such file or directory"},
      {dir / "nodir/x", "w", Options(), core::StatusCode::kNotFound,
       "open failed for " + (dir / "nodir/x") + ": No such file or directory"},
      {dir / "f/x", "r", Options(), core::StatusCode::kFailedPrecondition,
       "open failed for " + (dir / "f/x") + ": Not a directory"},
      {dir / "d", "r", Options(), core::StatusCode::kFailedPrecondition,
       "Open failed: Is a directory"},
      {dir / std::string(5000, 'n'), "r", Options(), core::StatusCode::kNotFound,
       "open failed for " + (dir / std::string(5000, 'n')) + ": File name too long"},
      {dir / "f", "w", exclusive, core::StatusCode::kAlreadyExists,
       "open failed for " + (dir / "f") + ": File exists"},
      {dir / "f", "x", exclusive, core::StatusCode::kUnimplemented,
       "'fail_if_exists' is incompatible with mode: x"},
  };
  for (const auto& row : rows) {
    // Cut to 80 characters so that the 5000-character name does not flood a failure report.
    CAPTURE(row.path.substr(0, 80));
    CAPTURE(row.mode);
    File* f = nullptr;
    core::Status status = Open(row.path, row.mode, &f, row.options);
    // A failed Open hands out no File, so the caller has nothing to close.
    EXPECT(f == nullptr);
    EXPECT_EQ(status.code(), row.code);
    EXPECT_EQ(status.message(), row.text);
  }
  // The exclusive "w" row would have emptied this file if the existence check came after the
  // truncation.
  EXPECT_EQ(Slurp(dir / "f"), "keep");
}

TEST_CASE("Refused reads, writes and creations are PERMISSION_DENIED for any user") {
  ScratchDir dir;
  Put(dir / "ro", "x");
  // One file per refused direction: 0444 refuses the write, 0222 the read, and the 0555 directory
  // below refuses a new entry.
  REQUIRE(chmod((dir / "ro").c_str(), 0444) == 0);
  Put(dir / "wo", "x");
  REQUIRE(chmod((dir / "wo").c_str(), 0222) == 0);
  REQUIRE(mkdir((dir / "closed").c_str(), 0555) == 0);
  // The other user must be able to pass through the scratch directory. With the original 0700 the
  // rows would be refused at the parent, whatever the modes of the files themselves.
  REQUIRE(chmod(dir.path().c_str(), 0755) == 0);
  // Root is not held back by permission bits, so the rows mean something only under another user.
  // The switch is made in a child because a root process that has called setuid cannot return, and
  // later cases would run without their rights.
  const testing::ChildResult r = testing::RunInChild([&] {
    // _exit skips the exit handlers inherited from the parent. Status 3 means that the switch of
    // user failed, 1 that a row gave the wrong answer, 0 that the rows passed.
    if (geteuid() == 0 && setuid(65534) != 0) _exit(3);
    const struct {
      std::string path;
      const char* mode;
    } rows[] = {{dir / "ro", "w"}, {dir / "wo", "r"}, {dir / "closed/new", "w"}};
    for (const auto& row : rows) {
      File* f = nullptr;
      core::Status status = Open(row.path, row.mode, &f, Defaults());
      if (status.code() != core::StatusCode::kPermissionDenied || f != nullptr ||
          status.message() != "open failed for " + row.path + ": Permission denied") {
        fprintf(stderr, "bad: %s %s\n", row.path.c_str(), status.ToString().c_str());
        _exit(1);
      }
    }
    _exit(0);
  });
  CAPTURE(r.output);
  EXPECT(r.exited);
  EXPECT_EQ(r.exit_status, 0);
}

TEST_CASE("Rename without overwrite never replaces a target, also one created meanwhile") {
  ScratchDir dir;
  Put(dir / "from", "from");
  Put(dir / "to", "to");
  FileFactory* local = FileFactory::GetDefaultFactory();
  REQUIRE(local != nullptr);
  // The defaults do not ask for overwriting, so an existing target has to stop the rename with
  // both files left as they are.
  core::Status status = local->Rename(dir / "from", dir / "to", Defaults());
  EXPECT_EQ(status.code(), core::StatusCode::kAlreadyExists);
  EXPECT_EQ(status.message(), "Rename failed: " + (dir / "to") + " exists");
  EXPECT_EQ(Slurp(dir / "from"), "from");
  EXPECT_EQ(Slurp(dir / "to"), "to");

  // A thread keeps re-creating the target; a rename that wins leaves the source gone and the
  // target holding the source's bytes, one that loses leaves both as they were.
  std::atomic<bool> stop{false};
  std::thread creator([&] {
    while (!stop.load()) {
      // O_EXCL makes the open fail when the name exists, so this thread writes only to files it
      // has just created and cannot damage one the rename put there.
      int fd = open((dir / "race").c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
      if (fd >= 0) {
        (void)write(fd, "mine", 4);
        close(fd);
      }
    }
  });
  // A round starts from a fresh source and ends by unlinking the target, so the name is free again
  // and the two threads compete for it 2000 times.
  for (int i = 0; i < 2000; ++i) {
    Put(dir / "src", "src");
    status = local->Rename(dir / "src", dir / "race", Defaults());
    if (status.ok()) {
      // After a win the source name must be gone: a rename built from link and unlink would show
      // up here if the second half were left out.
      EXPECT_EQ(access((dir / "src").c_str(), F_OK), -1);
    } else {
      REQUIRE_EQ(status.code(), core::StatusCode::kAlreadyExists);
      EXPECT_EQ(Slurp(dir / "src"), "src");
      const std::string target = Slurp(dir / "race");
      // The target can be seen empty because the creator opens the file first and writes its four
      // bytes in a second call.
      const bool expected = target == "mine" || target == "src" || target.empty();
      EXPECT(expected);
    }
    // Never a replaced file: the creator's bytes are only gone when we removed them.
    unlink((dir / "race").c_str());
  }
  // Set before the join, which would otherwise wait forever on the creator's loop.
  stop = true;
  creator.join();
}

// The recursive walk stats what it could not delete on fibres, and the walk runs in a forked
// child: the process must not have fibre threads yet when it forks.
TEST_CASE("Deletion: files, empty and non-empty directories, NUL bytes, recursive walks (fresh process)") {
  // The first pass only starts this same case again by its title in a new process, so the string
  // below must stay identical to the one in TEST_CASE. The second pass finds itself in that
  // process and goes on to the real checks.
  if (!testing::InFreshProcess()) {
    const testing::ChildResult r = testing::RunTestCaseInFreshProcess(
        "Deletion: files, empty and non-empty directories, NUL bytes, recursive walks (fresh process)");
    CAPTURE(r.output);
    EXPECT(testing::PassedInFreshProcess(r));
    return;
  }
  ScratchDir dir;
  REQUIRE(mkdir((dir / "full").c_str(), 0700) == 0);
  Put(dir / "full/x", "");
  // A plain Delete does not descend: the directory stays until its one entry has been deleted
  // separately.
  core::Status status = Delete(dir / "full", Defaults());
  EXPECT_EQ(status.code(), core::StatusCode::kFailedPrecondition);
  EXPECT_EQ(status.message(), "Delete failed: " + (dir / "full") + ": Directory not empty");
  EXPECT(Delete(dir / "full/x", Defaults()).ok());
  EXPECT(Delete(dir / "full", Defaults()).ok());
  File* f = nullptr;
  // The explicit length of 8 keeps the NUL byte and the "b" after it in the name. Cut at the NUL,
  // the path would name /tmp/a, a different file, so the request is refused as invalid.
  status = Open(std::string("/tmp/a\0b", 8), "r", &f, Defaults());
  EXPECT_EQ(status.code(), core::StatusCode::kInvalidArgument);

  // A tree with hidden and backup files, and, in a directory the user may not write, a link to a
  // directory outside: the outside directory is never touched. Left: t, locked, and the link,
  // which a stat that follows it reports as a directory.
  ScratchDir outside;
  Put(outside / "precious", "p");
  // Anyone could remove the outside file, were the walk to go there.
  REQUIRE(chmod(outside.path().c_str(), 0777) == 0);
  REQUIRE(mkdir((dir / "t").c_str(), 0700) == 0);
  REQUIRE(mkdir((dir / "t/locked").c_str(), 0700) == 0);
  Put(dir / "t/.hidden", "");
  Put(dir / "t/backup~", "");
  REQUIRE(symlink(outside.path().c_str(), (dir / "t/locked/link").c_str()) == 0);
  // The link goes in before the directory loses its write bit. From here on its owner can neither
  // add nor remove entries, which is what makes the walk leave something behind.
  REQUIRE(chmod((dir / "t/locked").c_str(), 0500) == 0);
  REQUIRE(chmod(dir.path().c_str(), 0755) == 0);
  const testing::ChildResult r = testing::RunInChild([&] {
    if (geteuid() == 0) {
      // Ownership is handed over while the child is still root; after setuid it could no longer
      // change it. Owning t lets the new user delete the two files there, while locked still
      // refuses.
      if (chown(dir.path().c_str(), 65534, 65534) != 0) _exit(4);
      if (system(("chown -R 65534 " + (dir / "t")).c_str()) != 0) _exit(4);
      if (setuid(65534) != 0) _exit(3);
    }
    // Starting at -1 makes a count that the walk did not fill in stand out from a true zero.
    int dirs = -1, files = -1;
    Operation op;
    FileFactory::GetDefaultFactory()->DeleteRecursivelyWithOp(dir / "t", &dirs, &files, &op);
    // The child's variables are copies, so the parent learns the counts only from this line in the
    // captured output.
    fprintf(stderr, "counts %d %d %d\n", dirs, files, static_cast<int>(op.status().code()));
    _exit(0);
  });
  CAPTURE(r.output);
  // Three directories are left as the comment above lists them, no files, since .hidden and
  // backup~ were deleted, and the last number is the operation's status code.
  EXPECT_NE(r.output.find("counts 3 0 7"), std::string::npos);
  EXPECT_EQ(Slurp(outside / "precious"), "p");
  EXPECT_EQ(access((dir / "t/.hidden").c_str(), F_OK), -1);
  EXPECT_EQ(access((dir / "t/backup~").c_str(), F_OK), -1);
}

// While the delete walks the tree, another thread keeps swapping a subdirectory for a symbolic
// link to a directory outside: the walk must never reach through the link.
TEST_CASE("A recursive delete racing a directory swapped for a link never leaves the tree") {
  constexpr int kRounds = 40;
  constexpr int kFiles = 40;
  file_testing::InitLocalFiles();
  ScratchDir outside;
  ScratchDir dir;
  auto name = [](int i) { return "f" + std::to_string(i); };
  // The outside files bear the same names, f0 to f39, as those in the subdirectory. A walk that
  // lists the real directory and then deletes by path through the link would therefore hit
  // existing files here, and the loss would be counted.
  for (int i = 0; i < kFiles; ++i) Put(outside / name(i), "p");
  int lost = 0;
  // Stops at the first round that lost something, as the outside files are not put back between
  // rounds.
  for (int round = 0; round < kRounds && lost == 0; ++round) {
    const std::string tree = dir / "t";
    const std::string sub = tree + "/sub";
    REQUIRE(mkdir(tree.c_str(), 0700) == 0);
    REQUIRE(mkdir(sub.c_str(), 0700) == 0);
    for (int i = 0; i < kFiles; ++i) Put(sub + "/" + name(i), "");
    std::atomic<bool> done{false};
    // In one turn `sub` is a real directory, missing, a link, missing, and real again. Once the
    // walk has deleted it the first rename fails, and the thread just spins until `done`. Relaxed
    // order is enough because the flag guards no other data.
    std::thread swapper([&] {
      const std::string aside = dir / "aside";
      while (!done.load(std::memory_order_relaxed)) {
        if (rename(sub.c_str(), aside.c_str()) != 0) continue;
        if (symlink(outside.path().c_str(), sub.c_str()) == 0) {
          (void)unlink(sub.c_str());
        }
        (void)rename(aside.c_str(), sub.c_str());
      }
    });
    int dirs = -1, files = -1;
    Operation op;
    // The outcome and the counts are left unchecked, because a walk that finds the subdirectory
    // gone or changed may fail; what matters is the files outside.
    FileFactory::GetDefaultFactory()->DeleteRecursivelyWithOp(tree, &dirs, &files, &op);
    // The swapper has to end before the clean-up, or it could move `aside` back into a tree that
    // is being removed. `aside` is cleared too, as the directory may be parked there when the tree
    // goes, and the next round's mkdir needs a free name.
    done = true;
    swapper.join();
    (void)system(("rm -rf " + tree + " " + (dir / "aside")).c_str());
    for (int i = 0; i < kFiles; ++i) {
      if (access((outside / name(i)).c_str(), F_OK) != 0) ++lost;
    }
  }
  EXPECT_EQ(lost, 0);
}

TEST_CASE("Writes that fail are never OK") {
  file_testing::InitLocalFiles();
  File* f = nullptr;
  // The kernel accepts opens of /dev/full and fails the writes with "no space left on device",
  // which gives a full disk without filling one.
  REQUIRE(Open("/dev/full", "w", &f, Defaults()).ok());
  core::Status write = f->Write(core::Cord(std::string(100000, 'x')), nullptr, Defaults());
  core::Status close = f->Close(Defaults());
  // The write may be buffered, in which case the error first appears when Close flushes. Either
  // call may report it, but not neither, and the first one that failed must carry the code.
  const bool both_ok = write.ok() && close.ok();
  EXPECT_FALSE(both_ok);
  EXPECT_EQ((write.ok() ? close : write).code(), core::StatusCode::kResourceExhausted);

  ScratchDir dir;
  // Lowering the hard limit cannot be undone by an ordinary user and would hold for the later
  // cases too, so it is done in a child. Statuses 3 to 6 tell which step failed.
  const testing::ChildResult r = testing::RunInChild([&] {
    // Writing past the limit raises SIGXFSZ, which by default ends the process. Ignored, it lets
    // the write return an error that the code under test has to pass on.
    signal(SIGXFSZ, SIG_IGN);
    struct rlimit limit = {4096, 4096};
    if (setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(3);
    File* g = nullptr;
    if (!Open(dir / "limited", "w", &g, Defaults()).ok()) _exit(4);
    const std::string first(4096, 'a');
    // These 4096 bytes fill the limit exactly, so the single byte at offset 4096 is the first one
    // refused. It must give -1 and leave the file as it was.
    if (g->PWrite(0, first.data(), 4096) != 4096) _exit(5);
    const int64_t past = g->PWrite(4096, "b", 1);
    (void)g->Close(Defaults());
    _exit(past == -1 && Slurp(dir / "limited") == first ? 0 : 6);
  });
  CAPTURE(r.output);
  EXPECT(r.exited);
  EXPECT_EQ(r.exit_status, 0);
}

// The file systems the edge cases run on: the disk's and tmpfs, when the machine has one.
std::vector<std::string> TestFileSystems() {
  std::vector<std::string> bases = {"/tmp"};
  if (access("/dev/shm", W_OK) == 0) bases.push_back("/dev/shm");
  return bases;
}

void CheckModesAndStats(const std::string& base);

TEST_CASE("Modes, positioned reads and stats agree with the kernel, on disk and tmpfs") {
  for (const std::string& base : TestFileSystems()) {
    CAPTURE(base);
    CheckModesAndStats(base);
  }
}

// Compares three things with the kernel under `base`: what each mode lets a File do, how writes
// show up before a close, and what Stat and GetContents say about ordinary and special paths.
void CheckModesAndStats(const std::string& base) {
  ScratchDir dir(base);
  Put(dir / "m", "0123456789");
  const struct {
    const char* mode;
    bool readable, writable;
  } rows[] = {{"rb", true, false}, {"r+b", true, true}, {"rb+", true, true},
              {"rt+", true, true}, {"a", false, true},  {"a+", true, true}};
  for (const auto& row : rows) {
    CAPTURE(row.mode);
    // Written anew for each row, because the writable rows change the file and the later checks
    // count on ten bytes.
    Put(dir / "m", "0123456789");
    File* f = nullptr;
    REQUIRE(Open(dir / "m", row.mode, &f, Defaults()).ok());
    char buffer[4];
    EXPECT_EQ(f->PRead(2, buffer, 3) == 3, row.readable);
    // Append mode starts at the end of the existing ten bytes, so Tell gives 10 before anything is
    // written.
    if (row.mode[0] == 'a' && row.mode[1] == '\0') {
      int64_t at = -1;
      EXPECT(f->Tell(&at, Defaults()).ok());
      EXPECT_EQ(at, 10);
    }
    // A buffered write can be accepted and fail later, so the row counts as writable only if the
    // flush succeeds as well.
    const bool wrote = f->Write("z", 1) == 1 && f->Flush(Defaults()).ok();
    EXPECT_EQ(wrote, row.writable);
    (void)f->Close(Defaults());
  }

  // Every mode that writes sees its own writes at once: in the size, in seeks and in positioned
  // reads of either kind, whatever order its '+', 'b' and 't' come in.
  for (const char* mode : {"r+", "rb+", "r+b", "rt+", "r+t", "w", "w+", "wb+", "a", "a+", "at+"}) {
    CAPTURE(mode);
    Put(dir / "plus", "");
    File* f = nullptr;
    REQUIRE(Open(dir / "plus", mode, &f, Defaults()).ok());
    REQUIRE(f->Write(core::Cord("hello"), nullptr, Defaults()).ok());
    EXPECT_EQ(f->Size(), 5);
    // The end itself is a valid position: with five bytes, 5 is accepted and 6 refused, although
    // nothing has been flushed explicitly yet.
    EXPECT(f->Seek(5, Defaults()).ok());
    EXPECT_EQ(f->Seek(6, Defaults()).message(), "Attempt to seek past eof");
    FileStat record;
    REQUIRE(f->Stat(&record, Defaults()).ok());
    EXPECT_EQ(record.length, 5);
    // Modes without a plus are write-only here, so reading back through the same File is tried for
    // the others alone. Four bytes from offset 1 of "hello" give "ello".
    if (std::string(mode).find('+') != std::string::npos) {
      char bytes[5] = {};
      EXPECT_EQ(f->PRead(0, bytes, 5), 5);
      EXPECT_EQ(std::string(bytes, 5), "hello");
      core::Cord cord;
      EXPECT(f->PRead(1, &cord, 4, Defaults()).ok());
      EXPECT_EQ(std::string(cord), "ello");
    }
    EXPECT(f->Close(Defaults()).ok());
    EXPECT_EQ(Slurp(dir / "plus"), "hello");
  }

  Put(dir / "empty", "");
  // By now "m" holds "0123456789z", 11 bytes, from the last append row. The /proc file has a
  // reported size of 0 and still has contents, so a read that trusted the size would come back
  // empty.
  for (const std::string& path : {dir / "m", dir / "empty", dir.path(), std::string("/proc/self/status")}) {
    CAPTURE(path);
    struct stat st;
    REQUIRE(stat(path.c_str(), &st) == 0);
    FileStat record;
    REQUIRE(Stat(path, &record, Defaults()).ok());
    EXPECT_EQ(record.length, st.st_size);
    EXPECT_EQ(record.mode, st.st_mode);
    EXPECT(Exists(path, Defaults()).ok());
    std::string contents;
    if (S_ISDIR(st.st_mode)) {
      EXPECT_FALSE(GetContents(path, &contents, Defaults()).ok());
    } else {
      REQUIRE(GetContents(path, &contents, Defaults()).ok());
      if (path != "/proc/self/status") EXPECT_EQ(contents, Slurp(path));
      // The status text can change between two reads, so only a field name is looked for. For the
      // other paths the search is for the empty string, which is found in anything.
      EXPECT(contents.find(path == "/proc/self/status" ? "Pid:" : "") != std::string::npos);
    }
  }
  EXPECT_EQ(Exists(dir / "none", Defaults()).code(), core::StatusCode::kNotFound);
}

// The open flags of this process's descriptor of `path`, from /proc; -1 when none is open.
long OpenFlagsOf(const std::string& path) {
  for (int fd = 0; fd < 1024; ++fd) {
    char link[4096];
    const std::string at = "/proc/self/fd/" + std::to_string(fd);
    const ssize_t n = readlink(at.c_str(), link, sizeof(link));
    // readlink adds no terminating NUL, so the length it returned bounds the comparison. It fails
    // for numbers that are not open descriptors, and those are skipped. `path` must be absolute
    // and free of links, as /proc shows the resolved name.
    if (n <= 0 || std::string(link, static_cast<size_t>(n)) != path) continue;
    std::ifstream info("/proc/self/fdinfo/" + std::to_string(fd));
    std::string key, value;
    while (info >> key >> value) {
      // The kernel prints this field in octal.
      if (key == "flags:") return std::stol(value, nullptr, 8);
    }
  }
  return -1;
}

void CheckLargeReadsAndMaps(const std::string& base);

TEST_CASE("Large reads join the Cord without copies; maps, O_SYNC names, /proc and /sys") {
  for (const std::string& base : TestFileSystems()) {
    CAPTURE(base);
    CheckLargeReadsAndMaps(base);
  }
}

// Goes through large reads, maps, O_SYNC names, Create and files without a true size, reusing `f`
// for one open File after another; it must be closed before the next Open overwrites it.
void CheckLargeReadsAndMaps(const std::string& base) {
  ScratchDir dir(base);
  std::string big(3 << 20, 'x');
  // Marks that are 4099 bytes apart drift against page and buffer borders, so a block that is lost
  // or out of place changes the comparison. At i = 4099 the byte becomes 4099 % 251 = 83.
  for (size_t i = 0; i < big.size(); i += 4099) big[i] = static_cast<char>(i % 251);
  Put(dir / "big", big);
  File* f = nullptr;
  REQUIRE(Open(dir / "big", "r", &f, Defaults()).ok());
  core::Cord cord;
  REQUIRE(f->Read(&cord, 3 << 20, Defaults()).ok());
  std::vector<size_t> chunks;
  for (std::string_view chunk : cord.Chunks()) chunks.push_back(chunk.size());
  // Chunks this large are the read buffers themselves.
  EXPECT_EQ(chunks, (std::vector<size_t>{2 << 20, 1 << 20}));
  EXPECT(std::string(cord) == big);
  // A short read of 10 bytes at the end: the 4 bytes found, and OUT_OF_RANGE naming both counts.
  REQUIRE(f->Seek((3 << 20) - 4, Defaults()).ok());
  core::Cord tail;
  core::Status status = f->Read(&tail, 10, Defaults());
  EXPECT_EQ(status.code(), core::StatusCode::kOutOfRange);
  EXPECT_EQ(status.message(), "Requested 10 bytes but only read 4.");
  EXPECT_EQ(tail.size(), 4u);
  EXPECT_EQ(f->Seek((3 << 20) + 1, Defaults()).message(), "Attempt to seek past eof");

  // mmap takes only page-aligned offsets, and 5000 is not one. The block must still begin at the
  // byte asked for, not at the page start below it, and have the length asked for.
  std::unique_ptr<strings::MemBlock> block(f->TryMMap(5000, 100));
  REQUIRE(block != nullptr);
  EXPECT_EQ(block->length(), 100u);
  EXPECT_EQ(std::string(block->data(), 100), big.substr(5000, 100));
  // Past the end of the file nothing is mapped: touching such a mapping would raise SIGBUS.
  EXPECT(f->TryMMap((3 << 20) - 10, 65536) == nullptr);
  EXPECT(f->Close(Defaults()).ok());

  // A name matching --osync_files_re opens with O_SYNC; others do not.
  FLAGS_osync_files_re = "\\.sync$";
  // The flag is changed again before the first Open, so the factory has to take in the pattern
  // while it is being created.
  std::unique_ptr<localfile::LocalFileFactory> factory(localfile::NewFactory());
  FLAGS_osync_files_re = "";
  for (const char* name : {"log.sync", "log.plain"}) {
    CAPTURE(name);
    REQUIRE(factory->Open(dir / name, "w", &f, Defaults()).ok());
    const long flags = OpenFlagsOf(dir / name);
    // O_SYNC consists of more than one bit on Linux and shares one with O_DSYNC, so the whole
    // value is compared instead of testing for nonzero.
    EXPECT_EQ((flags & O_SYNC) == O_SYNC, std::string(name) == "log.sync");
    EXPECT_EQ(f->Write("abc", 3), 3);
    // Each write of an O_SYNC file is flushed at once.
    if (std::string(name) == "log.sync") EXPECT_EQ(Slurp(dir / name), "abc");
    EXPECT(f->Close(Defaults()).ok());
    EXPECT_EQ(Slurp(dir / name), "abc");
  }

  // Create with "=w" opens, when its holder opens it, as "w" does.
  Put(dir / "created", "old contents");
  // Create returns a File that is not open yet. The later Open truncates, so "old contents"
  // shrinks to the single "n".
  File* created = factory->Create((dir / "created").c_str(), "=w");
  REQUIRE(created != nullptr);
  REQUIRE(created->Open());
  EXPECT_EQ(created->Write("n", 1), 1);
  EXPECT(created->Close(Defaults()).ok());
  EXPECT_EQ(Slurp(dir / "created"), "n");
  EXPECT(factory->CreateFullySpecified((dir / "g").c_str(), "w", Attr_t::DEFAULT, 0x7fffffff,
                                       "root") == nullptr);

  // /proc files report size 0, yet positioned reads find the bytes at any offset below the end;
  // past the end they come back short. The first two lines (name and umask) do not change.
  REQUIRE(Open("/proc/self/status", "r", &f, Defaults()).ok());
  const std::string status_text = Slurp("/proc/self/status");
  // The inner find gives the end of the first line, the outer one the end of the second. For
  // "Name:\tx" and "Umask:\t0022" that is index 19, and the offset stable - 4 = 15 reads "0022".
  const size_t stable = status_text.find('\n', status_text.find('\n') + 1);
  REQUIRE(stable != std::string::npos);
  for (size_t offset : {size_t{0}, size_t{1}, size_t{5}, stable / 2, stable - 4}) {
    CAPTURE(offset);
    core::Cord proc;
    REQUIRE(f->PRead(static_cast<int64_t>(offset), &proc, 4, Defaults()).ok());
    EXPECT_EQ(std::string(proc), status_text.substr(offset, 4));
  }
  core::Cord later;
  // This far into the file the values may change from read to read, so the number of bytes is
  // compared and not the text.
  EXPECT(f->PRead(200, &later, 10, Defaults()).ok());
  EXPECT_EQ(later.size(), 10u);
  core::Cord past;
  EXPECT_EQ(f->PRead(1 << 20, &past, 10, Defaults()).code(), core::StatusCode::kOutOfRange);
  char buffer[5];
  EXPECT_EQ(f->PRead(0, buffer, 5), 5);
  EXPECT_EQ(std::string(buffer, 5), "Name:");
  EXPECT(f->Close(Defaults()).ok());
  // /sys files have no size: seeks are not checked, a stat of the length is refused.
  if (Open("/sys/devices/system/cpu/online", "r", &f, Defaults()).ok()) {
    EXPECT_EQ(f->Size(), -1);
    EXPECT(f->Seek(100, Defaults()).ok());
    FileStat stat;
    EXPECT_EQ(f->Stat(&stat, Defaults()).code(), core::StatusCode::kInvalidArgument);
    EXPECT(f->Close(Defaults()).ok());
  }
}

// The user.* extended attributes of `path`, as "name=value" in name order.
std::vector<std::string> UserAttributes(const std::string& path) {
  char names[4096];
  const ssize_t size = listxattr(path.c_str(), names, sizeof(names));
  std::vector<std::string> out;
  for (ssize_t at = 0; at < size;) {
    const std::string name(names + at);
    // The names come back to back, each ended by a NUL: for "user.a" and "user.bc" the position
    // goes 0, 7, 15.
    at += static_cast<ssize_t>(name.size()) + 1;
    if (name.rfind("user.", 0) != 0) continue;
    char value[256];
    const ssize_t n = getxattr(path.c_str(), name.c_str(), value, sizeof(value));
    // Values are raw bytes that may contain NULs, as "x\0y" does below, so the length comes from
    // getxattr.
    out.push_back(name + "=" + std::string(value, n > 0 ? static_cast<size_t>(n) : 0));
  }
  std::sort(out.begin(), out.end());
  return out;
}

TEST_CASE("Copy carries the user.* extended attributes, on disk and tmpfs") {
  // The attributes of a row must stand in name order, because UserAttributes sorts what it finds
  // and the two lists are compared as they are. An empty value has to survive the copy too.
  const struct {
    const char* name;
    std::vector<std::pair<std::string, std::string>> attributes;
  } rows[] = {
      {"none", {}},
      {"one", {{"user.origin", "build"}}},
      {"several", {{"user.a", ""}, {"user.b", std::string("x\0y", 3)}, {"user.c", "3"}}},
  };
  for (const std::string& base : TestFileSystems()) {
    ScratchDir dir(base);
    for (const auto& row : rows) {
      CAPTURE(base);
      CAPTURE(row.name);
      const std::string from = dir / (std::string(row.name) + ".src");
      const std::string to = dir / (std::string(row.name) + ".dst");
      Put(from, "payload");
      std::vector<std::string> expected;
      for (const auto& [name, value] : row.attributes) {
        REQUIRE(setxattr(from.c_str(), name.c_str(), value.data(), value.size(), 0) == 0);
        expected.push_back(name + "=" + value);
      }
      REQUIRE(Copy(from, to, nullptr, Defaults()).ok());
      EXPECT_EQ(Slurp(to), "payload");
      EXPECT_EQ(UserAttributes(to), expected);
    }
    // An attribute the destination refuses fails the open with its name, the path and the reason.
    Options options;
    tech::file::CopyableExtendedAttributes attributes;
    tech::file::ExtendedAttribute* attribute = attributes.add_attributes();
    // 305 characters in all, beyond the 255 the kernel allows for an attribute name, so setting it
    // fails on either file system.
    const std::string long_name = "user." + std::string(300, 'n');
    attribute->set_name(long_name);
    attribute->set_value("v");
    msg::Any* entry = options.mutable_open_file()->mutable_stat()->add_extended_attributes();
    entry->set_type_url(tech::file::kCopyableExtendedAttributesUrl);
    entry->set_value(attributes.SerializeAsString());
    File* f = nullptr;
    const core::Status status = Open(dir / "refused", "w", &f, options);
    EXPECT_EQ(status.code(), core::StatusCode::kOutOfRange);
    EXPECT_EQ(status.message(), "Could not set extended attribute " + long_name + " on " +
                                    (dir / "refused") + ": Numerical result out of range");
    // The file itself could be opened, yet the caller gets no File once an attribute is refused.
    EXPECT(f == nullptr);
  }
}

TEST_CASE("Local setters, copies and snapshots") {
  ScratchDir dir;
  FileFactory* local = FileFactory::GetDefaultFactory();
  Put(dir / "f", "payload");
  Put(dir / "g", "other");
  Options no_overwrite;
  EXPECT_EQ(Copy(dir / "f", dir / "g", nullptr, no_overwrite).code(),
            core::StatusCode::kAlreadyExists);
  EXPECT_EQ(Slurp(dir / "g"), "other");
  no_overwrite.mutable_copy()->set_overwrite(true);
  EXPECT(Copy(dir / "f", dir / "g", nullptr, no_overwrite).ok());
  EXPECT_EQ(Slurp(dir / "g"), "payload");

  tech::file::StatProto values;
  EXPECT_EQ(local->SetStat(dir / "f", tech::file::STAT_LENGTH, values, Defaults()).message(),
            "Unsupported property requested in SetStat mask: 2");
  // The mode alone keeps the sticky bit; the sticky bit alone keeps the mode.
  REQUIRE(chmod((dir / "f").c_str(), 01644) == 0);
  values.set_mode(0600);
  EXPECT(local->SetStat(dir / "f", tech::file::STAT_MODE, values, Defaults()).ok());
  struct stat st;
  REQUIRE(stat((dir / "f").c_str(), &st) == 0);
  EXPECT_EQ(st.st_mode & 07777, 01600u);
  values.set_sticky(false);
  EXPECT(local->SetStat(dir / "f", tech::file::STAT_STICKY, values, Defaults()).ok());
  REQUIRE(stat((dir / "f").c_str(), &st) == 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  SetStatOptions set;
  set.set_attributes(static_cast<int32_t>(Attr_t::DEFAULT));
  set.set_mode(0644);  // refused with the attributes: the mode stays
  Operation op;
  // The request has one bad part and one good one, so this shows that it is refused as a whole
  // before anything is applied.
  EXPECT_FALSE(local->SetStatWithOp(dir / "f", set, &op));
  EXPECT_EQ(op.status().message(), "Attr_t::DEFAULT is only allowed when creating a file");
  REQUIRE(stat((dir / "f").c_str(), &st) == 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  int64_t total = 0, used = 0, available = 0;
  REQUIRE(local->Statfs(dir.path().c_str(), &total, &used, &available));
  tech::file::FSStat fs;
  REQUIRE(local->FSStat(dir.path(), &fs, Defaults()).ok());
  // FSStat counts bytes and Statfs units of 1024 bytes, hence the shift by 10.
  EXPECT_EQ(static_cast<uint64_t>(total), fs.total_bytes().low_bits() >> 10);

  const core::Status refused = local->Snapshot(dir / "f", dir / "s", Defaults());
  EXPECT_EQ(refused.code(), core::StatusCode::kUnimplemented);
  EXPECT(core::EndsWith(refused.message(), " "));
  // Snapshots of local files are refused until this flag is set. It holds for the whole process,
  // so it is cleared again at the end for the sake of later cases.
  FLAGS_allow_localfile_snapshot = true;
  REQUIRE(mkdir((dir / "tree").c_str(), 0700) == 0);
  REQUIRE(mkdir((dir / "tree/sub").c_str(), 0700) == 0);
  Put(dir / "tree/sub/leaf", "leaf");
  EXPECT(local->Snapshot(dir / "tree", dir / "copy", Defaults()).ok());
  EXPECT_EQ(Slurp(dir / "copy/sub/leaf"), "leaf");
  // The copy from the first call is still there, and a snapshot does not merge into an existing
  // target.
  EXPECT_EQ(local->Snapshot(dir / "tree", dir / "copy", Defaults()).code(),
            core::StatusCode::kAlreadyExists);
  FLAGS_allow_localfile_snapshot = false;
}

}  // namespace
}  // namespace file
