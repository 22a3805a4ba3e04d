// Stack and address-map dumps written through a caller-supplied writer.
//
// A writer is a function (NUL-terminated text, argument) called once per chunk of text. The frame
// dumps (DumpPCAndStackTrace, DumpStackTrace) allocate nothing and take no lock when their writer
// does neither, so signal handlers and the thread library's stack dumper use them. DumpAddressMap
// uses static buffers and allocates only while another dump holds them. DebugWriteToStderr is
// async-signal-safe and keeps errno.
#ifndef BASE_STACK_TRACE_DUMP_H_
#define BASE_STACK_TRACE_DUMP_H_

#include <cstdint>
#include <cstdio>
#include <ostream>
#include <string>
#include <string_view>

#include "core/flags/flag.h"

CORE_DECLARE_FLAG(bool, dump_all_maps_on_failure);
CORE_DECLARE_FLAG(bool, symbolize_stacktrace);
CORE_DECLARE_FLAG(bool, skip_address_map);
CORE_DECLARE_FLAG(int32_t, dump_stack_frames_limit);

namespace base {

using DebugWriter = void(const char* text, void* arg);

// Writes to standard error with a raw write; `arg` is ignored.
void DebugWriteToStderr(const char* text, void* arg);
// Appends to the std::ostream `arg`.
void DebugWriteToStream(const char* text, void* arg);
// fwrite to the FILE* `arg`.
void DebugWriteToFile(const char* text, void* arg);
// Appends to the std::string `arg`.
void DebugWriteToString(const char* text, void* arg);
// Writes to the file descriptor held in the pointer value of `arg`; a failed write is logged at
// ERROR with the raw logger.
void DebugWriteToFD(const char* text, void* arg);

// Up to kMaxFrames return addresses of a stack, kept for a later dump.
struct SavedStackTrace {
  static constexpr int kMaxFrames = 32;
  // The caller's stack, `skip` frames above the caller left out.
  static SavedStackTrace CreateCurrent(int skip);

  int32_t depth = 0;
  void* frames[kMaxFrames] = {};
};

// One line for `pc` when it is not null, then one per frame: "    @ <address, width 18>" and,
// when symbolize_stacktrace is set, two blanks and the symbol (of `pc` itself, an interrupted
// instruction; of a frame's address minus one, else of the address; for code in no file, the
// name the registered generated-code namer gives it; else "(unknown)").
void DumpPCAndStackTrace(void* pc, void* const* frames, int depth, DebugWriter* writer,
                         void* arg);

// The calling thread's stack, `skip` frames above the caller skipped, at most
// dump_stack_frames_limit frames.
void DumpStackTrace(int skip, DebugWriter* writer, void* arg);
// The same, unwound by the call-frame information of the loaded files as far as it reaches and
// by frame pointers past it, so that the callers beyond code that keeps no frame pointers (the
// C++ runtime's, between a terminate handler and the throw) stay in the trace.
void DumpStackTraceByCallFrameInfo(int skip, DebugWriter* writer, void* arg);

// The stack of the thread that received a signal, from the signal context `context` (a
// ucontext_t): a "PC: " line for the interrupted instruction, then at most
// dump_stack_frames_limit - 1 frames with their sizes (none below a limit of 2) and a line
// counting the frames left out; then the core library's debug stack-trace hook, if set.
void DumpPCAndStackTraceForSignalHandler(const void* context, DebugWriter* writer, void* arg);
// The same for a signal context saved earlier, whose frames are still on its thread's stack,
// walked from its registers rather than through a running handler. Async-signal-safe.
void DumpPCAndStackTraceOfSavedContext(const void* context, DebugWriter* writer, void* arg);

// "--- CPU registers: ---" and the 23 general registers of the signal context `context` as
// "name=hex" items, lines of at most 79 characters each starting with two blanks; nothing at all
// for a null context.
void DumpRegisterContext(const void* context, DebugWriter* writer, void* arg);

// "Stack trace:\n" followed by the caller's stack.
std::string CurrentStackTrace();

// "--- Memory map: ---\n" and one line per executable file mapping (every mapping with
// dump_all_maps_on_failure); nothing when the map cannot be read.
void DumpAddressMap(DebugWriter* writer, void* arg);

// The most text of one log record that a report logs: a record holds 15000 bytes with its
// prefix, and a longer message is cut there.
inline constexpr size_t kLogRecordTextBytes = 12000;

// Calls `piece` for consecutive pieces of `text` that each hold at most kLogRecordTextBytes and
// end at a line's end (the last one where the text ends; a longer line is cut into pieces of its
// own), so that a report too long for one log record is logged whole, record by record.
void ForEachLogRecordPiece(std::string_view text, void (*piece)(std::string_view, void*),
                           void* arg);

namespace internal {
// The address-map line of one mapping into `out` (size `size`), rewriting a build directory
// ("...-dbg/" or "...-opt/") as "$build": when the build differs from `last_build` (updated, size
// `build_size`), a "  build=<dir>\n" line comes first. Returns the length written.
size_t FormatMapLine(unsigned long long start, unsigned long long end, unsigned long long offset,
                     const char* filename, char* last_build, size_t build_size, char* out,
                     size_t size);
}  // namespace internal

}  // namespace base

#endif  // BASE_STACK_TRACE_DUMP_H_
