/*
 * Reports every experiment as off.
 */
#include "pcmalloc/experiments.h"

namespace pcmalloc {

// Reads no state, so it needs no locking.
bool IsExperimentActive(Experiment) { return false; }

}  // namespace pcmalloc
