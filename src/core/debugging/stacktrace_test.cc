#include "core/debugging/stacktrace.h"

#include <dlfcn.h>
#include <setjmp.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/ucontext.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "core/base/attributes.h"
#include "testing/child_process.h"
#include "testing/test.h"

#if defined(__clang__)
#define TEST_FUNCTION extern "C" __attribute__((noinline, used))
#else
#define TEST_FUNCTION extern "C" __attribute__((noinline, noclone, used))
#endif

// Calls fn(arg) with RBP set to `frame`, so that fn's frame record links to a hand-made chain of
// frame records, and on the stack whose top is `stack_top` (the current stack when null). The
// call-frame information marks it as outermost, for debuggers.
extern "C" int CallWithFrame(void** frame, int (*fn)(void*), void* arg, void* stack_top);
asm(R"(
  .text
  .p2align 4
  .type CallWithFrame, @function
CallWithFrame:
  .cfi_startproc
  .cfi_undefined rip
  push %rbp
  push %rbx
  mov %rsp, %rbx
  test %rcx, %rcx
  jz 1f
  mov %rcx, %rsp
1:
  and $-16, %rsp
  mov %rdi, %rbp
  mov %rdx, %rdi
  call *%rsi
  mov %rbx, %rsp
  pop %rbx
  pop %rbp
  ret
  .cfi_endproc
  .size CallWithFrame, .-CallWithFrame
)");

namespace {

constexpr int kMaxFrames = 32;

struct Trace {
  void* pcs[kMaxFrames] = {};
  int sizes[kMaxFrames] = {};
  int n = 0;
  int dropped = -1;
};

// Whether the return address `pc` lies in the function `fn` (looked up by exported symbol).
bool InFunction(const void* pc, const void* fn) {
  Dl_info info;
  if (dladdr(static_cast<const char*>(pc) - 1, &info) == 0) return false;
  return info.dli_saddr == fn;
}

}  // namespace

// Real call chains with known functions. Exported and neither inlined nor cloned, so that dladdr
// names each frame.
TEST_FUNCTION int StackLeaf(Trace* t, int max_depth, int skip) {
  t->n = core::GetStackTraceWithContext(t->pcs, max_depth, skip, nullptr, &t->dropped);
  __asm__ __volatile__("" ::: "memory");
  return t->n;
}
TEST_FUNCTION int StackMiddle(Trace* t, int max_depth, int skip) {
  int n = StackLeaf(t, max_depth, skip);
  __asm__ __volatile__("" ::: "memory");
  return n;
}
TEST_FUNCTION int StackOuter(Trace* t, int max_depth, int skip) {
  int n = StackMiddle(t, max_depth, skip);
  __asm__ __volatile__("" ::: "memory");
  return n;
}

TEST_FUNCTION int GetStackTraceCaller(Trace* t) {
  t->n = core::GetStackTrace(t->pcs, kMaxFrames, 0);
  __asm__ __volatile__("" ::: "memory");
  return t->n;
}

TEST_FUNCTION int DefaultUnwinderCaller(Trace* t, bool with_sizes) {
  t->n = core::DefaultStackUnwinder(t->pcs, with_sizes ? t->sizes : nullptr, kMaxFrames, 0,
                                    nullptr, &t->dropped);
  __asm__ __volatile__("" ::: "memory");
  return t->n;
}

TEST_FUNCTION int FramesWithoutSizesCaller(Trace* t) {
  t->n = core::GetStackFramesWithContext(t->pcs, nullptr, kMaxFrames, 0, nullptr, nullptr);
  __asm__ __volatile__("" ::: "memory");
  return t->n;
}

// A frame of a known size calling the relaxed walk with sizes.
constexpr int kBigFrameBytes = 4096;
TEST_FUNCTION int BigFrame(Trace* t) {
  volatile char big[kBigFrameBytes];
  big[0] = 1;
  // The array's address escapes, so that all of it takes room in the frame (an array used only
  // at constant indices may otherwise shrink to those elements).
  __asm__ __volatile__("" : : "r"(big) : "memory");
  t->n = core::GetStackFramesWithContext(t->pcs, t->sizes, kMaxFrames, 0, nullptr, nullptr);
  __asm__ __volatile__("" ::: "memory");
  return t->n + big[0];
}
TEST_FUNCTION int CallsBigFrame(Trace* t) {
  int n = BigFrame(t);
  __asm__ __volatile__("" ::: "memory");
  return n;
}

namespace {

TEST_CASE("GetStackTrace starts in its caller and follows the call chain") {
  Trace t;
  GetStackTraceCaller(&t);
  REQUIRE_GE(t.n, 2);
  EXPECT(InFunction(t.pcs[0], reinterpret_cast<void*>(&GetStackTraceCaller)));

  Trace chain;
  StackOuter(&chain, kMaxFrames, 0);
  REQUIRE_GE(chain.n, 4);
  EXPECT(InFunction(chain.pcs[0], reinterpret_cast<void*>(&StackLeaf)));
  EXPECT(InFunction(chain.pcs[1], reinterpret_cast<void*>(&StackMiddle)));
  EXPECT(InFunction(chain.pcs[2], reinterpret_cast<void*>(&StackOuter)));
  EXPECT_EQ(chain.dropped, 0);
}

TEST_CASE("DefaultStackUnwinder starts in its caller and fills sizes only when given them") {
  for (bool with_sizes : {false, true}) {
    CAPTURE(with_sizes);
    Trace t;
    for (int& size : t.sizes) size = -1;
    DefaultUnwinderCaller(&t, with_sizes);
    REQUIRE_GE(t.n, 2);
    EXPECT(InFunction(t.pcs[0], reinterpret_cast<void*>(&DefaultUnwinderCaller)));
    EXPECT_EQ(t.dropped, 0);
    if (with_sizes) {
      EXPECT_GT(t.sizes[0], 0);
    } else {
      EXPECT_EQ(t.sizes[0], -1);
    }
  }
  // A null sizes array is allowed for the frame-size walk too.
  Trace t;
  FramesWithoutSizesCaller(&t);
  REQUIRE_GE(t.n, 2);
  EXPECT(InFunction(t.pcs[0], reinterpret_cast<void*>(&FramesWithoutSizesCaller)));
}

TEST_CASE("Skip count, depth and the dropped-frame count fit together") {
  Trace full;
  StackOuter(&full, kMaxFrames, 0);
  REQUIRE_GE(full.n, 4);
  REQUIRE_LT(full.n, kMaxFrames);  // the whole stack fits: the counts below are exact

  struct Case {
    int max_depth;
    int skip;
  };
  const Case cases[] = {{kMaxFrames, 1}, {kMaxFrames, 2}, {2, 0}, {2, 1}, {0, 0}, {0, 2},
                        {-1, 0},         {kMaxFrames, kMaxFrames + 5}};
  for (const Case& c : cases) {
    CAPTURE(c.max_depth);
    CAPTURE(c.skip);
    Trace t;
    void* const kUntouched = reinterpret_cast<void*>(0x5a5a);
    for (void*& pc : t.pcs) pc = kUntouched;
    StackOuter(&t, c.max_depth, c.skip);
    const int available = full.n - c.skip > 0 ? full.n - c.skip : 0;
    const int depth = c.max_depth > 0 ? c.max_depth : 0;
    const int expected = available < depth ? available : depth;
    EXPECT_EQ(t.n, expected);
    EXPECT_EQ(t.dropped, available - expected);
    for (int i = 0; i < t.n; ++i) {
      CAPTURE(i);
      // Entry 3 is the call site in this test, which differs between the two calls.
      if (i + c.skip != 3) EXPECT_EQ(t.pcs[i], full.pcs[i + c.skip]);
    }
    EXPECT_EQ(t.pcs[t.n], kUntouched);
  }
}

TEST_CASE("Frame sizes: each entry is the size of the frame that holds the return address") {
  Trace t;
  CallsBigFrame(&t);
  REQUIRE_GE(t.n, 3);
  EXPECT(InFunction(t.pcs[0], reinterpret_cast<void*>(&BigFrame)));
  EXPECT(InFunction(t.pcs[1], reinterpret_cast<void*>(&CallsBigFrame)));
  EXPECT_GE(t.sizes[0], kBigFrameBytes);
  EXPECT_LT(t.sizes[0], kBigFrameBytes + 256);
  EXPECT_GT(t.sizes[1], 0);
  EXPECT_LT(t.sizes[1], 256);
}

// Hand-made frame chains, walked from a function whose frame record links to them.

enum class Walk { kStrict, kRelaxed, kStrictWithContext };

struct FakeWalk {
  Walk walk;
  const ucontext_t* uc = nullptr;
  Trace trace;
};

TEST_FUNCTION int RecordFakeTrace(void* arg) {
  auto* w = static_cast<FakeWalk*>(arg);
  Trace& t = w->trace;
  switch (w->walk) {
    case Walk::kStrict:
      t.n = core::GetStackTrace(t.pcs, kMaxFrames, 0);
      break;
    case Walk::kRelaxed:
      t.n = core::GetStackFramesWithContext(t.pcs, t.sizes, kMaxFrames, 0, nullptr, &t.dropped);
      break;
    case Walk::kStrictWithContext:
      t.n = core::GetStackTraceWithContext(t.pcs, kMaxFrames, 0, w->uc, &t.dropped);
      break;
  }
  __asm__ __volatile__("" ::: "memory");
  return t.n;
}

// Room for fake frames: `kRegionBytes` above a stack top; on the thread's stack or off it. Off
// the stack, the page above the region has no access, as the page above an alternate signal
// stack or a coroutine's stack may have; records at offsets from kRegionBytes up are not written.
constexpr size_t kRegionBytes = 256 * 1024;
constexpr size_t kOffStackBytes = 128 * 1024;

char* OffStackArea() {
  static char* const area = [] {
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    void* mapped = mmap(nullptr, kOffStackBytes + kRegionBytes + page, PROT_READ | PROT_WRITE,
                        MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapped == MAP_FAILED) abort();
    char* base = static_cast<char*>(mapped);
    if (mprotect(base + kOffStackBytes + kRegionBytes, page, PROT_NONE) != 0) abort();
    return base;
  }();
  return area;
}

constexpr intptr_t kEnd = -1;        // link to null
constexpr intptr_t kUnreadable = -2;   // link to a page without read access
constexpr intptr_t kMisaligned = -3;  // link to a 4-byte aligned address

struct FakeFrame {
  size_t offset;  // of the frame record in the region
  intptr_t next;  // offset of the next record, or one of the specials above
  uintptr_t ret;
};

struct FakeCase {
  const char* what;
  Walk walk;
  bool off_stack;
  std::vector<FakeFrame> frames;  // the first one is where the walk enters
  std::vector<uintptr_t> expected;
  std::vector<int> expected_sizes;  // relaxed walks only
};

__attribute__((noinline)) void RunFakeCase(const FakeCase& c, void* unreadable) {
  alignas(64) char on_stack[kRegionBytes];
  char* region = c.off_stack ? OffStackArea() + kOffStackBytes : on_stack;
  memset(region, 0, kRegionBytes);
  for (const FakeFrame& f : c.frames) {
    if (f.offset >= kRegionBytes) continue;
    void** record = reinterpret_cast<void**>(region + f.offset);
    switch (f.next) {
      case kEnd:
        record[0] = nullptr;
        break;
      case kUnreadable:
        record[0] = unreadable;
        break;
      case kMisaligned:
        record[0] = region + f.offset + 68;
        break;
      default:
        record[0] = region + f.next;
    }
    if (f.offset + sizeof(void*) < kRegionBytes) record[1] = reinterpret_cast<void*>(f.ret);
  }
  void** entry = reinterpret_cast<void**>(region + c.frames[0].offset);

  // For the context walk: an interrupted frame at the last fake frame, lower than the first.
  ucontext_t uc;
  memset(&uc, 0, sizeof(uc));
  const auto context_fp = reinterpret_cast<greg_t>(region + c.frames.back().offset);
  uc.uc_mcontext.gregs[REG_RBP] = context_fp;
  uc.uc_mcontext.gregs[REG_RSP] = context_fp - 64;

  FakeWalk w{c.walk, &uc, {}};
  CallWithFrame(entry, &RecordFakeTrace, &w, c.off_stack ? OffStackArea() + kOffStackBytes
                                                         : nullptr);
  const Trace& t = w.trace;
  // Entries 0 and 1 are RecordFakeTrace and CallWithFrame; the fake frames follow.
  REQUIRE_GE(t.n, 2);
  EXPECT(InFunction(t.pcs[0], reinterpret_cast<void*>(&RecordFakeTrace)));
  std::vector<uintptr_t> got;
  std::vector<int> sizes;
  for (int i = 2; i < t.n; ++i) {
    got.push_back(reinterpret_cast<uintptr_t>(t.pcs[i]));
    sizes.push_back(t.sizes[i]);
  }
  EXPECT_EQ(got, c.expected);
  if (c.walk == Walk::kRelaxed) EXPECT_EQ(sizes, c.expected_sizes);
}

TEST_CASE("Frame-pointer walks end at implausible frames") {
  const long page = sysconf(_SC_PAGESIZE);
  // Kept mapped without access: a freed page could be mapped again by any allocation.
  void* unreadable = mmap(nullptr, page, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  REQUIRE(unreadable != MAP_FAILED);

  const FakeCase cases[] = {
      {"a plain chain ends at a null link, after its last frame",
       Walk::kStrict, false,
       {{0, 64, 0x1001}, {64, 128, 0x1002}, {128, kEnd, 0x1003}},
       {0x1001, 0x1002, 0x1003}, {}},
      {"a zero return address ends the trace and is not recorded",
       Walk::kStrict, false,
       {{0, 64, 0x1001}, {64, 128, 0}, {128, kEnd, 0x1003}},
       {0x1001}, {}},
      {"strict: a link down the stack ends the trace",
       Walk::kStrict, false,
       {{64, 0, 0x1001}, {0, kEnd, 0x1002}},
       {0x1001}, {}},
      {"a misaligned link ends the trace",
       Walk::kStrict, false,
       {{0, kMisaligned, 0x1001}},
       {0x1001}, {}},
      {"strict: a step of more than 100000 bytes is taken inside the thread's stack bounds",
       Walk::kStrict, false,
       {{0, 200000, 0x1001}, {200000, kEnd, 0x1002}},
       {0x1001, 0x1002}, {}},
      {"strict: a step of more than 100000 bytes outside the stack bounds ends the trace",
       Walk::kStrict, true,
       {{0, 200000, 0x1001}, {200000, kEnd, 0x1002}},
       {0x1001}, {}},
      {"strict: small steps outside the stack bounds (a coroutine's stack) are taken",
       Walk::kStrict, true,
       {{0, 4096, 0x1001}, {4096, 8192, 0x1002}, {8192, kEnd, 0x1003}},
       {0x1001, 0x1002, 0x1003}, {}},
      {"strict: small steps off the stack up to a page without access end there",
       Walk::kStrict, true,
       {{0, 90000, 0x1001}, {90000, 180000, 0x1002}, {180000, kRegionBytes - 64, 0x1003},
        {kRegionBytes - 64, kRegionBytes, 0x1004}},
       {0x1001, 0x1002, 0x1003, 0x1004}, {}},
      {"strict: a link off the stack to the context's frame pointer on a page without access "
       "ends the trace",
       Walk::kStrictWithContext, true,
       {{0, 90000, 0x1001}, {90000, 180000, 0x1002}, {180000, kRegionBytes - 64, 0x1003},
        {kRegionBytes - 64, kRegionBytes, 0x1004}, {kRegionBytes, kEnd, 0x1005}},
       {0x1001, 0x1002, 0x1003, 0x1004}, {}},
      {"relaxed: a link to a page's last word, whose return address lies on a page without "
       "access, ends the trace",
       Walk::kRelaxed, true,
       {{kRegionBytes - 64, kRegionBytes - 8, 0x1001}, {kRegionBytes - 8, kEnd, 0x1002}},
       {0x1001}, {0}},
      {"strict: a link to the context's frame pointer is taken even down the stack",
       Walk::kStrictWithContext, false,
       {{64, 0, 0x1001}, {0, kEnd, 0x1002}},
       {0x1001, 0x1002}, {}},
      {"relaxed: sizes are the distance to the next frame",
       Walk::kRelaxed, false,
       {{0, 64, 0x1001}, {64, 256, 0x1002}, {256, kEnd, 0x1003}},
       {0x1001, 0x1002, 0x1003}, {64, 192, 0}},
      {"relaxed: a readable link down the stack is taken, with size 0",
       Walk::kRelaxed, false,
       {{64, 0, 0x1001}, {0, kEnd, 0x1002}},
       {0x1001, 0x1002}, {0, 0}},
      {"relaxed: an unreadable link ends the trace",
       Walk::kRelaxed, false,
       {{0, kUnreadable, 0x1001}},
       {0x1001}, {0}},
  };
  for (const FakeCase& c : cases) {
    CAPTURE(c.what);
    RunFakeCase(c, unreadable);
  }
  munmap(unreadable, page);
}

TEST_CASE("Saved-context walks start at a frame pointer of any word of the stack") {
  // The JVM's interpreter keeps its frame pointer at any word: a fault in a JNI function built
  // without frame pointers leaves that in RBP, the callers' records above it.
  struct AlignmentCase {
    const char* what;
    size_t first;  // offset of the interrupted frame's record
    std::vector<uintptr_t> expected;
  };
  const AlignmentCase cases[] = {
      {"a frame pointer of a standard frame", 64, {0x2001, 0x2002}},
      {"a frame pointer at an odd word", 72, {0x2001, 0x2002}},
      {"a frame pointer inside a word ends the walk at once", 68, {}},
  };
  alignas(64) char region[512];
  for (const AlignmentCase& c : cases) {
    CAPTURE(c.what);
    memset(region, 0, sizeof region);
    // A record inside a word is written at the word after it, where a walk that rounded would
    // find it.
    void** first = reinterpret_cast<void**>(region + (c.first + 7) / 8 * 8);
    void** second = reinterpret_cast<void**>(region + 264);
    first[0] = second;
    first[1] = reinterpret_cast<void*>(0x2001);
    second[0] = nullptr;
    second[1] = reinterpret_cast<void*>(0x2002);
    ucontext_t uc;
    memset(&uc, 0, sizeof uc);
    uc.uc_mcontext.gregs[REG_RBP] = reinterpret_cast<greg_t>(region + c.first);
    uc.uc_mcontext.gregs[REG_RSP] = reinterpret_cast<greg_t>(region);
    for (const bool at_return : {false, true}) {
      CAPTURE(at_return);
      void* pcs[8];
      int sizes[8];
      const int n = at_return ? core::GetStackFramesOfCallerContext(pcs, sizes, 8, &uc)
                              : core::GetStackFramesOfSavedContext(pcs, sizes, 8, &uc);
      std::vector<uintptr_t> got;
      for (int i = 0; i < n; ++i) got.push_back(reinterpret_cast<uintptr_t>(pcs[i]));
      EXPECT_EQ(got, c.expected);
    }
  }
}

// ThreadSanitizer calls signal handlers from its own frames (and defers asynchronous signals to
// a point of its choosing), so the handler's context is not the frame the kernel built beneath it:
// the walks past a signal frame are checked in the other builds.
#if !defined(__SANITIZE_THREAD__)

// A fault on an alternate signal stack. The handler records traces through the signal context.

volatile int* volatile bad_address = reinterpret_cast<volatile int*>(16);
sigjmp_buf recover;
Trace handler_trace;
Trace handler_saved;
Trace handler_frames;
Trace handler_default;
uintptr_t handler_local;

}  // namespace

TEST_FUNCTION int FaultingFunction(int x) {
  int v = *bad_address;
  return v + x;
}
TEST_FUNCTION int CallsFaultingFunction(int x) {
  int r = FaultingFunction(x + 1);
  __asm__ __volatile__("" ::: "memory");
  return r + 1;
}
TEST_FUNCTION void SegvHandler(int, siginfo_t*, void* uc) {
  int local = 0;
  handler_local = reinterpret_cast<uintptr_t>(&local);
  handler_trace.n = core::GetStackTraceWithContext(handler_trace.pcs, kMaxFrames, 0, uc,
                                                   &handler_trace.dropped);
  handler_frames.n = core::GetStackFramesWithContext(handler_frames.pcs, handler_frames.sizes,
                                                     kMaxFrames, 0, uc, nullptr);
  handler_default.n = core::DefaultStackUnwinder(handler_default.pcs, nullptr, kMaxFrames, 0, uc,
                                                 nullptr);
  // A copy, as a handler keeps a context for a later report: walked from its registers alone.
  ucontext_t copy;
  memcpy(&copy, uc, sizeof copy);
  handler_saved.n =
      core::GetStackFramesOfSavedContext(handler_saved.pcs, handler_saved.sizes, kMaxFrames, &copy);
  siglongjmp(recover, 1);
}

namespace {

// The index of the entry inside `fn`, or -1.
int FindFrame(const Trace& t, const void* fn, bool exact_pc) {
  for (int i = 0; i < t.n; ++i) {
    // The interrupted frame's entry is the faulting instruction itself, not a return address.
    const char* pc = static_cast<const char*>(t.pcs[i]) + (exact_pc ? 1 : 0);
    if (InFunction(pc, fn)) return i;
  }
  return -1;
}

TEST_CASE("A SIGSEGV handler on an alternate stack traces into the faulting function (signal)") {
  const size_t alt_size = 64 * 1024;
  void* alt = mmap(nullptr, alt_size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  REQUIRE(alt != MAP_FAILED);
  stack_t ss = {}, old_ss = {};
  ss.ss_sp = alt;
  ss.ss_size = alt_size;
  REQUIRE_EQ(sigaltstack(&ss, &old_ss), 0);
  struct sigaction sa = {}, old_sa = {};
  sa.sa_sigaction = &SegvHandler;
  sa.sa_flags = SA_SIGINFO | SA_ONSTACK;
  sigemptyset(&sa.sa_mask);
  REQUIRE_EQ(sigaction(SIGSEGV, &sa, &old_sa), 0);

  handler_trace = Trace();
  handler_frames = Trace();
  handler_default = Trace();
  handler_saved = Trace();
  if (sigsetjmp(recover, 1) == 0) {
    CallsFaultingFunction(1);
  }
  sigaction(SIGSEGV, &old_sa, nullptr);
  sigaltstack(&old_ss, nullptr);
  munmap(alt, alt_size);

  // The handler did run on the alternate stack.
  EXPECT_GE(handler_local, reinterpret_cast<uintptr_t>(alt));
  EXPECT_LT(handler_local, reinterpret_cast<uintptr_t>(alt) + alt_size);

  for (const Trace* t : {&handler_trace, &handler_frames, &handler_default}) {
    CAPTURE(t == &handler_trace    ? "GetStackTraceWithContext"
            : t == &handler_frames ? "GetStackFramesWithContext"
                                   : "DefaultStackUnwinder");
    REQUIRE_GE(t->n, 4);
    EXPECT(InFunction(t->pcs[0], reinterpret_cast<void*>(&SegvHandler)));
    const int faulting = FindFrame(*t, reinterpret_cast<void*>(&FaultingFunction), true);
    REQUIRE_GE(faulting, 1);
    REQUIRE_LT(faulting + 1, t->n);
    EXPECT(InFunction(t->pcs[faulting + 1], reinterpret_cast<void*>(&CallsFaultingFunction)));
  }
  EXPECT_EQ(handler_trace.dropped, 0);
  // Both walks agree from the interrupted code outward.
  const int a = FindFrame(handler_trace, reinterpret_cast<void*>(&FaultingFunction), true);
  const int b = FindFrame(handler_frames, reinterpret_cast<void*>(&FaultingFunction), true);
  EXPECT_EQ(handler_trace.n - a, handler_frames.n - b);

  // The saved copy's walk starts in the faulting function's caller: no handler frame, no
  // trampoline, and the same callers outward as the live walk.
  REQUIRE_GE(handler_saved.n, 2);
  EXPECT(InFunction(handler_saved.pcs[0], reinterpret_cast<void*>(&CallsFaultingFunction)));
  EXPECT_EQ(FindFrame(handler_saved, reinterpret_cast<void*>(&SegvHandler), false), -1);
  EXPECT_EQ(handler_saved.n, handler_frames.n - b - 1);
}

// Profiling signals that land while the interrupted thread is inside the dynamic loader.

std::atomic<int> profile_signals{0};
std::atomic<int> empty_traces{0};
std::atomic<int> traces_without_pc{0};

TEST_FUNCTION void DlopenLoop(std::atomic<bool>* stop, int* cycles) {
  while (!stop->load(std::memory_order_relaxed)) {
    void* handle = dlopen(CORE_TEST_MMAP_MODULE_PATH, RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) abort();
    dlclose(handle);
    ++*cycles;
  }
}

void ProfileHandler(int, siginfo_t*, void* uc) {
  void* pcs[kMaxFrames];
  int sizes[kMaxFrames];
  const int strict = core::GetStackTraceWithContext(pcs, kMaxFrames, 0, uc, nullptr);
  const int relaxed = core::GetStackFramesWithContext(pcs, sizes, kMaxFrames, 0, uc, nullptr);
  if (strict <= 0 || relaxed <= 0) empty_traces.fetch_add(1, std::memory_order_relaxed);
  // The walk went past the signal frame: the interrupted instruction is in the trace.
  const void* interrupted =
      reinterpret_cast<void*>(static_cast<ucontext_t*>(uc)->uc_mcontext.gregs[REG_RIP]);
  bool found = false;
  for (int i = 0; i < relaxed; ++i) found = found || pcs[i] == interrupted;
  if (!found) traces_without_pc.fetch_add(1, std::memory_order_relaxed);
  profile_signals.fetch_add(1, std::memory_order_relaxed);
}

TEST_CASE("Traces from a 1 kHz profiling signal during dlopen never hang and are never empty "
          "(signal, child process)") {
  constexpr int kRunMillis = 2000;
  constexpr long kPeriodNanos = 1000000;
  auto r = testing::RunInChild(
      [] {
        struct sigaction sa = {};
        sa.sa_sigaction = &ProfileHandler;
        sa.sa_flags = SA_SIGINFO | SA_RESTART;
        sigemptyset(&sa.sa_mask);
        if (sigaction(SIGPROF, &sa, nullptr) != 0) abort();

        std::atomic<bool> stop{false};
        std::atomic<pid_t> loader_tid{0};
        int cycles = 0;
        std::thread loader([&] {
          loader_tid.store(static_cast<pid_t>(syscall(SYS_gettid)));
          DlopenLoop(&stop, &cycles);
        });
        while (loader_tid.load() == 0) sched_yield();

        // Every tick goes to the loader thread, which spends its time in dlopen and dlclose.
        struct sigevent sev = {};
        sev.sigev_notify = SIGEV_THREAD_ID;
        sev.sigev_signo = SIGPROF;
        sev._sigev_un._tid = loader_tid.load();
        timer_t timer;
        if (timer_create(CLOCK_MONOTONIC, &sev, &timer) != 0) abort();
        struct itimerspec period = {{0, kPeriodNanos}, {0, kPeriodNanos}};
        if (timer_settime(timer, 0, &period, nullptr) != 0) abort();
        usleep(kRunMillis * 1000);
        timer_delete(timer);
        stop.store(true);
        loader.join();
        fprintf(stderr, "signals=%d empty=%d without_pc=%d cycles=%d\n", profile_signals.load(),
                empty_traces.load(), traces_without_pc.load(), cycles);
      },
      60);
  CAPTURE(r.output);
  REQUIRE_FALSE(r.timed_out);
  REQUIRE(r.exited);
  REQUIRE_EQ(r.exit_status, 0);
  int signals = 0, empty = 0, without_pc = 0, cycles = 0;
  REQUIRE_EQ(sscanf(r.output.c_str(), "signals=%d empty=%d without_pc=%d cycles=%d", &signals,
                    &empty, &without_pc, &cycles),
             4);
  EXPECT_GT(signals, kRunMillis / 40);  // a busy machine may run the loader thread seldom
  EXPECT_GT(cycles, 0);
  EXPECT_EQ(empty, 0);
  EXPECT_EQ(without_pc, 0);
}

#endif  // !defined(__SANITIZE_THREAD__)

}  // namespace
