// The x86-64 frame-pointer walk behind every stack trace.
//
// A frame record is two words: the caller's frame pointer at fp[0] and the return address at
// fp[1]. The walk follows fp[0] while each step looks plausible:
//   - strict mode (traces without frame sizes): frames must move up the stack by at most
//     kMaxFrameBytes, unless the thread's stack bounds are known and hold the new frame; a frame
//     inside the bounds must not leave them. No system call per frame on the thread's stack; a
//     frame off it (an alternate signal stack, a coroutine's stack) is probed.
//   - relaxed mode (traces with frame sizes): the new frame must differ from the old one and be
//     readable, probed with one system call per frame (two when its record crosses a page).
//
// Signal frames. The kernel enters a handler with the return address of the signal trampoline
// on the stack, directly below the ucontext it passes; the handler's frame record therefore lies
// two words below that ucontext. When the walk reaches that record it records the trampoline,
// then the interrupted instruction (the context's RIP), and goes on from the context's RBP. No
// unwind tables are consulted: nothing here reaches the dynamic loader or its lock, so a signal
// that lands inside dlopen on the same thread cannot deadlock the walk.
#include "core/debugging/stacktrace.h"

#include <sys/ucontext.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "core/base/attributes.h"
#include "core/debugging/internal/address_is_readable.h"
#include "core/debugging/internal/thread_stack_bounds.h"

// Keeps the compiler from turning the preceding call into a tail call, so that the caller's frame
// stays on the stack and the skip count of one for it stays right.
#define CORE_BLOCK_TAIL_CALL_OPTIMIZATION() __asm__ __volatile__("" : : : "memory")

namespace core {
namespace {

// Larger steps between frames are implausible unless the stack bounds vouch for them.
constexpr uintptr_t kMaxFrameBytes = 100000;
// The dropped-frame count stops here, so that a corrupt chain cannot stall a signal handler.
constexpr int kMaxDroppedFramesCounted = 1000;
// The top bound before the query: the largest address less 8.
constexpr uintptr_t kUnknownStackHigh = ~uintptr_t{0} - 8;
constexpr uintptr_t kFramePointerAlignment = 8;
// The interrupted frame pointer taken from a live signal context must have a standard frame's
// alignment. A saved context's is only held to a frame record's: the JVM's interpreter keeps its
// frame pointer at any word of its stack, and a fault in a JNI function built without frame
// pointers leaves the interpreter's in RBP.
constexpr uintptr_t kContextFrameAlignment = 16;
// A handler's frame record lies this many words below the ucontext the kernel passes it.
constexpr int kSignalFrameRecordWords = 2;

struct StackBounds {
  uintptr_t low;
  uintptr_t high;
  uintptr_t page_size;

  // Whether the query found the thread's stack: it moved both bounds off their defaults.
  bool Available() const { return high < kUnknownStackHigh && low > page_size; }
  bool Contains(uintptr_t address) const { return low < address && address <= high; }
};

// The interrupted code's frame pointer, or its stack pointer when the saved RBP does not look
// like a frame pointer of the interrupted frame.
void** ContextFramePointer(const void* ucp) {
  const auto* uc = static_cast<const ucontext_t*>(ucp);
  const int64_t bp = uc->uc_mcontext.gregs[REG_RBP];
  const int64_t sp = uc->uc_mcontext.gregs[REG_RSP];
  if (bp >= sp && bp - sp <= static_cast<int64_t>(kMaxFrameBytes)) {
    return reinterpret_cast<void**>(bp);
  }
  return reinterpret_cast<void**>(sp);
}

// Whether `fp` is the frame record of the handler that the kernel entered with `ucp`.
bool IsSignalHandlerFrame(void** fp, const void* ucp) {
  return reinterpret_cast<uintptr_t>(fp + kSignalFrameRecordWords) ==
         reinterpret_cast<uintptr_t>(ucp);
}

// The instruction the signal interrupted.
void* ContextPc(const void* ucp) {
  return reinterpret_cast<void*>(static_cast<const ucontext_t*>(ucp)->uc_mcontext.gregs[REG_RIP]);
}

// The interrupted frame's record, from the context's RBP, or null when RBP holds no usable frame
// pointer (code that uses it as a general register, or a frame already gone). The walk reads two
// words there without a fault: the record lies on the thread's stack or is probed.
CORE_ATTRIBUTE_NO_SANITIZE_ADDRESS void** InterruptedFrame(
    const void* ucp, const StackBounds& bounds, uintptr_t alignment = kContextFrameAlignment) {
  const auto* uc = static_cast<const ucontext_t*>(ucp);
  const auto bp = static_cast<uintptr_t>(uc->uc_mcontext.gregs[REG_RBP]);
  const auto sp = static_cast<uintptr_t>(uc->uc_mcontext.gregs[REG_RSP]);
  if (bp == 0 || bp % alignment != 0 || bp < sp || bp - sp > kMaxFrameBytes) {
    return nullptr;
  }
  void** const fp = reinterpret_cast<void**>(bp);
  if (!(bounds.Available() && bounds.Contains(bp) && bounds.Contains(bp + sizeof(void*))) &&
      !(debugging_internal::AddressIsReadable(fp) &&
        debugging_internal::AddressIsReadable(fp + 1))) {
    return nullptr;
  }
  return fp;
}

// --- The interrupted function's own return address ---
//
// A function interrupted before it set up its frame pointer (a leaf built without one, or one
// still in its prologue) has its return address at the stack pointer, and RBP still holds its
// caller's frame. The word at RSP is taken for that return address only when the instruction
// before it is a call whose target is the start of the interrupted function: a direct call, a
// call through a GOT slot, or a direct call of a PLT stub that jumps through one.

constexpr uint8_t kCallRel32 = 0xE8;         // call rel32
constexpr size_t kCallRel32Bytes = 5;
constexpr uint8_t kIndirectPrefix = 0xFF;    // with 0x15: call *disp32(%rip); 0x25: jmp
constexpr uint8_t kCallRipModRm = 0x15;
constexpr uint8_t kJmpRipModRm = 0x25;
constexpr size_t kCallRipBytes = 6;
constexpr uint8_t kBndPrefix = 0xF2;
constexpr uint8_t kEndbr64[] = {0xF3, 0x0F, 0x1E, 0xFA};
// A call target further below the interrupted instruction than this is not its function.
constexpr uintptr_t kMaxFunctionBytes = uintptr_t{1} << 20;

// Copies `n` bytes at `address` when the words holding the first and the last are readable.
CORE_ATTRIBUTE_NO_SANITIZE_ADDRESS bool ReadProbed(uintptr_t address, void* out, size_t n) {
  if (address < n || !debugging_internal::AddressIsReadable(reinterpret_cast<void*>(address)) ||
      !debugging_internal::AddressIsReadable(reinterpret_cast<void*>(address + n - 1))) {
    return false;
  }
  const auto* from = reinterpret_cast<const volatile uint8_t*>(address);
  auto* to = static_cast<uint8_t*>(out);
  for (size_t i = 0; i < n; ++i) to[i] = from[i];
  return true;
}

int32_t Rel32(const uint8_t* bytes) {
  return static_cast<int32_t>(static_cast<uint32_t>(bytes[0]) |
                              static_cast<uint32_t>(bytes[1]) << 8 |
                              static_cast<uint32_t>(bytes[2]) << 16 |
                              static_cast<uint32_t>(bytes[3]) << 24);
}

// The address that the GOT slot `slot` holds, or 0.
uintptr_t ReadSlot(uintptr_t slot) {
  uintptr_t target = 0;
  return ReadProbed(slot, &target, sizeof(target)) ? target : 0;
}

// Where a PLT stub at `stub` jumps, or `stub` itself when it is no stub.
uintptr_t ThroughPltStub(uintptr_t stub) {
  uint8_t code[sizeof(kEndbr64) + 1 + 6];
  if (!ReadProbed(stub, code, sizeof(code))) return stub;
  size_t i = 0;
  if (code[0] == kEndbr64[0] && code[1] == kEndbr64[1] && code[2] == kEndbr64[2] &&
      code[3] == kEndbr64[3]) {
    i = sizeof(kEndbr64);
  }
  if (code[i] == kBndPrefix) ++i;
  if (code[i] != kIndirectPrefix || code[i + 1] != kJmpRipModRm) return stub;
  const uintptr_t next = stub + i + 6;
  const uintptr_t target = ReadSlot(next + static_cast<uintptr_t>(Rel32(&code[i + 2])));
  return target != 0 ? target : stub;
}

// Whether the instruction before `ret` calls a function that starts at most kMaxFunctionBytes
// before `pc`.
bool IsReturnFromCallInto(uintptr_t ret, uintptr_t pc) {
  uint8_t code[kCallRipBytes];
  if (!ReadProbed(ret - kCallRipBytes, code, sizeof(code))) return false;
  uintptr_t target = 0;
  const uint8_t* rel32_call = code + kCallRipBytes - kCallRel32Bytes;
  if (rel32_call[0] == kCallRel32) {
    target = ThroughPltStub(ret + static_cast<uintptr_t>(Rel32(rel32_call + 1)));
  } else if (code[0] == kIndirectPrefix && code[1] == kCallRipModRm) {
    target = ReadSlot(ret + static_cast<uintptr_t>(Rel32(code + 2)));
  }
  return target != 0 && target <= pc && pc - target < kMaxFunctionBytes;
}

// The interrupted function's return address when it is the word at RSP, else null.
CORE_ATTRIBUTE_NO_SANITIZE_ADDRESS void* InterruptedReturnAddress(const void* ucp,
                                                                  const StackBounds& bounds) {
  const auto* uc = static_cast<const ucontext_t*>(ucp);
  const auto sp = static_cast<uintptr_t>(uc->uc_mcontext.gregs[REG_RSP]);
  const auto pc = static_cast<uintptr_t>(uc->uc_mcontext.gregs[REG_RIP]);
  if (sp % sizeof(void*) != 0) return nullptr;
  uintptr_t ret = 0;
  if (!ReadProbed(sp, &ret, sizeof(ret))) return nullptr;
  // A saved frame pointer or other stack address is no return address.
  if (ret < kCallRipBytes || bounds.Contains(ret)) return nullptr;
  return IsReturnFromCallInto(ret, pc) ? reinterpret_cast<void*>(ret) : nullptr;
}

// Whether both words of the record at `fp` can be read: the second is probed only when it
// starts another page.
bool RecordIsReadable(void** fp) {
  const auto second = reinterpret_cast<uintptr_t>(fp + 1);
  const auto page_size = static_cast<uintptr_t>(getpagesize());
  return debugging_internal::AddressIsReadable(fp) &&
         (second % page_size != 0 || debugging_internal::AddressIsReadable(fp + 1));
}

// The caller's frame record of the frame at old_fp, or null where the step is implausible.
template <bool STRICT_UNWINDING, bool WITH_CONTEXT>
CORE_ATTRIBUTE_NO_SANITIZE_ADDRESS void** NextStackFrame(void** old_fp, const void* uc,
                                                         const StackBounds& bounds) {
  void** new_fp = static_cast<void**>(*old_fp);
  const auto old_address = reinterpret_cast<uintptr_t>(old_fp);
  const auto new_address = reinterpret_cast<uintptr_t>(new_fp);

  if (STRICT_UNWINDING) {
    // A handler whose own record was not recognised (one built without frame pointers calls
    // us, say) still links to the interrupted frame, which may lie on another stack (the
    // handler may run on an alternate signal stack): accept that one link on lighter terms.
    if (WITH_CONTEXT && uc != nullptr && new_fp == ContextFramePointer(uc)) {
      if (new_fp == nullptr || new_fp == old_fp) return nullptr;
    } else {
      // The stack grows down, so callers' frames lie higher.
      if (new_address <= old_address) return nullptr;
      if (new_address - old_address > kMaxFrameBytes) {
        if (!bounds.Available() || !bounds.Contains(new_address)) return nullptr;
      }
      // A frame on the thread's stack does not lead off it. A frame elsewhere (a coroutine's own
      // stack, for one) gets no range test.
      if (bounds.Contains(old_address) && !bounds.Contains(new_address)) return nullptr;
    }
  } else {
    if (new_fp == nullptr || new_fp == old_fp) return nullptr;
  }

  if (new_address % kFramePointerAlignment != 0) return nullptr;
  // The thread's stack holds both words of a record inside its bounds; any other record (off the
  // stack, or on a thread whose bounds are unknown) may lie past the end of its mapping and is
  // probed before the walk reads it.
  if (STRICT_UNWINDING && bounds.Available() && bounds.Contains(new_address)) return new_fp;
  if (!RecordIsReadable(new_fp)) return nullptr;
  return new_fp;
}

// Where the walk writes: skips the first entries, fills `result` (and `sizes`) up to
// `max_depth`, and counts what does not fit.
struct TraceSink {
  void** result;
  int* sizes;
  int max_depth;
  int skip_count;
  int n = 0;
  int dropped = 0;

  bool Full() const { return n >= max_depth; }
  void Add(void* pc, int size) {
    if (skip_count > 0) {
      --skip_count;
    } else if (n < max_depth) {
      result[n] = pc;
      if (sizes != nullptr) sizes[n] = size;
      ++n;
    } else {
      ++dropped;
    }
  }
};

// The walk. IS_STACK_FRAMES: sizes wanted, relaxed checks; IS_WITH_CONTEXT: a signal context is
// accepted. Its own frame is the first one seen, so every caller passes a skip count of at least 1.
template <bool IS_STACK_FRAMES, bool IS_WITH_CONTEXT>
CORE_ATTRIBUTE_NOINLINE CORE_ATTRIBUTE_NO_SANITIZE_ADDRESS int UnwindImpl(
    void** result, int* sizes, int max_depth, int skip_count, const void* ucp,
    int* min_dropped_frames) {
  constexpr bool kStrict = !IS_STACK_FRAMES;
  const int saved_errno = errno;
  void** fp = reinterpret_cast<void**>(__builtin_frame_address(0));

  const auto page_size = static_cast<uintptr_t>(getpagesize());
  StackBounds bounds = {page_size, kUnknownStackHigh, page_size};
  libunwind_get_thread_stack_low_high(&bounds.low, &bounds.high);
  bounds.high -= 8;  // room for the return-address word above the highest frame pointer

  TraceSink sink = {result, IS_STACK_FRAMES ? sizes : nullptr, max_depth, skip_count};
  // Once the trace is full, at most this many more frames are stepped over to count the dropped.
  int counting_rounds = min_dropped_frames != nullptr ? kMaxDroppedFramesCounted : 0;
  // A context is entered once: the handler's record appears once on the stack.
  bool context_pending = IS_WITH_CONTEXT && ucp != nullptr;
  while (fp != nullptr) {
    if (sink.Full() && counting_rounds-- <= 0) break;
    if (fp[1] == nullptr) break;  // the outermost frame
    if (context_pending && IsSignalHandlerFrame(fp, ucp)) {
      context_pending = false;
      sink.Add(fp[1], 0);  // the signal trampoline
      sink.Add(ContextPc(ucp), 0);
      if (void* ret = InterruptedReturnAddress(ucp, bounds)) sink.Add(ret, 0);
      fp = InterruptedFrame(ucp, bounds);
      continue;
    }
    void** next = NextStackFrame<kStrict, IS_WITH_CONTEXT>(fp, ucp, bounds);
    sink.Add(fp[1], next > fp ? static_cast<int>(reinterpret_cast<uintptr_t>(next) -
                                                 reinterpret_cast<uintptr_t>(fp))
                              : 0);
    fp = next;
  }
  if (min_dropped_frames != nullptr) *min_dropped_frames = sink.dropped;
  errno = saved_errno;
  return sink.n;
}

}  // namespace

namespace {

// The walk of a saved context; `at_return` when its instruction pointer is a return address.
CORE_ATTRIBUTE_NO_SANITIZE_ADDRESS int WalkSavedContext(void** result, int* sizes, int max_depth,
                                                        const void* uc, bool at_return) {
  const int saved_errno = errno;
  const auto page_size = static_cast<uintptr_t>(getpagesize());
  // The context may be another thread's: no bounds of the caller's stack apply, so the bounds
  // hold nothing and every record is probed.
  const StackBounds bounds = {page_size, page_size, page_size};
  TraceSink sink = {result, sizes, max_depth, 0};
  if (!at_return) {
    if (void* ret = InterruptedReturnAddress(uc, bounds)) sink.Add(ret, 0);
  }
  void** fp = InterruptedFrame(uc, bounds, kFramePointerAlignment);
  while (fp != nullptr && !sink.Full()) {
    if (fp[1] == nullptr) break;  // the outermost frame
    void** next = static_cast<void**>(*fp);
    const auto old_address = reinterpret_cast<uintptr_t>(fp);
    const auto new_address = reinterpret_cast<uintptr_t>(next);
    // Callers' frames lie higher; each record is probed before it is read.
    if (new_address <= old_address || new_address % kFramePointerAlignment != 0 ||
        !debugging_internal::AddressIsReadable(next) ||
        !debugging_internal::AddressIsReadable(next + 1)) {
      next = nullptr;
    }
    sink.Add(fp[1], next != nullptr ? static_cast<int>(new_address - old_address) : 0);
    fp = next;
  }
  errno = saved_errno;
  return sink.n;
}

}  // namespace

int GetStackFramesOfSavedContext(void** result, int* sizes, int max_depth, const void* uc) {
  return WalkSavedContext(result, sizes, max_depth, uc, false);
}

int GetStackFramesOfCallerContext(void** result, int* sizes, int max_depth, const void* uc) {
  return WalkSavedContext(result, sizes, max_depth, uc, true);
}

// The entry points add 1 to the skip count for their own frame; their calls into the walk must
// stay real calls for that frame to exist.

CORE_ATTRIBUTE_NOINLINE CORE_ATTRIBUTE_NO_TAIL_CALL int GetStackTrace(void** result,
                                                                      int max_depth,
                                                                      int skip_count) {
  const int n =
      UnwindImpl<false, false>(result, nullptr, max_depth, skip_count + 1, nullptr, nullptr);
  CORE_BLOCK_TAIL_CALL_OPTIMIZATION();
  return n;
}

CORE_ATTRIBUTE_NOINLINE CORE_ATTRIBUTE_NO_TAIL_CALL int GetStackTraceWithContext(
    void** result, int max_depth, int skip_count, const void* uc, int* min_dropped_frames) {
  const int n = UnwindImpl<false, true>(result, nullptr, max_depth, skip_count + 1, uc,
                                        min_dropped_frames);
  CORE_BLOCK_TAIL_CALL_OPTIMIZATION();
  return n;
}

CORE_ATTRIBUTE_NOINLINE CORE_ATTRIBUTE_NO_TAIL_CALL int GetStackFramesWithContext(
    void** result, int* sizes, int max_depth, int skip_count, const void* uc,
    int* min_dropped_frames) {
  const int n = UnwindImpl<true, true>(result, sizes, max_depth, skip_count + 1, uc,
                                       min_dropped_frames);
  CORE_BLOCK_TAIL_CALL_OPTIMIZATION();
  return n;
}

CORE_ATTRIBUTE_NOINLINE CORE_ATTRIBUTE_NO_TAIL_CALL int DefaultStackUnwinder(
    void** result, int* sizes, int max_depth, int skip_count, const void* uc,
    int* min_dropped_frames) {
  skip_count++;  // for this function's own frame
  int n;
  if (sizes == nullptr) {
    n = uc == nullptr ? UnwindImpl<false, false>(result, sizes, max_depth, skip_count, uc,
                                                 min_dropped_frames)
                      : UnwindImpl<false, true>(result, sizes, max_depth, skip_count, uc,
                                                min_dropped_frames);
  } else {
    n = uc == nullptr ? UnwindImpl<true, false>(result, sizes, max_depth, skip_count, uc,
                                                min_dropped_frames)
                      : UnwindImpl<true, true>(result, sizes, max_depth, skip_count, uc,
                                               min_dropped_frames);
  }
  CORE_BLOCK_TAIL_CALL_OPTIMIZATION();
  return n;
}

}  // namespace core
