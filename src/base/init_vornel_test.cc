/*
 * Runs the complete start-up sequence in child processes and checks its visible effects: log files
 * and links, descriptors, resource limits, flag sources, hooks and the failures that end the
 * process. A case passes a flag list to RunInitVornel inside a child, which reports through its
 * exit status, its output or files in a temporary directory that the parent then reads. Start-up
 * may run just once per process, so the parent never runs it and each child begins with a fresh
 * state.
 */
#include "base/init_vornel.h"

#include <dirent.h>
#include <fnmatch.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "base/init_vornel_flags.h"
#include "base/internal/startup_hooks.h"
#include "base/internal/test_temp_dir.h"
#include "base/log_file_sink.h"
#include "base/mlock_flags.h"
#include "base/nsscache.h"
#include "base/vornel_initializer.h"
#include "core/flags/flag.h"
#include "core/log/internal/log_sink_set.h"
#include "core/log/log.h"
#include "testing/child_process.h"
#include "testing/files.h"
#include "testing/test.h"

// Strong definitions of two start-up hooks of higher layers: start-up must reach them.
namespace {
// The hook definitions below count their calls, so that a child can check that start-up reached
// each of them exactly once.
int rcu_domain_inits = 0;
int msg_flag_inits = 0;
}  // namespace
namespace dunmerrick::api::base::rcu {
void DomainInit() { ++rcu_domain_inits; }
}  // namespace dunmerrick::api::base::rcu
namespace msg_vornel {
void InitMsgFlags() { ++msg_flag_inits; }
}  // namespace msg_vornel

// Start-up's own marker modules, declared here so that a test can call Require() on them directly.
extern VornelInitializer vornel_initializer_module_command_line_flags_parsing;
extern VornelInitializer vornel_initializer_module_command_line_flags_parsed;

namespace {

std::vector<std::string> ListDir(const std::string& dir) {
  std::vector<std::string> names;
  DIR* d = opendir(dir.c_str());
  // A directory that cannot be opened gives an empty list, which the callers' checks on names or
  // counts then catch.
  if (d == nullptr) return names;
  while (dirent* e = readdir(d)) {
    const std::string name = e->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  closedir(d);
  // readdir promises no order. The rotation test relies on this sort to get the older log file
  // first.
  std::sort(names.begin(), names.end());
  return names;
}

using testing::ReadFile;

std::string ReadLink(const std::string& path) {
  char buf[4096];
  const ssize_t n = readlink(path.c_str(), buf, sizeof(buf));
  // readlink writes no terminating null, so the length comes from its result. A failure, such as a
  // path that is not a link, gives an empty string.
  return n < 0 ? "" : std::string(buf, static_cast<size_t>(n));
}

// Calls InitVornel with the program name "init_test" and `flags`.
void RunInitVornel(std::vector<std::string> flags) {
  // Static, so that the pointers in argv stay valid after this function returns; the next call in
  // the same process replaces them.
  static std::vector<std::string> storage;
  storage = std::move(flags);
  storage.insert(storage.begin(), "init_test");
  static std::vector<char*> args;
  args.clear();
  // Pointers are taken after the insert above, because inserting can move the strings and leave
  // earlier pointers dangling.
  for (std::string& s : storage) args.push_back(s.data());
  args.push_back(nullptr);
  // Counts the program name but not the final null: two flags give argc 3 and an array of four
  // pointers.
  int argc = static_cast<int>(storage.size());
  char** argv = args.data();
  InitVornel("usage text", &argc, &argv, true);
}

using testing::Matches;

constexpr char kD2[] = "[0-9][0-9]";
constexpr char kD4[] = "[0-9][0-9][0-9][0-9]";

// An address-space limit in MiB well above what the process maps now (sanitizers reserve many
// TiB), so that setting it changes nothing else.
int RoomyAddressSpaceLimitMb() {
  std::ifstream status("/proc/self/status");
  std::string line;
  long vm_size_kb = 0;
  while (std::getline(status, line)) {
    // The text after the label is blanks, a number and a unit; stol skips the blanks and stops at
    // the unit.
    if (line.rfind("VmSize:", 0) == 0) vm_size_kb = std::stol(line.substr(7));
  }
  REQUIRE_GT(vm_size_kb, 0);
  // Dividing by 1024 turns kB into MiB, and 1 << 20 MiB adds 1 TiB of room. A process that maps
  // 2097152 kB gets 2048 + 1048576 = 1050624.
  return static_cast<int>(vm_size_kb / 1024 + (1 << 20));
}

std::string NodeName() {
  struct utsname buf;
  REQUIRE(uname(&buf) == 0);
  return buf.nodename;
}

TEST_CASE("InitVornel writes per-severity log files with names, headers and links") {
  const base_internal_testing::TestTempDir temp;
  const std::string& dir = temp.path();
  const testing::ChildResult r = testing::RunInChild([&] {
    RunInitVornel({"--log_dir=" + dir, "--uid=", "--syslog_on_start=false"});
    LOG(INFO) << "first info record";
    LOG(WARNING) << "a warning record";
    LOG(ERROR) << "an error record";
    // Writes out buffered records before the child ends, as the parent reads the files afterwards.
    core::log_internal::FlushLogSinks();
  });
  REQUIRE(r.exited);
  REQUIRE_EQ(r.exit_status, 0);

  const std::string stem = "init_test." + NodeName() + "." + MyUserName() + ".log.";
  struct Expect {
    const char* severity;
    bool has_info, has_warning, has_error;
  };
  // A record goes to the file of its own severity and to the files of lower severities: the error
  // record is expected in all three files, the info record in one.
  const Expect expects[] = {
      {"INFO", true, true, true}, {"WARNING", false, true, true}, {"ERROR", false, false, true}};
  const std::vector<std::string> names = ListDir(dir);
  // Three files and three links; no FATAL file without a fatal record.
  EXPECT_EQ(names.size(), 6u);
  for (const Expect& e : expects) {
    CAPTURE(e.severity);
    const std::string link = dir + "/init_test." + e.severity;
    const std::string target = ReadLink(link);
    REQUIRE_FALSE(target.empty());
    // After the severity come eight digits, a hyphen, six digits, a dot and a last part that
    // starts with a digit.
    EXPECT(
        Matches(stem + e.severity + "." + kD4 + kD4 + "-" + kD2 + kD2 + kD2 + ".[0-9]*", target));
    EXPECT_NE(target.find(std::string(".log.") + e.severity + "."), std::string::npos);
    // The link holds a bare file name relative to its own directory, so the directory is put in
    // front to read the file.
    const std::string text = ReadFile(dir + "/" + target);
    // The header is a pattern: the stars cover build details that vary, and the escaped brackets
    // must appear literally in the file.
    const std::string header = std::string("Log file created at: ") + kD4 + "/" + kD2 + "/" + kD2 +
                               " " + kD2 + ":" + kD2 + ":" + kD2 +
                               "\nRunning on machine: " + NodeName() +
                               "\nBinary: *\nBinary: Built at *\nBinary: Built for *\n"
                               "Log line format: \\[IWEF\\]mmdd hh:mm:ss.uuuuuu threadid "
                               "file:line\\] msg\n*";
    EXPECT(Matches(header, text));
    EXPECT_EQ(text.find("first info record") != std::string::npos, e.has_info);
    EXPECT_EQ(text.find("a warning record") != std::string::npos, e.has_warning);
    EXPECT_EQ(text.find("an error record") != std::string::npos, e.has_error);
    // A record starts with the first letter of its severity, directly followed by four digits for
    // month and day. The fraction of a second has six digits, built here from kD4 and kD2.
    EXPECT(Matches(std::string("*\n") + e.severity[0] + kD4 + " " + kD2 + ":" + kD2 + ":" + kD2 +
                       "." + kD4 + kD2 + " * init_vornel_test.cc:*] *",
                   text));
  }
  // Start-up's own lines go to the INFO file.
  const std::string info = ReadFile(dir + "/init_test.INFO");
  // This child does not pass --silent_init, so the informational lines of start-up must be
  // present.
  EXPECT_NE(info.find("Process id "), std::string::npos);
  EXPECT_NE(info.find("argv[0]: 'init_test'"), std::string::npos);
}

TEST_CASE("InitVornel opens closed standard descriptors on /dev/null before any log file") {
  const base_internal_testing::TestTempDir temp;
  const std::string& dir = temp.path();
  const testing::ChildResult r = testing::RunInChild([&] {
    // Started as with ">&-": the first file opened would take descriptor 1.
    close(STDOUT_FILENO);
    RunInitVornel({"--log_dir=" + dir, "--uid=", "--syslog_on_start=false"});
    LOG(INFO) << "an info record";
    printf("printed to standard output\n");
    // The text is still in the stdio buffer, and _exit would drop it unwritten.
    fflush(stdout);
    core::log_internal::FlushLogSinks();
    // The link under /proc names what descriptor 1 has open now, so status 5 means that something
    // other than /dev/null took it.
    _exit(ReadLink("/proc/self/fd/1") == "/dev/null" ? 0 : 5);
  });
  CAPTURE(r.output);
  REQUIRE(r.exited);
  EXPECT_EQ(r.exit_status, 0);
  const std::string info = ReadFile(dir + "/init_test.INFO");
  EXPECT_NE(info.find("an info record"), std::string::npos);
  // If a log file had been given descriptor 1, the printed text would have ended up inside that
  // file.
  EXPECT_EQ(info.find("printed to standard output"), std::string::npos);
}

TEST_CASE("InitVornel rotates the log file at --max_log_size") {
  const base_internal_testing::TestTempDir temp;
  const std::string& dir = temp.path();
  // A separate link directory lets the test tell the two kinds of link apart: a bare file name
  // beside the logs, a full path from elsewhere.
  const base_internal_testing::TestTempDir links;
  const testing::ChildResult r = testing::RunInChild([&] {
    RunInitVornel({"--log_dir=" + dir, "--log_link=" + links.path(), "--uid=", "--max_log_size=0",
                   "--silent_init"});
    // 1023 characters and a newline make 1024 bytes, so 1100 records come to at least 1126400
    // bytes even without their prefixes, above the 1048576 bytes of 1 MiB.
    const std::string chunk(1023, 'x');
    for (int i = 0; i < 1100; ++i) LOG(INFO) << chunk;  // past 1 MiB
    sleep(2);  // rotation waits for a later second than the file's creation
    LOG(INFO) << "after rotation";
    // The failure handlers' flush; _exit leaves stdio buffers unwritten.
    base_logging::FlushLogFilesUnsafe(0);
    _exit(0);
  });
  REQUIRE(r.exited);
  REQUIRE_EQ(r.exit_status, 0);
  std::vector<std::string> info_files;
  // The names share everything up to the time of creation, so in sorted order the older file comes
  // first.
  for (const std::string& name : ListDir(dir)) {
    if (name.find(".log.INFO.") != std::string::npos) info_files.push_back(name);
  }
  REQUIRE_EQ(info_files.size(), 2u);
  const std::string first = ReadFile(dir + "/" + info_files[0]);
  const std::string second = ReadFile(dir + "/" + info_files[1]);
  // With a maximum of 0 the test still expects a full 1 MiB in the first file, so 0 means neither
  // rotation at every record nor no rotation.
  EXPECT_GE(first.size(), size_t{1} << 20);
  EXPECT_EQ(first.find("after rotation"), std::string::npos);
  EXPECT_EQ(second.rfind("Log file created at: ", 0), 0u);
  EXPECT_NE(second.find("after rotation"), std::string::npos);
  // Both links must have moved on to the newer file.
  EXPECT_EQ(ReadLink(dir + "/init_test.INFO"), info_files[1]);
  EXPECT_EQ(ReadLink(links.path() + "/init_test.INFO"), dir + "/" + info_files[1]);
}

TEST_CASE("A VORNEL_MAX_LOG_MB that does not parse ends the process at start-up (fresh process)") {
  // The flag's default is made once per process, at its first read.
  if (!testing::RunsInFreshProcess(
          "A VORNEL_MAX_LOG_MB that does not parse ends the process at start-up (fresh process)")) {
    return;
  }
  const base_internal_testing::TestTempDir temp;
  const std::string& dir = temp.path();
  const testing::ChildResult r = testing::RunInChild(
      [&] {
        setenv("VORNEL_MAX_LOG_MB", "many", 1);
        RunInitVornel({"--log_dir=" + dir, "--uid=", "--silent_init"});
        LOG(INFO) << "an info record";
        // Reached only if the bad value went unnoticed; the child would then exit normally and
        // fail the abort check.
        _exit(0);
      },
      60);
  CAPTURE(r.output);
  // Checked apart from the abort, so that a child that hangs while failing is reported as such.
  EXPECT_FALSE(r.timed_out);
  EXPECT(r.Aborted());
  EXPECT_NE(r.output.find("Check core::ParseFlag(val, &dflt, &err) failed: "
                          "VORNEL_MAX_LOG_MB='many' is not a whole number of MiB"),
            std::string::npos);
}

TEST_CASE("A second InitVornel ends the process with the state check") {
  const base_internal_testing::TestTempDir temp;
  const std::string& dir = temp.path();
  const testing::ChildResult r = testing::RunInChild([&] {
    RunInitVornel({"--log_dir=" + dir, "--uid=", "--silent_init"});
    RunInitVornel({"--log_dir=" + dir, "--uid="});
  });
  EXPECT(r.Aborted());
  // The first run left the state at AFTER_INIT_VORNEL, printed as 2, while the check wants
  // BEFORE_INIT_VORNEL, printed as 0.
  EXPECT_NE(r.output.find("Check failed: previous_init_vornel_state == "
                          "BEFORE_INIT_VORNEL (2 vs. 0)"),
            std::string::npos);
}

TEST_CASE("The marker modules die when required outside start-up") {
  struct Case {
    VornelInitializer* module;
    const char* message;
  };
  const Case cases[] = {
      {&vornel_initializer_module_command_line_flags_parsing,
       "Check failed: doing_command_line_flags_parsing Can't call "
       "REQUIRE_MODULE_INITIALIZED(command_line_flags_parsing): InitVornel does it for you."},
      {&vornel_initializer_module_command_line_flags_parsed,
       "Check failed: after_command_line_flags_parsing Can't call "
       "REQUIRE_MODULE_INITIALIZED(command_line_flags_parsed): InitVornel does it for you."},
  };
  for (const Case& c : cases) {
    // Each module runs in its own child, since the first failed check ends the process.
    const testing::ChildResult r = testing::RunInChild([&] { c.module->Require(); });
    EXPECT(r.Aborted());
    EXPECT_NE(r.output.find(c.message), std::string::npos);
  }
}

TEST_CASE("silent_init silences start-up's lines and is false afterwards") {
  // Computed once in the parent, so that the flag given to the child and the line expected in the
  // log use the same number.
  const int limit_mb = RoomyAddressSpaceLimitMb();
  const std::string limit_line =
      "Virtual memory limit is " + std::to_string(int64_t{limit_mb} << 20) + " bytes";
  // The loud run proves that every expected line exists, which gives meaning to its absence in the
  // silent run.
  for (const bool silent : {false, true}) {
    CAPTURE(silent);
    const base_internal_testing::TestTempDir temp;
    const std::string& dir = temp.path();
    const testing::ChildResult r = testing::RunInChild([&] {
      std::vector<std::string> flags = {"--log_dir=" + dir, "--uid=", "--nice_priority_level=1",
                                        "--virtual_memory_limit_mb=" + std::to_string(limit_mb)};
      if (silent) flags.push_back("--silent_init");
      RunInitVornel(flags);
      // Logged after start-up, so it must appear in both runs. It also shows that the log file
      // works when the other lines are missing.
      LOG(INFO) << "marker";
      core::log_internal::FlushLogSinks();
      _exit(core::GetFlag(FLAGS_silent_init) ? 3 : 0);
    });
    REQUIRE(r.exited);
    EXPECT_EQ(r.exit_status, 0);
    const std::string info = ReadFile(dir + "/init_test.INFO");
    REQUIRE_NE(info.find("marker"), std::string::npos);
    for (const char* line : {"Process id ", "Current working directory /", "Current timezone is ",
                             "Build tool: ", "Command line arguments:", "argv[1]: '--log_dir=",
                             "Changed the nice priority level by 1", limit_line.c_str()}) {
      CAPTURE(line);
      EXPECT_EQ(info.find(line) != std::string::npos, !silent);
    }
  }
}

TEST_CASE("Start-up applies the nice level, the address-space limit and the mlock hint") {
  const int limit_mb = RoomyAddressSpaceLimitMb();
  const testing::ChildResult r = testing::RunInChild([&] {
    setenv("VORNEL_MLOCK_HINT", "none", 1);
    // nice(0) changes nothing and returns the current level. Comparing with it lets the test pass
    // when it is itself started at another level.
    const int nice_before = nice(0);
    RunInitVornel({"--uid=", "--silent_init", "--nice_priority_level=2", "--logtostderr",
                   "--virtual_memory_limit_mb=" + std::to_string(limit_mb)});
    struct rlimit limit;
    getrlimit(RLIMIT_AS, &limit);
    // Each failed check sets a bit of its own, so the exit status names them all: 5 means the nice
    // level (1) and the mlock style (4).
    int failures = 0;
    if (nice(0) != nice_before + 2) failures |= 1;
    const rlim_t bytes = static_cast<rlim_t>(limit_mb) << 20;
    // Start-up must set the soft and the hard limit alike.
    if (limit.rlim_cur != bytes || limit.rlim_max != bytes) {
      failures |= 2;
    }
    // No --mlock_style is passed, so this value has to come from the environment variable set
    // above.
    if (core::GetFlag(FLAGS_mlock_style) != "none") failures |= 4;
    if (rcu_domain_inits != 1 || msg_flag_inits != 1) failures |= 8;
    if (base::internal::GetInitVornelState() != base::internal::AFTER_INIT_VORNEL) failures |= 16;
    _exit(failures);
  });
  REQUIRE(r.exited);
  EXPECT_EQ(r.exit_status, 0);
}

TEST_CASE("An invalid mlock_style is logged at ERROR and reset") {
  const testing::ChildResult r = testing::RunInChild([&] {
    RunInitVornel({"--uid=", "--silent_init", "--logtostderr", "--mlock_style=bogus"});
    // Reaching this line shows that the bad value did not end start-up; the flag must be empty
    // again by now.
    _exit(core::GetFlag(FLAGS_mlock_style).empty() ? 0 : 3);
  });
  REQUIRE(r.exited);
  EXPECT_EQ(r.exit_status, 0);
  EXPECT_NE(r.output.find("] invalid mlock_style value: must be '', 'none', 'startup', 'all', "
                          "'executable', 'executable-all', or 'executable-hot',  not: 'bogus'"),
            std::string::npos);
}

TEST_CASE("A failing nice ends start-up") {
  const testing::ChildResult r = testing::RunInChild([&] {
    // Lowering the nice value needs a privilege that an unprivileged user lacks.
    if (getuid() == 0) {
      uid_t nobody;
      REQUIRE(LookupUIDByName("nobody", &nobody));
      REQUIRE(setuid(nobody) == 0);
    }
    // No _exit follows: if start-up returned, the child would end without an abort and the check
    // below would fail.
    RunInitVornel(
        {"--uid=", "--gid=", "--silent_init", "--logtostderr", "--nice_priority_level=-5"});
  });
  EXPECT(r.Aborted());
  EXPECT_NE(
      r.output.find("Error : Operation not permitted\nCould not change the nice priority level by "
                    "-5"),
      std::string::npos);
}

TEST_CASE("Flags come from flag files and the environment") {
  const base_internal_testing::TestTempDir temp;
  const std::string& dir = temp.path();
  const std::string flagfile = dir + "/flags";
  {
    std::ofstream out(flagfile);
    // The enclosing block closes the stream, so the flags are in the file before the child reads
    // it.
    out << "--log_dir=" << dir << "\n--uid=\n--silent_init\n";
  }
  const testing::ChildResult r = testing::RunInChild([&] {
    setenv("FLAGS_syslog_on_start", "false", 1);
    // --fromenv names the flag without its prefix; the value is taken from the variable
    // FLAGS_syslog_on_start.
    RunInitVornel({"--flagfile=" + flagfile, "--fromenv=syslog_on_start"});
    LOG(WARNING) << "from the flag file's directory";
    core::log_internal::FlushLogSinks();
    _exit(FLAGS_syslog_on_start ? 3 : 0);
  });
  REQUIRE(r.exited);
  EXPECT_EQ(r.exit_status, 0);
  // The log directory was given in the flag file alone, so finding the record here proves that the
  // file was read.
  EXPECT_NE(ReadFile(dir + "/init_test.WARNING").find("from the flag file's directory"),
            std::string::npos);
}

TEST_CASE("Help and version flags end start-up with their exit status") {
  struct Case {
    const char* flag;
    int status;
  };
  const Case cases[] = {{"--help", 1}, {"--helpfull", 1}, {"--version", 0}};
  for (const Case& c : cases) {
    CAPTURE(c.flag);
    const testing::ChildResult r = testing::RunInChild([&] {
      RunInitVornel({"--uid=", "--silent_init", "--logtostderr", c.flag});
      // Status 9 differs from both expected values and would show that start-up had returned.
      _exit(9);  // not reached
    });
    REQUIRE(r.exited);
    EXPECT_EQ(r.exit_status, c.status);
  }
}

}  // namespace
