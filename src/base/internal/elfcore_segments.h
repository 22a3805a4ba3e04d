// The memory of a core image: which mappings of the process go into it, how many bytes of each,
// in which order, and the file-mapping table of its NT_FILE note.
//
// Runs in the core writer's process (the thread lister, or a forked copy of the process) with raw
// system calls and anonymous mappings of its own; nothing here allocates from the heap. Memory
// that may be unreadable is read through a loopback pipe, which the kernel answers with EFAULT
// instead of a fault.
#ifndef BASE_INTERNAL_ELFCORE_SEGMENTS_H_
#define BASE_INTERNAL_ELFCORE_SEGMENTS_H_

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

#include "base/coredump.h"

struct user_regs_struct;

namespace base {
namespace elfcore_internal {

// One NT_FILE entry: the range and its file offset in pages.
struct FileMappingEntry {
  uint64_t start;
  uint64_t end;
  uint64_t page_offset;
};

// A growable table in an anonymous mapping with an inaccessible guard page on each side.
template <typename T>
struct GuardedTable {
  T* entries = nullptr;
  size_t mapped_bytes = 0;  // of the usable area
  size_t count = 0;
  size_t capacity = 0;
};

struct MappingBuilder {
  GuardedTable<CoreMapping> mappings;
  CoreDumpMappingFilter filter = nullptr;
  int loopback[2] = {-1, -1};
  GuardedTable<FileMappingEntry> files;
  GuardedTable<char> strings;  // the NT_FILE names, each NUL-terminated; count = bytes used
};

// Reads the process's memory map into the builder. False (logged) when it cannot be read or the
// mapping table cannot grow.
bool BuildMappingTables(MappingBuilder* builder);
// Unmaps the builder's tables.
void FreeMappingTables(MappingBuilder* builder);

// One mapping of the memory map; false only when the mapping table cannot grow.
bool MappingBuilderSmapsVisitor(uintptr_t start, uintptr_t end, const char* permissions,
                                uint64_t offset, const char* name, const char* vm_flags,
                                MappingBuilder* builder);

// Whether the kernel's smaps carry VmFlags lines (from 3.8 on); read once.
bool HaveVmFlags();

// `length` bytes at `address` into `buf` without faulting (one page at most, not crossing a
// page boundary); false when the memory is unreadable.
bool ReadUsingLoopBack(uintptr_t address, void* buf, size_t length, const int loopback[2]);
// The number of leading bytes (whole pages) of [start, start + length) that are zero or
// unreadable.
size_t LeadingZeros(uintptr_t start, size_t length, const int loopback[2]);
// Whether `address` holds a 64-bit little-endian ELF identification.
bool IsElfHeader(uintptr_t address, const int loopback[2]);

// What the ordering of the table looks at.
struct PriorityInputs {
  uintptr_t caller_sp = 0;  // stack pointer of the thread that asked for the dump
  uintptr_t signal_sp = 0;  // stack pointer saved in the failure signal's context, or 0
  uintptr_t vdso = 0;       // AT_SYSINFO_EHDR
  const user_regs_struct* thread_regs = nullptr;  // every listed thread's registers
  int thread_count = 0;
};

// Reorders the table by usefulness to a debugger and returns the number of entries placed ahead
// of the rest (the entries from there on may be trimmed).
size_t PrioritizeMappings(CoreMapping* mappings, size_t count, const PriorityInputs& inputs);

// Cuts the entries from `first_trimmable` on until their sizes add up to at most `max_length`:
// the largest shared one first, then the largest private one. True when anything was cut.
bool TrimMappings(CoreMapping* mappings, size_t count, size_t first_trimmable, size_t max_length);

}  // namespace elfcore_internal
}  // namespace base

#endif  // BASE_INTERNAL_ELFCORE_SEGMENTS_H_
