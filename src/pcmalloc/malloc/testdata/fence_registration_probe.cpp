// A program that checks, first thing in main, whether the process is registered for the kernel's
// restartable-sequence fences, which only the allocator's static initialiser can have done by
// then: the kernel refuses the expedited fence (EPERM) to a process that did not register.
// Usage: fence_registration_probe yes|no; exit status 0 when the state is the one named (and on a
// kernel without the fence, which it prints).
#include <stdio.h>
#include <string.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {
constexpr int kMembarrierQuery = 0;
constexpr int kMembarrierPrivateExpeditedRseq = 128;
}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  const long supported = syscall(SYS_membarrier, kMembarrierQuery, 0, 0);
  if (supported < 0 || (supported & kMembarrierPrivateExpeditedRseq) == 0) {
    printf("no restartable-sequence fence in this kernel\n");
    return 0;
  }
  const bool registered = syscall(SYS_membarrier, kMembarrierPrivateExpeditedRseq, 0, 0) == 0;
  printf("%s\n", registered ? "registered" : "not registered");
  return registered == (strcmp(argv[1], "yes") == 0) ? 0 : 1;
}
