#include "base/init_vornel_flags.h"

CORE_FLAG(bool, silent_init, false, "No log message on initialization");
