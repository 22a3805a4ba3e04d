// The allocator's process-wide experiments, as the process runtime sees them.
//
// An experiment is selected once, from the environment, by the allocator front end, which defines
// the real `IsExperimentActive`. Without it the runtime's weak default reports every experiment
// off. Safe to call from static initialisers; allocates nothing.
#ifndef BASE_INTERNAL_EXPERIMENTS_H_
#define BASE_INTERNAL_EXPERIMENTS_H_

namespace pcmalloc {

enum class Experiment : int {
  DISABLE_MEMCPY_SOFTWARE_PREFETCH = 12,
  HUGEPAGE_MADV_COLLAPSE_2 = 13,
};

// Whether `experiment` is on for this process.
bool IsExperimentActive(Experiment experiment);

}  // namespace pcmalloc

#endif  // BASE_INTERNAL_EXPERIMENTS_H_
