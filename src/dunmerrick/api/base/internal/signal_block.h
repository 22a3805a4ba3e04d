// Blocks every signal of the calling thread for a scope. A failing pthread_sigmask ends the
// process ("pthread_sigmask returned %d"). Allocates nothing.
#ifndef DUNMERRICK_API_BASE_INTERNAL_SIGNAL_BLOCK_H_
#define DUNMERRICK_API_BASE_INTERNAL_SIGNAL_BLOCK_H_

#include <pthread.h>
#include <signal.h>

#include "core/base/internal/raw_logging.h"

namespace base {
namespace subtle {
namespace percpu {
namespace percpu_internal {

class ScopedBlockAllSignals {
 public:
  ScopedBlockAllSignals() {
    sigset_t all;
    sigfillset(&all);
    const int rc = pthread_sigmask(SIG_SETMASK, &all, &old_);
    if (rc != 0) RAW_LOG(FATAL, "pthread_sigmask returned %d", rc);
  }
  ~ScopedBlockAllSignals() {
    const int rc = pthread_sigmask(SIG_SETMASK, &old_, nullptr);
    if (rc != 0) RAW_LOG(FATAL, "pthread_sigmask returned %d", rc);
  }
  ScopedBlockAllSignals(const ScopedBlockAllSignals&) = delete;
  ScopedBlockAllSignals& operator=(const ScopedBlockAllSignals&) = delete;

 private:
  sigset_t old_;
};

}  // namespace percpu_internal
}  // namespace percpu
}  // namespace subtle
}  // namespace base

#endif  // DUNMERRICK_API_BASE_INTERNAL_SIGNAL_BLOCK_H_
