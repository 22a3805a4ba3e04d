/*
 * Counts cord events down on each thread and samples one when the count runs out, then draws a
 * random stride around the shared atomic mean. The inline caller handles counts above 1 and leaves
 * the rest to cordz_should_profile_slow. A new mean therefore takes effect on a thread only when
 * its running count gets there.
 */
#include "core/strings/internal/cordz_functions.h"

#include <atomic>
#include <limits>

#include "core/base/internal/duplicate_global_symbols.h"
#include "core/base/internal/raw_logging.h"
#include "core/profiling/internal/exponential_biased.h"

namespace core {
namespace cord_internal {
namespace {

constexpr int32_t kDefaultMeanInterval = 50000;
// With sampling off, the setting is looked at again after this many events.
constexpr int64_t kIntervalIfDisabled = 1 << 16;

std::atomic<int32_t> g_cordz_mean_interval(kDefaultMeanInterval);

thread_local profiling_internal::ExponentialBiased cordz_exponential_biased;

}  // namespace

thread_local int64_t cordz_next_sample CORE_ATTRIBUTE_INITIAL_EXEC = -1;

int32_t get_cordz_mean_interval() { return g_cordz_mean_interval.load(std::memory_order_acquire); }

void set_cordz_mean_interval(int32_t mean) {
  g_cordz_mean_interval.store(mean, std::memory_order_release);
}

void cordz_set_next_sample_for_testing(int64_t next_sample) { cordz_next_sample = next_sample; }

bool cordz_should_profile_slow() {
  while (true) {
    if (base::HasDuplicateGlobalSymbols()) {
      raw_log_internal::RawLog(LogSeverity::kWarning, "cordz_functions", 53,
                               "Cordz disabled: not global symbol compliant");
      cordz_next_sample = std::numeric_limits<int64_t>::max();
      return false;
    }
    const int32_t mean = get_cordz_mean_interval();
    if (mean <= 0) {
      cordz_next_sample = kIntervalIfDisabled;
      return false;
    }
    // A count of 1 misses the inline path, so the next event comes back here and is sampled too.
    if (mean == 1) {
      cordz_next_sample = 1;
      return true;
    }
    // The 1 becomes 0 unsampled, and the event after that is sampled.
    if (cordz_next_sample > 0) {
      --cordz_next_sample;
      return false;
    }
    const bool drawn_before = cordz_next_sample != -1;
    const int64_t stride = cordz_exponential_biased.GetStride(mean);
    cordz_next_sample = stride;
    if (drawn_before) return true;
    // The thread's first event starts the countdown rather than being sampled.
    if (stride >= 2) {
      // A stride of 5 leaves 4; a stride of 1 loops once more and ends at 0, also unsampled.
      cordz_next_sample = stride - 1;
      return false;
    }
  }
}

}  // namespace cord_internal
}  // namespace core
