/*
 * Defines the flags that steer how the launcher prepares the JVM, and raises the fibers' thread
 * stack size to a minimum through a module initialiser.
 */
#include "zuraradi/java/launcher/launcher_flags.h"

#include <cstdint>

#include "base/commandlineflags.h"
#include "base/vornel_initializer.h"
#include "core/log/log.h"

// Only declared here; the definition has to be linked in from elsewhere.
VORNEL_DECLARE_int32(fibers_default_thread_stack_size);

// jvm_properties_test.cc sets this flag back to true by hand, so a new default has to be carried
// over there.
CORE_FLAG(bool, java_agent_in_launcher, true,
          "Java Agent is compiled into the launcher; equivalent to adding "
          "-XX:+VornelJvmtiInExecutable. Turning this flag off simply means these VM flags are not "
          "added for you.");
// The same test file restores false here.
CORE_FLAG(bool, disable_deploy_jar_cds, false,
          "This flag can be used to disable the CDS archive embedded in the current deploy JAR. "
          "In that case the JVM uses the JDK default CDS if that exists. If the current deploy "
          "JAR has no embedded CDS archive, this flag takes no effect.");
CORE_FLAG(std::string, jar_main_class, "",
          "Name of main class to use with an executable JAR in lieu of the main class specified in "
          "the JAR file manifest.");
CORE_FLAG(bool, native_deps_auto_load, true,
          "Whether the native dependencies should be automatically loaded into the JVM. Users with "
          "special classloader needs may need to load native deps manually, via VornelInit or "
          "LoadSwigDeps.");

namespace {

// Threads that run fibers may call into Java, whose frames a smaller stack does not hold.
constexpr int32_t kMinFiberThreadStackBytes = 262144;

}  // namespace

// A lower bound, not a fixed size: 65536 becomes 262144, while 262144 itself and larger values
// such as 1048576 stay as set.
REGISTER_MODULE_INITIALIZER(FLAGS_fibers_default_thread_stack_size, {
  if (FLAGS_fibers_default_thread_stack_size < kMinFiberThreadStackBytes) {
    FLAGS_fibers_default_thread_stack_size = kMinFiberThreadStackBytes;
    VLOG(2) << "Java Launcher:  Fiber default thread stack size too low, increasing to "
            << kMinFiberThreadStackBytes;
  }
});
