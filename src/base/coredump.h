// Core dumps of the running process, written from inside it.
//
// Each dumping entry stops every other thread with the thread lister (linuxthreads.h), reads their
// registers, and writes an ELF core image that debuggers read like a kernel-written core: to a
// file, to a descriptor, or into a pipe whose read end is handed back while the process runs on.
// An external compressor program may sit between the image and the destination. The entries use
// raw system calls and memory they map themselves; they may be called from a fatal-signal
// handler. The records below are read by callers outside this program, so their layouts are
// fixed (offsets in the comments).
#ifndef BASE_COREDUMP_H_
#define BASE_COREDUMP_H_

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

extern "C" {

// One compressor to try. A null `compressor` ends a list; an empty one means that uncompressed
// output is acceptable.
struct CoreDumpCompressor {
  const char* compressor;   // 0: program name (looked up in PATH) or path
  const char* const* args;  // 8: argument vector, null-terminated
  const char* suffix;       // 16: appended to a core file's name, or null
};

// An extra note for the image.
struct CoreDumpNote {
  const char* name;           // 0: NUL-terminated
  uint32_t type;              // 8
  uint32_t description_size;  // 12
  const void* description;    // 16
};

// Memory written as zeros: [start, end). Arrays of them are sorted by start and do not overlap;
// the entries refuse any other array with EINVAL before they stop a thread.
struct SanitizedRegion {
  uintptr_t start;
  uintptr_t end;
};

// The stopped threads' state, handed to a prepare callback before the image is written.
struct CoreDumpThreadState {
  int num_threads;
  const pid_t* thread_ids;
  const void* regs;  // num_threads records of regs_size bytes (user_regs_struct)
  size_t regs_size;
  const void* fpregs;  // num_threads records of fpregs_size bytes (FXSAVE area)
  size_t fpregs_size;
  const void* extra_regs;  // none: extra_regs_size is 0
  size_t extra_regs_size;
  const void* user_area;  // the first listed thread's user area
  size_t user_area_size;
};

// A mapping about to be dumped (one PT_LOAD segment): nonzero from the filter drops it.
struct CoreMapping {
  uintptr_t start;
  uintptr_t end;
  uint64_t offset;  // file offset of `start`
  uint32_t flags;   // 4 read, 2 write, 1 execute
  uint32_t shared;  // 1 for a shared mapping
  size_t size;      // bytes stored in the image, from `start`
};
typedef int (*CoreDumpMappingFilter)(const CoreMapping* mapping);
typedef int (*CoreDumpPrepareCallback)(const CoreDumpThreadState* state, void* argument);

// Bits of CoreDumpParameters::flags.
constexpr uint32_t kCoreDumpLimited = 1;
constexpr uint32_t kCoreDumpLimitedByPriority = 2;

// The parameter record; a field beyond `size` takes its default.
struct CoreDumpParameters {
  size_t size;                                     // 0: bytes of the record (112)
  uint32_t flags;                                  // 8
  size_t max_length;                               // 16: most bytes written; -1 none, 0 nothing
  const CoreDumpCompressor* compressors;           // 24
  const CoreDumpCompressor** selected_compressor;  // 32
  const CoreDumpNote* notes;                       // 40
  int note_count;                                  // 48
  int mode;                                        // 52: permissions of a created file (0600)
  size_t sync_interval;                            // 56: bytes between fdatasync calls; 0 none
  CoreDumpMappingFilter mapping_filter;            // 64
  const void* signal_context;                      // 72: ucontext_t of a failure signal
  const SanitizedRegion* sanitized_regions;        // 80
  size_t sanitized_regions_count;                  // 88
  CoreDumpPrepareCallback prepare_callback;        // 96
  void* prepare_argument;                          // 104
};

// A readable descriptor of an uncompressed core image, or -1 with errno.
int GetCoreDump();
// The same with parameters; `flags` must not ask for limits (EINVAL).
int GetCoreDumpWith(const CoreDumpParameters* params);
// Through the first compressor of `compressors` that starts; the entry used goes to `selected`.
int GetCompressedCoreDump(const CoreDumpCompressor compressors[],
                          const CoreDumpCompressor** selected);
// Fills `params` (of `size` bytes, at least 56) with the defaults.
void GetDefaultCoreDumpParametersInternal(CoreDumpParameters* params, size_t size);
// Writes the image to `file_name` (plus the compressor's suffix); a name beginning "@" names
// the abstract socket of a core-collecting service, with the file as fallback. 0 or -1.
int WriteCoreDumpWith(const CoreDumpParameters* params, const char* file_name);
// Writes the image to `fd`, which stays open. 0 or -1.
int WriteCoreDumpToFD(const CoreDumpParameters* params, int fd);
// Turns on trimming by priority to `max_length` bytes. 0, or -1 with EINVAL when a limit is
// already set or a compressor list is given.
int SetCoreDumpLimitedByPriority(CoreDumpParameters* params, size_t max_length);
// A connected stream socket to the abstract socket named by `socket_name` without its first
// character, whose peer runs as root or as this user; -1 with errno otherwise.
int ConnectToCoredumpSocket(const char* socket_name);

}  // extern "C"

#endif  // BASE_COREDUMP_H_
