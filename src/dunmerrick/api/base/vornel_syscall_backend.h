// The two ways in which the production-kernel interface reaches the kernel: the system-call
// instruction and the auxiliary vector. Tests replace them with a fake kernel before the first
// probe; afterwards the backend must not change.
//
// The default backend issues real system calls. Backend functions must be async-signal-safe and
// must not allocate.
#ifndef DUNMERRICK_API_BASE_VORNEL_SYSCALL_BACKEND_H_
#define DUNMERRICK_API_BASE_VORNEL_SYSCALL_BACKEND_H_

namespace dunmerrick {
namespace api {
namespace base {

struct VornelSyscallBackend {
  // The raw system-call instruction: the kernel's answer, a negative errno on failure.
  long (*raw_syscall)(long number, long a1, long a2, long a3, long a4, long a5, long a6);
  // The C library's syscall(): the answer, or -1 with errno set.
  long (*libc_syscall)(long number, long a1, long a2, long a3, long a4, long a5, long a6);
  // getauxval(3): the entry's value, 0 when absent.
  unsigned long (*getauxval)(unsigned long type);
};

// The backend in use (the real kernel unless replaced).
const VornelSyscallBackend& CurrentVornelSyscallBackend();

// Replaces the backend; null restores the real kernel. Only before the first probe, for tests.
void SetVornelSyscallBackendForTesting(const VornelSyscallBackend* backend);

}  // namespace base
}  // namespace api
}  // namespace dunmerrick

#endif  // DUNMERRICK_API_BASE_VORNEL_SYSCALL_BACKEND_H_
