// Forks children while other threads sit in the process-wide hooks: allocation (malloc, new),
// mapping (mmap, munmap), library loading (dlopen, dlclose) and threaded logging. Each child
// allocates, maps, loads the test library and logs (some flush and look for their record in the
// log file; a few fail a CHECK and must die of it), then exits. A child that has not ended after
// the time limit is counted as hung and killed. Exit status 0 when every child ended as expected.
//
//   fork_safety_probe LIBRARY [CHILDREN] [sharded]
//
// "sharded" runs the probe again with a fixture cache topology of four L3 caches, which turns the
// allocator's sharded transfer caches on from its first allocation. Flags (--heap_check=) go
// before the arguments.
#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/init_vornel.h"
#include "base/log_file_sink.h"
#include "core/log/check.h"
#include "core/log/internal/log_sink_set.h"
#include "core/log/log.h"
#include "pcmalloc/malloc_extension.h"

namespace {

constexpr char kFixtureRootVariable[] = "FORK_SAFETY_PROBE_SYSFS_CPU_ROOT";
constexpr int kDefaultChildren = 200;
constexpr int kChildTimeLimitMillis = 20000;
constexpr int kCheckLogEvery = 10;   // every tenth child flushes and looks for its record
constexpr int kFatalChildren = 2;    // the last children fail a CHECK
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// The sanitizers' allocators serve these builds, and theirs are not held across fork: a child can
// find one of their locks held by an allocating worker. The hooks of this system are still
// exercised by the other workers.
constexpr int kAllocationWorkers = 0;
#else
constexpr int kAllocationWorkers = 3;
#endif
constexpr size_t kMapBytes = 64 << 10;
constexpr int kFixtureL3Caches = 4;

constexpr int kWorkers = kAllocationWorkers + 2;

std::atomic<bool> stop{false};
// The workers run while `running` is set and wait on it otherwise, so that they leave the CPUs to
// the child between forks; laps[w] counts worker w's turns through its loop.
std::atomic<bool> running{true};
std::atomic<long> laps[kWorkers];
// Set while the caller forks: the loading worker then starts no new load (see LoadingWorker).
std::atomic<bool> forking{false};

// Called by worker `w` once per turn.
void NextLap(int w) {
  laps[w].fetch_add(1, std::memory_order_relaxed);
  running.wait(false);
}

// Lets the workers run and returns once each has made two more turns: they are inside their
// loops, among the hooks, when the caller forks.
void RunWorkers() {
  long start[kWorkers];
  for (int w = 0; w < kWorkers; ++w) start[w] = laps[w].load();
  running.store(true);
  running.notify_all();
  for (int w = 0; w < kWorkers; ++w) {
    while (laps[w].load() < start[w] + 2) std::this_thread::yield();
  }
}

void AllocationWorker(int w) {
  std::vector<void*> held;
  std::vector<std::unique_ptr<char[]>> owned;
  size_t i = static_cast<size_t>(w);
  while (!stop.load(std::memory_order_relaxed)) {
    NextLap(w);
    // Mostly small objects across the classes, now and then a large one that takes the page heap.
    const size_t size = i % 13 == 0 ? 300000 + i % 5000 : 1 + (i * 37) % 4096;
    held.push_back(malloc(size));
    owned.emplace_back(new char[1 + i % 700]);
    if (held.size() > 64) {
      for (void* p : held) free(p);
      held.clear();
      owned.clear();
    }
    ++i;
  }
  for (void* p : held) free(p);
}

void MappingWorker(int w) {
  for (long i = 0; !stop.load(std::memory_order_relaxed); ++i) {
    NextLap(w);
    void* p = mmap(nullptr, kMapBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    CHECK(p != MAP_FAILED);
    static_cast<char*>(p)[0] = 1;
    munmap(p, kMapBytes);
    if (i % 256 == 0) LOG(INFO) << "mapping worker round " << i;
  }
}

void LoadingWorker(int w, const char* library) {
  while (!stop.load(std::memory_order_relaxed)) {
    NextLap(w);
    // The fork's prepare step waits for the wrappers' lock, which the next turn of this loop would
    // take back at once, again and again, while the other workers spin (the lock is not fair): a
    // load under way when the fork starts runs to its end, and the next waits for the fork.
    forking.wait(true);
    void* handle = dlopen(library, RTLD_NOW | RTLD_LOCAL);
    CHECK(handle != nullptr) << dlerror();
    dlclose(handle);
  }
}

// What a child does: every hook once more, then _exit.
[[noreturn]] void ChildBody(const char* library, int index, bool check_log, bool fatal) {
  std::vector<void*> blocks;
  for (size_t size : {size_t{8}, size_t{100}, size_t{4000}, size_t{70000}, size_t{1} << 20}) {
    blocks.push_back(malloc(size));
  }
  std::unique_ptr<std::string> text(new std::string(500, 'c'));
  for (void* p : blocks) free(p);
  void* map = mmap(nullptr, kMapBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (map == MAP_FAILED) _exit(3);
  munmap(map, kMapBytes);
  void* handle = dlopen(library, RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) _exit(4);
  using Fn = int (*)();
  Fn value = reinterpret_cast<Fn>(dlsym(handle, "ForkSafetyLibraryValue"));
  if (value == nullptr || value() != 200) _exit(5);
  dlclose(handle);
  const std::string mark = "forked child " + std::to_string(index) + " pid " +
                           std::to_string(getpid()) + " logs";
  LOG(INFO) << mark;
  if (fatal) {
    const struct rlimit no_core = {0, 0};
    setrlimit(RLIMIT_CORE, &no_core);
    CHECK(index < 0) << "a forked child's fatal record";
    _exit(6);  // not reached
  }
  if (check_log) {
    core::log_internal::FlushLogSinks();
    const std::string file = base_logging::logging_internal::CurrentLogFileName(0);
    std::ifstream in(file);
    std::stringstream contents;
    contents << in.rdbuf();
    if (contents.str().find(mark) == std::string::npos) _exit(7);
  }
  _exit(0);
}

// Waits for the child up to the time limit; kills it when it has not ended. True when it hung.
bool WaitWithWatchdog(pid_t pid, int* status) {
  const int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  if (pidfd >= 0) {
    struct pollfd p = {pidfd, POLLIN, 0};
    int ready;
    do {
      ready = poll(&p, 1, kChildTimeLimitMillis);
    } while (ready < 0 && errno == EINTR);
    close(pidfd);
    if (ready == 0) {
      kill(pid, SIGKILL);
      waitpid(pid, status, 0);
      return true;
    }
  }
  // Without pid descriptors the child's own alarm is the watchdog.
  while (waitpid(pid, status, 0) < 0 && errno == EINTR) {
  }
  return WIFSIGNALED(*status) && WTERMSIG(*status) == SIGALRM;
}

// A cache topology of kFixtureL3Caches caches over the machine's CPUs, in a new directory.
std::string MakeFixtureTopology() {
  char pattern[] = "/tmp/fork_safety_probe_sysfs_XXXXXX";
  const char* dir = mkdtemp(pattern);
  CHECK(dir != nullptr);
  const long cpus = std::max(sysconf(_SC_NPROCESSORS_CONF), long{kFixtureL3Caches});
  const long per_cache = (cpus + kFixtureL3Caches - 1) / kFixtureL3Caches;
  for (long cpu = 0; cpu < cpus; ++cpu) {
    const std::string index3 = std::string(dir) + "/cpu" + std::to_string(cpu) + "/cache/index3";
    std::filesystem::create_directories(index3);
    const long first = cpu / per_cache * per_cache;
    std::ofstream(index3 + "/shared_cpu_list")
        << first << "-" << std::min(first + per_cache, cpus) - 1 << "\n";
  }
  return dir;
}

}  // namespace

// The allocator asks for its cache topology at its first allocation, long before main.
extern "C" const char* PCMallocSysfsCpuRootForTesting() { return getenv(kFixtureRootVariable); }

int main(int argc, char** argv) {
  if (argc >= 2 && strcmp(argv[argc - 1], "sharded") == 0 && getenv(kFixtureRootVariable) == nullptr) {
    const std::string root = MakeFixtureTopology();
    setenv(kFixtureRootVariable, root.c_str(), 1);
    std::vector<char*> args(argv, argv + argc);
    args.back() = nullptr;
    pid_t pid = fork();
    if (pid == 0) {
      execv("/proc/self/exe", args.data());
      _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    std::filesystem::remove_all(root);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
  }

  char log_pattern[] = "/tmp/fork_safety_probe_logs_XXXXXX";
  const char* log_dir = mkdtemp(log_pattern);
  CHECK(log_dir != nullptr);
  std::string log_flag = std::string("--log_dir=") + log_dir;
  // The probe stays the user it was started as (start-up would switch root to another user).
  std::string uid_flag = "--uid=";
  std::vector<char*> args(argv, argv + argc);
  args.insert(args.begin() + 1, {log_flag.data(), uid_flag.data()});
  args.push_back(nullptr);
  int args_count = static_cast<int>(args.size()) - 1;
  char** args_data = args.data();
  InitVornel(argv[0], &args_count, &args_data, true);
  if (args_count < 2) {
    fprintf(stderr, "usage: %s LIBRARY [CHILDREN] [sharded]\n", argv[0]);
    return 2;
  }
  const char* library = args_data[1];
  const int children = args_count >= 3 ? atoi(args_data[2]) : kDefaultChildren;

  std::vector<std::thread> workers;
  for (int w = 0; w < kAllocationWorkers; ++w) workers.emplace_back(AllocationWorker, w);
  workers.emplace_back(MappingWorker, kAllocationWorkers);
  workers.emplace_back(LoadingWorker, kAllocationWorkers + 1, library);

  int hung = 0;
  int failed = 0;
  for (int i = 0; i < children; ++i) {
    const bool fatal = i >= children - kFatalChildren;
    const bool check_log = i % kCheckLogEvery == 0;
    RunWorkers();
    forking.store(true);
    const pid_t pid = fork();
    CHECK(pid >= 0);
    if (pid == 0) {
      alarm(kChildTimeLimitMillis / 1000 + 5);
      ChildBody(library, i, check_log, fatal);
    }
    forking.store(false);
    forking.notify_all();
    running.store(false);
    int status = 0;
    if (WaitWithWatchdog(pid, &status)) {
      ++hung;
      fprintf(stderr, "child %d hung\n", i);
      continue;
    }
    const bool ok = fatal ? WIFSIGNALED(status) && WTERMSIG(status) == SIGABRT
                          : WIFEXITED(status) && WEXITSTATUS(status) == 0;
    if (!ok) {
      ++failed;
      fprintf(stderr, "child %d ended with status 0x%x\n", i, status);
    }
  }
  stop.store(true);
  running.store(true);
  running.notify_all();
  for (std::thread& t : workers) t.join();

  std::string sharded = "no allocator statistics";
  const std::string stats = pcmalloc::MallocExtension::GetStats();
  const size_t at = stats.find("Number of active sharded transfer caches:");
  if (at != std::string::npos) sharded = stats.substr(at, stats.find('\n', at) - at);
  printf("children %d hung %d failed %d; %s\n", children, hung, failed, sharded.c_str());
  if (getenv(kFixtureRootVariable) != nullptr && at != std::string::npos &&
      atoi(stats.c_str() + at + strlen("Number of active sharded transfer caches:")) == 0) {
    fprintf(stderr, "the fixture topology did not turn the sharded transfer caches on\n");
    ++failed;
  }
  std::error_code ignored;
  std::filesystem::remove_all(log_dir, ignored);
  return hung == 0 && failed == 0 ? 0 : 1;
}
