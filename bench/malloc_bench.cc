// Allocator throughput and resident size, side by side: one workload program, built without our
// allocator, run as separate processes under glibc malloc, under LD_PRELOAD of jemalloc and of
// mimalloc, and under LD_PRELOAD of our allocator built as a preloadable shared object, with
// allocation sampling on (as in production) and off; our allocator statically linked into a
// second build of the same program (malloc_static_workload) is an extra row.
//
// Workloads (each at 1, 2, 4 and nproc threads, for a fixed time, counting allocations):
//   pairs:    each thread allocates and frees at once, sizes 16 B to 32 KiB
//   batches:  each thread allocates 64 blocks of 16 B to 32 KiB, then frees them all
//   prodcons: producer threads allocate, consumer threads free (blocks cross threads)
//   larson:   server-like: each thread replaces random blocks of a slot array; the arrays move
//             from thread to thread, so blocks are freed by threads that did not allocate them
// Thread counts above the CPUs the bench may run on are marked so. Thread t runs pinned to the
// t-th CPU the bench may run on (round robin past the last): unpinned, where the scheduler put a
// producer and its consumer swung the prodcons rows tenfold from run to run.
//
// Prints per workload and thread count the median throughput of kRepetitions runs and the peak
// resident size (VmHWM) of the median run per allocator, and the ratios ours / peer of both (a
// throughput ratio above 1: ours is faster; a peak ratio below 1: ours keeps less resident), with
// the transparent-huge-page mode, the kernel and the CPU.
//
// Before the rows, each allocator's peak resident size of a run that does no work (the program's
// own start-up plus the allocator's fixed start-up memory: metadata, page map, first heap): what a
// row's peak holds above it is the workload's part.
//
// Fragmentation (one run per allocator): 1 GiB of mixed sizes (16 B to 1 MiB), a random 90 %
// freed; resident size at its peak (VmHWM), after the frees, after the allocator's own purge
// (ours: ReleaseMemoryToSystem; glibc: malloc_trim(0); jemalloc: the purge of every arena through
// mallctl; mimalloc: mi_collect(true)) and after 10 s idle, with ratios ours / peer (below 1:
// ours keeps less resident).
//
// Each throughput row ends with its verdict in words: which allocator is fastest, how far ours
// (sampling on) is from it, which keeps the least resident, and what sampling leaves of ours
// without it: the median and range of the repetitions' ratios, each repetition running the two
// one after the other, so that a change of the machine's load between repetitions (other
// programs compiling) moves both alike.
//
// The goals close the output: throughput at least 0.9 of mimalloc's on every throughput row, peak
// resident size at most 1.05 of jemalloc's on every row, ours with sampling on at least 0.9 of
// ours without it at the largest thread count of each workload (that median ratio), and the peak
// and final resident
// sizes of the fragmentation run at most jemalloc's.
//
// Usage: malloc_bench [WORKLOAD...]   (driver; WORKLOAD among the four above and "frag")
//        malloc_bench --run W T [--nosample]  (one measurement: workload W at T threads; prints
//                                             ops/s and the peak resident KiB; W "idle" does
//                                             no work)
//        malloc_bench --frag [--nosample]     (one fragmentation run; prints four sizes in KiB)
#include <dlfcn.h>
#include <fcntl.h>
#include <malloc.h>
#include <pthread.h>
#include <sched.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#ifdef PCMALLOC_BENCH_STATIC
extern "C" size_t MallocExtension_Internal_ReleaseMemoryToSystem(size_t bytes);
extern "C" void PCMalloc_Internal_SetProfileSamplingRate(size_t rate);
namespace pcmalloc {
namespace pcmalloc_internal {
void ActivatePerCpuCaches();
}  // namespace pcmalloc_internal
}  // namespace pcmalloc
#endif

namespace {

constexpr double kRunSeconds = 0.4;
constexpr int kRepetitions = 3;
constexpr int kBatchBlocks = 64;
constexpr int kLarsonSlots = 1000;
constexpr int kLarsonRoundOps = 16384;  // between hand-overs of the arrays
constexpr size_t kQueueSlots = 1024;

// The goals' thresholds: ours / mimalloc throughput, ours / jemalloc peak resident size, and ours
// sampling / ours not sampling throughput.
constexpr double kMinThroughputOfMimalloc = 0.9;
constexpr double kMaxPeakOfJemalloc = 1.05;
constexpr double kMinSampledOfUnsampled = 0.9;

// Sizes of 16 B to 32 KiB, most of them small, from a cheap generator.
struct SizeStream {
  uint64_t state;
  size_t Next() {
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    const unsigned r = static_cast<unsigned>(state >> 33);
    const unsigned bucket = r % 16;                     // 16 B << 0 … 11, small ones weighted
    const unsigned shift = bucket < 8 ? bucket / 2 : bucket - 4;
    return (size_t{16} << shift) + (r >> 8) % (size_t{16} << shift);
  }
};

inline void Touch(void* p, size_t size) {
  static_cast<volatile char*>(p)[0] = 1;
  static_cast<volatile char*>(p)[size - 1] = 1;
}

// Pins the calling thread to the `n`-th CPU (modulo their number) of the process's affinity set.
void PinToAllowedCpu(int n) {
  cpu_set_t allowed;
  if (sched_getaffinity(0, sizeof(allowed), &allowed) != 0) return;
  const int count = CPU_COUNT(&allowed);
  if (count == 0) return;
  int left = n % count;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (!CPU_ISSET(cpu, &allowed) || left-- != 0) continue;
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(cpu, &one);
    pthread_setaffinity_np(pthread_self(), sizeof(one), &one);
    return;
  }
}

template <typename Body>
uint64_t RunThreads(int threads, Body body) {
  std::atomic<bool> stop{false};
  std::vector<uint64_t> counts(static_cast<size_t>(threads) * 8, 0);
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t) {
    pool.emplace_back([&, t] {
      PinToAllowedCpu(t);
      counts[static_cast<size_t>(t) * 8] = body(t, stop);
    });
  }
  std::this_thread::sleep_for(std::chrono::duration<double>(kRunSeconds));
  stop.store(true);
  for (auto& th : pool) th.join();
  uint64_t total = 0;
  for (int t = 0; t < threads; ++t) total += counts[static_cast<size_t>(t) * 8];
  return total;
}

uint64_t Pairs(int threads) {
  return RunThreads(threads, [](int t, std::atomic<bool>& stop) {
    SizeStream sizes{static_cast<uint64_t>(t) + 1};
    uint64_t n = 0;
    while (!stop.load(std::memory_order_relaxed)) {
      for (int i = 0; i < 256; ++i) {
        const size_t size = sizes.Next();
        void* p = malloc(size);
        Touch(p, size);
        free(p);
      }
      n += 256;
    }
    return n;
  });
}

uint64_t Batches(int threads) {
  return RunThreads(threads, [](int t, std::atomic<bool>& stop) {
    SizeStream sizes{static_cast<uint64_t>(t) + 7};
    void* blocks[kBatchBlocks];
    uint64_t n = 0;
    while (!stop.load(std::memory_order_relaxed)) {
      for (int i = 0; i < kBatchBlocks; ++i) {
        const size_t size = sizes.Next();
        blocks[i] = malloc(size);
        Touch(blocks[i], size);
      }
      for (int i = 0; i < kBatchBlocks; ++i) free(blocks[i]);
      n += kBatchBlocks;
    }
    return n;
  });
}

// One producer and one consumer per ring; a single thread plays both roles in turn.
uint64_t ProducerConsumer(int threads) {
  const int rings = std::max(1, threads / 2);
  std::vector<std::vector<std::atomic<void*>>> queues;
  for (int r = 0; r < rings; ++r) queues.emplace_back(kQueueSlots);
  auto produce = [](std::vector<std::atomic<void*>>& q, SizeStream& sizes, size_t& head) {
    std::atomic<void*>& slot = q[head % kQueueSlots];
    if (slot.load(std::memory_order_acquire) != nullptr) return false;
    const size_t size = sizes.Next() % 1024 + 16;
    void* p = malloc(size);
    Touch(p, size);
    slot.store(p, std::memory_order_release);
    ++head;
    return true;
  };
  auto consume = [](std::vector<std::atomic<void*>>& q, size_t& tail) {
    void* p = q[tail % kQueueSlots].exchange(nullptr, std::memory_order_acquire);
    if (p == nullptr) return false;
    free(p);
    ++tail;
    return true;
  };
  uint64_t total;
  if (threads == 1) {
    total = RunThreads(1, [&](int, std::atomic<bool>& stop) {
      SizeStream sizes{3};
      size_t head = 0, tail = 0;
      uint64_t n = 0;
      while (!stop.load(std::memory_order_relaxed)) {
        for (int i = 0; i < 64 && produce(queues[0], sizes, head); ++i) ++n;
        while (consume(queues[0], tail)) {
        }
      }
      return n;
    });
  } else {
    total = RunThreads(rings * 2, [&](int t, std::atomic<bool>& stop) {
      std::vector<std::atomic<void*>>& q = queues[static_cast<size_t>(t / 2)];
      uint64_t n = 0;
      size_t index = 0;
      SizeStream sizes{static_cast<uint64_t>(t) + 11};
      while (!stop.load(std::memory_order_relaxed)) {
        const bool moved = (t % 2 == 0) ? produce(q, sizes, index) : consume(q, index);
        if (moved && t % 2 == 0) ++n;
        if (!moved) std::this_thread::yield();
      }
      return n;
    });
  }
  for (auto& q : queues) {
    for (auto& slot : q) free(slot.exchange(nullptr));
  }
  return total;
}

uint64_t Larson(int threads) {
  std::vector<std::vector<void*>> arrays(static_cast<size_t>(threads));
  std::vector<std::atomic<int>> owner_round(static_cast<size_t>(threads));
  for (auto& a : arrays) {
    a.resize(kLarsonSlots);
    SizeStream sizes{99};
    for (void*& p : a) p = malloc(sizes.Next() % 1000 + 16);
  }
  std::atomic<int> round_done{0};
  const uint64_t total = RunThreads(threads, [&](int t, std::atomic<bool>& stop) {
    SizeStream sizes{static_cast<uint64_t>(t) + 5};
    uint64_t n = 0;
    for (int round = 0; !stop.load(std::memory_order_relaxed); ++round) {
      // Each round a thread works on another thread's array: frees cross threads.
      std::vector<void*>& a = arrays[static_cast<size_t>((t + round) % threads)];
      for (int i = 0; i < kLarsonRoundOps; ++i) {
        const size_t slot = sizes.Next() % kLarsonSlots;
        free(a[slot]);
        const size_t size = sizes.Next() % 1000 + 16;
        a[slot] = malloc(size);
        Touch(a[slot], size);
      }
      n += kLarsonRoundOps;
      // Rounds advance together, so no two threads share an array.
      round_done.fetch_add(1);
      while (round_done.load() < (round + 1) * threads) {
        if (stop.load(std::memory_order_relaxed)) {
          round_done.fetch_add(1 << 20);  // releases the others
          return n;
        }
        std::this_thread::yield();
      }
    }
    return n;
  });
  for (auto& a : arrays) {
    for (void* p : a) free(p);
  }
  return total;
}

constexpr size_t kFragBytes = size_t{1} << 30;
constexpr int kFragIdleSeconds = 10;

// A /proc/self/status figure in KiB ("VmHWM", "VmRSS"), read with plain system calls: the
// stream classes' first use faults in some 0.5 MiB of the C++ library's code, which would count in
// the peak of every allocator whose resident size has not dropped since the run.
long StatusKiB(const char* key) {
  char text[4096];
  const int fd = open("/proc/self/status", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  size_t used = 0;
  ssize_t n;
  while (used < sizeof(text) - 1 &&
         (n = read(fd, text + used, sizeof(text) - 1 - used)) > 0) {
    used += static_cast<size_t>(n);
  }
  close(fd);
  text[used] = '\0';
  const size_t len = strlen(key);
  for (const char* line = text; *line != '\0';) {
    if (strncmp(line, key, len) == 0 && line[len] == ':') return atol(line + len + 1);
    const char* end = strchr(line, '\n');
    if (end == nullptr) break;
    line = end + 1;
  }
  return -1;
}

// The purge of whichever allocator serves this process.
void PurgeAllocator() {
#ifdef PCMALLOC_BENCH_STATIC
  MallocExtension_Internal_ReleaseMemoryToSystem(SIZE_MAX);
  return;
#else
  using OursRelease = size_t (*)(size_t);
  using Mallctl = int (*)(const char*, void*, size_t*, void*, size_t);
  using MiCollect = void (*)(bool);
  if (auto ours = reinterpret_cast<OursRelease>(
          dlsym(RTLD_DEFAULT, "PcmallocPreloadReleaseMemoryToSystem"))) {
    ours(SIZE_MAX);
  } else if (auto mallctl = reinterpret_cast<Mallctl>(dlsym(RTLD_DEFAULT, "mallctl"))) {
    // 4096 names every arena.
    mallctl("arena.4096.purge", nullptr, nullptr, nullptr, 0);
  } else if (auto collect = reinterpret_cast<MiCollect>(dlsym(RTLD_DEFAULT, "mi_collect"))) {
    collect(true);
  } else {
    malloc_trim(0);
  }
#endif
}

// Switches allocation sampling off in our allocator; the peers do not sample.
void SamplingOff() {
#ifdef PCMALLOC_BENCH_STATIC
  PCMalloc_Internal_SetProfileSamplingRate(0);
#else
  using SetRate = void (*)(size_t);
  if (auto set = reinterpret_cast<SetRate>(
          dlsym(RTLD_DEFAULT, "PcmallocPreloadSetProfileSamplingRate"))) {
    set(0);
  }
#endif
}

int RunFragmentation() {
  SizeStream sizes{7};
  std::mt19937_64 rng(11);
  std::vector<void*> blocks;
  blocks.reserve(size_t{1} << 18);
  size_t total = 0;
  while (total < kFragBytes) {
    size_t size = sizes.Next();
    // One block in 64 is large: 64 KiB to 1 MiB.
    if (rng() % 64 == 0) size = (size_t{64} << 10) + rng() % (size_t{960} << 10);
    void* p = malloc(size);
    if (p == nullptr) return 3;
    memset(p, 1, size);
    blocks.push_back(p);
    total += size;
  }
  std::shuffle(blocks.begin(), blocks.end(), rng);
  const size_t keep = blocks.size() / 10;
  for (size_t i = keep; i < blocks.size(); ++i) free(blocks[i]);
  const long peak = StatusKiB("VmHWM");
  const long after_free = StatusKiB("VmRSS");
  PurgeAllocator();
  const long after_purge = StatusKiB("VmRSS");
  sleep(kFragIdleSeconds);
  const long after_idle = StatusKiB("VmRSS");
  printf("%ld %ld %ld %ld\n", peak, after_free, after_purge, after_idle);
  for (size_t i = 0; i < keep; ++i) free(blocks[i]);
  return 0;
}

const char* const kWorkloads[] = {"pairs", "batches", "prodcons", "larson"};

int RunOne(const char* workload, int threads) {
  uint64_t ops = 0;
  if (strcmp(workload, "idle") == 0) {
    // No work: the start-up's peak.
  } else if (strcmp(workload, "pairs") == 0) {
    ops = Pairs(threads);
  } else if (strcmp(workload, "batches") == 0) {
    ops = Batches(threads);
  } else if (strcmp(workload, "prodcons") == 0) {
    ops = ProducerConsumer(threads);
  } else if (strcmp(workload, "larson") == 0) {
    ops = Larson(threads);
  } else {
    fprintf(stderr, "unknown workload %s\n", workload);
    return 2;
  }
  printf("%.0f %ld\n", static_cast<double>(ops) / kRunSeconds, StatusKiB("VmHWM"));
  return 0;
}

struct Allocator {
  const char* name;
  std::string program;
  std::string preload;  // empty: none
  bool no_sampling = false;
  bool fragmentation = true;  // whether it has a fragmentation row
};

// Runs the program with `args` in a child process under the allocator; its output, or empty
// when the run failed.
std::string RunChild(const Allocator& a, const std::vector<std::string>& args) {
  int fds[2];
  if (pipe(fds) != 0) return "";
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(fds[1], 1);
    close(fds[0]);
    close(fds[1]);
    if (!a.preload.empty()) setenv("LD_PRELOAD", a.preload.c_str(), 1);
    std::vector<char*> argv = {const_cast<char*>(a.program.c_str())};
    for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    if (a.no_sampling) argv.push_back(const_cast<char*>("--nosample"));
    argv.push_back(nullptr);
    execv(a.program.c_str(), argv.data());
    _exit(127);
  }
  close(fds[1]);
  std::string out;
  char buf[256];
  ssize_t n;
  while ((n = read(fds[0], buf, sizeof(buf))) > 0) out.append(buf, static_cast<size_t>(n));
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "";
  return out;
}

struct Measurement {
  double ops_per_second = -1;  // -1: the run failed
  double peak_mib = -1;
};

Measurement Measure(const Allocator& a, const char* workload, int threads) {
  const std::string out = RunChild(a, {"--run", workload, std::to_string(threads)});
  Measurement m;
  long peak_kib = 0;
  if (!out.empty() && sscanf(out.c_str(), "%lf %ld", &m.ops_per_second, &peak_kib) == 2) {
    m.peak_mib = static_cast<double>(peak_kib) / 1024;
  }
  return m;
}

bool IsOurs(const Allocator& a) { return strncmp(a.name, "ours", 4) == 0; }

// The index of the allocator named `name`, or -1.
int IndexOf(const std::vector<Allocator>& allocators, const char* name) {
  for (size_t i = 0; i < allocators.size(); ++i) {
    if (strcmp(allocators[i].name, name) == 0) return static_cast<int>(i);
  }
  return -1;
}

// A row's verdict in words, e.g. "mimalloc is fastest, ours 0.83x of it; jemalloc keeps least".
std::string Verdict(const std::vector<Allocator>& allocators,
                    const std::vector<Measurement>& median) {
  int fastest = -1;
  int smallest = -1;
  for (size_t i = 0; i < allocators.size(); ++i) {
    if (median[i].ops_per_second <= 0) continue;
    const int k = static_cast<int>(i);
    if (fastest < 0 || median[i].ops_per_second > median[fastest].ops_per_second) fastest = k;
    if (smallest < 0 || median[i].peak_mib < median[smallest].peak_mib) smallest = k;
  }
  if (fastest < 0) return "no allocator finished this row";
  std::string verdict = std::string(allocators[fastest].name) + " is fastest";
  const int ours = IndexOf(allocators, "ours");
  if (ours >= 0 && ours != fastest && median[ours].ops_per_second > 0) {
    char part[96];
    snprintf(part, sizeof(part), ", ours %.2fx of it",
             median[ours].ops_per_second / median[fastest].ops_per_second);
    verdict += part;
  }
  verdict += std::string("; ") + allocators[smallest].name + " keeps least resident";
  return verdict;
}

// The goals' verdicts, printed at the end.
std::vector<std::string> missed_goals;
int goals_checked = 0;

void CheckGoal(bool met, const std::string& what) {
  ++goals_checked;
  if (!met) missed_goals.push_back(what);
}

// The fragmentation table: resident MiB at four moments per allocator, then ratios.
void FragmentationTable(const std::vector<Allocator>& allocators) {
  const char* const kMoments[] = {"peak", "freed", "purged", "idle"};
  std::vector<std::vector<double>> mib(allocators.size(), std::vector<double>(4, -1));
  for (size_t i = 0; i < allocators.size(); ++i) {
    if (!allocators[i].fragmentation) continue;
    const std::string out = RunChild(allocators[i], {"--frag"});
    long v[4];
    if (!out.empty() && sscanf(out.c_str(), "%ld %ld %ld %ld", &v[0], &v[1], &v[2], &v[3]) == 4) {
      for (int k = 0; k < 4; ++k) mib[i][k] = static_cast<double>(v[k]) / 1024;
    }
  }
  printf("\nfragmentation: 1 GiB of 16 B to 1 MiB, 90 %% freed at random; resident MiB\n");
  printf("%-14s", "allocator");
  for (const char* m : kMoments) printf(" %9s", m);
  printf("\n");
  for (size_t i = 0; i < allocators.size(); ++i) {
    if (!allocators[i].fragmentation) continue;
    printf("%-14s", allocators[i].name);
    for (int k = 0; k < 4; ++k) printf(" %9.1f", mib[i][k]);
    printf("\n");
  }
  for (size_t o = 0; o < allocators.size(); ++o) {
    if (!IsOurs(allocators[o]) || !allocators[o].fragmentation) continue;
    for (size_t p = 0; p < allocators.size(); ++p) {
      if (IsOurs(allocators[p])) continue;
      printf("%s/%s", allocators[o].name, allocators[p].name);
      for (int k = 0; k < 4; ++k) {
        printf(" %s %.2f", kMoments[k], mib[p][k] > 0 ? mib[o][k] / mib[p][k] : 0.0);
      }
      printf("\n");
      if (strcmp(allocators[p].name, "jemalloc") == 0) {
        const std::string row = std::string("frag ") + allocators[o].name + "/jemalloc";
        CheckGoal(mib[o][0] > 0 && mib[o][0] <= mib[p][0], row + " peak");
        CheckGoal(mib[o][3] > 0 && mib[o][3] <= mib[p][3], row + " final");
      }
    }
  }
  fflush(stdout);
}

std::string FirstLine(const char* path, const char* prefix) {
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    if (prefix == nullptr) return line;
    if (line.rfind(prefix, 0) == 0) {
      const size_t colon = line.find(": ");
      return colon == std::string::npos ? line : line.substr(colon + 2);
    }
  }
  return "unknown";
}

bool Readable(const std::string& path) { return access(path.c_str(), R_OK) == 0; }

bool Selected(const std::vector<std::string>& only, const char* workload) {
  return only.empty() || std::find(only.begin(), only.end(), workload) != only.end();
}

int Driver(const char* self, const std::vector<std::string>& only) {
  std::string dir = self;
  dir = dir.substr(0, dir.rfind('/') + 1);
  std::vector<Allocator> allocators = {{"glibc", self, ""}};
  const char* jemalloc = "/usr/lib/x86_64-linux-gnu/libjemalloc.so.2";
  const char* mimalloc = "/usr/lib/x86_64-linux-gnu/libmimalloc.so.2";
  if (Readable(jemalloc)) allocators.push_back({"jemalloc", self, jemalloc});
  if (Readable(mimalloc)) allocators.push_back({"mimalloc", self, mimalloc});
#ifdef PCMALLOC_BENCH_PRELOAD
  const std::string ours_preload = PCMALLOC_BENCH_PRELOAD;
  if (Readable(ours_preload)) {
    allocators.push_back({"ours", self, ours_preload});
    allocators.push_back({"ours-nosample", self, ours_preload, true});
  }
#endif
  const std::string ours_static = dir + "malloc_static_workload";
  if (Readable(ours_static)) allocators.push_back({"ours-static", ours_static, "", false, false});

  utsname u{};
  uname(&u);
  // nproc: the CPUs this process may run on.
  cpu_set_t set;
  const int online = static_cast<int>(sysconf(_SC_NPROCESSORS_ONLN));
  const int allowed = sched_getaffinity(0, sizeof(set), &set) == 0 ? CPU_COUNT(&set) : online;
  printf("kernel %s %s; cpu %s; THP %s; %d CPUs available (nproc), one thread pinned to each; "
         "median of %d runs of %.1f s\n",
         u.sysname, u.release, FirstLine("/proc/cpuinfo", "model name").c_str(),
         FirstLine("/sys/kernel/mm/transparent_hugepage/enabled", nullptr).c_str(), allowed,
         kRepetitions, kRunSeconds);
  std::vector<int> thread_counts = {1, 2, 4};
  if (std::find(thread_counts.begin(), thread_counts.end(), allowed) == thread_counts.end()) {
    thread_counts.push_back(allowed);
  }
  std::sort(thread_counts.begin(), thread_counts.end());

  // The start-up's peak per allocator: the median of kRepetitions runs that do no work.
  printf("start-up peak resident (no work):");
  for (const Allocator& a : allocators) {
    std::vector<double> peaks;
    for (int r = 0; r < kRepetitions; ++r) peaks.push_back(Measure(a, "idle", 0).peak_mib);
    std::sort(peaks.begin(), peaks.end());
    printf(" %s %.1f MiB;", a.name, peaks[peaks.size() / 2]);
  }
  printf("\n");

  printf("%-9s %-14s", "workload", "threads");
  for (const Allocator& a : allocators) printf(" %21s", a.name);
  printf("   ratios ours/peer: throughput (peak resident); verdict\n");
  for (const char* workload : kWorkloads) {
    if (!Selected(only, workload)) continue;
    for (int threads : thread_counts) {
      std::vector<std::vector<Measurement>> runs(allocators.size());
      for (int r = 0; r < kRepetitions; ++r) {
        for (size_t i = 0; i < allocators.size(); ++i) {
          runs[i].push_back(Measure(allocators[i], workload, threads));
        }
      }
      const int sampled = IndexOf(allocators, "ours");
      const int unsampled = IndexOf(allocators, "ours-nosample");
      std::vector<double> sampling_ratios;  // ours / ours-nosample of each repetition, sorted
      if (sampled >= 0 && unsampled >= 0) {
        for (int r = 0; r < kRepetitions; ++r) {
          const double on = runs[sampled][r].ops_per_second;
          const double off = runs[unsampled][r].ops_per_second;
          if (on > 0 && off > 0) sampling_ratios.push_back(on / off);
        }
        std::sort(sampling_ratios.begin(), sampling_ratios.end());
      }
      std::vector<Measurement> median(allocators.size());
      char label[32];
      snprintf(label, sizeof(label), threads > allowed ? "%d (> %d CPUs)" : "%d", threads,
               allowed);
      printf("%-9s %-14s", workload, label);
      for (size_t i = 0; i < allocators.size(); ++i) {
        std::sort(runs[i].begin(), runs[i].end(), [](const Measurement& a, const Measurement& b) {
          return a.ops_per_second < b.ops_per_second;
        });
        median[i] = runs[i][runs[i].size() / 2];
        printf(" %8.2fM/s %6.1fMiB", median[i].ops_per_second / 1e6, median[i].peak_mib);
      }
      printf("  ");
      for (size_t o = 0; o < allocators.size(); ++o) {
        if (!IsOurs(allocators[o])) continue;
        for (size_t p = 0; p < allocators.size(); ++p) {
          if (IsOurs(allocators[p])) continue;
          const double speed =
              median[p].ops_per_second > 0 ? median[o].ops_per_second / median[p].ops_per_second
                                           : 0.0;
          const double peak = median[p].peak_mib > 0 ? median[o].peak_mib / median[p].peak_mib
                                                     : 0.0;
          printf(" %s/%s %.2f (%.2f)", allocators[o].name, allocators[p].name, speed, peak);
          const std::string row = std::string(workload) + " " + label + " " +
                                  allocators[o].name + "/" + allocators[p].name;
          if (strcmp(allocators[p].name, "mimalloc") == 0) {
            CheckGoal(speed >= kMinThroughputOfMimalloc,
                      row + " throughput " + std::to_string(speed));
          }
          if (strcmp(allocators[p].name, "jemalloc") == 0) {
            CheckGoal(peak > 0 && peak <= kMaxPeakOfJemalloc,
                      row + " peak " + std::to_string(peak));
          }
        }
      }
      std::string verdict = Verdict(allocators, median);
      if (sampled >= 0 && unsampled >= 0) {
        const double cost =
            sampling_ratios.empty() ? 0.0 : sampling_ratios[sampling_ratios.size() / 2];
        if (!sampling_ratios.empty()) {
          char part[96];
          snprintf(part, sizeof(part), "; sampling keeps %.2fx (%.2f-%.2f)", cost,
                   sampling_ratios.front(), sampling_ratios.back());
          verdict += part;
        }
        if (threads == thread_counts.back()) {
          CheckGoal(cost >= kMinSampledOfUnsampled, std::string(workload) + " " + label +
                                                        " ours/ours-nosample throughput " +
                                                        std::to_string(cost));
        }
      }
      printf("  %s\n", verdict.c_str());
      fflush(stdout);
    }
  }
  if (Selected(only, "frag")) FragmentationTable(allocators);
  printf("\ngoals: %d checked, %zu missed\n", goals_checked, missed_goals.size());
  for (const std::string& m : missed_goals) printf("  missed: %s\n", m.c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
#ifdef PCMALLOC_BENCH_STATIC
  pcmalloc::pcmalloc_internal::ActivatePerCpuCaches();
#endif
  const bool no_sampling = argc > 1 && strcmp(argv[argc - 1], "--nosample") == 0;
  if (no_sampling) {
    SamplingOff();
    --argc;
  }
  if (argc == 4 && strcmp(argv[1], "--run") == 0) return RunOne(argv[2], atoi(argv[3]));
  if (argc == 2 && strcmp(argv[1], "--frag") == 0) return RunFragmentation();
  return Driver(argv[0], std::vector<std::string>(argv + 1, argv + argc));
}
