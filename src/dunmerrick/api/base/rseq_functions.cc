// The stand-alone restartable functions. Each is followed by its abort trampoline, which the
// signature bytes 53 30 05 53 (the operand of a 7-byte no-op) precede; its descriptor lies in
// __rseq_cs and a pointer to it in __rseq_cs_ptr_array.

#include "dunmerrick/api/base/percpu_spinlock.h"

// RseqFunction_PerCpuCmpxchg64(area: rdi, cpu: esi, p: rdx, expected: rcx, desired: r8).
__asm__(
    ".text\n"
    ".p2align 4\n"
    ".globl RseqFunction_PerCpuCmpxchg64\n"
    ".type RseqFunction_PerCpuCmpxchg64, @function\n"
    "RseqFunction_PerCpuCmpxchg64:\n"
    ".cfi_startproc\n"
    ".LRseqCmpxchg64Restart:\n"
    "  leaq __rseq_cs_RseqFunction_PerCpuCmpxchg64(%rip), %rax\n"
    "  movq %rax, 8(%rdi)\n"
    ".LRseqCmpxchg64Start:\n"
    "  movl 4(%rdi), %eax\n"
    "  cmpl %eax, %esi\n"
    "  jne .LRseqCmpxchg64Done\n"  // another CPU: its number
    "  cmpq %rcx, (%rdx)\n"
    "  jne .LRseqCmpxchg64Mismatch\n"
    "  movq %r8, (%rdx)\n"  // the commit
    ".LRseqCmpxchg64Committed:\n"
    "  ret\n"
    ".LRseqCmpxchg64Mismatch:\n"
    "  movl $-1, %eax\n"
    ".LRseqCmpxchg64Done:\n"
    "  ret\n"
    "  .byte 0x0f, 0x1f, 0x05\n"
    "  .long 0x53053053\n"
    ".cfi_endproc\n"
    ".size RseqFunction_PerCpuCmpxchg64, . - RseqFunction_PerCpuCmpxchg64\n"
    ".type RseqFunction_PerCpuCmpxchg64_trampoline, @function\n"
    "RseqFunction_PerCpuCmpxchg64_trampoline:\n"
    "  jmp .LRseqCmpxchg64Restart\n"
    ".size RseqFunction_PerCpuCmpxchg64_trampoline, . - RseqFunction_PerCpuCmpxchg64_trampoline\n"
    ".pushsection __rseq_cs, \"aw\", @progbits\n"
    ".balign 32\n"
    ".type __rseq_cs_RseqFunction_PerCpuCmpxchg64, @object\n"
    "__rseq_cs_RseqFunction_PerCpuCmpxchg64:\n"
    "  .long 0, 0\n"
    "  .quad .LRseqCmpxchg64Start, .LRseqCmpxchg64Committed - .LRseqCmpxchg64Start\n"
    "  .quad RseqFunction_PerCpuCmpxchg64_trampoline\n"
    ".size __rseq_cs_RseqFunction_PerCpuCmpxchg64, 32\n"
    ".popsection\n"
    ".pushsection __rseq_cs_ptr_array, \"aw\", @progbits\n"
    ".balign 8\n"
    "  .quad __rseq_cs_RseqFunction_PerCpuCmpxchg64\n"
    ".popsection\n");
