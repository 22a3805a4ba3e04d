// The x86-64 frame-pointer walk behind every stack trace.
//
// A frame record is two words: the caller's frame pointer at fp[0] and the return address at
// fp[1]. The walk follows fp[0] while each step looks plausible:
//   - strict mode (traces without frame sizes): frames must move up the stack by at most
//     kMaxFrameBytes, unless the thread's stack bounds are known and hold the new frame; a frame
//     inside the bounds must not leave them. No system call per frame.
//   - relaxed mode (traces with frame sizes): the new frame must differ from the old one and be
//     readable, probed with one system call per frame.
// Signal contexts are entered with libunwind (see GetValidFrameAddr).
#include "core/debugging/stacktrace.h"

#include <sys/ucontext.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>

#define UNW_LOCAL_ONLY
#include <libunwind.h>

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
// The frame pointer handed over from libunwind must have a standard frame's alignment.
constexpr uintptr_t kHandOverAlignment = 16;
// A standard frame's record lies this far below the caller's stack pointer.
constexpr unw_word_t kFrameRecordBytes = 16;
// GetValidFrameAddr and UnwindImpl, stepped over on top of the caller's skip count.
constexpr int kContextStartOwnFrames = 2;
constexpr int kUnwindSlots = 4;

struct StackBounds {
  uintptr_t low;
  uintptr_t high;
  uintptr_t page_size;

  // Whether the query found the thread's stack: it moved both bounds off their defaults.
  bool Available() const { return high < kUnknownStackHigh && low > page_size; }
  bool Contains(uintptr_t address) const { return low < address && address <= high; }
};

// libunwind's state for one context start. Four threads may start from a context at once; the
// slots live in static storage because nothing here may allocate.
struct UnwindSlot {
  unw_cursor_t cursor;
  unw_context_t context;
  std::atomic<uint8_t> in_use;  // 0 free, 1 taken
};

UnwindSlot unw_buffer[kUnwindSlots];

// Non-zero while this thread is inside GetValidFrameAddr; a signal arriving then gets the plain
// walk.
CORE_ATTRIBUTE_INITIAL_EXEC thread_local int recursive = 0;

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

// The caller's frame record of the frame at old_fp, or null where the step is implausible.
template <bool STRICT_UNWINDING, bool WITH_CONTEXT>
CORE_ATTRIBUTE_NO_SANITIZE_ADDRESS void** NextStackFrame(void** old_fp, const void* uc,
                                                         const StackBounds& bounds) {
  void** new_fp = static_cast<void**>(*old_fp);
  const auto old_address = reinterpret_cast<uintptr_t>(old_fp);
  const auto new_address = reinterpret_cast<uintptr_t>(new_fp);

  if (STRICT_UNWINDING) {
    // The signal handler's frame links to the interrupted frame, which may lie on another stack
    // (the handler may run on an alternate signal stack): accept that one link on lighter terms.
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
  if (!STRICT_UNWINDING && !debugging_internal::AddressIsReadable(new_fp)) return nullptr;
  return new_fp;
}

UnwindSlot* ClaimSlot() {
  for (UnwindSlot& slot : unw_buffer) {
    uint8_t expected = 0;
    if (slot.in_use.compare_exchange_strong(expected, 1, std::memory_order_acquire)) {
      return &slot;
    }
  }
  return nullptr;
}

// The body of GetValidFrameAddr. Inlined so that the captured machine context is
// GetValidFrameAddr's own, which the skip of kContextStartOwnFrames accounts for.
CORE_ATTRIBUTE_ALWAYS_INLINE inline bool StartFromContext(UnwindSlot* slot, void*** frame_pointer,
                                                          void** result, int* sizes,
                                                          int max_depth, int* skip_count,
                                                          const void* ucp, int* frame_count) {
  unw_cursor_t* cursor = &slot->cursor;
  unw_word_t sp = 0;
  unw_word_t bp = 0;
  int skip = *skip_count;
  int i = *frame_count;

  if (unw_getcontext(&slot->context) < 0) return false;
  if (unw_init_local(cursor, &slot->context) < 0) return false;

  unw_word_t sp_here = 0;
  if (unw_get_reg(cursor, UNW_REG_SP, &sp_here) < 0) return false;
  const auto* uc = static_cast<const ucontext_t*>(ucp);
  const auto signal_sp = static_cast<unw_word_t>(uc->uc_mcontext.gregs[REG_RSP]);
  if (signal_sp == 0) return false;

  // Whether the walk has reached the interrupted code's frames.
  bool passed = false;
  int to_step = skip + kContextStartOwnFrames;
  int remaining_skip = to_step > 0 ? 0 : to_step;
  for (; to_step > 0; --to_step) {
    if (unw_step(cursor) <= 0) return false;
    const unw_word_t prev = sp;
    if (unw_get_reg(cursor, UNW_REG_SP, &sp) < 0) return false;
    if (prev == signal_sp) passed = true;
  }

  if (i >= max_depth) return false;
  for (;;) {
    unw_word_t ip = 0;
    if (unw_get_reg(cursor, UNW_REG_IP, &ip) < 0) return false;
    if (unw_get_reg(cursor, UNW_X86_64_RBP, &bp) < 0) return false;
    if (sizes != nullptr) sizes[i] = 0;
    result[i] = reinterpret_cast<void*>(ip);
    if (unw_step(cursor) <= 0) return false;
    const unw_word_t prev = sp;
    if (unw_get_reg(cursor, UNW_REG_SP, &sp) < 0) return false;
    // The second test covers a handler running on the interrupted stack itself rather than on an
    // alternate signal stack above it.
    if (prev == signal_sp || (prev > signal_sp && sp_here <= signal_sp)) passed = true;
    if (sizes != nullptr) sizes[i] = static_cast<int>(sp - prev);
    // A standard frame: saved RBP at bp, return address at bp + 8, just below the caller's SP.
    if (passed && bp == sp - kFrameRecordBytes) break;
    if (++i >= max_depth) return false;
  }

  if (bp % kHandOverAlignment != 0) return false;
  if (!debugging_internal::AddressIsReadable(reinterpret_cast<void*>(bp))) return false;
  *frame_pointer = reinterpret_cast<void**>(bp);
  *skip_count = remaining_skip;
  // The walk records the handed-over frame's caller next: nothing is recorded twice.
  *frame_count = i + 1;
  return true;
}

// Records the frames from the signal handler into the interrupted code with libunwind and moves
// the frame pointer, skip count and frame count on to the first interrupted frame with a standard
// frame pointer. On failure the three in-out values are left as they were.
CORE_ATTRIBUTE_NOINLINE bool GetValidFrameAddr(void*** frame_pointer, void** result, int* sizes,
                                               int max_depth, int* skip_count, const void* ucp,
                                               int* frame_count) {
  if (recursive != 0) return false;
  recursive = 1;
  UnwindSlot* slot = ClaimSlot();
  if (slot == nullptr) {
    recursive = 0;
    return false;
  }
  const bool ok = StartFromContext(slot, frame_pointer, result, sizes, max_depth, skip_count,
                                   ucp, frame_count);
  slot->in_use.exchange(0, std::memory_order_release);
  --recursive;
  return ok;
}

// The walk. IS_STACK_FRAMES: sizes wanted, relaxed checks; IS_WITH_CONTEXT: a signal context is
// accepted. Its own frame is the first one seen, so every caller passes a skip count of at least 1.
template <bool IS_STACK_FRAMES, bool IS_WITH_CONTEXT>
CORE_ATTRIBUTE_NOINLINE CORE_ATTRIBUTE_NO_SANITIZE_ADDRESS int UnwindImpl(
    void** result, int* sizes, int max_depth, int skip_count, const void* ucp,
    int* min_dropped_frames) {
  constexpr bool kStrict = !IS_STACK_FRAMES;
  const int saved_errno = errno;
  void** fp = reinterpret_cast<void**>(__builtin_frame_address(0));
  int n = 0;

  const auto page_size = static_cast<uintptr_t>(getpagesize());
  StackBounds bounds = {page_size, kUnknownStackHigh, page_size};
  libunwind_get_thread_stack_low_high(&bounds.low, &bounds.high);
  bounds.high -= 8;  // room for the return-address word above the highest frame pointer

  if (IS_WITH_CONTEXT && ucp != nullptr) {
    GetValidFrameAddr(&fp, result, sizes, max_depth, &skip_count, ucp, &n);
  }

  while (fp != nullptr && n < max_depth) {
    if (fp[1] == nullptr) break;  // the outermost frame
    void** next = NextStackFrame<kStrict, IS_WITH_CONTEXT>(fp, ucp, bounds);
    if (skip_count > 0) {
      --skip_count;
    } else {
      result[n] = fp[1];
      if (IS_STACK_FRAMES && sizes != nullptr) {
        sizes[n] = next > fp ? static_cast<int>(reinterpret_cast<uintptr_t>(next) -
                                                reinterpret_cast<uintptr_t>(fp))
                             : 0;
      }
      ++n;
    }
    fp = next;
  }

  if (min_dropped_frames != nullptr) {
    int dropped = 0;
    for (int rounds = 0; fp != nullptr && rounds < kMaxDroppedFramesCounted; ++rounds) {
      if (skip_count > 0) {
        --skip_count;
      } else {
        ++dropped;
      }
      fp = NextStackFrame<kStrict, IS_WITH_CONTEXT>(fp, ucp, bounds);
    }
    *min_dropped_frames = dropped;
  }
  errno = saved_errno;
  return n;
}

}  // namespace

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
