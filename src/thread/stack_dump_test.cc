#include "thread/stack_dump.h"

#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <cstdio>
#include <cstring>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/synchronization/notification.h"
#include "base/stack_trace_dump.h"
#include "testing/files.h"
#include "testing/child_process.h"
#include "testing/test.h"
#include "thread/internal/watchers.h"
#include "thread/thread.h"

namespace {

class Parked : public Thread {
 public:
  Parked(std::string_view prefix, bool block_signal)
      : Thread(thread::Options().set_joinable(true), prefix), block_(block_signal) {}
  core::Notification started, stop;

 protected:
  void Run() override {
    if (block_) {
      sigset_t s;
      sigemptyset(&s);
      sigaddset(&s, 30);
      pthread_sigmask(SIG_BLOCK, &s, nullptr);
    }
    started.Notify();
    // Sleeping in short steps lets a sanitizer that defers signals to its own call wrappers
    // deliver them while the thread waits.
    while (!stop.HasBeenNotified()) usleep(1000);
  }

 private:
  bool block_;
};

class StringWriter : public ThreadStackWriter {
 public:
  void Write(const char* text, size_t length) override { out.append(text, length); }
  std::string out;
};

TEST_CASE("A dump of N threads has one entry each; a thread that blocks the signal has none") {
  constexpr int kN = 4;
  std::vector<Parked*> threads;
  for (int i = 0; i < kN; ++i) threads.push_back(new Parked("dumped", false));
  auto* deaf = new Parked("deaf", true);
  threads.push_back(deaf);
  for (Parked* t : threads) {
    t->Start();
    t->started.WaitForNotification();
  }
  thread::internal::InitStacks();

  StringWriter w;
  // The signal-safe walk gives up when the registry is locked (by a watcher's tick or an exiting
  // thread of another test): try again then.
  for (int i = 0; i < 100 && w.out.empty(); ++i) DumpAllThreadStacks(&w, false, nullptr);
  EXPECT_EQ(testing::CountOccurrences(w.out, "(name: dumped/"), static_cast<size_t>(kN));
  EXPECT_EQ(testing::CountOccurrences(w.out, "(name: deaf/"), 1u);
  // The deaf thread's entry has no trace and counts as a failure (other threads of the test
  // binary may be exiting, so the total is checked exactly below, on these threads only).
  const size_t deaf_at = w.out.find("(name: deaf/");
  EXPECT_NE(w.out.find("status: could not fetch stack trace\n", deaf_at), std::string::npos);
  EXPECT_NE(w.out.find("---- no stack trace for "), std::string::npos);
  EXPECT_EQ(w.out.find("fiber_name:"), std::string::npos);
  // Raw lines stay within 79 characters.
  std::istringstream lines(w.out);
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("     0x", 0) == 0) EXPECT_LE(line.size(), 79u);
  }

  struct Seen {
    int with_trace = 0, without = 0;
  } seen;
  Thread_ProcessStackTracesArg arg;
  arg.per_thread = [](void* p, LiveThread*, const StackTrace* t) {
    auto* s = static_cast<Seen*>(p);
#if !defined(__SANITIZE_THREAD__)  // its handlers run from its own frames, not the signal frame
    if (t != nullptr && t->depth > 0) ++s->with_trace;
#else
    if (t != nullptr) ++s->with_trace;
#endif
    if (t == nullptr) ++s->without;
  };
  arg.per_thread_arg = &seen;
  arg.timeout_ms = 2000;  // a loaded machine may be slow to run the handlers
  arg.filter = [](void*, LiveThread* t) {
    const std::string name = LiveThread_Name(t);
    return name.rfind("dumped/", 0) == 0 || name.rfind("deaf/", 0) == 0;
  };
  EXPECT_EQ(Thread_ProcessStackTraces(arg), 1);
  EXPECT_EQ(seen.with_trace, kN);
  EXPECT_EQ(seen.without, 1);

  for (Parked* t : threads) {
    t->stop.Notify();
    t->Join();
    delete t;
  }
}

TEST_CASE("A forked child's dump leaves out the parent's threads, which the child does not have") {
  // The child inherits the registry of live threads; their tasks stayed in the parent.
  auto* left = new Parked("left_behind", false);
  left->Start();
  left->started.WaitForNotification();
  thread::internal::InitStacks();
  const testing::ChildResult r = testing::RunInChild([] {
    StringWriter w;
    for (int i = 0; i < 100 && w.out.empty(); ++i) DumpAllThreadStacks(&w, false, nullptr);
    struct Seen {
      int threads = 0;
      int without_trace = 0;
    } seen;
    Thread_ProcessStackTracesArg arg;
    arg.per_thread = [](void* p, LiveThread*, const StackTrace* t) {
      auto* s = static_cast<Seen*>(p);
      ++s->threads;
      if (t == nullptr) ++s->without_trace;
    };
    arg.per_thread_arg = &seen;
    arg.filter = [](void*, LiveThread* t) {
      return std::string(LiveThread_Name(t)).rfind("left_behind/", 0) == 0;
    };
    const int failures = Thread_ProcessStackTraces(arg);
    fprintf(stderr, "dump:\n%s\nlisted %d, without a trace %d, failures %d\n", w.out.c_str(),
            seen.threads, seen.without_trace, failures);
  });
  left->stop.Notify();
  left->Join();
  delete left;
  CAPTURE(r.output);
  REQUIRE(r.exited);
  EXPECT_NE(r.output.find("--- Memory map: ---"), std::string::npos);
  EXPECT_EQ(r.output.find("(name: left_behind/"), std::string::npos);
  EXPECT_EQ(r.output.find("could not fetch stack trace"), std::string::npos);
  EXPECT_EQ(r.output.find("---- no stack trace for "), std::string::npos);
  EXPECT_NE(r.output.find("listed 0, without a trace 0, failures 0\n"), std::string::npos);
}

TEST_CASE("Raw addresses wrap before 79 characters") {
  StackTrace trace{};
  trace.depth = 32;
  for (int i = 0; i < 32; ++i) trace.pcs[i] = reinterpret_cast<void*>(0x7f0000001000ull + i);
  StringWriter w;
  PrintStackTrace(&w, false, LiveThread_Current(), &trace);
  std::istringstream lines(w.out);
  int address_lines = 0, addresses = 0;
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("     0x", 0) != 0) continue;
    ++address_lines;
    EXPECT_LE(line.size(), 79u);
    addresses += static_cast<int>(testing::CountOccurrences(line, " 0x"));
  }
  EXPECT_GT(address_lines, 1);
  EXPECT_EQ(addresses, 32);
}

TEST_CASE("StackTrace_GetPCs copies the smaller of depth and maximum") {
  StackTrace trace{};
  trace.depth = 3;
  void* out[8];
  EXPECT_EQ(StackTrace_GetPCs(&trace, 8, out), 3);
  EXPECT_EQ(StackTrace_GetPCs(&trace, 2, out), 2);
  EXPECT_EQ(StackTrace_GetPCs(&trace, 0, out), 0);
}

TEST_CASE("The exit timeout's default comes from the environment") {
  struct Case {
    const char* exit_timeout;
    const char* task;
    int expected;
  } cases[] = {{nullptr, nullptr, 30}, {nullptr, "t", 180}, {"7", "t", 7},
               {"soon", nullptr, 30},  {"soon", "t", 180},  {"", nullptr, 30},
               {"12s", nullptr, 30},   {" 9 ", nullptr, 9}};
  for (const Case& c : cases) {
    CAPTURE(std::string(c.exit_timeout == nullptr ? "(unset)" : c.exit_timeout));
    testing::ChildResult r = testing::RunInChild([&c] {
      if (c.exit_timeout) setenv("VORNEL_EXIT_TIMEOUT_SECONDS", c.exit_timeout, 1);
      else unsetenv("VORNEL_EXIT_TIMEOUT_SECONDS");
      if (c.task) setenv("TESK_TASK_HANDLE", c.task, 1);
      else unsetenv("TESK_TASK_HANDLE");
      _exit(thread::internal::DefaultExitTimeoutSeconds());
    });
    EXPECT(r.exited);
    EXPECT_EQ(r.exit_status, c.expected);
  }
}

// ThreadSanitizer does not support starting threads in a child forked from a threaded process.
#if !defined(__SANITIZE_THREAD__)
TEST_CASE("A hanging exit is aborted by the watcher") {
  testing::ChildResult r = testing::RunInChild(
      [] {
        core::SetFlag(&FLAGS_exit_timeout_seconds, 1);
        atexit([] { pause(); });  // runs after the watcher's own exit hook
        // The parent's watcher does not exist in this child: start one here.
        thread::internal::StartExitTimeoutWatcher();
        exit(0);
      },
      30);
  EXPECT(r.Aborted());
  EXPECT_NE(r.output.find("exit() hanging: killing process with SIGABRT\n"), std::string::npos);
}
#endif

}  // namespace

namespace {
__attribute__((noinline)) void FillHere(StackTrace* t) {
  FillStackTrace(t, nullptr, 0);
  asm volatile("" ::: "memory");
}
}  // namespace

// A thread the runtime did not start, waiting in the C library's condition wait, called from a
// function of this file that keeps its frame pointer.
struct CLibraryWaiter {
  pthread_mutex_t mu = PTHREAD_MUTEX_INITIALIZER;
  pthread_cond_t cv = PTHREAD_COND_INITIALIZER;
  bool stop = false;
  std::atomic<pid_t> tid{0};
};

__attribute__((noinline)) void WaitInCLibrary(CLibraryWaiter* w) {
  pthread_mutex_lock(&w->mu);
  w->tid.store(static_cast<pid_t>(syscall(SYS_gettid)));
  while (!w->stop) pthread_cond_wait(&w->cv, &w->mu);
  pthread_mutex_unlock(&w->mu);
  asm volatile("");
}

// The state letter of /proc/self/task/TID/stat ('S' while it sleeps in a wait).
char TaskState(pid_t tid) {
  const std::string stat = testing::ReadFile(
      "/proc/self/task/" + std::to_string(tid) + "/stat");
  const size_t paren = stat.rfind(')');
  return paren == std::string::npos || paren + 2 >= stat.size() ? '?' : stat[paren + 2];
}

// ThreadSanitizer runs a signal's handler at its own safe points, not where the thread waits.
#if !defined(__SANITIZE_THREAD__)
// The dump's entry of thread `tid`.
std::string EntryOf(const std::string& out, pid_t tid) {
  const size_t entry = out.find("[tid " + std::to_string(tid) + " ");
  REQUIRE_NE(entry, std::string::npos);
  return out.substr(entry, out.find("--- ", entry + 1) - entry);
}

// A thread of the runtime's own (the exit watchers, the RCU thread) that waits in the C library.
class CLibraryWaiterThread : public Thread {
 public:
  explicit CLibraryWaiterThread(CLibraryWaiter* waiter)
      : Thread(thread::Options().set_joinable(true), "c_library_waiter"), waiter_(waiter) {}

 protected:
  void Run() override { WaitInCLibrary(waiter_); }

 private:
  CLibraryWaiter* waiter_;
};

TEST_CASE("A thread waiting in the C library is walked past it, whether the runtime started it "
          "or not") {
  // Each kind is listed by its own pass of the dump, with the same frames above the waiting
  // function: the interrupted instruction, then the C library's callers.
  int frames_above[2] = {0, 0};
  for (const bool started_here : {false, true}) {
    CAPTURE(started_here);
    CLibraryWaiter waiter;
    CLibraryWaiterThread runtime_thread(&waiter);
    std::thread other;
    if (started_here) {
      runtime_thread.Start();
    } else {
      other = std::thread([&] { WaitInCLibrary(&waiter); });
    }
    pid_t tid = 0;
    while ((tid = waiter.tid.load()) == 0 || TaskState(tid) != 'S') sched_yield();
    StringWriter w;
    for (int i = 0; i < 100 && w.out.empty(); ++i) DumpAllThreadStacks(&w, true, nullptr);
    pthread_mutex_lock(&waiter.mu);
    waiter.stop = true;
    pthread_cond_signal(&waiter.cv);
    pthread_mutex_unlock(&waiter.mu);
    if (started_here) {
      runtime_thread.Join();
    } else {
      other.join();
    }
    EXPECT_EQ(w.out.find("(name: c_library_waiter/" + std::to_string(tid) + ")") !=
                  std::string::npos,
              started_here);
    const std::string stack = EntryOf(w.out, tid);
    CAPTURE(stack);
    const size_t waiting = stack.find("WaitInCLibrary");
    REQUIRE_NE(waiting, std::string::npos);
    for (size_t at = stack.find("    @ "); at < waiting; at = stack.find("    @ ", at + 1)) {
      ++frames_above[started_here];
    }
  }
  EXPECT_GE(frames_above[0], 1);
  EXPECT_EQ(frames_above[1], frames_above[0]);
}
#endif

#if !defined(__SANITIZE_THREAD__)
// A dump of `count` threads, each started with `wait` on a waiter of its own and sleeping in the
// C library, taken after a first dump that opened and indexed the files it names.
struct WaitersDump {
  std::string out;   // the second dump
  long reads = 0;    // its read system calls
  std::vector<pid_t> tids;
};

WaitersDump DumpWaitingThreads(int count, const std::function<void(CLibraryWaiter*)>& wait) {
  std::vector<CLibraryWaiter> waiters(static_cast<size_t>(count));
  std::vector<std::thread> threads;
  for (CLibraryWaiter& waiter : waiters) threads.emplace_back([&] { wait(&waiter); });
  WaitersDump dump;
  for (CLibraryWaiter& waiter : waiters) {
    pid_t tid = 0;
    while ((tid = waiter.tid.load()) == 0 || TaskState(tid) != 'S') sched_yield();
    dump.tids.push_back(tid);
  }
  core::SetFlag(&FLAGS_skip_address_map, true);
  StringWriter first;
  for (int i = 0; i < 100 && first.out.empty(); ++i) DumpAllThreadStacks(&first, true, nullptr);
  StringWriter w;
  const long before = testing::ReadSystemCalls();
  for (int i = 0; i < 100 && w.out.empty(); ++i) DumpAllThreadStacks(&w, true, nullptr);
  dump.reads = testing::ReadSystemCalls() - before;
  core::SetFlag(&FLAGS_skip_address_map, false);
  for (CLibraryWaiter& waiter : waiters) {
    pthread_mutex_lock(&waiter.mu);
    waiter.stop = true;
    pthread_cond_signal(&waiter.cv);
    pthread_mutex_unlock(&waiter.mu);
  }
  for (std::thread& thread : threads) thread.join();
  dump.out = std::move(w.out);
  return dump;
}

TEST_CASE("Threads waiting in the C library are walked past it without a maps read each") {
  constexpr int kWaiters = 24;
  const WaitersDump dump = DumpWaitingThreads(kWaiters, &WaitInCLibrary);
  for (pid_t tid : dump.tids) {
    const std::string stack = EntryOf(dump.out, tid);
    CAPTURE(stack);
    EXPECT_NE(stack.find("WaitInCLibrary"), std::string::npos);
  }
  // A thread's name is one read; the maps file, read for each frame in the C library and the one
  // past it, was some reads more per frame.
  CAPTURE(dump.reads);
  EXPECT_LT(dump.reads, 3 * kWaiters);
}
#endif

#if !defined(__SANITIZE_THREAD__) && defined(__x86_64__)
// Code in an anonymous mapping, in no file, as the JVM's interpreter and stubs are:
// `void Call(void (*fn)(void*), void* arg)` calls fn(arg) in a frame of its own.
constexpr unsigned char kCallThroughCode[] = {
    0x55,              // push %rbp
    0x48, 0x89, 0xe5,  // mov %rsp,%rbp
    0x48, 0x89, 0xf8,  // mov %rdi,%rax
    0x48, 0x89, 0xf7,  // mov %rsi,%rdi
    0xff, 0xd0,        // call *%rax
    0x5d,              // pop %rbp
    0xc3,              // ret
};

TEST_CASE("A dump of threads with a frame in no file reads the mappings again only once") {
  void* const code = mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS,
                          -1, 0);
  REQUIRE(code != MAP_FAILED);
  memcpy(code, kCallThroughCode, sizeof kCallThroughCode);
  REQUIRE_EQ(mprotect(code, 4096, PROT_READ | PROT_EXEC), 0);
  using CallThrough = void (*)(void (*)(void*), void*);
  const auto call_through = reinterpret_cast<CallThrough>(code);
  constexpr int kWaiters = 24;
  const WaitersDump dump = DumpWaitingThreads(kWaiters, [&](CLibraryWaiter* waiter) {
    call_through([](void* w) { WaitInCLibrary(static_cast<CLibraryWaiter*>(w)); }, waiter);
  });
  munmap(code, 4096);
  char in_code[32];
  snprintf(in_code, sizeof in_code, " %p ", static_cast<char*>(code) + sizeof kCallThroughCode - 2);
  for (pid_t tid : dump.tids) {
    const std::string stack = EntryOf(dump.out, tid);
    CAPTURE(stack);
    EXPECT_NE(stack.find("WaitInCLibrary"), std::string::npos);
    // The frame in no file, and the walk past it.
    EXPECT_NE(stack.find(in_code), std::string::npos);
  }
  // Each thread's name is one read (the test binary may run threads of its own too); the maps
  // file, read again at each miss of the frame in no file, was some reads more per waiter.
  const size_t entries = testing::CountOccurrences(dump.out, "--- Thread ");
  CAPTURE(dump.reads);
  CAPTURE(entries);
  EXPECT_LT(dump.reads, static_cast<long>(entries) + kWaiters);
}
#endif

TEST_CASE("A symbolized entry names the frames; the all-threads dump ends with the address map") {
  Thread_RegisterExternalThread("symbolized");
  StackTrace trace;
  FillHere(&trace);
  StringWriter w;
  PrintStackTrace(&w, true, LiveThread_Current(), &trace);
  EXPECT_EQ(w.out.rfind("--- Thread ", 0), 0u);
  EXPECT_NE(w.out.find("\n    @ "), std::string::npos);
  EXPECT_NE(w.out.find("FillHere"), std::string::npos);

  for (bool skip : {false, true}) {
    core::SetFlag(&FLAGS_skip_address_map, skip);
    StringWriter all;
    for (int i = 0; i < 100 && all.out.empty(); ++i) DumpAllThreadStacks(&all, false, nullptr);
    EXPECT_EQ(all.out.find("--- Memory map: ---\n") != std::string::npos, !skip);
  }
  core::SetFlag(&FLAGS_skip_address_map, false);
}

namespace {

// The failing thread's context as a failure handler keeps it: a copy, dumped later (from a handler
// of another signal, or further up the handler's own calls).
ucontext_t kept_failure;

// Its one test is left out under ThreadSanitizer.
[[maybe_unused]] void DumpOnFault(int, siginfo_t*, void* context) {
  memcpy(&kept_failure, context, sizeof kept_failure);
  core::SetFlag(&FLAGS_skip_address_map, true);
  static StringWriter w;
  char head[32];
  snprintf(head, sizeof head, "tid %ld\n", static_cast<long>(syscall(SYS_gettid)));
  w.out = head;
  DumpAllThreadStacks(&w, true, &kept_failure);
  if (write(STDERR_FILENO, w.out.data(), w.out.size()) < 0) _exit(3);
  _exit(0);
}

}  // namespace

// A store that faults at its function's first byte, the byte before it the last of another
// function: a name looked up one byte back names that one.
extern "C" void BeforeTheStore();
extern "C" void StoreThrough(volatile int* p);
asm(".text\n"
    ".p2align 4\n"
    ".type BeforeTheStore, @function\n"
    "BeforeTheStore:\n"
    "  ret\n"
    ".size BeforeTheStore, . - BeforeTheStore\n"
    ".type StoreThrough, @function\n"
    "StoreThrough:\n"
    "  movl $1, (%rdi)\n"
    "  ret\n"
    ".size StoreThrough, . - StoreThrough\n");

namespace {

__attribute__((noinline)) void CallsTheStore(volatile int* p) {
  StoreThrough(p);
  asm volatile("" ::: "memory");
}

// A thread of the runtime's own (a logger, the allocator's releaser) that calls the store.
class StoreCaller : public Thread {
 public:
  explicit StoreCaller(void* page)
      : Thread(thread::Options().set_joinable(true), "store_caller"), page_(page) {}

 protected:
  void Run() override { CallsTheStore(static_cast<volatile int*>(page_)); }

 private:
  void* page_;
};

}  // namespace

#if !defined(__SANITIZE_THREAD__)
TEST_CASE("The dumping thread's entry holds the frames of the failure's context, not its "
          "handler's") {
  // The entry of a thread the runtime did not start (as the JVM's are) and of one it started,
  // each listed by its own pass of the dump.
  for (const bool started_here : {false, true}) {
    CAPTURE(started_here);
    const testing::ChildResult r = testing::RunInChild([started_here] {
      struct sigaction action = {};
      action.sa_sigaction = DumpOnFault;
      action.sa_flags = SA_SIGINFO;
      sigaction(SIGSEGV, &action, nullptr);
      void* page = mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
      if (page == MAP_FAILED) _exit(5);
      if (started_here) {
        StoreCaller thread(page);
        thread.Start();
        thread.Join();
      } else {
        std::thread thread([page] { CallsTheStore(static_cast<volatile int*>(page)); });
        thread.join();
      }
      _exit(4);
    });
    CAPTURE(r.output);
    REQUIRE(r.exited);
    REQUIRE_EQ(r.exit_status, 0);
    const size_t head = r.output.find("tid ");
    REQUIRE_NE(head, std::string::npos);
    const long tid = atol(r.output.c_str() + head + 4);
    const std::string entry = EntryOf(r.output, static_cast<pid_t>(tid));
    CAPTURE(entry);
    // A thread the runtime started is listed by name.
    EXPECT_EQ(r.output.find("(name: store_caller/" + std::to_string(tid) + ")") !=
                  std::string::npos,
              started_here);
    // The interrupted instruction's function first, then its caller, as gdb lists them below the
    // signal frame; none of the handler's frames.
    const size_t store = entry.find("StoreThrough");
    REQUIRE_NE(store, std::string::npos);
    EXPECT_LT(store, entry.find("CallsTheStore"));
    EXPECT_NE(entry.find("CallsTheStore"), std::string::npos);
    EXPECT_EQ(entry.find("BeforeTheStore"), std::string::npos);
    EXPECT_EQ(entry.find("DumpOnFault"), std::string::npos);
    EXPECT_EQ(entry.find("DumpAllThreadStacks"), std::string::npos);
  }
}
#endif
