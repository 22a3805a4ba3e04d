#include "base/stack_trace_dump.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "base/proc_maps.h"
#include "testing/test.h"

namespace {

// Restores a flag when the scope ends.
template <typename T, typename F>
class FlagSaver {
 public:
  FlagSaver(F* flag, T value) : flag_(flag), old_(core::GetFlag(*flag)) {
    core::SetFlag(flag, value);
  }
  ~FlagSaver() { core::SetFlag(flag_, old_); }

 private:
  F* flag_;
  T old_;
};

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

__attribute__((noinline)) std::string DumpFromHere() {
  std::string trace = base::CurrentStackTrace();
  asm volatile("" ::: "memory");  // keeps the call from becoming a tail call
  return trace;
}

}  // namespace

TEST_CASE("Frame lines have the address in width 18 and a symbol only when symbolizing") {
  // A return address lies after its call: one byte into the function is read as the function.
  void* frames[2] = {reinterpret_cast<void*>(0x1234),
                     reinterpret_cast<char*>(&DumpFromHere) + 1};
  {
    FlagSaver<bool, decltype(FLAGS_symbolize_stacktrace)> raw(&FLAGS_symbolize_stacktrace, false);
    std::string out;
    base::DumpPCAndStackTrace(reinterpret_cast<void*>(0x10), frames, 2, base::DebugWriteToString,
                              &out);
    char expected[200];
    snprintf(expected, sizeof expected, "    @ %18p\n    @ %18p\n    @ %18p\n",
             reinterpret_cast<void*>(0x10), frames[0], frames[1]);
    EXPECT_EQ(out, expected);
  }
  std::string out;
  base::DumpPCAndStackTrace(nullptr, frames, 2, base::DebugWriteToString, &out);
  const std::vector<std::string> lines = Lines(out);
  REQUIRE_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("  (unknown)"), std::string::npos);
  EXPECT_NE(lines[1].find("DumpFromHere"), std::string::npos);
}

TEST_CASE("CurrentStackTrace names its caller after the header line") {
  const std::string trace = DumpFromHere();
  REQUIRE(trace.rfind("Stack trace:\n", 0) == 0);
  const std::vector<std::string> lines = Lines(trace);
  REQUIRE(lines.size() > 2u);
  EXPECT_NE(lines[1].find("DumpFromHere"), std::string::npos);
  EXPECT_EQ(lines[1].rfind("    @ ", 0), 0u);
}

TEST_CASE("DumpStackTrace stops at dump_stack_frames_limit") {
  FlagSaver<int32_t, decltype(FLAGS_dump_stack_frames_limit)> limit(&FLAGS_dump_stack_frames_limit,
                                                                    2);
  std::string out;
  base::DumpStackTrace(0, base::DebugWriteToString, &out);
  EXPECT_EQ(Lines(out).size(), 2u);
}

TEST_CASE("Address-map lines: offsets, and one build line per build directory") {
  struct Case {
    unsigned long long start, end, offset;
    const char* name;
    const char* expected;
  };
  // One sequence: the build line is printed when the build changes, not for every mapping.
  const Case cases[] = {
      {0x1000, 0x2000, 0, "/lib/libc.so.6", "  00001000-00002000: /lib/libc.so.6\n"},
      {0x2000, 0x3000, 0x1f, "/x/a-opt/bin/p",
       "  build=/x/a-opt\n  00002000-00003000: $build/bin/p (@1f)\n"},
      {0x3000, 0x4000, 0, "/x/a-opt/lib/q.so", "  00003000-00004000: $build/lib/q.so\n"},
      {0x4000, 0x5000, 0, "/y/b-dbg/bin/r", "  build=/y/b-dbg\n  00004000-00005000: $build/bin/r\n"},
      {0x123456789, 0x12345678a, 0, "/x/a-opt/z",
       "  build=/x/a-opt\n  123456789-12345678a: $build/z\n"},
  };
  char last[4346] = "";
  for (const Case& c : cases) {
    char out[4346];
    const size_t n =
        base::internal::FormatMapLine(c.start, c.end, c.offset, c.name, last, sizeof last, out,
                                      sizeof out);
    EXPECT_EQ(std::string(out, n), c.expected);
  }
}

TEST_CASE("DumpAddressMap keeps executable file mappings unless all maps are asked for") {
  char dir[] = "/tmp/stack_dump_procXXXXXX";
  const std::string root = mkdtemp(dir);
  const std::string pid = std::to_string(getpid());
  std::string path = root;
  for (const std::string& part : {std::string("/proc"), "/" + pid, std::string("/task"), "/" + pid}) {
    path += part;
    mkdir(path.c_str(), 0755);
  }
  FILE* f = fopen((path + "/maps").c_str(), "w");
  REQUIRE(f != nullptr);
  fputs("00400000-00401000 r-xp 00000000 08:01 12 /usr/bin/prog\n"
        "00600000-00601000 rw-p 00001000 08:01 12 /usr/bin/prog\n"
        "7f0000000000-7f0000001000 r-xp 00000000 00:00 0 \n",
        f);
  fclose(f);
  core::SetFlag(&FLAGS_procfs_prefix, root);
  std::string code_only;
  base::DumpAddressMap(base::DebugWriteToString, &code_only);
  std::string all;
  {
    FlagSaver<bool, decltype(FLAGS_dump_all_maps_on_failure)> a(&FLAGS_dump_all_maps_on_failure,
                                                                true);
    base::DumpAddressMap(base::DebugWriteToString, &all);
  }
  core::SetFlag(&FLAGS_procfs_prefix, std::string());
  EXPECT_EQ(code_only, "--- Memory map: ---\n  00400000-00401000: /usr/bin/prog\n");
  EXPECT_EQ(all,
            "--- Memory map: ---\n  00400000-00401000: /usr/bin/prog\n"
            "  00600000-00601000: /usr/bin/prog (@1000)\n  7f0000000000-7f0000001000: \n");
  std::string cmd = "rm -rf " + root;
  EXPECT_EQ(system(cmd.c_str()), 0);
}

TEST_CASE("The writers append to a string, a stream and a file") {
  std::string s;
  base::DebugWriteToString("ab", &s);
  base::DebugWriteToString("c", &s);
  EXPECT_EQ(s, "abc");
  std::ostringstream os;
  base::DebugWriteToStream("xy", &os);
  EXPECT_EQ(os.str(), "xy");
  char* buf = nullptr;
  size_t size = 0;
  FILE* f = open_memstream(&buf, &size);
  base::DebugWriteToFile("file text", f);
  fclose(f);
  EXPECT_EQ(std::string(buf, size), "file text");
  free(buf);
}
