// System calls issued directly with the `syscall` instruction, for code that runs where the C
// library must not: in the thread lister's process (which shares the address space and the
// thread-local storage of a stopped thread), in a forked copy of a process whose other threads
// may hold the C library's locks, and inside fatal-signal handlers.
//
// KernelCall returns the kernel's answer unchanged: a negative error number on failure. It never
// touches errno, allocates nothing, takes no lock and is async-signal-safe.
#ifndef BASE_INTERNAL_KERNEL_CALL_H_
#define BASE_INTERNAL_KERNEL_CALL_H_

#include <cstddef>
#include <cstdint>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#endif

namespace base {
namespace internal {

template <typename A = long, typename B = long, typename C = long, typename D = long,
          typename E = long, typename F = long>
inline long KernelCall(long nr, A a = 0, B b = 0, C c = 0, D d = 0, E e = 0, F f = 0) {
  long result;
  register long r10 __asm__("r10") = (long)d;
  register long r8 __asm__("r8") = (long)e;
  register long r9 __asm__("r9") = (long)f;
  __asm__ volatile("syscall"
                   : "=a"(result)
                   : "0"(nr), "D"((long)a), "S"((long)b), "d"((long)c), "r"(r10), "r"(r8), "r"(r9)
                   : "rcx", "r11", "memory");
  return result;
}

// Whether a KernelCall answer is an error (-4095 .. -1).
inline bool KernelFailed(long result) { return static_cast<unsigned long>(result) > -4096UL; }

// Starts `fn(arg)` in a new task created by the clone system call with `flags` on the stack whose
// highest address is `stack_top`; the task exits with fn's result. Returns the new task's id or a
// negative error number. No thread-local storage is set up for the new task.
extern "C" long VornelKernelClone(int (*fn)(void*), void* stack_top, long flags, void* arg);

// A task started with VornelKernelClone on borrowed memory that ends without returning (exit on
// a signal, execve) leaves the address sanitizer's marks of its frames behind in the memory it
// shares with us; they would be taken for overflows by the next code that uses that memory.
// Clears them for [p, p + bytes).
inline void ForgetStackMarks(void* p, size_t bytes) {
#if defined(__SANITIZE_ADDRESS__)
  __asan_unpoison_memory_region(p, bytes);
#else
  (void)p;
  (void)bytes;
#endif
}

}  // namespace internal
}  // namespace base

#endif  // BASE_INTERNAL_KERNEL_CALL_H_
