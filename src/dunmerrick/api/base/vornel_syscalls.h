// The production kernel's extra system calls (qsyscalls): finding them, negotiating their
// versions, letting the environment restrict them, and calling them.
//
// The kernel announces the system-call number of qsyscall 0 in the auxiliary vector (entry
// 1024); qsyscall n is that number plus n, for n in [0, 32]. Each is usable only when its version
// query (qsyscall 0 asked about n) answers the same major as the required minimum and a minor at
// least as large. On any other kernel every wrapper answers -38 (ENOSYS) and every query false.
//
// The first query of any kind runs the probe exactly once (other threads wait for it); from then
// on the tables never change and are read without locks. Nothing here allocates. A version word
// is major << 16 | minor.
#ifndef DUNMERRICK_API_BASE_VORNEL_SYSCALLS_H_
#define DUNMERRICK_API_BASE_VORNEL_SYSCALLS_H_

#include <atomic>
#include <cstdint>

#include "core/base/internal/call_once.h"

namespace dunmerrick {
namespace api {
namespace base {

enum VornelSyscallNum : int {
  kVersionQuery = 0,
  kSwitchTo = 1,
  kGetQtid = 2,
  kSwgCreate = 6,
  kSwgAdd = 7,
  kSwgLeave = 8,
  kSwgBecomeDesignate = 9,
  kSwgInterfaceLevel = 10,
  kSwgPoll = 11,
  kSwgUnpoll = 12,
  kSwgWaitForPoll = 14,
  kSwgDelete = 15,
  kTear = 20,
  kUntear = 21,
  kSwgCreate1 = 27,
  kSwgPollWait = 28,
  kSwgAcknowledge = 29,
};

class VornelSyscalls {
 public:
  static constexpr int kNumSyscalls = 33;
  static constexpr int kEntryNotProbed = 0;
  static constexpr int kEntryNotSupported = 1;
  static constexpr int kEntrySupported = 2;

  VornelSyscalls() = delete;

  // Runs the probe once.
  static void InitCore();
  // Reads DUNMERRICK_API_VORNEL_SYSCALLS_DISABLE and ..._REQUIRE_VERSION into the minimum
  // versions; false when no qsyscall may be used. A malformed requirement is fatal.
  static bool ProcessEnvironmentOptions();
  // The probe; called through InitCore.
  static void DoInitCore();

  // Whether qsyscall n is supported and the kernel now answers exactly `major` and a minor of at
  // least `minor` for it.
  static bool HaveVersion(VornelSyscallNum n, int major, int minor);
  // Whether the qsyscalls exist at all: qsyscall 0 supported and answering major 0.
  static bool Supported();

  // Issues qsyscall n with the arguments through the raw instruction when it is supported, else
  // answers -38. The kernel's answer, truncated to int.
  static int Invoke(VornelSyscallNum n, long a1 = 0, long a2 = 0, long a3 = 0, long a4 = 0,
                    long a5 = 0, long a6 = 0);
  // The same with the whole answer, for the calls that answer a source target (an address).
  static long InvokeLong(VornelSyscallNum n, long a1 = 0, long a2 = 0, long a3 = 0, long a4 = 0,
                         long a5 = 0, long a6 = 0);

  // The wrappers; each answers -38 when its qsyscall is unsupported. get_qtid goes through the C
  // library: 0, or -1 with errno set.
  static int get_qtid(long* out);
  static int swg_create();
  static int swg_add(int group);
  static int swg_leave();
  static int swg_unpoll(int group, unsigned long target);
  static int swg_wait_for_poll(int group, unsigned long target, int arg);
  static int swg_delete(int group);
  static int tear(int* word, int value);
  static int untear(long target);
  static int swg_create1(unsigned long arg);

  // The probed state, for tests and diagnostics (0 before the probe).
  static int64_t BaseOffsetForTesting() { return vornel_syscall_base_offset_.load(kRelaxed); }
  static int32_t MinVersionForTesting(int n) { return min_syscall_version_[n].load(kRelaxed); }
  static int32_t EntryForTesting(int n) { return syscall_supported_[n].load(kRelaxed); }

  // Forgets the probe, so that the next call probes the backend in use again. For tests, in a
  // process with one thread (a forked child) that no probe is running in.
  static void ResetForTesting();

  // Probes the state of entry n when it is still unprobed; whether it is supported.
  static bool EnsureSupported(int n);

 private:
  // The version query about qsyscall n (needs a base offset).
  static long QueryVersion(int n);

  static constexpr std::memory_order kRelaxed = std::memory_order_relaxed;

  // Written only by the probe, then constant; atomics so that a thread that reads an entry while
  // another one probes reads a whole value (it then waits in InitCore if it saw 0).
  static std::atomic<int64_t> vornel_syscall_base_offset_;
  static std::atomic<int32_t> min_syscall_version_[kNumSyscalls];
  static std::atomic<int32_t> syscall_supported_[kNumSyscalls];
  static core::once_flag init_core_once;
};

}  // namespace base
}  // namespace api
}  // namespace dunmerrick

#endif  // DUNMERRICK_API_BASE_VORNEL_SYSCALLS_H_
