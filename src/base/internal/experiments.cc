// Weak default: without the allocator front end no experiment is active.
#include "base/internal/experiments.h"

namespace pcmalloc {

__attribute__((weak)) bool IsExperimentActive(Experiment) { return false; }

}  // namespace pcmalloc
