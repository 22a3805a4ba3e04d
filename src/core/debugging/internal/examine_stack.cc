#include "core/debugging/internal/examine_stack.h"

#include <sys/mman.h>
#include <ucontext.h>

#include <atomic>
#include <cstdint>
#include <cstdio>

#include "core/base/attributes.h"
#include "core/debugging/stacktrace.h"
#include "core/debugging/internal/symbolize.h"
#include "core/debugging/symbolize.h"

namespace core {
namespace debugging_internal {
namespace {

// Frames that DumpStackTrace keeps room for on its own stack.
constexpr int kDefaultDumpStackFramesLimit = 64;
// "%*p" width: two characters per byte of a pointer, and two for "0x".
constexpr int kPrintfPointerFieldWidth = 2 + 2 * static_cast<int>(sizeof(void*));
constexpr size_t kSymbolizedLineBytes = 1024;
constexpr size_t kSymbolNameBytes = 1024;
constexpr size_t kPlainLineBytes = 100;

constexpr char kPcPrefix[] = "PC: ";
constexpr char kFramePrefix[] = "    ";
constexpr char kUnknownSymbol[] = "(unknown)";

// Set once during start-up, read without synchronisation.
DebugStackTraceHook debug_stack_trace_hook = nullptr;
// Registered and read at any time, also in signal handlers.
std::atomic<GeneratedCodeNamer> generated_code_namer{nullptr};
static_assert(std::atomic<GeneratedCodeNamer>::is_always_lock_free);

// One line with an address, its frame size and the name of `symbolize_pc`, which differs from
// `pc` for return addresses.
void DumpPCAndFrameSizeAndSymbol(OutputWriter* writer, void* writer_arg, void* pc,
                                 const void* symbolize_pc, int frame_size, const char* prefix) {
  char name[kSymbolNameBytes];
  const char* symbol = kUnknownSymbol;
  if (SymbolizeOrNameGeneratedCode(symbolize_pc, name, sizeof(name))) symbol = name;
  char line[kSymbolizedLineBytes];
  if (frame_size <= 0) {
    std::snprintf(line, sizeof(line), "%s@ %*p  (unknown)  %s\n", prefix,
                  kPrintfPointerFieldWidth, pc, symbol);
  } else {
    std::snprintf(line, sizeof(line), "%s@ %*p  %9d  %s\n", prefix, kPrintfPointerFieldWidth, pc,
                  frame_size, symbol);
  }
  writer(line, writer_arg);
}

void DumpPCAndFrameSize(OutputWriter* writer, void* writer_arg, void* pc, int frame_size,
                        const char* prefix) {
  char line[kPlainLineBytes];
  if (frame_size <= 0) {
    std::snprintf(line, sizeof(line), "%s@ %*p  (unknown)\n", prefix, kPrintfPointerFieldWidth,
                  pc);
  } else {
    std::snprintf(line, sizeof(line), "%s@ %*p  %9d\n", prefix, kPrintfPointerFieldWidth, pc,
                  frame_size);
  }
  writer(line, writer_arg);
}

// A return address is named after the byte before it: a call that does not return may be the
// last instruction of its function, so the return address can lie in the next function. The
// address itself is the fallback, for a frame that stopped on a function's first instruction.
void DumpPCAndSymbol(OutputWriter* writer, void* writer_arg, void* pc, const char* prefix) {
  char name[kSymbolNameBytes];
  const char* symbol = kUnknownSymbol;
  const char* const before_pc = static_cast<const char*>(pc) - 1;
  if (SymbolizeOrNameGeneratedCode(before_pc, name, sizeof(name)) ||
      SymbolizeOrNameGeneratedCode(pc, name, sizeof(name))) {
    symbol = name;
  }
  char line[kSymbolizedLineBytes];
  std::snprintf(line, sizeof(line), "%s@ %*p  %s\n", prefix, kPrintfPointerFieldWidth, pc, symbol);
  writer(line, writer_arg);
}

void DumpPC(OutputWriter* writer, void* writer_arg, void* pc, const char* prefix) {
  char line[kPlainLineBytes];
  std::snprintf(line, sizeof(line), "%s@ %*p\n", prefix, kPrintfPointerFieldWidth, pc);
  writer(line, writer_arg);
}

}  // namespace

void RegisterDebugStackTraceHook(DebugStackTraceHook hook) { debug_stack_trace_hook = hook; }

void RegisterGeneratedCodeNamer(GeneratedCodeNamer namer) {
  generated_code_namer.store(namer, std::memory_order_release);
}

bool SymbolizeOrNameGeneratedCode(const void* pc, char* out, int out_size) {
  const GeneratedCodeNamer namer = generated_code_namer.load(std::memory_order_acquire);
  if (namer == nullptr) return Symbolize(pc, out, out_size);
  // The files as last read come first; code the namer knows lies in none of them, so only a pc
  // it does not know has the mappings read again for a library loaded since. A miss reads the
  // whole maps file, whose length grows with the threads' stacks: a dump of a thousand threads'
  // generated frames read it a thousand times over.
  if (SymbolizeFromKnownFiles(pc, out, out_size)) return true;
  if (out_size > 0 && namer(pc, out, out_size)) return true;
  return Symbolize(pc, out, out_size);
}

DebugStackTraceHook GetDebugStackTraceHook() { return debug_stack_trace_hook; }

void* GetProgramCounter(void* const ucontext) {
  if (ucontext == nullptr) return nullptr;
  const ucontext_t* const context = static_cast<const ucontext_t*>(ucontext);
  return reinterpret_cast<void*>(context->uc_mcontext.gregs[REG_RIP]);
}

void DumpPCAndFrameSizesAndStackTrace(void* const pc, void* const stack[], const int frame_sizes[],
                                      int depth, int min_dropped_frames, bool symbolize_stacktrace,
                                      OutputWriter* writer, void* writer_arg) {
  if (pc != nullptr) {
    // The program counter is no return address: it is looked up as it is, its frame size is not
    // known.
    if (symbolize_stacktrace) {
      DumpPCAndFrameSizeAndSymbol(writer, writer_arg, pc, pc, 0, kPcPrefix);
    } else {
      DumpPCAndFrameSize(writer, writer_arg, pc, 0, kPcPrefix);
    }
  }
  for (int i = 0; i < depth; ++i) {
    const int frame_size = frame_sizes != nullptr ? frame_sizes[i] : 0;
    if (symbolize_stacktrace) {
      DumpPCAndFrameSizeAndSymbol(writer, writer_arg, stack[i],
                                  static_cast<const char*>(stack[i]) - 1, frame_size,
                                  kFramePrefix);
    } else {
      DumpPCAndFrameSize(writer, writer_arg, stack[i], frame_size, kFramePrefix);
    }
  }
  if (min_dropped_frames > 0) {
    char line[kPlainLineBytes];
    std::snprintf(line, sizeof(line), "    @ ... and at least %d more frames\n",
                  min_dropped_frames);
    writer(line, writer_arg);
  }
}

// Not inlined: the one frame that it asks the unwinder to skip is its own.
CORE_ATTRIBUTE_NOINLINE void DumpStackTrace(int skip, int max_num_frames,
                                            bool symbolize_stacktrace, OutputWriter* writer,
                                            void* writer_arg) {
  void* stack_buf[kDefaultDumpStackFramesLimit];
  void** stack = stack_buf;
  int capacity = kDefaultDumpStackFramesLimit;
  size_t mapped_bytes = 0;
  if (max_num_frames <= kDefaultDumpStackFramesLimit) {
    capacity = max_num_frames;
  } else {
    // More than fits on the stack: map room, or else make do with the stack buffer.
    const size_t needed_bytes = static_cast<size_t>(max_num_frames) * sizeof(void*);
    void* const mapping = mmap(nullptr, needed_bytes, PROT_READ | PROT_WRITE,
                               MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapping != MAP_FAILED) {
      stack = static_cast<void**>(mapping);
      capacity = max_num_frames;
      mapped_bytes = needed_bytes;
    }
  }

  const int depth = GetStackTrace(stack, capacity, skip + 1);
  for (int i = 0; i < depth; ++i) {
    if (symbolize_stacktrace) {
      DumpPCAndSymbol(writer, writer_arg, stack[i], kFramePrefix);
    } else {
      DumpPC(writer, writer_arg, stack[i], kFramePrefix);
    }
  }

  const DebugStackTraceHook hook = GetDebugStackTraceHook();
  if (hook != nullptr) hook(stack, depth, writer, writer_arg);

  if (mapped_bytes != 0) munmap(stack, mapped_bytes);
}

}  // namespace debugging_internal
}  // namespace core
