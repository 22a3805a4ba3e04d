/*
 * Chooses once per process how per-CPU updates work, registers threads for restartable sequences
 * and fences the sequences in flight on other CPUs. EnsureDecided runs Decide a single time;
 * Decide probes membarrier, picks the area and the kind of CPU id, and registers the deciding
 * thread unless sequences are ruled out. Later threads register lazily in InitThreadCpuId with the
 * flags that decision stored. The fences follow the mode: a membarrier call in state 2, a walk of
 * the calling thread over the CPUs in state 1.
 */
#include "dunmerrick/api/base/percpu.h"

#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "dunmerrick/api/base/internal/signal_block.h"
#include "dunmerrick/api/base/kernel_version.h"
#include "dunmerrick/api/base/percpu_spinlock.h"
#include "dunmerrick/api/base/signal_safe_io.h"
#include "dunmerrick/api/base/vornel_syscalls.h"
#include "core/base/internal/call_once.h"
#include "core/base/internal/duplicate_global_symbols.h"
#include "core/base/internal/errno_saver.h"
#include "core/base/internal/platform_hooks.h"
#include "core/base/internal/raw_logging.h"
#include "core/base/internal/sysinfo.h"
#include "core/log/log.h"

extern "C" {
// Starts unregistered, so a thread's first per-CPU operation takes the registration path. The
// initial-exec model puts the area at a fixed offset from the thread pointer, so reaching it needs
// no call that might allocate, which matters in signal handlers.
__thread base::subtle::percpu::RseqArea __rseq_abi __attribute__((tls_model("initial-exec"))) = {
    0, base::subtle::percpu::kCpuIdUnregistered, 0, 0, {}, {0xff, 0xff, 0xff, 0xff}};
// Starts at 4, the place of cpu_id in the kernel's layout; TryRegisterVirtualCpus changes it to 30
// once flat virtual ids are registered.
int64_t __rseq_virtual_flat_cpu_id_offset = 4;
}

namespace base {
namespace subtle {
namespace percpu {
namespace percpu_internal {
// Set by Decide to the C library's __rseq_offset when that area is used, and put back to 0 if
// registering there fails.
std::atomic<ptrdiff_t> library_rseq_offset{0};
}  // namespace percpu_internal

namespace {

// These are the x86-64 Linux numbers; other architectures number the same calls differently.
constexpr long kSysRseq = 334;
constexpr long kSysMembarrier = 324;
constexpr long kSysMemfdCreate = 319;
constexpr int kRseqFlagUnregister = 1;
constexpr int kMembarrierRegisterPrivateExpeditedRseq = 256;
constexpr int kMembarrierPrivateExpeditedRseq = 128;
constexpr int kMembarrierFlagCpu = 1;
constexpr int kMaxRegisterAttempts = 100;
constexpr uint32_t kFlatVcpuFlags = 0x80000000;
constexpr uint32_t kNumaVcpuFlags = 0x40000000;
constexpr int64_t kFlatVcpuIdOffset = 30;
// Dunmerrick kernels older than this do not know virtual CPU ids.
constexpr int kVcpuMajor = 906;
constexpr int kVcpuMinor = 17;

enum PerCpuStateValue { kSlowMode = 0, kRseqSlowFences = 1, kRseqKernelFences = 2 };

// Written only while Decide runs. Relaxed access is enough because readers first pass
// EnsureDecided, whose acquire load or once call makes the decision's writes visible; the plain
// variables below rely on the same order.
std::atomic<int> per_cpu_state{kSlowMode};
int using_rseq_vcpu_mode = 0;
uint32_t rseq_register_flags = 0;
std::atomic<uint32_t>* rseq_register_flags_for_ttm = nullptr;
core::once_flag init_once;
std::atomic<bool> initialized{false};

bool ThreadRegistered() { return RseqCpuId(CurrentRseqArea()) >= 0; }

// Registering and unregistering share this call because the kernel compares area, length and
// signature with those of the registration, and refuses to unregister on a mismatch.
long RseqSyscall(RseqArea* area, int flags) {
  return syscall(kSysRseq, area, kRseqAreaLength, flags, kRseqSignature);
}

// Called before the registration it describes, so the export already holds the right flags when
// the thread becomes registered. Does nothing when no export was created.
void MirrorFlags(uint32_t flags) {
  if (rseq_register_flags_for_ttm != nullptr) {
    rseq_register_flags_for_ttm->store(flags, std::memory_order_relaxed);
  }
}

int CreateMemfd(const char* name) {
  const int fd = static_cast<int>(syscall(kSysMemfdCreate, name, MFD_CLOEXEC));
  if (fd < 0) RAW_LOG(FATAL, "Failed to create memfd. errno: %d\n", errno);
  return fd;
}

// The two memory files through which the cluster's task-migration machinery finds the
// registration flags and the function that restores registrations.
void CreateMigrationExports() {
  const int flags_fd = CreateMemfd("rseq_flags_export");
  // A new memory file is empty, and touching a mapping beyond the file's end raises SIGBUS, so it
  // gets its size before it is mapped.
  if (ftruncate(flags_fd, sizeof(uint32_t)) != 0) {
    RAW_LOG(FATAL, "Failed to ftruncate memfd. errno: %d\n", errno);
  }
  // The mapping is shared so that later stores by MirrorFlags show in the file; a private one
  // would keep them in this process.
  void* mem = mmap(nullptr, sizeof(uint32_t), PROT_READ | PROT_WRITE, MAP_SHARED, flags_fd, 0);
  if (mem == MAP_FAILED) RAW_LOG(FATAL, "Failed to mmap memfd. errno: %d\n", errno);
  rseq_register_flags_for_ttm = static_cast<std::atomic<uint32_t>*>(mem);
  rseq_register_flags_for_ttm->store(0, std::memory_order_relaxed);

  const int restore_fd = CreateMemfd("rseq_export");
  // The file receives the function's address as 8 raw bytes in machine order, not as text.
  const uint64_t address =
      reinterpret_cast<uintptr_t>(&RestoreRegistrationsAfterTeskTaskMigration);
  size_t written = 0;
  const ssize_t rc = dunmerrick::api::base::internal::signal_safe_write(
      restore_fd, reinterpret_cast<const char*>(&address), sizeof(address), &written);
  if (rc < 0) RAW_LOG(FATAL, "Failed to write to memfd. errno: %d\n", errno);
  if (written != sizeof(address)) {
    RAW_LOG(FATAL, "Failed to write to memfd. Only %lu of %lu bytes were written.\n",
            static_cast<unsigned long>(written), static_cast<unsigned long>(sizeof(address)));
  }
  // Both descriptors stay open: the machinery finds the files through them.
}

// Registers with virtual CPU ids when the kernel may offer them; whether that succeeded.
bool TryRegisterVirtualCpus() {
  using dunmerrick::api::base::LinuxKernelVersion;
  LinuxKernelVersion version;
  // Only a kernel known to be a Dunmerrick one before 906.17, such as 906.16, is ruled out here.
  // If the version can't be read or the kernel is of another kind, the registration attempt itself
  // gives the answer.
  if (LinuxKernelVersion::FillLinuxKernelVersion(&version) &&
      version.kind() == LinuxKernelVersion::kDunmerrick &&
      !version.HaveDunmerrickVersion(kVcpuMajor, kVcpuMinor)) {
    return false;
  }
  const char* text = dunmerrick::api::base::internal::thread_safe_getenv("PERCPU_VCPU_MODE");
  uint32_t flags;
  int mode;
  // An unset or empty variable means flat ids. Unrecognized text is logged and then treated like
  // "none", which leaves real CPU ids.
  if (text == nullptr || text[0] == '\0' || strcmp(text, "flat") == 0) {
    flags = kFlatVcpuFlags;
    mode = 1;
  } else if (strcmp(text, "numa") == 0) {
    flags = kNumaVcpuFlags;
    mode = 2;
  } else {
    if (strcmp(text, "none") != 0) RAW_LOG(ERROR, "Unrecognized rseq_vcpu_mode '%s'", text);
    return false;
  }
  MirrorFlags(flags);
  const int err = RegisterRseq(flags);
  if (err == 0) {
    // Stored only after success: later threads register with rseq_register_flags, so it must name
    // flags the kernel has accepted.
    using_rseq_vcpu_mode = mode;
    rseq_register_flags = flags;
    if (mode == 1) __rseq_virtual_flat_cpu_id_offset = kFlatVcpuIdOffset;
    return true;
  }
  // ENOSYS and EINVAL are the usual answers of a kernel without the call or the flag, so they pass
  // silently. Other errors are logged, and the caller falls back to real CPU ids either way.
  if (err != ENOSYS && err != EINVAL) {
    RAW_LOG(WARNING, "Failed to initialize RSEQ VCPUs in mode %d, error = %d", mode, err);
  }
  return false;
}

// Whether the calling thread may change its CPU affinity, which the fence without the kernel's
// barrier (SlowFence) moves it with: setting the affinity it has changes nothing. A system-call
// filter may refuse either call (EPERM, ENOSYS): its name and errno go to `call` and `err`.
// EINVAL, a cpuset changing meanwhile, is one SlowFence rides out.
bool AffinityCanBeSet(const char** call, int* err) {
  cpu_set_t current;
  if (sched_getaffinity(0, sizeof current, &current) != 0) {
    *call = "sched_getaffinity";
    *err = errno;
    return false;
  }
  if (sched_setaffinity(0, sizeof current, &current) != 0 && errno != EINVAL) {
    *call = "sched_setaffinity";
    *err = errno;
    return false;
  }
  return true;
}

// The one-time decision of the process's mode, run with every signal blocked.
void Decide() {
  // Either condition skips each probe and registration below, so per_cpu_state keeps its initial
  // kSlowMode.
  const bool disabled = percpu_internal::disable_rseq() || ::base::HasDuplicateGlobalSymbols();
  bool no_fence = false;
  bool library_area = false;
  if (!disabled) {
    const char* call = "";
    int err = 0;
    // The kernel refuses the expedited fence to a process that has not registered for it first.
    // Success sets state 2 only provisionally, since the thread's own registration may still fail
    // below.
    if (syscall(kSysMembarrier, kMembarrierRegisterPrivateExpeditedRseq, 0, 0) == 0) {
      per_cpu_state.store(kRseqKernelFences, std::memory_order_relaxed);
    } else if (!AffinityCanBeSet(&call, &err)) {
      // Neither fence can work: the per-CPU data stays off, as without restartable sequences.
      RAW_LOG(WARNING,
              "Restartable sequences left unused: the kernel refuses the membarrier fence and "
              "%s (%s [%d])",
              call, strerror(err), err);
      no_fence = true;
    }
  }
  if (!disabled) {
    dunmerrick::api::base::VornelSyscalls::Supported();  // runs the kernel-extension probe
    // The exports must exist before the registration attempts, because MirrorFlags drops the flags
    // while there is no mapping.
    if (tesk::IsTeskTaskMigrationEnabled()) CreateMigrationExports();
  }
  if (!disabled && !no_fence) {
    int err;
    if (__rseq_size != 0) {
      // The C library registered an area for every thread; registering ours would fail. Use its
      // area, with real CPU ids.
      library_area = true;
      // Stored first, because the check and the registration below work on the area
      // CurrentRseqArea returns, which must be the C library's by then.
      percpu_internal::library_rseq_offset.store(__rseq_offset, std::memory_order_relaxed);
      MirrorFlags(0);
      err = ThreadRegistered() ? 0 : RegisterRseq(0);
    } else if (TryRegisterVirtualCpus()) {
      err = 0;
    } else {
      // A failed virtual attempt may have left its flags in the export. rseq_register_flags is
      // still 0 then, so this puts the export back to 0 before registering with real CPU ids.
      MirrorFlags(rseq_register_flags);
      err = RegisterRseq(rseq_register_flags);
    }

    // Combines both results. With the membarrier fence, err 0 keeps state 2 and an error drops it
    // to 0. Without it, but with a settable affinity, err 0 gives state 1 and an error leaves 0.
    if (per_cpu_state.load(std::memory_order_relaxed) == kRseqKernelFences) {
      if (err != 0) {
        per_cpu_state.store(kSlowMode, std::memory_order_relaxed);
        // ENOSYS is logged here but not below: a kernel that accepted the membarrier command for
        // restartable sequences is expected to have the rseq call too.
        if (err != EINVAL) {
          RAW_LOG(WARNING, "rseq syscall failed with errno %d after membarrier syscall succeeded.",
                  err);
        }
      }
    } else if (err == 0) {
      per_cpu_state.store(kRseqSlowFences, std::memory_order_relaxed);
    } else if (err != EINVAL && err != ENOSYS) {
      RAW_LOG(WARNING, "rseq syscall failed with errno %d", err);
    }
    // The state is 0 at this point, and InitThreadCpuId will write its failure mark into the
    // current area. Resetting the offset directs that mark to __rseq_abi instead of memory the C
    // library owns.
    if (err != 0 && library_area) {
      library_area = false;
      percpu_internal::library_rseq_offset.store(0, std::memory_order_relaxed);
    }
  }
  const int state = per_cpu_state.load(std::memory_order_relaxed);
  // Builds the slow-mode lock before the first slow compare-and-swap needs it. This takes a static
  // handle, which does not ask for the mode; code called from here must not, or it would enter
  // init_once again from inside it.
  if (state == kSlowMode) EnsureSlowModeInitialized();
  if (VLOG_IS_ON(1)) {
    RAW_LOG(INFO, "per-CPU state %d, restartable-sequence area %s, virtual CPU mode %d", state,
            state == kSlowMode ? "none" : (library_area ? "of the C library" : "__rseq_abi"),
            using_rseq_vcpu_mode);
  }
}

// Signals are blocked before the once call: a handler interrupting Decide with a per-CPU operation
// of its own would wait for a once that its own thread is running. The release store comes after
// Decide, so a thread that reads true also sees the finished decision.
void EnsureDecided() {
  if (__builtin_expect(initialized.load(std::memory_order_acquire), 1)) return;
  percpu_internal::ScopedBlockAllSignals blocked;
  core::base_internal::LowLevelCallOnce(&init_once, [] {
    Decide();
    initialized.store(true, std::memory_order_release);
  });
}

}  // namespace

// Success takes more than a system call that returns 0: cpu_id must also have become non-negative.
// A call that succeeds without that is repeated, up to 100 times, while an errno ends the loop at
// once.
int RegisterRseq(uint32_t flags) {
  RseqArea* area = CurrentRseqArea();
  for (int attempt = 1; attempt <= kMaxRegisterAttempts; ++attempt) {
    if (RseqSyscall(area, static_cast<int>(flags)) == 0) {
      if (RseqCpuId(area) >= 0) return 0;
      continue;
    }
    // Saved before logging, which may change errno.
    const int err = errno;
    // The kernel answers EBUSY only to a thread registered already with this very area, length
    // and signature: a signal handler that ran between the caller's check and this call
    // registered it (a lazily registering thread interrupted by a profiling signal). It is
    // registered as asked.
    if (err == EBUSY && RseqCpuId(area) >= 0) return 0;
    if (err != EINVAL && err != ENOSYS) {
      RAW_LOG(INFO, "Rseq syscall failed on loop iteration nr %d\n", attempt);
    }
    return err;
  }
  // Reached only when all 100 calls returned 0 and cpu_id still read negative after each; the last
  // look is fatal if that has not changed.
  RAW_CHECK(ThreadRegistered(), "Unexpectedly not registered.");
  return 0;
}

// The kernel keeps writing to a registered area, and this one lies in thread-local storage, so it
// must be unregistered before that storage is released.
void UnregisterThread() {
  if (percpu_internal::UsesLibraryRseqArea()) return;
  RseqArea* area = &__rseq_abi;
  if (RseqCpuId(area) >= 0) RseqSyscall(area, kRseqFlagUnregister);
}

bool UsingFlatVirtualCpus() {
  EnsureDecided();
  return using_rseq_vcpu_mode == 1;
}

int PerCpuState() {
  EnsureDecided();
  return per_cpu_state.load(std::memory_order_relaxed);
}

bool InitThreadCpuId() {
  core::base_internal::ErrnoSaver errno_saver;  // may run in a signal handler
  EnsureDecided();
  RseqArea* area = CurrentRseqArea();
  if (per_cpu_state.load(std::memory_order_relaxed) == kSlowMode) {
    // The mark makes later IsFast calls on this thread return false at once instead of coming back
    // here.
    __atomic_store_n(&area->cpu_id, kCpuIdRegistrationFailed, __ATOMIC_RELAXED);
    return false;
  }
  // EnsureDecided may just have registered this very thread as part of the decision.
  if (RseqCpuId(area) >= 0) return true;
  const int err = RegisterRseq(rseq_register_flags);
  // Fatal because the mode holds for the whole process: registered threads update slots without
  // atomic instructions, so a thread using the slow path beside them could have its updates
  // overwritten.
  if (err != 0) RAW_LOG(FATAL, "Thread registration failed with errno %d", err);
  return true;
}

void RestoreRegistrationsAfterTeskTaskMigration() {
  // The area's memory moves with the task, so cpu_id still shows which threads were registered
  // before. If the kernel does still hold the registration, RegisterRseq turns its EBUSY into
  // success.
  if (!ThreadRegistered()) return;
  const uint32_t flags = rseq_register_flags_for_ttm != nullptr
                             ? rseq_register_flags_for_ttm->load(std::memory_order_relaxed)
                             : rseq_register_flags;
  const int err = RegisterRseq(flags);
  if (err != 0) RAW_LOG(FATAL, "Failed to restore RSEQ. errno: %d\n", err);
}

namespace percpu_internal {

int NumCpuSlots() { return core::base_internal::NumCPUs(); }

bool disable_rseq() { return dunmerrick::api::base::RestartableSequences::DisabledByEnvironment(); }

namespace {

// A negative cpu makes the kernel fence all CPUs running this process. ENXIO counts as done, and
// any other errno is fatal because callers go on to rely on the fence having happened.
void KernelFence(int cpu) {
  const long rc = syscall(kSysMembarrier, kMembarrierPrivateExpeditedRseq, kMembarrierFlagCpu, cpu);
  if (rc == 0 || errno == ENXIO) return;
  RAW_LOG(FATAL, "Upstream fence failed: %ld", -static_cast<long>(errno));
}

}  // namespace

void FenceUnsafe() {
  if (PerCpuState() == kRseqKernelFences) {
    KernelFence(-1);
    return;
  }
  // IsFast also registers the calling thread if it is not yet registered, so the check fails only
  // in slow mode.
  RAW_CHECK(IsFast(), "only safe to use RSEQ's Fence in fast mode");
  dunmerrick::api::base::RestartableSequences::SlowFence(nullptr);
}

void FenceCpuUnsafe(int cpu) {
  if (PerCpuState() == kRseqKernelFences) {
    KernelFence(cpu);
    return;
  }
  RAW_CHECK(IsFast(), "only safe to use RSEQ's Fence in fast mode");
  cpu_set_t set;
  CPU_ZERO(&set);
  // A cpu outside the set's range leaves the set empty, and SlowFence then moves the thread
  // nowhere; only a null set stands for all CPUs.
  if (cpu >= 0 && cpu < CPU_SETSIZE) CPU_SET(cpu, &set);
  dunmerrick::api::base::RestartableSequences::SlowFence(&set);
}

}  // namespace percpu_internal
}  // namespace percpu
}  // namespace subtle
}  // namespace base

namespace dunmerrick {
namespace api {
namespace base {

bool RestartableSequences::DisabledByEnvironment() {
  const char* value = internal::thread_safe_getenv("DUNMERRICK_API_DISABLE_RESTARTABLE_SEQUENCES");
  return value != nullptr && strcmp(value, "1") == 0;
}

// Works by preemption: once this thread has run on a CPU, whatever thread was running there has
// been switched out, and the kernel restarts a sequence interrupted that way. One visit per CPU is
// therefore enough.
void RestartableSequences::SlowFence(const cpu_set_t* cpus) {
  using internal::signal_safe_close;
  using internal::signal_safe_open;
  using internal::signal_safe_read;
  // Orders the caller's earlier writes before the visits, so that a sequence restarted by a visit
  // sees them.
  std::atomic_thread_fence(std::memory_order_seq_cst);
  cpu_set_t old;
  RAW_CHECK(0 == sched_getaffinity(0, sizeof(cpu_set_t), &old), "getaffinity should never fail");
  const int num_cpus = ::base::subtle::percpu::percpu_internal::NumCpuSlots();
  for (int i = 0; i < num_cpus && i < CPU_SETSIZE; ++i) {
    if (cpus != nullptr && !CPU_ISSET(i, cpus)) continue;
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(i, &one);
    if (sched_setaffinity(0, sizeof(cpu_set_t), &one) != 0) {
      // EINVAL means this thread can't run on CPU i, because it is offline or outside the cpuset,
      // so the visit is skipped. With 4 slots and CPU 2 offline, the walk covers 0, 1 and 3.
      RAW_CHECK(errno == EINVAL, "should only fail due to cpuset.cpus");
      continue;
    }
    // The visit counts only once the thread is seen running on CPU i.
    while (sched_getcpu() != i) {
    }
  }
  // A system call that takes the cpuset lock: after it, the kernel has finished moving us.
  const int fd = signal_safe_open("/proc/self/cpuset", O_RDONLY | O_CLOEXEC);
  RAW_CHECK(fd >= 0, "couldn't open cpuset; is this process sandboxed?");
  char c;
  // One byte is enough, since the read matters here and not the text.
  RAW_CHECK(1 == signal_safe_read(fd, &c, 1, nullptr),
            "couldn't read cpuset; is this process sandboxed?");
  RAW_CHECK(0 == signal_safe_close(fd),
            "couldn't close cpuset; is this process sandboxed?");
  // EINVAL here means the cpuset changed during the walk and no CPU of the old mask is left. The
  // thread then gets a mask of all slots, which the kernel narrows to the permitted CPUs, instead
  // of staying pinned to the last CPU visited.
  if (sched_setaffinity(0, sizeof(cpu_set_t), &old) != 0) {
    RAW_CHECK(EINVAL == errno, "only failure we should see is cpuset changes");
    cpu_set_t set;
    CPU_ZERO(&set);
    for (int i = 0; i < num_cpus && i < CPU_SETSIZE; ++i) CPU_SET(i, &set);
    RAW_CHECK(0 == sched_setaffinity(0, sizeof(cpu_set_t), &set), "all cpus mask should succeed");
  }
}

}  // namespace base
}  // namespace api
}  // namespace dunmerrick
