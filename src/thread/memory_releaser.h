// The allocator's background thread "MemoryReleaser", started by the module initialiser
// "malloc_memory_release_thread" when background threads are allowed and the allocator asks for
// one. The thread runs the allocator's background actions for the rest of the process.
#ifndef THREAD_MEMORY_RELEASER_H_
#define THREAD_MEMORY_RELEASER_H_

class Thread;

namespace thread {
namespace internal {
// Starts the thread running `actions` when `needed` (and background threads are allowed); returns
// it, or null when none was started. The thread is kept for the process.
Thread* MaybeStartMemoryReleaser(bool needed, void (*actions)());
}  // namespace internal
}  // namespace thread

#endif  // THREAD_MEMORY_RELEASER_H_
