// The process's own entries under /proc: opening per-process files (under the prefix of the flag
// procfs_prefix), walking the memory-mapping list, the process CPU time, the start-up wall time
// and whether a debugger is attached.
//
// ProcMapsIterator with a caller-provided buffer allocates nothing, so the allocator and the leak
// checker can use it; one iterator belongs to one thread. Everything else is thread-safe.
#ifndef BASE_PROC_MAPS_H_
#define BASE_PROC_MAPS_H_

#include <sys/types.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include "core/flags/flag.h"
#include "core/time/duration.h"
#include "core/time/time.h"

CORE_DECLARE_FLAG(std::string, procfs_prefix);

// A file of process `pid` (0: this process) named by the printf pattern `spec`, which may use the
// pid twice; null or -1 when it cannot be opened (logged at verbosity 2).
FILE* OpenProcFile(const char* spec, pid_t pid);
int OpenProcFd(const char* spec, pid_t pid);

// The error's text followed by " [<number>]".
std::string DescribeErr(int err);

// Reads at most max_size bytes of the file into *output; the byte count, or -1 when the file
// cannot be opened. A null output is fatal.
int ReadProcFileToString(const char* spec, pid_t pid, size_t max_size, std::string* output);

// Whether a tracer is attached to this process.
bool IsDebuggerAttached();

// The process id of this process's tracer; 0 when none is attached or the status file cannot be
// read.
pid_t TracerPid();

namespace base {

// The process's CPU time so far; zero when the clock cannot be read.
core::Duration CPUUsage();

namespace internal {
// Records now as the start-up time.
void StartUpWallTimer();
}  // namespace internal

}  // namespace base

// The start-up time recorded by the start-up sequence; the epoch before that.
core::Time GetInitVornelTime();

namespace proc_maps_internal {

// Writes the file name for `spec` and `pid` into buf: the procfs prefix (at most `size` bytes of
// it) when spec begins with "/proc", then the formatted spec. Output that does not fit is fatal.
// Returns the length of the formatted part.
int ConstructFilename(const char* spec, pid_t pid, char* buf, size_t size);

}  // namespace proc_maps_internal

// Walks the mapping list of a process (that of its thread-group leader).
class ProcMapsIterator {
 public:
  static constexpr size_t kBufSize = 5120;
  struct Buffer {
    char buf_[kBufSize];
  };

  // pid 0 means this process. A null buffer makes the iterator allocate its own.
  explicit ProcMapsIterator(pid_t pid);
  ProcMapsIterator(pid_t pid, Buffer* buffer);
  ProcMapsIterator(const ProcMapsIterator&) = delete;
  ProcMapsIterator& operator=(const ProcMapsIterator&) = delete;
  ~ProcMapsIterator();

  // Whether the file was opened.
  bool Valid() const { return fd_ >= 0; }

  // The next line's fields into the non-null out-parameters; false at the end. `flags` and
  // `filename` point into the iterator and stay valid until the next call. A line longer than
  // kBufSize - 1 bytes is cut to that length and the rest of it skipped.
  bool Next(uint64_t* start, uint64_t* end, char** flags, uint64_t* offset, int64_t* inode,
            char** filename);
  bool NextExt(uint64_t* start, uint64_t* end, char** flags, uint64_t* offset, int64_t* inode,
               char** filename, dev_t* dev);

  // One line in the maps format; its length, or 0 when it does not fit.
  static int FormatLine(char* buffer, int bufsize, uint64_t start, uint64_t end,
                        const char* flags, uint64_t offset, int64_t inode, const char* filename,
                        dev_t dev);

 private:
  void Init(pid_t pid, Buffer* buffer);

  char* ibuf_;        // the buffer: first the file name, then the file's text
  char* stext_;       // start of the current line
  char* etext_;       // end of the buffered data
  char* nextline_;    // start of the next line
  char* ebuf_;        // end of the buffer, less the sentinel byte
  int fd_;
  pid_t pid_;
  bool in_cut_line_;  // the last line was cut: its rest, up to a newline, is skipped
  char flags_[5];
  Buffer* dynamic_buffer_;  // owned when the caller gave none
};

#endif  // BASE_PROC_MAPS_H_
