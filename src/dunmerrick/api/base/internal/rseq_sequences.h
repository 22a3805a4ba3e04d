// The restartable sequences that per-CPU code emits inline into its callers.
//
// Each sequence publishes its descriptor in the area's rseq_cs, reads cpu_id, computes the slot
// of that CPU, compares, and commits with one plain store; the kernel sends a thread that is
// preempted, migrated or signalled between the cpu_id load and the end of the commit to the
// abort trampoline, which jumps back to the publishing instruction. Nothing before the commit
// has a side effect, so a restart is always safe. A commit may also be one non-atomic
// read-modify-write of the slot: an interrupt lands before or after the whole instruction.
//
// Descriptors (32 bytes in section __rseq_cs, a pointer to each in __rseq_cs_ptr_array) are
// named __rseq_cs_<kind>_<n> and trampolines <kind>_trampoline_<n>, where n is the compiler's
// number of the asm statement, unique within the translation unit. A trampoline lives in a
// cold-code section of its own (.text.unlikely.rseq_abort, which a program's link may place with
// its start-up code: the kernel reads a trampoline's signature at every restart), preceded by the
// signature bytes 53 30 05 53 as the operand of the 7-byte no-op 0F 1F 05. The sections carry
// the "?" flag so that a sequence inlined into a function of a COMDAT group belongs to that group
// and is dropped with it.
//
// The caller passes its CurrentRseqArea(); unless a sequence says otherwise, it must be on a
// registered thread (cpu_id >= 0).
#ifndef DUNMERRICK_API_BASE_INTERNAL_RSEQ_SEQUENCES_H_
#define DUNMERRICK_API_BASE_INTERNAL_RSEQ_SEQUENCES_H_

#include <cstdint>

#include "dunmerrick/api/base/rseq_area.h"

// The descriptor, its pointer and the trampoline of one inline sequence of `kind`. The sequence
// body defines the local labels 2 (restart: publish), 3 (start) and 4 (just after the commit).
#define VORNEL_RSEQ_INTERNAL_PROLOGUE(kind)                                  \
  ".pushsection __rseq_cs, \"aw?\", @progbits\n\t"                           \
  ".balign 32\n\t"                                                           \
  "__rseq_cs_" kind "_%=:\n\t"                                               \
  ".long 0, 0\n\t"                                                           \
  ".quad 3f, 4f - 3f, " kind "_trampoline_%=\n\t"                            \
  ".size __rseq_cs_" kind "_%=, 32\n\t"                                      \
  ".type __rseq_cs_" kind "_%=, @object\n\t"                                 \
  ".popsection\n\t"                                                          \
  ".pushsection __rseq_cs_ptr_array, \"aw?\", @progbits\n\t"                 \
  ".balign 8\n\t"                                                            \
  ".quad __rseq_cs_" kind "_%=\n\t"                                          \
  ".popsection\n\t"                                                          \
  ".pushsection .text.unlikely.rseq_abort, \"ax?\", @progbits\n\t"           \
  ".byte 0x0f, 0x1f, 0x05\n\t"                                               \
  ".long 0x53053053\n\t"                                                     \
  ".type " kind "_trampoline_%=, @function\n\t"                              \
  kind "_trampoline_%=:\n\t"                                                 \
  "jmp 2f\n\t"                                                               \
  ".size " kind "_trampoline_%=, . - " kind "_trampoline_%=\n\t"             \
  ".popsection\n\t"                                                          \
  "2:\n\t"                                                                   \
  "leaq __rseq_cs_" kind "_%=(%%rip), %[scratch]\n\t"                        \
  "movq %[scratch], 8(%[area])\n\t"                                          \
  "3:\n\t"

namespace base {
namespace subtle {
namespace percpu {

namespace rseq_internal {

struct SequenceFetchAdd {
  int64_t cpu;
  int64_t previous;
};

// Adds delta to the current CPU's slot of handle h (h + cpu * 4096); the CPU and the old value.
__attribute__((always_inline)) inline SequenceFetchAdd PerCpuAtomicFetchAdd(
    RseqArea* area, uintptr_t h, int64_t delta) {
  int64_t cpu;
  int64_t previous;
  int64_t next;
  uintptr_t scratch;
  __asm__ __volatile__(
      VORNEL_RSEQ_INTERNAL_PROLOGUE("RseqFunction_PerCpuAtomicFetchAdd")
      "movslq 4(%[area]), %[cpu]\n\t"
      "movq %[cpu], %[scratch]\n\t"
      "shlq $12, %[scratch]\n\t"
      "addq %[h], %[scratch]\n\t"
      "movq (%[scratch]), %[previous]\n\t"
      "leaq (%[previous], %[delta]), %[next]\n\t"
      "movq %[next], (%[scratch])\n\t"  // the commit
      "4:\n\t"
      : [cpu] "=&r"(cpu), [previous] "=&r"(previous), [next] "=&r"(next),
        [scratch] "=&r"(scratch)
      : [area] "r"(area), [h] "r"(h), [delta] "r"(delta)
      : "memory", "cc");
  return {cpu, previous};
}

// If the current CPU's word of h is 0, stores value there: the CPU, or -1 when the word was set.
__attribute__((always_inline)) inline int PerCpuTryLock(RseqArea* area, uintptr_t h,
                                                        int64_t value) {
  int64_t cpu;
  uintptr_t scratch;
  __asm__ __volatile__(
      VORNEL_RSEQ_INTERNAL_PROLOGUE("RseqFunction_PerCpuTryLock")
      "movslq 4(%[area]), %[cpu]\n\t"
      "movq %[cpu], %[scratch]\n\t"
      "shlq $12, %[scratch]\n\t"
      "addq %[h], %[scratch]\n\t"
      "cmpq $0, (%[scratch])\n\t"
      "jne 5f\n\t"
      "movq %[value], (%[scratch])\n\t"  // the commit
      "4:\n\t"
      "jmp 6f\n\t"
      "5:\n\t"
      "movq $-1, %[cpu]\n\t"
      "6:\n\t"
      : [cpu] "=&r"(cpu), [scratch] "=&r"(scratch)
      : [area] "r"(area), [h] "r"(h), [value] "r"(value)
      : "memory", "cc");
  return static_cast<int>(cpu);
}

// If the thread runs on `cpu`, *check equals check_value and *p equals expected, stores desired
// into *p. Result: cpu when stored, -1 on a value mismatch, the actual CPU when it is another.
// check must not be null.
__attribute__((always_inline)) inline int PerCpuCmpxchgCheck64(RseqArea* area, int cpu,
                                                               int64_t* p, int64_t expected,
                                                               int64_t desired, int64_t* check,
                                                               int64_t check_value) {
  int64_t result;
  uintptr_t scratch;
  const int64_t want_cpu = cpu;
  __asm__ __volatile__(
      VORNEL_RSEQ_INTERNAL_PROLOGUE("RseqFunction_PerCpuCmpxchgCheck64")
      "movslq 4(%[area]), %[result]\n\t"
      "cmpq %[result], %[want_cpu]\n\t"
      "jne 6f\n\t"
      "cmpq %[check_value], (%[check])\n\t"
      "jne 5f\n\t"
      "cmpq %[expected], (%[p])\n\t"
      "jne 5f\n\t"
      "movq %[desired], (%[p])\n\t"  // the commit
      "4:\n\t"
      "jmp 6f\n\t"
      "5:\n\t"
      "movq $-1, %[result]\n\t"
      "6:\n\t"
      : [result] "=&r"(result), [scratch] "=&r"(scratch)
      : [area] "r"(area), [want_cpu] "r"(want_cpu), [p] "r"(p), [expected] "r"(expected),
        [desired] "r"(desired), [check] "r"(check), [check_value] "r"(check_value)
      : "memory", "cc");
  return static_cast<int>(result);
}

// Adds delta to the current CPU's slot of handle h, the commit being one non-atomic add to the
// slot: true, or false with nothing added when the area is not registered (or the thread uses
// slow mode). Unlike the sequences above, callable on any thread.
__attribute__((always_inline)) inline bool PerCpuAdd(RseqArea* area, uintptr_t h, int64_t delta) {
  uintptr_t offset;
  __asm__ __volatile__ goto(
      VORNEL_RSEQ_INTERNAL_PROLOGUE("RseqFunction_PerCpuAdd")
      "movslq 4(%[area]), %[scratch]\n\t"
      "testq %[scratch], %[scratch]\n\t"
      "js %l[unregistered]\n\t"
      "shlq $12, %[scratch]\n\t"
      "addq %[delta], (%[h], %[scratch])\n\t"  // the commit
      "4:\n\t"
      : [scratch] "=&r"(offset)
      // A constant delta is the add's immediate: no register to load it into on each call.
      : [area] "r"(area), [h] "r"(h), [delta] "er"(delta)
      : "memory", "cc"
      : unregistered);
  return true;
unregistered:
  return false;
}

// Reads the handle in *current and adds 1 to the current CPU's slot of it, in one sequence: a
// restart reads the handle again, so that once a writer has changed *current and fenced every
// CPU, no thread adds to the slots of the handle it replaced. Result: the handle, or 0 when
// *current is 0 or the area is not registered (nothing added). Callable on any thread.
__attribute__((always_inline)) inline uintptr_t PerCpuIncrementLoaded(RseqArea* area,
                                                                      const int64_t* current) {
  uintptr_t h;
  uintptr_t offset;
  __asm__ __volatile__ goto(
      VORNEL_RSEQ_INTERNAL_PROLOGUE("RseqFunction_PerCpuIncrementLoaded")
      "movq (%[current]), %[h]\n\t"
      "testq %[h], %[h]\n\t"
      "je %l[none]\n\t"
      "movslq 4(%[area]), %[scratch]\n\t"
      "testq %[scratch], %[scratch]\n\t"
      "js 5f\n\t"
      "shlq $12, %[scratch]\n\t"
      "addq $1, (%[h], %[scratch])\n\t"  // the commit
      "4:\n\t"
      ".pushsection .text.unlikely, \"ax?\", @progbits\n\t"
      "5:\n\t"
      "xorl %k[h], %k[h]\n\t"
      "jmp %l[none]\n\t"
      ".popsection\n\t"
      : [h] "=&r"(h), [scratch] "=&r"(offset)
      : [area] "r"(area), [current] "r"(current)
      : "memory", "cc"
      : none);
  // The sequence falls through only with a handle it has tested: the caller's own test of the
  // result folds away.
  if (h == 0) __builtin_unreachable();
  return h;
none:
  // The sequence leaves for `none` with the output zeroed too: the compiler may take it for
  // the result on either path.
  return 0;
}

}  // namespace rseq_internal
}  // namespace percpu
}  // namespace subtle
}  // namespace base

#endif  // DUNMERRICK_API_BASE_INTERNAL_RSEQ_SEQUENCES_H_
