/*
 * Holds the threads of the calling process with ptrace and hands their ids to a callback. A thread
 * cannot trace its own thread group, so the caller clones a lister that shares memory and
 * descriptors but is a process of its own, then waits for it. The lister scans the task directory
 * until a full pass adds nobody, runs the callback, and reports through its exit status and the
 * shared parameter block. The callback must detach the threads, as ResumeAllProcessThreads does,
 * or the call fails with EINVAL.
 */
#include "base/linuxthreads.h"

#include <fcntl.h>
#include <linux/sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/ptrace.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>

#include "base/internal/kernel_call.h"

// The new task of VornelKernelClone: fn and arg wait on its stack, fn's result is its exit status.
__asm__(R"(
  .text
  .globl VornelKernelClone
  .hidden VornelKernelClone
  .type VornelKernelClone, @function
VornelKernelClone:
  .cfi_startproc
  andq $-16, %rsi
  subq $16, %rsi
  movq %rdi, 0(%rsi)
  movq %rcx, 8(%rsi)
  movq %rdx, %rdi
  xorl %edx, %edx
  xorl %r10d, %r10d
  xorl %r8d, %r8d
  movl $56, %eax
  syscall
  testq %rax, %rax
  jnz 1f
  .cfi_undefined rip
  xorl %ebp, %ebp
  popq %rax
  popq %rdi
  call *%rax
  movl %eax, %edi
  movl $60, %eax
  syscall
  hlt
1:
  ret
  .cfi_endproc
  .size VornelKernelClone, .-VornelKernelClone
)");

namespace {

using base::internal::ForgetStackMarks;
using base::internal::KernelCall;
using base::internal::KernelFailed;

constexpr size_t kAltStackBytes = 6144;
constexpr size_t kListerStackBytes = 64 * 1024;
// Leaves room below local_clone's frame for the calls the caller still makes, such as Wait4, while
// the lister runs lower on the same stack.
constexpr size_t kStackGapBytes = 4096;
constexpr size_t kDirentBufferBytes = 3920;
constexpr int kTableSlack = 100;
constexpr uint64_t kMurmurMultiplier = 0xc6a4a7935bd1e995ULL;
constexpr long kProbeWord = 0x5eed1e55c0ffee11L;

// Lister exit statuses, turned into errno values by the caller.
constexpr int kExitSetupFailed = 1;
constexpr int kExitFault = 2;
constexpr int kExitNoMainThread = 3;
constexpr int kExitTableMismatch = 4;

constexpr int kFatalSignals[] = {SIGABRT, SIGILL, SIGFPE, SIGSEGV, SIGBUS, SIGXCPU};

// Lives on the caller's stack, reached by the lister through shared memory. The caller reads
// result and err only after the lister has exited with 0, so they need no lock.
struct ListerParams {
  int result;
  int err;
  char* altstack_mem;
  char* stack_base;
  ListAllProcessThreadsCallBack callback;
  void* parameter;
  std::atomic<int> lister_pid;
  va_list ap;
};

// State of the running lister, where its signal handler can reach it.
int sig_marker = -1;
int sig_proc = -1;
pid_t* sig_pids = nullptr;
int sig_pid_size = 0;

std::atomic<bool> listing_in_progress{false};
// The table size the last listing reached; later listings start no smaller.
int last_table_size = 0;
int link_count_override = -1;
int table_size_seen = 0;

long PageSize() { return 4096; }

size_t RoundUpToPage(size_t n) {
  const size_t page = static_cast<size_t>(PageSize());
  return (n + page - 1) / page * page;
}

void* MapAnonymous(size_t bytes) {
  long r = KernelCall(SYS_mmap, nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS,
                      -1, 0);
  return KernelFailed(r) ? nullptr : reinterpret_cast<void*>(r);
}

void Unmap(void* p, size_t bytes) { KernelCall(SYS_munmap, p, bytes); }

// Writes n in decimal with a terminating NUL; returns the position of the NUL.
char* local_itoa(char* buf, int n) {
  char* p = buf;
  unsigned int u = static_cast<unsigned int>(n);
  if (n < 0) {
    *p++ = '-';
    // Negating in unsigned arithmetic keeps INT_MIN defined: -2147483648 becomes 2147483648, which
    // no int can hold.
    u = 0u - u;
  }
  char digits[12];
  int len = 0;
  do {
    digits[len++] = static_cast<char>('0' + u % 10);
    u /= 10;
  } while (u != 0);
  while (len > 0) *p++ = digits[--len];
  *p = '\0';
  return p;
}

// "/proc/<a><middle><b>" into buf; `b` < 0 leaves the number out.
void ProcPath(char* buf, const char* a, const char* middle, int b) {
  // With "1234", "/fd/" and 7 the result is "/proc/1234/fd/7"; ten-digit numbers need 31 bytes
  // with the NUL, within the callers' 64.
  char* p = buf;
  for (const char* s = "/proc/"; *s;) *p++ = *s++;
  for (; *a;) *p++ = *a++;
  for (; *middle;) *p++ = *middle++;
  if (b >= 0) {
    p = local_itoa(p, b);
  }
  *p = '\0';
}

void DetachAll() {
  if (sig_pids == nullptr) return;
  for (int i = 0; i < sig_pid_size; ++i) {
    if (sig_pids[i] != 0) KernelCall(SYS_ptrace, PTRACE_DETACH, sig_pids[i], 0, 0);
  }
}

// Ends the lister on a fatal signal after letting go of what it holds. SIGABRT kills the held
// threads and is reported to the caller's user as ECHILD; the other signals detach them and are
// reported as EFAULT.
void SignalHandler(int signum, siginfo_t*, void*) {
  if (sig_pids != nullptr) {
    if (signum == SIGABRT) {
      KernelCall(SYS_sched_yield);
      for (int i = 0; i < sig_pid_size; ++i) {
        if (sig_pids[i] != 0) KernelCall(SYS_ptrace, PTRACE_KILL, sig_pids[i], 0, 0);
      }
    } else {
      DetachAll();
    }
    sig_pids = nullptr;
  }
  // The descriptor table is shared with the process, so the lister's exit would not close these.
  if (sig_marker >= 0) KernelCall(SYS_close, sig_marker);
  sig_marker = -1;
  if (sig_proc >= 0) KernelCall(SYS_close, sig_proc);
  sig_proc = -1;
  KernelCall(SYS_exit, signum == SIGABRT ? kExitSetupFailed : kExitFault);
}

extern "C" void VornelListerSignalReturn();
__asm__(R"(
  .text
  .hidden VornelListerSignalReturn
  .type VornelListerSignalReturn, @function
VornelListerSignalReturn:
  movl $15, %eax
  syscall
  hlt
  .size VornelListerSignalReturn, .-VornelListerSignalReturn
)");

struct KernelSigaction {
  void (*handler)(int, siginfo_t*, void*);
  unsigned long flags;
  void (*restorer)();
  uint64_t mask;
};
constexpr unsigned long kSaRestorer = 0x04000000;

uint64_t SignalBit(int sig) { return uint64_t{1} << (sig - 1); }

uint64_t HashThreadId(pid_t tid) {
  uint64_t h = static_cast<uint64_t>(static_cast<uint32_t>(tid)) * kMurmurMultiplier;
  h ^= h >> 47;
  return h * kMurmurMultiplier;
}

enum class InsertResult { kInserted, kPresent, kFull };

// Linear probing over the whole table, with 0 marking a free slot: with 112 slots and a start of
// 110 it tries 110, 111, 0, 1 and so on. slot is written only for kInserted.
InsertResult InsertThreadId(pid_t tid, int* slot) {
  const uint64_t start = HashThreadId(tid) % static_cast<uint64_t>(sig_pid_size);
  for (int i = 0; i < sig_pid_size; ++i) {
    const int s =
        static_cast<int>((start + static_cast<uint64_t>(i)) % static_cast<uint64_t>(sig_pid_size));
    if (sig_pids[s] == tid) return InsertResult::kPresent;
    if (sig_pids[s] == 0) {
      sig_pids[s] = tid;
      *slot = s;
      return InsertResult::kInserted;
    }
  }
  return InsertResult::kFull;
}

bool StatPath(const char* path, struct stat* st) {
  return !KernelFailed(KernelCall(SYS_newfstatat, AT_FDCWD, path, st, 0));
}

// __WALL is needed because the lister is cloned without SIGCHLD as its exit signal, and the traced
// threads have no such signal either; a plain wait would pass over them.
long Wait4(pid_t pid, int* status) {
  long r;
  do {
    r = KernelCall(SYS_wait4, pid, status, __WALL, nullptr);
  } while (r == -EINTR);
  return r;
}

// Attaches `tid` and waits for its stop; false (and detached) when it cannot be held.
bool AttachThread(pid_t tid) {
  if (KernelFailed(KernelCall(SYS_ptrace, PTRACE_ATTACH, tid, 0, 0))) return false;
  for (;;) {
    int status = 0;
    if (KernelFailed(Wait4(tid, &status)) || !WIFSTOPPED(status)) {
      KernelCall(SYS_ptrace, PTRACE_DETACH, tid, 0, 0);
      return false;
    }
    if (WSTOPSIG(status) == SIGSTOP) break;
    // A signal that arrived before the attach's SIGSTOP is passed on to the thread, not swallowed,
    // and the wait goes on.
    KernelCall(SYS_ptrace, PTRACE_CONT, tid, 0, WSTOPSIG(status));
  }
  // The thread must share our memory: a word on our stack reads back through it before and
  // after we change it.
  volatile long probe = kProbeWord;
  long seen = 0;
  bool shares = !KernelFailed(KernelCall(SYS_ptrace, PTRACE_PEEKDATA, tid,
                                         const_cast<long*>(&probe), &seen)) &&
                seen == probe;
  if (shares) {
    // A separate copy of this memory could still match the first value, but not one written just
    // now.
    probe = ~kProbeWord;
    shares = !KernelFailed(
                 KernelCall(SYS_ptrace, PTRACE_PEEKDATA, tid, const_cast<long*>(&probe), &seen)) &&
             seen == probe;
  }
  if (!shares) {
    KernelCall(SYS_ptrace, PTRACE_DETACH, tid, 0, 0);
    return false;
  }
  return true;
}

// The clone sets up no thread-local storage, so the lister, errno included, uses that of the
// calling thread, which is blocked in Wait4 meanwhile. The return value becomes the exit status.
int ListerThread(void* arg) {
  auto* args = static_cast<ListerParams*>(arg);
  const pid_t self = static_cast<pid_t>(KernelCall(SYS_gettid));
  const pid_t ppid = static_cast<pid_t>(KernelCall(SYS_getppid));
  char ppid_text[16];
  local_itoa(ppid_text, ppid);

  // The socket's inode is a marker: a task that shows the same inode and device under this
  // descriptor number shares the descriptor table, and so belongs to the process.
  long fd = KernelCall(SYS_socket, AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (KernelFailed(fd)) return kExitSetupFailed;
  sig_marker = static_cast<int>(fd);
  char path[64];
  struct stat marker_st;
  ProcPath(path, ppid_text, "/fd/", sig_marker);
  if (!StatPath(path, &marker_st)) return kExitSetupFailed;

  stack_t ss{};
  ss.ss_sp = args->altstack_mem;
  ss.ss_size = kAltStackBytes;
  KernelCall(SYS_sigaltstack, &ss, nullptr);
  // The clone has no CLONE_SIGHAND, so these handlers change the lister's own copy and the
  // process's handlers stay as they are.
  for (int sig : kFatalSignals) {
    KernelSigaction act{};
    act.handler = SignalHandler;
    act.flags = SA_SIGINFO | SA_ONSTACK | SA_RESETHAND | kSaRestorer;
    act.restorer = VornelListerSignalReturn;
    act.mask = ~uint64_t{0};
    KernelCall(SYS_rt_sigaction, sig, &act, nullptr, sizeof(act.mask));
  }
  // A write past the file-size limit (a core under `ulimit -f`) fails with EFBIG, which the
  // callback reports as such, instead of ending the lister as a fault.
  KernelSigaction ignore{};
  ignore.handler =
      reinterpret_cast<void (*)(int, siginfo_t*, void*)>(reinterpret_cast<uintptr_t>(SIG_IGN));
  KernelCall(SYS_rt_sigaction, SIGXFSZ, &ignore, nullptr, sizeof(ignore.mask));

  bool main_found = false;
  int num_threads = 0;
  pid_t* table = nullptr;
  size_t table_bytes = 0;
  for (;;) {  // once per table size
    ProcPath(path, ppid_text, "/task/", -1);
    long dir;
    do {
      dir = KernelCall(SYS_openat, AT_FDCWD, path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    } while (dir == -EINTR);
    if (KernelFailed(dir)) return kExitSetupFailed;
    sig_proc = static_cast<int>(dir);
    struct stat dir_st;
    if (KernelFailed(KernelCall(SYS_fstat, sig_proc, &dir_st))) return kExitSetupFailed;
    const int links =
        link_count_override >= 0 ? link_count_override : static_cast<int>(dir_st.st_nlink);
    if (links + kTableSlack > last_table_size) last_table_size = links + kTableSlack;
    table_bytes = RoundUpToPage(sizeof(pid_t) * static_cast<size_t>(last_table_size));
    table = static_cast<pid_t*>(MapAnonymous(table_bytes));
    if (table == nullptr) return kExitSetupFailed;
    sig_pid_size = last_table_size;
    sig_pids = table;
    table_size_seen = sig_pid_size;
    main_found = false;
    num_threads = 0;

    bool overflow = false;
    // A thread not yet held can start others behind the scan, so passes repeat until one adds
    // nobody. A failed attach does not count as added; otherwise a thread that cannot be held
    // would keep the loop going.
    for (bool added = true; added && !overflow;) {
      added = false;
      KernelCall(SYS_lseek, sig_proc, 0, SEEK_SET);
      alignas(8) char buf[kDirentBufferBytes];
      for (;;) {
        long n = KernelCall(SYS_getdents64, sig_proc, buf, sizeof(buf));
        if (n == -EINTR) continue;
        if (n <= 0) break;
        for (long off = 0; off < n && !overflow;) {
          struct Dirent64 {
            uint64_t d_ino;
            int64_t d_off;
            unsigned short d_reclen;
            unsigned char d_type;
            char d_name[1];
          };
          const auto* d = reinterpret_cast<const Dirent64*>(buf + off);
          off += d->d_reclen;
          const char* name = d->d_name;
          if (*name == '.') ++name;
          if (d->d_ino == 0 || *name < '0' || *name > '9') continue;
          pid_t tid = 0;
          for (const char* s = name; *s >= '0' && *s <= '9'; ++s) tid = tid * 10 + (*s - '0');
          if (tid == 0 || tid == self) continue;
          char fd_path[64];
          ProcPath(fd_path, name, "/fd/", sig_marker);
          struct stat st;
          if (!StatPath(fd_path, &st) || st.st_ino != marker_st.st_ino ||
              st.st_dev != marker_st.st_dev) {
            continue;
          }
          int slot = 0;
          const InsertResult inserted = InsertThreadId(tid, &slot);
          if (inserted == InsertResult::kPresent) continue;
          if (inserted == InsertResult::kFull) {
            overflow = true;
            break;
          }
          // No attach may come before the caller has named the lister as its tracer, or Yama could
          // refuse it; the caller publishes the pid only after that call.
          while (args->lister_pid.load(std::memory_order_acquire) == 0) {
            struct timespec ts = {0, 10000};
            KernelCall(SYS_nanosleep, &ts, nullptr);
          }
          if (!AttachThread(tid)) {
            // Nothing was inserted since this slot was filled, so emptying it cannot cut another
            // id's probe chain. The thread is tried again if there is another pass.
            sig_pids[slot] = 0;
            continue;
          }
          if (tid == ppid) main_found = true;
          ++num_threads;
          added = true;
        }
        if (overflow) break;
      }
    }
    if (!overflow) break;
    DetachAll();
    // Cleared before the unmapping, so that the signal handler does not walk a table that is gone.
    sig_pids = nullptr;
    Unmap(table, table_bytes);
    KernelCall(SYS_close, sig_proc);
    sig_proc = -1;
    // From 100 slots the next sizes are 100 + 20 + 100 = 220 and 220 + 32 + 100 = 352. The scan
    // starts afresh because an id's slot depends on the table size.
    last_table_size += (last_table_size + kTableSlack) / 10 + kTableSlack;
  }

  KernelCall(SYS_close, sig_proc);
  sig_proc = -1;
  int count = 0;
  for (int i = 0; i < sig_pid_size; ++i) {
    if (sig_pids[i] != 0) sig_pids[count++] = sig_pids[i];
  }
  // Moving ids down leaves old copies behind: {0, 41, 0, 42} becomes {41, 42, 0, 42}. Zeroing from
  // count on keeps DetachAll from meeting 42 twice.
  for (int i = count; i < sig_pid_size; ++i) sig_pids[i] = 0;
  if (count != num_threads) {
    DetachAll();
    return kExitTableMismatch;
  }
  KernelCall(SYS_close, sig_marker);
  sig_marker = -1;
  if (!main_found) {
    DetachAll();
    return kExitNoMainThread;
  }

  errno = 0;
  // The threads are stopped wherever they happened to be, perhaps inside malloc, so a callback
  // that waits for a lock one of them holds would hang.
  args->result = args->callback(args->parameter, count, sig_pids, args->ap);
  args->err = errno;

  // Threads the callback left attached are detached here; that is the caller's error.
  for (int i = count - 1; i >= 0; --i) {
    // Detaching succeeds only for a thread still held, so a single success proves that the
    // callback did not resume it.
    if (!KernelFailed(KernelCall(SYS_ptrace, PTRACE_DETACH, sig_pids[i], 0, 0))) {
      args->result = -1;
      args->err = EINVAL;
    }
  }
  sig_pids = nullptr;
  Unmap(table, table_bytes);
  return 0;
}

// Touches `kListerStackBytes` of stack below the caller's frame, so that the lister finds it
// mapped.
__attribute__((noinline)) void DirtyStack() {
  char buf[kListerStackBytes];
  memset(buf, 0, sizeof(buf));
  KernelCall(SYS_read, -1, buf, sizeof(buf));
}

// The stack grows down, so a mapped one is entered at its upper end; without one the lister starts
// 4096 bytes below this frame. The flags carry no exit signal, so its end raises no SIGCHLD.
__attribute__((noinline)) long local_clone(ListerParams* args) {
  char* top = args->stack_base != nullptr
                  ? args->stack_base + kListerStackBytes
                  : static_cast<char*>(__builtin_frame_address(0)) - kStackGapBytes;
  return base::internal::VornelKernelClone(
      ListerThread, top, CLONE_VM | CLONE_FS | CLONE_FILES | CLONE_UNTRACED, args);
}

int ListAllProcessThreadsInternalUsingAltStack(bool conserve_stack, void* parameter,
                                               ListAllProcessThreadsCallBack callback, va_list ap) {
  // A second caller does not wait but gets EBUSY at once. The winner has sole use of the table,
  // the descriptors and last_table_size until the flag is cleared.
  if (listing_in_progress.exchange(true, std::memory_order_acquire)) {
    errno = EBUSY;
    return -1;
  }
  const size_t altstack_bytes = RoundUpToPage(kAltStackBytes);
  char fallback_altstack[kAltStackBytes];
  auto* altstack = static_cast<char*>(MapAnonymous(altstack_bytes));
  const bool altstack_mapped = altstack != nullptr;
  if (!altstack_mapped) altstack = fallback_altstack;
  memset(altstack, 0, kAltStackBytes);

  uint64_t blocked = ~uint64_t{0};
  for (int sig : kFatalSignals) blocked &= ~SignalBit(sig);
  uint64_t old_mask = 0;
  // The lister inherits this mask. The caller needs it too while the lister runs on its stack,
  // since a handler run by the caller would overwrite the lister's frames.
  long r = KernelCall(SYS_rt_sigprocmask, SIG_BLOCK, &blocked, &old_mask, sizeof(blocked));
  if (KernelFailed(r)) {
    if (altstack_mapped) Unmap(altstack, altstack_bytes);
    listing_in_progress.store(false, std::memory_order_release);
    errno = static_cast<int>(-r);
    return -1;
  }

  ListerParams args;
  args.result = -1;
  args.err = 0;
  args.altstack_mem = altstack;
  args.stack_base = nullptr;
  args.callback = callback;
  args.parameter = parameter;
  args.lister_pid.store(0, std::memory_order_relaxed);
  va_copy(args.ap, ap);
  if (conserve_stack) {
    args.stack_base = static_cast<char*>(MapAnonymous(RoundUpToPage(kListerStackBytes)));
  }
  if (args.stack_base == nullptr) DirtyStack();

  bool mask_restored = false;
  int result = -1;
  int err = 0;
  const long pid = local_clone(&args);
  if (KernelFailed(pid)) {
    err = static_cast<int>(-pid);
  } else {
    // Without Yama there is no tracer restriction and the call fails with EINVAL: harmless.
    KernelCall(SYS_prctl, PR_SET_PTRACER, pid, 0, 0, 0);
    args.lister_pid.store(static_cast<int>(pid), std::memory_order_release);
    if (args.stack_base != nullptr) {
      // The lister has a stack of its own and took its copy of the mask at the clone, so the
      // caller can take signals again.
      KernelCall(SYS_rt_sigprocmask, SIG_SETMASK, &old_mask, nullptr, sizeof(old_mask));
      mask_restored = true;
    }
    int status = 0;
    long w = Wait4(static_cast<pid_t>(pid), &status);
    if (KernelFailed(w)) {
      err = static_cast<int>(-w);
    } else if (WIFEXITED(status)) {
      switch (WEXITSTATUS(status)) {
        case 0:
          result = args.result;
          err = args.err;
          break;
        case kExitNoMainThread:
          err = EPERM;
          break;
        case kExitFault:
          err = EFAULT;
          break;
        default:
          err = ECHILD;
          break;
      }
    } else {
      err = EFAULT;
    }
  }
  if (args.stack_base != nullptr) {
    ForgetStackMarks(args.stack_base, kListerStackBytes);
    Unmap(args.stack_base, RoundUpToPage(kListerStackBytes));
  } else {
    ForgetStackMarks(static_cast<char*>(__builtin_frame_address(0)) - 2 * kListerStackBytes,
                     2 * kListerStackBytes);
  }
  va_end(args.ap);
  if (!mask_restored) {
    KernelCall(SYS_rt_sigprocmask, SIG_SETMASK, &old_mask, nullptr, sizeof(old_mask));
  }
  ForgetStackMarks(altstack, kAltStackBytes);
  if (altstack_mapped) Unmap(altstack, altstack_bytes);
  KernelCall(SYS_prctl, PR_SET_PTRACER, 0, 0, 0, 0);
  listing_in_progress.store(false, std::memory_order_release);
  errno = err;
  return result;
}

}  // namespace

extern "C" {

// Puts the lister on the caller's own stack, so at least 4096 + 65536 = 69632 bytes must be free
// below this call.
int ListAllProcessThreads(void* parameter, ListAllProcessThreadsCallBack callback, ...) {
  va_list ap;
  va_start(ap, callback);
  const int result = ListAllProcessThreadsInternalUsingAltStack(false, parameter, callback, ap);
  const int err = errno;
  va_end(ap);
  errno = err;
  return result;
}

int ListAllProcessThreadsConserveStack(void* parameter, ListAllProcessThreadsCallBack callback,
                                       ...) {
  va_list ap;
  va_start(ap, callback);
  const int result = ListAllProcessThreadsInternalUsingAltStack(true, parameter, callback, ap);
  const int err = errno;
  va_end(ap);
  errno = err;
  return result;
}

// Works only from within the callback, since ptrace takes requests only from the task that
// attached. Returns 1 when at least one thread was still held, 0 otherwise, as on a second call.
int ResumeAllProcessThreads(int num_threads, pid_t* thread_pids) {
  int detached_any = 0;
  for (int i = num_threads - 1; i >= 0; --i) {
    if (!KernelFailed(KernelCall(SYS_ptrace, PTRACE_DETACH, thread_pids[i], 0, 0))) {
      detached_any = 1;
    }
  }
  return detached_any;
}

}  // extern "C"

namespace base {
namespace linuxthreads_internal {

// A count of -1 goes back to the real link count. A small one forces the overflow path: 0 gives
// 100 slots, which 150 threads exceed, so the table grows to 220.
void ResetTableSizeForTesting(int link_count) {
  link_count_override = link_count;
  last_table_size = 0;
}

int TableSizeForTesting() { return table_size_seen; }

}  // namespace linuxthreads_internal
}  // namespace base
