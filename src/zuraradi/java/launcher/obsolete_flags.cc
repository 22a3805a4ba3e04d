#include "zuraradi/java/launcher/obsolete_flags.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <string_view>

#include "rex/rex.h"

namespace zuraradi_java_launcher {
namespace internal {

// Obsolete for every JDK.
constexpr char kObsoleteFlagsPattern[] =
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
constexpr char kObsoleteFlagsPatternJDK17[] =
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

// The names of a pattern: the text between its first "(" and the next ")", split at "|".
constexpr std::string_view PatternNameList(std::string_view pattern) {
  const size_t open = pattern.find('(') + 1;
  return pattern.substr(open, pattern.find(')', open) - open);
}

constexpr size_t CountNames(std::string_view pattern) {
  const std::string_view list = PatternNameList(pattern);
  return static_cast<size_t>(std::count(list.begin(), list.end(), '|')) + 1;
}

// The names of a pattern, sorted, for a binary search.
template <size_t N>
constexpr std::array<std::string_view, N> SortedNames(std::string_view pattern) {
  std::string_view list = PatternNameList(pattern);
  std::array<std::string_view, N> names{};
  for (std::string_view& name : names) {
    const size_t bar = list.find('|');
    name = list.substr(0, bar);
    list = bar == std::string_view::npos ? std::string_view() : list.substr(bar + 1);
  }
  std::sort(names.begin(), names.end());
  return names;
}

constexpr auto kObsoleteNames =
    SortedNames<CountNames(kObsoleteFlagsPattern)>(kObsoleteFlagsPattern);
constexpr auto kObsoleteNamesJDK17 =
    SortedNames<CountNames(kObsoleteFlagsPatternJDK17)>(kObsoleteFlagsPatternJDK17);

constexpr bool PlainIdentifiers(std::string_view pattern) {
  for (const char c : PatternNameList(pattern)) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                       c == '_' || c == '|';
    if (!plain) return false;
  }
  return true;
}
static_assert(PlainIdentifiers(kObsoleteFlagsPattern) &&
              PlainIdentifiers(kObsoleteFlagsPatternJDK17));

// The names are plain identifiers, so a pattern can match an option only when the option's flag
// name (after "-XX:", an optional sign, up to the first "=") is one of them.
template <size_t N>
bool NameListed(const std::array<std::string_view, N>& names, std::string_view flag) {
  return std::binary_search(names.begin(), names.end(), flag);
}

}  // namespace

bool MatchObsoleteFlags(int32_t jdk_major_version, const char* option) {
  // The patterns are large alternations, costly to compile: they are consulted only for options
  // that name a listed flag, and they decide for those.
  const std::string_view text = option == nullptr ? "" : option;
  const std::string_view flag = XxFlagName(text);
  if (flag.empty()) return false;
  if (jdk_major_version > kLastJdkWithoutSecondPattern && NameListed(kObsoleteNamesJDK17, flag) &&
      Rex::FullMatchN(text, *kObsoleteFlagsRegexpJDK17, nullptr, 0)) {
    return true;
  }
  return NameListed(kObsoleteNames, flag) &&
         Rex::FullMatchN(text, *kObsoleteFlagsRegexp, nullptr, 0);
}

void RemoveObsoleteFlags(JvmOptions* options, int32_t jdk_major_version) {
  options->RemoveMatches(
      [jdk_major_version](char* option) { return MatchObsoleteFlags(jdk_major_version, option); });
}

}  // namespace internal
}  // namespace zuraradi_java_launcher
