// Unwinding by call-frame information: the frames of code built without frame pointers (the C
// library's, say) are followed through the `.eh_frame` table their file carries, found through
// its `.eh_frame_hdr` search table in the loaded image. Only what such code needs is understood:
// the canonical frame address as a register (RSP or RBP) plus an offset, and the return address
// and RBP saved at offsets from it; anything else ends the walk. A return into the kernel's signal
// trampoline (a handler's caller) is followed into the context it restores.
//
// Async-signal-safe: no allocation, no lock; the process's mappings are read from
// "/proc/self/maps" with raw system calls, and every word outside the loaded file's tables is
// probed before it is read. x86-64 only.
#ifndef CORE_DEBUGGING_INTERNAL_CFI_UNWINDER_H_
#define CORE_DEBUGGING_INTERNAL_CFI_UNWINDER_H_

#include <cstdint>

namespace core {
namespace debugging_internal {

// The registers an unwinding step reads and recovers.
struct CfiRegisters {
  uintptr_t pc = 0;
  uintptr_t sp = 0;
  uintptr_t bp = 0;
  // Set by the walk: whether `pc` is an interrupted instruction (the start, or the one a signal
  // frame restored) rather than a return address.
  bool interrupted = true;
};

// The executable mapping of the one file an unwind's `file_part` names, with its `.eh_frame_hdr`,
// kept by a caller that unwinds many threads' frames in that file: found by the first unwind that
// reaches it, it spares the later ones a read of "/proc/self/maps" per frame, whose length grows
// with the threads' stacks. Only for a file that stays loaded while the cache is used (the C
// library) and has one executable mapping: with the cache filled, code outside that mapping ends
// the walk as code of another file does.
struct CfiFileCache {
  uintptr_t start = 0;
  uintptr_t end = 0;
  uintptr_t hdr = 0;  // 0 until filled
};

// Unwinds from `regs` (an interrupted instruction: `pc` is looked up as it is) as long as the
// code lies in a loaded file whose name contains `file_part` (every file for "") and its
// call-frame information says how: each caller's return address goes to `pcs` (at most `max`),
// and `regs` is left at the last caller reached. A handler's return into the signal trampoline
// is followed by the trampoline's entry and then the instruction the signal interrupted. With
// `sizes`, each frame's size in bytes goes there beside its entry of `pcs` (0 where unknown: the
// last frame, a signal frame). With `cache` (see CfiFileCache), the file's mapping is taken from
// it once filled, and the first unwind that finds the file fills it. Returns the number of frames
// written.
int UnwindByCallFrameInfo(CfiRegisters* regs, const char* file_part, void** pcs, int max,
                          int* sizes = nullptr, CfiFileCache* cache = nullptr);

}  // namespace debugging_internal
}  // namespace core

#endif  // CORE_DEBUGGING_INTERNAL_CFI_UNWINDER_H_
