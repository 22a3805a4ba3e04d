// The output side of the core writer: writer functions that take the image piece by piece, the
// pipeline through an external compressor, and the small helpers every part of the writer shares.
//
// Everything here uses raw system calls only and allocates nothing: it runs in the thread
// lister's process or in a forked copy of the process while the other threads are stopped.
#ifndef BASE_INTERNAL_ELFCORE_IO_H_
#define BASE_INTERNAL_ELFCORE_IO_H_

#include <sys/types.h>

#include <cstddef>

#include "base/coredump.h"

namespace base {
namespace elfcore_internal {

// Where the image goes. `remaining` counts the bytes the destination may still receive;
// `until_sync` the bytes before the next fdatasync (when `sync_interval` is not 0).
struct CoreWriterState {
  size_t remaining;
  size_t sync_interval;
  size_t until_sync;
  int compressor_in;   // pipe into the compressor, or -1
  int compressor_out;  // pipe out of the compressor, or -1
  int out_fd;
};

// A writer takes `length` bytes and returns how many it took, or -1 when it took none; errors
// go to `*err`, also when some bytes were taken before one (EFAULT there marks the first byte
// of `bytes` that could not be read).
using CoreWriter = ssize_t (*)(void* handle, const void* bytes, size_t length, int* err);
// Whether the destination's length limit has been reached.
using CoreDone = bool (*)(void* handle);

// Everything to out_fd; a write that takes nothing ends it early.
ssize_t SimpleWriter(void* handle, const void* bytes, size_t length, int* err);
// At most `remaining` bytes (EFBIG when that cuts the piece), syncing as configured.
ssize_t LimitWriter(void* handle, const void* bytes, size_t length, int* err);
// Into the compressor, draining its output to out_fd meanwhile.
ssize_t PipeWriter(void* handle, const void* bytes, size_t length, int* err);
bool SimpleDone(void* handle);
bool PipeDone(void* handle);
// Copies the rest of the compressor's output to out_fd. 0 or -1.
int FlushPipe(CoreWriterState* state, int* err);

// The write loop: all of `length` unless a write takes nothing; with `sync_interval` not 0,
// writes in pieces of at most *until_sync bytes and calls fdatasync whenever *until_sync reaches
// 0 with more to write. Returns the bytes written; a failed write sets `*err` and returns the
// bytes written before it, or -1 when there were none.
ssize_t c_write(int fd, const void* bytes, size_t length, size_t sync_interval, size_t* until_sync,
                int* err);

// Starts the first compressor of `list` that runs. On success `fds` hold (read end of its
// output, write end of its input) and `*child` its process id; with no compressor running and
// uncompressed output allowed (an empty entry), fds and child are -1. With no list, or a list
// whose first entry is the end, `fds` is a plain pipe (read, write). `*selected` is the entry
// in use. Only absolute PATH elements are searched.
bool CreatePipeline(int fds[2], long open_max, const char* path, const CoreDumpCompressor* list,
                    const CoreDumpCompressor** selected, pid_t* child, int* err);

// Duplicates `fd` to a descriptor above 2 (close-on-exec when asked); -1 on failure, reported
// on `err_fd`.
int DupToNewFd(int err_fd, int fd, bool close_on_exec);

// Formats into a 4096-byte buffer and writes it with a newline to `fd`.
void DebugLog(int fd, const char* format, ...) __attribute__((format(printf, 2, 3)));

// The untranslated text of an error number (translation may lock or allocate).
const char* ErrorText(int err);

// Ends the calling process only: SIGABRT to its own thread, then exit status 134.
[[noreturn]] void c_abort();

// An anonymous read-write area of `bytes` (whole pages) between two inaccessible guard pages, or
// null; and its release.
void* MapGuardedArea(size_t bytes);
void UnmapGuardedArea(void* area, size_t bytes);

// Waits for `pid` (retrying EINTR); false when the wait failed.
bool Reap(pid_t pid);

// The file name these messages carry.
constexpr char kSourceName[] = "base/elfcore";

}  // namespace elfcore_internal
}  // namespace base

// A failed writer check: logs "Expected <cond>" and ends the writer's process.
#define ELFCORE_EXPECT(cond)                                                                      \
  do {                                                                                            \
    if (!(cond)) {                                                                                \
      ::base::elfcore_internal::DebugLog(2, "%s:%d Expected %s",                                  \
                                         ::base::elfcore_internal::kSourceName, __LINE__, #cond); \
      ::base::elfcore_internal::c_abort();                                                        \
    }                                                                                             \
  } while (0)

#endif  // BASE_INTERNAL_ELFCORE_IO_H_
