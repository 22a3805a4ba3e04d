// A stand-in for the production kernel's extra system calls, for tests: it announces a base
// system-call number, answers version queries from a table, answers every other qsyscall with a
// set result and records the calls. Linked only into test binaries.
//
// One fake at a time; install it before the first probe (in a forked child, since the probe runs
// once per process). Recording allocates nothing and takes no lock; configure the answers before
// the first call.
#ifndef DUNMERRICK_API_BASE_TESTING_FAKE_VORNEL_KERNEL_H_
#define DUNMERRICK_API_BASE_TESTING_FAKE_VORNEL_KERNEL_H_

#include <atomic>
#include <cstdint>

#include "dunmerrick/api/base/vornel_syscalls.h"

namespace dunmerrick {
namespace api {
namespace base {
namespace fake_kernel {

class FakeVornelKernel {
 public:
  // The system-call number announced for qsyscall 0 unless another is given.
  static constexpr long kDefaultBase = 1000;
  static constexpr int kMaxCalls = 256;

  struct Call {
    long number;       // the system-call number (base + qsyscall)
    long args[6];
    bool through_libc; // made through the C library's syscall() rather than the raw instruction
  };

  // Installs the fake as the backend; `aux_value` is what the auxiliary vector's entry 1024
  // holds (0: no qsyscalls announced). Every version query answers -38 until set.
  explicit FakeVornelKernel(unsigned long aux_value = kDefaultBase);
  // Restores the real kernel.
  ~FakeVornelKernel();
  FakeVornelKernel(const FakeVornelKernel&) = delete;
  FakeVornelKernel& operator=(const FakeVornelKernel&) = delete;

  // The answer of the version query about qsyscall n (a version word, or a negative errno).
  void SetVersion(int n, long answer) { versions_[n] = answer; }
  // Answers version queries for every qsyscall with major.minor.
  void SetAllVersions(int major, int minor);
  // The answer of qsyscall n itself (default 0).
  void SetResult(int n, long result) { results_[n] = result; }

  // Calls other than version queries, in order (the first kMaxCalls are kept). Read them once
  // the calling threads are joined.
  int num_calls() const {
    const int n = num_calls_.load(std::memory_order_relaxed);
    return n < kMaxCalls ? n : kMaxCalls;
  }
  const Call& call(int i) const { return calls_[i]; }
  // Version queries made so far.
  int num_version_queries() const { return version_queries_.load(std::memory_order_relaxed); }

  long base() const { return base_; }

 private:
  static long RawSyscall(long number, long a1, long a2, long a3, long a4, long a5, long a6);
  static long LibcSyscall(long number, long a1, long a2, long a3, long a4, long a5, long a6);
  static unsigned long Getauxval(unsigned long type);
  long Answer(long number, const long (&args)[6], bool through_libc);

  unsigned long aux_value_;
  long base_;
  long versions_[VornelSyscalls::kNumSyscalls];
  long results_[VornelSyscalls::kNumSyscalls];
  Call calls_[kMaxCalls];
  std::atomic<int> num_calls_{0};
  std::atomic<int> version_queries_{0};
};

}  // namespace fake_kernel
}  // namespace base
}  // namespace api
}  // namespace dunmerrick

#endif  // DUNMERRICK_API_BASE_TESTING_FAKE_VORNEL_KERNEL_H_
