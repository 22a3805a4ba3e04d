// Forwards to the allocator front end's experiments (pcmalloc/experiments.h).
#ifndef BASE_INTERNAL_EXPERIMENTS_H_
#define BASE_INTERNAL_EXPERIMENTS_H_

#include "pcmalloc/experiments.h"

#endif  // BASE_INTERNAL_EXPERIMENTS_H_
