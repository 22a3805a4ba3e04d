// The class-specific halves of util::ElfReader, used by the reader and by nothing else: one
// template for 32-bit and one for 64-bit images (util::Elf32, util::Elf64 name the record types),
// the per-section readers and the symbol iterator.
//
// Invariants of ElfReaderImpl: after construction the section count is 0 (the headers did not
// parse) or equals section_headers_.size(), and every header in the table passed
// ValidSectionHeaders; section_readers_ has one slot per section, null until the section is first
// asked for. A section reader whose section failed a check is cached without contents, so each
// failure is logged once.
#ifndef UTIL_SYMBOLIZE_INTERNAL_ELF_READER_IMPL_H_
#define UTIL_SYMBOLIZE_INTERNAL_ELF_READER_IMPL_H_

#include <elf.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "util/symbolize/elf_reader.h"

namespace util {

struct Elf32 {
  using Ehdr = Elf32_Ehdr;
  using Shdr = Elf32_Shdr;
  using Sym = Elf32_Sym;
  using Rel = Elf32_Rel;
  using Rela = Elf32_Rela;
  using Chdr = Elf32_Chdr;
  static constexpr int kElfClass = ELFCLASS32;
  static constexpr uint64_t SymbolIndex(uint64_t r_info) { return r_info >> 8; }
};

struct Elf64 {
  using Ehdr = Elf64_Ehdr;
  using Shdr = Elf64_Shdr;
  using Sym = Elf64_Sym;
  using Rel = Elf64_Rel;
  using Rela = Elf64_Rela;
  using Chdr = Elf64_Chdr;
  static constexpr int kElfClass = ELFCLASS64;
  static constexpr uint64_t SymbolIndex(uint64_t r_info) { return r_info >> 32; }
};

namespace elf_internal {

// Reads `size` bytes at `offset`, retrying on EINTR; false on an error or a short read.
bool ReadFully(int fd, void* buf, size_t size, uint64_t offset);

// Whether the 16 identification bytes at `offset` name a little-endian ELF image of class
// `elf_class`; `*error` (when not null) says why not.
bool IsArchElfFile(int fd, uint64_t offset, int elf_class, std::string* error);

}  // namespace elf_internal

// One section's contents: a private read-only mapping of the file, or a decompressed copy.
template <typename ElfArch>
class ElfSectionReader {
 public:
  using Shdr = typename ElfArch::Shdr;

  // Maps the section (and expands it when compressed). Errors are logged and leave the reader
  // without contents. With `leak`, the mapping is never unmapped.
  ElfSectionReader(const char* name, const std::string& path, int fd, uint64_t file_offset,
                   bool leak, const Shdr& header);
  ~ElfSectionReader();
  ElfSectionReader(const ElfSectionReader&) = delete;
  ElfSectionReader& operator=(const ElfSectionReader&) = delete;

  // The bytes, or null; their number (sh_size, with null contents, for a section without file
  // data or one too large to map; 0 after a failed check).
  const char* contents() const { return contents_; }
  uint64_t section_size() const { return size_; }
  const Shdr& header() const { return header_; }

 private:
  void CompressionInit(const char* name, bool leak_mmap);
  bool DecompressZlibContents(bool zdebug);

  bool owns_contents_ = false;        // contents_ is a new[] buffer of ours
  void* contents_aligned_ = nullptr;  // our mapping, to unmap; null when none or leaked
  const char* contents_ = nullptr;
  uint64_t size_aligned_ = 0;
  uint64_t size_ = 0;
  Shdr header_;
};

template <typename ElfArch>
class ElfReaderImpl;

// Walks one symbol table (the first section of the given type) by index.
template <typename ElfArch>
class SymbolIterator {
 public:
  using Sym = typename ElfArch::Sym;

  // `section_type` is SHT_SYMTAB or SHT_DYNSYM. A missing or malformed table gives an empty
  // iteration (logged).
  SymbolIterator(ElfReaderImpl<ElfArch>* reader, uint32_t section_type);

  bool done() const { return index_ >= count_; }
  void Next() { ++index_; }
  int index() const { return index_; }
  // The current symbol and its name; false when it is unusable: outside the table, unnamed, or
  // its name is not a NUL-terminated string inside the string table.
  bool Current(Sym* symbol, const char** name) const;
  // One past the last byte of the string table; null when the iteration is empty.
  const char* strings_end() const;

 private:
  const ElfSectionReader<ElfArch>* symbol_section_ = nullptr;
  const ElfSectionReader<ElfArch>* string_section_ = nullptr;
  int count_ = 0;
  int index_ = 0;
};

template <typename ElfArch>
class ElfReaderImpl {
 public:
  using Ehdr = typename ElfArch::Ehdr;
  using Shdr = typename ElfArch::Shdr;
  using Sym = typename ElfArch::Sym;

  // `fd` stays the caller's. Parses the headers; on failure the implementation reports no
  // sections.
  ElfReaderImpl(const std::string& path, int fd, uint64_t file_offset, bool leak_mmap);
  ~ElfReaderImpl();
  ElfReaderImpl(const ElfReaderImpl&) = delete;
  ElfReaderImpl& operator=(const ElfReaderImpl&) = delete;

  // e_shnum, or the count in section header 0 when that is 0.
  uint64_t GetNumSections() const {
    return header_.e_shnum != 0 ? header_.e_shnum : section0_.sh_size;
  }
  int FileType() const { return header_.e_type; }
  const std::string& path() const { return path_; }
  const Shdr& section_header(int index) const { return section_headers_[index]; }

  // The reader of section `index` (created on first use), or null for index 0, an index out of
  // range or a section whose name cannot be read.
  const ElfSectionReader<ElfArch>* GetSection(int index);
  // The index of the first section whose name matches (the last one in a ".dwp" file), or -1.
  int GetSectionIndexByName(const std::string& name);
  const char* GetSectionByName(const std::string& name, uint64_t* size);

  // Resolves the PLT address of each dynamic symbol from .rel.plt or .rela.plt (once).
  void VisitRelocationEntries();
  void VisitSymbols(uint32_t section_type, ElfReader::SymbolSink* sink);
  // Offers the function symbols of the first table of `section_type` to `map` (see
  // ElfReader::AddSymbols); true when at least one was offered and none refused.
  bool GetSymbolPositions(SymbolMap* map, uint32_t section_type, uint64_t mem_start,
                          uint64_t file_offset);

 private:
  bool ParseHeadersInternal(int fd, const std::string& path);
  bool ValidSectionHeaders(const Shdr* headers, uint64_t count, uint64_t file_size,
                           const std::string& path) const;
  // The index of the section-name string table.
  uint64_t ShstrIndex() const;
  // The name of section `index` from the section-name string table, or null when unreadable.
  const char* SectionName(int index);
  // The entry address of the function descriptor a PowerPC64 symbol value points to in .opd
  // (the value itself outside .opd); false, logged, when the value is misaligned or the word
  // lies outside .opd.
  bool AdjustPPC64FunctionDescriptorSymbolValue(uint64_t value, uint64_t* adjusted) const;
  void InitPPC64();

  const std::string path_;
  const int fd_;
  const uint64_t file_offset_;
  const bool leak_mmap_;
  bool dwp_ = false;

  Ehdr header_{};
  Shdr section0_{};  // read only when e_shnum is 0
  std::vector<Shdr> section_headers_;
  std::vector<std::unique_ptr<ElfSectionReader<ElfArch>>> section_readers_;

  Shdr opd_info_{};
  const char* opd_contents_ = nullptr;
  uint64_t opd_size_ = 0;
  uint64_t text_bias_ = 0;

  bool plt_known_ = false;
  uint64_t plt_entry_size_ = 0;
  uint64_t plt_header_size_ = 0;
  int plt_section_index_ = -1;
  std::vector<uint64_t> plt_addresses_;  // by dynamic symbol index; 0: no PLT entry
  std::vector<std::string> plt_names_;   // by dynamic symbol index; empty: not yet named
  bool relocations_visited_ = false;
};

extern template class ElfSectionReader<Elf32>;
extern template class ElfSectionReader<Elf64>;
extern template class SymbolIterator<Elf32>;
extern template class SymbolIterator<Elf64>;
extern template class ElfReaderImpl<Elf32>;
extern template class ElfReaderImpl<Elf64>;

}  // namespace util

#endif  // UTIL_SYMBOLIZE_INTERNAL_ELF_READER_IMPL_H_
