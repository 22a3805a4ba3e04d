#include "zuraradi/java/launcher/obsolete_flags.h"

#include <string>
#include <vector>

#include "testing/test.h"

namespace zuraradi_java_launcher {
namespace internal {
namespace {

TEST_CASE("obsolete -XX: options by JDK version") {
  struct Case {
    int32_t version;
    const char* option;
    bool removed;
  };
  const Case cases[] = {
      {17, "-XX:+UseConcMarkSweepGC", true},
      {17, "-XX:-UseBiasedLocking", true},
      {17, "-XX:UseParallelOldGC", true},
      {17, "-XX:G1MaxMutatorUtilizationPercent=95", true},
      {17, "-XX:UseConcMarkSweepGC=true", true},
      {21, "-XX:+G1UseMutatorUtilization", true},
      {11, "-XX:+UseConcMarkSweepGC", false},
      {11, "-XX:G1MaxMutatorUtilizationPercent=95", false},
      {16, "-XX:+UseBiasedLocking", false},
      {11, "-XX:+PrintGCDateStamps", true},
      {17, "-XX:+PrintGCDateStamps", true},
      {8, "-XX:CMSInitiatingOccupancyFraction=70", true},
      {11, "-XX:-UseBiasedLocking", false},
      {11, "-XX:UseParallelOldGC", false},
      {11, "-XX:CMSInitiatingOccupancyFraction=70", true},
      {16, "-XX:+PrintGCDateStamps", true},
      {16, "-XX:UseConcMarkSweepGC=true", false},
      // The first and last name of each list.
      {11, "-XX:+PrintGCTimeStamps", true},
      {11, "-XX:-CMSIncrementalPacing", true},
      {17, "-XX:+UseConcMarkSweepGC", true},
      {17, "-XX:+UseParallelOldGC", true},
      {17, "-XX:+PrintGCDateStamps=", true},
      {17, "-XX:+PrintGCDetails", true},
      {11, "-XX:+PrintGCDetails", false},
      {11, "-XX:+PrintGCDetailsX", false},
      {17, "-XX:+PrintGCDetailsX", false},
      {17, "-XX:+XPrintGCDetails", false},
      {17, "-XX:+PrintGCDetails|UseG1GC", false},
      {11, "-Xlog:gc", false},
      {17, "-Xlog:gc", false},
      {17, " -XX:+UseBiasedLocking", false},
      {17, "-XX:+-UseBiasedLocking", false},
      {17, "XX:+UseBiasedLocking", false},
      {17, "-XX:+usebiasedlocking", false},
      {17, "-XX:CycleTime=1\n2", false},
      {17, "", false},
      {17, nullptr, false},
  };
  for (const Case& c : cases) {
    CAPTURE(c.version);
    CAPTURE(c.option == nullptr ? "(null)" : c.option);
    EXPECT_EQ(MatchObsoleteFlags(c.version, c.option), c.removed);
  }
}

TEST_CASE("RemoveObsoleteFlags keeps the order of the rest") {
  JvmOptions options;
  for (const char* o : {"-Xmx1g", "-XX:+UseBiasedLocking", "-Dx=1", "-XX:+PrintGCTimeStamps",
                        "-XX:+UseG1GC"}) {
    options.AddOption(o, -1);
  }
  RemoveObsoleteFlags(&options, 17);
  std::vector<std::string> kept;
  for (int32_t i = 0; i < options.size(); ++i) kept.emplace_back(options.GetOption(i));
  EXPECT_EQ(kept, (std::vector<std::string>{"-Xmx1g", "-Dx=1", "-XX:+UseG1GC"}));
}

}  // namespace
}  // namespace internal
}  // namespace zuraradi_java_launcher
