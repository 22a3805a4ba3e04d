/*
 * Maps an ELF file and finds the symbol that covers an address, using a sorted copy of one symbol
 * table. Build locates the section, copies its usable entries into arena memory, sorts them by
 * start and stores running maxima of their ends; Lookup then does a binary search and a downward
 * scan. The index keeps no pointer into the image: Lookup yields a file offset, which the caller
 * resolves against the file's bytes.
 */
#include "core/debugging/internal/elf_symbol_index.h"

#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <new>

namespace core {
namespace debugging_internal {
namespace {

using base_internal::LowLevelAlloc;

constexpr uint64_t kMaxAddress = ~uint64_t{0};

// The first section header of `type`, read from the image; false when none lies in the file.
bool FindSectionHeader(const ElfImage& image, const Elf64_Ehdr& header, Elf64_Word type,
                       Elf64_Shdr* out) {
  for (size_t i = 0; i < header.e_shnum; ++i) {
    Elf64_Shdr section;
    // Later headers lie at higher offsets, so the first short read ends the search.
    if (image.Read(header.e_shoff + i * sizeof(Elf64_Shdr), &section, sizeof(section)) !=
        sizeof(section)) {
      return false;
    }
    if (section.sh_type == type) {
      *out = section;
      return true;
    }
  }
  return false;
}

}  // namespace

size_t ElfImage::Read(uint64_t offset, void* out, size_t count) const {
  // Also keeps size - offset from wrapping. With size 100, offset 97 and count 8, three bytes are
  // copied.
  if (offset >= size) return 0;
  const size_t n = std::min<uint64_t>(count, size - offset);
  std::memcpy(out, data + offset, n);
  return n;
}

bool MapElfImage(int fd, ElfImage* image) {
  *image = ElfImage{};
  struct stat st;
  // A mapping of length zero is refused by the kernel, so an empty file fails here.
  if (fstat(fd, &st) != 0 || st.st_size <= 0) return false;
  const size_t size = static_cast<size_t>(st.st_size);
  // The raw system call: the exported mmap of this program runs hooks, which must not see the
  // symbolizer's own mappings.
  // syscall reads every argument as a long: an int would leave the register's upper half to
  // chance, and a stray offset maps the wrong bytes (or none, and reads fault).
  const long mapped =
      syscall(SYS_mmap, nullptr, size, long{PROT_READ}, long{MAP_PRIVATE}, long{fd}, long{0});
  if (mapped == -1) return false;
  image->data = reinterpret_cast<const char*>(mapped);
  image->size = size;
  return true;
}

void UnmapElfImage(ElfImage* image) {
  if (image->data != nullptr) syscall(SYS_munmap, image->data, image->size);
  *image = ElfImage{};
}

ElfSymbolIndex* ElfSymbolIndex::Build(const ElfImage& image, const Elf64_Ehdr& header,
                                      Elf64_Word type, LowLevelAlloc::Arena* arena) {
  Elf64_Shdr symtab;
  if (!FindSectionHeader(image, header, type, &symtab)) return nullptr;
  if (symtab.sh_entsize != sizeof(Elf64_Sym)) return nullptr;
  Elf64_Shdr strtab;
  if (image.Read(header.e_shoff + uint64_t{symtab.sh_link} * sizeof(Elf64_Shdr), &strtab,
                 sizeof(strtab)) != sizeof(strtab)) {
    return nullptr;
  }

  // Entries wholly inside the file.
  size_t total = symtab.sh_size / sizeof(Elf64_Sym);
  // Tested first because the subtraction below would wrap. With 100 bytes left and 24-byte
  // entries, at most four are kept, whatever sh_size claims.
  if (symtab.sh_offset >= image.size) {
    total = 0;
  } else {
    total = std::min<uint64_t>(total, (image.size - symtab.sh_offset) / sizeof(Elf64_Sym));
  }

  void* mem = LowLevelAlloc::AllocWithArena(sizeof(ElfSymbolIndex), arena);
  if (mem == nullptr) return nullptr;
  ElfSymbolIndex* index = new (mem) ElfSymbolIndex();
  index->strtab_offset_ = strtab.sh_offset;
  // With no entries the arrays stay null; the index is still returned and its lookups find
  // nothing.
  if (total != 0) {
    index->entries_ =
        static_cast<Entry*>(LowLevelAlloc::AllocWithArena(total * sizeof(Entry), arena));
    index->max_end_ =
        static_cast<uint64_t*>(LowLevelAlloc::AllocWithArena(total * sizeof(uint64_t), arena));
    if (index->entries_ == nullptr || index->max_end_ == nullptr) {
      Destroy(index);
      return nullptr;
    }
  }
  size_t count = 0;
  for (size_t i = 0; i < total; ++i) {
    Elf64_Sym symbol;
    // Copied out because sh_offset need not be aligned for Elf64_Sym. The limit on total keeps the
    // read inside the image.
    std::memcpy(&symbol, image.data + symtab.sh_offset + i * sizeof(Elf64_Sym), sizeof(symbol));
    // A thread-local symbol's value is an offset into thread storage, not an address.
    if (symbol.st_value == 0 || symbol.st_shndx == SHN_UNDEF ||
        ELF64_ST_TYPE(symbol.st_info) == STT_TLS) {
      continue;
    }
    // Compares the size with the room left, since the sum could wrap: a start 0x20 below the
    // maximum with size 0x100 ends at kMaxAddress.
    const uint64_t end =
        symbol.st_size > kMaxAddress - symbol.st_value ? kMaxAddress
                                                       : symbol.st_value + symbol.st_size;
    index->entries_[count++] = {symbol.st_value, end, static_cast<uint32_t>(i), symbol.st_name};
  }
  index->count_ = count;
  // Equal starts may land in any sequence; Lookup decides by the stored order, not by array
  // position.
  std::sort(index->entries_, index->entries_ + count,
            [](const Entry& a, const Entry& b) { return a.start < b.start; });
  uint64_t max_end = 0;
  for (size_t i = 0; i < count; ++i) {
    max_end = std::max(max_end, index->entries_[i].end);
    index->max_end_[i] = max_end;
  }
  return index;
}

void ElfSymbolIndex::Destroy(ElfSymbolIndex* index) {
  if (index == nullptr) return;
  LowLevelAlloc::Free(index->entries_);
  LowLevelAlloc::Free(index->max_end_);
  index->~ElfSymbolIndex();
  LowLevelAlloc::Free(index);
}

bool ElfSymbolIndex::Lookup(uint64_t address, uint64_t* name_offset) const {
  // Entries at or below the address, scanned downwards while an earlier one may still reach it.
  size_t i = static_cast<size_t>(
      std::upper_bound(entries_, entries_ + count_, address,
                       [](uint64_t a, const Entry& e) { return a < e.start; }) -
      entries_);
  const Entry* sized = nullptr;
  const Entry* zero_size = nullptr;
  while (i > 0) {
    --i;
    const Entry& e = entries_[i];
    // When the largest end up to i does not pass the address, nothing further down can cover it.
    // Entries that start at the address are still visited, because a zero-size one ends there too.
    // Two such marks at 0x200000 are both seen, then the scan stops at the first lower start if
    // all ends there are below 0x200000.
    if (max_end_[i] <= address && e.start != address) break;
    if (e.end > address) {
      // The scan goes on after a hit, as an entry with a lower start may come later in the table.
      // Starts are already known to be at or below the address, so only the end is tested.
      if (sized == nullptr || e.order > sized->order) sized = &e;
    } else if (e.start == address && e.end == address) {
      if (zero_size == nullptr || e.order > zero_size->order) zero_size = &e;
    }
  }
  const Entry* best = sized != nullptr ? sized : zero_size;
  if (best == nullptr) return false;
  *name_offset = strtab_offset_ + best->name;
  return true;
}

}  // namespace debugging_internal
}  // namespace core
