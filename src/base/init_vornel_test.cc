#include "base/init_vornel.h"

#include <dirent.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "base/init_vornel_flags.h"
#include "base/internal/startup_hooks.h"
#include "base/nsscache.h"
#include "base/vornel_initializer.h"
#include "core/flags/flag.h"
#include "core/log/internal/log_sink_set.h"
#include "core/log/log.h"
#include "testing/child_process.h"
#include "testing/test.h"

// Strong definitions of two start-up hooks of higher layers: start-up must reach them.
namespace {
int rcu_domain_inits = 0;
int msg_flag_inits = 0;
}  // namespace
namespace dunmerrick::api::base::rcu {
void DomainInit() { ++rcu_domain_inits; }
}  // namespace dunmerrick::api::base::rcu
namespace msg_vornel {
void InitMsgFlags() { ++msg_flag_inits; }
}  // namespace msg_vornel

extern VornelInitializer vornel_initializer_module_command_line_flags_parsing;
extern VornelInitializer vornel_initializer_module_command_line_flags_parsed;

namespace {

std::string MakeTempDir() {
  char templ[] = "/tmp/init_vornel_test.XXXXXX";
  REQUIRE(mkdtemp(templ) != nullptr);
  return templ;
}

std::vector<std::string> ListDir(const std::string& dir) {
  std::vector<std::string> names;
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return names;
  while (dirent* e = readdir(d)) {
    const std::string name = e->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  closedir(d);
  std::sort(names.begin(), names.end());
  return names;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string ReadLink(const std::string& path) {
  char buf[4096];
  const ssize_t n = readlink(path.c_str(), buf, sizeof(buf));
  return n < 0 ? "" : std::string(buf, static_cast<size_t>(n));
}

// Calls InitVornel with the program name "init_test" and `flags`.
void RunInitVornel(std::vector<std::string> flags) {
  static std::vector<std::string> storage;
  storage = std::move(flags);
  storage.insert(storage.begin(), "init_test");
  static std::vector<char*> args;
  args.clear();
  for (std::string& s : storage) args.push_back(s.data());
  args.push_back(nullptr);
  int argc = static_cast<int>(storage.size());
  char** argv = args.data();
  InitVornel("usage text", &argc, &argv, true);
}

std::string NodeName() {
  struct utsname buf;
  REQUIRE(uname(&buf) == 0);
  return buf.nodename;
}

TEST_CASE("InitVornel writes per-severity log files with names, headers and links") {
  const std::string dir = MakeTempDir();
  const testing::ChildResult r = testing::RunInChild([&] {
    RunInitVornel({"--log_dir=" + dir, "--uid=", "--syslog_on_start=false"});
    LOG(INFO) << "first info record";
    LOG(WARNING) << "a warning record";
    LOG(ERROR) << "an error record";
    core::log_internal::FlushLogSinks();
  });
  REQUIRE(r.exited);
  REQUIRE_EQ(r.exit_status, 0);

  const std::string stem = "init_test." + NodeName() + "." + MyUserName() + ".log.";
  const std::regex name_re(std::regex_replace(stem, std::regex(R"([.^$|()\[\]{}*+?\\])"),
                                              R"(\$&)") +
                           R"((INFO|WARNING|ERROR)\.\d{8}-\d{6}\.\d+)");
  struct Expect {
    const char* severity;
    bool has_info, has_warning, has_error;
  };
  const Expect expects[] = {{"INFO", true, true, true},
                            {"WARNING", false, true, true},
                            {"ERROR", false, false, true}};
  const std::vector<std::string> names = ListDir(dir);
  // Three files and three links; no FATAL file without a fatal record.
  EXPECT_EQ(names.size(), 6u);
  for (const Expect& e : expects) {
    CAPTURE(e.severity);
    const std::string link = dir + "/init_test." + e.severity;
    const std::string target = ReadLink(link);
    REQUIRE_FALSE(target.empty());
    EXPECT(std::regex_match(target, name_re));
    EXPECT_NE(target.find(std::string(".log.") + e.severity + "."), std::string::npos);
    const std::string text = ReadFile(dir + "/" + target);
    const std::regex header_re(
        "Log file created at: \\d{4}/\\d\\d/\\d\\d \\d\\d:\\d\\d:\\d\\d\n"
        "Running on machine: " + NodeName() + "\n"
        "Binary: .*\nBinary: Built at .*\nBinary: Built for .*\n"
        "Log line format: \\[IWEF\\]mmdd hh:mm:ss\\.uuuuuu threadid file:line\\] msg\n"
        "[^]*");
    EXPECT(std::regex_match(text, header_re));
    EXPECT_EQ(text.find("first info record") != std::string::npos, e.has_info);
    EXPECT_EQ(text.find("a warning record") != std::string::npos, e.has_warning);
    EXPECT_EQ(text.find("an error record") != std::string::npos, e.has_error);
    const std::regex line_re("\n" + std::string(1, e.severity[0]) +
                             R"(\d{4} \d\d:\d\d:\d\d\.\d{6} +\d+ init_vornel_test\.cc:\d+\] )");
    EXPECT(std::regex_search(text, line_re));
  }
  // Start-up's own lines go to the INFO file.
  const std::string info = ReadFile(dir + "/init_test.INFO");
  EXPECT_NE(info.find("Process id "), std::string::npos);
  EXPECT_NE(info.find("argv[0]: 'init_test'"), std::string::npos);
}

TEST_CASE("InitVornel rotates the log file at --max_log_size") {
  const std::string dir = MakeTempDir();
  const testing::ChildResult r = testing::RunInChild([&] {
    RunInitVornel({"--log_dir=" + dir, "--uid=", "--max_log_size=0", "--silent_init"});
    const std::string chunk(1023, 'x');
    for (int i = 0; i < 1100; ++i) LOG(INFO) << chunk;  // past 1 MiB
    sleep(2);  // rotation waits for a later second than the file's creation
    LOG(INFO) << "after rotation";
    core::log_internal::FlushLogSinks();
  });
  REQUIRE(r.exited);
  REQUIRE_EQ(r.exit_status, 0);
  std::vector<std::string> info_files;
  for (const std::string& name : ListDir(dir)) {
    if (name.find(".log.INFO.") != std::string::npos) info_files.push_back(name);
  }
  REQUIRE_EQ(info_files.size(), 2u);
  const std::string first = ReadFile(dir + "/" + info_files[0]);
  const std::string second = ReadFile(dir + "/" + info_files[1]);
  EXPECT_GE(first.size(), size_t{1} << 20);
  EXPECT_EQ(first.find("after rotation"), std::string::npos);
  EXPECT_EQ(second.rfind("Log file created at: ", 0), 0u);
  EXPECT_NE(second.find("after rotation"), std::string::npos);
  EXPECT_EQ(ReadLink(dir + "/init_test.INFO"), info_files[1]);
}

TEST_CASE("A second InitVornel ends the process with the state check") {
  const std::string dir = MakeTempDir();
  const testing::ChildResult r = testing::RunInChild([&] {
    RunInitVornel({"--log_dir=" + dir, "--uid=", "--silent_init"});
    RunInitVornel({"--log_dir=" + dir, "--uid="});
  });
  EXPECT(r.Aborted());
  EXPECT_NE(r.output.find("Check failed: previous_init_vornel_state == "
                          "BEFORE_INIT_VORNEL (2 vs. 0)"),
            std::string::npos);
}

}  // namespace
