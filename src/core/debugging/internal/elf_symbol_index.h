// A read-only mapping of an ELF file and a sorted index of one of its symbol tables, with which the
// symbolizer answers look-ups from memory instead of reading the file each time.
//
// Async-signal-safe: the mapping is made and removed with raw system calls, index memory comes
// from the caller's signal-safe arena, sorting allocates nothing, and nothing takes a lock. An
// index is immutable once built; it is not shared between threads by this code.
//
// Look-up rule (the symbolizer's): among the symbols that cover an address, the one that comes
// last in the table wins, except that a zero-size symbol (which covers only its own address)
// never wins over one with a size. Symbols with value 0, undefined ones and thread-local ones are
// left out, and so are entries that lie past the end of the file.
#ifndef CORE_DEBUGGING_INTERNAL_ELF_SYMBOL_INDEX_H_
#define CORE_DEBUGGING_INTERNAL_ELF_SYMBOL_INDEX_H_

#include <elf.h>

#include <cstddef>
#include <cstdint>

#include "core/base/internal/low_level_alloc.h"

namespace core {
namespace debugging_internal {

// The bytes of a whole file, mapped read-only; plain data, empty when zeroed.
struct ElfImage {
  const char* data;
  size_t size;

  // Copies up to `count` bytes at `offset`, fewer at the end of the file; returns how many.
  size_t Read(uint64_t offset, void* out, size_t count) const;
};

// Maps the file open on `fd`; false (and an empty image) when it is empty or cannot be mapped.
bool MapElfImage(int fd, ElfImage* image);
void UnmapElfImage(ElfImage* image);

class ElfSymbolIndex {
 public:
  // Indexes the first section of `type` (SHT_SYMTAB or SHT_DYNSYM) listed by `header`. Null when
  // there is none, its entries are not of the 64-bit size, or its string table's header lies
  // outside the file.
  static ElfSymbolIndex* Build(const ElfImage& image, const Elf64_Ehdr& header, Elf64_Word type,
                               base_internal::LowLevelAlloc::Arena* arena);
  static void Destroy(ElfSymbolIndex* index);

  // The file offset of the name of the symbol that covers `address` (a symbol value, i.e. an
  // address less the file's relocation), or false when none covers it.
  bool Lookup(uint64_t address, uint64_t* name_offset) const;

 private:
  struct Entry {
    uint64_t start;
    uint64_t end;    // start + size, saturated; equal to start for zero-size symbols
    uint32_t order;  // position in the table
    uint32_t name;   // offset in the string table
  };

  ElfSymbolIndex() = default;

  Entry* entries_ = nullptr;  // sorted by start
  uint64_t* max_end_ = nullptr;  // max_end_[i]: the largest end among entries_[0..i]
  size_t count_ = 0;
  uint64_t strtab_offset_ = 0;
};

}  // namespace debugging_internal
}  // namespace core

#endif  // CORE_DEBUGGING_INTERNAL_ELF_SYMBOL_INDEX_H_
