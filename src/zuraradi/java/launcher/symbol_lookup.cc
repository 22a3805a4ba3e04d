// Symbol look-up by handle: the executable exports its own `dlsym`, so that a function of the C
// library that the executable replaces for the whole process (the allocator's entries, the signal
// functions, vfork, the mapping functions, dlopen and dlclose) is found as the executable's when it
// is looked up in the C library's handle (or in the handle of a library whose look-up reaches the
// C library). Calls from any library bind to the executable's definitions ahead of the C
// library's; a foreign-function library that opens the C library and asks for `free` by name
// would otherwise get the C library's own allocator and free the process allocator's blocks with
// it (strdup's result, a block of the JVM's), or install signal handlers past the JVM's chaining.
//
// The rule: a look-up in a handle that finds the C library's definition of a name the executable
// exports answers the executable's definition instead. A look-up that finds another object's
// definition, or a name the executable does not export, is answered as the C library answers it. RTLD_DEFAULT and RTLD_NEXT, whose answer depends on the
// caller, go straight to the C library's dlsym by a jump, with the caller's return address left
// in place; they already find the executable's definitions first.
//
// Thread safety: any thread, any time, from the first relocation on (the C library's dlsym is
// found at the first call). Allocates nothing beyond what the C library's dlsym allocates.

#include <dlfcn.h>
#include <string.h>

using DlsymFn = void* (*)(void*, const char*);

// A sanitizer's runtime looks its own functions up through this dlsym before it has set itself
// up, so nothing here is instrumented.
#define VORNEL_LOOKUP_UNINSTRUMENTED __attribute__((no_sanitize("address", "thread", "undefined")))

// The start of the C library's file name.
constexpr char kCLibraryPrefix[] = "libc.so.";

// The C library's dlsym, found at the first call; read by the entry stub below. Read and written
// with the compiler's atomic built-ins, which, unlike std::atomic's members (calls of their own in
// a build without inlining), stay uninstrumented.
extern "C" {
__attribute__((visibility("hidden"), used)) constinit DlsymFn vornel_c_library_dlsym = nullptr;
}

// The C library's dlsym: its current version, or the first one for a C library older than that.
extern "C" __attribute__((visibility("hidden"), used)) VORNEL_LOOKUP_UNINSTRUMENTED DlsymFn
VornelFindCLibraryDlsym() {
  DlsymFn found = __atomic_load_n(&vornel_c_library_dlsym, __ATOMIC_ACQUIRE);
  if (found != nullptr) return found;
  void* symbol = dlvsym(RTLD_NEXT, "dlsym", "GLIBC_2.34");
  if (symbol == nullptr) symbol = dlvsym(RTLD_NEXT, "dlsym", "GLIBC_2.2.5");
  found = reinterpret_cast<DlsymFn>(symbol);
  __atomic_store_n(&vornel_c_library_dlsym, found, __ATOMIC_RELEASE);
  return found;
}

namespace {

// Whether `address` lies in the object whose base is `base`, or, with a null `base`, in the C
// library.
VORNEL_LOOKUP_UNINSTRUMENTED bool InObject(void* address, const void* base) {
  Dl_info info;
  if (dladdr(address, &info) == 0) return false;
  if (base != nullptr) return info.dli_fbase == base;
  if (info.dli_fname == nullptr) return false;
  const char* name = strrchr(info.dli_fname, '/');
  name = name == nullptr ? info.dli_fname : name + 1;
  return strncmp(name, kCLibraryPrefix, sizeof(kCLibraryPrefix) - 1) == 0;
}

}  // namespace

// A look-up in an object's handle (neither RTLD_DEFAULT nor RTLD_NEXT): the caller's address
// does not change its answer, so the C library's dlsym is called from here. Each call of it
// replaces what dlerror reports, so the handle's own look-up comes last (dladdr leaves the report
// as it is).
extern "C" __attribute__((visibility("hidden"), used)) VORNEL_LOOKUP_UNINSTRUMENTED void*
VornelDlsymInObject(void* handle, const char* name) {
  const DlsymFn real = VornelFindCLibraryDlsym();
  // What every other call binds to: the executable's definition when it exports one.
  void* const bound = real(RTLD_DEFAULT, name);
  if (bound == nullptr) return real(handle, name);
  void* const found = real(handle, name);
  if (found == nullptr || found == bound) return found;
  Dl_info self;
  if (dladdr(reinterpret_cast<void*>(&VornelDlsymInObject), &self) != 0 &&
      InObject(bound, self.dli_fbase) && InObject(found, nullptr)) {
    return bound;
  }
  return found;
}

// The entry: RTLD_DEFAULT (0) and RTLD_NEXT (-1) jump to the C library's dlsym, every other handle
// to VornelDlsymInObject. Written as a stub so that the jumps are jumps in every build: the C
// library finds the caller of an RTLD_NEXT look-up by the return address.
asm(R"(
        .text
        .globl  dlsym
        .type   dlsym, @function
dlsym:
        .cfi_startproc
        endbr64
        testq   %rdi, %rdi
        je      1f
        cmpq    $-1, %rdi
        je      1f
        jmp     VornelDlsymInObject
1:
        movq    vornel_c_library_dlsym(%rip), %rax
        testq   %rax, %rax
        je      2f
        jmp     *%rax
2:
        pushq   %rdi
        .cfi_adjust_cfa_offset 8
        pushq   %rsi
        .cfi_adjust_cfa_offset 8
        subq    $8, %rsp
        .cfi_adjust_cfa_offset 8
        call    VornelFindCLibraryDlsym
        addq    $8, %rsp
        .cfi_adjust_cfa_offset -8
        popq    %rsi
        .cfi_adjust_cfa_offset -8
        popq    %rdi
        .cfi_adjust_cfa_offset -8
        jmp     *%rax
        .cfi_endproc
        .size   dlsym, . - dlsym
)");
