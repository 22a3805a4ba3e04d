// The user's hub command (bin/debug_hub.cpp, run by scripts/debug) as a child process on a hub
// directory of the test's own.
#include <stdio.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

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

// The shell command's status and output.
Run Shell(const std::string& command) {
  Run run;
  FILE* pipe = popen(command.c_str(), "r");
  REQUIRE(pipe != nullptr);
  char buffer[4096];
  size_t n = 0;
  while ((n = fread(buffer, 1, sizeof(buffer), pipe)) > 0) run.output.append(buffer, n);
  const int status = pclose(pipe);
  if (WIFEXITED(status)) run.status = WEXITSTATUS(status);
  return run;
}

// A command that waits on a file rather than reading it is stopped after a minute (status 124).
Run DebugHub(const std::string& hub, const std::string& arguments) {
  return Shell(std::string("timeout 60 '") + VORNEL_DEBUG_HUB + "' '" + hub + "' " + arguments +
               " 2>&1");
}

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  REQUIRE(in.good());
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

bool Contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// An empty hub under `parent`, with the directories the agent reads and writes.
std::string MakeHub(const std::string& parent) {
  const std::string hub = parent + "/hub";
  REQUIRE(mkdir(hub.c_str(), 0700) == 0);
  for (const char* sub : {"/active", "/updates", "/canary"}) {
    REQUIRE(mkdir((hub + sub).c_str(), 0700) == 0);
  }
  return hub;
}

TEST_CASE("debug_hub set refuses an id that is already active and keeps its definition (child "
          "process)") {
  ::testing::TempDir dir;
  const std::string hub = MakeHub(dir.path());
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

TEST_CASE("debug_hub set names what it refuses in its arguments and writes nothing (child "
          "process)") {
  ::testing::TempDir dir;
  const std::string hub = MakeHub(dir.path());
  struct Case {
    const char* arguments;
    const char* reason;
  };
  const Case kCases[] = {
      {"set A.java:5 --log=x --log_level=debug",
       "debug_hub: --log_level is info, warning or error, not \"debug\"\n"},
      {"set A.java:5 --id=", "debug_hub: --id= needs an id\n"},
      {"set A.java:5 --frobnicate", "debug_hub: unknown option --frobnicate\n"},
      {"set A.java --id=a", "debug_hub: expected PATH:LINE, got A.java\n"},
      // Past the 32-bit line of a breakpoint: 2^32 + 5 would be stored as line 5.
      {"set A.java:4294967301 --id=a", "debug_hub: expected PATH:LINE, got A.java:4294967301\n"},
      {"set A.java:2147483648 --id=a", "debug_hub: expected PATH:LINE, got A.java:2147483648\n"},
  };
  for (const Case& c : kCases) {
    CAPTURE(c.arguments);
    const Run run = DebugHub(hub, c.arguments);
    CAPTURE(run.output);
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(run.output.rfind(c.reason, 0), 0u);  // the reason comes first, then the usage
  }
  EXPECT_EQ(DebugHub(hub, "list").output, "");
}

TEST_CASE("debug_hub delete tells a breakpoint it cannot remove from one that is not there "
          "(child process)") {
  // A hub on a file system mounted read-only after the breakpoint was set. The remount changes
  // the mount's flags alone (bind): a plain one repeats the tmpfs options, whose uid= and gid= are
  // the caller's outside the namespace, which a caller other than root cannot name inside it.
  const ::testing::TempDir temp;
  const std::string hub = temp.path() + "/hub";
  REQUIRE(mkdir(hub.c_str(), 0700) == 0);
  const Run run = Shell(
      "unshare --user --map-root-user --mount sh -c 'mount -t tmpfs -o mode=700 tmpfs \"$0\" &&"
      " \"$1\" \"$0\" set a/B.java:3 --id=bp && mount -o remount,bind,ro \"$0\" &&"
      " { \"$1\" \"$0\" delete bp; echo \"status $?\"; \"$1\" \"$0\" delete other;"
      " echo \"status $?\"; \"$1\" \"$0\" list; }' '" +
      hub + "' '" + VORNEL_DEBUG_HUB + "' 2>&1");
  CAPTURE(run.output);
  EXPECT(Contains(run.output, "debug_hub: cannot delete breakpoint bp from " + hub +
                                  "/active: Read-only file system\nstatus 1\n"));
  EXPECT(Contains(run.output, "debug_hub: no active breakpoint other\nstatus 1\n"));
  EXPECT(Contains(run.output, "\nbp a/B.java:3 capture\n"));  // still active
}

TEST_CASE("debug_hub show tells a missing update from one it cannot read (child process)") {
  ::testing::TempDir dir;
  const std::string hub = MakeHub(dir.path());
  std::ofstream(hub + "/updates/junk.v2proto", std::ios::binary) << "\xff\xff\xff junk";
  REQUIRE_EQ(DebugHub(hub, "set A.java:5 --id=none").status, 0);
  struct Case {
    const char* id;
    std::string shown;
  };
  const Case kCases[] = {
      {"none", "none: no update yet\n"},
      {"never_set", "debug_hub: no breakpoint never_set is active or has an update\n"},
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

TEST_CASE("debug_hub show notes the members it leaves out below the third level (child process)") {
  ::testing::TempDir dir;
  const std::string hub = MakeHub(dir.path());
  // A node that refers to itself through the variable table, as the agent writes one, and an
  // expression whose members nest five levels deep in place.
  std::ofstream(hub + "/updates/deep.v2proto", std::ios::binary) << [] {
    v2::Breakpoint b;
    b.set_id("deep");
    b.set_is_final_state(true);
    v2::Variable* node = b.add_variable_table();
    node->set_type("Node");
    node->add_members()->set_name("v");
    node->mutable_members(0)->set_value("9");
    v2::Variable* next = node->add_members();
    next->set_name("next");
    next->mutable_var_table_index()->set_value(0);
    v2::Variable* self = b.add_evaluated_expressions();
    self->set_name("cyc");
    self->mutable_var_table_index()->set_value(0);
    v2::Variable* level = b.add_evaluated_expressions();
    level->set_name("l0");
    for (int i = 1; i <= 5; ++i) {
      level = level->add_members();
      level->set_name("l" + std::to_string(i));
    }
    level->set_value("5");
    return b.SerializeAsString();
  }();
  const Run show = DebugHub(hub, "show deep");
  CAPTURE(show.output);
  EXPECT_EQ(show.status, 0);
  EXPECT_EQ(show.output,
            "breakpoint deep at (no location) (final)\n"
            "expressions:\n"
            "  cyc (Node)\n"
            "    v = 9\n"
            "    next (Node)\n"
            "      v = 9\n"
            "      next (Node)\n"
            "        v = 9\n"
            "        next (Node)\n"
            "          ... 2 members not shown; use an expression to see them\n"
            "  l0\n"
            "    l1\n"
            "      l2\n"
            "        l3\n"
            "          ... 1 member not shown; use an expression to see them\n");
}

TEST_CASE("debug_hub lists and shows only the files the agent would read, and never waits on one "
          "(child process)") {
  ::testing::TempDir dir;
  const std::string hub = MakeHub(dir.path());
  // A well-formed breakpoint outside the hub, reached through links; a FIFO, whose open would wait
  // for a writer; a directory.
  const std::string outside = dir.path() + "/outside.v2proto";
  std::ofstream(outside, std::ios::binary) << [] {
    v2::Breakpoint b;
    b.set_id("planted");
    return b.SerializeAsString();
  }();
  REQUIRE(symlink(outside.c_str(), (hub + "/active/link.v2proto").c_str()) == 0);
  REQUIRE(mkfifo((hub + "/active/fifo.v2proto").c_str(), 0600) == 0);
  REQUIRE(mkdir((hub + "/active/dir.v2proto").c_str(), 0700) == 0);
  REQUIRE(symlink(outside.c_str(), (hub + "/updates/link.v2proto").c_str()) == 0);
  REQUIRE(mkfifo((hub + "/updates/fifo.v2proto").c_str(), 0600) == 0);

  const Run list = DebugHub(hub, "list");
  CAPTURE(list.output);
  EXPECT_EQ(list.status, 0);
  EXPECT_EQ(list.output,
            "dir.v2proto: unreadable: it is not a regular file\n"
            "fifo.v2proto: unreadable: it is not a regular file\n"
            "link.v2proto: unreadable: it is a symbolic link\n");

  struct Case {
    const char* id;
    const char* reason;
  };
  const Case kCases[] = {
      {"link", "it is a symbolic link"},
      {"fifo", "it is not a regular file"},
  };
  for (const Case& c : kCases) {
    CAPTURE(c.id);
    const Run show = DebugHub(hub, std::string("show ") + c.id);
    EXPECT_EQ(show.status, 1);
    EXPECT_EQ(show.output, std::string(c.id) + ": the update in " + hub + "/updates/" + c.id +
                               ".v2proto is unreadable: " + c.reason + "\n");
  }
  // Nor does set take a link's breakpoint for an active one of its id.
  const Run set = DebugHub(hub, "set A.java:5 --id=planted");
  CAPTURE(set.output);
  EXPECT_EQ(set.status, 0);
}

}  // namespace
}  // namespace zuraradi::zuvo
