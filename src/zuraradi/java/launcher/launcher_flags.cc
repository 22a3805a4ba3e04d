#include "zuraradi/java/launcher/launcher_flags.h"

CORE_FLAG(bool, java_agent_in_launcher, true,
          "Java Agent is compiled into the launcher; equivalent to adding "
          "-XX:+VornelJvmtiInExecutable. Turning this flag off simply means these VM flags are not "
          "added for you.");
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
