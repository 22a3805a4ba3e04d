// Internals of the symbolizer that other low-level code uses: the ELF section walker, the reader
// of the process's mappings, and file-mapping hints, with which code that moved an image in
// memory tells the symbolizer which file backs it.
//
// All of it is async-signal-safe except where a comment says otherwise.
#ifndef CORE_DEBUGGING_INTERNAL_SYMBOLIZE_H_
#define CORE_DEBUGGING_INTERNAL_SYMBOLIZE_H_

#include <elf.h>

#include <cstdint>
#include <functional>

#include "core/strings/string_view.h"

namespace core {
namespace debugging_internal {

// Calls `callback` with the name (at most 64 bytes) and header of each section of the ELF file
// open on `fd`, in order, until it returns false. Returns false when a read fails or the file's
// section headers are not of the 64-bit size; true otherwise, also for a file without sections.
bool ForEachSection(int fd,
                    const std::function<bool(core::string_view name, const Elf64_Shdr&)>& callback);

// Called by ReadAddrMap for each executable file mapping, in address order; returning false stops
// the scan.
using AddrMapCallback = bool (*)(const char* filename, const void* start_addr,
                                 const void* end_addr, uint64_t offset, void* arg);

// Reads "/proc/self/maps" through `tmp_buf` (kMapsLineBufferBytes hold any line) and calls
// `callback` for every readable and executable mapping that has a file name or a matching
// file-mapping hint (whose values then replace the line's). A line too long for the buffer is
// skipped unless a hint names its file; the lines after it are read as usual. Returns false when
// the file cannot be opened or read, or a line is corrupt.
bool ReadAddrMap(AddrMapCallback callback, void* arg, char* tmp_buf, size_t tmp_buf_size);

// Symbolize, for a pc in a file of the process's mappings as the symbolizer read them last (at
// its first look-up, or at its last miss): a pc in none of them is not looked for again in the
// mappings as they are now (a library loaded since then), and stays unnamed (false).
bool SymbolizeFromKnownFiles(const void* pc, char* out, int out_size);

// While one is alive, a pc the calling thread's look-ups find in no file has the process's
// mappings read again only when the symbolizer instance that looks it up read them before the
// scope began: a dump of many threads' stacks meets the JVM's generated code, which no file holds,
// in every thread, and each miss read the whole maps file, whose length grows with the threads'
// stacks. Every look-up inside the scope sees the mappings at least as they were when it began,
// at the cost of one read per instance (instances pass between threads: one that another thread
// used before the scope may be handed to this one); a library loaded after the scope began may
// stay unnamed until it ends. Scopes nest (an inner one keeps the outer one's start);
// async-signal-safe.
class ScopedSingleMapReread {
 public:
  ScopedSingleMapReread();
  ~ScopedSingleMapReread();
  ScopedSingleMapReread(const ScopedSingleMapReread&) = delete;
  ScopedSingleMapReread& operator=(const ScopedSingleMapReread&) = delete;

 private:
  uint64_t saved_;
};

// For tests: takes the idle symbolizer instance, which the next look-up of any thread would use,
// out of the pool (null when there is none), and hands one back to it (freed when another
// instance is idle already).
void* TakeIdleSymbolizerForTesting();
void ReturnIdleSymbolizerForTesting(void* instance);

// Records that [start, end) is mapped from `filename` at file `offset`. Requires start <= end and
// a non-null name (the process aborts otherwise). Returns false when the hint table is busy or
// full (8 hints); hints are never removed.
bool RegisterFileMappingHint(const void* start, const void* end, uint64_t offset,
                             const char* filename);

// Looks for the first hint, in registration order, that covers [*start, *end) and replaces all
// four values with the hint's own. Returns false when none covers it or the table is busy.
bool GetFileMappingHint(const void** start, const void** end, uint64_t* offset,
                        const char** filename);

}  // namespace debugging_internal
}  // namespace core

// GetFileMappingHint with C linkage, for code that cannot name C++ functions.
extern "C" bool CoreInternalGetFileMappingHint(const void** start, const void** end,
                                               uint64_t* offset, const char** filename);

#endif  // CORE_DEBUGGING_INTERNAL_SYMBOLIZE_H_
