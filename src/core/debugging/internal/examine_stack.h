// Stack trace dumps: a trace as text lines, handed one complete line at a time (ending in "\n")
// to a caller-supplied writer.
//
//   PC: @     0x55d0c0a1b2c3  (unknown)  core::Foo()
//       @     0x55d0c0a1b400         48  core::Bar()
//       @ ... and at least 5 more frames
//
// The address column is 18 characters wide; a frame size of 0 prints "(unknown)". Lines are
// formatted into fixed buffers on the stack (a longer line is cut and loses its "\n"), memory
// beyond the stack comes only from the mapping calls, and no lock is taken: everything here may
// run in a signal handler.
#ifndef CORE_DEBUGGING_INTERNAL_EXAMINE_STACK_H_
#define CORE_DEBUGGING_INTERNAL_EXAMINE_STACK_H_

namespace core {
namespace debugging_internal {

// Receives one complete line and the opaque argument given with it.
using OutputWriter = void(const char* line, void* writer_arg);

// Adds lines of its own after a dump of `depth` return addresses in `stack`.
using DebugStackTraceHook = void (*)(void* const stack[], int depth, OutputWriter* writer,
                                     void* writer_arg);

// Stores the process-wide hook that DumpStackTrace calls after its frame lines; a later call
// replaces it, null removes it. Meant for start-up: the hook is read without synchronisation.
void RegisterDebugStackTraceHook(DebugStackTraceHook hook);
DebugStackTraceHook GetDebugStackTraceHook();

// Names code that lies in no loaded file, such as a JIT compiler's output: writes the name of the
// code holding `pc` into `out` (NUL-terminated, at most `out_size` bytes) and returns true, or
// returns false for code it does not know. Called from signal handlers: it must be
// async-signal-safe.
using GeneratedCodeNamer = bool (*)(const void* pc, char* out, int out_size);

// Stores the process-wide namer that the dumps ask for a frame the symbolizer cannot name; a later
// call replaces it, null removes it. May be called at any time.
void RegisterGeneratedCodeNamer(GeneratedCodeNamer namer);

// The symbolizer's name for `pc`, else the generated-code namer's; false when neither names it.
// The namer is asked before a miss has the symbolizer read the mappings again (for a library
// loaded since), which code the namer knows then spares. Async-signal-safe.
bool SymbolizeOrNameGeneratedCode(const void* pc, char* out, int out_size);

// The interrupted instruction pointer of a signal context (a ucontext_t), or null for null.
void* GetProgramCounter(void* const ucontext);

// Writes an already collected trace: a "PC: " line when `pc` is non-null, one line per frame
// with its size (`frame_sizes` may be null: all unknown), and a line counting
// `min_dropped_frames` when that is positive. Frames are return addresses, so with
// `symbolize_stacktrace` each is named after the address one byte before it (through
// SymbolizeOrNameGeneratedCode). Does not call the debug hook.
void DumpPCAndFrameSizesAndStackTrace(void* const pc, void* const stack[], const int frame_sizes[],
                                      int depth, int min_dropped_frames, bool symbolize_stacktrace,
                                      OutputWriter* writer, void* writer_arg);

// Collects and writes the calling thread's stack, at most `max_num_frames` frames, leaving out
// `skip` frames above the caller; then calls the debug hook, if any, with the frames.
void DumpStackTrace(int skip, int max_num_frames, bool symbolize_stacktrace, OutputWriter* writer,
                    void* writer_arg);

}  // namespace debugging_internal
}  // namespace core

#endif  // CORE_DEBUGGING_INTERNAL_EXAMINE_STACK_H_
