// The pieces of failure handling one by one: handler groups and installation, the signal report,
// the stack-contents dump, the debugger command, the task status file and the kernel version.
// Whole crashing processes with library threads are tested with the thread library.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "base/debugger.h"
#include "base/failure_signal_handler.h"
#include "base/init_vornel_flags.h"
#include "base/internal/startup_hooks.h"
#include "base/process_state.h"
#include "base/signal_handler_install.h"
#include "base/signal_stack.h"
#include "base/stack_trace_dump.h"
#include "base/task_status.h"
#include "testing/files.h"
#include "testing/child_process.h"
#include "testing/temp_dir.h"
#include "testing/test.h"

namespace {

using testing::Matches;
using testing::ReadFile;

// Sets the three installation flags for its lifetime.
class InstallFlags {
 public:
  InstallFlags(bool install, const std::string& named, bool loop = false)
      : install_(core::GetFlag(FLAGS_install_signal_handlers)),
        named_(core::GetFlag(FLAGS_install_named_signal_handlers)),
        loop_(core::GetFlag(FLAGS_infinite_loop_on_signal)) {
    core::SetFlag(&FLAGS_install_signal_handlers, install);
    core::SetFlag(&FLAGS_install_named_signal_handlers, named);
    core::SetFlag(&FLAGS_infinite_loop_on_signal, loop);
  }
  ~InstallFlags() {
    core::SetFlag(&FLAGS_install_signal_handlers, install_);
    core::SetFlag(&FLAGS_install_named_signal_handlers, named_);
    core::SetFlag(&FLAGS_infinite_loop_on_signal, loop_);
  }

 private:
  bool install_;
  std::string named_;
  bool loop_;
};

constexpr int kFailureSignals[] = {SIGSEGV, SIGILL, SIGFPE, SIGABRT, SIGBUS, SIGTERM, SIGTRAP};

TEST_CASE("Handler groups follow install_named_signal_handlers, the last match winning") {
  struct Case {
    bool install;
    const char* named;
    const char* group;
    int signal;
    bool enabled;
  };
  const Case cases[] = {
      {true, "failure,profiling,stackdump", "failure", 11, true},
      {true, "failure,-11", "failure", 11, false},
      {true, "failure,-11", "failure", 4, true},
      {true, "-11,failure", "failure", 11, true},
      {true, "11", "failure", 11, true},
      {true, "11", "failure", 4, false},
      {true, ",,failure,,", "failure", 6, true},
      {true, "", "failure", 11, false},
      {true, "", "hup", SIGHUP, true},
      {true, "", "pipe", SIGPIPE, true},
      {true, "failure,-hup", "hup", SIGHUP, false},
      {true, "failure,-hup", "pipe", SIGPIPE, true},
      {false, "failure,profiling,stackdump", "failure", 11, false},
      {false, "failure,profiling,stackdump", "stackdump", 30, false},
      {false, "failure", "hup", SIGHUP, true},
      {false, "-hup", "hup", SIGHUP, false},
      {false, "-pipe", "pipe", SIGPIPE, false},
  };
  for (const Case& c : cases) {
    CAPTURE(c.named);
    CAPTURE(c.group);
    CAPTURE(c.signal);
    CAPTURE(c.install);
    const InstallFlags flags(c.install, c.named);
    EXPECT_EQ(base::internal::DefaultSignalHandlerFlagEnabled(c.group, c.signal), c.enabled);
  }
}

// What a signal's action is, as one word: "default", "ignore", "failure", "looping", "other",
// followed by "+info", "+nodefer" and "+onstack" for the flags it carries.
std::string DescribeAction(int signal) {
  struct sigaction a = {};
  sigaction(signal, nullptr, &a);
  std::string text;
  if (!(a.sa_flags & SA_SIGINFO) && a.sa_handler == SIG_DFL) return "default";
  if (!(a.sa_flags & SA_SIGINFO) && a.sa_handler == SIG_IGN) return "ignore";
  if (a.sa_flags & SA_SIGINFO && a.sa_sigaction == FailureSignalHandler) {
    text = "failure";
  } else if (a.sa_flags & SA_SIGINFO && a.sa_sigaction == LoopingSignalHandler) {
    text = "looping";
  } else {
    text = "other";
  }
  if (a.sa_flags & SA_SIGINFO) text += "+info";
  if (a.sa_flags & SA_NODEFER) text += "+nodefer";
  if (a.sa_flags & SA_ONSTACK) text += "+onstack";
  return text;
}

void KeepBus(int) {}

TEST_CASE("InstallSignalHandlers installs by the flags and keeps earlier handlers (child)") {
  struct Case {
    bool install;
    const char* named;
    bool loop;
    const char* expected;  // SIGHUP SIGPIPE, the failure signals in order, then the stack size
  };
  const std::string failure = "failure+info+nodefer+onstack";
  const Case cases[] = {
      {true, "failure,profiling,stackdump", false, "ignore ignore F F F F other F F stack"},
      {true, "failure,-11", false, "ignore ignore default F F F other F F stack"},
      {false, "failure,profiling,stackdump", false,
       "ignore ignore default default default default other default default none"},
      {true, "", false, "ignore ignore default default default default other default default none"},
      {true, "failure,-hup,-pipe", false, "default default F F F F other F F stack"},
      {true, "failure", true,
       "ignore ignore looping+info+onstack looping+info+onstack looping+info+onstack "
       "looping+info+onstack other looping+info+onstack looping+info+onstack stack"},
  };
  for (const Case& c : cases) {
    CAPTURE(c.named);
    std::string expected = c.expected;
    for (size_t at; (at = expected.find(" F")) != std::string::npos;) {
      expected.replace(at + 1, 1, failure);
    }
    const std::string stack = "stack " + std::to_string(GetRequiredAlternateSignalStackSize());
    if (expected.size() >= 5 && expected.compare(expected.size() - 5, 5, "stack") == 0) {
      expected.replace(expected.size() - 5, 5, stack);
    }
    const testing::ChildResult r = testing::RunInChild([&] {
      // A fresh process: the defaults everywhere, except a handler of somebody else on SIGBUS.
      for (int s : kFailureSignals) signal(s, SIG_DFL);
      signal(SIGHUP, SIG_DFL);
      signal(SIGPIPE, SIG_DFL);
      signal(SIGBUS, KeepBus);
      stack_t none = {};
      none.ss_flags = SS_DISABLE;
      sigaltstack(&none, nullptr);
      const InstallFlags flags(c.install, c.named, c.loop);
      InstallSignalHandlers();
      std::string seen = DescribeAction(SIGHUP) + " " + DescribeAction(SIGPIPE);
      for (int s : kFailureSignals) seen += " " + DescribeAction(s);
      stack_t now = {};
      sigaltstack(nullptr, &now);
      seen += (now.ss_flags & SS_DISABLE) ? " none" : " stack " + std::to_string(now.ss_size);
      fprintf(stderr, "%s", seen.c_str());
    });
    REQUIRE(r.exited);
    EXPECT_EQ(r.output, expected);
  }
}

TEST_CASE("FormatSignalMessage names the signal, the fault address or the sender") {
  const std::string ids =
      "PID " + std::to_string(getpid()) + " (TID " + std::to_string(gettid()) + ")";
  struct Case {
    int signal;
    int code;
    uintptr_t address;
    pid_t sender;
    bool with_info, with_stack;
    int cpu;
    std::string expected;  // fnmatch pattern
  };
  const Case cases[] = {
      {SIGSEGV, SEGV_MAPERR, 0, 0, true, true, 3,
       "*** SIGSEGV (@0x0) (see *) received by " + ids + " on cpu 3; stack trace: ***\n"},
      {SIGSEGV, SI_KERNEL, 0, 0, true, true, -1,
       "*** SIGSEGV (general protection fault; *) received by " + ids + "; stack trace: ***\n"},
      {SIGSEGV, SEGV_ACCERR, 0x1000, 0, true, false, -1,
       "*** SIGSEGV (@0x1000) (see *) received by " + ids + "; ***\n"},
      {SIGBUS, BUS_ADRERR, 0xbad0, 0, true, true, -1,
       "*** SIGBUS (@0xbad0) (see *) received by " + ids + "; stack trace: ***\n"},
      {SIGTERM, SI_USER, 0, 4321, true, true, -1,
       "*** SIGTERM received by " + ids + " from PID 4321; stack trace: ***\n"},
      {SIGABRT, SI_TKILL, 0, 77, true, false, 0,
       "*** SIGABRT received by " + ids + " on cpu 0 from PID 77; ***\n"},
      // A fault signal sent with kill names its sender, not the address its pid would read as.
      {SIGSEGV, SI_USER, 0, 31853, true, true, -1,
       "*** SIGSEGV received by " + ids + " from PID 31853; stack trace: ***\n"},
      {SIGBUS, SI_TKILL, 0, 31853, true, true, -1,
       "*** SIGBUS received by " + ids + " from PID 31853; stack trace: ***\n"},
      {29, SI_USER, 0, 4321, true, true, -1, "*** I/O possible received by " + ids + "; stack trace: ***\n"},
      {SIGTERM, 0, 0, 0, false, true, -1, "*** SIGTERM received by " + ids + "; stack trace: ***\n"},
  };
  for (const Case& c : cases) {
    siginfo_t info = {};
    info.si_signo = c.signal;
    info.si_code = c.code;
    if (c.address != 0) {
      info.si_addr = reinterpret_cast<void*>(c.address);
    } else {
      info.si_pid = c.sender;
    }
    char buf[kSignalMessageSize];
    FormatSignalMessage(buf, c.signal, c.with_info ? &info : nullptr, c.with_stack, c.cpu);
    CAPTURE(c.expected);
    EXPECT(Matches(c.expected, buf));
  }
  // The report never outgrows its buffer.
  char buf[kSignalMessageSize + 16];
  memset(buf, 'x', sizeof buf);
  siginfo_t info = {};
  info.si_addr = reinterpret_cast<void*>(~uintptr_t{0});
  FormatSignalMessage(buf, SIGSEGV, &info, true, 1 << 30);
  EXPECT_LT(strlen(buf), kSignalMessageSize);
  EXPECT_EQ(buf[kSignalMessageSize], 'x');
}

TEST_CASE("The base alarm grows with the frame limit") {
  EXPECT_EQ(base::internal::BaseAlarmSeconds(128), 16);
  EXPECT_EQ(base::internal::BaseAlarmSeconds(1000), 103);
  EXPECT_EQ(base::internal::BaseAlarmSeconds(int64_t{1} << 40), ((int64_t{1} << 40) + 9) / 10 + 3);
}

void Append(const char* text, void* arg) { static_cast<std::string*>(arg)->append(text); }

TEST_CASE("The stack-contents dump shows words within the bounds and the overflow banner") {
  alignas(16) static uint64_t words[64];
  for (size_t i = 0; i < 64; ++i) words[i] = 0x1111111111111111ull * (i % 15) + i;
  const auto at = [](size_t i) { return reinterpret_cast<uintptr_t>(&words[i]); };
  const uintptr_t low = at(0);
  const uintptr_t high = at(63);

  // sp 20 words up: the dump starts 16 words lower, at the bottom, in lines of four.
  std::string out;
  base::internal::DumpStackContents(at(20), at(20), low, high, Append, &out);
  std::string expected = "--- Stack contents: ---\n";
  char line[256];
  snprintf(line, sizeof line, "  --- Stack boundaries: [%p, %p) --- (0KiB)\n",
           reinterpret_cast<void*>(low), reinterpret_cast<void*>(high + 8));
  expected += line;
  for (size_t i = 4; i + 4 <= 56; i += 4) {
    snprintf(line, sizeof line, "  0x%016lx: 0x%016lx 0x%016lx 0x%016lx 0x%016lx\n",
             static_cast<unsigned long>(at(i)), static_cast<unsigned long>(words[i]),
             static_cast<unsigned long>(words[i + 1]), static_cast<unsigned long>(words[i + 2]),
             static_cast<unsigned long>(words[i + 3]));
    expected += line;
  }
  EXPECT_EQ(out, expected);

  // Near the top the dump stops at the last word.
  out.clear();
  base::internal::DumpStackContents(at(60), at(60), low, high, Append, &out);
  EXPECT(Matches("*\n  0x*: 0x* 0x* 0x* 0x*\n  0x*:\n", out));
  EXPECT_EQ(out.find("STACK OVERFLOW"), std::string::npos);

  // A fault just below the bottom is an overflow; a mis-aligned sp is reported and rounded.
  out.clear();
  base::internal::DumpStackContents(at(2) + 4, low - 64, low, high, Append, &out);
  EXPECT(Matches("WARNING: mis-aligned stack: 0x*\n"
                 "**************************************************\n"
                 "STACK OVERFLOW DETECTED in operation on 0x*\n*\n"
                 "**************************************************\n"
                 "--- Stack contents: ---\n*",
                 out));
}

TEST_CASE("Failure callbacks share one ticket count") {
  const uint32_t a = RunOnFailure([](FailureContext) {}, nullptr);
  const uint32_t b = RunSignalSafeOnFailure([](FailureContext) {}, nullptr);
  const uint32_t c = RunOnFailure([](FailureContext) {}, nullptr);
  EXPECT_EQ(b, a + 1);
  EXPECT_EQ(c, b + 1);
}

void PrintArg(FailureContext context) {
  fprintf(stderr, "%s %d|", static_cast<const char*>(context.arg), context.signal);
}

TEST_CASE("A crash runs the safe callbacks, then the others, in order, and sets the dying mark "
          "(child)") {
  const testing::ChildResult r = testing::RunInChild([] {
    for (int s : kFailureSignals) signal(s, SIG_DFL);
    InstallSignalHandlers();
    RunOnFailure(PrintArg, const_cast<char*>("unsafe1"));
    RunSignalSafeOnFailure(PrintArg, const_cast<char*>("safe1"));
    RunOnFailure(PrintArg, const_cast<char*>("unsafe2"));
    RunSignalSafeOnFailure(PrintArg, const_cast<char*>("safe2"));
    RunOnFailure(+[](FailureContext) {
      fprintf(stderr, "in handler %d, dying %d|", InFailureSignalHandler() ? 1 : 0,
              base::ProcessIsDying() ? 1 : 0);
    }, nullptr);
    fprintf(stderr, "before: in handler %d|", InFailureSignalHandler() ? 1 : 0);
    raise(SIGFPE);
  });
  CAPTURE(r.output);
  EXPECT(r.signaled);
  EXPECT_EQ(r.signal_number, SIGFPE);
  EXPECT(Matches("before: in handler 0|*safe1 8|safe2 8|*unsafe1 8|unsafe2 8|in handler 1, "
                 "dying 0|*",
                 r.output));
}

[[gnu::noinline]] void AbortFromHere() {
  abort();
  asm volatile("" ::: "memory");  // keeps the call a call
}

[[gnu::noinline]] void CallerOfTheAbort() {
  AbortFromHere();
  asm volatile("" ::: "memory");
}

TEST_CASE("An abort's report names the functions below the C library's frames (child)") {
  // The C library keeps no frame pointers: its frames on top of the report are unwound by their
  // call-frame information, and the frame walk goes on from the caller that called abort.
  const testing::ChildResult r = testing::RunInChild([] {
    for (int s : kFailureSignals) signal(s, SIG_DFL);
    InstallSignalHandlers();
    CallerOfTheAbort();
  });
  CAPTURE(r.output);
  EXPECT(r.Aborted());
  const size_t report = r.output.find("*** SIGABRT received by");
  REQUIRE_NE(report, std::string::npos);
  const size_t inner = r.output.find("AbortFromHere()", report);
  const size_t outer = r.output.find("CallerOfTheAbort()", report);
  REQUIRE_NE(inner, std::string::npos);
  REQUIRE_NE(outer, std::string::npos);
  EXPECT_LT(inner, outer);
  // The handler's own frames are not part of the aborting thread's stack.
  EXPECT_EQ(r.output.substr(report, inner - report).find("FailureSignalHandler"),
            std::string::npos);
}

// A function that keeps no frame, entered by a jump from one placed after it: its caller's
// return address lies at the stack pointer, and no call before it names the faulting function.
// The allocator's free has this shape.
extern "C" void EnterFaultWithoutFrame();
asm(R"(
  .text
  .type FaultWithoutFrame, @function
FaultWithoutFrame:
  .cfi_startproc
  xorl %eax, %eax
  movl $1, (%rax)
  ret
  .cfi_endproc
  .size FaultWithoutFrame, .-FaultWithoutFrame
  .globl EnterFaultWithoutFrame
  .type EnterFaultWithoutFrame, @function
EnterFaultWithoutFrame:
  .cfi_startproc
  jmp FaultWithoutFrame
  .cfi_endproc
  .size EnterFaultWithoutFrame, .-EnterFaultWithoutFrame
)");

[[gnu::noinline]] void CallerOfTheFramelessFault() {
  EnterFaultWithoutFrame();
  asm volatile("" ::: "memory");
}

[[gnu::noinline, gnu::no_sanitize("address", "undefined")]] void FaultInHandler(int) {
  volatile int* volatile target = nullptr;
  *target = 1;
  asm volatile("" ::: "memory");
}

[[gnu::noinline]] void RaiserOfTheSignal() {
  signal(SIGUSR1, FaultInHandler);
  raise(SIGUSR1);
  asm volatile("" ::: "memory");
}

// Code in no file that keeps a frame pointer, as the JVM's generated code does: it calls the
// function in RDI. Copied into an anonymous mapping by CodeOutsideFiles.
constexpr unsigned char kCallerOutsideFiles[] = {
    0x55,              // push %rbp
    0x48, 0x89, 0xe5,  // mov %rsp, %rbp
    0xff, 0xd7,        // call *%rdi
    0x5d,              // pop %rbp
    0xc3,              // ret
};

using CallerOutsideFiles = void (*)(void (*)());

CallerOutsideFiles CodeOutsideFiles(const unsigned char* code = kCallerOutsideFiles,
                                    size_t size = sizeof kCallerOutsideFiles) {
  void* page = mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  REQUIRE(page != MAP_FAILED);
  memcpy(page, code, size);
  REQUIRE_EQ(mprotect(page, 4096, PROT_READ | PROT_EXEC), 0);
  return reinterpret_cast<CallerOutsideFiles>(page);
}

// A function built without a frame pointer that uses RBP for other things, as a library's may:
// it calls `code` (RDI) with `target` (RSI). Only its call-frame information leads past it.
extern "C" void CallWithoutFramePointer(CallerOutsideFiles code, void (*target)());
asm(R"(
  .text
  .globl CallWithoutFramePointer
  .type CallWithoutFramePointer, @function
CallWithoutFramePointer:
  .cfi_startproc
  pushq %rbp
  .cfi_adjust_cfa_offset 8
  .cfi_rel_offset %rbp, 0
  movl $1, %ebp
  movq %rdi, %rax
  movq %rsi, %rdi
  call *%rax
  popq %rbp
  .cfi_adjust_cfa_offset -8
  .cfi_restore %rbp
  ret
  .cfi_endproc
  .size CallWithoutFramePointer, .-CallWithoutFramePointer
)");

[[gnu::noinline, gnu::no_sanitize("address", "undefined")]] void FaultBelowCodeOutsideFiles() {
  volatile int* volatile target = nullptr;
  *target = 1;
  asm volatile("" ::: "memory");
}

[[gnu::noinline]] void CallerOfCodeOutsideFiles() {
  CallWithoutFramePointer(CodeOutsideFiles(), FaultBelowCodeOutsideFiles);
  asm volatile("" ::: "memory");
}

// Code in no file that calls the code in RDI with RSI, its frame pointer set to RDX: the frame
// record the callee pushes links to RDX, as a frame pointer that a library's function held for
// other things does.
constexpr unsigned char kCallerWithFrameLink[] = {
    0x55,              // push %rbp
    0x48, 0x89, 0xd5,  // mov %rdx, %rbp
    0x48, 0x89, 0xf8,  // mov %rdi, %rax
    0x48, 0x89, 0xf7,  // mov %rsi, %rdi
    0xff, 0xd0,        // call *%rax
    0x5d,              // pop %rbp
    0xc3,              // ret
};

// A function without call-frame information, whose address a record far up the stack returns to.
extern "C" void VornelFarRecordMarker();
asm(R"(
  .text
  .globl VornelFarRecordMarker
  .type VornelFarRecordMarker, @function
VornelFarRecordMarker:
  nop
  nop
  ret
  .size VornelFarRecordMarker, .-VornelFarRecordMarker
)");

// The stack of a thread and a frame record 5 GiB above it: the step between the two records does
// not fit 32 bits, and the address 1 GiB above the stack that its low half gives is not mapped.
constexpr uintptr_t kLowStack = uintptr_t{0x500000000000};
constexpr size_t kLowStackBytes = size_t{8} << 20;
constexpr uintptr_t kFarRecord = kLowStack + (uintptr_t{5} << 30);

void* FaultUnderFarFrameLink(void*) {
  const auto call = reinterpret_cast<void (*)(CallerOutsideFiles, void (*)(), uintptr_t)>(
      reinterpret_cast<void*>(CodeOutsideFiles(kCallerWithFrameLink, sizeof kCallerWithFrameLink)));
  call(CodeOutsideFiles(kCallerOutsideFiles, sizeof kCallerOutsideFiles),
       FaultBelowCodeOutsideFiles, kFarRecord);
  return nullptr;
}

void RunWithFarFrameLink() {
  void* const stack = mmap(reinterpret_cast<void*>(kLowStack), kLowStackBytes,
                           PROT_READ | PROT_WRITE,
                           MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
  void* const far = mmap(reinterpret_cast<void*>(kFarRecord), 4096, PROT_READ | PROT_WRITE,
                         MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
  if (stack != reinterpret_cast<void*>(kLowStack) || far != reinterpret_cast<void*>(kFarRecord)) {
    _exit(86);
  }
  // The far record ends the chain and returns into a function the call-frame information does
  // not know.
  auto* const record = static_cast<uintptr_t*>(far);
  record[0] = 0;
  record[1] = reinterpret_cast<uintptr_t>(&VornelFarRecordMarker) + 2;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstack(&attr, stack, kLowStackBytes);
  pthread_t thread;
  if (pthread_create(&thread, &attr, FaultUnderFarFrameLink, nullptr) != 0) _exit(87);
  pthread_join(thread, nullptr);
}

TEST_CASE("A fault's report names the caller of a function without a frame, and the raiser of "
          "a signal whose own handler faulted (child)") {
  struct Case {
    const char* name;
    void (*run)();
    const char* inner;  // the frame nearest the fault
    const char* outer;  // a caller that frame pointers alone lose
  };
  const Case cases[] = {
      {"frameless function", CallerOfTheFramelessFault, "FaultWithoutFrame",
       "CallerOfTheFramelessFault()"},
      {"fault in a signal handler", RaiserOfTheSignal, "FaultInHandler()",
       "RaiserOfTheSignal()"},
      // The frame walk takes over from the call-frame information in the code outside files and
      // hands back to it in the function without a frame pointer.
      {"fault below code outside files", CallerOfCodeOutsideFiles, "FaultBelowCodeOutsideFiles()",
       "CallerOfCodeOutsideFiles()"},
      // A frame record whose link to the next one spans more than 32 bits: the walk goes on at
      // that record, not at an address that the link's low half gives.
      {"fault under a frame link spanning 5 GiB", RunWithFarFrameLink,
       "FaultBelowCodeOutsideFiles()", "VornelFarRecordMarker"},
  };
  for (const Case& c : cases) {
    CAPTURE(c.name);
    void (*const run)() = c.run;
    const testing::ChildResult r = testing::RunInChild([run] {
      for (int s : kFailureSignals) signal(s, SIG_DFL);
      InstallSignalHandlers();
      run();
    });
    CAPTURE(r.output);
    const size_t report = r.output.find("*** SIGSEGV ");
    REQUIRE_NE(report, std::string::npos);
    const size_t inner = r.output.find(c.inner, report);
    REQUIRE_NE(inner, std::string::npos);
    const size_t outer = r.output.find(c.outer, inner);
    EXPECT_NE(outer, std::string::npos);
  }
}

TEST_CASE("A SIGILL sent to the reporting thread waits, and does not outlive the report (child)") {
  // The JVM's error-report watchdog interrupts the thread that reports with SIGILL, and its
  // handler then parks that thread for ever; here the stand-in handler ends the process instead.
  const testing::ChildResult r = testing::RunInChild([] {
    for (int s : kFailureSignals) signal(s, SIG_DFL);
    InstallSignalHandlers();
    struct sigaction parked = {};
    parked.sa_handler = [](int) {
      static const char kText[] = "interrupted|";
      if (write(2, kText, sizeof kText - 1) < 0) _exit(4);
      _exit(3);
    };
    sigemptyset(&parked.sa_mask);
    REQUIRE_EQ(base::internal::SystemSigaction(SIGILL, &parked, nullptr), 0);
    RunSignalSafeOnFailure(+[](FailureContext) {
      pthread_kill(pthread_self(), SIGILL);
      fprintf(stderr, "reported on|");
    }, nullptr);
    raise(SIGABRT);
  });
  CAPTURE(r.output);
  EXPECT(r.Aborted());
  EXPECT_NE(r.output.find("reported on|"), std::string::npos);
  EXPECT_EQ(r.output.find("interrupted|"), std::string::npos);
}

TEST_CASE("A report that outlasts its alarm says it ran out of time (child)") {
  // A frame limit of 1 makes the alarm 4 seconds; a callback that never returns stands for a step
  // that waits past it (a core written to a stalled disk, a lock the interrupted code holds).
  struct Case {
    const char* name;
    void (*callback)(FailureContext);
    bool out_of_time;
  };
  const Case cases[] = {
      {"hangs", +[](FailureContext) {
         for (;;) pause();
       }, true},
      {"returns", +[](FailureContext) {}, false},
  };
  for (const Case& c : cases) {
    CAPTURE(c.name);
    const testing::ChildResult r = testing::RunInChild([&] {
      for (int s : kFailureSignals) signal(s, SIG_DFL);
      core::SetFlag(&FLAGS_dump_stack_frames_limit, 1);
      InstallSignalHandlers();
      RunSignalSafeOnFailure(c.callback, nullptr);
      raise(SIGFPE);
    });
    CAPTURE(r.output);
    REQUIRE_FALSE(r.timed_out);
    const bool said = r.output.find("*** The failure report ran out of time (its alarm went "
                                    "off): aborting the process ***\n") != std::string::npos;
    EXPECT_EQ(said, c.out_of_time);
    if (c.out_of_time) {
      EXPECT(r.Aborted());
    } else {
      EXPECT(r.signaled);
      EXPECT_EQ(r.signal_number, SIGFPE);
    }
  }
}

TEST_CASE("The first process of a PID namespace ends after its report as the signal would end it "
          "(child)") {
  // The kernel drops the signals such a process sends itself whose action is the default, as the
  // report's raise does; a fault comes again at its instruction, which the kernel then lets end it.
  struct Case {
    const char* name;
    void (*fail)();
    const char* end;
  };
  const Case cases[] = {
      {"SIGTERM sent", [] { kill(getpid(), SIGTERM); }, "exited 143"},
      {"abort", [] { raise(SIGABRT); }, "exited 134"},
      {"fault", [] { *static_cast<volatile int*>(nullptr) = 1; }, "signaled 11"},
      // The alarm that ends a report that hangs.
      {"alarm", [] { ImmediateAbortSignalHandler(SIGALRM); }, "exited 134"},
  };
  for (const Case& c : cases) {
    CAPTURE(c.name);
    const testing::ChildResult r = testing::RunInChild([&] {
      if (unshare(CLONE_NEWPID) != 0) _exit(77);  // no PID namespaces here
      const pid_t first = fork();
      if (first == 0) {
        for (int s : kFailureSignals) signal(s, SIG_DFL);
        InstallSignalHandlers();
        if (getpid() != 1) _exit(5);
        c.fail();
        _exit(0);  // ran on after the report
      }
      int status = 0;
      if (first < 0 || waitpid(first, &status, 0) != first) _exit(6);
      if (WIFEXITED(status)) fprintf(stderr, "|exited %d|", WEXITSTATUS(status));
      if (WIFSIGNALED(status)) fprintf(stderr, "|signaled %d|", WTERMSIG(status));
      _exit(0);
    });
    CAPTURE(r.output);
    REQUIRE(r.exited);
    if (r.exit_status == 77) continue;
    EXPECT_EQ(r.exit_status, 0);
    EXPECT_NE(r.output.find(std::string("|") + c.end + "|"), std::string::npos);
  }
}

#if defined(BASE_TEST_MALLOC_LOCK_CRASH_PATH)
// Runs the program that fails while it holds the allocator's lock, with its status and logs in
// `dir`, and `args` after its own. A frame limit of 10 makes the handler's alarm 4 seconds: a
// step that waits for the lock ends the process by SIGABRT then.
testing::ChildResult RunLockCrashProgram(const testing::TempDir& dir,
                                         std::vector<const char*> args) {
  return testing::RunInChild([&] {
    setenv("VORNEL_STATUS_DIR", dir.path().c_str(), 1);
    const std::string log_dir = "--log_dir=" + dir.path();
    std::vector<const char*> argv = {BASE_TEST_MALLOC_LOCK_CRASH_PATH, log_dir.c_str(), "--uid=",
                                     "--syslog_on_start=false", "--dump_stack_frames_limit=10"};
    argv.insert(argv.end(), args.begin(), args.end());
    argv.push_back(nullptr);
    execv(BASE_TEST_MALLOC_LOCK_CRASH_PATH, const_cast<char* const*>(argv.data()));
    _exit(127);
  });
}

TEST_CASE("A crash holding the allocator's lock still reports and leaves its status (program)") {
  const testing::TempDir dir;
  const testing::ChildResult r = RunLockCrashProgram(dir, {});
  CAPTURE(r.output);
  // The handler waits for the lock in a later step until its alarm aborts the process.
  EXPECT(r.Aborted());
  EXPECT(Matches("*** SIGSEGV (@0x0) (see *) received by PID * (TID *)*; stack trace: ***\n"
                 "PC: @ *CrashHoldingTheAllocatorLock()\n*",
                 r.output));
  EXPECT_EQ(ReadFile(dir.path() + "/STATUS"), "Killed by signal 11!");
}

TEST_CASE("A SIGTERM to a thread holding the allocator's lock ends by SIGTERM at once "
          "(program)") {
  struct Case {
    const char* mode;
    const char* per_cpu_caches;
  };
  // A thread that never allocated, with no per-CPU cache to serve it, allocates its own cache
  // (under the lock) at its first allocation: the report's log lines must not be one.
  const Case cases[] = {{"sigterm", "--pcmalloc_per_cpu_caches=true"},
                        {"sigterm-new-thread", "--pcmalloc_per_cpu_caches=false"}};
  for (const Case& c : cases) {
    CAPTURE(c.mode);
    const testing::TempDir dir;
    const testing::ChildResult r =
        RunLockCrashProgram(dir, {"--test_indicate_sighandler_done", c.per_cpu_caches, c.mode});
    CAPTURE(r.output);
    REQUIRE(r.signaled);
    EXPECT_EQ(r.signal_number, SIGTERM);
    EXPECT(Matches("*** SIGTERM received by PID * (TID *)* from PID *; stack trace: ***\n"
                   "PC: @ *\n*TerminatedHoldingTheAllocatorLock()\n*"
                   "Signal 15 came while this thread held the allocator's lock*"
                   "Signal handler completed\n*",
                   r.output));
    EXPECT_EQ(ReadFile(dir.path() + "/STATUS"), "Killed by signal 15!");
  }
}
#endif

TEST_CASE("suppress_failure_output drops the register and stack logs but not the callbacks "
          "(child)") {
  for (const bool suppress : {false, true}) {
    CAPTURE(suppress);
    const testing::ChildResult r = testing::RunInChild([&] {
      for (int s : kFailureSignals) signal(s, SIG_DFL);
      core::SetFlag(&FLAGS_suppress_failure_output, suppress);
      core::SetFlag(&FLAGS_test_indicate_sighandler_done, true);
      InstallSignalHandlers();
      RunOnFailure(PrintArg, const_cast<char*>("unsafe"));
      raise(SIGFPE);
    });
    CAPTURE(r.output);
    EXPECT(r.signaled);
    EXPECT_EQ(r.signal_number, SIGFPE);
    EXPECT_EQ(r.output.find("--- CPU registers: ---") == std::string::npos, suppress);
    EXPECT_EQ(r.output.find("--- Stack contents: ---") == std::string::npos, suppress);
    EXPECT(Matches("*unsafe 8|*Signal handler completed\n*", r.output));
  }
}

// --- Debugger command ---------------------------------------------------------------------------

TEST_CASE("The verifiable-build allow-list of debugger commands") {
  struct Case {
    const char* command;
    bool allowed;
  };
  const Case cases[] = {
      {"", true},
      {"   ", true},
      {"zuvo_native_agent/zuvo_native_agent --attach_pid=%p --rollout", true},
      {"INVOKE_DEBUGGER_WAIT_FOR_ATTACH=0 zuvo_native_agent/zuvo_native_agent --norollout", true},
      {"--project_id=", true},
      {"--project_id=\"\"", true},
      {"--project_id=\"my-project.v1\"", true},
      {"--debuggee_description=a:b_c-d.e/f%g", true},
      {"--project_id=a=b", false},
      {"--project_id=a b", false},  // "b" alone is no token
      {"gdb -p %p", false},
      {"--attach_pid=%p;rm", false},
      {"--rollout", true},
      {"--unknown_key=1", false},
      {"--project_id=\"a\"b\"", false},
      {"zuvo_native_agent", false},
  };
  for (const Case& c : cases) {
    CAPTURE(c.command);
    EXPECT_EQ(base::internal::DebuggerCommandFollowsAllowedPattern(c.command), c.allowed);
  }
}

TEST_CASE("Debugger command tokens expand in place; bad tokens and overflows fail") {
  struct Case {
    std::string command;
    bool ok;
    std::string expanded;
  };
  const std::vector<Case> cases = {
      {"gdb %f %p", true, "gdb /proc/4242/exe 4242"},
      {"echo 100%% by %w", true, "echo 100% by Invoker"},
      {"%%p", true, "%p"},
      {"%p%p", true, "42424242"},
      {"trailing %", false, ""},
      {"what %x", false, ""},
      {std::string(1010, 'a') + " %p", true, std::string(1010, 'a') + " 4242"},
      {std::string(1020, 'a') + " %p", false, ""},
      {std::string(1010, 'a') + " %f", false, ""},
  };
  for (const Case& c : cases) {
    CAPTURE(c.command.substr(0, 40));
    char buf[base::internal::kDebuggerCommandSize];
    snprintf(buf, sizeof buf, "%s", c.command.c_str());
    const bool ok = base::internal::ExpandDebuggerCommand(buf, "4242", "Invoker");
    EXPECT_EQ(ok, c.ok);
    if (ok) EXPECT_EQ(std::string(buf), c.expanded);
  }
}

TEST_CASE("A debugger command of 1024 bytes or more fails its size check (child)") {
  const testing::ChildResult fits = testing::RunInChild(
      [] { core::SetFlag(&FLAGS_debugger_command, std::string(1023, 'c')); });
  EXPECT(fits.exited);
  const testing::ChildResult r = testing::RunInChild(
      [] { core::SetFlag(&FLAGS_debugger_command, std::string(1024, 'c')); });
  EXPECT(r.Aborted());
  EXPECT_NE(r.output.find("Check failed: cmd.size() < sizeof(debugger_command)"),
            std::string::npos);
}

// Runs `body` in a forked child with standard error captured until `needle` appears, the child
// closes it or the child stops itself; then kills the child. Returns what was read, and whether
// the child stopped in `stopped`.
std::string ReadChildUntil(const std::function<void()>& body, const std::string& needle,
                           bool* stopped) {
  int out[2];
  REQUIRE_EQ(pipe(out), 0);
  fflush(nullptr);
  const pid_t pid = fork();
  REQUIRE(pid >= 0);
  if (pid == 0) {
    close(out[0]);
    dup2(out[1], STDERR_FILENO);
    close(out[1]);
    body();
    _exit(0);
  }
  close(out[1]);
  *stopped = false;
  std::string text;
  char buf[4096];
  constexpr int kPollMillis = 100;
  while (text.find(needle) == std::string::npos) {
    struct pollfd p = {out[0], POLLIN, 0};
    if (poll(&p, 1, kPollMillis) == 0) {
      int status = 0;
      if (waitpid(pid, &status, WNOHANG | WUNTRACED) == pid && WIFSTOPPED(status)) {
        *stopped = true;
        break;
      }
      continue;
    }
    const ssize_t n = read(out[0], buf, sizeof buf);
    if (n <= 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  close(out[0]);
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  return text;
}

TEST_CASE("A debugger command that cannot start reports its exit without stopping the process") {
  // Standard input not a terminal: the process would stop itself for a debugger that never came.
  bool stopped = false;
  const std::string text = ReadChildUntil(
      [] {
        const int null_fd = open("/dev/null", O_RDONLY);
        dup2(null_fd, STDIN_FILENO);
        InvokeDebuggerWithCommand("test", "echo never ran %");
      },
      "re-attach to pid=", &stopped);
  CAPTURE(text);
  EXPECT_FALSE(stopped);
  EXPECT(Matches("*Unexpected trailing '%'\n*Debugger (pid=*) exited with status=256\n"
                 "You have 60 seconds to re-attach to pid=*",
                 text));
}

TEST_CASE("VORNEL_DEBUG_ON_FAILURE runs at a crash with the executable and process id (child)") {
  const testing::TempDir dir;
  const std::string out = dir.path() + "/debugger_saw";
  const testing::ChildResult r = testing::RunInChild([&] {
    for (int s : kFailureSignals) signal(s, SIG_DFL);
    // The shell gets the executable and the process id as $0 and $1.
    const std::string command = "INVOKE_DEBUGGER_WAIT_FOR_ATTACH=0 sh -c 'echo \"$0 $1\" >" +
                                out + ".tmp && mv " + out + ".tmp " + out + "'";
    setenv("VORNEL_DEBUG_ON_FAILURE", command.c_str(), 1);
    InstallSignalHandlers();
    fprintf(stderr, "child pid %d\n", static_cast<int>(getpid()));
    raise(SIGSEGV);
  });
  CAPTURE(r.output);
  EXPECT(r.signaled);
  EXPECT_EQ(r.signal_number, SIGSEGV);
  const size_t at = r.output.find("child pid ");
  REQUIRE_NE(at, std::string::npos);
  const std::string pid = std::to_string(atoi(r.output.c_str() + at + 10));
  // The command outlives the crashed process; its result appears whole, by rename.
  constexpr int kMaxPolls = 100000;
  for (int i = 0; i < kMaxPolls && access(out.c_str(), F_OK) != 0; ++i) usleep(1000);
  EXPECT_EQ(ReadFile(out), "/proc/" + pid + "/exe " + pid + "\n");
}

// --- Task status file ---------------------------------------------------------------------------

class StatusDir {
 public:
  explicit StatusDir(const char* dir) {
    const char* old = getenv("VORNEL_STATUS_DIR");
    had_ = old != nullptr;
    if (had_) old_ = old;
    if (dir == nullptr) {
      unsetenv("VORNEL_STATUS_DIR");
    } else {
      setenv("VORNEL_STATUS_DIR", dir, 1);
    }
  }
  ~StatusDir() {
    if (had_) {
      setenv("VORNEL_STATUS_DIR", old_.c_str(), 1);
    } else {
      unsetenv("VORNEL_STATUS_DIR");
    }
  }

 private:
  bool had_;
  std::string old_;
};

// The temporary of a status written by this process.
std::string StatusTemporary(const std::string& status) {
  return status + ".new." + std::to_string(getpid());
}

// True when `dir` holds a status temporary, of any process.
bool HasStatusTemporary(const std::string& dir) {
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return false;
  bool found = false;
  while (dirent* e = readdir(d)) {
    if (strncmp(e->d_name, "STATUS.new", 10) == 0) found = true;
  }
  closedir(d);
  return found;
}

TEST_CASE("The task status file is replaced whole, keeps errno and follows no link") {
  const testing::TempDir dir;
  const std::string status = dir.path() + "/STATUS";
  {
    const StatusDir none(nullptr);
    errno = 1234;
    EXPECT(base::TaskStatus::CreateStatusFile("nothing", false));
    EXPECT_EQ(errno, 1234);
  }
  {
    const StatusDir missing((dir.path() + "/no/such/dir").c_str());
    errno = 4321;
    EXPECT_FALSE(base::TaskStatus::CreateStatusFile("lost", false));
    EXPECT_EQ(errno, 4321);
  }
  const StatusDir here(dir.path().c_str());
  EXPECT(base::TaskStatus::CreateStatusFile("first text, longer", false));
  EXPECT(base::TaskStatus::CreateStatusFile("Killed by signal 11!", false));
  EXPECT_EQ(ReadFile(status), "Killed by signal 11!");
  EXPECT_FALSE(HasStatusTemporary(dir.path()));
  struct stat st = {};
  REQUIRE_EQ(stat(status.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u & ~[] {
    const mode_t m = umask(0);
    umask(m);
    return m;
  }());
  // A link planted as the temporary is not written through.
  const std::string victim = dir.path() + "/victim";
  {
    std::ofstream(victim) << "keep me";
  }
  REQUIRE_EQ(symlink(victim.c_str(), StatusTemporary(status).c_str()), 0);
  EXPECT_FALSE(base::TaskStatus::CreateStatusFile("through the link", false));
  EXPECT_EQ(ReadFile(victim), "keep me");
  EXPECT_EQ(ReadFile(status), "Killed by signal 11!");
}

TEST_CASE("The task status file is not waited on when a FIFO stands as its temporary (child "
          "process)") {
  // A status directory others may write (a shared one, /tmp) can hold a FIFO under the
  // temporary's name: an open for writing would wait for a reader, in the failure handler too.
  const testing::TempDir dir;
  const std::string status = dir.path() + "/STATUS";
  const testing::ChildResult r = testing::RunInChild(
      [&] {
        if (mkfifo(StatusTemporary(status).c_str(), 0644) != 0) _exit(2);
        const StatusDir here(dir.path().c_str());
        _exit(base::TaskStatus::CreateStatusFile("Killed by signal 11!", false) ? 1 : 0);
      },
      60);
  CAPTURE(r.output);
  EXPECT_FALSE(r.timed_out);
  EXPECT(r.exited);
  EXPECT_EQ(r.exit_status, 0);
  EXPECT_NE(access(status.c_str(), F_OK), 0);
}

TEST_CASE("A task status that cannot be written whole or put in place leaves the old one and "
          "no temporary (child process)") {
  // Under the file-size limit (SIGXFSZ ignored, as the JVM ignores it) a write fails at once or
  // takes the first bytes only, as one on a full disk does.
  const testing::TempDir dir;
  const std::string status = dir.path() + "/STATUS";
  for (const rlim_t limit : {rlim_t{0}, rlim_t{8}}) {
    CAPTURE(limit);
    {
      std::ofstream(status) << "the old status";
    }
    const testing::ChildResult r = testing::RunInChild([&] {
      const StatusDir here(dir.path().c_str());
      signal(SIGXFSZ, SIG_IGN);
      const struct rlimit fsize = {limit, RLIM_INFINITY};
      if (setrlimit(RLIMIT_FSIZE, &fsize) != 0) _exit(2);
      _exit(base::TaskStatus::CreateStatusFile("Killed by signal 11!", false) ? 1 : 0);
    });
    CAPTURE(r.output);
    EXPECT(r.exited);
    EXPECT_EQ(r.exit_status, 0);
    EXPECT(r.output.find("Failed to write status: File too large") != std::string::npos);
    EXPECT_EQ(ReadFile(status), "the old status");
    EXPECT_FALSE(HasStatusTemporary(dir.path()));
  }
  // A directory where STATUS would be cannot be replaced by the text.
  REQUIRE_EQ(unlink(status.c_str()), 0);
  REQUIRE_EQ(mkdir(status.c_str(), 0755), 0);
  const StatusDir here(dir.path().c_str());
  EXPECT_FALSE(base::TaskStatus::CreateStatusFile("Killed by signal 11!", false));
  struct stat st = {};
  REQUIRE_EQ(stat(status.c_str(), &st), 0);
  EXPECT(S_ISDIR(st.st_mode));
  EXPECT_FALSE(HasStatusTemporary(dir.path()));
  REQUIRE_EQ(rmdir(status.c_str()), 0);
}

TEST_CASE("Copies sharing a status directory that write at once each put a whole text in place "
          "(child processes)") {
  // Each copy reads STATUS back after putting its text in place: whatever copy wrote last, the
  // file must hold one copy's whole text.
  const testing::TempDir dir;
  const std::string status = dir.path() + "/STATUS";
  constexpr int kCopies = 6;
  std::vector<std::string> texts;
  for (int i = 0; i < kCopies; ++i) {
    texts.push_back(i % 2 == 0 ? "Killed by signal " + std::to_string(i) + "!"
                               : std::string(200 + 50 * i, static_cast<char>('a' + i)));
  }
  const StatusDir here(dir.path().c_str());
  std::vector<pid_t> copies;
  for (int i = 0; i < kCopies; ++i) {
    const pid_t pid = fork();
    REQUIRE_GE(pid, 0);
    if (pid == 0) {
      int mixed = 0;
      for (int round = 0; round < 2000; ++round) {
        if (!base::TaskStatus::CreateStatusFile(texts[static_cast<size_t>(i)], false)) _exit(2);
        const std::string now = ReadFile(status);
        if (std::find(texts.begin(), texts.end(), now) == texts.end()) ++mixed;
      }
      _exit(mixed == 0 ? 0 : 1);
    }
    copies.push_back(pid);
  }
  for (const pid_t pid : copies) {
    int wait_status = 0;
    REQUIRE_EQ(waitpid(pid, &wait_status, 0), pid);
    CAPTURE(pid);
    EXPECT(WIFEXITED(wait_status));
    EXPECT_EQ(WEXITSTATUS(wait_status), 0);  // 1: a text made of several copies' pieces
  }
  EXPECT(std::find(texts.begin(), texts.end(), ReadFile(status)) != texts.end());
  EXPECT_FALSE(HasStatusTemporary(dir.path()));
}

// --- Kernel version -----------------------------------------------------------------------------

TEST_CASE("Kernel version texts parse into numbers") {
  struct Case {
    const char* text;
    bool ok;
    KernelVersion v;
  };
  const Case cases[] = {
      {"Linux version 5.15.0-91-generic (buildd@lcy02) (gcc 11.4.0) #101-Ubuntu SMP Tue Nov 14",
       true, {5, 15, 0, 101, 0}},
      {"Linux version 4.9-rc1-custom (me@host) #7.3 SMP", true, {4, 9, 0, 7, 3}},
      {"Linux version 6.1.55 (me@host.example) (gcc)", true, {6, 1, 55, -1, -1}},
      {"Linux version 6.1.55-x #DEV20240101 SMP", true, {6, 1, 55, 0, -1}},
      {"Linux version 6.1.55-x #VN4 SMP", true, {6, 1, 55, 0, -1}},
      {"Linux version 6.1.55-x #SMP PREEMPT", false, {}},
      {"Linux version 6-x #1", false, {}},
      {"Linux.version", false, {}},
      {"Linux version 6.-1.2 #1", false, {}},
  };
  for (const Case& c : cases) {
    CAPTURE(c.text);
    KernelVersion v;
    const bool ok = base::internal::ParseKernelVersionString(c.text, &v);
    EXPECT_EQ(ok, c.ok);
    if (!ok) continue;
    EXPECT_EQ(v.major, c.v.major);
    EXPECT_EQ(v.minor, c.v.minor);
    EXPECT_EQ(v.revision, c.v.revision);
    EXPECT_EQ(v.patch, c.v.patch);
    EXPECT_EQ(v.subpatch, c.v.subpatch);
  }
}

TEST_CASE("A kernel version file that does not parse leaves every number at -1") {
  const testing::TempDir dir;
  dir.Write("version", "Linux version 6.1.55-x #SMP PREEMPT\n");
  const base::internal::KernelVersionInfo* info =
      base::internal::ReadAndParseKernelVersionString((dir.path() + "/version").c_str());
  EXPECT_EQ(info->version_string, "Linux version 6.1.55-x #SMP PREEMPT\n");
  for (int n : {info->version.major, info->version.minor, info->version.revision,
                info->version.patch, info->version.subpatch}) {
    EXPECT_EQ(n, -1);
  }
  delete info;
}

TEST_CASE("This machine's kernel version agrees with uname; without the file uname is read") {
  struct utsname u;
  REQUIRE_EQ(uname(&u), 0);
  int major = -1, minor = -1, revision = 0;
  REQUIRE_GE(sscanf(u.release, "%d.%d.%d", &major, &minor, &revision), 2);
  const base::internal::KernelVersionInfo& info = base::internal::GetKernelVersionInfo();
  EXPECT_EQ(info.version.major, major);
  EXPECT_EQ(info.version.minor, minor);
  EXPECT_EQ(info.version.revision, revision);
  EXPECT_NE(info.version_string.find(u.release), std::string::npos);
  EXPECT_EQ(base::internal::GetKernelVersionString().back() != '\n', true);

  const base::internal::KernelVersionInfo* fallback =
      base::internal::ReadAndParseKernelVersionString("/nonexistent/version");
  EXPECT_EQ(fallback->version_string,
            std::string(u.sysname) + " version " + u.release + " " + u.version);
  EXPECT_EQ(fallback->version.major, major);
  EXPECT_EQ(fallback->version.minor, minor);
  delete fallback;
}

TEST_CASE("The leak checker's guard runs its last step once the last guard goes") {
  const int before = HeapLeakCheckerGlobalPrePost::LiveCount();
  {
    HeapLeakCheckerGlobalPrePost a;
    HeapLeakCheckerGlobalPrePost b;
    EXPECT_EQ(HeapLeakCheckerGlobalPrePost::LiveCount(), before + 2);
  }
  EXPECT_EQ(HeapLeakCheckerGlobalPrePost::LiveCount(), before);
  const testing::ChildResult r = testing::RunInChild([] {
    while (HeapLeakCheckerGlobalPrePost::LiveCount() > 0) {
      alignas(HeapLeakCheckerGlobalPrePost) unsigned char storage[8];
      reinterpret_cast<HeapLeakCheckerGlobalPrePost*>(storage)->~HeapLeakCheckerGlobalPrePost();
    }
    alignas(HeapLeakCheckerGlobalPrePost) unsigned char storage[8];
    reinterpret_cast<HeapLeakCheckerGlobalPrePost*>(storage)->~HeapLeakCheckerGlobalPrePost();
  });
  EXPECT(r.Aborted());
  EXPECT_EQ(GetMainThreadPid(), getpid());
}

}  // namespace
