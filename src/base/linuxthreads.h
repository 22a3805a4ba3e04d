// The thread lister: stops and attaches every thread of the running process and calls a function
// while all of them are frozen.
//
// A process cannot trace its own threads, so the listing runs in a lister process: a child made
// with clone that shares the caller's memory, descriptor table and file-system context, runs on a
// stack of its own (or a part of the caller's) and uses only raw system calls. The caller blocks
// until the lister has ended; its own thread is stopped like every other.
//
// The callback runs in the lister process while every thread is stopped: it must not take a lock
// that a stopped thread may hold, must not allocate from the process heap and sees the calling
// thread's thread-local storage. It must resume the threads (ResumeAllProcessThreads) before it
// returns. Only one listing runs at a time; a second one started meanwhile fails with EBUSY.
#ifndef BASE_LINUXTHREADS_H_
#define BASE_LINUXTHREADS_H_

#include <sys/types.h>

#include <cstdarg>

extern "C" {

// callback(parameter, thread count, thread ids, the listing call's extra arguments). The ids are
// in the lister's hash-table order, not in creation order.
typedef int (*ListAllProcessThreadsCallBack)(void* parameter, int num_threads, pid_t* thread_pids,
                                             va_list ap);

// Runs the lister on the caller's own stack and returns the callback's result, or -1 with errno:
// EPERM (the main thread could not be attached), EFAULT (the lister died on a signal or caught a
// fault), ECHILD (the lister's own set-up failed), EINVAL (the callback left threads attached),
// EBUSY (another listing is in progress) or a failed system call's error.
int ListAllProcessThreads(void* parameter, ListAllProcessThreadsCallBack callback, ...);

// The same on a separately mapped 64 KiB stack (the caller's stack when that mapping fails).
int ListAllProcessThreadsConserveStack(void* parameter, ListAllProcessThreadsCallBack callback,
                                       ...);

// Detaches the listed threads, last first. Returns 1 when any detach succeeded, else 0.
int ResumeAllProcessThreads(int num_threads, pid_t* thread_pids);

}  // extern "C"

namespace base {
namespace linuxthreads_internal {

// For tests: size the thread-id table as though the task directory had `link_count` links (a
// negative value uses the real count) and forget the size earlier listings reached.
void ResetTableSizeForTesting(int link_count);
// The number of slots of the last listing's thread-id table.
int TableSizeForTesting();

}  // namespace linuxthreads_internal
}  // namespace base

#endif  // BASE_LINUXTHREADS_H_
