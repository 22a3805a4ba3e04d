// Symbol look-up by handle: the executable exports its own `dlsym` and `dlvsym`, so that a
// function of the C library that the executable replaces for the whole process (the allocator's
// entries, the signal functions, vfork, the mapping functions, dlopen and dlclose) is found as the
// executable's when it is looked up in the C library's handle (or in the handle of a library whose
// look-up reaches the C library). Calls from any library bind to the executable's definitions
// ahead of the C library's; a foreign-function library that opens the C library and asks for
// `free` by name would otherwise get the C library's own allocator and free the process
// allocator's blocks with it (strdup's result, a block of the JVM's), or install signal handlers
// past the JVM's chaining.
//
// The rule: a look-up in a handle that finds the C library's definition of a name the executable
// exports answers the executable's definition instead (the C library of the executable's
// namespace: another namespace's objects bind to their own); for `dlvsym`, only where the version
// asked for is the C library's default one, the definition `dlsym` finds (the executable's
// definitions carry no version, and replace the current interface: `memcpy@GLIBC_2.2.5`, a
// different function from the default `memcpy`, stays the C library's). A look-up that finds
// another object's definition, or a name the executable does not export, is answered as the C
// library answers it.
// RTLD_DEFAULT and RTLD_NEXT, whose answer depends on the caller, go straight to the C library's
// functions by a jump, with the caller's return address left in place.
//
// Cost: one look-up of the C library's, plus a search of the executable's own symbol table and,
// when the executable exports the name, a lock-free search of the loaded objects' address ranges.
//
// Thread safety: any thread, any time, from the first relocation on (the C library's functions
// are found at the first call). Allocates nothing beyond what the C library's functions allocate.
// A sanitizer's runtime calls these functions while it sets itself up, before its shadow memory
// exists: nothing here is instrumented, and nothing here calls a function a sanitizer intercepts
// (strcmp and the like) or code of another library of the program.

#include <dlfcn.h>
#include <elf.h>
#include <link.h>
#include <stdint.h>

using DlsymFn = void* (*)(void*, const char*);
using DlvsymFn = void* (*)(void*, const char*, const char*);

#define VORNEL_LOOKUP_UNINSTRUMENTED __attribute__((no_sanitize("address", "thread", "undefined")))

// The C library's dlsym and dlvsym (the definitions the executable's calls would bind to but for
// its own), found at the first call; read by the entry stubs below. Read and written with the
// compiler's atomic built-ins, which, unlike std::atomic's members (calls of their own in a build
// without inlining), stay uninstrumented.
extern "C" {
__attribute__((visibility("hidden"), used)) constinit DlsymFn vornel_c_library_dlsym = nullptr;
__attribute__((visibility("hidden"), used)) constinit DlvsymFn vornel_c_library_dlvsym = nullptr;
}

namespace {

// The start of the C library's file name.
constexpr char kCLibraryPrefix[] = "libc.so.";
constexpr ElfW(Half) kHiddenVersionBit = 0x8000;
constexpr unsigned kGnuHashWordBits = sizeof(ElfW(Addr)) * 8;
// The symbol types a look-up by name answers (thread-local symbols, whose address is per thread,
// are left to the C library).
constexpr unsigned kLookedUpTypes = (1u << STT_NOTYPE) | (1u << STT_OBJECT) | (1u << STT_FUNC) |
                                    (1u << STT_COMMON) | (1u << STT_GNU_IFUNC);

VORNEL_LOOKUP_UNINSTRUMENTED bool SameName(const char* a, const char* b) {
  for (; *a == *b; ++a, ++b) {
    if (*a == '\0') return true;
  }
  return false;
}

VORNEL_LOOKUP_UNINSTRUMENTED bool IsCLibraryFile(const char* file) {
  if (file == nullptr) return false;
  const char* name = file;
  for (const char* p = file; *p != '\0'; ++p) {
    if (*p == '/') name = p + 1;
  }
  for (const char* prefix = kCLibraryPrefix; *prefix != '\0'; ++prefix, ++name) {
    if (*name != *prefix) return false;
  }
  return true;
}

// The dynamic symbol table of a loaded object, read from its dynamic section.
struct SymbolTables {
  ElfW(Addr) bias = 0;
  const uint32_t* gnu_hash = nullptr;
  const uint32_t* sysv_hash = nullptr;
  const ElfW(Sym) * symtab = nullptr;
  const char* strtab = nullptr;
  const ElfW(Half) * versym = nullptr;
};

// An address entry of a dynamic section: the dynamic linker rewrites them to run-time addresses
// where the section is writable; where it is not (the vDSO) they stay offsets from the load bias.
VORNEL_LOOKUP_UNINSTRUMENTED ElfW(Addr) RunTimeAddress(ElfW(Addr) value, ElfW(Addr) bias) {
  return value < bias ? value + bias : value;
}

VORNEL_LOOKUP_UNINSTRUMENTED SymbolTables TablesOf(const struct link_map* map) {
  SymbolTables t;
  t.bias = map->l_addr;
  for (const ElfW(Dyn)* d = map->l_ld; d != nullptr && d->d_tag != DT_NULL; ++d) {
    switch (d->d_tag) {
      case DT_GNU_HASH:
        t.gnu_hash = reinterpret_cast<const uint32_t*>(RunTimeAddress(d->d_un.d_ptr, t.bias));
        break;
      case DT_HASH:
        t.sysv_hash = reinterpret_cast<const uint32_t*>(RunTimeAddress(d->d_un.d_ptr, t.bias));
        break;
      case DT_SYMTAB:
        t.symtab = reinterpret_cast<const ElfW(Sym)*>(RunTimeAddress(d->d_un.d_ptr, t.bias));
        break;
      case DT_STRTAB:
        t.strtab = reinterpret_cast<const char*>(RunTimeAddress(d->d_un.d_ptr, t.bias));
        break;
      case DT_VERSYM:
        t.versym = reinterpret_cast<const ElfW(Half)*>(RunTimeAddress(d->d_un.d_ptr, t.bias));
        break;
      default:
        break;
    }
  }
  return t;
}

// Whether symbol `index` is a definition of `name` that a look-up by name without a version finds:
// defined, global or weak, of a looked-up type and of the default version.
VORNEL_LOOKUP_UNINSTRUMENTED bool Defines(const SymbolTables& t, uint32_t index, const char* name) {
  const ElfW(Sym)& sym = t.symtab[index];
  if (sym.st_shndx == SHN_UNDEF || (sym.st_value == 0 && sym.st_shndx != SHN_ABS)) return false;
  if (ELF64_ST_BIND(sym.st_info) == STB_LOCAL) return false;
  if (((1u << ELF64_ST_TYPE(sym.st_info)) & kLookedUpTypes) == 0) return false;
  if (t.versym != nullptr && (t.versym[index] & kHiddenVersionBit) != 0) return false;
  return SameName(t.strtab + sym.st_name, name);
}

// The index of the object's default-version definition of `name`, or 0 (the null symbol).
VORNEL_LOOKUP_UNINSTRUMENTED uint32_t FindSymbol(const SymbolTables& t, const char* name) {
  if (t.symtab == nullptr || t.strtab == nullptr) return 0;
  if (t.gnu_hash != nullptr) {
    const uint32_t nbuckets = t.gnu_hash[0];
    const uint32_t symoffset = t.gnu_hash[1];
    const uint32_t bloom_size = t.gnu_hash[2];
    const uint32_t bloom_shift = t.gnu_hash[3];
    if (nbuckets == 0 || bloom_size == 0) return 0;
    uint32_t h = 5381;
    for (auto* p = reinterpret_cast<const unsigned char*>(name); *p != 0; ++p) h = h * 33 + *p;
    const auto* bloom = reinterpret_cast<const ElfW(Addr)*>(t.gnu_hash + 4);
    const ElfW(Addr) word = bloom[(h / kGnuHashWordBits) % bloom_size];
    const ElfW(Addr) mask = (ElfW(Addr){1} << (h % kGnuHashWordBits)) |
                            (ElfW(Addr){1} << ((h >> bloom_shift) % kGnuHashWordBits));
    if ((word & mask) != mask) return 0;
    const auto* buckets = reinterpret_cast<const uint32_t*>(bloom + bloom_size);
    const uint32_t* chain = buckets + nbuckets;
    uint32_t i = buckets[h % nbuckets];
    if (i < symoffset) return 0;
    for (;; ++i) {
      const uint32_t chain_hash = chain[i - symoffset];
      if ((chain_hash | 1) == (h | 1) && Defines(t, i, name)) return i;
      if ((chain_hash & 1) != 0) return 0;
    }
  }
  if (t.sysv_hash == nullptr || t.sysv_hash[0] == 0) return 0;
  uint32_t h = 0;
  for (auto* p = reinterpret_cast<const unsigned char*>(name); *p != 0; ++p) {
    h = (h << 4) + *p;
    const uint32_t high = h & 0xf0000000u;
    if (high != 0) h ^= high >> 24;
    h &= ~high;
  }
  const uint32_t nbucket = t.sysv_hash[0];
  const uint32_t* bucket = t.sysv_hash + 2;
  const uint32_t* chain = bucket + nbucket;
  for (uint32_t i = bucket[h % nbucket]; i != 0; i = chain[i]) {
    if (Defines(t, i, name)) return i;
  }
  return 0;
}

// The object's default-version definition of `name` as a look-up answers it (an indirect
// function's resolver called), or null.
VORNEL_LOOKUP_UNINSTRUMENTED void* DefinitionIn(const SymbolTables& t, const char* name) {
  const uint32_t index = FindSymbol(t, name);
  if (index == 0) return nullptr;
  const ElfW(Sym)& sym = t.symtab[index];
  void* value = reinterpret_cast<void*>(
      sym.st_shndx == SHN_ABS ? sym.st_value : t.bias + sym.st_value);
  if (ELF64_ST_TYPE(sym.st_info) == STT_GNU_IFUNC) {
    using Resolver = void* (*)();
    value = reinterpret_cast<Resolver>(value)();
  }
  return value;
}

// The loaded object that holds `address`, or null. Lock-free.
VORNEL_LOOKUP_UNINSTRUMENTED const struct link_map* ObjectAt(const void* address) {
  struct dl_find_object found;
  if (_dl_find_object(const_cast<void*>(address), &found) == 0) return found.dlfo_link_map;
  struct link_map* map = nullptr;
  Dl_info info;
  if (dladdr1(address, &info, reinterpret_cast<void**>(&map), RTLD_DL_LINKMAP) == 0) return nullptr;
  return map;
}

// The executable's link map entry, found at the first call: the object that holds this code.
constinit const struct link_map* executable_map = nullptr;

VORNEL_LOOKUP_UNINSTRUMENTED const struct link_map* ExecutableMap() {
  const struct link_map* map = __atomic_load_n(&executable_map, __ATOMIC_ACQUIRE);
  if (map != nullptr) return map;
  map = ObjectAt(reinterpret_cast<const void*>(&ExecutableMap));
  __atomic_store_n(&executable_map, map, __ATOMIC_RELEASE);
  return map;
}

// The executable's symbol tables, read once: the first caller to claim them writes them, and
// every caller before they are published reads its own copy.
enum TablesState : int { kTablesUnread, kTablesBeingWritten, kTablesPublished };
constinit int executable_tables_state = kTablesUnread;
constinit SymbolTables executable_tables;

VORNEL_LOOKUP_UNINSTRUMENTED bool ExecutableTables(SymbolTables* tables) {
  if (__atomic_load_n(&executable_tables_state, __ATOMIC_ACQUIRE) == kTablesPublished) {
    *tables = executable_tables;
    return true;
  }
  const struct link_map* executable = ExecutableMap();
  if (executable == nullptr) return false;
  *tables = TablesOf(executable);
  int unread = kTablesUnread;
  if (__atomic_compare_exchange_n(&executable_tables_state, &unread, kTablesBeingWritten, false,
                                  __ATOMIC_ACQUIRE, __ATOMIC_RELAXED)) {
    executable_tables = *tables;
    __atomic_store_n(&executable_tables_state, kTablesPublished, __ATOMIC_RELEASE);
  }
  return true;
}

// The C library of the executable's namespace, found at the first call: the executable starts
// the list of the namespace's objects, and those loaded at start (the C library among them) are
// never unloaded, so the walk needs no lock. The objects of another namespace (dlmopen) bind to
// that namespace's own C library, whose definitions the executable's do not replace.
constinit const struct link_map* c_library_map = nullptr;

VORNEL_LOOKUP_UNINSTRUMENTED const struct link_map* CLibraryMap() {
  const struct link_map* found = __atomic_load_n(&c_library_map, __ATOMIC_ACQUIRE);
  if (found != nullptr) return found;
  for (const struct link_map* map = ExecutableMap(); map != nullptr; map = map->l_next) {
    if (IsCLibraryFile(map->l_name)) {
      __atomic_store_n(&c_library_map, map, __ATOMIC_RELEASE);
      return map;
    }
  }
  return nullptr;
}

// The executable's own answer where the C library's `found` stands for its definition of `name`,
// else `found`. With `default_version_only`, the C library's `found` must be its default-version
// definition. Calls no function of the dynamic linker's that changes what dlerror reports.
VORNEL_LOOKUP_UNINSTRUMENTED void* ExecutableAnswer(void* found, const char* name,
                                                    bool default_version_only) {
  SymbolTables executable;
  if (found == nullptr || !ExecutableTables(&executable)) return found;
  void* const own = DefinitionIn(executable, name);
  if (own == nullptr || own == found) return found;
  const struct link_map* holder = ObjectAt(found);
  if (holder == nullptr || holder != CLibraryMap()) return found;
  if (default_version_only && DefinitionIn(TablesOf(holder), name) != found) return found;
  return own;
}

}  // namespace

// Finds the C library's dlsym and dlvsym: their current versions, or the first ones for a C
// library older than that. The executable's own dlvsym cannot find them, so the first dlvsym comes
// from the C library's symbol table; the ones kept come from a look-up with RTLD_NEXT from here,
// which finds what the executable's calls would bind to without its own.
extern "C" __attribute__((visibility("hidden"), used)) VORNEL_LOOKUP_UNINSTRUMENTED void
VornelFindCLibraryLookups() {
  const struct link_map* c_library = CLibraryMap();
  if (c_library == nullptr) return;
  const auto first = reinterpret_cast<DlvsymFn>(DefinitionIn(TablesOf(c_library), "dlvsym"));
  if (first == nullptr) return;
  void* dlsym_fn = first(RTLD_NEXT, "dlsym", "GLIBC_2.34");
  if (dlsym_fn == nullptr) dlsym_fn = first(RTLD_NEXT, "dlsym", "GLIBC_2.2.5");
  void* dlvsym_fn = first(RTLD_NEXT, "dlvsym", "GLIBC_2.34");
  if (dlvsym_fn == nullptr) dlvsym_fn = first(RTLD_NEXT, "dlvsym", "GLIBC_2.2.5");
  __atomic_store_n(&vornel_c_library_dlvsym, reinterpret_cast<DlvsymFn>(dlvsym_fn),
                   __ATOMIC_RELEASE);
  __atomic_store_n(&vornel_c_library_dlsym, reinterpret_cast<DlsymFn>(dlsym_fn),
                   __ATOMIC_RELEASE);
}

extern "C" __attribute__((visibility("hidden"), used)) VORNEL_LOOKUP_UNINSTRUMENTED DlsymFn
VornelFindCLibraryDlsym() {
  const DlsymFn found = __atomic_load_n(&vornel_c_library_dlsym, __ATOMIC_ACQUIRE);
  if (found != nullptr) return found;
  VornelFindCLibraryLookups();
  return __atomic_load_n(&vornel_c_library_dlsym, __ATOMIC_ACQUIRE);
}

extern "C" __attribute__((visibility("hidden"), used)) VORNEL_LOOKUP_UNINSTRUMENTED DlvsymFn
VornelFindCLibraryDlvsym() {
  const DlvsymFn found = __atomic_load_n(&vornel_c_library_dlvsym, __ATOMIC_ACQUIRE);
  if (found != nullptr) return found;
  VornelFindCLibraryLookups();
  return __atomic_load_n(&vornel_c_library_dlvsym, __ATOMIC_ACQUIRE);
}

// A look-up in an object's handle (neither RTLD_DEFAULT nor RTLD_NEXT): the caller's address
// does not change its answer, so the C library's function is called from here. Its call is the
// only one that changes what dlerror reports.
extern "C" __attribute__((visibility("hidden"), used)) VORNEL_LOOKUP_UNINSTRUMENTED void*
VornelDlsymInObject(void* handle, const char* name) {
  return ExecutableAnswer(VornelFindCLibraryDlsym()(handle, name), name, false);
}

extern "C" __attribute__((visibility("hidden"), used)) VORNEL_LOOKUP_UNINSTRUMENTED void*
VornelDlvsymInObject(void* handle, const char* name, const char* version) {
  return ExecutableAnswer(VornelFindCLibraryDlvsym()(handle, name, version), name, true);
}

// The entries: RTLD_DEFAULT (0) and RTLD_NEXT (-1) jump to the C library's function, every other
// handle to the look-up in an object. Written as stubs so that the jumps are jumps in every
// build: the C library finds the caller of an RTLD_NEXT look-up by the return address. The
// arguments stay in their registers across the first call's search (three pushes keep the stack
// aligned for the call; dlsym's third is spare).
asm(R"(
        .macro  LOOKUP_ENTRY name, in_object, c_library_function, find
        .text
        .globl  \name
        .type   \name, @function
\name:
        .cfi_startproc
        endbr64
        testq   %rdi, %rdi
        je      1f
        cmpq    $-1, %rdi
        je      1f
        jmp     \in_object
1:
        movq    \c_library_function(%rip), %rax
        testq   %rax, %rax
        je      2f
        jmp     *%rax
2:
        pushq   %rdi
        .cfi_adjust_cfa_offset 8
        pushq   %rsi
        .cfi_adjust_cfa_offset 8
        pushq   %rdx
        .cfi_adjust_cfa_offset 8
        call    \find
        popq    %rdx
        .cfi_adjust_cfa_offset -8
        popq    %rsi
        .cfi_adjust_cfa_offset -8
        popq    %rdi
        .cfi_adjust_cfa_offset -8
        jmp     *%rax
        .cfi_endproc
        .size   \name, . - \name
        .endm

        LOOKUP_ENTRY dlsym, VornelDlsymInObject, vornel_c_library_dlsym, VornelFindCLibraryDlsym
        LOOKUP_ENTRY dlvsym, VornelDlvsymInObject, vornel_c_library_dlvsym, VornelFindCLibraryDlvsym
        .purgem LOOKUP_ENTRY
)");
