#include "thread/stack_dump.h"

#include <errno.h>
#include <stdarg.h>
#include <pthread.h>
#include <semaphore.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/syscall.h>
#include <time.h>
#include <ucontext.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <string_view>

#include "base/failure_signal_handler.h"
#include "base/internal/startup_hooks.h"
#include "base/signal_handler_install.h"
#include "base/stack_trace_dump.h"
#include "pcmalloc/malloc_extension.h"
#include "core/base/internal/raw_logging.h"
#include "core/base/internal/spinlock.h"
#include "core/base/internal/thread_identity.h"
#include "core/debugging/internal/cfi_unwinder.h"
#include "core/debugging/internal/symbolize.h"
#include "core/debugging/stacktrace.h"
#include "core/log/log.h"
#include "core/strings/numbers.h"
#include "core/synchronization/internal/per_thread_sem.h"
#include "core/synchronization/mutex.h"
#include "thread/context.h"
#include "thread/internal/watchers.h"
#include "thread/thread.h"
#include "thread/watchdog.h"

CORE_FLAG(int32_t, exit_timeout_seconds, thread::internal::DefaultExitTimeoutSeconds(),
          "Send a `SIGABRT` to the main thread if `exit()` takes longer than this duration in "
          "seconds.");
CORE_FLAG(bool, watch_pthread_manager, true, "Run exit() deadlock watcher thread");
CORE_FLAG(bool, watch_thread_liveness, true,
          "Enable watchdogs; this flag may be renamed in the future to more accurately describe "
          "what it does, the current name was kept for historical reasons (when it controlled "
          "both watchdogs and the thread liveness watcher, which has been deleted).");

namespace {

constexpr int kRunInThreadSignal = 30;  // SIGPWR
// The value our requests carry (queued with SI_QUEUE from this process), so that the handler knows
// one that arrives after its requester gave up from a SIGPWR of the program's own.
constexpr int kRequestMark = 0x52554e54;

// Sends a request to thread `tid` of this process; false when it cannot be sent.
bool SendRequest(pid_t tid) {
  siginfo_t info;
  memset(&info, 0, sizeof info);
  info.si_signo = kRunInThreadSignal;
  info.si_code = SI_QUEUE;
  info.si_pid = getpid();
  info.si_uid = getuid();
  info.si_value.sival_int = kRequestMark;
  return syscall(SYS_rt_tgsigqueueinfo, getpid(), tid, kRunInThreadSignal, &info) == 0;
}

// True for a signal sent by SendRequest.
bool IsRequest(const siginfo_t* info) {
  return info != nullptr && info->si_code == SI_QUEUE && info->si_pid == getpid() &&
         info->si_value.sival_int == kRequestMark;
}

class RunInThread {
 public:
  using Fn = void (*)(void* arg, const void* ucontext, LiveThread* t);

  static RunInThread* Instance();

  // The request mutex is held by the caller. True when `fn` ran in `target`.
  bool RunLocked(LiveThread* target, Fn fn, void* arg, int timeout_ms);
  // The same for a thread of the process that has no LiveThread, by its kernel id; `fn` gets a
  // null LiveThread.
  bool RunLockedOnTask(pid_t tid, Fn fn, void* arg, int timeout_ms);

  bool installed() const { return installed_; }

  core::Mutex mu;  // one request at a time

 private:
  friend void InitInstance();
  static void SignalHandler(int, siginfo_t*, void* ucontext);

  sem_t sem_;
  Fn fn_ = nullptr;
  void* arg_ = nullptr;
  LiveThread* target_ = nullptr;
  pid_t target_tid_ = 0;  // instead of target_, for a thread without a LiveThread
  core::base_internal::SpinLock lock_;
  bool done_ = false;
  bool installed_ = false;
};

std::atomic<RunInThread*> instance{nullptr};
pthread_once_t instance_once = PTHREAD_ONCE_INIT;

void InitInstance() {
  auto* r = new RunInThread;
  if (sem_init(&r->sem_, 0, 0) != 0) {
    RAW_LOG(FATAL, "Check %s failed: %s", "0 == thread::internal::OsSemaphoreInit(&sem_)",
            strerror(errno));
  }
  struct sigaction sa;
  memset(&sa, 0, sizeof sa);
  sa.sa_sigaction = &RunInThread::SignalHandler;
  sa.sa_flags = SA_SIGINFO | SA_RESTART;
  sigfillset(&sa.sa_mask);
  for (int s : {SIGSEGV, SIGILL, SIGFPE, SIGABRT, SIGBUS, SIGTERM, SIGPROF, SIGTRAP}) {
    sigdelset(&sa.sa_mask, s);
  }
  struct sigaction replaced;
  memset(&replaced, 0, sizeof replaced);
  if (ShouldInstallDefaultSignalHandler("stackdump", kRunInThreadSignal) &&
      sigaction(kRunInThreadSignal, &sa, &replaced) == 0) {
    r->installed_ = true;
    // A handler installed for the signal later (the program's own) is chained to, not installed.
    base::internal::KeepSignal(kRunInThreadSignal, replaced);
  }
  instance.store(r, std::memory_order_release);
}

RunInThread* RunInThread::Instance() {
  pthread_once(&instance_once, InitInstance);
  return instance.load(std::memory_order_acquire);
}

// Hands a signal that was no request of ours to the handler installed for it after ours (the
// program's own), which runs with our handler's mask. Its default action, or "ignore", is nothing:
// the signal is ours.
void ChainToKeptAction(int sig, siginfo_t* info, void* ucontext) {
  const struct sigaction* kept = base::internal::KeptSignalAction(sig);
  if (kept == nullptr || kept->sa_handler == SIG_DFL || kept->sa_handler == SIG_IGN) return;
  if ((kept->sa_flags & SA_SIGINFO) != 0) {
    kept->sa_sigaction(sig, info, ucontext);
  } else {
    kept->sa_handler(sig);
  }
}

void RunInThread::SignalHandler(int sig, siginfo_t* info, void* ucontext) {
  const int saved_errno = errno;
  LiveThread* self = LiveThread_Current();
  RunInThread* r = instance.load(std::memory_order_acquire);
  bool requested = false;
  if (r != nullptr) {
    r->lock_.Lock();
    if (r->fn_ != nullptr && r->target_tid_ != 0) {
      if (r->target_tid_ == static_cast<pid_t>(syscall(SYS_gettid))) {
        r->fn_(r->arg_, ucontext, nullptr);
        r->done_ = true;
        requested = true;
      }
    } else if (self != nullptr && r->fn_ != nullptr && r->target_ == self) {
      r->fn_(r->arg_, ucontext, self);
      r->done_ = true;
      requested = true;
    }
    r->lock_.Unlock();
    // A stray wake-up is harmless: the requester looks at done_ after every one.
    sem_post(&r->sem_);
  }
  errno = saved_errno;
  // A request that arrives after its requester timed out (a thread that blocked the signal, or was
  // not scheduled in time) is dropped, not taken for the program's own signal.
  if (!requested && !IsRequest(info)) {
    ChainToKeptAction(sig, info, ucontext);
    errno = saved_errno;
  }
}

// The wall-clock time timeout_ms from now, as sem_timedwait takes it.
timespec RealtimeDeadlineAfter(int timeout_ms) {
  timespec deadline;
  clock_gettime(CLOCK_REALTIME, &deadline);
  deadline.tv_sec += timeout_ms / 1000;
  deadline.tv_nsec += static_cast<long>(timeout_ms % 1000) * 1000000;
  if (deadline.tv_nsec >= 1000000000) {
    deadline.tv_sec += 1;
    deadline.tv_nsec -= 1000000000;
  }
  return deadline;
}

bool RunInThread::RunLockedOnTask(pid_t tid, Fn fn, void* arg, int timeout_ms) {
  if (!installed_) return false;
  lock_.Lock();
  fn_ = fn;
  arg_ = arg;
  target_ = nullptr;
  target_tid_ = tid;
  done_ = false;
  lock_.Unlock();
  if (SendRequest(tid)) {
    const timespec deadline = RealtimeDeadlineAfter(timeout_ms);
    for (;;) {
      lock_.Lock();
      const bool done = done_;
      lock_.Unlock();
      if (done) break;
      if (sem_timedwait(&sem_, &deadline) != 0 && errno == ETIMEDOUT) break;
    }
  }
  lock_.Lock();
  const bool done = done_;
  fn_ = nullptr;
  target_tid_ = 0;
  lock_.Unlock();
  return done;
}

bool RunInThread::RunLocked(LiveThread* target, Fn fn, void* arg, int timeout_ms) {
  if (!installed_) return false;
  lock_.Lock();
  fn_ = fn;
  arg_ = arg;
  target_ = target;
  target_tid_ = 0;
  done_ = false;
  lock_.Unlock();
  const pthread_t handle = LiveThread_Pthread_TID(target);
  // Sent to the kernel's thread id, which carries the request's mark (a thread whose id is not
  // known yet gets the plain signal).
  const pid_t tid = LiveThread_OS_TID(target);
  const bool sent = pthread_kill(handle, 0) == 0 &&
                    (tid > 0 ? SendRequest(tid) : pthread_kill(handle, kRunInThreadSignal) == 0);
  if (sent && pthread_kill(handle, 0) == 0) {
    for (;;) {
      lock_.Lock();
      const bool done = done_;
      lock_.Unlock();
      if (done) break;
      const timespec deadline = RealtimeDeadlineAfter(timeout_ms);
      if (sem_timedwait(&sem_, &deadline) != 0 && errno == ETIMEDOUT) break;
      if (pthread_kill(handle, 0) != 0) break;
    }
  }
  lock_.Lock();
  const bool done = done_;
  fn_ = nullptr;
  lock_.Unlock();
  return done;
}

void CopyText(char* dst, size_t size, std::string_view src) {
  const size_t n = std::min(size - 1, src.size());
  if (n > 0) memcpy(dst, src.data(), n);
  dst[n] = '\0';
}

// The calling thread's status and fiber name beside its trace.
void FillThreadInfo(StackTrace* trace) {
  const char* status = base::CurrentThreadStatus();
  CopyText(trace->status, sizeof trace->status, status == nullptr ? "" : status);
  CopyText(trace->fiber_name, sizeof trace->fiber_name, thread::CurrentFiberName());
  // No request-tags library is linked in: there is no root information.
  memset(trace->root_info, 0, sizeof trace->root_info);
}

}  // namespace

ThreadStackWriter::~ThreadStackWriter() = default;

void LogWarningThreadStackWriter::Write(const char* text, size_t length) {
  // A thread's Java frames can be longer than one record holds.
  base::ForEachLogRecordPiece(
      std::string_view(text, length),
      [](std::string_view piece, void*) { LOG(WARNING) << piece; }, nullptr);
}

int StackTrace_GetPCs(const StackTrace* trace, int max, void** out) {
  const int n = std::min(trace->depth, max);
  if (n <= 0) return 0;
  for (int i = 0; i < n; ++i) out[i] = trace->pcs[i];
  return n;
}

void FillStackTrace(StackTrace* trace, const void* ucontext, int skip) {
  if (ucontext != nullptr) {
    memcpy(trace->context, ucontext, sizeof trace->context);
  } else {
    memset(trace->context, 0, sizeof trace->context);
  }
  trace->depth =
      core::GetStackTraceWithContext(trace->pcs, 32, skip + 1, ucontext, nullptr);
  FillThreadInfo(trace);
}

namespace {

constexpr int kTracePcs = sizeof(StackTrace::pcs) / sizeof(void*);
// What the C library's file name contains ("libc.so.6").
constexpr char kCLibraryFile[] = "/libc.so";

// The callers of a context interrupted in the C library, into `pcs` (at most `max`); returns
// their count, 0 when the context is not in the C library. The C library keeps no frame pointers,
// and threads mostly wait in it: its frames are unwound by its call-frame information (its mapping
// kept in `c_library` for the next walk), and the frame pointers are followed from its caller,
// each record probed.
int WalkPastCLibrary(const ucontext_t* context, void** pcs, int max,
                     core::debugging_internal::CfiFileCache* c_library) {
  core::debugging_internal::CfiRegisters regs;
  regs.pc = static_cast<uintptr_t>(context->uc_mcontext.gregs[REG_RIP]);
  regs.sp = static_cast<uintptr_t>(context->uc_mcontext.gregs[REG_RSP]);
  regs.bp = static_cast<uintptr_t>(context->uc_mcontext.gregs[REG_RBP]);
  const int in_c_library =
      core::debugging_internal::UnwindByCallFrameInfo(&regs, kCLibraryFile, pcs, max, nullptr,
                                                      c_library);
  if (in_c_library == 0) return 0;
  // The caller of the C library, as if interrupted at its return address.
  ucontext_t caller = *context;
  caller.uc_mcontext.gregs[REG_RIP] = static_cast<greg_t>(regs.pc);
  caller.uc_mcontext.gregs[REG_RSP] = static_cast<greg_t>(regs.sp);
  caller.uc_mcontext.gregs[REG_RBP] = static_cast<greg_t>(regs.bp);
  const auto walk = regs.interrupted ? core::GetStackFramesOfSavedContext
                                     : core::GetStackFramesOfCallerContext;
  return in_c_library + walk(pcs + in_c_library, nullptr, max - in_c_library, &caller);
}

// The stack of a context interrupted anywhere, into `pcs` (kTracePcs entries); returns their
// count. The first entry is the interrupted instruction; the walk follows the frame pointers from
// the context's registers, each record probed, since the code need not keep the frame chain the
// strict walk expects, and goes past the C library as WalkPastCLibrary says.
int WalkFromContext(const void* ucontext, void** pcs,
                    core::debugging_internal::CfiFileCache* c_library) {
  const auto* context = static_cast<const ucontext_t*>(ucontext);
  pcs[0] = reinterpret_cast<void*>(context->uc_mcontext.gregs[REG_RIP]);
  const int past = WalkPastCLibrary(context, pcs + 1, kTracePcs - 1, c_library);
  if (past > 0) return 1 + past;
  return 1 + core::GetStackFramesOfSavedContext(pcs + 1, nullptr, kTracePcs - 1, ucontext);
}

// The calling thread's trace from the context of its failure, which may be a copy kept from an
// earlier signal: the strict walk from here finds a context only where it is the one the kernel
// handed the running handler, and would list the handler's frames and stop at the trampoline.
void FillStackTraceFromContext(StackTrace* trace, const void* ucontext) {
  memcpy(trace->context, ucontext, sizeof trace->context);
  core::debugging_internal::CfiFileCache c_library;
  trace->depth = WalkFromContext(ucontext, trace->pcs, &c_library);
  FillThreadInfo(trace);
}

struct Processor {
  const Thread_ProcessStackTracesArg* arg;
  const void* ucontext;
  int failures = 0;
  StackTrace trace;
  StackTrace creator;
  // The C library's mapping, found at the first thread stopped in it, for the others'.
  core::debugging_internal::CfiFileCache c_library;
};

// A child made by fork() inherits the registry's entries of its parent's threads, whose tasks it
// does not have: they are no threads of the child's, to dump or count. Async-signal-safe.
bool IsTaskOfThisProcess(pid_t tid) {
  const int saved_errno = errno;
  const bool here = syscall(SYS_tgkill, getpid(), tid, 0) == 0 || errno != ESRCH;
  errno = saved_errno;
  return here;
}

// A live thread's trace, taken in its handler of the request. The strict walk does not get past
// the C library, whose code keeps no frame pointers: a thread waiting in it (in pthread_cond_wait,
// sleep) gets the walk past it, after the interrupted instruction as the strict walk lists it
// first, and then the callers' return addresses as the strict walk does.
void Gather(void* arg, const void* ucontext, LiveThread*) {
  auto* proc = static_cast<Processor*>(arg);
  FillStackTrace(&proc->trace, ucontext, 3);
  if (ucontext == nullptr) return;
  const auto* context = static_cast<const ucontext_t*>(ucontext);
  const int past =
      WalkPastCLibrary(context, proc->trace.pcs + 1, kTracePcs - 1, &proc->c_library);
  if (past > 0) {
    proc->trace.pcs[0] = reinterpret_cast<void*>(context->uc_mcontext.gregs[REG_RIP]);
    proc->trace.depth = 1 + past;
  }
}

void ProcessOne(void* p, LiveThread* t) {
  auto* proc = static_cast<Processor*>(p);
  const Thread_ProcessStackTracesArg& a = *proc->arg;
  if (a.filter != nullptr && !a.filter(a.filter_arg, t)) return;
  if (a.per_thread == nullptr && a.record == nullptr) return;
  bool have = false;
  if (t == LiveThread_Current()) {
    if (proc->ucontext != nullptr) {
      FillStackTraceFromContext(&proc->trace, proc->ucontext);
    } else {
      FillStackTrace(&proc->trace, nullptr, 4);
    }
    have = true;
  } else if (!IsTaskOfThisProcess(LiveThread_OS_TID(t))) {
    return;
  } else {
    RunInThread* r = RunInThread::Instance();
    bool locked;
    if (a.signal_safe) {
      locked = r->mu.TryLock();
    } else {
      r->mu.Lock();
      locked = true;
    }
    if (locked) {
      have = r->RunLocked(t, Gather, proc, a.timeout_ms);
      r->mu.Unlock();
    }
    if (!have) ++proc->failures;
  }
  const StackTrace* trace = have ? &proc->trace : nullptr;
  if (a.per_thread != nullptr) a.per_thread(a.per_thread_arg, t, trace);
  if (a.record != nullptr) {
    void* const* pcs;
    const int depth = LiveThread_CreatorStack(t, &pcs);
    proc->creator.depth = depth;
    for (int i = 0; i < depth; ++i) proc->creator.pcs[i] = pcs[i];
    Thread_StackRecord rec{t, have ? proc->trace.fiber_name : nullptr,
                           have ? proc->trace.status : nullptr, trace,
                           depth > 0 ? &proc->creator : nullptr};
    a.record(a.record_arg, rec);
  }
}

}  // namespace

int ProcessStackTraces(const Thread_ProcessStackTracesArg& arg, const void* ucontext) {
  RunInThread::Instance();
  // The records are large; a static one would race, so they live on the caller's stack.
  Processor proc{&arg, ucontext, 0, {}, {}, {}};
  if (arg.signal_safe) {
    if (!thread::internal::ForEachLiveThreadSignalSafe(ProcessOne, &proc)) return -1;
  } else {
    thread::internal::ForEachLiveThread(ProcessOne, &proc);
  }
  return proc.failures;
}

int Thread_ProcessStackTraces(const Thread_ProcessStackTracesArg& arg) {
  return ProcessStackTraces(arg, nullptr);
}

int Thread_ForEach(bool (*filter)(void* arg, LiveThread* t), void* filter_arg,
                   void (*fn)(void* arg, const void* ucontext, LiveThread* t), void* fn_arg,
                   int timeout_ms) {
  struct State {
    bool (*filter)(void*, LiveThread*);
    void* filter_arg;
    RunInThread::Fn fn;
    void* fn_arg;
    int timeout_ms;
    int failures;
  } s{filter, filter_arg, fn, fn_arg, timeout_ms, 0};
  RunInThread* r = RunInThread::Instance();
  thread::internal::ForEachLiveThread(
      [](void* p, LiveThread* t) {
        auto* s = static_cast<State*>(p);
        if (s->filter != nullptr && !s->filter(s->filter_arg, t)) return;
        RunInThread* r = RunInThread::Instance();
        core::MutexLock l(&r->mu);
        if (!r->RunLocked(t, s->fn, s->fn_arg, s->timeout_ms)) ++s->failures;
      },
      &s);
  (void)r;
  return s.failures;
}

namespace {

core::Mutex shared_print_mu;
char shared_print_buf[2048];

struct PrintState {
  ThreadStackWriter* writer;
  bool symbolize;
  // The failure's context: the dumping thread's trace begins at its interrupted instruction.
  const void* ucontext;
};

// Appends to a fixed buffer; text that does not fit is cut.
class Buf {
 public:
  Buf(char* data, size_t size) : data_(data), size_(size) { data_[0] = '\0'; }
  __attribute__((format(printf, 2, 3))) void Printf(const char* fmt, ...) {
    if (len_ + 1 >= size_) return;
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(data_ + len_, size_ - len_, fmt, ap);
    va_end(ap);
    if (n > 0) len_ = std::min(size_ - 1, len_ + static_cast<size_t>(n));
  }
  size_t len() const { return len_; }
  const char* data() const { return data_; }
  void Flush(ThreadStackWriter* w) {
    if (len_ > 0) w->Write(data_, len_);
    len_ = 0;
    data_[0] = '\0';
  }

 private:
  char* data_;
  size_t size_;
  size_t len_ = 0;
};

// A thread busy in compiled code on a loaded machine may take longer than the live threads' 10 ms
// to run its handler.
constexpr int kTaskTimeoutMs = 100;
// The kernel's names are at most 15 characters.
constexpr size_t kCommBytes = 32;
// Threads of a process that one dump tells apart from the live threads.
constexpr int kMaxDumpedTasks = 8192;

// The thread's name as /proc gives it, without the line break; "?" when it cannot be read.
// Async-signal-safe.
void ReadTaskComm(pid_t tid, char* out, size_t size) {
  char path[64];
  snprintf(path, sizeof path, "/proc/self/task/%d/comm", static_cast<int>(tid));
  const int fd = open(path, O_RDONLY | O_CLOEXEC);
  ssize_t n = fd < 0 ? -1 : read(fd, out, size - 1);
  if (fd >= 0) close(fd);
  if (n <= 0) {
    snprintf(out, size, "?");
    return;
  }
  if (out[n - 1] == '\n') --n;
  out[n] = '\0';
}

// Calls `fn` with the kernel id of every thread of the process, from /proc/self/task.
// Async-signal-safe.
void ForEachTask(void (*fn)(void* arg, pid_t tid), void* arg) {
  const int fd = open("/proc/self/task", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  alignas(struct dirent64) char buf[4096];
  for (;;) {
    const long n = syscall(SYS_getdents64, fd, buf, sizeof buf);
    if (n <= 0) break;
    for (long at = 0; at < n;) {
      const auto* entry = reinterpret_cast<const struct dirent64*>(buf + at);
      at += entry->d_reclen;
      pid_t tid = 0;
      const char* c = entry->d_name;
      for (; *c >= '0' && *c <= '9'; ++c) tid = tid * 10 + (*c - '0');
      if (c != entry->d_name && *c == '\0') fn(arg, tid);
    }
  }
  close(fd);
}

// A base::DebugWriter over a ThreadStackWriter.
void WriteToStackWriter(const char* text, void* writer) {
  static_cast<ThreadStackWriter*>(writer)->Write(text, strlen(text));
}

// A trace's frames, symbolized; `first_is_pc` when its first entry is an interrupted instruction,
// named as it is rather than by the call before it.
void DumpTrace(void* const* pcs, int depth, bool first_is_pc, ThreadStackWriter* writer) {
  const bool pc = first_is_pc && depth > 0;
  base::DumpPCAndStackTrace(pc ? pcs[0] : nullptr, pcs + (pc ? 1 : 0), depth - (pc ? 1 : 0),
                            WriteToStackWriter, writer);
}

// " %p" items after an indent, a new line whenever the next item would pass 79 characters.
void AppendAddresses(Buf* b, const char* indent, void* const* pcs, int depth) {
  size_t line = 0;
  b->Printf("%s", indent);
  line = strlen(indent);
  for (int i = 0; i < depth; ++i) {
    char item[32];
    const int n = snprintf(item, sizeof item, " %p", pcs[i]);
    if (line + static_cast<size_t>(n) > 79) {
      b->Printf("\n%s", indent);
      line = strlen(indent);
    }
    b->Printf("%s", item);
    line += static_cast<size_t>(n);
  }
  b->Printf("\n");
}

}  // namespace

namespace {

// PrintStackTrace's entry; `first_is_pc` when the trace's first entry is an interrupted
// instruction, named as it is rather than by the call before it.
void PrintEntry(ThreadStackWriter* writer, bool symbolize, LiveThread* t, const StackTrace* trace,
                bool first_is_pc) {
  Buf b(shared_print_buf, sizeof shared_print_buf);
  char comm[kCommBytes];
  const pid_t tid = LiveThread_OS_TID(t);
  ReadTaskComm(tid, comm, sizeof comm);
  b.Printf("--- Thread %lx (name: %s) [tid %d \"%s\"] stack: ---\n",
           static_cast<unsigned long>(LiveThread_Pthread_TID(t)), LiveThread_Name(t),
           static_cast<int>(tid), comm);
  if (trace != nullptr && trace->fiber_name[0] != '\0') {
    b.Printf("fiber_name: %s\n", trace->fiber_name);
  }
  const char* status = trace != nullptr ? trace->status : "could not fetch stack trace";
  if (status[0] != '\0') b.Printf("status: %s\n", status);
  void* const* creator;
  const int creator_depth = LiveThread_CreatorStack(t, &creator);
  if (!symbolize) {
    if (trace != nullptr) AppendAddresses(&b, "    ", trace->pcs, trace->depth);
    if (creator_depth > 0) {
      b.Printf("      creator:");
      for (int i = 0; i < creator_depth; ++i) b.Printf(" %p", creator[i]);
      b.Printf("\n");
    }
    b.Flush(writer);
    return;
  }
  b.Flush(writer);
  if (trace != nullptr) {
    DumpTrace(trace->pcs, trace->depth, first_is_pc, writer);
  }
  if (creator_depth > 0) {
    b.Printf("creator:");
    for (int i = 0; i < creator_depth; ++i) b.Printf(" %p", creator[i]);
    b.Printf("\n");
    b.Flush(writer);
  }
}

}  // namespace

void PrintStackTrace(ThreadStackWriter* writer, bool symbolize, LiveThread* t,
                     const StackTrace* trace) {
  PrintEntry(writer, symbolize, t, trace, false);
}

namespace {

// The dump's record of the live threads it printed, guarded by shared_print_mu.
pid_t dumped_live_tids[kMaxDumpedTasks];
int dumped_live_count = 0;

// The other threads' pass of the dump, under shared_print_mu.
struct TaskPass {
  ThreadStackWriter* writer;
  bool symbolize;
  const void* ucontext;
  int failures = 0;
  StackTrace trace;
  // Whether the trace's first entry is the interrupted instruction (a context's walk), named as
  // it is, rather than a return address, named by the call before it.
  bool first_is_pc = false;
  // The thread's Java frames as the JVM agent names them, whole lines; the lines past the end
  // are counted.
  char java_frames[256 * 1024];
  size_t java_length = 0;
  int java_lines_left_out = 0;
  // The C library's mapping, found at the first thread stopped in it, for the others'.
  core::debugging_internal::CfiFileCache c_library;
};

// Appends one line to the pass's Java frames, or counts it when it does not fit.
void AppendJavaFrames(const char* text, void* p) {
  auto* pass = static_cast<TaskPass*>(p);
  const size_t room = sizeof pass->java_frames - 1 - pass->java_length;
  const size_t n = strlen(text);
  if (n > room || pass->java_lines_left_out > 0) {
    ++pass->java_lines_left_out;
    return;
  }
  memcpy(pass->java_frames + pass->java_length, text, n);
  pass->java_length += n;
  pass->java_frames[pass->java_length] = '\0';
}

// Another runtime's thread (the JVM's) interrupted anywhere: the trace starts at the interrupted
// instruction and goes on as WalkFromContext says.
void GatherTask(void* arg, const void* ucontext, LiveThread*) {
  auto* pass = static_cast<TaskPass*>(arg);
  StackTrace* trace = &pass->trace;
  pass->java_length = 0;
  pass->java_lines_left_out = 0;
  pass->java_frames[0] = '\0';
  base::internal::WriteJavaFrames(ucontext, AppendJavaFrames, pass);
  memset(trace->status, 0, sizeof trace->status);
  memset(trace->fiber_name, 0, sizeof trace->fiber_name);
  trace->depth = 0;
  pass->first_is_pc = false;
  if (ucontext == nullptr) return;
  trace->depth = WalkFromContext(ucontext, trace->pcs, &pass->c_library);
  pass->first_is_pc = true;
}

void DumpTask(void* p, pid_t tid) {
  auto* pass = static_cast<TaskPass*>(p);
  for (int i = 0; i < dumped_live_count; ++i) {
    if (dumped_live_tids[i] == tid) return;
  }
  bool have = false;
  pass->java_length = 0;
  pass->java_lines_left_out = 0;
  pass->java_frames[0] = '\0';
  if (tid == static_cast<pid_t>(syscall(SYS_gettid))) {
    // The dumping thread with the context of its failure: that context's frames, walked from its
    // registers as another thread's are. The strict walk from here finds the context only where
    // it is the one the kernel handed the running handler; the failure handler's context is often
    // an earlier signal's (a fault the JVM reported first, dumped at the abort that followed), and
    // the walk then listed the handler's frames and stopped at the signal trampoline.
    if (pass->ucontext != nullptr) {
      GatherTask(pass, pass->ucontext, nullptr);
    } else {
      FillStackTrace(&pass->trace, nullptr, 2);
      pass->first_is_pc = false;
    }
    have = true;
  } else {
    RunInThread* r = RunInThread::Instance();
    if (r->mu.TryLock()) {
      have = r->RunLockedOnTask(tid, GatherTask, pass, kTaskTimeoutMs);
      r->mu.Unlock();
    }
    if (!have) ++pass->failures;
  }
  char comm[kCommBytes];
  ReadTaskComm(tid, comm, sizeof comm);
  Buf b(shared_print_buf, sizeof shared_print_buf);
  b.Printf("--- Thread [tid %d \"%s\"] stack: ---\n", static_cast<int>(tid), comm);
  if (!have) {
    b.Printf("status: could not fetch stack trace\n");
    b.Flush(pass->writer);
    return;
  }
  if (!pass->symbolize) {
    AppendAddresses(&b, "    ", pass->trace.pcs, pass->trace.depth);
  } else {
    b.Flush(pass->writer);
    DumpTrace(pass->trace.pcs, pass->trace.depth, pass->first_is_pc, pass->writer);
  }
  b.Flush(pass->writer);
  if (pass->java_length > 0) pass->writer->Write(pass->java_frames, pass->java_length);
  if (pass->java_lines_left_out > 0) {
    char line[80];
    const int n = snprintf(line, sizeof line, "    Java: ... (%d more lines not kept)\n",
                           pass->java_lines_left_out);
    pass->writer->Write(line, static_cast<size_t>(n));
  }
}

}  // namespace

void DumpAllThreadStacks(ThreadStackWriter* writer, bool symbolize, const void* ucontext) {
  if (!shared_print_mu.TryLock()) return;
  const core::debugging_internal::ScopedSingleMapReread single_map_reread;
  PrintState ps{writer, symbolize, ucontext};
  Thread_ProcessStackTracesArg arg;
  dumped_live_count = 0;
  arg.per_thread = [](void* p, LiveThread* t, const StackTrace* trace) {
    auto* ps = static_cast<PrintState*>(p);
    if (dumped_live_count < kMaxDumpedTasks) {
      dumped_live_tids[dumped_live_count++] = LiveThread_OS_TID(t);
    }
    PrintEntry(ps->writer, ps->symbolize, t, trace,
               ps->ucontext != nullptr && t == LiveThread_Current());
  };
  arg.per_thread_arg = &ps;
  arg.timeout_ms = 10;
  arg.signal_safe = true;
  int failures = ProcessStackTraces(arg, ucontext);
  if (failures >= 0) {
    // Every other thread of the process: the JVM's, a library's, any not started through here.
    static TaskPass pass;  // its trace is large for an alternate signal stack
    pass.writer = writer;
    pass.symbolize = symbolize;
    pass.ucontext = ucontext;
    pass.failures = 0;
    pass.c_library = {};
    ForEachTask(DumpTask, &pass);
    failures += pass.failures;
  }
  shared_print_mu.Unlock();
  if (failures < 0) return;
  if (failures > 0) {
    char line[80];
    const int n = snprintf(line, sizeof line, "---- no stack trace for %d threads ----\n",
                           failures);
    writer->Write(line, static_cast<size_t>(n));
  }
  if (!core::GetFlag(FLAGS_skip_address_map)) base::DumpAddressMap(WriteToStackWriter, writer);
}

void ThreadStackDumper(const void* ucontext) {
  LogWarningThreadStackWriter writer;
  DumpAllThreadStacks(&writer, core::GetFlag(FLAGS_symbolize_stacktrace), ucontext);
}

namespace thread {
namespace internal {

size_t HelperStackSize(size_t tls_static_size, size_t page) {
  size_t size = 0x7000 + tls_static_size;
  if (size < kMinStackSize) size = kMinStackSize;
  return (size + page - 1) / page * page;
}

int32_t DefaultExitTimeoutSeconds() {
  int32_t seconds;
  const char* v = getenv("VORNEL_EXIT_TIMEOUT_SECONDS");
  if (v != nullptr && core::numbers_internal::safe_strto32_base(v, &seconds, 10)) return seconds;
  if (getenv("TESK_TASK_HANDLE") != nullptr) return 180;
  return 30;
}

void InitStacks() {
  if (RunInThread::Instance()->installed()) thread_stack_dumper = ThreadStackDumper;
}

namespace {

// Sleeps the whole time: a signal (the all-threads dump's, say) only interrupts the sleep.
void SleepFully(unsigned seconds) {
  while (seconds > 0) seconds = sleep(seconds);
}

void* ExitTimeoutBackup(void* arg) {
  SleepFully(static_cast<unsigned>(reinterpret_cast<uintptr_t>(arg)));
  _exit(2);
}

void* ExitTimeoutWatcher(void*) {
  Thread_RegisterExternalThread("ExitTimeoutWatcher");
  pcmalloc::MallocExtension::MarkThreadIdle();
  while (!base::ProcessIsDying()) sleep(1);
  pcmalloc::MallocExtension::MarkThreadBusy();
  const int m = 1;  // no coverage instrumentation in these builds
  const int t = core::GetFlag(FLAGS_exit_timeout_seconds);
  pthread_attr_t attr;
  pthread_t backup;
  if (pthread_attr_init(&attr) != 0 ||
      pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED) != 0 ||
      pthread_create(&backup, &attr, ExitTimeoutBackup,
                     reinterpret_cast<void*>(static_cast<uintptr_t>(t * m + 15 * m + 5))) != 0) {
    _exit(2);
  }
  pthread_attr_destroy(&attr);
  SleepFully(static_cast<unsigned>(t * m));
  static const char kAbort[] = "exit() hanging: killing process with SIGABRT\n";
  (void)!write(STDERR_FILENO, kAbort, sizeof kAbort - 1);
  kill(getpid(), SIGABRT);  // the main thread's id is the process id
  SleepFully(static_cast<unsigned>(15 * m));
  static const char kExit[] = "exit() hanging: exiting process with _exit()\n";
  (void)!write(STDERR_FILENO, kExit, sizeof kExit - 1);
  _exit(2);
}

constexpr int kWatchDogCheckPasses = 3;

void* ThreadLivenessWatcher(void*) {
  Thread_RegisterExternalThread("ThreadLivenessWatcher");
  pcmalloc::MallocExtension::MarkThreadIdle();
  for (int pass = 0;; ++pass) {
    sleep(1);
    thread::internal::ForEachLiveThread(
        [](void*, LiveThread* t) {
          core::synchronization_internal::PerThreadSem::Tick(LiveThread_Identity(t));
        },
        nullptr);
    // The watchdogs are checked on the first pass and every third after it.
    if (pass % kWatchDogCheckPasses == 0) WatchDog::CheckAlive();
  }
}

}  // namespace

void StartExitTimeoutWatcher() {
  // The failure handler's mark is the process's one dying mark.
  atexit(base::SignalThatProcessIsDying);
  StartHelperThread(ExitTimeoutWatcher);
}

void StartThreadLivenessWatcher() { StartHelperThread(ThreadLivenessWatcher); }

}  // namespace internal
}  // namespace thread

void StartHelperThread(void* (*body)(void*)) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  int err = pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  if (err != 0) RAW_LOG(FATAL, "Check err == 0 failed: : pthread_attr_setdetachstate %s", strerror(err));
  const size_t size = thread::internal::HelperStackSize(thread::internal::StaticTlsSize(),
                                                        static_cast<size_t>(sysconf(_SC_PAGESIZE)));
  err = pthread_attr_setstacksize(&attr, size);
  if (err != 0) RAW_LOG(FATAL, "Check err == 0 failed: : pthread_attr_setstacksize %s", strerror(err));
  pthread_t t;
  err = pthread_create(&t, &attr, body, nullptr);
  if (err != 0) RAW_LOG(FATAL, "Check err == 0 failed: : can't start helper thread: %s", strerror(err));
  pthread_attr_destroy(&attr);
}
