/*
 * Decides which experiments are on for the process. The first query reads two environment
 * variables, and SelectExperiments turns them into an array of flags indexed by experiment id;
 * later queries just index that array. Names are resolved through one table, which the public name
 * lookup shares.
 */
#include "pcmalloc/experiments.h"

#include <cstring>

#include "pcmalloc/internal/environment.h"

namespace pcmalloc {

constinit const ExperimentConfig experiments[kNumExperiments] = {
    {Experiment::TEST_ONLY_PCMALLOC_POW2_SIZECLASS, "TEST_ONLY_PCMALLOC_POW2_SIZECLASS"},
    {Experiment::TEST_ONLY_PCMALLOC_SHARDED_TRANSFER_CACHE,
     "TEST_ONLY_PCMALLOC_SHARDED_TRANSFER_CACHE"},
    {Experiment::TEST_ONLY_PCMALLOC_USE_HUGE_REGIONS_MORE_OFTEN,
     "TEST_ONLY_PCMALLOC_USE_HUGE_REGIONS_MORE_OFTEN"},
    {Experiment::PCMALLOC_USE_HUGE_REGIONS_MORE_OFTEN_V2,
     "PCMALLOC_USE_HUGE_REGIONS_MORE_OFTEN_V2"},
    {Experiment::TEST_ONLY_PCMALLOC_SEPARATE_ALLOCS_FOR_FEW_AND_MANY_OBJECTS_SPANS,
     "TEST_ONLY_PCMALLOC_SEPARATE_ALLOCS_FOR_FEW_AND_MANY_OBJECTS_SPANS"},
    {Experiment::PCMALLOC_SEPARATE_ALLOCS_FOR_FEW_AND_MANY_OBJECTS_SPANS3,
     "PCMALLOC_SEPARATE_ALLOCS_FOR_FEW_AND_MANY_OBJECTS_SPANS3"},
    {Experiment::PCMALLOC_RELEASE_PARTIAL_ALLOC_PAGES, "PCMALLOC_RELEASE_PARTIAL_ALLOC_PAGES"},
    {Experiment::TESKLET_PERCPU_CACHESIZE, "TESKLET_PERCPU_CACHESIZE"},
    {Experiment::TX_ZCOPY_INTRA, "TX_ZCOPY_INTRA"},
    {Experiment::RX_ZCOPY, "RX_ZCOPY"},
    {Experiment::AUTOLOWAT, "AUTOLOWAT"},
    {Experiment::PREFER_X86, "PREFER_X86"},
    {Experiment::DISABLE_MEMCPY_SOFTWARE_PREFETCH, "DISABLE_MEMCPY_SOFTWARE_PREFETCH"},
    {Experiment::HUGEPAGE_MADV_COLLAPSE_2, "HUGEPAGE_MADV_COLLAPSE_2"},
    {Experiment::PCMALLOC_TUNE_MALLOC_RELEASE_RATE, "PCMALLOC_TUNE_MALLOC_RELEASE_RATE"},
};

namespace pcmalloc_internal {
namespace {

constexpr char kExperiments[] = "TESK_EXPERIMENTS";
constexpr char kDisableExperiments[] = "TESK_DISABLE_EXPERIMENTS";
constexpr std::string_view kEnableAll = "enable-all-known-experiments";
constexpr std::string_view kDisableAll = "all";

// Compares the whole name, case included, and leaves *id unwritten when nothing matches, so
// callers must test the result before reading it.
bool LookupExperimentID(std::string_view name, Experiment* id) {
  for (const ExperimentConfig& config : experiments) {
    if (config.name == name) {
      *id = config.id;
      return true;
    }
  }
  return false;
}

// Sets the entry of every experiment named in the comma-separated `list` to `value`. Pieces are
// not trimmed; empty pieces and unknown names are ignored.
void ApplyList(bool* buffer, std::string_view list, bool value) {
  const char* p = list.data();
  const char* end = p + list.size();
  while (true) {
    // The p == end test keeps memchr away from an empty range, whose pointer may be null. A
    // trailing comma also ends here: "RX_ZCOPY," gives the piece "RX_ZCOPY" and then an empty one.
    const void* comma = p == end ? nullptr : memchr(p, ',', static_cast<size_t>(end - p));
    const char* piece_end = comma != nullptr ? static_cast<const char*>(comma) : end;
    Experiment id;
    if (LookupExperimentID(std::string_view(p, static_cast<size_t>(piece_end - p)), &id)) {
      buffer[static_cast<int>(id)] = value;
    }
    if (comma == nullptr) break;
    p = piece_end + 1;
  }
}

// The build may allow the test-only experiments; this system's build does not provide the hook.
extern "C" __attribute__((weak)) int pcmalloc_internal_limited_visibility_experiments_allowed();

}  // namespace

// Later steps override earlier ones: clear, enable all, enable by name, withhold the gated
// experiments, disable. Disabling must stay last so that a name in both lists ends up off. The
// buffer needs kNumExperiments entries and may hold anything on entry.
const bool* SelectExperiments(bool* buffer, std::string_view active, std::string_view disabled) {
  for (size_t i = 0; i < kNumExperiments; ++i) buffer[i] = false;
  // The keyword counts only as the entire value. In "enable-all-known-experiments,RX_ZCOPY" it is
  // just an unknown name, and RX_ZCOPY alone is turned on.
  if (active == kEnableAll) {
    for (size_t i = 0; i < kNumExperiments; ++i) buffer[i] = true;
  }
  ApplyList(buffer, active, true);
  // An undefined weak function has a null address, so the address is tested before the call. This
  // gate follows both ways of enabling, so neither can bypass it; it covers the two ids below and
  // no other TEST_ONLY_ name.
  if (&pcmalloc_internal_limited_visibility_experiments_allowed == nullptr ||
      pcmalloc_internal_limited_visibility_experiments_allowed() == 0) {
    buffer[static_cast<int>(Experiment::TEST_ONLY_PCMALLOC_POW2_SIZECLASS)] = false;
    buffer[static_cast<int>(Experiment::TEST_ONLY_PCMALLOC_SHARDED_TRANSFER_CACHE)] = false;
  }
  if (disabled == kDisableAll) {
    for (size_t i = 0; i < kNumExperiments; ++i) buffer[i] = false;
  }
  ApplyList(buffer, disabled, false);
  return buffer;
}

namespace {

// Zero-initialised storage: nothing here runs a constructor before main.
bool by_id[kNumExperiments];

const bool* GetSelectedExperiments() {
  // Initialising a function-local static runs once even with concurrent first callers, so by_id is
  // filled before its pointer is returned and not written again here.
  static const bool* const status = [] {
    const char* active = thread_safe_getenv(kExperiments);
    const char* disabled = thread_safe_getenv(kDisableExperiments);
    // An unset variable becomes an empty list, because a string_view must not be built from a null
    // pointer.
    return SelectExperiments(by_id, active != nullptr ? active : "",
                             disabled != nullptr ? disabled : "");
  }();
  return status;
}

}  // namespace
}  // namespace pcmalloc_internal

// The id indexes the array unchecked, so it must be below kNumExperiments.
bool IsExperimentActive(Experiment experiment) {
  return pcmalloc_internal::GetSelectedExperiments()[static_cast<int>(experiment)];
}

std::optional<Experiment> FindExperimentByName(std::string_view name) {
  Experiment id;
  if (!pcmalloc_internal::LookupExperimentID(name, &id)) return std::nullopt;
  return id;
}

}  // namespace pcmalloc
