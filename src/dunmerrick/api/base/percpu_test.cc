#include "dunmerrick/api/base/percpu.h"

#include <dirent.h>
#include <elf.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "dunmerrick/api/base/percpu_spinlock.h"
#include "core/flags/flag.h"
#include "core/base/internal/sysinfo.h"
#include "testing/child_process.h"
#include "testing/refused_calls.h"
#include "testing/test.h"

CORE_DECLARE_FLAG(int, v);

// Present where the allocator serves the program: the test main then switches its per-CPU caches
// on, which decides the per-CPU state before any test runs.
namespace pcmalloc {
namespace pcmalloc_internal {
__attribute__((weak)) void ActivatePerCpuCaches();
}  // namespace pcmalloc_internal
}  // namespace pcmalloc

// The linker's bounds of the section that lists every descriptor.
extern "C" {
extern const void* const __start___rseq_cs_ptr_array[];
extern const void* const __stop___rseq_cs_ptr_array[];
}

namespace {

namespace percpu = ::base::subtle::percpu;
using percpu::Handle;

// The CPUs this thread may run on.
std::vector<int> AllowedCpuList() {
  std::vector<int> cpus;
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof(set), &set) != 0) return cpus;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (CPU_ISSET(cpu, &set)) cpus.push_back(cpu);
  }
  return cpus;
}

int AllowedCpus() {
  const int n = static_cast<int>(AllowedCpuList().size());
  return n > 0 ? n : 1;
}

int64_t Total(Handle h) {
  int64_t sum = 0;
  for (int cpu = 0; cpu < percpu::percpu_internal::NumCpuSlots(); ++cpu) {
    sum += __atomic_load_n(percpu::Slot(h, cpu), __ATOMIC_RELAXED);
  }
  return sum;
}

// ---------------------------------------------------------------------------------------------
// The process-wide mode is decided once, so each mode is tested in a freshly executed copy of
// this binary: the helper below works only when started by the test after it.

Handle stress_handle = 0;
std::atomic<int64_t> signal_adds{0};
constexpr int64_t kSignalDelta = 1000;
constexpr int kStressMicros = 600 * 1000;

void AddFromSignal(int) {
  percpu::AtomicFetchAdd(stress_handle, kSignalDelta);
  signal_adds.fetch_add(1, std::memory_order_relaxed);
}

// Reports the memory files made for the task-migration machinery: "exports=<flags> <address>".
void ReportMigrationExports() {
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) return;
  long flags = -1;
  unsigned long address = 0;
  while (dirent* entry = readdir(dir)) {
    char link[256];
    const std::string path = std::string("/proc/self/fd/") + entry->d_name;
    const ssize_t n = readlink(path.c_str(), link, sizeof(link) - 1);
    if (n <= 0) continue;
    link[n] = '\0';
    const int fd = atoi(entry->d_name);
    if (strncmp(link, "/memfd:rseq_flags_export", 24) == 0) {
      uint32_t v = 0;
      if (pread(fd, &v, sizeof(v), 0) == sizeof(v)) flags = v;
    } else if (strncmp(link, "/memfd:rseq_export", 18) == 0) {
      uint64_t v = 0;
      if (pread(fd, &v, sizeof(v), 0) == sizeof(v)) address = v;
    }
  }
  closedir(dir);
  const bool address_ok =
      address == reinterpret_cast<uintptr_t>(&percpu::RestoreRegistrationsAfterTeskTaskMigration);
  fprintf(stderr, "exports=%ld %d\n", flags, address_ok);
}

TEST_CASE("per-CPU counter stress (exec'd helper)") {
  if (getenv("PERCPU_TEST_HELPER") == nullptr) return;
  core::SetFlag(&FLAGS_v, 1);  // the mode is logged once at verbosity 1
  const int num_cpus = percpu::percpu_internal::NumCpuSlots();
  const int allowed = AllowedCpus();
  stress_handle = percpu::AllocHandle();

  struct sigaction sa = {};
  sa.sa_handler = AddFromSignal;
  sa.sa_flags = SA_RESTART;
  REQUIRE_EQ(sigaction(SIGPROF, &sa, nullptr), 0);
  itimerval timer = {{0, 200}, {0, 200}};
  REQUIRE_EQ(setitimer(ITIMER_PROF, &timer, nullptr), 0);

  const int num_threads = 2 * (allowed > 2 ? allowed : 2);
  std::vector<std::atomic<pid_t>> tids(static_cast<size_t>(num_threads));
  std::vector<int64_t> added(static_cast<size_t>(num_threads));
  std::atomic<bool> stop{false};
  std::atomic<bool> done{false};
  std::vector<std::thread> workers;
  for (int t = 0; t < num_threads; ++t) {
    workers.emplace_back([&, t] {
      tids[static_cast<size_t>(t)].store(core::base_internal::GetTID());
      int64_t sum = 0;
      for (int64_t i = 0; !stop.load(std::memory_order_relaxed); ++i) {
        percpu::AtomicFetchAdd(stress_handle, i % 7 + 1);
        sum += i % 7 + 1;
      }
      added[static_cast<size_t>(t)] = sum;
    });
  }
  // Moves every worker to another of the CPUs this process was given, over and over (never to
  // one outside them: a run pinned to a few CPUs of a busy machine stays on its own).
  const std::vector<int> allowed_cpus = AllowedCpuList();
  std::thread migrator([&] {
    unsigned seed = 1;
    while (!done.load()) {
      for (auto& tid : tids) {
        const pid_t id = tid.load();
        if (id == 0 || allowed_cpus.empty()) continue;
        cpu_set_t set;
        CPU_ZERO(&set);
        seed = seed * 1103515245 + 12345;
        CPU_SET(allowed_cpus[(seed >> 16) % allowed_cpus.size()], &set);
        sched_setaffinity(id, sizeof(set), &set);  // may fail for a CPU outside our cpuset
      }
      usleep(100);
    }
  });
  // The run lasts its time, and then until the adds have reached two CPUs and the timer has fired:
  // on two busy CPUs the workers may get little time before the first migration lands.
  const auto cpus_reached = [&] {
    int n = 0;
    for (int cpu = 0; cpu < num_cpus; ++cpu) {
      n += __atomic_load_n(percpu::Slot(stress_handle, cpu), __ATOMIC_RELAXED) != 0;
    }
    return n;
  };
  usleep(kStressMicros);
  for (int waited = 0; waited < 30000; ++waited) {
    if ((allowed <= 1 || cpus_reached() > 1) && signal_adds.load() > 0) break;
    usleep(1000);
  }
  stop.store(true);
  for (auto& w : workers) w.join();
  done.store(true);
  migrator.join();
  itimerval off = {};
  setitimer(ITIMER_PROF, &off, nullptr);
  signal(SIGPROF, SIG_IGN);

  int64_t want = kSignalDelta * signal_adds.load();
  for (int64_t sum : added) want += sum;
  int cpus_used = 0;
  for (int cpu = 0; cpu < num_cpus; ++cpu) cpus_used += *percpu::Slot(stress_handle, cpu) != 0;
  EXPECT_EQ(Total(stress_handle), want);
  EXPECT_GT(signal_adds.load(), 0);
  if (allowed > 1) EXPECT_GT(cpus_used, 1);

  // This thread registers lazily: only when the profiling signal happened to land on it did it
  // take a per-CPU path. Register it now so that its area shows the mode's CPU id.
  percpu::InitThreadCpuId();
  const percpu::RseqArea* area = percpu::CurrentRseqArea();
  // A registered thread registering again, as one does when the profiling signal lands between
  // its check and its registration and the handler registers it, is registered: no error.
  if (percpu::RseqCpuId(area) >= 0 && !percpu::UsingFlatVirtualCpus()) {
    EXPECT_EQ(percpu::RegisterRseq(0), 0);
  }
  if (area != &__rseq_abi) {
    // The library's area is found from our copy of its offset: it must be where the C library
    // put it.
    EXPECT_EQ(reinterpret_cast<const char*>(area),
              static_cast<const char*>(__builtin_thread_pointer()) + __rseq_offset);
  }
  fprintf(stderr, "state=%d area=%s cpu_id=%s vcpu=%d total=%s\n", percpu::PerCpuState(),
          area == &__rseq_abi ? "own" : "library",
          percpu::RseqCpuId(area) >= 0 ? "cpu" : std::to_string(percpu::RseqCpuId(area)).c_str(),
          percpu::UsingFlatVirtualCpus(), Total(stress_handle) == want ? "exact" : "wrong");
  if (getenv("TESK_TASK_MIGRATION_ENABLED") != nullptr) ReportMigrationExports();
}

// Runs the helper with `env` set, under a system-call filter that answers the calls `refused`
// with `err` when there are any.
testing::ChildResult RunStress(const std::vector<std::pair<const char*, const char*>>& env,
                               const std::vector<long>& refused = {}, int err = 0) {
  return testing::RunInChild([&] {
    if (!refused.empty() && !testing::RefuseSystemCalls(refused, err)) _exit(92);
    std::string self(4096, '\0');
    const ssize_t n = readlink("/proc/self/exe", self.data(), self.size());
    if (n <= 0) _exit(90);
    self.resize(static_cast<size_t>(n));
    for (const char* name : {"GLIBC_TUNABLES", "DUNMERRICK_API_DISABLE_RESTARTABLE_SEQUENCES",
                             "PERCPU_VCPU_MODE", "TESK_TASK_MIGRATION_ENABLED"}) {
      unsetenv(name);
    }
    for (const auto& [name, value] : env) setenv(name, value, 1);
    setenv("PERCPU_TEST_HELPER", "1", 1);
    const char* argv[] = {self.c_str(), "--test-case=per-CPU counter stress (exec'd helper)",
                          "--no-version", "--minimal", nullptr};
    execv(self.c_str(), const_cast<char* const*>(argv));
    _exit(91);
  });
}

TEST_CASE("Per-CPU adds under migration and a signal timer are exact in every mode (exec'd)") {
  struct Case {
    std::vector<std::pair<const char*, const char*>> env;
    const char* want;  // the helper's summary line
    const char* also;  // another line the output must hold, or null
    std::vector<long> refused = {};  // system calls a filter answers with `err`
    int err = 0;
  };
  const Case cases[] = {
      // The C library has registered its own area for every thread: it is used as it is.
      {{}, "state=2 area=library cpu_id=cpu vcpu=0 total=exact", nullptr},
      // Told not to, the C library registers nothing: this system registers __rseq_abi; the
      // virtual-CPU registration is refused by an upstream kernel without a word.
      {{{"GLIBC_TUNABLES", "glibc.pthread.rseq=0"}},
       "state=2 area=own cpu_id=cpu vcpu=0 total=exact", nullptr},
      {{{"GLIBC_TUNABLES", "glibc.pthread.rseq=0"}, {"PERCPU_VCPU_MODE", "NUMA"}},
       "state=2 area=own cpu_id=cpu vcpu=0 total=exact", "Unrecognized rseq_vcpu_mode 'NUMA'"},
      {{{"DUNMERRICK_API_DISABLE_RESTARTABLE_SEQUENCES", "1"}},
       "state=0 area=own cpu_id=-2 vcpu=0 total=exact", nullptr},
      {{{"DUNMERRICK_API_DISABLE_RESTARTABLE_SEQUENCES", "true"}},
       "state=2 area=library cpu_id=cpu vcpu=0 total=exact", nullptr},
      {{{"TESK_TASK_MIGRATION_ENABLED", "true"}},
       "state=2 area=library cpu_id=cpu vcpu=0 total=exact", "exports=0 1\n"},
      // A system-call filter without the kernel's fence: the slow fence moves the thread from CPU
      // to CPU, and where the filter refuses that too no fence can work, which is said, and the
      // per-CPU data stays off (the slow fence ended the process at its first use).
      {{}, "state=1 area=library cpu_id=cpu vcpu=0 total=exact", nullptr, {SYS_membarrier},
       EPERM},
      {{},
       "state=0 area=own cpu_id=-2 vcpu=0 total=exact",
       "Restartable sequences left unused: the kernel refuses the membarrier fence and "
       "sched_setaffinity (Function not implemented [38])",
       {SYS_membarrier, SYS_sched_setaffinity},
       ENOSYS},
  };
  for (const Case& c : cases) {
    CAPTURE(c.want);
    testing::ChildResult r = RunStress(c.env, c.refused, c.err);
    EXPECT_EQ(r.exit_status, 0);
    EXPECT_NE(r.output.find(c.want), std::string::npos);
    if (c.also != nullptr) EXPECT_NE(r.output.find(c.also), std::string::npos);
    EXPECT_EQ(r.output.find("WARNING"), std::string::npos);
    // The state is logged once, when it is decided at verbosity 1; where the allocator decided
    // it before the helper raised the verbosity, never.
    const size_t logged = r.output.find("per-CPU state ");
    if (&pcmalloc::pcmalloc_internal::ActivatePerCpuCaches == nullptr) {
      EXPECT_NE(logged, std::string::npos);
    }
    if (logged != std::string::npos) {
      EXPECT_EQ(r.output.find("per-CPU state ", logged + 1), std::string::npos);
    }
    if (r.exit_status != 0 || r.output.find(c.want) == std::string::npos) MESSAGE(r.output);
  }
}

// ---------------------------------------------------------------------------------------------

TEST_CASE("The 16385th static handle ends the process (child)") {
  testing::ChildResult r = testing::RunInChild([] {
    percpu::InitPerCpuObjects();
    const int64_t taken = percpu::percpu_internal::NextStaticIndexForTesting();
    Handle last = 0;
    for (int64_t i = taken; i < percpu::kMaxStaticHandles; ++i) last = percpu::StaticAllocHandle();
    // The last legal handle is usable on every CPU.
    for (int cpu = 0; cpu < percpu::percpu_internal::NumCpuSlots(); ++cpu) *percpu::Slot(last, cpu) = 1;
    fprintf(stderr, "all taken\n");
    percpu::StaticAllocHandle();
  });
  EXPECT(r.Aborted());
  EXPECT_NE(r.output.find("all taken\n"), std::string::npos);
  EXPECT_NE(r.output.find("Check idx < max_objects_ failed: percpu-allocator: invalid idx"),
            std::string::npos);
}

TEST_CASE("Static handles are distinct slots a page apart per CPU") {
  const Handle a = percpu::StaticAllocHandle();
  const Handle b = percpu::StaticAllocHandle();
  EXPECT_NE(a, b);
  for (int cpu = 0; cpu < percpu::percpu_internal::NumCpuSlots(); ++cpu) {
    EXPECT_EQ(*percpu::Slot(a, cpu), 0);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(percpu::Slot(a, cpu)) - a, cpu * percpu::kPerCpuStride);
    *percpu::Slot(a, cpu) = cpu + 1;
    EXPECT_EQ(*percpu::Slot(b, cpu), 0);
  }
}

TEST_CASE("A run of static handles lies in one chunk, after the handles taken before it") {
  struct Case {
    int64_t room;  // handles left in the current chunk before the run
    int count;
    bool skips;    // the run starts at the next chunk
  };
  const Case cases[] = {
      {4, 4, false}, {3, 4, true}, {1, 1, false}, {1, 2, true}, {512, 512, false},
  };
  constexpr int64_t kPerChunk = percpu::kHandlesPerChunk;
  const int cpus = percpu::percpu_internal::NumCpuSlots();
  for (const Case& c : cases) {
    CAPTURE(c.room);
    CAPTURE(c.count);
    percpu::InitPerCpuObjects();
    // Takes single handles up to the wanted room; the last one sits just before the run.
    Handle before = percpu::StaticAllocHandle();
    while (kPerChunk - percpu::percpu_internal::NextStaticIndexForTesting() % kPerChunk !=
           c.room) {
      before = percpu::StaticAllocHandle();
    }
    const int64_t index = percpu::percpu_internal::NextStaticIndexForTesting();
    const Handle run = percpu::StaticAllocHandles(c.count);
    const Handle after = percpu::StaticAllocHandle();
    EXPECT_EQ(percpu::percpu_internal::NextStaticIndexForTesting(),
              index + (c.skips ? c.room : 0) + c.count + 1);
    // Every CPU's slots of the run lie in one page of that CPU, none shared with a neighbour.
    EXPECT_LE(run % percpu::kPerCpuStride + static_cast<uintptr_t>(c.count) * sizeof(int64_t),
              percpu::kPerCpuStride);
    EXPECT_EQ(run == before + sizeof(int64_t), !c.skips && c.room != kPerChunk);
    if (c.skips || c.room == kPerChunk) EXPECT_EQ(run % percpu::kPerCpuStride, 0u);
    for (int cpu = 0; cpu < cpus; ++cpu) *percpu::Slot(before, cpu) = -1;
    for (int cpu = 0; cpu < cpus; ++cpu) *percpu::Slot(after, cpu) = -2;
    bool zero = true;
    for (int k = 0; k < c.count; ++k) {
      const Handle h = run + static_cast<Handle>(k) * sizeof(int64_t);
      for (int cpu = 0; cpu < cpus; ++cpu) {
        zero = zero && *percpu::Slot(h, cpu) == 0;
        *percpu::Slot(h, cpu) = int64_t{k} * cpus + cpu + 1;
      }
    }
    EXPECT(zero);
    bool kept = true;
    for (int k = 0; k < c.count; ++k) {
      const Handle h = run + static_cast<Handle>(k) * sizeof(int64_t);
      for (int cpu = 0; cpu < cpus; ++cpu) {
        kept = kept && *percpu::Slot(h, cpu) == int64_t{k} * cpus + cpu + 1;
      }
    }
    EXPECT(kept);
    for (int cpu = 0; cpu < cpus; ++cpu) {
      EXPECT_EQ(*percpu::Slot(before, cpu), -1);
      EXPECT_EQ(*percpu::Slot(after, cpu), -2);
    }
  }
}

TEST_CASE("The 513th dynamic handle maps a second chunk (child)") {
  testing::ChildResult r = testing::RunInChild([] {
    // Drain what is left of a chunk: a fresh chunk hands out its first slot, at a page start.
    Handle first;
    do {
      first = percpu::AllocHandle();
    } while ((first & (percpu::kPerCpuStride - 1)) != 0);
    for (int i = 1; i < percpu::kHandlesPerChunk; ++i) {
      const Handle h = percpu::AllocHandle();
      if (h < first || h >= first + percpu::kPerCpuStride) fprintf(stderr, "outside %d\n", i);
    }
    const Handle next = percpu::AllocHandle();
    if (next >= first && next < first + percpu::kPerCpuStride) fprintf(stderr, "same chunk\n");
    if ((next & (percpu::kPerCpuStride - 1)) != 0) fprintf(stderr, "not a chunk start\n");
  });
  EXPECT_EQ(r.exit_status, 0);
  EXPECT_EQ(r.output, "");
}

TEST_CASE("A freed and reallocated dynamic handle reads zero; freeing a static one is ignored") {
  testing::ChildResult r = testing::RunInChild([] {
    const int num_cpus = percpu::percpu_internal::NumCpuSlots();
    const Handle h = percpu::AllocHandle();
    for (int cpu = 0; cpu < num_cpus; ++cpu) *percpu::Slot(h, cpu) = 77;
    percpu::FreeHandle(h);
    const Handle again = percpu::AllocHandle();
    if (again != h) fprintf(stderr, "not reused\n");
    for (int cpu = 0; cpu < num_cpus; ++cpu) {
      if (*percpu::Slot(again, cpu) != 0) fprintf(stderr, "cpu %d not zero\n", cpu);
    }
    const Handle s = percpu::StaticAllocHandle();
    percpu::FreeHandle(s);
    percpu::FreeHandle(0);
    const Handle d = percpu::AllocHandle();
    if (d == s || d == 0) fprintf(stderr, "static handle handed out\n");
  });
  EXPECT_EQ(r.exit_status, 0);
  EXPECT_EQ(r.output, "");
}

// The names of the executable's own symbols by run-time address, read from its symbol table
// (local symbols included, which the dynamic symbol table lacks).
std::map<uintptr_t, std::string> OwnSymbols() {
  std::map<uintptr_t, std::string> by_address;
  const int fd = open("/proc/self/exe", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return by_address;
  struct stat st;
  fstat(fd, &st);
  void* mem = mmap(nullptr, static_cast<size_t>(st.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
  close(fd);
  if (mem == MAP_FAILED) return by_address;
  const char* base = static_cast<const char*>(mem);
  const auto* eh = reinterpret_cast<const Elf64_Ehdr*>(base);
  const auto* sections = reinterpret_cast<const Elf64_Shdr*>(base + eh->e_shoff);
  std::map<std::string, uintptr_t> by_name;
  for (int i = 0; i < eh->e_shnum; ++i) {
    if (sections[i].sh_type != SHT_SYMTAB) continue;
    const auto* syms = reinterpret_cast<const Elf64_Sym*>(base + sections[i].sh_offset);
    const char* strings = base + sections[sections[i].sh_link].sh_offset;
    for (size_t j = 0; j < sections[i].sh_size / sizeof(Elf64_Sym); ++j) {
      if (syms[j].st_value == 0 || syms[j].st_name == 0) continue;
      by_name[strings + syms[j].st_name] = syms[j].st_value;
    }
  }
  munmap(mem, static_cast<size_t>(st.st_size));
  // The load bias, from one function whose address this code knows.
  const auto known = by_name.find("RseqFunction_PerCpuCmpxchg64");
  if (known == by_name.end()) return by_address;
  const uintptr_t bias = reinterpret_cast<uintptr_t>(&RseqFunction_PerCpuCmpxchg64) - known->second;
  for (const auto& [name, value] : by_name) by_address[value + bias] = name;
  return by_address;
}

TEST_CASE("Restartable-sequence descriptors and trampolines carry their names and signature") {
  struct Descriptor {
    uint32_t version;
    uint32_t flags;
    uint64_t start_ip;
    uint64_t post_commit_offset;
    uint64_t abort_ip;
  };
  // Makes sure the inline sequences are present in this binary.
  const Handle h = percpu::AllocHandle();
  percpu::AtomicFetchAdd(h, 1);
  std::map<uintptr_t, std::string> symbols = OwnSymbols();
  REQUIRE_FALSE(symbols.empty());
  std::vector<std::string> kinds;
  for (const void* const* p = __start___rseq_cs_ptr_array; p < __stop___rseq_cs_ptr_array; ++p) {
    const Descriptor* d = static_cast<const Descriptor*>(*p);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(d) % 32, 0u);
    EXPECT_EQ(d->version, 0u);
    EXPECT_EQ(d->flags, 0u);
    EXPECT_GT(d->post_commit_offset, 0u);
    EXPECT((d->abort_ip < d->start_ip || d->abort_ip >= d->start_ip + d->post_commit_offset));
    static constexpr unsigned char kNopWithSignature[] = {0x0f, 0x1f, 0x05, 0x53,
                                                          0x30, 0x05, 0x53};
    EXPECT_EQ(memcmp(reinterpret_cast<const void*>(d->abort_ip - 7), kNopWithSignature, 7), 0);
    const std::string n = symbols[reinterpret_cast<uintptr_t>(d)];
    const std::string t = symbols[d->abort_ip];
    CAPTURE(n);
    CAPTURE(t);
    // This layer's sequences, and the allocator's where it serves the program.
    REQUIRE((n.rfind("__rseq_cs_RseqFunction_", 0) == 0 ||
             n.rfind("__rseq_cs_PcmallocSlab_", 0) == 0));
    // __rseq_cs_<kind>[_<number>] goes with <kind>_trampoline[_<number>].
    const std::string rest = n.substr(strlen("__rseq_cs_"));
    const size_t digits = rest.find_last_not_of("0123456789");
    const bool numbered = digits + 1 < rest.size() && rest[digits] == '_';
    const std::string kind = numbered ? rest.substr(0, digits) : rest;
    const std::string want = numbered ? kind + "_trampoline_" + rest.substr(digits + 1)
                                      : kind + "_trampoline";
    EXPECT_EQ(t, want);
    kinds.push_back(kind);
  }
  for (const char* kind : {"RseqFunction_PerCpuAtomicFetchAdd", "RseqFunction_PerCpuTryLock",
                           "RseqFunction_PerCpuCmpxchgCheck64", "RseqFunction_PerCpuCmpxchg64"}) {
    CAPTURE(kind);
    EXPECT(std::find(kinds.begin(), kinds.end(), kind) != kinds.end());
  }
}

}  // namespace
