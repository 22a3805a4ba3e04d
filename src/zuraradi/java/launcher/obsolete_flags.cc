#include "zuraradi/java/launcher/obsolete_flags.h"

#include <string_view>

#include "rex/rex.h"

namespace zuraradi_java_launcher {
namespace internal {

// Obsolete for every JDK.
const char kObsoleteFlagsPattern[] =
    "\\-XX:[+-]?("
    "PrintGCTimeStamps|PrintClassLoadingTimeStamps|PrintClassLoadingDateStamps|PrintGCDateStamps|"
    "CycleTime|VornelLogRotationSize|VornelLogFlushAfterPause|PrintTenuringDistribution|"
    "PrintHeapAtGC|PrintCMSInitiationCause|PrintGCApplicationStoppedTime|"
    "PrintGCApplicationConcurrentTime|PrintReferenceGC|PrintPromotionFailure|PrintCMSStatistics|"
    "PrintFLSStatistics|PrintSafepointStatistics|CMSUseGCOverheadLimit|"
    "CMSInitiatingOccupancyFractionDelta|CMSMaxMutatorUtilizationPercent|LogGCOverheadLimit|"
    "RamLimit|CMSInitiatingRamLimitFraction|CMSUseMutatorUtilization|UseCMSParallelSTWFullGC|"
    "CMSClassUnloadingEnabled|CMSClassUnloadingMaxInterval|CMSCleanOnEnter|"
    "CMSConcurrentMTEnabled|CMSEdenChunksRecordAlways|CMSExpAvgFactor|CMSIncrementalSafetyFactor|"
    "CMSInitiatingOccupancyFraction|CMSLoopWarn|CMSMaxAbortablePrecleanTime|"
    "CMSParallelInitialMarkEnabled|CMSParallelRemarkEnabled|CMSParallelSurvivorRemarkEnabled|"
    "CMSPrecleaningEnabled|CMSScavengeBeforeRemark|CMSScheduleRemarkEdenPenetration|"
    "CMSScheduleRemarkSamplingRatio|CMSTriggerRatio|CMSYield|UseCMSInitiatingOccupancyOnly|"
    "CMSIncrementalPacing"
    ")(=.*)?";

// Obsolete from JDK 17 on (major versions above 16).
const char kObsoleteFlagsPatternJDK17[] =
    "\\-XX:[+-]?("
    "UseConcMarkSweepGC|CriticalJNINatives|PrintSafepointStatisticsCount|UseLargePagesInMetaspace|"
    "UseBiasedLocking|PrintGCDetails|TraceClassLoading|TraceClassUnloading|TraceSafepoint|"
    "VornelAdjustGCThreads|LogVornelAdjustGCThreads|G1UseMutatorUtilization|VornelHeapMonitor|"
    "VornelHeapMonitorStackLimit|VornelMaxGarbageHeapzTraces|VornelHeapSamplingInstrumentation|"
    "VornelHeapInstrumentation|VornelG1ConcGCThreads|MetaspaceMapIndexing|DeallocateStackPages|"
    "G1MaxMutatorUtilizationPercent|VornelGCHeapFreeLimitPolicy|VornelProdThreadPriority|"
    "G1FastWriteBarrier|MixedModeThreadDump|StartNMethodProfilingAt|UseParallelOldGC"
    ")(=.*)?";

namespace {

constexpr int32_t kLastJdkWithoutSecondPattern = 16;

// Constant-initialised: nothing is compiled until the first match.
constinit LazyRex kObsoleteFlagsRegexp = {kObsoleteFlagsPattern};
constinit LazyRex kObsoleteFlagsRegexpJDK17 = {kObsoleteFlagsPatternJDK17};

}  // namespace

bool MatchObsoleteFlags(int32_t jdk_major_version, const char* option) {
  const std::string_view text = option == nullptr ? "" : option;
  if (jdk_major_version > kLastJdkWithoutSecondPattern &&
      Rex::FullMatchN(text, *kObsoleteFlagsRegexpJDK17, nullptr, 0)) {
    return true;
  }
  return Rex::FullMatchN(text, *kObsoleteFlagsRegexp, nullptr, 0);
}

void RemoveObsoleteFlags(JvmOptions* options, int32_t jdk_major_version) {
  options->RemoveMatches(
      [jdk_major_version](char* option) { return MatchObsoleteFlags(jdk_major_version, option); });
}

}  // namespace internal
}  // namespace zuraradi_java_launcher
