#include "zuraradi/java/launcher/obsolete_flags.h"

#include <string_view>

namespace zuraradi_java_launcher {
namespace internal {

namespace {

// Obsolete for every JDK.
constexpr std::string_view kObsoleteFlags[] = {
    "PrintGCTimeStamps", "PrintClassLoadingTimeStamps", "PrintClassLoadingDateStamps",
    "PrintGCDateStamps", "CycleTime", "VornelLogRotationSize", "VornelLogFlushAfterPause",
    "PrintTenuringDistribution", "PrintHeapAtGC", "PrintCMSInitiationCause",
    "PrintGCApplicationStoppedTime", "PrintGCApplicationConcurrentTime", "PrintReferenceGC",
    "PrintPromotionFailure", "PrintCMSStatistics", "PrintFLSStatistics",
    "PrintSafepointStatistics", "CMSUseGCOverheadLimit", "CMSInitiatingOccupancyFractionDelta",
    "CMSMaxMutatorUtilizationPercent", "LogGCOverheadLimit", "RamLimit",
    "CMSInitiatingRamLimitFraction", "CMSUseMutatorUtilization", "UseCMSParallelSTWFullGC",
    "CMSClassUnloadingEnabled", "CMSClassUnloadingMaxInterval", "CMSCleanOnEnter",
    "CMSConcurrentMTEnabled", "CMSEdenChunksRecordAlways", "CMSExpAvgFactor",
    "CMSIncrementalSafetyFactor", "CMSInitiatingOccupancyFraction", "CMSLoopWarn",
    "CMSMaxAbortablePrecleanTime", "CMSParallelInitialMarkEnabled", "CMSParallelRemarkEnabled",
    "CMSParallelSurvivorRemarkEnabled", "CMSPrecleaningEnabled", "CMSScavengeBeforeRemark",
    "CMSScheduleRemarkEdenPenetration", "CMSScheduleRemarkSamplingRatio", "CMSTriggerRatio",
    "CMSYield", "UseCMSInitiatingOccupancyOnly", "CMSIncrementalPacing",
};

// Obsolete from JDK 17 on (major versions above 16).
constexpr std::string_view kObsoleteFlagsJdk17[] = {
    "UseConcMarkSweepGC", "CriticalJNINatives", "PrintSafepointStatisticsCount",
    "UseLargePagesInMetaspace", "UseBiasedLocking", "PrintGCDetails", "TraceClassLoading",
    "TraceClassUnloading", "TraceSafepoint", "VornelAdjustGCThreads", "LogVornelAdjustGCThreads",
    "G1UseMutatorUtilization", "VornelHeapMonitor", "VornelHeapMonitorStackLimit",
    "VornelMaxGarbageHeapzTraces", "VornelHeapSamplingInstrumentation",
    "VornelHeapInstrumentation", "VornelG1ConcGCThreads", "MetaspaceMapIndexing",
    "DeallocateStackPages", "G1MaxMutatorUtilizationPercent", "VornelGCHeapFreeLimitPolicy",
    "VornelProdThreadPriority", "G1FastWriteBarrier", "MixedModeThreadDump",
    "StartNMethodProfilingAt", "UseParallelOldGC",
};

constexpr int32_t kLastJdkWithoutSecondList = 16;
constexpr std::string_view kXxPrefix = "-XX:";

// Whether `text` is the prefix, an optional sign, one of `names` and an optional "=value" whose
// value holds no line break.
template <size_t N>
bool MatchesList(std::string_view text, const std::string_view (&names)[N]) {
  if (text.substr(0, kXxPrefix.size()) != kXxPrefix) return false;
  text.remove_prefix(kXxPrefix.size());
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) text.remove_prefix(1);
  const std::string_view name = text.substr(0, text.find('='));
  const std::string_view rest = text.substr(name.size());
  if (rest.find('\n') != std::string_view::npos) return false;
  for (std::string_view candidate : names) {
    if (candidate == name) return true;
  }
  return false;
}

}  // namespace

bool MatchObsoleteFlags(int32_t jdk_major_version, const char* option) {
  const std::string_view text = option == nullptr ? "" : option;
  if (jdk_major_version > kLastJdkWithoutSecondList && MatchesList(text, kObsoleteFlagsJdk17)) {
    return true;
  }
  return MatchesList(text, kObsoleteFlags);
}

void RemoveObsoleteFlags(JvmOptions* options, int32_t jdk_major_version) {
  options->RemoveMatches(
      [jdk_major_version](char* option) { return MatchObsoleteFlags(jdk_major_version, option); });
}

}  // namespace internal
}  // namespace zuraradi_java_launcher
