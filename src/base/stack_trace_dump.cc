#include "base/stack_trace_dump.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <sys/mman.h>
#include <ucontext.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <memory>

#include "base/proc_maps.h"
#include "core/base/internal/raw_logging.h"
#include "core/debugging/internal/address_is_readable.h"
#include "core/debugging/internal/cfi_unwinder.h"
#include "core/debugging/internal/examine_stack.h"
#include "core/debugging/internal/symbolize.h"
#include "core/debugging/stacktrace.h"
#include "core/debugging/symbolize.h"
#include "core/log/internal/globals.h"

CORE_FLAG(bool, dump_all_maps_on_failure, false,
          "Include all mappings (rather than just code files) from/proc/self/maps in a failure "
          "dump");
CORE_FLAG(bool, symbolize_stacktrace, true,
          "Symbolize the stack trace in the tombstone (and any stack trace dumped with various "
          "Dump*StackTrace() functions)")
    .OnUpdate([] {
      core::log_internal::EnableSymbolizeLogStackTrace(core::GetFlag(FLAGS_symbolize_stacktrace));
    });
CORE_FLAG(bool, skip_address_map, false, "Skip the address map in the tombstone");
CORE_FLAG(int32_t, dump_stack_frames_limit, 128,
          "Maximum number of stack frames to print. Caution: increasing the default may cause "
          "timeout during stack printing. You may need to adjust --stacktrace_timeout and/or set "
          "--alarm_on_failure=no.")
    .OnUpdate([] {
      core::log_internal::SetMaxFramesInLogStackTrace(core::GetFlag(FLAGS_dump_stack_frames_limit));
    });

namespace base {
namespace {

constexpr int kAddressWidth = 18;
constexpr size_t kSymbolBytes = 1024;
constexpr size_t kMapLineBytes = 4346;
// Frames collected on the stack by DumpStackTrace; a larger limit is capped here.
constexpr int kMaxDumpFrames = 256;

// `pc` is a return address unless `interrupted` (an instruction a signal interrupted).
void DumpFrame(void* pc, bool interrupted, bool symbolize, DebugWriter* writer, void* arg) {
  if (!symbolize) {
    char line[100];
    snprintf(line, sizeof line, "    @ %*p\n", kAddressWidth, pc);
    writer(line, arg);
    return;
  }
  char symbol[kSymbolBytes];
  // A return address points after the call; the call's own symbol is one byte earlier. The
  // byte before an interrupted instruction may lie in another function.
  if ((interrupted || !core::debugging_internal::SymbolizeOrNameGeneratedCode(
                          static_cast<char*>(pc) - 1, symbol, sizeof symbol)) &&
      !core::debugging_internal::SymbolizeOrNameGeneratedCode(pc, symbol, sizeof symbol)) {
    strcpy(symbol, "(unknown)");
  }
  char line[kSymbolBytes];
  snprintf(line, sizeof line, "    @ %*p  %s\n", kAddressWidth, pc, symbol);
  writer(line, arg);
}

}  // namespace

void DebugWriteToStderr(const char* text, void*) {
  const int saved_errno = errno;
  core::raw_log_internal::AsyncSignalSafeWriteToStderr(text, strlen(text));
  errno = saved_errno;
}

void DebugWriteToStream(const char* text, void* arg) { *static_cast<std::ostream*>(arg) << text; }

void DebugWriteToFile(const char* text, void* arg) {
  fwrite(text, 1, strlen(text), static_cast<FILE*>(arg));
}

void DebugWriteToString(const char* text, void* arg) {
  static_cast<std::string*>(arg)->append(text);
}

void DebugWriteToFD(const char* text, void* arg) {
  const int saved_errno = errno;
  const int fd = static_cast<int>(reinterpret_cast<intptr_t>(arg));
  size_t left = strlen(text);
  while (left > 0) {
    const ssize_t n = write(fd, text, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      RAW_LOG(ERROR, "Failed to write debug info: %s", strerror(n < 0 ? errno : EIO));
      break;
    }
    text += n;
    left -= static_cast<size_t>(n);
  }
  errno = saved_errno;
}

// Not inlined: the frame it skips on top of the caller's `skip` is its own.
__attribute__((noinline)) SavedStackTrace SavedStackTrace::CreateCurrent(int skip) {
  SavedStackTrace trace;
  trace.depth = core::GetStackTrace(trace.frames, kMaxFrames, skip + 1);
  asm volatile("" ::: "memory");  // keeps the call from becoming a tail call
  return trace;
}

namespace {

// Every loaded file: the call-frame information of each is followed where it has some.
constexpr char kAnyFile[] = "";
// Frames of the signal-context dump that live on the stack; a larger limit maps its arrays.
constexpr int kStackFramesOnStack = 128;
// Per frame in the mapping: its address and its 32-bit frame size.
constexpr uint64_t kBytesPerMappedFrame = sizeof(void*) + sizeof(int32_t);
// Frames past a full trace that are walked to count them.
constexpr int kDroppedFramesCounted = 1000;

}  // namespace

namespace {

// The frames of `caller`, a caller that the call-frame unwinder reached, into `frames` and
// `sizes` (at most `max`); returns their count. The frame walk follows the frame pointers from
// there; where it returns into a loaded file (a function of the JVM or of a library, past the
// JVM's generated code), that file's call-frame information takes over again, since a library
// built without frame pointers leaves a chain the walk cannot follow through it: a JNI library's
// callback into Java, called from the C library's qsort, lost every frame from the library down.
// The walk's frame record that held the return address gives the registers to go on from: the
// stack pointer above the record and the frame pointer saved in it.
int WalkOnFromCaller(ucontext_t* caller, bool interrupted, void** frames, int* sizes, int max) {
  int depth = 0;
  while (depth < max) {
    const auto walk =
        interrupted ? core::GetStackFramesOfSavedContext : core::GetStackFramesOfCallerContext;
    const int walked = walk(frames + depth, sizes + depth, max - depth, caller);
    // A saved context's walk may take the word at its stack pointer for its first frame, which
    // no frame record holds: it is not gone on from.
    if (interrupted || walked == 0) return depth + walked;
    // The walk's first record is the one the frame pointer points at, and each record links to
    // the next, the frame pointer saved in it; a size of 0 marks the last. The walk has read every
    // record it took. The next record is the link itself, not the record plus the size: a size
    // is the step cut to 32 bits, and a link to a record gigabytes up (a frame pointer that held
    // something else) would make it an address nothing may be mapped at.
    auto record = static_cast<uintptr_t>(caller->uc_mcontext.gregs[REG_RBP]);
    int resumed = 0;
    int i = 0;
    core::debugging_internal::CfiRegisters regs;
    for (; i < walked && depth + i + 1 < max; ++i) {
      // A return address is looked up inside the call before it.
      regs.pc = reinterpret_cast<uintptr_t>(frames[depth + i]) - 1;
      regs.sp = record + 2 * sizeof(uintptr_t);
      const uintptr_t link = *reinterpret_cast<const uintptr_t*>(record);
      regs.bp = link;
      resumed = core::debugging_internal::UnwindByCallFrameInfo(
          &regs, kAnyFile, frames + depth + i + 1, max - depth - i - 1, sizes + depth + i + 1);
      if (resumed > 0 || sizes[depth + i] == 0) break;
      record = link;
    }
    if (resumed == 0) return depth + walked;
    // The frame taken over keeps the size the walk gave it, the step between the two records.
    depth += i + 1 + resumed;
    caller->uc_mcontext.gregs[REG_RIP] = static_cast<greg_t>(regs.pc);
    caller->uc_mcontext.gregs[REG_RSP] = static_cast<greg_t>(regs.sp);
    caller->uc_mcontext.gregs[REG_RBP] = static_cast<greg_t>(regs.bp);
    interrupted = regs.interrupted;
  }
  return depth;
}

// The frames of the stack below `pc` into `frames` + 1 and `sizes` + 1, at most `limit` - 1 of
// them (entry 0 is left for pc); returns their count. `dropped` gets the frames the frame walk
// alone counted past a full trace, and 0 otherwise. Inlined, as its caller is.
inline __attribute__((always_inline)) int WalkStackOf(const void* context, bool saved, void* pc,
                                                      void** frames, int* sizes, int limit,
                                                      int* dropped) {
  *dropped = 0;
  int depth = 0;
  // The stack is unwound by the call-frame information of the loaded files first, and the frame
  // walk goes on from the last caller reached, as if that were interrupted at its return address.
  // Frame pointers alone lose callers: those of a thread stopped in the C library (an abort, a
  // raise, a wait), in the C++ runtime (a terminate handler, an unwinder), in a function that
  // keeps no frame (the allocator's free) or in a library's own signal handler. The JVM's
  // generated code lies in no file: the frame walk takes it.
  int by_cfi = 0;
  bool caller_interrupted = false;
  ucontext_t caller;
  // A call through a pointer to where nothing is mapped (a null function pointer) faults at the
  // target before the callee has run: the caller's return address is the word at the stack
  // pointer. It is the first frame, and the unwind goes on from inside that call; otherwise the
  // stack would begin at the first caller with a frame record, past the function that made the
  // call and every caller of it that keeps none.
  int called = 0;
  if (limit >= 3 && context != nullptr) {
    const auto* interrupted = static_cast<const ucontext_t*>(context);
    const auto sp = static_cast<uintptr_t>(interrupted->uc_mcontext.gregs[REG_RSP]);
    if (!core::debugging_internal::AddressIsReadable(pc) && sp % sizeof(uintptr_t) == 0 &&
        core::debugging_internal::AddressIsReadable(reinterpret_cast<const void*>(sp))) {
      const uintptr_t return_address = *reinterpret_cast<const uintptr_t*>(sp);
      if (return_address != 0 &&
          core::debugging_internal::AddressIsReadable(
              reinterpret_cast<const void*>(return_address - 1))) {
        frames[1] = reinterpret_cast<void*>(return_address);
        sizes[1] = 0;
        called = 1;
      }
    }
  }
  if (limit >= 2 + called && context != nullptr) {
    const auto* interrupted = static_cast<const ucontext_t*>(context);
    core::debugging_internal::CfiRegisters regs;
    regs.pc = static_cast<uintptr_t>(interrupted->uc_mcontext.gregs[REG_RIP]);
    regs.sp = static_cast<uintptr_t>(interrupted->uc_mcontext.gregs[REG_RSP]);
    regs.bp = static_cast<uintptr_t>(interrupted->uc_mcontext.gregs[REG_RBP]);
    if (called != 0) {
      // Looked up inside the call, as a return address is; the call's push is undone.
      regs.pc = reinterpret_cast<uintptr_t>(frames[1]) - 1;
      regs.sp += sizeof(uintptr_t);
    }
    by_cfi = core::debugging_internal::UnwindByCallFrameInfo(
        &regs, kAnyFile, frames + 1 + called, limit - 1 - called, sizes + 1 + called);
    if (by_cfi > 0) {
      caller = *interrupted;
      caller.uc_mcontext.gregs[REG_RIP] = static_cast<greg_t>(regs.pc);
      caller.uc_mcontext.gregs[REG_RSP] = static_cast<greg_t>(regs.sp);
      caller.uc_mcontext.gregs[REG_RBP] = static_cast<greg_t>(regs.bp);
      caller_interrupted = regs.interrupted;
    }
  }
  if (by_cfi > 0) {
    by_cfi += called;
    depth = by_cfi + WalkOnFromCaller(&caller, caller_interrupted, frames + 1 + by_cfi,
                                      sizes + 1 + by_cfi, limit - 1 - by_cfi);
  } else if (limit >= 2 + called) {
    depth = called + (saved ? core::GetStackFramesOfSavedContext(frames + 1 + called,
                                                                 sizes + 1 + called,
                                                                 limit - 1 - called, context)
                            : core::GetStackFramesWithContext(frames + 1 + called,
                                                              sizes + 1 + called,
                                                              limit - 1 - called, 1, context,
                                                              dropped));
  }
  return depth;
}

// Inlined: the walk's skip count is set for the public entry's frame.
inline __attribute__((always_inline)) void DumpPCAndStackTraceOf(const void* context, bool saved, DebugWriter* writer, void* arg) {
  void* const pc = core::debugging_internal::GetProgramCounter(const_cast<void*>(context));
  const int flag_limit = core::GetFlag(FLAGS_dump_stack_frames_limit);
  // Entry 0 holds pc, for the debug hook; the frames follow it.
  void* stack_frames[kStackFramesOnStack];
  int stack_sizes[kStackFramesOnStack];
  void** frames = stack_frames;
  int* sizes = stack_sizes;
  int limit = flag_limit < kStackFramesOnStack ? flag_limit : kStackFramesOnStack;
  void* mapping = MAP_FAILED;
  uint64_t mapped_bytes = 0;
  if (flag_limit > kStackFramesOnStack) {
    mapped_bytes = static_cast<uint64_t>(flag_limit) * kBytesPerMappedFrame;
    mapping = mmap(nullptr, mapped_bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1,
                   0);
    if (mapping != MAP_FAILED) {
      frames = static_cast<void**>(mapping);
      sizes = reinterpret_cast<int*>(frames + flag_limit);
      limit = flag_limit;
    }
  }
  int dropped = 0;
  const int depth = WalkStackOf(context, saved, pc, frames, sizes, limit, &dropped);
  if (dropped == 0 && limit >= 2 && depth == limit - 1) {
    // A trace that the call-frame unwinder began fills up without a count of what lies past it:
    // the walk runs again with room for that many more, so that the dump says the stack goes on
    // (a native recursion 3,000 calls deep listed its innermost 127 frames and then the Java
    // frames, as if those were all).
    const int room = limit + kDroppedFramesCounted;
    const uint64_t room_bytes = static_cast<uint64_t>(room) * kBytesPerMappedFrame;
    void* const counting = mmap(nullptr, room_bytes, PROT_READ | PROT_WRITE,
                                MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (counting != MAP_FAILED) {
      void** const more = static_cast<void**>(counting);
      int ignored = 0;
      const int counted = WalkStackOf(context, saved, pc, more,
                                      reinterpret_cast<int*>(more + room), room, &ignored);
      dropped = counted > depth ? counted - depth : 0;
      munmap(counting, room_bytes);
    }
  }
  core::debugging_internal::DumpPCAndFrameSizesAndStackTrace(
      pc, frames + 1, sizes + 1, depth, dropped, core::GetFlag(FLAGS_symbolize_stacktrace), writer,
      arg);
  if (const auto hook = core::debugging_internal::GetDebugStackTraceHook()) {
    if (pc != nullptr) {
      frames[0] = pc;
      hook(frames, depth + 1, writer, arg);
    } else {
      hook(frames + 1, depth, writer, arg);
    }
  }
  if (mapping != MAP_FAILED) munmap(mapping, mapped_bytes);
}

}  // namespace

void DumpPCAndStackTraceForSignalHandler(const void* context, DebugWriter* writer, void* arg) {
  DumpPCAndStackTraceOf(context, false, writer, arg);
}

void DumpPCAndStackTraceOfSavedContext(const void* context, DebugWriter* writer, void* arg) {
  DumpPCAndStackTraceOf(context, true, writer, arg);
}

namespace {

// Names of the general registers in the order of the signal context's array.
constexpr const char* kRegisterNames[] = {
    " r8", " r9", "r10", "r11", "r12", "r13", "r14", "r15", "rdi", "rsi", "rbp", "rbx",
    "rdx", "rax", "rcx", "rsp", "rip", "efl", "cgf", "err", "trp", "msk", "cr2"};
static_assert(sizeof(kRegisterNames) / sizeof(kRegisterNames[0]) == NGREG);
constexpr size_t kRegisterLineChars = 80;  // a line holds fewer characters than this
constexpr size_t kRegisterItemBytes = 250;

// Signal-safe text building: appends that never overflow `size` and keep a NUL at the end.
struct SafeText {
  char* buf;
  size_t size;
  size_t len = 0;

  void Append(const char* text) {
    while (*text != '\0' && len + 1 < size) buf[len++] = *text++;
    buf[len] = '\0';
  }
  void AppendHex(uint64_t value) {
    char digits[16];
    int n = 0;
    do {
      digits[n++] = "0123456789abcdef"[value & 0xf];
      value >>= 4;
    } while (value != 0);
    while (n > 0 && len + 1 < size) buf[len++] = digits[--n];
    buf[len] = '\0';
  }
};

}  // namespace

void DumpRegisterContext(const void* context, DebugWriter* writer, void* arg) {
  if (context == nullptr) return;
  const auto* uc = static_cast<const ucontext_t*>(context);
  writer("--- CPU registers: ---\n", arg);
  char line[kRegisterLineChars + 2];
  SafeText out{line, sizeof line};
  out.Append(" ");
  for (int i = 0; i < NGREG; ++i) {
    char item_buf[kRegisterItemBytes];
    SafeText item{item_buf, sizeof item_buf};
    item.Append(kRegisterNames[i]);
    item.Append("=");
    item.AppendHex(static_cast<uint64_t>(uc->uc_mcontext.gregs[i]));
    if (out.len + item.len + 1 >= kRegisterLineChars) {
      out.Append("\n");
      writer(line, arg);
      out.len = 0;
      out.Append(" ");
    }
    out.Append(" ");
    out.Append(item_buf);
  }
  out.Append("\n");
  writer(line, arg);
}

void DumpPCAndStackTrace(void* pc, void* const* frames, int depth, DebugWriter* writer,
                         void* arg) {
  const bool symbolize = core::GetFlag(FLAGS_symbolize_stacktrace);
  if (pc != nullptr) DumpFrame(pc, /*interrupted=*/true, symbolize, writer, arg);
  for (int i = 0; i < depth; ++i) DumpFrame(frames[i], false, symbolize, writer, arg);
}

// Neither is inlined: each skips its own frame, which must then exist.
__attribute__((noinline)) void DumpStackTrace(int skip, DebugWriter* writer, void* arg) {
  void* frames[kMaxDumpFrames];
  const int limit = std::clamp(core::GetFlag(FLAGS_dump_stack_frames_limit), 0, kMaxDumpFrames);
  const int depth = core::GetStackTrace(frames, limit, skip + 1);
  DumpPCAndStackTrace(nullptr, frames, depth, writer, arg);
}

__attribute__((noinline)) void DumpStackTraceByCallFrameInfo(int skip, DebugWriter* writer,
                                                             void* arg) {
  void* frames[kMaxDumpFrames];
  const int limit = std::clamp(core::GetFlag(FLAGS_dump_stack_frames_limit), 0, kMaxDumpFrames);
  const int wanted = std::min(kMaxDumpFrames, limit + std::max(skip, 0));
  // This function's own registers: the first caller found is the one that called it.
  core::debugging_internal::CfiRegisters regs;
  asm volatile("lea 0(%%rip), %0\n\tmov %%rsp, %1\n\tmov %%rbp, %2"
               : "=r"(regs.pc), "=r"(regs.sp), "=r"(regs.bp));
  int depth = core::debugging_internal::UnwindByCallFrameInfo(&regs, kAnyFile, frames, wanted);
  if (depth == 0) {
    DumpStackTrace(skip + 1, writer, arg);
    return;
  }
  ucontext_t caller = {};
  caller.uc_mcontext.gregs[REG_RIP] = static_cast<greg_t>(regs.pc);
  caller.uc_mcontext.gregs[REG_RSP] = static_cast<greg_t>(regs.sp);
  caller.uc_mcontext.gregs[REG_RBP] = static_cast<greg_t>(regs.bp);
  const auto walk = regs.interrupted ? core::GetStackFramesOfSavedContext
                                     : core::GetStackFramesOfCallerContext;
  depth += walk(frames + depth, nullptr, wanted - depth, &caller);
  const int skipped = std::clamp(skip, 0, depth);
  DumpPCAndStackTrace(nullptr, frames + skipped, std::min(depth - skipped, limit), writer, arg);
}

__attribute__((noinline)) std::string CurrentStackTrace() {
  std::string out = "Stack trace:\n";
  DumpStackTrace(1, DebugWriteToString, &out);
  return out;
}

namespace internal {

size_t FormatMapLine(unsigned long long start, unsigned long long end, unsigned long long offset,
                     const char* filename, char* last_build, size_t build_size, char* out,
                     size_t size) {
  size_t len = 0;
  auto append = [&](int n) {
    if (n > 0) len = std::min(size - 1, len + static_cast<size_t>(n));
  };
  const char* rest = filename;
  const char* marker = strstr(filename, "-dbg/");
  if (marker == nullptr) marker = strstr(filename, "-opt/");
  if (marker != nullptr) {
    const size_t build_len = static_cast<size_t>(marker - filename) + 4;  // through "-dbg"
    if (build_len < build_size &&
        (strncmp(last_build, filename, build_len) != 0 || last_build[build_len] != '\0')) {
      memcpy(last_build, filename, build_len);
      last_build[build_len] = '\0';
      append(snprintf(out + len, size - len, "  build=%s\n", last_build));
    }
    rest = marker + 4;
    append(snprintf(out + len, size - len, "  %08llx-%08llx: $build%s", start, end, rest));
  } else {
    append(snprintf(out + len, size - len, "  %08llx-%08llx: %s", start, end, rest));
  }
  if (offset != 0) {
    append(snprintf(out + len, size - len, " (@%llx)\n", offset));
  } else {
    append(snprintf(out + len, size - len, "\n"));
  }
  return len;
}

}  // namespace internal

namespace {

// Static buffers for the map dump, so that a dump from a failure or signal handler allocates
// nothing; a second concurrent dump allocates its own.
struct MapBuffers {
  ProcMapsIterator::Buffer maps;
  char line[kMapLineBytes];
  char last_build[kMapLineBytes];
};
MapBuffers static_map_buffers;
std::atomic_flag static_map_buffers_busy = ATOMIC_FLAG_INIT;

void DumpAddressMapInto(MapBuffers* b, DebugWriter* writer, void* arg) {
  ProcMapsIterator it(0, &b->maps);
  if (!it.Valid()) return;
  writer("--- Memory map: ---\n", arg);
  b->last_build[0] = '\0';
  const bool all = core::GetFlag(FLAGS_dump_all_maps_on_failure);
  uint64_t start, end, offset;
  char* flags;
  char* filename;
  while (it.Next(&start, &end, &flags, &offset, nullptr, &filename)) {
    if (filename[0] == '\0') {
      // A mapping the program moved (text remapped into huge pages) is known by its hint.
      const void* hint_start = reinterpret_cast<const void*>(start);
      const void* hint_end = reinterpret_cast<const void*>(end);
      uint64_t hint_offset = offset;
      const char* hint_name = nullptr;
      if (core::debugging_internal::GetFileMappingHint(&hint_start, &hint_end, &hint_offset,
                                                       &hint_name) &&
          hint_name != nullptr) {
        start = reinterpret_cast<uint64_t>(hint_start);
        end = reinterpret_cast<uint64_t>(hint_end);
        offset = hint_offset;
        filename = const_cast<char*>(hint_name);
      }
    }
    if (!all && (strlen(flags) < 3 || flags[2] != 'x' || filename[0] == '\0')) continue;
    internal::FormatMapLine(start, end, offset, filename, b->last_build, kMapLineBytes, b->line,
                            kMapLineBytes);
    writer(b->line, arg);
  }
}

}  // namespace

void ForEachLogRecordPiece(std::string_view text, void (*piece)(std::string_view, void*),
                           void* arg) {
  while (!text.empty()) {
    size_t n = std::min(text.size(), kLogRecordTextBytes);
    if (n < text.size()) {
      const size_t line_end = text.rfind('\n', n - 1);
      if (line_end != std::string_view::npos) n = line_end + 1;
    }
    piece(text.substr(0, n), arg);
    text.remove_prefix(n);
  }
}

void DumpAddressMap(DebugWriter* writer, void* arg) {
  std::unique_ptr<MapBuffers> own;
  MapBuffers* b = &static_map_buffers;
  const bool use_static = !static_map_buffers_busy.test_and_set(std::memory_order_acquire);
  if (!use_static) {
    own = std::make_unique<MapBuffers>();
    b = own.get();
  }
  DumpAddressMapInto(b, writer, arg);
  if (use_static) static_map_buffers_busy.clear(std::memory_order_release);
}

}  // namespace base
