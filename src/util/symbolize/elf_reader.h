// util::ElfReader: reads one little-endian ELF file (32- or 64-bit) from disk, or an ELF image that
// begins at a file offset inside a larger file. It hands out section contents by name (expanding
// zlib-compressed debug sections, in the SHF_COMPRESSED and the ".zdebug_" form) and visits the
// symbols of .symtab and .dynsym, with one "name@plt" symbol for each PLT entry.
//
// The reader never fails as a whole and file contents never end the process: an unreadable,
// truncated or foreign file answers as a file with no sections (each cause logged where it is
// found), and every read of a header, name, symbol, relocation or compression header is bounded
// by the file or its section. Only failing system calls (close, munmap, fstat, mmap) are fatal.
//
// Section contents are mapped read-only on first use and cached; pointers handed out (contents,
// symbol names) are valid while the reader lives. With `leak_mmap`, string tables stay mapped for
// the rest of the process, so names from them outlive the reader.
//
// A reader holds no locks: one thread at a time. --elfreader_process_dynsyms (default true) is
// read without synchronisation; when false, neither .dynsym nor PLT symbols are visited.
#ifndef UTIL_SYMBOLIZE_ELF_READER_H_
#define UTIL_SYMBOLIZE_ELF_READER_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "base/commandlineflags.h"

VORNEL_DECLARE_bool(elfreader_process_dynsyms);

namespace util {

class SymbolMap;
struct Elf32;
struct Elf64;
template <typename ElfArch>
class ElfReaderImpl;

inline constexpr char kElfPLTSectionName[] = ".plt";
inline constexpr char kElfPLTRelSectionName[] = ".rel.plt";
inline constexpr char kElfPLTRelaSectionName[] = ".rela.plt";
inline constexpr char kElfDynSymSectionName[] = ".dynsym";
inline constexpr char kPLTFunctionSuffix[] = "@plt";

class ElfReader {
 public:
  // Receives the visited symbols. binding = st_info >> 4, type = st_info & 0xf.
  class SymbolSink {
   public:
    using Filter = std::function<bool(const char* name, uint64_t value, uint64_t size,
                                      int binding, int type, int section_index)>;

    virtual ~SymbolSink();
    virtual void AddSymbol(const char* name, uint64_t value, uint64_t size, int binding,
                           int type, int section_index) = 0;

    // When set, a symbol reaches AddSymbol only when the filter returns true for it (the filter
    // sees the value as the file stores it).
    Filter filter_;
  };

  // Opens `path` (an image at `file_offset` inside it). Never fails outright: a file that cannot
  // be opened, a path ending in " (deleted)", "[vdso]" and "[vsyscall]" give an unopened reader,
  // which answers every question as for a file that is not ELF.
  ElfReader(const std::string& path, uint64_t file_offset, bool leak_mmap);
  ~ElfReader();
  ElfReader(const ElfReader&) = delete;
  ElfReader& operator=(const ElfReader&) = delete;

  bool IsElf32File() const;
  bool IsElf64File() const;

  // The section count; 0 when the file is not ELF or its headers did not parse.
  uint64_t GetNumSections();
  // e_type; -1 when the file is not ELF.
  int FileType();

  // The contents of the first section whose name matches `name` (SectionNamesMatch). When such a
  // section exists its size goes to `*size`, also when it has no contents (the result is then
  // null); when none exists the result is null and `*size` is untouched.
  const char* GetSectionByName(const std::string& name, uint64_t* size);

  // Whether a request for `requested` finds the section named `actual`: equal names, or a
  // request for ".debug_X" and a section ".zdebug_X".
  static bool SectionNamesMatch(const std::string& requested, const std::string& actual);

  // Visits the .symtab symbols, then (under --elfreader_process_dynsyms, not for relocatable
  // files) the .dynsym symbols, each dynamic symbol with a PLT entry preceded by its "@plt" one.
  void VisitSymbols(SymbolSink* sink);

  // Adds the image's function symbols to `map` at their run-time addresses, for an image whose
  // file bytes from `file_offset` on are mapped at `mem_start`: those of .symtab, or (under
  // --elfreader_process_dynsyms, not for relocatable files) those of .dynsym when .symtab gave
  // none or one was refused. Per address one symbol (the greatest name); a symbol lying wholly
  // inside the one added before it is left out. PLT entries are not added.
  void AddSymbols(SymbolMap* map, uint64_t mem_start, uint64_t file_offset);

 private:
  // Whether the 16 identification bytes name a little-endian ELF file of class `elf_class`.
  bool IsArchElfFile(int elf_class) const;
  ElfReaderImpl<Elf32>* GetImpl32();
  ElfReaderImpl<Elf64>* GetImpl64();

  const std::string path_;
  int fd_ = -1;
  const uint64_t file_offset_;
  const bool leak_mmap_;
  std::unique_ptr<ElfReaderImpl<Elf32>> impl32_;
  std::unique_ptr<ElfReaderImpl<Elf64>> impl64_;
};

}  // namespace util

#endif  // UTIL_SYMBOLIZE_ELF_READER_H_
