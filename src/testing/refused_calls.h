// Test helper that makes the kernel refuse chosen system calls to the calling process, as a
// container's or a service manager's system-call filter does: each call then fails with the errno
// given (EPERM, ENOSYS, ...) without running. The filter stays for the rest of the process and is
// inherited by its threads and children, so install it only in a forked child
// (testing::RunInChild).
#ifndef TESTING_REFUSED_CALLS_H_
#define TESTING_REFUSED_CALLS_H_

#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <stddef.h>
#include <sys/prctl.h>

#include <vector>

namespace testing {

// Refuses the system calls numbered `numbers` (SYS_...) with `err`; false when the kernel takes
// no filter.
inline bool RefuseSystemCalls(const std::vector<long>& numbers, int err) {
  std::vector<sock_filter> filter = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
  };
  for (long number : numbers) {
    filter.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<unsigned>(number), 0, 1));
    filter.push_back(BPF_STMT(BPF_RET | BPF_K,
                              SECCOMP_RET_ERRNO | (static_cast<unsigned>(err) & SECCOMP_RET_DATA)));
  }
  filter.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
  const sock_fprog program = {static_cast<unsigned short>(filter.size()), filter.data()};
  return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
         prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
}

}  // namespace testing

#endif  // TESTING_REFUSED_CALLS_H_
