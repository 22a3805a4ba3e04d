// Stack traces of the calling thread: the return addresses (and, on request, the frame sizes) of
// its stack, found by following frame pointers.
//
// Given a signal context, the walk recognises the handler's frame by its place below the context,
// records the signal trampoline and the interrupted instruction, and goes on from the
// interrupted frame's registers; an interrupted function that has not set up its frame pointer
// yet (a leaf without one, a prologue) is found through the return address at its stack pointer.
// Code built without frame pointers shows only as far as its callers' frame pointers reach.
//
// Everything here is async-signal-safe: no heap allocation, no locks (the dynamic loader's
// included: no unwind tables are read), errno preserved. It may be called from signal handlers,
// also from one that interrupted dlopen, and from inside the allocator. An implausible frame ends
// the trace early; a corrupt chain never makes the walk fault.
//
// Common arguments:
//   result              one code address per frame, `max_depth` entries;
//   sizes               one frame size in bytes per frame (0 when unknown), or null;
//   skip_count          innermost frames to leave out; with 0 the first entry is the return
//                       address of the call to the entry point, i.e. an address in its caller;
//   uc                  a ucontext_t from a signal handler, or null;
//   min_dropped_frames  when non-null, receives the number of frames beyond `max_depth` (at most
//                       1000 are counted).
// Each returns the number of entries written.
#ifndef CORE_DEBUGGING_STACKTRACE_H_
#define CORE_DEBUGGING_STACKTRACE_H_

namespace core {

// The strict walk from the caller's frame: no system call per frame on the thread's own stack; a
// frame off it (an alternate signal stack, a coroutine's stack) is probed before it is read.
int GetStackTrace(void** result, int max_depth, int skip_count);

// The strict walk, started through the signal context when `uc` is non-null.
int GetStackTraceWithContext(void** result, int max_depth, int skip_count, const void* uc,
                             int* min_dropped_frames);

// The relaxed walk with frame sizes, started through the signal context when `uc` is non-null.
// It probes each frame for readability (one system call per frame, two for a record that crosses
// a page), so it may follow frames that the strict walk rejects, such as a jump between an
// alternate signal stack and the thread stack.
int GetStackFramesWithContext(void** result, int* sizes, int max_depth, int skip_count,
                              const void* uc, int* min_dropped_frames);

// The relaxed walk of a context saved earlier, not the one of a handler now running: from the
// interrupted frame's registers (the interrupted instruction itself is not an entry), so the
// stack it names must still hold those frames. `uc` may be another thread's context; each record
// is probed before it is read.
int GetStackFramesOfSavedContext(void** result, int* sizes, int max_depth, const void* uc);
// The same from a caller's registers that another unwinder reached: its instruction pointer is a
// return address, so the word at its stack pointer is not taken for a return address of its own.
int GetStackFramesOfCallerContext(void** result, int* sizes, int max_depth, const void* uc);

// The built-in unwinder: the relaxed walk when `sizes` is non-null, the strict one otherwise;
// started through the signal context when `uc` is non-null.
int DefaultStackUnwinder(void** result, int* sizes, int max_depth, int skip_count,
                         const void* uc, int* min_dropped_frames);

}  // namespace core

#endif  // CORE_DEBUGGING_STACKTRACE_H_
