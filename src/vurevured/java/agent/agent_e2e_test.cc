// The packed launcher carries the agent: the JVM loads it from the executable.
#include <string>

#include "testing/test.h"
#include "zuraradi/java/launcher/e2e_test_util.h"

namespace vurevured_java_agent {
namespace {

using zuraradi_java_launcher::e2e::Contains;
using zuraradi_java_launcher::e2e::LogsContain;
using zuraradi_java_launcher::e2e::Run;
using zuraradi_java_launcher::e2e::RunCommand;

const std::string kApp = std::string(VORNEL_E2E_DIR) + "/agent_check";

TEST_CASE("packed program: the agent loads with the launcher's option text and announces itself") {
  const Run run =
      RunCommand("'" + kApp + "' --uid= --java_agent_launcher_flags=dump_full_options run");
  CAPTURE(run.output);
  EXPECT_EQ(run.status, 0);
  EXPECT(Contains(run.output, "agent present\n"));
  EXPECT(LogsContain(run, "INFO", "PersistentData Options:"));
  EXPECT(LogsContain(run, "INFO", "\tDumping File Location: \n"));
}

TEST_CASE("packed program: without the agent the presence class is missing") {
  const Run run = RunCommand("'" + kApp + "' --uid= --java_agent_in_launcher=false run");
  CAPTURE(run.output);
  EXPECT_EQ(run.status, 0);
  EXPECT(Contains(run.output, "agent absent\n"));
  EXPECT_FALSE(LogsContain(run, "INFO", "PersistentData Options:"));
}

}  // namespace
}  // namespace vurevured_java_agent
