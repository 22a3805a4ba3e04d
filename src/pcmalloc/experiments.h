// The allocator's process-wide experiments.
//
// An experiment is selected once for the process. This front end selects none: every experiment
// reports off. Safe to call from static initialisers; allocates nothing.
#ifndef PCMALLOC_EXPERIMENTS_H_
#define PCMALLOC_EXPERIMENTS_H_

namespace pcmalloc {

enum class Experiment : int {
  DISABLE_MEMCPY_SOFTWARE_PREFETCH = 12,
  HUGEPAGE_MADV_COLLAPSE_2 = 13,
};

// Whether `experiment` is on for this process.
bool IsExperimentActive(Experiment experiment);

}  // namespace pcmalloc

#endif  // PCMALLOC_EXPERIMENTS_H_
