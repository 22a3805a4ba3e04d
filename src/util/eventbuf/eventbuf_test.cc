// The event ring's dump and the process-wide buffer at start-up and at a failure (children).
#include "util/eventbuf/eventbuf.h"

#include <dirent.h>
#include <signal.h>

#include <cmath>
#include <string>
#include <vector>

#include "base/init_vornel.h"
#include "testing/child_process.h"
#include "testing/files.h"
#include "testing/temp_dir.h"
#include "testing/test.h"
#include "util/time/cycle_timer.h"

namespace {

TEST_CASE("An event ring's dump is the calibrated rate line; empty slots add nothing") {
  // The rate must be calibrated before the expected line is built from it; DumpLastN computes its
  // own line from the same variable.
  CycleTimerRoot::Init();
  const std::string rate =
      "Cycles/Sec: " +
      std::to_string(std::llround(CycleTimerRoot::cycles_per_usec_ * 1e6)) + "\n";
  // Capacity 0 exercises the dump with no slot to index, and n = 100 exceeds each capacity. The
  // order flag follows n: oldest first for 3, newest first for 0 and 100.
  for (const int capacity : {0, 1, 8}) {
    for (const int n : {0, 3, 100}) {
      CAPTURE(capacity);
      CAPTURE(n);
      const EventBuffer buffer(capacity);
      std::string out = "before|";
      buffer.DumpLastN(&out, n, n % 2 == 0);
      EXPECT_EQ(out, "before|" + rate);
    }
  }
}

// The INFO log of a child that ran InitVornel as "eventbuf_test" into `dir`.
std::string EventbufInfoLog(const std::string& dir) {
  // Joins the files whose names contain ".log.INFO."; a directory that cannot be opened gives an
  // empty string, which the caller's checks then see as a missing log.
  std::string text;
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return text;
  while (dirent* e = readdir(d)) {
    const std::string name = e->d_name;
    if (name.find(".log.INFO.") != std::string::npos) text += testing::ReadFile(dir + "/" + name);
  }
  closedir(d);
  return text;
}

TEST_CASE("event_buffer_size makes the global buffer at start-up and a failure logs it (child)") {
  for (const int size : {8, 0}) {
    CAPTURE(size);
    const testing::TempDir dir;
    // The failure is raised in a child because it ends the process; the parent then reads the log
    // from the directory, which it owns.
    const testing::ChildResult r = testing::RunInChild([&] {
      // Back to the default actions, so that handlers set earlier in the process play no part once
      // InitVornel has run.
      for (int s : {SIGSEGV, SIGILL, SIGFPE, SIGABRT, SIGBUS, SIGTERM, SIGTRAP}) {
        signal(s, SIG_DFL);
      }
      // argv points into these strings, so they are complete before the pointers are taken and are
      // not changed afterwards. Static storage keeps them alive beyond the lambda's frame.
      static std::vector<std::string> storage;
      storage = {"eventbuf_test", "--log_dir=" + dir.path(), "--uid=",
                 "--syslog_on_start=false", "--event_buffer_size=" + std::to_string(size)};
      static std::vector<char*> args;
      for (std::string& s : storage) args.push_back(s.data());
      args.push_back(nullptr);
      int argc = static_cast<int>(storage.size());
      char** argv = args.data();
      InitVornel("eventbuf test", &argc, &argv, true);
      raise(SIGFPE);
    });
    CAPTURE(r.output);
    EXPECT(r.signaled);
    const std::string log = EventbufInfoLog(dir.path());
    CAPTURE(log);
    const bool made = size > 0;
    EXPECT_EQ(log.find("New global event buffer: 8 entries\n") != std::string::npos, made);
    // The empty line before Done arises because the rate line ends in a newline and the callback
    // adds another; no event lines come between, as the ring is empty. For size 0 the same pattern
    // must not match.
    EXPECT_EQ(testing::Matches("*] Global EventBuffer:\nCycles/Sec: *\n\nDone\n*", log), made);
    EXPECT_EQ(log.find("Global EventBuffer") != std::string::npos, made);
  }
}

}  // namespace
