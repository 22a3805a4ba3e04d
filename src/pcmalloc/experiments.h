// The allocator's process-wide experiments: alternative behaviours that the environment switches
// on (TESK_EXPERIMENTS, a comma-separated list of names, or "enable-all-known-experiments") or off
// (TESK_DISABLE_EXPERIMENTS, a list of names, or "all"). Disabling wins over enabling.
//
// The selection is made once, at the first IsExperimentActive call, and never changes. It
// allocates nothing and needs no constructor, so any static initialiser may ask. Thread-safe.
#ifndef PCMALLOC_EXPERIMENTS_H_
#define PCMALLOC_EXPERIMENTS_H_

#include <cstddef>
#include <optional>
#include <string_view>

namespace pcmalloc {

enum class Experiment : int {
  TEST_ONLY_PCMALLOC_POW2_SIZECLASS,
  TEST_ONLY_PCMALLOC_SHARDED_TRANSFER_CACHE,
  TEST_ONLY_PCMALLOC_USE_HUGE_REGIONS_MORE_OFTEN,
  PCMALLOC_USE_HUGE_REGIONS_MORE_OFTEN_V2,
  TEST_ONLY_PCMALLOC_SEPARATE_ALLOCS_FOR_FEW_AND_MANY_OBJECTS_SPANS,
  PCMALLOC_SEPARATE_ALLOCS_FOR_FEW_AND_MANY_OBJECTS_SPANS3,
  PCMALLOC_RELEASE_PARTIAL_ALLOC_PAGES,
  TESKLET_PERCPU_CACHESIZE,
  TX_ZCOPY_INTRA,
  RX_ZCOPY,
  AUTOLOWAT,
  PREFER_X86,
  DISABLE_MEMCPY_SOFTWARE_PREFETCH,
  HUGEPAGE_MADV_COLLAPSE_2,
  PCMALLOC_TUNE_MALLOC_RELEASE_RATE,
  kMaxExperimentID,
};

inline constexpr size_t kNumExperiments = static_cast<size_t>(Experiment::kMaxExperimentID);

struct ExperimentConfig {
  Experiment id;
  std::string_view name;
};

// Every experiment, in id order.
extern const ExperimentConfig experiments[kNumExperiments];

// Whether `experiment` is on for this process.
bool IsExperimentActive(Experiment experiment);

// The experiment named exactly `name` (case and length), if any.
std::optional<Experiment> FindExperimentByName(std::string_view name);

// Calls f(name, active) for every experiment, in id order.
template <typename F>
void WalkExperiments(F&& f) {
  for (const ExperimentConfig& config : experiments) f(config.name, IsExperimentActive(config.id));
}

namespace pcmalloc_internal {

// The selection for the given enabled and disabled lists, written into `buffer` and returned.
const bool* SelectExperiments(bool* buffer, std::string_view active, std::string_view disabled);

}  // namespace pcmalloc_internal
}  // namespace pcmalloc

#endif  // PCMALLOC_EXPERIMENTS_H_
