#include "base/stack_trace_dump.h"

#include <dlfcn.h>
#include <execinfo.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <ucontext.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "base/proc_maps.h"
#include "core/base/internal/malloc_hook.h"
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

TEST_CASE("A long report is logged in pieces of whole lines that each fit one record") {
  const std::string line(100, 'j');
  struct Case {
    const char* name;
    std::string text;
  };
  std::string lines;
  for (int i = 0; i < 500; ++i) lines += line + std::to_string(i) + "\n";
  const Case cases[] = {
      {"short", "one line\n"},
      {"many lines", lines},
      {"no line end at all", std::string(base::kLogRecordTextBytes * 2 + 7, 'x')},
      {"a line longer than a record between short ones",
       "a\n" + std::string(base::kLogRecordTextBytes + 1, 'y') + "\nb\n"},
  };
  for (const Case& c : cases) {
    CAPTURE(c.name);
    std::vector<std::string> pieces;
    base::ForEachLogRecordPiece(
        c.text,
        [](std::string_view piece, void* arg) {
          static_cast<std::vector<std::string>*>(arg)->emplace_back(piece);
        },
        &pieces);
    std::string joined;
    for (size_t i = 0; i < pieces.size(); ++i) {
      CAPTURE(i);
      EXPECT_FALSE(pieces[i].empty());
      EXPECT_LE(pieces[i].size(), base::kLogRecordTextBytes);
      // A piece ends at a line's end unless the next one goes on with a line too long for one.
      const bool cut_line = pieces[i].back() != '\n';
      if (cut_line && i + 1 < pieces.size()) {
        EXPECT_EQ(pieces[i].find('\n'), std::string::npos);
      }
      joined += pieces[i];
    }
    EXPECT_EQ(joined, c.text);
    // As few pieces as whole lines allow: no two neighbours would fit one record together.
    for (size_t i = 0; i + 1 < pieces.size(); ++i) {
      const size_t next_line = pieces[i + 1].find('\n');
      const size_t first_line = next_line == std::string::npos ? pieces[i + 1].size() : next_line + 1;
      EXPECT_GT(pieces[i].size() + first_line, base::kLogRecordTextBytes);
    }
  }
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

namespace {

// --- The signal-context dumps, from a SIGSEGV handler in a forked child -----------------------

constexpr int kBacktraceFrames = 64;
constexpr size_t kMappedFramesBytes = 129 * 12;

struct ChildState {
  std::string report;
  std::vector<size_t> mmap_sizes;
  bool recording = false;
};
ChildState* child;

void RecordMmap(const void*, const void*, size_t size, int, int, int, off_t) {
  if (child->recording) child->mmap_sizes.push_back(size);
}

void AppendHexWord(std::string* out, uint64_t v) {
  char buf[24];
  snprintf(buf, sizeof buf, " %llx", static_cast<unsigned long long>(v));
  *out += buf;
}

void OnSegv(int, siginfo_t*, void* context) {
  std::string& r = child->report;
  void* bt[kBacktraceFrames];
  const int n = backtrace(bt, kBacktraceFrames);
  r += "BT";
  for (int i = 0; i < n; ++i) AppendHexWord(&r, reinterpret_cast<uint64_t>(bt[i]));
  r += "\nREGS";
  const auto* uc = static_cast<const ucontext_t*>(context);
  for (int i = 0; i < NGREG; ++i) {
    AppendHexWord(&r, static_cast<uint64_t>(uc->uc_mcontext.gregs[i]));
  }
  r += "\n=== stack\n";
  base::DumpPCAndStackTraceForSignalHandler(context, base::DebugWriteToString, &r);
  r += "=== stack129\n";
  core::SetFlag(&FLAGS_dump_stack_frames_limit, 129);
  child->recording = true;
  base::DumpPCAndStackTraceForSignalHandler(context, base::DebugWriteToString, &r);
  child->recording = false;
  core::SetFlag(&FLAGS_dump_stack_frames_limit, 1);
  r += "=== stack1\n";
  base::DumpPCAndStackTraceForSignalHandler(context, base::DebugWriteToString, &r);
  r += "=== regs\n";
  base::DumpRegisterContext(context, base::DebugWriteToString, &r);
  r += "=== null\n";
  base::DumpRegisterContext(nullptr, base::DebugWriteToString, &r);
  r += "=== map\n";
  base::DumpAddressMap(base::DebugWriteToString, &r);
  r += "=== maps\n";
  std::string maps;
  REQUIRE(ReadProcFileToString("/proc/self/maps", 0, 1 << 20, &maps) > 0);
  r += maps;
  r += "=== mmap";
  for (size_t s : child->mmap_sizes) AppendHexWord(&r, s);
  r += "\n";
  base::DebugWriteToFD(r.c_str(), reinterpret_cast<void*>(intptr_t{1}));
  _exit(0);
}

__attribute__((noinline)) void Touch(volatile int* p) { *p = *p + 1; }

// Stores to an inaccessible page; not instrumented, so that the store itself faults. It calls out
// first and keeps a local, so that unoptimised code has its frame set up below the frame pointer
// (the walker reads a frame whose stack pointer equals its frame pointer as one still in its
// prologue).
__attribute__((noinline, no_sanitize("address", "undefined"))) void FaultHere(volatile int* p) {
  volatile int local = 1;
  Touch(&local);
  *p = local;
  asm volatile("" ::: "memory");
}

__attribute__((noinline)) void CallFault(void* page) {
  FaultHere(static_cast<int*>(page));
  asm volatile("" ::: "memory");
}

std::string Section(const std::string& report, const std::string& name) {
  const std::string open = "=== " + name + "\n";
  const size_t at = report.find(open);
  if (at == std::string::npos) return "";
  const size_t start = at + open.size();
  const size_t end = report.find("=== ", start);
  return report.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

std::vector<uint64_t> Words(const std::string& report, const std::string& tag) {
  std::vector<uint64_t> out;
  const size_t at = report.find(tag);
  if (at == std::string::npos) return out;
  std::istringstream in(report.substr(at + tag.size(), report.find('\n', at) - at - tag.size()));
  for (std::string w; in >> w;) out.push_back(std::stoull(w, nullptr, 16));
  return out;
}

// The address of a frame line ("PC: @ 0x..." or "    @ 0x..."), or 0.
uint64_t FrameAddress(const std::string& line) {
  const size_t at = line.find("@ ");
  if (at == std::string::npos || line.find("...") != std::string::npos) return 0;
  return std::stoull(line.substr(at + 2), nullptr, 16);
}

// The frame addresses after the "PC: " line.
std::vector<uint64_t> Frames(const std::vector<std::string>& lines) {
  std::vector<uint64_t> out;
  for (size_t i = 1; i < lines.size(); ++i) out.push_back(FrameAddress(lines[i]));
  return out;
}

// In a child: `handler` takes SIGSEGV, with its context.
void OnSegvCall(void (*handler)(int, siginfo_t*, void*)) {
  struct sigaction action = {};
  action.sa_sigaction = handler;
  action.sa_flags = SA_SIGINFO;
  sigaction(SIGSEGV, &action, nullptr);
}

// In a child: a page whose every access faults (the child ends with status 5 without one).
void* UnreadablePage() {
  void* page = mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (page == MAP_FAILED) _exit(5);
  return page;
}

// What a forked child running `body` writes on standard output; the child must end with status
// 0 (its handler's _exit(0)).
std::string ChildStandardOutput(const std::function<void()>& body) {
  int out[2];
  REQUIRE_EQ(pipe(out), 0);
  const pid_t pid = fork();
  REQUIRE(pid >= 0);
  if (pid == 0) {
    dup2(out[1], 1);
    close(out[0]);
    body();
    _exit(4);
  }
  close(out[1]);
  std::string report;
  char buf[4096];
  for (ssize_t n; (n = read(out[0], buf, sizeof buf)) > 0;) {
    report.append(buf, static_cast<size_t>(n));
  }
  close(out[0]);
  int status = 0;
  REQUIRE_EQ(waitpid(pid, &status, 0), pid);
  REQUIRE(WIFEXITED(status));
  REQUIRE_EQ(WEXITSTATUS(status), 0);
  return report;
}

}  // namespace

TEST_CASE("Signal-context dumps in a forked child's SIGSEGV handler") {
  char dir[] = "/tmp/stack_dump_segvXXXXXX";
  const std::string root = mkdtemp(dir);
  const std::string build = root + "/x-opt";
  const std::string library = build + "/lib/loadable.so";
  REQUIRE_EQ(system(("mkdir -p " + build + "/lib && cp " BASE_TEST_LOADABLE_MODULE_PATH " " +
                     library).c_str()),
             0);
  const std::string report = ChildStandardOutput([&] {
    child = new ChildState;
    void* warm[4];
    backtrace(warm, 4);  // loads the C library's unwinder before the fault
    if (dlopen(library.c_str(), RTLD_NOW) == nullptr) _exit(3);
    core::base_internal::MallocHook::AddMmapHook(RecordMmap);
    core::SetFlag(&FLAGS_symbolize_stacktrace, true);
    core::SetFlag(&FLAGS_dump_all_maps_on_failure, false);
    OnSegvCall(OnSegv);
    void* page = UnreadablePage();
    CallFault(page);
  });
  EXPECT_EQ(system(("rm -rf " + root).c_str()), 0);

  // "PC: @" names the faulting function; the frames below it are those the C library finds.
  const std::vector<std::string> stack = Lines(Section(report, "stack"));
  REQUIRE_GT(stack.size(), 2u);
  EXPECT_EQ(stack[0].rfind("PC: @ ", 0), 0u);
  EXPECT_NE(stack[0].find("FaultHere"), std::string::npos);
  // The frames are the interrupted thread's, from the faulting function's caller on: the
  // handler's own frames and the signal trampoline, which the C library's walk passes first, are
  // none of them. From there on both walks must agree.
  const uint64_t pc = FrameAddress(stack[0]);
  const std::vector<uint64_t> ours = Frames(stack);
  const std::vector<uint64_t> bt = Words(report, "BT");
  const auto in_bt = std::find(bt.begin(), bt.end(), pc);
  REQUIRE(in_bt != bt.end());
  const std::vector<uint64_t> theirs(in_bt + 1, bt.end());
  REQUIRE_GE(ours.size(), 3u);
  const size_t common = std::min(ours.size(), theirs.size());
  EXPECT_GE(common, 3u);
  EXPECT_EQ(std::vector<uint64_t>(ours.begin(), ours.begin() + static_cast<long>(common)),
            std::vector<uint64_t>(theirs.begin(), theirs.begin() + static_cast<long>(common)));
  EXPECT_NE(stack[1].find("CallFault"), std::string::npos);

  // A limit of 129 maps its arrays (129 addresses and 129 sizes); below 2 only the PC line.
  const std::vector<std::string> stack129 = Lines(Section(report, "stack129"));
  REQUIRE_FALSE(stack129.empty());
  EXPECT_EQ(stack129[0], stack[0]);
  EXPECT_EQ(Frames(stack129), ours);
  const std::vector<uint64_t> mmaps = Words(report, "=== mmap");
  EXPECT_NE(std::find(mmaps.begin(), mmaps.end(), kMappedFramesBytes), mmaps.end());
  const std::vector<std::string> one = Lines(Section(report, "stack1"));
  REQUIRE_EQ(one.size(), 1u);
  EXPECT_EQ(one[0], stack[0]);

  // The registers: the context's values in order, lines of at most 79 characters.
  const std::vector<std::string> regs = Lines(Section(report, "regs"));
  REQUIRE_GT(regs.size(), 1u);
  EXPECT_EQ(regs[0], "--- CPU registers: ---");
  std::vector<std::string> names;
  std::vector<uint64_t> values;
  for (size_t i = 1; i < regs.size(); ++i) {
    EXPECT_LE(regs[i].size(), 79u);
    EXPECT_EQ(regs[i].rfind("  ", 0), 0u);
    for (size_t p = 2; p < regs[i].size();) {
      size_t end = regs[i].find(' ', p + 1);
      if (end == std::string::npos) end = regs[i].size();
      // The first two names are padded with a blank; items are separated by one blank.
      std::string item = regs[i].substr(p, end - p);
      const size_t eq = item.find('=');
      names.push_back(item.substr(0, eq));
      values.push_back(std::stoull(item.substr(eq + 1), nullptr, 16));
      p = end + 1;
    }
  }
  const std::vector<std::string> expected_names = {
      " r8", " r9", "r10", "r11", "r12", "r13", "r14", "r15", "rdi", "rsi", "rbp", "rbx",
      "rdx", "rax", "rcx", "rsp", "rip", "efl", "cgf", "err", "trp", "msk", "cr2"};
  EXPECT_EQ(names, expected_names);
  EXPECT_EQ(values, Words(report, "REGS"));
  EXPECT_EQ(Section(report, "null"), "");

  // The address map: exactly the executable file mappings, the copied library under its build.
  std::vector<std::string> expected_map = {"--- Memory map: ---"};
  std::istringstream maps(Section(report, "maps"));
  bool build_printed = false;
  for (std::string line; std::getline(maps, line);) {
    unsigned long long start, end, offset;
    char perms[8];
    int name_at = 0;
    if (sscanf(line.c_str(), "%llx-%llx %7s %llx %*s %*s %n", &start, &end, perms, &offset,
               &name_at) < 4 ||
        perms[2] != 'x' || name_at == 0 || line[static_cast<size_t>(name_at)] == '\0') {
      continue;
    }
    std::string name = line.substr(static_cast<size_t>(name_at));
    char head[64];
    snprintf(head, sizeof head, "  %08llx-%08llx: ", start, end);
    char tail[32] = "";
    if (offset != 0) snprintf(tail, sizeof tail, " (@%llx)", offset);
    if (name.rfind(build + "/", 0) == 0) {
      if (!build_printed) expected_map.push_back("  build=" + build);
      build_printed = true;
      name = "$build" + name.substr(build.size());
    }
    expected_map.push_back(head + name + tail);
  }
  std::vector<std::string> map = Lines(Section(report, "map"));
  EXPECT_EQ(map, expected_map);
  EXPECT_EQ(std::count(map.begin(), map.end(), "  build=" + build), 1);
}

namespace {

void OnNullCall(int, siginfo_t*, void* context) {
  std::string r;
  base::DumpPCAndStackTraceForSignalHandler(context, base::DebugWriteToString, &r);
  base::DebugWriteToFD(r.c_str(), reinterpret_cast<void*>(intptr_t{1}));
  _exit(0);
}

using NullTarget = void (*)();
NullTarget volatile null_target = nullptr;

// Calls through a null function pointer; the work after the call keeps it from being a jump.
__attribute__((noinline)) void CallThroughNull() {
  null_target();
  asm volatile("" ::: "memory");
}

__attribute__((noinline)) void CallerOfNullCall() {
  CallThroughNull();
  asm volatile("" ::: "memory");
}

}  // namespace

TEST_CASE("A call through a null function pointer: the stack begins at the function that made it") {
  const std::string report = ChildStandardOutput([] {
    core::SetFlag(&FLAGS_symbolize_stacktrace, true);
    OnSegvCall(OnNullCall);
    CallerOfNullCall();
  });

  // No code at the program counter, so no "PC:" line; the first frame is the return address the
  // call pushed, in the function that called, and its caller follows.
  const std::vector<std::string> stack = Lines(report);
  REQUIRE_GE(stack.size(), 2u);
  EXPECT_EQ(stack[0].rfind("    @ ", 0), 0u);
  EXPECT_NE(stack[0].find("CallThroughNull"), std::string::npos);
  EXPECT_NE(stack[1].find("CallerOfNullCall"), std::string::npos);
}

namespace {

constexpr int kDeepCalls = 400;

void OnDeepSegv(int, siginfo_t*, void* context) {
  std::string r;
  void* bt[kDeepCalls + 100];
  const int n = backtrace(bt, kDeepCalls + 100);
  r += "BT";
  for (int i = 0; i < n; ++i) AppendHexWord(&r, reinterpret_cast<uint64_t>(bt[i]));
  r += "\n=== stack\n";
  base::DumpPCAndStackTraceForSignalHandler(context, base::DebugWriteToString, &r);
  base::DebugWriteToFD(r.c_str(), reinterpret_cast<void*>(intptr_t{1}));
  _exit(0);
}

__attribute__((noinline)) void Recurse(int n, void* page) {
  if (n == 0) {
    CallFault(page);
  } else {
    Recurse(n - 1, page);
  }
  asm volatile("" ::: "memory");  // keeps the calls from becoming tail calls
}

}  // namespace

TEST_CASE("A stack deeper than the limit ends with the count of the frames left out") {
  const std::string report = ChildStandardOutput([] {
    void* warm[4];
    backtrace(warm, 4);  // loads the C library's unwinder before the fault
    core::SetFlag(&FLAGS_symbolize_stacktrace, false);
    core::SetFlag(&FLAGS_dump_stack_frames_limit, 128);
    OnSegvCall(OnDeepSegv);
    void* page = UnreadablePage();
    Recurse(kDeepCalls, page);
  });
  // The PC line, the 127 innermost frames as the C library's walk finds them, then the count of
  // the rest, which that walk finds too.
  std::vector<std::string> stack = Lines(Section(report, "stack"));
  REQUIRE_EQ(stack.size(), 129u);
  const std::string last = stack.back();
  stack.pop_back();
  const uint64_t pc = FrameAddress(stack[0]);
  const std::vector<uint64_t> bt = Words(report, "BT");
  const auto in_bt = std::find(bt.begin(), bt.end(), pc);
  REQUIRE(in_bt != bt.end());
  const std::vector<uint64_t> theirs(in_bt + 1, bt.end());
  REQUIRE_GT(theirs.size(), static_cast<size_t>(kDeepCalls));
  const std::vector<uint64_t> ours = Frames(stack);
  REQUIRE_EQ(ours.size(), 127u);
  EXPECT_EQ(ours, std::vector<uint64_t>(theirs.begin(), theirs.begin() + 127));
  EXPECT_EQ(last, "    @ ... and at least " + std::to_string(theirs.size() - 127) + " more frames");
}
