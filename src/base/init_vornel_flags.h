// Flags of the start-up sequence that other units of the process runtime read.
#ifndef BASE_INIT_VORNEL_FLAGS_H_
#define BASE_INIT_VORNEL_FLAGS_H_

#include "core/flags/flag.h"

// Silences the informational lines of start-up; cleared when start-up ends.
CORE_DECLARE_FLAG(bool, silent_init);

#endif  // BASE_INIT_VORNEL_FLAGS_H_
