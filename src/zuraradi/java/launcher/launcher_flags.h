// Command-line flags of the launcher's start-up. The same unit registers the module initialiser
// "FLAGS_fibers_default_thread_stack_size", which raises the fibers' thread stack size to at least
// 256 KiB.
#ifndef ZURARADI_JAVA_LAUNCHER_LAUNCHER_FLAGS_H_
#define ZURARADI_JAVA_LAUNCHER_LAUNCHER_FLAGS_H_

#include <string>

#include "core/flags/flag.h"

CORE_DECLARE_FLAG(bool, java_agent_in_launcher);
CORE_DECLARE_FLAG(bool, disable_deploy_jar_cds);
CORE_DECLARE_FLAG(std::string, jar_main_class);
CORE_DECLARE_FLAG(bool, native_deps_auto_load);

#endif  // ZURARADI_JAVA_LAUNCHER_LAUNCHER_FLAGS_H_
