#include "base/init_vornel_flags.h"

CORE_FLAG(bool, silent_init, false, "No log message on initialization");
CORE_FLAG(std::string, chroot, "",
          "If root, change the root directory to this one. \"env\" means: use (and erase) the "
          "environment variable CHROOT.");
// Failure handling reads it to decide whether to install its signal handlers; the launcher, which
// arbitrates signal installation itself, only hints that it is not needed.
CORE_FLAG(bool, install_signal_handlers, true, "Should we install signal handlers?");
