// Process-wide helpers that the first Thread::Start brings up (each once per process).
#ifndef THREAD_INTERNAL_WATCHERS_H_
#define THREAD_INTERNAL_WATCHERS_H_

#include "core/flags/flag.h"

CORE_DECLARE_FLAG(bool, watch_pthread_manager);
CORE_DECLARE_FLAG(bool, watch_thread_liveness);

namespace thread {
namespace internal {

// Makes the run-in-thread instance and installs its signal handler.
void InitStacks();
// The exit-timeout watcher: ends a process whose exit() hangs.
void StartExitTimeoutWatcher();
// The thread-liveness watcher: ticks every live thread's idle detection once a second.
void StartThreadLivenessWatcher();

}  // namespace internal
}  // namespace thread

#endif  // THREAD_INTERNAL_WATCHERS_H_
