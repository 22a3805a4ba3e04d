// The host-name usage monitor against a datagram socket bound in a temporary directory. The
// monitor is installed once per process, so every case runs in a forked child, which prints
// "result: " lines and the monitor's log lines for the parent to compare.
#include "production/machine_locality/lib/userspace_monitor.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "core/time/clock.h"
#include "production/machine_locality/lib/hostname_usage.msg.h"
#include "production/machine_locality/lib/prod_hostname.h"
#include "testing/child_process.h"
#include "testing/log_records.h"
#include "testing/temp_dir.h"
#include "testing/test.h"
#include "util/os/core/image_info.h"

namespace production {
namespace machine_locality {
namespace {

constexpr char kTaskHandle[] = "3.job.user.42";
constexpr char kSocketName[] = "prod_hostname.socket";
constexpr int kReceiveLimitSeconds = 60;

// The agent's side: a limit directory and a bound report socket.
struct Agent {
  testing::TempDir limit_dir;
  testing::TempDir socket_dir;
  int fd = -1;

  Agent() {
    SetLimit(1);
    fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    REQUIRE(fd >= 0);
    struct sockaddr_un address;
    std::memset(&address, 0, sizeof(address));
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, SocketPath().c_str());
    REQUIRE_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    struct timeval limit = {kReceiveLimitSeconds, 0};
    REQUIRE_EQ(setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit)), 0);
  }
  ~Agent() { close(fd); }

  std::string SocketPath() const { return socket_dir.path() + "/" + kSocketName; }
  std::string LimitPath() const { return limit_dir.path() + "/" + tesk::kProdHostnameInfoFile; }

  // A page-long limit file, rewritten in place as the agent does.
  void SetLimit(int32_t limit) const {
    const int file = open(LimitPath().c_str(), O_RDWR | O_CREAT, 0644);
    REQUIRE(file >= 0);
    REQUIRE_EQ(ftruncate(file, 4096), 0);
    REQUIRE_EQ(pwrite(file, &limit, sizeof(limit), 0), static_cast<ssize_t>(sizeof(limit)));
    close(file);
  }

  // Points the process at this agent.
  void Use() const {
    tesk::userspace_monitor_internal::SetUserspaceMonitorDirForTesting(limit_dir.path());
    tesk::userspace_monitor_internal::SetProdHostnameSocketPathForTesting(SocketPath());
  }

  // The next report, parsed back; empty task handle when none came.
  bool Receive(tesk::UserspaceData* data, ProdHostnameUsage* usage) const {
    char buffer[65536];
    const ssize_t n = recv(fd, buffer, sizeof(buffer), 0);
    return n > 0 && data->ParseFromString(std::string(buffer, n)) &&
           usage->ParseFromString(data->payload());
  }
};

void Print(const std::string& line) { fprintf(stderr, "result: %s\n", line.c_str()); }

// Runs `body` in a child with the environment of a cluster task (or none); returns its result
// lines and the monitor's log lines.
// The body may take (and print) log lines itself.
std::vector<std::string> RunInChild(bool under_agent,
                                    const std::function<void(testing::LogRecords*)>& body) {
  const testing::ChildResult result = testing::RunInChild([&] {
    if (under_agent) {
      setenv("TESK_TASK_HANDLE", kTaskHandle, 1);
    } else {
      unsetenv("TESK_TASK_HANDLE");
    }
    testing::LogRecords logs({"userspace_monitor.cc"});
    body(&logs);
    for (const std::string& line : logs.Take()) Print(line);
  });
  CAPTURE(result.output);
  EXPECT(result.exited);
  std::vector<std::string> lines;
  std::istringstream in(result.output);
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("result: ", 0) == 0) lines.push_back(line.substr(8));
  }
  return lines;
}

__attribute__((noinline)) void ParseAtFirstSite(const char* name) {
  ProdHostname parsed(name);
  asm volatile("" ::: "memory");  // keeps the call from becoming a tail call
}
__attribute__((noinline)) void ParseAtSecondSite(const char* name) {
  ProdHostname parsed(name);
  asm volatile("" ::: "memory");
}

// Calls fn(arg) from code in an anonymous executable mapping, which has no symbol:
//   sub $8, %rsp; call *%rsi; add $8, %rsp; ret
using Parse = void (*)(const char*);
constexpr uintptr_t kLowAddress = uintptr_t{1} << 28;
using Trampoline = void (*)(const char*, Parse);
Trampoline MakeTrampoline() {
  static const unsigned char kCode[] = {0x48, 0x83, 0xec, 0x08, 0xff, 0xd6,
                                        0x48, 0x83, 0xc4, 0x08, 0xc3};
  // Below every loaded image: no symbol starts before it, so none can be taken to contain it.
  void* page = MAP_FAILED;
  for (uintptr_t hint = kLowAddress; page == MAP_FAILED && hint < 16 * kLowAddress;
       hint += kLowAddress) {
    page = mmap(reinterpret_cast<void*>(hint), 4096, PROT_READ | PROT_WRITE,
                MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
  }
  REQUIRE(page != MAP_FAILED);
  std::memcpy(page, kCode, sizeof(kCode));
  REQUIRE_EQ(mprotect(page, 4096, PROT_READ | PROT_EXEC), 0);
  return reinterpret_cast<Trampoline>(page);
}

std::string ReplaceNewlines(std::string text) {
  for (char& c : text) {
    if (c == '\n') c = '|';
  }
  return text;
}

std::string Describe(const tesk::UserspaceData& data, const ProdHostnameUsage& usage) {
  return usage.parsing_hostname() + " " + data.task_handle();
}

TEST_CASE("reports of qualifying names reach the agent's socket, once per name and stack "
          "(child process)") {
  Agent agent;
  const std::vector<std::string> lines = RunInChild(true, [&](testing::LogRecords* logs) {
    agent.Use();
    MaybeInitUserspaceMonitor();
    for (const std::string& line : logs->Take()) Print(line);
    Print(std::string("hook ") + (GetMonitorHook() != nullptr ? "installed" : "absent"));
    // Not qualifying: three hexadecimal digits after "u", not hexadecimal, no "-".
    for (const char* name : {"abc12-u1f2", "abc12-foo1", "abc12x1f2e3", "abc-12-u1f2e3"}) {
      ParseAtFirstSite(name);
    }
    // One call instruction run twice: the same stack both times.
    volatile int twice = 2;
    for (int i = 0; i < twice; ++i) ParseAtFirstSite("abc12-u1f2e3.dom:80");
    ParseAtSecondSite("abc12-u1f2e3.dom:80");
    ParseAtFirstSite("ABCDEFGH-X1-1F2E");

    const core::Time sent = core::Now();
    std::string first_stack;
    for (int i = 0; i < 3; ++i) {
      tesk::UserspaceData data;
      ProdHostnameUsage usage;
      if (!agent.Receive(&data, &usage)) return Print("no report");
      Print(Describe(data, usage));
      const std::string& stack = usage.stack_trace();
      const std::regex line("0x[0-9a-f]{8,16}: [^\n]+");
      size_t lines_seen = 0;
      bool well_formed = true;
      for (size_t begin = 0; begin <= stack.size();) {
        size_t end = stack.find('\n', begin);
        if (end == std::string::npos) end = stack.size();
        well_formed &= std::regex_match(stack.substr(begin, end - begin), line);
        ++lines_seen;
        begin = end + 1;
      }
      const core::Duration age = core::FromUnixSeconds(usage.timestamp().seconds()) - sent;
      const util_os_core::InitialLinkerBuildId* const* ids =
          util_os_core::SignalSafeInitialLinkerBuildIDs();
      const std::string build_id = ids != nullptr && ids[0] != nullptr ? ids[0]->build_id : "";
      if (i == 0) first_stack = stack;
      // The test's own code is among the frames; the second site's stack is another one.
      Print(std::string("stack ") + (well_formed && lines_seen <= 12 &&
                                             stack.find("DOCTEST_ANON_FUNC") != std::string::npos &&
                                             (i != 1 || stack != first_stack)
                                         ? "ok"
                                         : "bad: " + stack));
      Print(std::string("fields ") +
            (usage.has_timestamp() && age > core::Seconds(-5) && age < core::Seconds(60) &&
                     usage.build_id() == build_id &&
                     usage.symbolize_url().rfind("/r/?trace=", 0) == 0
                 ? "ok"
                 : "bad: " + usage.build_id() + " " + build_id + " " + usage.symbolize_url() +
                       " " + std::to_string(usage.timestamp().seconds())));
    }

    // Switched off by the agent, then on again.
    agent.SetLimit(0);
    ParseAtFirstSite("abc12-aaaa");
    agent.SetLimit(1);
    ParseAtFirstSite("abc12-bbbb");
    tesk::UserspaceData data;
    ProdHostnameUsage usage;
    if (agent.Receive(&data, &usage)) Print("after the pause: " + usage.parsing_hostname());

    // The socket is checked again before every send: a report made while others may write its
    // directory is dropped.
    chmod(agent.socket_dir.path().c_str(), 0777);
    ParseAtFirstSite("abc12-dddd");
    ParseAtSecondSite("abc12-dddd");
    // Both reports are dropped on the queue, each with its line.
    constexpr int kPolls = 60000;
    for (int dropped = 0, i = 0; dropped < 2 && i < kPolls; ++i) {
      for (const std::string& line : logs->Take()) {
        Print(line);
        ++dropped;
      }
      usleep(1000);
    }
    chmod(agent.socket_dir.path().c_str(), 0700);
    ParseAtFirstSite("abc12-eeee");
    if (agent.Receive(&data, &usage)) Print("after the drop: " + usage.parsing_hostname());

    // Called from code without a symbol.
    const Trampoline trampoline = MakeTrampoline();
    trampoline("abc12-cccc", &ParseAtSecondSite);
    if (agent.Receive(&data, &usage)) {
      const auto stub = reinterpret_cast<uint64_t>(trampoline);
      char want[64];
      snprintf(want, sizeof(want), "0x%08lx: (unknown)", static_cast<unsigned long>(stub + 6));
      Print(usage.parsing_hostname() + " " +
            (usage.stack_trace().find(want) != std::string::npos
                 ? "unknown line found"
                 : std::string(want) + " not in " + ReplaceNewlines(usage.stack_trace())));
    }
  });
  const std::string handle = kTaskHandle;
  const std::vector<std::string> want = {
      "V0 ProdHostname userspace monitoring enabled!",
      "hook installed",
      "abc12-u1f2e3.dom:80 " + handle, "stack ok", "fields ok",
      "abc12-u1f2e3.dom:80 " + handle, "stack ok", "fields ok",
      "ABCDEFGH-X1-1F2E " + handle, "stack ok", "fields ok",
      "after the pause: abc12-bbbb",
      "V0 Dropped a ProdHostname usage report: FAILED_PRECONDITION: Others may write the "
      "directory " + agent.socket_dir.path(),
      "V0 Dropped a ProdHostname usage report: FAILED_PRECONDITION: Others may write the "
      "directory " + agent.socket_dir.path(),
      "after the drop: abc12-eeee",
      "abc12-cccc unknown line found",
  };
  std::string got_text, want_text;
  for (const std::string& l : lines) got_text += l + "\n";
  for (const std::string& l : want) want_text += l + "\n";
  EXPECT_EQ(got_text, want_text);
}

TEST_CASE("the monitor stays uninstalled, saying why (child process)") {
  const bool root = geteuid() == 0;
  const struct Case {
    const char* name;
    bool under_agent;
    std::function<void(const Agent&)> setup;
    std::string want;  // the start of the log line
  } cases[] = {
      {"not under the agent", false, [](const Agent&) {},
       "V0 Not running under a Tesklet, disabling ProdHostname userspace monitoring."},
      {"limit file absent", true, [](const Agent& a) { unlink(a.LimitPath().c_str()); },
       "V0 Unable to read the ProdHostname userspace monitor limit: NOT_FOUND: Unable to open "
       "the file to read limit."},
      {"limit file of 2 bytes", true,
       [](const Agent& a) { REQUIRE_EQ(truncate(a.LimitPath().c_str(), 2), 0); },
       "V0 Unable to read the ProdHostname userspace monitor limit: FAILED_PRECONDITION: The "
       "limit file "},
      // Mapped, an empty file would raise SIGBUS at the first read of the limit.
      {"empty limit file", true,
       [](const Agent& a) { REQUIRE_EQ(truncate(a.LimitPath().c_str(), 0), 0); },
       "V0 Unable to read the ProdHostname userspace monitor limit: FAILED_PRECONDITION: The "
       "limit file "},
      {"limit 0", true, [](const Agent& a) { a.SetLimit(0); },
       "V0 ProdHostname userspace monitoring disabled!"},
      {"socket of another user", true,
       [root](const Agent& a) {
         if (root) REQUIRE_EQ(chown(a.SocketPath().c_str(), 65534, 65534), 0);
       },
       root ? "V0 Not reporting ProdHostname usage to an untrusted socket: FAILED_PRECONDITION: "
              "" : "V0 ProdHostname userspace monitoring enabled!"},
      {"directory others may write", true,
       [](const Agent& a) { REQUIRE_EQ(chmod(a.socket_dir.path().c_str(), 0777), 0); },
       "V0 Not reporting ProdHostname usage to an untrusted socket: FAILED_PRECONDITION: "
       "Others may write the directory "},
      {"no socket there", true, [](const Agent& a) { unlink(a.SocketPath().c_str()); },
       "V0 Not reporting ProdHostname usage to an untrusted socket: NOT_FOUND: "},
  };
  for (const Case& c : cases) {
    const std::string name = c.name;
    CAPTURE(name);
    Agent agent;
    c.setup(agent);
    const std::vector<std::string> lines = RunInChild(c.under_agent, [&](testing::LogRecords*) {
      agent.Use();
      MaybeInitUserspaceMonitor();
      Print(GetMonitorHook() != nullptr ? "installed" : "absent");
    });
    REQUIRE_EQ(lines.size(), 2u);
    const bool installed = c.want.find("enabled!") != std::string::npos;
    EXPECT_EQ(lines[0], installed ? "installed" : "absent");
    CAPTURE(lines[1]);
    EXPECT_EQ(lines[1].rfind(c.want, 0), 0u);
  }
}

}  // namespace
}  // namespace machine_locality
}  // namespace production
