#include "base/log_file.h"

#include <dirent.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/change_root_and_user.h"
#include "base/init_vornel.h"
#include "base/init_vornel_flags.h"
#include "base/internal/test_temp_dir.h"
#include "base/log_file_flags.h"
#include "base/log_file_sink.h"
#include "core/flags/flag.h"
#include "core/log/internal/log_sink_set.h"
#include "core/log/log.h"
#include "core/time/time_zone.h"
#include "testing/child_process.h"
#include "testing/files.h"
#include "testing/test.h"

CORE_DECLARE_FLAG(bool, logtostderr);

namespace {

using base_logging::logging_internal::LogFileObject;

// The regular files in `dir` (links left out).
std::vector<std::string> ListFiles(const std::string& dir) {
  std::vector<std::string> names;
  DIR* d = opendir(dir.c_str());
  REQUIRE(d != nullptr);
  while (dirent* e = readdir(d)) {
    if (e->d_type == DT_REG) names.push_back(e->d_name);
  }
  closedir(d);
  std::sort(names.begin(), names.end());
  return names;
}

using testing::ReadFile;

// Initialises the process as program `name` logging to files in `dir` (in a child of the test).
// The arguments stay allocated: the process keeps pointing at its program name.
void InitLoggingTo(const char* name, const std::string& dir) {
  char** args = new char*[5]{strdup(name), strdup(("--log_dir=" + dir).c_str()),
                             const_cast<char*>("--uid="), const_cast<char*>("--silent_init"),
                             nullptr};
  int argc = 4;
  InitVornel(nullptr, &argc, &args, true);
}

TEST_CASE("Severity index and names") {
  struct Case {
    int severity;
    int index;
    const char* name;
  };
  const Case cases[] = {{-3, 0, "UNKNOWN"}, {-1, 0, "UNKNOWN"}, {0, 0, "INFO"},
                        {1, 1, "WARNING"},  {2, 2, "ERROR"},    {3, 3, "FATAL"},
                        {4, 2, "UNKNOWN"},  {7, 2, "UNKNOWN"}};
  for (const Case& c : cases) {
    CAPTURE(c.severity);
    EXPECT_EQ(base_logging::logging_internal::SeverityIndex(c.severity), c.index);
    EXPECT_EQ(std::string(base_logging::logging_internal::SeverityName(c.severity)), c.name);
  }
}

TEST_CASE("The file length counts past 4 GiB and rotation follows it") {
  const base_internal_testing::TestTempDir temp;
  const std::string& dir = temp.path();
  const std::string base = dir + "/big.";
  const testing::ChildResult r = testing::RunInChild([&] {
    core::SetFlag(&FLAGS_max_log_size, 4096);  // 4 GiB
    LogFileObject file(core::LogSeverity::kInfo, base.c_str(), core::TimeZone());
    const long t0 = 1700000000;
    file.Write(true, t0, "first\n", 6);
    const std::string first_name = file.filename();
    // Just below 4 GiB: a 32-bit counter would wrap to a few bytes here and never rotate.
    file.TestOnlySetFileLength((uint64_t{1} << 32) - 4);
    file.Write(true, t0 + 5, "second\n", 7);
    if (file.file_length() != (uint64_t{1} << 32) + 3) _exit(3);
    if (file.filename() != first_name) _exit(4);
    file.Write(true, t0 + 10, "third\n", 6);  // over the limit: a new file
    if (file.filename() == first_name || file.filename().empty()) _exit(5);
    if (file.file_length() >= (uint64_t{1} << 20)) _exit(6);
    _exit(0);
  });
  REQUIRE(r.exited);
  EXPECT_EQ(r.exit_status, 0);
  const std::vector<std::string> names = ListFiles(dir);
  REQUIRE_EQ(names.size(), 2u);
  EXPECT_EQ(names[0].rfind("big.20231114-221320.", 0), 0u);
  EXPECT_EQ(ReadFile(dir + "/" + names[0]).rfind("Log file created at: 2023/11/14 22:13:20\n", 0),
            0u);
  EXPECT_NE(ReadFile(dir + "/" + names[1]).find("third\n"), std::string::npos);
}

TEST_CASE("Rotation never makes two files in the same second") {
  const base_internal_testing::TestTempDir temp;
  const std::string& dir = temp.path();
  const std::string base = dir + "/same.";
  const testing::ChildResult r = testing::RunInChild([&] {
    core::SetFlag(&FLAGS_max_log_size, 1);
    LogFileObject file(core::LogSeverity::kInfo, base.c_str(), core::TimeZone());
    const long t0 = 1700000000;
    const std::string line(4096, 'x');
    for (int i = 0; i < 300; ++i) file.Write(false, t0, line.data(), 4096);  // 1.2 MiB
    file.Write(true, t0 + 1, "same second\n", 12);  // only one second after creation
    const std::string first_name = file.filename();
    file.Write(true, t0 + 2, "later\n", 6);
    _exit(file.filename() != first_name ? 0 : 3);
  });
  REQUIRE(r.exited);
  EXPECT_EQ(r.exit_status, 0);
  const std::vector<std::string> names = ListFiles(dir);
  REQUIRE_EQ(names.size(), 2u);
  EXPECT_EQ(names[0].rfind("same.20231114-221320.", 0), 0u);
  EXPECT_EQ(names[1].rfind("same.20231114-221322.", 0), 0u);
  EXPECT_NE(ReadFile(dir + "/" + names[0]).find("same second\n"), std::string::npos);
  const std::string second = ReadFile(dir + "/" + names[1]);
  EXPECT_EQ(second.rfind("Log file created at: 2023/11/14 22:13:22\n", 0), 0u);
}

TEST_CASE("A name another process took in the same second gets the next free number") {
  // Successive starts as PID 1 of new PID namespaces share the PID; a name left by an older
  // process is another file, which stays as it was.
  const base_internal_testing::TestTempDir temp;
  const std::string& dir = temp.path();
  const std::string base = dir + "/taken.";
  const testing::ChildResult r = testing::RunInChild([&] {
    const long t0 = 1700000000;
    LogFileObject first(core::LogSeverity::kInfo, base.c_str(), core::TimeZone());
    first.Write(true, t0, "first\n", 6);
    LogFileObject second(core::LogSeverity::kInfo, base.c_str(), core::TimeZone());
    second.Write(true, t0, "second\n", 7);
    LogFileObject third(core::LogSeverity::kInfo, base.c_str(), core::TimeZone());
    third.Write(true, t0, "third\n", 6);
    if (first.filename().empty()) _exit(3);
    if (second.filename() != first.filename() + ".2") _exit(4);
    if (third.filename() != first.filename() + ".3") _exit(5);
    _exit(0);
  });
  REQUIRE(r.exited);
  CAPTURE(r.output);
  EXPECT_EQ(r.exit_status, 0);
  EXPECT_EQ(r.output, "");
  const std::vector<std::string> names = ListFiles(dir);
  REQUIRE_EQ(names.size(), 3u);
  const char* records[] = {"first\n", "second\n", "third\n"};
  for (size_t i = 0; i < names.size(); ++i) {
    CAPTURE(names[i]);
    const std::string text = ReadFile(dir + "/" + names[i]);
    EXPECT_EQ(text.rfind("Log file created at: ", 0), 0u);
    EXPECT_EQ(text.size() - text.find(records[i]), strlen(records[i]));
    for (size_t j = 0; j < names.size(); ++j) {
      if (j != i) EXPECT_EQ(text.find(records[j]), std::string::npos);
    }
  }
}

TEST_CASE("A selected empty base name writes nothing") {
  LogFileObject file(core::LogSeverity::kInfo, "", core::TimeZone());
  file.Write(true, 1700000000, "dropped\n", 8);
  EXPECT(file.filename().empty());
  EXPECT_EQ(file.file_length(), 0u);
}

TEST_CASE("A log file that cannot be opened is told of once per process") {
  const base_internal_testing::TestTempDir temp;
  // A regular file where a directory should be: opening beneath it fails, also for root.
  const std::string not_a_dir = temp.path() + "/file";
  std::ofstream(not_a_dir) << "x";
  const std::string named_base = not_a_dir + "/named.";
  const testing::ChildResult r = testing::RunInChild([&] {
    core::SetFlag(&FLAGS_log_dir, not_a_dir);
    LogFileObject named(core::LogSeverity::kInfo, named_base.c_str(), core::TimeZone());
    LogFileObject info(core::LogSeverity::kInfo, nullptr, core::TimeZone());
    LogFileObject warning(core::LogSeverity::kWarning, nullptr, core::TimeZone());
    for (int i = 0; i < 5; ++i) {
      for (LogFileObject* file : {&named, &info, &warning}) {
        file->Write(true, 1700000000 + i, "x\n", 2);
      }
    }
    _exit(named.filename().empty() && info.filename().empty() ? 0 : 3);
  });
  REQUIRE(r.exited);
  EXPECT_EQ(r.exit_status, 0);
  CAPTURE(r.output);
  EXPECT_EQ(r.output.rfind("Could not open the log file '" + named_base, 0), 0u);
  EXPECT_EQ(std::count(r.output.begin(), r.output.end(), '\n'), 1);
}

TEST_CASE("A log file that reaches the file-size limit says so once, as does each next file") {
  // Under `ulimit -f` with SIGXFSZ ignored (as the JVM ignores it) the writes fail with EFBIG.
  const base_internal_testing::TestTempDir temp;
  const std::string base = temp.path() + "/limited.";
  const testing::ChildResult r = testing::RunInChild([&] {
    signal(SIGXFSZ, SIG_IGN);
    const struct rlimit limit = {8192, 8192};
    if (setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(2);
    core::SetFlag(&FLAGS_max_log_size, 1);
    LogFileObject file(core::LogSeverity::kInfo, base.c_str(), core::TimeZone());
    const std::string record(999, 'r');
    const std::string line = record + "\n";
    // Two files: the first rotated away once its length passes 1 MiB, a second later.
    for (int i = 0; i < 2000; ++i) {
      file.Write(i % 10 == 0, 1700000000 + (i < 1100 ? 0 : 2), line.data(),
                 static_cast<int>(line.size()));
    }
    fprintf(stderr, "last file %s\n", file.filename().c_str());
    _exit(0);
  });
  REQUIRE(r.exited);
  EXPECT_EQ(r.exit_status, 0);
  CAPTURE(r.output);
  const std::vector<std::string> files = ListFiles(temp.path());
  REQUIRE_EQ(files.size(), 2u);
  EXPECT_EQ(std::count(r.output.begin(), r.output.end(), '\n'), 3);
  for (const std::string& name : files) {
    CAPTURE(name);
    EXPECT_EQ(ReadFile(temp.path() + "/" + name).size(), 8192u);
    const std::string told = "Could not write the log file '" + temp.path() + "/" + name +
                             "': File too large\n";
    EXPECT_NE(r.output.find(told), std::string::npos);
  }
}

TEST_CASE("Records a full disk lost do not rotate the file into new empty ones") {
  // A tmpfs of the child's own, filled by another file: the records written meanwhile, more than
  // --max_log_size over several seconds, are lost, and the file they were meant for goes on once
  // there is space again.
  const base_internal_testing::TestTempDir temp;
  const std::string dir = temp.path();
  const testing::ChildResult r = testing::RunInChild([&] {
    const uid_t uid = getuid();
    const gid_t gid = getgid();
    if (unshare(CLONE_NEWNS) != 0) {
      if (unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) _exit(90);
      const auto write_proc = [](const char* path, const std::string& text) {
        std::ofstream out(path);
        out << text;
        out.close();
        if (!out) _exit(90);
      };
      write_proc("/proc/self/setgroups", "deny");
      write_proc("/proc/self/uid_map", std::to_string(uid) + " " + std::to_string(uid) + " 1");
      write_proc("/proc/self/gid_map", std::to_string(gid) + " " + std::to_string(gid) + " 1");
    }
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) _exit(91);
    if (mount("tmpfs", dir.c_str(), "tmpfs", 0, "size=256k") != 0) _exit(92);
    core::SetFlag(&FLAGS_max_log_size, 1);
    LogFileObject file(core::LogSeverity::kInfo, (dir + "/full.").c_str(), core::TimeZone());
    const long t0 = 1700000000;
    file.Write(true, t0, "first\n", 6);
    const std::string first_name = file.filename();
    const std::string filler = dir + "/filler";
    FILE* fill = fopen(filler.c_str(), "w");
    if (fill == nullptr) _exit(93);
    const std::string block(4096, 'f');
    while (fwrite(block.data(), 1, block.size(), fill) == block.size() && fflush(fill) == 0) {
    }
    fclose(fill);
    const std::string line = std::string(999, 'r') + "\n";
    for (int i = 0; i < 1500; ++i) {  // 1.5 MB over 15 seconds
      file.Write(i % 10 == 9, t0 + 1 + i / 100, line.data(), static_cast<int>(line.size()));
    }
    if (unlink(filler.c_str()) != 0) _exit(94);
    file.Write(true, t0 + 20, "after\n", 6);
    fprintf(stderr, "names %s %s\n", first_name.c_str(), file.filename().c_str());
    fflush(stderr);
    if (file.filename() != first_name) _exit(3);
    if (ListFiles(dir).size() != 1) _exit(4);
    const std::string text = ReadFile(first_name);
    if (text.rfind("Log file created at: ", 0) != 0) _exit(5);
    if (text.find("first\n") == std::string::npos) _exit(6);
    if (text.size() < 6 || text.compare(text.size() - 6, 6, "after\n") != 0) _exit(7);
    _exit(0);
  });
  REQUIRE(r.exited);
  CAPTURE(r.output);
  EXPECT_EQ(r.exit_status, 0);
  EXPECT_EQ(testing::CountOccurrences(r.output, "Could not write the log file"), 1u);
  EXPECT_NE(r.output.find("No space left on device"), std::string::npos);
}

TEST_CASE("Records written after a failed write are whole lines of their own, where space came "
          "back") {
  // A full disk that frees again, as the file-size limit raised again: the write that met it
  // ended the file inside a record, and the records after it must neither join that line nor
  // bring the rest of a lost one. Records of 213 bytes flushed one by one, and of 5,000 bytes
  // (more than the stream's buffer) flushed as the stream fills.
  struct Case {
    size_t pad;
    bool flush_each;
  };
  for (const Case c : {Case{200, true}, Case{4987, false}}) {
    CAPTURE(c.pad);
    const base_internal_testing::TestTempDir temp;
    const std::string base = temp.path() + "/cut.";
    const auto record = [&c](int i) {
      char number[16];
      snprintf(number, sizeof number, "record %04d ", i);
      return number + std::string(c.pad, 'x') + "\n";
    };
    const testing::ChildResult r = testing::RunInChild([&] {
      signal(SIGXFSZ, SIG_IGN);
      LogFileObject file(core::LogSeverity::kInfo, base.c_str(), core::TimeZone());
      const auto write = [&](int i, bool flush) {
        const std::string line = record(i);
        file.Write(flush, 1700000000, line.data(), static_cast<int>(line.size()));
      };
      write(0, true);
      struct stat st;
      if (stat(file.filename().c_str(), &st) != 0) _exit(2);
      // The limit falls in the middle of the third record after the first.
      struct rlimit limit = {static_cast<rlim_t>(st.st_size) + record(0).size() * 5 / 2,
                             RLIM_INFINITY};
      if (setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(2);
      for (int i = 1; i < 20; ++i) write(i, c.flush_each);
      file.Flush();
      limit.rlim_cur = RLIM_INFINITY;
      if (setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(2);
      for (int i = 20; i < 30; ++i) write(i, c.flush_each);
      file.Flush();
      _exit(0);
    });
    REQUIRE(r.exited);
    REQUIRE_EQ(r.exit_status, 0);
    const std::vector<std::string> files = ListFiles(temp.path());
    REQUIRE_EQ(files.size(), 1u);
    std::istringstream lines(ReadFile(temp.path() + "/" + files[0]));
    std::vector<int> whole;
    int cut = 0;
    for (std::string line; std::getline(lines, line);) {
      if (line.empty() || line.rfind("record ", 0) != 0) continue;  // the header
      CAPTURE(line.substr(0, 40));
      const int i = atoi(line.c_str() + 7);
      const std::string expected = record(i);
      if (line + "\n" == expected) {
        whole.push_back(i);
      } else {
        // Only the record the failure cut may be short, and it is a part of that record.
        EXPECT_LT(line.size(), expected.size());
        EXPECT_EQ(expected.rfind(line, 0), 0u);
        ++cut;
      }
    }
    EXPECT_LE(cut, 1);
    // The first records whole, up to the failure, and every record written after it.
    REQUIRE_GE(whole.size(), 11u);
    for (size_t k = 0; k + 10 < whole.size(); ++k) EXPECT_EQ(whole[k], static_cast<int>(k));
    for (int k = 0; k < 10; ++k) EXPECT_EQ(whole[whole.size() - 10 + k], 20 + k);
  }
}

TEST_CASE("A log directory that is not there is named with the reason") {
  const base_internal_testing::TestTempDir temp;
  const std::string missing = temp.path() + "/no/such/dir";
  const testing::ChildResult r = testing::RunInChild([&] {
    core::SetFlag(&FLAGS_log_dir, missing);
    LogFileObject info(core::LogSeverity::kInfo, nullptr, core::TimeZone());
    for (int i = 0; i < 3; ++i) info.Write(true, 1700000000 + i, "x\n", 2);
    _exit(info.filename().empty() ? 0 : 3);
  });
  REQUIRE(r.exited);
  EXPECT_EQ(r.exit_status, 0);
  EXPECT_EQ(r.output, "Could not open any log file: " + missing + ": No such file or directory\n");
}

// Below `dir`: "logs", and "elsewhere" with a "logs" of its own, where a working directory moved
// for a moment would put a relative directory's files.
void MakeMovedDirectories(const std::string& dir) {
  REQUIRE_EQ(mkdir((dir + "/logs").c_str(), 0755), 0);
  REQUIRE_EQ(mkdir((dir + "/elsewhere").c_str(), 0755), 0);
  REQUIRE_EQ(mkdir((dir + "/elsewhere/logs").c_str(), 0755), 0);
}

// The one file written, "where it belongs", lies in `dir`/`made_in` and none below "elsewhere";
// removes it for the next case.
// A relative log directory as the flag gives it, and where below the test's directory its file
// must be made.
struct MovedDirectoryCase {
  const char* log_dir;
  const char* made_in;
};

void ExpectOneFileMadeIn(const std::string& dir, const char* made_in_below) {
  const std::string made_in = dir + "/" + made_in_below;
  const std::vector<std::string> names = ListFiles(made_in);
  REQUIRE_EQ(names.size(), 1u);
  EXPECT_NE(ReadFile(made_in + "/" + names[0]).find("where it belongs\n"), std::string::npos);
  EXPECT(ListFiles(dir + "/elsewhere").empty());
  EXPECT(ListFiles(dir + "/elsewhere/logs").empty());
  REQUIRE_EQ(unlink((made_in + "/" + names[0]).c_str()), 0);
}

TEST_CASE("A relative log directory stays the one of the start when the working directory moves") {
  // Another thread may move the working directory for a moment (the JVM does while it starts);
  // a file made meanwhile goes into the directory the flag named at the start all the same.
  const base_internal_testing::TestTempDir temp;
  const std::string& dir = temp.path();
  const MovedDirectoryCase cases[] = {{"logs", "logs"}, {"./logs/", "logs"}, {".", ""}, {"./", ""}};
  MakeMovedDirectories(dir);
  for (const MovedDirectoryCase& c : cases) {
    CAPTURE(c.log_dir);
    const testing::ChildResult r = testing::RunInChild([&] {
      if (chdir(dir.c_str()) != 0) _exit(3);
      core::SetFlag(&FLAGS_log_dir, c.log_dir);
      // As the logging's initialisation does, before any thread starts.
      base_logging::logging_internal::LoggingDirectories();
      if (chdir((dir + "/elsewhere").c_str()) != 0) _exit(4);
      LogFileObject warning(core::LogSeverity::kWarning, nullptr, core::TimeZone());
      warning.Write(true, 1700000000, "where it belongs\n", 17);
      _exit(warning.filename().empty() ? 5 : 0);
    });
    REQUIRE(r.exited);
    EXPECT_EQ(r.exit_status, 0);
    EXPECT_EQ(r.output, "");
    ExpectOneFileMadeIn(dir, c.made_in);
  }
}

TEST_CASE("Under --chroot a relative log directory is the new root's, when the directory moves") {
  // The root changes after logging starts: the directory is resolved once it has, below the new
  // root (or the working directory when the user may not change the root), and a file made while
  // another thread moved the working directory goes there all the same.
  const base_internal_testing::TestTempDir temp;
  const std::string& dir = temp.path();
  const MovedDirectoryCase cases[] = {{"logs", "logs"}, {"./logs/", "logs"}, {".", ""}};
  MakeMovedDirectories(dir);
  for (const MovedDirectoryCase& c : cases) {
    CAPTURE(c.log_dir);
    const testing::ChildResult r = testing::RunInChild([&] {
      if (chdir(dir.c_str()) != 0) _exit(3);
      core::SetFlag(&FLAGS_log_dir, c.log_dir);
      core::SetFlag(&FLAGS_chroot, dir);
      FLAGS_uid = "";
      FLAGS_gid = "";
      base_logging::logging_internal::LoggingDirectories();
      ChangeRootAndUser();
      // `dir` is the root now, or still the working directory.
      if (chdir("elsewhere") != 0) _exit(4);
      LogFileObject warning(core::LogSeverity::kWarning, nullptr, core::TimeZone());
      warning.Write(true, 1700000000, "where it belongs\n", 17);
      _exit(warning.filename().empty() ? 5 : 0);
    });
    REQUIRE(r.exited);
    EXPECT_EQ(r.exit_status, 0);
    ExpectOneFileMadeIn(dir, c.made_in);
  }
}

TEST_CASE("The --log_link link leads to the file also from a relative --log_dir") {
  const base_internal_testing::TestTempDir temp;
  const std::string& dir = temp.path();
  REQUIRE_EQ(mkdir((dir + "/logs").c_str(), 0755), 0);
  REQUIRE_EQ(mkdir((dir + "/links").c_str(), 0755), 0);
  const testing::ChildResult r = testing::RunInChild([&] {
    if (chdir(dir.c_str()) != 0) _exit(3);
    core::SetFlag(&FLAGS_log_dir, "logs");
    core::SetFlag(&FLAGS_log_link, "links");
    LogFileObject info(core::LogSeverity::kInfo, nullptr, core::TimeZone());
    info.Write(true, 1700000000, "through the link\n", 17);
    _exit(info.filename().empty() ? 4 : 0);
  });
  REQUIRE(r.exited);
  REQUIRE_EQ(r.exit_status, 0);
  std::vector<std::string> links;
  DIR* d = opendir((dir + "/links").c_str());
  REQUIRE(d != nullptr);
  while (dirent* e = readdir(d)) {
    if (e->d_type == DT_LNK) links.push_back(e->d_name);
  }
  closedir(d);
  REQUIRE_EQ(links.size(), 1u);
  // Read through the link from a directory other than the one it was made in.
  EXPECT_NE(ReadFile(dir + "/links/" + links[0]).find("through the link\n"), std::string::npos);
}

TEST_CASE("Temporary and logging directories come from the environment") {
  struct Case {
    const char* test_tmpdir;
    const char* tmpdir;
    const char* tmp;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {"/a", "/b/", "", {"/a/", "/b/", "/export/hda3/tmp/", "/tmp/"}},
      {nullptr, nullptr, "/c", {"/c/", "/export/hda3/tmp/", "/tmp/"}},
      {"", nullptr, nullptr, {"/export/hda3/tmp/", "/tmp/"}},
  };
  for (const Case& c : cases) {
    const testing::ChildResult r = testing::RunInChild([&] {
      auto set = [](const char* name, const char* value) {
        if (value == nullptr) {
          unsetenv(name);
        } else {
          setenv(name, value, 1);
        }
      };
      set("TEST_TMPDIR", c.test_tmpdir);
      set("TMPDIR", c.tmpdir);
      set("TMP", c.tmp);
      _exit(base::internal::TempDirectories() == c.expected ? 0 : 3);
    });
    REQUIRE(r.exited);
    EXPECT_EQ(r.exit_status, 0);
  }
}

TEST_CASE("log_dir and max_log_size defaults come from the environment") {
  struct Case {
    const char* vornel_log_dir;
    const char* test_tmpdir;
    const char* expected;
  };
  const Case cases[] = {{"/logs", "/t", "/logs"}, {"", "/t", "/t"}, {nullptr, nullptr, ""}};
  for (const Case& c : cases) {
    const testing::ChildResult r = testing::RunInChild([&] {
      unsetenv("VORNEL_LOG_DIR");
      unsetenv("TEST_TMPDIR");
      if (c.vornel_log_dir != nullptr) setenv("VORNEL_LOG_DIR", c.vornel_log_dir, 1);
      if (c.test_tmpdir != nullptr) setenv("TEST_TMPDIR", c.test_tmpdir, 1);
      _exit(base_logging::logging_internal::LogDirDefault() == c.expected ? 0 : 3);
    });
    REQUIRE(r.exited);
    EXPECT_EQ(r.exit_status, 0);
  }
  const testing::ChildResult good = testing::RunInChild([] {
    setenv("VORNEL_MAX_LOG_MB", "17", 1);
    _exit(base_logging::logging_internal::MaxLogSizeDefault() == 17 ? 0 : 3);
  });
  REQUIRE(good.exited);
  EXPECT_EQ(good.exit_status, 0);
  const testing::ChildResult bad = testing::RunInChild([] {
    setenv("VORNEL_MAX_LOG_MB", "lots", 1);
    base_logging::logging_internal::MaxLogSizeDefault();
  });
  EXPECT(bad.Aborted());
  EXPECT_NE(bad.output.find("Check core::ParseFlag(val, &dflt, &err) failed: "), std::string::npos);
}

// A writer that keeps what it is given.
class RecordingLogger : public base_logging::Logger {
 public:
  void Write(bool, long, const char* message, int len) override { text.append(message, len); }
  void Flush() override {}
  uint64_t LogSize() override { return text.size(); }
  std::string text;
};

TEST_CASE("SetLogger replaces a severity's writer and GetLogger's result puts the file back") {
  const base_internal_testing::TestTempDir temp;
  const std::string& dir = temp.path();
  const testing::ChildResult r = testing::RunInChild([&] {
    InitLoggingTo("logger_test", dir);

    // Severity 7 acts on the ERROR writer.
    base_logging::Logger* file_logger = base_logging::logging_internal::GetLogger(7, true);
    auto* recorder = new RecordingLogger;
    base_logging::SetLogger(7, recorder);
    LOG(ERROR) << "to the recorder";
    if (recorder->text.find("to the recorder\n") == std::string::npos) _exit(3);
    // The bridge's writer is handed out as it is.
    if (base_logging::logging_internal::GetLogger(2, false) != recorder) _exit(4);
    base_logging::SetLogger(2, file_logger);
    LOG(ERROR) << "back to the file";
    core::log_internal::FlushLogSinks();
    if (recorder->text.find("back to the file") != std::string::npos) _exit(5);
    _exit(0);
  });
  REQUIRE(r.exited);
  EXPECT_EQ(r.exit_status, 0);
  const std::string error_file = ReadFile(dir + "/logger_test.ERROR");
  EXPECT_EQ(error_file.find("to the recorder"), std::string::npos);
  EXPECT_NE(error_file.find("back to the file"), std::string::npos);
}

TEST_CASE("--logtostderr switches the log files off and on") {
  const base_internal_testing::TestTempDir temp;
  const std::string& dir = temp.path();
  const testing::ChildResult r = testing::RunInChild([&] {
    InitLoggingTo("switch_test", dir);
    LOG(WARNING) << "while on";
    core::SetFlag(&FLAGS_logtostderr, true);
    LOG(WARNING) << "while off";
    core::SetFlag(&FLAGS_logtostderr, false);
    LOG(WARNING) << "on again";
    core::log_internal::FlushLogSinks();
  });
  REQUIRE(r.exited);
  const std::string warnings = ReadFile(dir + "/switch_test.WARNING");
  EXPECT_NE(warnings.find("while on"), std::string::npos);
  EXPECT_EQ(warnings.find("while off"), std::string::npos);
  EXPECT_NE(warnings.find("on again"), std::string::npos);
  EXPECT_NE(r.output.find("while off"), std::string::npos);
}

// Waits up to 5 s for the forked child `pid`: one that has not ended by then counts in `*hung`
// (and is killed), one that ends other than with status 0 in `*failed`.
void AwaitForkedChild(pid_t pid, int* hung, int* failed) {
  int status = 0;
  pid_t done = 0;
  for (int wait_ms = 0; wait_ms < 5000 && done == 0; ++wait_ms) {
    done = waitpid(pid, &status, WNOHANG);
    if (done == 0) usleep(1000);
  }
  if (done == 0) {
    ++*hung;
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
  } else if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    ++*failed;
  }
}

TEST_CASE("A child forked while another thread writes a log file logs to it without waiting") {
  const base_internal_testing::TestTempDir temp;
  const std::string& dir = temp.path();
  const testing::ChildResult r = testing::RunInChild([&] {
    InitLoggingTo("fork_test", dir);
    LOG(INFO) << "parent starts";
    // Each fork meets the writer inside a burst of records, which holds the INFO file's lock
    // for most of its time; between forks the writer waits, so that the file stays small.
    std::atomic<int> asked{0};
    std::atomic<int> started{0};
    std::thread writer([&] {
      for (int round = 1; round <= 100; ++round) {
        while (asked.load() < round) sched_yield();
        LOG(INFO) << "from the writer";
        started.store(round);
        for (int k = 0; k < 1000; ++k) LOG(INFO) << "from the writer";
      }
    });
    int hung = 0;
    int failed = 0;
    for (int i = 0; i < 100; ++i) {
      asked.store(i + 1);
      while (started.load() <= i) sched_yield();
      const pid_t pid = fork();
      if (pid == 0) {
        LOG(INFO) << "from child " << i;
        core::log_internal::FlushLogSinks();
        _exit(0);
      }
      AwaitForkedChild(pid, &hung, &failed);
    }
    writer.join();
    fprintf(stderr, "hung=%d failed=%d\n", hung, failed);
    _exit(0);
  }, 120);
  REQUIRE(r.exited);
  EXPECT_EQ(r.exit_status, 0);
  EXPECT_NE(r.output.find("hung=0 failed=0\n"), std::string::npos);
  if (r.output.find("hung=0 failed=0\n") == std::string::npos) MESSAGE(r.output);
  // Every child's record reached the file.
  const std::string info = ReadFile(dir + "/fork_test.INFO");
  EXPECT_NE(info.find("from child 0\n"), std::string::npos);
  EXPECT_NE(info.find("from child 99\n"), std::string::npos);
}

TEST_CASE("A child forked while threads queue for a log file's lock logs from threads of its own") {
#if defined(__SANITIZE_ADDRESS__)
  // That sanitizer's allocator takes none of its locks across fork: a writer refilling its cache
  // at the fork leaves the child's copy of that size class's lock held, and each thread the child
  // starts waits there for ever as it allocates its start-up record (about 1 run in 300 under load,
  // the child's threads in asan_calloc under pthread_getattr_np). The release build's allocator
  // holds its locks across fork (rank kAllocator of the fork locks): that build runs the case.
  MESSAGE("skipped: AddressSanitizer's allocator is not held across fork");
#else
  // At each fork two writers contend for the INFO file's lock, so that one of them is queued for
  // it when the fork takes it. That thread is in the child's copy of the lock but not in the
  // child: a release there must not leave the lock's waking to it, or the first of the child's
  // own threads that queues for the lock waits for ever. (The first fork also meets the writers'
  // first records, which cache their thread ids.)
  const base_internal_testing::TestTempDir temp;
  const std::string& dir = temp.path();
  const testing::ChildResult r = testing::RunInChild([&] {
    InitLoggingTo("queued_test", dir);
    std::atomic<bool> stop{false};
    std::atomic<int> burst{0};
    auto write = [&] {
      while (!stop.load()) {
        burst.fetch_add(1);
        for (int k = 0; k < 200; ++k) LOG(INFO) << "from a writer";
        usleep(2000);  // keeps the file small between forks
      }
    };
    std::thread first(write);
    std::thread second(write);
    int hung = 0;
    int failed = 0;
    for (int i = 0; i < 40; ++i) {
      const int seen = burst.load();
      while (burst.load() < seen + 2) sched_yield();
      const pid_t pid = fork();
      if (pid == 0) {
        auto log = [i] {
          for (int k = 0; k < 200; ++k) LOG(INFO) << "from child " << i;
        };
        std::thread a(log);
        std::thread b(log);
        a.join();
        b.join();
        core::log_internal::FlushLogSinks();
        _exit(0);
      }
      AwaitForkedChild(pid, &hung, &failed);
    }
    stop.store(true);
    first.join();
    second.join();
    fprintf(stderr, "hung=%d failed=%d\n", hung, failed);
    _exit(0);
  }, 300);
  CAPTURE(r.output);
  REQUIRE(r.exited);
  EXPECT_EQ(r.exit_status, 0);
  EXPECT_NE(r.output.find("hung=0 failed=0\n"), std::string::npos);
#endif
}

TEST_CASE("A forked child writes none of the records its parent holds unwritten") {
  const base_internal_testing::TestTempDir temp;
  const std::string& dir = temp.path();
  const std::string path = dir + "/held_test.INFO";
  const testing::ChildResult r = testing::RunInChild([&] {
    InitLoggingTo("held_test", dir);
    // INFO records wait in the file's buffer until it fills or its time is up.
    LOG(INFO) << "first one held back";
    LOG(INFO) << "held back";
    if (ReadFile(path).find("held back") != std::string::npos) {
      fprintf(stderr, "the record was not held back\n");
      _exit(1);
    }
    // One child ends as exit() would, flushing every stream (the child's copies of the log
    // files' among them); the other logs a record of its own and flushes the log files first.
    for (const bool logs : {false, true}) {
      const pid_t pid = fork();
      if (pid == 0) {
        if (logs) {
          LOG(INFO) << "from the child";
          core::log_internal::FlushLogSinks();
        }
        fflush(nullptr);
        _exit(0);  // without the test binary's exit handlers
      }
      int status = 0;
      if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        _exit(2);
      }
    }
    core::log_internal::FlushLogSinks();
    _exit(0);
  }, 120);
  CAPTURE(r.output);
  REQUIRE(r.exited);
  REQUIRE_EQ(r.exit_status, 0);
  const std::string info = ReadFile(path);
  CAPTURE(info);
  EXPECT_EQ(testing::CountOccurrences(info, "Log file created at: "), 1u);
  EXPECT_EQ(testing::CountOccurrences(info, "] first one held back\n"), 1u);
  EXPECT_EQ(testing::CountOccurrences(info, "] held back\n"), 1u);
  EXPECT_EQ(testing::CountOccurrences(info, "] from the child\n"), 1u);
}

}  // namespace
