// Symbol look-up in a loaded object's dynamic symbol table, without the dynamic linker.
//
// Reads only the object's mapped image (its ELF header, program headers, dynamic section and hash
// tables), so it takes no lock, allocates nothing and may run in a signal handler or before the
// dynamic linker has finished with the object.
#ifndef BASE_ELF_DYNSYM_H_
#define BASE_ELF_DYNSYM_H_

#include <link.h>

// The address of the default-version definition of `name` in the object whose ELF header is at
// `ehdr` (the resolver's result for an indirect function), or null. With `relocated_only`, an
// object whose dynamic section the dynamic linker has not yet relocated is not searched.
void* lookup_dynsym(const ElfW(Ehdr) * ehdr, const char* name, bool relocated_only);

#endif  // BASE_ELF_DYNSYM_H_
