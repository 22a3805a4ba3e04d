// The kernel-trace markers of request contexts, observed in a forked child whose getppid and
// getpid calls are trapped by a seccomp filter: the trap handler records each call's argument.
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <signal.h>
#include <stddef.h>
#include <stdio.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <ucontext.h>
#include <unistd.h>

#include <string>

#include "testing/child_process.h"
#include "testing/test.h"
#include "thread/context.h"

namespace {

// One marker takes two entries, a getppid and a getpid, so 16 entries hold eight markers. Calls
// past that are dropped, which keeps the handler inside the array.
constexpr int kMaxCalls = 16;
long calls[kMaxCalls][2];  // system call number, first argument
int call_count = 0;

// Runs in place of a trapped call. The call's number comes from the signal info and its first
// argument from RDI, where the x86-64 system call convention passes it.
void OnTrap(int, siginfo_t* info, void* uc) {
  if (call_count < kMaxCalls) {
    calls[call_count][0] = info->si_syscall;
    calls[call_count][1] = static_cast<long>(
        static_cast<ucontext_t*>(uc)->uc_mcontext.gregs[REG_RDI]);
    ++call_count;
  }
}

// From here on getppid and getpid trap instead of running.
void TrapMarkers() {
  struct sigaction sa = {};
  sa.sa_sigaction = OnTrap;
  sa.sa_flags = SA_SIGINFO;
  // The handler has to be in place before the filter is loaded, because an unhandled SIGSYS ends
  // the process.
  sigaction(SIGSYS, &sa, nullptr);
  // Jump offsets count from the next instruction. A getppid at index 1 skips two and a getpid at
  // index 2 skips one, so both land on the trap at index 4; other numbers fall through to the
  // allow at index 3.
  sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_getppid, 2, 0),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_getpid, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_TRAP),
  };
  sock_fprog prog = {static_cast<unsigned short>(sizeof filter / sizeof filter[0]), filter};
  // Without no-new-privileges the kernel refuses a filter from an unprivileged process. A loaded
  // filter cannot be removed, so this belongs in a child.
  if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
      prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &prog) != 0) {
    _exit(3);
  }
}

// "marker/rpc-low-16" items, one per marker.
std::string Recorded() {
  std::string out;
  for (int i = 0; i + 1 < call_count; i += 2) {
    // The two calls of a marker must be adjacent and in this order; anything else spoils the whole
    // result instead of being skipped.
    if (calls[i][0] != SYS_getppid || calls[i + 1][0] != SYS_getpid) return "unpaired";
    out += std::to_string(calls[i][1]) + "/" + std::to_string(calls[i + 1][1]) + " ";
  }
  return out;
}

TEST_CASE("Kernel-trace markers: only with annotations on, only for the current context (child)") {
  struct Case {
    const char* name;
    bool annotations;
    void (*body)();
    // The second number is the id's low 16 bits: 0x12345 leaves 0x2345, which is 9029.
    const char* expected;
  } cases[] = {
      {"new RPC id on the current context", true,
       [] { base::CurrentContext()->SetRpcId(0x12345); }, "5552/9029 "},
      {"annotations off", false, [] { base::CurrentContext()->SetRpcId(0x12345); }, ""},
      {"same RPC id", true, [] { base::CurrentContext()->SetRpcId(0); }, ""},
      {"a context that is not current", true,
       [] {
         base::Context other;
         other.SetRpcId(7);
       },
       ""},
      {"swap into the current context", true,
       [] {
         base::Context other;
         // Written straight to the field, so the one marker expected comes from the swap; 0x10002
         // leaves 2.
         other.rpc_id = 0x10002;
         base::SwapCurrentContext(&other);
       },
       "5554/2 "},
      {"reset of the current context", true,
       [] {
         base::CurrentContext()->rpc_id = 5;
         base::CurrentContext()->Reset();
       },
       "5554/5 "},
  };
  for (const Case& c : cases) {
    CAPTURE(c.name);
    testing::ChildResult r = testing::RunInChild([&] {
      core::SetFlag(&FLAGS_rpc_add_ktrace_annotations, c.annotations);
      // Creates the thread's context before the trap is set, so calls made during its creation are
      // not recorded.
      base::CurrentContext();
      TrapMarkers();
      c.body();
      const std::string got = Recorded();
      fprintf(stderr, "markers=[%s]\n", got.c_str());
      fflush(stderr);
      _exit(0);
    });
    EXPECT(r.exited);
    // The closing bracket makes an empty expectation strict: "markers=[]" matches only if nothing
    // was recorded.
    EXPECT_NE(r.output.find(std::string("markers=[") + c.expected + "]"), std::string::npos);
  }
}

}  // namespace
