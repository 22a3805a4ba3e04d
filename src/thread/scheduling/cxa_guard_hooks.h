// Static-initialisation guard hooks: a thread bound to a schedulable that waits on a guard of a
// function-local static is inside a potentially blocking region of its domain. Nested guards on
// one thread make one region; only the outermost reaches the domain.
//
// The C++ runtime's guard functions (__cxa_guard_acquire, __cxa_guard_release,
// __cxa_guard_abort) are wrapped at link time (the library's --wrap link options): the wrappers
// call the hooks around the runtime's own functions, whose guard protocol they keep. The hooks
// allocate nothing of their own and keep errno.
#ifndef THREAD_SCHEDULING_CXA_GUARD_HOOKS_H_
#define THREAD_SCHEDULING_CXA_GUARD_HOOKS_H_

extern "C" {
// Before a guard acquisition: opens the region when the thread is bound to a schedulable.
void __vornel_cxa_guard_acquire_begin();
// After it: closes the region, keeping errno.
void __vornel_cxa_guard_acquire_end();
// After a guard release or abort; changes nothing that scheduling depends on.
void __vornel_cxa_guard_release_end();
}

#endif  // THREAD_SCHEDULING_CXA_GUARD_HOOKS_H_
