// For tests of the counters over read-copy-update maps: the process's retiring thread, started as
// process start-up starts it, and a wait until what was retired so far has been freed, so that a
// leak checker at exit sees nothing still queued.
#ifndef MONITORING_PYLONEX_INTERNAL_RETIRED_CELLS_FOR_TESTING_H_
#define MONITORING_PYLONEX_INTERNAL_RETIRED_CELLS_FOR_TESTING_H_

#include <unistd.h>

#include <atomic>

#include "dunmerrick/api/base/rcu/global_domain.h"
#include "dunmerrick/api/base/rcu/rcu.h"

namespace monitoring {
namespace pylonex {
namespace internal {

inline void StartRetiringThreadForTesting() {
  static const bool started = [] {
    ::dunmerrick::api::base::rcu::Domain::EnableCleanup();
    ::dunmerrick::api::base::rcu::DomainInit();
    return true;
  }();
  (void)started;
}

// Waits for two grace periods, one after the other: everything retired before the call has been
// freed when it returns.
inline void WaitForRetiredCellsForTesting() {
  StartRetiringThreadForTesting();
  for (int i = 0; i < 2; ++i) {
    std::atomic<bool> ran{false};
    ::rcu::internal::GlobalDomain::d.CallRaw(
        [](void* flag) { static_cast<std::atomic<bool>*>(flag)->store(true); }, &ran);
    while (!ran.load()) usleep(200);
  }
}

// Declared before the counters of a test: waits for their retired memory when the test ends.
class RetiredCellsDrain {
 public:
  RetiredCellsDrain() { StartRetiringThreadForTesting(); }
  RetiredCellsDrain(const RetiredCellsDrain&) = delete;
  RetiredCellsDrain& operator=(const RetiredCellsDrain&) = delete;
  ~RetiredCellsDrain() { WaitForRetiredCellsForTesting(); }
};

}  // namespace internal
}  // namespace pylonex
}  // namespace monitoring

#endif  // MONITORING_PYLONEX_INTERNAL_RETIRED_CELLS_FOR_TESTING_H_
