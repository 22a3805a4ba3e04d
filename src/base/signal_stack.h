// Whether threads get an alternate signal stack, and how large it is.
//
// Threads run their failure handlers on an alternate stack when signal handlers are installed
// (--install_signal_handlers with a non-empty --install_named_signal_handlers) and
// --use_alternate_stack_for_signal_handlers is set; the thread library gives each thread it starts
// one then. Both functions are thread-safe.
#ifndef BASE_SIGNAL_STACK_H_
#define BASE_SIGNAL_STACK_H_

#include <cstddef>

// True when threads should get an alternate signal stack (reads the flags).
bool UseAlternateSignalHandlerStack();
// Bytes of one alternate signal stack: 64 KiB rounded up to the page size. Allocates nothing.
size_t GetRequiredAlternateSignalStackSize();
// Makes the `size` bytes at `stack` the calling thread's alternate signal stack. False where the
// kernel refuses (a system-call filter that answers sigaltstack with EPERM or ENOSYS), said once a
// process at WARNING: the thread's handlers then run on its own stack.
bool SetAlternateSignalStack(void* stack, size_t size);

#endif  // BASE_SIGNAL_STACK_H_
