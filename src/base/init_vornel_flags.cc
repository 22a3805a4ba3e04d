#include "base/init_vornel_flags.h"

CORE_FLAG(bool, silent_init, false, "No log message on initialization");
CORE_FLAG(std::string, chroot, "",
          "If root, change the root directory to this one. \"env\" means: use (and erase) the "
          "environment variable CHROOT.");
