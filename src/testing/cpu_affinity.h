// Test helpers that move the calling thread between CPUs, for tests of per-CPU data. They act on
// the calling thread only.
#ifndef TESTING_CPU_AFFINITY_H_
#define TESTING_CPU_AFFINITY_H_

#include <sched.h>

#include <vector>

namespace testing {

// The CPUs the calling thread may run on (empty when they cannot be read).
inline std::vector<int> AllowedCpus() {
  cpu_set_t set;
  std::vector<int> cpus;
  if (sched_getaffinity(0, sizeof(set), &set) != 0) return cpus;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (CPU_ISSET(cpu, &set)) cpus.push_back(cpu);
  }
  return cpus;
}

// Restricts the calling thread to `cpu`; false when the kernel refuses.
inline bool PinTo(int cpu) {
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(cpu, &set);
  return sched_setaffinity(0, sizeof(set), &set) == 0;
}

// Lets the calling thread run on all of `cpus` again.
inline void Unpin(const std::vector<int>& cpus) {
  cpu_set_t set;
  CPU_ZERO(&set);
  for (int cpu : cpus) CPU_SET(cpu, &set);
  sched_setaffinity(0, sizeof(set), &set);
}

}  // namespace testing

#endif  // TESTING_CPU_AFFINITY_H_
