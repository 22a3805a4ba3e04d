// The request-tags library's flags.
//
// norvik_enable_allocation_samples: whether tag entries are offered to the entry sample stores;
// read on every offer, so it may change at run time. Its default is false when the library is
// embedded from a Java or Python runtime, otherwise true unless it is embedded from Go.
#ifndef STATS_NORVIK_FLAGS_H_
#define STATS_NORVIK_FLAGS_H_

#include "base/commandlineflags.h"

VORNEL_DECLARE_bool(norvik_enable_allocation_samples);

#endif  // STATS_NORVIK_FLAGS_H_
