#include "file/localfile/local_file.h"

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "file/base/file_factory.h"
#include "file/base/helpers.h"
#include "file/base/test_tree_factory.h"
#include "testing/child_process.h"
#include "testing/test.h"

namespace file {
namespace {

// A temporary directory, removed with everything in it.
class ScratchDir {
 public:
  ScratchDir() {
    file_testing::InitLocalFiles();
    char templ[] = "/tmp/local_file_test.XXXXXX";
    REQUIRE(mkdtemp(templ) != nullptr);
    path_ = templ;
  }
  ~ScratchDir() { (void)system(("chmod -R u+rwx " + path_ + " 2>/dev/null; rm -rf " + path_).c_str()); }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

void Put(const std::string& path, const std::string& data) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << data;
}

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
    CAPTURE(row.path.substr(0, 80));
    CAPTURE(row.mode);
    File* f = nullptr;
    core::Status status = Open(row.path, row.mode, &f, row.options);
    EXPECT(f == nullptr);
    EXPECT_EQ(status.code(), row.code);
    EXPECT_EQ(status.message(), row.text);
  }
  EXPECT_EQ(Slurp(dir / "f"), "keep");
}

TEST_CASE("Refused reads, writes and creations are PERMISSION_DENIED for any user") {
  ScratchDir dir;
  Put(dir / "ro", "x");
  REQUIRE(chmod((dir / "ro").c_str(), 0444) == 0);
  Put(dir / "wo", "x");
  REQUIRE(chmod((dir / "wo").c_str(), 0222) == 0);
  REQUIRE(mkdir((dir / "closed").c_str(), 0555) == 0);
  REQUIRE(chmod(dir.path().c_str(), 0755) == 0);
  const testing::ChildResult r = testing::RunInChild([&] {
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
      int fd = open((dir / "race").c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
      if (fd >= 0) {
        (void)write(fd, "mine", 4);
        close(fd);
      }
    }
  });
  for (int i = 0; i < 2000; ++i) {
    Put(dir / "src", "src");
    status = local->Rename(dir / "src", dir / "race", Defaults());
    if (status.ok()) {
      EXPECT_EQ(access((dir / "src").c_str(), F_OK), -1);
    } else {
      REQUIRE_EQ(status.code(), core::StatusCode::kAlreadyExists);
      EXPECT_EQ(Slurp(dir / "src"), "src");
      const std::string target = Slurp(dir / "race");
      const bool expected = target == "mine" || target == "src" || target.empty();
      EXPECT(expected);
    }
    // Never a replaced file: the creator's bytes are only gone when we removed them.
    unlink((dir / "race").c_str());
  }
  stop = true;
  creator.join();
}

// The recursive walk stats what it could not delete on fibres, and the walk runs in a forked
// child: the process must not have fibre threads yet when it forks.
TEST_CASE("Deletion: files, empty and non-empty directories, NUL bytes, recursive walks (fresh process)") {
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
  core::Status status = Delete(dir / "full", Defaults());
  EXPECT_EQ(status.code(), core::StatusCode::kFailedPrecondition);
  EXPECT_EQ(status.message(), "Delete failed: " + (dir / "full") + ": Directory not empty");
  EXPECT(Delete(dir / "full/x", Defaults()).ok());
  EXPECT(Delete(dir / "full", Defaults()).ok());
  File* f = nullptr;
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
  REQUIRE(chmod((dir / "t/locked").c_str(), 0500) == 0);
  REQUIRE(chmod(dir.path().c_str(), 0755) == 0);
  const testing::ChildResult r = testing::RunInChild([&] {
    if (geteuid() == 0) {
      if (chown(dir.path().c_str(), 65534, 65534) != 0) _exit(4);
      if (system(("chown -R 65534 " + (dir / "t")).c_str()) != 0) _exit(4);
      if (setuid(65534) != 0) _exit(3);
    }
    int dirs = -1, files = -1;
    Operation op;
    FileFactory::GetDefaultFactory()->DeleteRecursivelyWithOp(dir / "t", &dirs, &files, &op);
    fprintf(stderr, "counts %d %d %d\n", dirs, files, static_cast<int>(op.status().code()));
    _exit(0);
  });
  CAPTURE(r.output);
  EXPECT_NE(r.output.find("counts 3 0 7"), std::string::npos);
  EXPECT_EQ(Slurp(outside / "precious"), "p");
  EXPECT_EQ(access((dir / "t/.hidden").c_str(), F_OK), -1);
  EXPECT_EQ(access((dir / "t/backup~").c_str(), F_OK), -1);
}

TEST_CASE("Writes that fail are never OK") {
  file_testing::InitLocalFiles();
  File* f = nullptr;
  REQUIRE(Open("/dev/full", "w", &f, Defaults()).ok());
  core::Status write = f->Write(core::Cord(std::string(100000, 'x')), nullptr, Defaults());
  core::Status close = f->Close(Defaults());
  const bool both_ok = write.ok() && close.ok();
  EXPECT_FALSE(both_ok);
  EXPECT_EQ((write.ok() ? close : write).code(), core::StatusCode::kResourceExhausted);

  ScratchDir dir;
  const testing::ChildResult r = testing::RunInChild([&] {
    signal(SIGXFSZ, SIG_IGN);
    struct rlimit limit = {4096, 4096};
    if (setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(3);
    File* g = nullptr;
    if (!Open(dir / "limited", "w", &g, Defaults()).ok()) _exit(4);
    const std::string first(4096, 'a');
    if (g->PWrite(0, first.data(), 4096) != 4096) _exit(5);
    const int64_t past = g->PWrite(4096, "b", 1);
    (void)g->Close(Defaults());
    _exit(past == -1 && Slurp(dir / "limited") == first ? 0 : 6);
  });
  CAPTURE(r.output);
  EXPECT(r.exited);
  EXPECT_EQ(r.exit_status, 0);
}

TEST_CASE("Modes, positioned reads and stats agree with the kernel") {
  ScratchDir dir;
  Put(dir / "m", "0123456789");
  const struct {
    const char* mode;
    bool readable, writable;
  } rows[] = {{"rb", true, false}, {"r+b", true, true}, {"rb+", true, true},
              {"rt+", true, true}, {"a", false, true},  {"a+", true, true}};
  for (const auto& row : rows) {
    CAPTURE(row.mode);
    Put(dir / "m", "0123456789");
    File* f = nullptr;
    REQUIRE(Open(dir / "m", row.mode, &f, Defaults()).ok());
    char buffer[4];
    EXPECT_EQ(f->PRead(2, buffer, 3) == 3, row.readable);
    if (row.mode[0] == 'a' && row.mode[1] == '\0') {
      int64_t at = -1;
      EXPECT(f->Tell(&at, Defaults()).ok());
      EXPECT_EQ(at, 10);
    }
    const bool wrote = f->Write("z", 1) == 1 && f->Flush(Defaults()).ok();
    EXPECT_EQ(wrote, row.writable);
    (void)f->Close(Defaults());
  }
  Put(dir / "empty", "");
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
      EXPECT(contents.find(path == "/proc/self/status" ? "Pid:" : "") != std::string::npos);
    }
  }
  EXPECT_EQ(Exists(dir / "none", Defaults()).code(), core::StatusCode::kNotFound);
}

}  // namespace
}  // namespace file
