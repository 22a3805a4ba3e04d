// Flags of the start-up sequence that other units of the process runtime read.
#ifndef BASE_INIT_VORNEL_FLAGS_H_
#define BASE_INIT_VORNEL_FLAGS_H_

#include <string>

#include "core/flags/flag.h"

// Silences the informational lines of start-up; cleared when start-up ends.
CORE_DECLARE_FLAG(bool, silent_init);
// If root, the new root directory; "env" takes (and erases) the environment variable CHROOT.
CORE_DECLARE_FLAG(std::string, chroot);
// Whether the process installs its failure signal handlers.
CORE_DECLARE_FLAG(bool, install_signal_handlers);

#endif  // BASE_INIT_VORNEL_FLAGS_H_
