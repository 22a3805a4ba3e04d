// The ELF core image of the running process, written as one sequential stream through a writer
// (elfcore_io.h) while every other thread is stopped: the ELF header, a PT_NOTE header and one
// PT_LOAD header per memory segment (elfcore_segments.h decides which, in priority order), the
// notes, and the segments' bytes.
//
// Runs in the thread lister's process or a forked copy of the process: raw system calls, memory
// it maps itself, no heap.
#ifndef BASE_INTERNAL_ELFCORE_H_
#define BASE_INTERNAL_ELFCORE_H_

#include <sys/types.h>
#include <sys/user.h>

#include <cstddef>
#include <cstdint>

#include "base/coredump.h"
#include "base/internal/elfcore_io.h"

namespace base {
namespace elfcore_internal {

// The kernel's x86-64 `struct user` (glibc's is 16 bytes shorter).
constexpr size_t kUserAreaBytes = 928;
constexpr size_t kFpRegsBytes = 512;
constexpr uint32_t kVersionNoteType = 0x2001;
constexpr uint32_t kTrimmedVersionNoteType = 0x2002;

struct TimeVal {
  int64_t seconds;
  int64_t microseconds;
};

// NT_PRPSINFO.
struct ProcessRecord {
  uint8_t pr_state;
  char pr_sname;
  uint8_t pr_zomb;
  uint8_t pr_nice;
  uint32_t padding;
  uint64_t pr_flag;
  uint32_t pr_uid;
  uint32_t pr_gid;
  int32_t pr_pid;
  int32_t pr_ppid;
  int32_t pr_pgrp;
  int32_t pr_sid;
  char pr_fname[16];
  char pr_psargs[80];
};
static_assert(sizeof(ProcessRecord) == 136);

// NT_PRSTATUS.
struct ThreadRecord {
  int32_t pr_info[3];
  int16_t pr_cursig;
  int16_t padding;
  uint64_t pr_sigpend;
  uint64_t pr_sighold;
  int32_t pr_pid;
  int32_t pr_ppid;
  int32_t pr_pgrp;
  int32_t pr_sid;
  TimeVal pr_utime;
  TimeVal pr_stime;
  TimeVal pr_cutime;
  TimeVal pr_cstime;
  user_regs_struct pr_reg;
  int32_t pr_fpvalid;
  int32_t padding2;
};
static_assert(sizeof(ThreadRecord) == 336);
static_assert(sizeof(user_regs_struct) == 216);

struct ElfCoreInput {
  const ProcessRecord* process;
  const void* user_area;  // kUserAreaBytes, or null
  const ThreadRecord* thread_template;
  int num_threads;
  const pid_t* thread_ids;
  const user_regs_struct* regs;  // parallel to thread_ids
  const uint8_t* fpregs;         // kFpRegsBytes per thread
  size_t max_length;             // 0: no trimming
  pid_t main_thread;             // the thread that asked for the dump
  const CoreDumpNote* notes;
  int note_count;
  CoreDumpMappingFilter mapping_filter;
  const void* signal_context;  // ucontext_t, or null
  const SanitizedRegion* sanitized_regions;
  size_t sanitized_regions_count;
};

// Writes the image. True when all of it was written, else what `is_done` answers (a write cut by
// the writer's length limit counts as success); on failure `*error`, when given, tells why.
bool CreateElfCore(void* handle, CoreWriter writer, CoreDone is_done, const ElfCoreInput& input,
                   int* error = nullptr);

// Writes one note from up to three description pieces; adds its bytes to `*offset`.
bool WriteNote(void* handle, CoreWriter writer, uint32_t type, const char* name, const void* d1,
               size_t l1, const void* d2, size_t l2, const void* d3, size_t l3, size_t* offset,
               int* err);

// Fills the pending and blocked signals (fields 31 and 32) and the four times (fields 14 to 17,
// True when every region ends at or after its start and begins at or after the end of the one
// before it (sorted, not overlapping; empty and adjacent regions are fine).
bool SanitizedRegionsValid(const SanitizedRegion* regions, size_t count);

// Fills the pending and blocked signals (fields 31 and 32) and the four times (fields 14 to 17,
// in clock ticks of `ticks_per_second`) of `record` from the text of a /proc stat file. False
// when the text has too few fields.
bool ThreadRecordFromStat(const char* stat, uint64_t ticks_per_second, ThreadRecord* record);

// The auxiliary vector, read from /proc/self/auxv on first use and kept: `*pairs` (type, value)
// pairs, the last (0, 0).
const uint64_t* AuxiliaryVector(int* pairs);
// The value of auxiliary-vector entry `type`, or 0.
uint64_t AuxiliaryValue(uint64_t type);

}  // namespace elfcore_internal
}  // namespace base

#endif  // BASE_INTERNAL_ELFCORE_H_
