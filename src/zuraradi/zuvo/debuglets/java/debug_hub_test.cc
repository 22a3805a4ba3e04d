// The user's hub command (bin/debug_hub.cpp, run by scripts/debug) as a child process on a hub
// directory of the test's own.
#include <stdio.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <fstream>
#include <string>

#include "testing/temp_dir.h"
#include "testing/test.h"
#include "zuraradi/zuvo/debuglets/java/schema/breakpoint_v2.msg.h"

namespace zuraradi::zuvo {
namespace {

namespace v2 = vornel::zuraradi::vesprdebugger::v2;

struct Run {
  int status = -1;
  std::string output;  // standard output and error
};

Run DebugHub(const std::string& hub, const std::string& arguments) {
  Run run;
  const std::string command =
      std::string("'") + VORNEL_DEBUG_HUB + "' '" + hub + "' " + arguments + " 2>&1";
  FILE* pipe = popen(command.c_str(), "r");
  REQUIRE(pipe != nullptr);
  char buffer[4096];
  size_t n = 0;
  while ((n = fread(buffer, 1, sizeof(buffer), pipe)) > 0) run.output.append(buffer, n);
  const int status = pclose(pipe);
  if (WIFEXITED(status)) run.status = WEXITSTATUS(status);
  return run;
}

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  REQUIRE(in.good());
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

bool Contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

TEST_CASE("debug_hub set refuses an id that is already active and keeps its definition (child "
          "process)") {
  ::testing::TempDir dir;
  const std::string hub = dir.path() + "/hub";
  REQUIRE(mkdir(hub.c_str(), 0700) == 0);
  for (const char* sub : {"/active", "/updates", "/canary"}) {
    REQUIRE(mkdir((hub + sub).c_str(), 0700) == 0);
  }
  const Run first = DebugHub(hub, "set A.java:5 --id=bp1 --expression=x");
  CAPTURE(first.output);
  REQUIRE_EQ(first.status, 0);
  const std::string definition = ReadAll(hub + "/active/bp1.v2proto");

  struct Case {
    const char* name;
    const char* arguments;
  };
  // The same id again, whether written by the command or by anyone under another file name.
  std::ofstream(hub + "/active/other-name.v2proto", std::ios::binary) << [] {
    v2::Breakpoint b;
    b.set_id("bp2");
    return b.SerializeAsString();
  }();
  const Case kCases[] = {
      {"the command's own file", "set B.java:9 --id=bp1 --expression=y"},
      {"another file with that id", "set B.java:9 --id=bp2"},
  };
  for (const Case& c : kCases) {
    CAPTURE(c.name);
    const Run again = DebugHub(hub, c.arguments);
    CAPTURE(again.output);
    EXPECT_NE(again.status, 0);
    EXPECT(Contains(again.output, "is already active"));
    EXPECT(Contains(again.output, "delete it first"));
  }
  EXPECT(ReadAll(hub + "/active/bp1.v2proto") == definition);
  EXPECT_FALSE(std::ifstream(hub + "/active/bp2.v2proto").good());

  // Deleted, the id can be set anew.
  EXPECT_EQ(DebugHub(hub, "delete bp1").status, 0);
  const Run renewed = DebugHub(hub, "set B.java:9 --id=bp1 --expression=y");
  CAPTURE(renewed.output);
  EXPECT_EQ(renewed.status, 0);
  EXPECT(ReadAll(hub + "/active/bp1.v2proto") != definition);
}

TEST_CASE("debug_hub show tells a missing update from one it cannot read (child process)") {
  ::testing::TempDir dir;
  const std::string hub = dir.path() + "/hub";
  REQUIRE(mkdir(hub.c_str(), 0700) == 0);
  for (const char* sub : {"/active", "/updates", "/canary"}) {
    REQUIRE(mkdir((hub + sub).c_str(), 0700) == 0);
  }
  std::ofstream(hub + "/updates/junk.v2proto", std::ios::binary) << "\xff\xff\xff junk";
  struct Case {
    const char* id;
    std::string shown;
  };
  const Case kCases[] = {
      {"none", "none: no update yet\n"},
      {"junk", "junk: the update in " + hub +
                   "/updates/junk.v2proto is unreadable: it is not a breakpoint message\n"},
  };
  for (const Case& c : kCases) {
    CAPTURE(c.id);
    const Run show = DebugHub(hub, std::string("show ") + c.id);
    EXPECT_NE(show.status, 0);
    EXPECT_EQ(show.output, c.shown);
  }
}

}  // namespace
}  // namespace zuraradi::zuvo
