// The three out-of-line restartable sequences of the per-CPU slabs. Each routine finds the
// calling thread's area through pcmalloc_internal_tls_fetch_pic, which keeps every argument
// register, publishes its descriptor, and runs one sequence ending in its single committing
// store. The abort handler follows its routine, behind the 7-byte no-op whose last four bytes are
// the signature the area was registered with.
#include "pcmalloc/internal/percpu_slab.h"

// The symbol of the threads layer's choice between the C library's area and __rseq_abi: the
// library area's offset from the thread pointer, or 0 for __rseq_abi.
#define PCMALLOC_LIBRARY_AREA_OFFSET_SYMBOL \
  "_ZN4base6subtle6percpu15percpu_internal19library_rseq_offsetE"

#define PCMALLOC_RSEQ_DESCRIPTOR(name, start, end, abort)                \
  ".pushsection __rseq_cs, \"aw\", @progbits\n"                           \
  ".balign 32\n"                                                          \
  ".globl __rseq_cs_" name "\n"                                           \
  ".type __rseq_cs_" name ", @object\n"                                   \
  ".size __rseq_cs_" name ", 32\n"                                        \
  "__rseq_cs_" name ":\n"                                                 \
  ".long 0, 0\n"                                                          \
  ".quad " start ", " end " - " start ", " abort "\n"                     \
  ".popsection\n"                                                         \
  ".pushsection __rseq_cs_ptr_array, \"aw\", @progbits\n"                 \
  ".balign 8\n"                                                           \
  ".quad __rseq_cs_" name "\n"                                            \
  ".popsection\n"

#define PCMALLOC_RSEQ_TRAMPOLINE(name, target)     \
  ".byte 0x0f, 0x1f, 0x05\n"                       \
  ".long 0x53053053\n"                             \
  ".globl " name "_trampoline\n"                   \
  ".type " name "_trampoline, @function\n"         \
  name "_trampoline:\n"                            \
  "jmp " target "\n"                               \
  ".size " name "_trampoline, . - " name "_trampoline\n"

// rax = the calling thread's area; only rax and the flags change.
__asm__(
    ".text\n"
    ".balign 16\n"
    ".globl pcmalloc_internal_tls_fetch_pic\n"
    ".type pcmalloc_internal_tls_fetch_pic, @function\n"
    "pcmalloc_internal_tls_fetch_pic:\n"
    ".cfi_startproc\n"
    "movq " PCMALLOC_LIBRARY_AREA_OFFSET_SYMBOL "@GOTPCREL(%rip), %rax\n"
    "movq (%rax), %rax\n"
    "testq %rax, %rax\n"
    "je 1f\n"
    "addq %fs:0, %rax\n"
    "ret\n"
    "1:\n"
    "movq __rseq_abi@GOTTPOFF(%rip), %rax\n"
    "addq %fs:0, %rax\n"
    "ret\n"
    ".cfi_endproc\n"
    ".size pcmalloc_internal_tls_fetch_pic, . - pcmalloc_internal_tls_fetch_pic\n");

// int (target edi, p rsi, old rdx, new rcx, offset r8).
__asm__(
    PCMALLOC_RSEQ_DESCRIPTOR("PcmallocSlab_Internal_PerCpuCmpxchg64",
                             ".Lpcmalloc_cmpxchg_start", ".Lpcmalloc_cmpxchg_commit",
                             "PcmallocSlab_Internal_PerCpuCmpxchg64_trampoline")
    ".text\n"
    ".balign 16\n"
    ".globl PcmallocSlab_Internal_PerCpuCmpxchg64\n"
    ".type PcmallocSlab_Internal_PerCpuCmpxchg64, @function\n"
    "PcmallocSlab_Internal_PerCpuCmpxchg64:\n"
    ".cfi_startproc\n"
    "call pcmalloc_internal_tls_fetch_pic\n"
    "leaq __rseq_cs_PcmallocSlab_Internal_PerCpuCmpxchg64(%rip), %r10\n"
    "movq %r10, 8(%rax)\n"
    ".Lpcmalloc_cmpxchg_start:\n"
    "movzwl (%rax, %r8), %r10d\n"
    "cmpl %r10d, %edi\n"
    "jne .Lpcmalloc_cmpxchg_other\n"
    "cmpq %rdx, (%rsi)\n"
    "jne .Lpcmalloc_cmpxchg_mismatch\n"
    "movq %rcx, (%rsi)\n"
    ".Lpcmalloc_cmpxchg_commit:\n"
    "movl %edi, %eax\n"
    "ret\n"
    ".Lpcmalloc_cmpxchg_other:\n"
    "movswl %r10w, %eax\n"
    "ret\n"
    ".Lpcmalloc_cmpxchg_mismatch:\n"
    "movl $-1, %eax\n"
    "ret\n"
    ".cfi_endproc\n"
    ".size PcmallocSlab_Internal_PerCpuCmpxchg64, . - PcmallocSlab_Internal_PerCpuCmpxchg64\n"
    PCMALLOC_RSEQ_TRAMPOLINE("PcmallocSlab_Internal_PerCpuCmpxchg64",
                             "PcmallocSlab_Internal_PerCpuCmpxchg64"));

// size_t (class rdi, batch rsi, len rdx, slabs_and_shift rcx, offset r8). The shift is cl. No
// argument register changes inside the sequence: a restart reuses them all.
__asm__(
    PCMALLOC_RSEQ_DESCRIPTOR("PcmallocSlab_Internal_PushBatch", ".Lpcmalloc_pushbatch_start",
                             ".Lpcmalloc_pushbatch_commit",
                             "PcmallocSlab_Internal_PushBatch_trampoline")
    ".text\n"
    ".balign 16\n"
    ".globl PcmallocSlab_Internal_PushBatch\n"
    ".type PcmallocSlab_Internal_PushBatch, @function\n"
    "PcmallocSlab_Internal_PushBatch:\n"
    ".cfi_startproc\n"
    "pushq %rbx\n"
    ".cfi_adjust_cfa_offset 8\n"
    ".cfi_rel_offset %rbx, 0\n"
    "pushq %r12\n"
    ".cfi_adjust_cfa_offset 8\n"
    ".cfi_rel_offset %r12, 0\n"
    "pushq %r13\n"
    ".cfi_adjust_cfa_offset 8\n"
    ".cfi_rel_offset %r13, 0\n"
    ".Lpcmalloc_pushbatch_restart:\n"
    "call pcmalloc_internal_tls_fetch_pic\n"
    "leaq __rseq_cs_PcmallocSlab_Internal_PushBatch(%rip), %r10\n"
    "movq %r10, 8(%rax)\n"
    ".Lpcmalloc_pushbatch_start:\n"
    "movzwl (%rax, %r8), %r10d\n"        // cpu
    "shlq %cl, %r10\n"
    "movq %rcx, %r11\n"
    "andq $-256, %r11\n"
    "addq %r11, %r10\n"                   // region
    "movzwl (%r10, %rdi, 8), %r9d\n"      // current
    "movzwl 6(%r10, %rdi, 8), %r11d\n"    // end
    "cmpq %r11, %r9\n"
    "jae .Lpcmalloc_pushbatch_full\n"
    "subq %r9, %r11\n"                    // room
    "cmpq %rdx, %r11\n"
    "cmovaq %rdx, %r11\n"                 // n = min(len, room)
    "leaq -8(%rsi, %rdx, 8), %rbx\n"      // &batch[len - 1]
    "leaq (%r10, %r9, 8), %r12\n"         // &slot[current]
    "movq %r11, %rax\n"
    ".Lpcmalloc_pushbatch_loop:\n"
    "movq (%rbx), %r13\n"
    "movq %r13, (%r12)\n"
    "subq $8, %rbx\n"
    "addq $8, %r12\n"
    "subq $1, %rax\n"
    "jnz .Lpcmalloc_pushbatch_loop\n"
    "addq %r11, %r9\n"
    "movw %r9w, (%r10, %rdi, 8)\n"        // the commit
    ".Lpcmalloc_pushbatch_commit:\n"
    "movq %r11, %rax\n"
    "popq %r13\n"
    ".cfi_adjust_cfa_offset -8\n"
    "popq %r12\n"
    ".cfi_adjust_cfa_offset -8\n"
    "popq %rbx\n"
    ".cfi_adjust_cfa_offset -8\n"
    "ret\n"
    ".cfi_adjust_cfa_offset 24\n"
    ".Lpcmalloc_pushbatch_full:\n"
    "xorl %eax, %eax\n"
    "popq %r13\n"
    ".cfi_adjust_cfa_offset -8\n"
    "popq %r12\n"
    ".cfi_adjust_cfa_offset -8\n"
    "popq %rbx\n"
    ".cfi_adjust_cfa_offset -8\n"
    "ret\n"
    ".cfi_endproc\n"
    ".size PcmallocSlab_Internal_PushBatch, . - PcmallocSlab_Internal_PushBatch\n"
    PCMALLOC_RSEQ_TRAMPOLINE("PcmallocSlab_Internal_PushBatch", ".Lpcmalloc_pushbatch_restart"));

// size_t (class rdi, batch rsi, len rdx, slabs_and_shift rcx, offset r8).
__asm__(
    PCMALLOC_RSEQ_DESCRIPTOR("PcmallocSlab_Internal_PopBatch", ".Lpcmalloc_popbatch_start",
                             ".Lpcmalloc_popbatch_commit",
                             "PcmallocSlab_Internal_PopBatch_trampoline")
    ".text\n"
    ".balign 16\n"
    ".globl PcmallocSlab_Internal_PopBatch\n"
    ".type PcmallocSlab_Internal_PopBatch, @function\n"
    "PcmallocSlab_Internal_PopBatch:\n"
    ".cfi_startproc\n"
    "pushq %rbx\n"
    ".cfi_adjust_cfa_offset 8\n"
    ".cfi_rel_offset %rbx, 0\n"
    "pushq %r12\n"
    ".cfi_adjust_cfa_offset 8\n"
    ".cfi_rel_offset %r12, 0\n"
    "pushq %r13\n"
    ".cfi_adjust_cfa_offset 8\n"
    ".cfi_rel_offset %r13, 0\n"
    ".Lpcmalloc_popbatch_restart:\n"
    "call pcmalloc_internal_tls_fetch_pic\n"
    "leaq __rseq_cs_PcmallocSlab_Internal_PopBatch(%rip), %r10\n"
    "movq %r10, 8(%rax)\n"
    ".Lpcmalloc_popbatch_start:\n"
    "movzwl (%rax, %r8), %r10d\n"        // cpu
    "shlq %cl, %r10\n"
    "movq %rcx, %r11\n"
    "andq $-256, %r11\n"
    "addq %r11, %r10\n"                   // region
    "movzwl (%r10, %rdi, 8), %r9d\n"      // current
    "movzwl 4(%r10, %rdi, 8), %r11d\n"    // begin
    "cmpq %r11, %r9\n"
    "jbe .Lpcmalloc_popbatch_empty\n"
    "movq %r9, %rax\n"
    "subq %r11, %rax\n"                   // length
    "movq %rdx, %r11\n"
    "cmpq %rax, %r11\n"
    "cmovaq %rax, %r11\n"                 // n = min(length, len)
    "leaq -8(%r10, %r9, 8), %r12\n"       // &slot[current - 1]
    "movq %rsi, %rbx\n"                   // &batch[0]
    "movq %r11, %rax\n"
    ".Lpcmalloc_popbatch_loop:\n"
    "movq (%r12), %r13\n"
    "movq %r13, (%rbx)\n"
    "subq $8, %r12\n"
    "addq $8, %rbx\n"
    "subq $1, %rax\n"
    "jnz .Lpcmalloc_popbatch_loop\n"
    "subq %r11, %r9\n"
    "movw %r9w, (%r10, %rdi, 8)\n"        // the commit
    ".Lpcmalloc_popbatch_commit:\n"
    "movq %r11, %rax\n"
    "popq %r13\n"
    ".cfi_adjust_cfa_offset -8\n"
    "popq %r12\n"
    ".cfi_adjust_cfa_offset -8\n"
    "popq %rbx\n"
    ".cfi_adjust_cfa_offset -8\n"
    "ret\n"
    ".cfi_adjust_cfa_offset 24\n"
    ".Lpcmalloc_popbatch_empty:\n"
    "xorl %eax, %eax\n"
    "popq %r13\n"
    ".cfi_adjust_cfa_offset -8\n"
    "popq %r12\n"
    ".cfi_adjust_cfa_offset -8\n"
    "popq %rbx\n"
    ".cfi_adjust_cfa_offset -8\n"
    "ret\n"
    ".cfi_endproc\n"
    ".size PcmallocSlab_Internal_PopBatch, . - PcmallocSlab_Internal_PopBatch\n"
    PCMALLOC_RSEQ_TRAMPOLINE("PcmallocSlab_Internal_PopBatch", ".Lpcmalloc_popbatch_restart"));
