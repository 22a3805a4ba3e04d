// Running a small function inside another live thread (by signal 30), and on that the collection
// and printing of every live thread's stack.
//
// One run-in-thread request is in flight at a time in the process. StackTrace records are filled
// without allocation inside signal handlers. The signal-safe paths (ProcessStackTraces with
// signal_safe set, ThreadStackDumper) only try-lock and never allocate.
#ifndef THREAD_STACK_DUMP_H_
#define THREAD_STACK_DUMP_H_

#include <cstddef>
#include <cstdint>

#include "core/flags/flag.h"

class LiveThread;

CORE_DECLARE_FLAG(int32_t, exit_timeout_seconds);

struct StackTrace {
  void* pcs[32];
  int depth;
  unsigned char context[304];  // the first bytes of the signal context; zeros when none
  char status[1000];
  char fiber_name[64];
  uint64_t root_info[3];
};

struct Thread_StackRecord {
  LiveThread* thread;
  const char* fiber_name;      // null when no trace was taken
  const char* status;          // null when no trace was taken
  const StackTrace* trace;     // null when no trace was taken
  const StackTrace* creator;   // null when the creator depth is 0
};

struct Thread_ProcessStackTracesArg {
  void (*per_thread)(void* arg, LiveThread* t, const StackTrace* trace) = nullptr;
  void* per_thread_arg = nullptr;
  void (*record)(void* arg, const Thread_StackRecord& rec) = nullptr;
  void* record_arg = nullptr;
  bool (*filter)(void* arg, LiveThread* t) = nullptr;  // null: every thread
  void* filter_arg = nullptr;
  int timeout_ms = 10;
  bool signal_safe = false;
};

// Sink of dump text.
class ThreadStackWriter {
 public:
  virtual ~ThreadStackWriter();
  virtual void Write(const char* text, size_t length) = 0;
};

// Writes each chunk of text as one WARNING log record.
class LogWarningThreadStackWriter : public ThreadStackWriter {
 public:
  void Write(const char* text, size_t length) override;
};

// Runs `fn` in every live thread accepted by `filter` (null: all); returns how many threads did
// not run it.
int Thread_ForEach(bool (*filter)(void* arg, LiveThread* t), void* filter_arg,
                   void (*fn)(void* arg, const void* ucontext, LiveThread* t), void* fn_arg,
                   int timeout_ms);

// Collects the stacks of the accepted threads and hands them to the callbacks. Returns the number
// of threads without a trace, or -1 when the signal-safe walk found the registry locked.
int Thread_ProcessStackTraces(const Thread_ProcessStackTracesArg& arg);
int ProcessStackTraces(const Thread_ProcessStackTracesArg& arg, const void* ucontext);

int StackTrace_GetPCs(const StackTrace* trace, int max, void** out);

// Fills `trace` for the calling thread from `ucontext` (null: the current stack).
void FillStackTrace(StackTrace* trace, const void* ucontext, int skip);

// Writes one thread's entry into `writer`: raw addresses, or symbolized lines when `symbolize`.
void PrintStackTrace(ThreadStackWriter* writer, bool symbolize, LiveThread* t,
                     const StackTrace* trace);

// The all-threads dump of a crashing thread with context `ucontext`, through `writer`: every
// thread of the process (from /proc/self/task), each headed by its kernel id and name ("[tid N
// \"comm\"]"); the live threads with their library names, status and creator, the others (the
// JVM's, a library's) walked from their interrupted registers, each with its Java frames when the
// JVM agent names them. Skipped entirely when another dump is in progress.
void DumpAllThreadStacks(ThreadStackWriter* writer, bool symbolize, const void* ucontext);
// The all-threads dump to the log, as the failure handler asks for it.
void ThreadStackDumper(const void* ucontext);

// Starts a detached raw POSIX thread running `body` (not a Thread) on a small stack.
void StartHelperThread(void* (*body)(void*));

namespace thread {
namespace internal {
// The stack of a helper thread: 28,672 bytes plus the static thread-local size, at least 16,384,
// rounded to the page.
size_t HelperStackSize(size_t tls_static_size, size_t page);
// The exit_timeout_seconds default from the environment: VORNEL_EXIT_TIMEOUT_SECONDS when it holds
// a decimal integer, else 180 under a cluster task (TESK_TASK_HANDLE set), else 30.
int32_t DefaultExitTimeoutSeconds();
}  // namespace internal
}  // namespace thread

#endif  // THREAD_STACK_DUMP_H_
