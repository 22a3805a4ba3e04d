#include "dunmerrick/api/base/testing/fake_vornel_kernel.h"

#include <cerrno>

#include "dunmerrick/api/base/vornel_syscall_backend.h"
#include "core/base/internal/raw_logging.h"

namespace dunmerrick {
namespace api {
namespace base {
namespace fake_kernel {
namespace {

FakeVornelKernel* installed = nullptr;

}  // namespace

FakeVornelKernel::FakeVornelKernel(unsigned long aux_value)
    : aux_value_(aux_value), base_(static_cast<int32_t>(static_cast<uint32_t>(aux_value))) {
  RAW_CHECK(installed == nullptr, "one fake kernel at a time");
  for (long& v : versions_) v = -ENOSYS;
  for (long& r : results_) r = 0;
  installed = this;
  static constexpr VornelSyscallBackend kBackend = {&RawSyscall, &LibcSyscall, &Getauxval};
  SetVornelSyscallBackendForTesting(&kBackend);
}

FakeVornelKernel::~FakeVornelKernel() {
  SetVornelSyscallBackendForTesting(nullptr);
  installed = nullptr;
}

void FakeVornelKernel::SetAllVersions(int major, int minor) {
  for (long& v : versions_) v = static_cast<long>(major) << 16 | minor;
}

long FakeVornelKernel::Answer(long number, const long (&args)[6], bool through_libc) {
  const long n = number - base_;
  if (n < 0 || n >= VornelSyscalls::kNumSyscalls) return -ENOSYS;
  if (n == kVersionQuery && !through_libc) {
    version_queries_.fetch_add(1, std::memory_order_relaxed);
    const long asked = args[0];
    return asked >= 0 && asked < VornelSyscalls::kNumSyscalls ? versions_[asked] : -ENOSYS;
  }
  const int slot = num_calls_.fetch_add(1, std::memory_order_relaxed);
  if (slot < kMaxCalls) {
    calls_[slot].number = number;
    for (int i = 0; i < 6; ++i) calls_[slot].args[i] = args[i];
    calls_[slot].through_libc = through_libc;
  }
  return results_[n];
}

long FakeVornelKernel::RawSyscall(long number, long a1, long a2, long a3, long a4, long a5,
                                  long a6) {
  const long args[6] = {a1, a2, a3, a4, a5, a6};
  return installed->Answer(number, args, false);
}

long FakeVornelKernel::LibcSyscall(long number, long a1, long a2, long a3, long a4, long a5,
                                   long a6) {
  const long args[6] = {a1, a2, a3, a4, a5, a6};
  const long answer = installed->Answer(number, args, true);
  if (answer < 0) {  // the C library's convention
    errno = static_cast<int>(-answer);
    return -1;
  }
  return answer;
}

unsigned long FakeVornelKernel::Getauxval(unsigned long type) {
  return type == 1024 ? installed->aux_value_ : 0;
}

}  // namespace fake_kernel
}  // namespace base
}  // namespace api
}  // namespace dunmerrick
