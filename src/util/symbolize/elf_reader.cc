/*
 * Reads symbols and section contents from little-endian ELF files, 32-bit or 64-bit, and hands
 * them to a sink or a SymbolMap. ElfReader owns the descriptor, tests the file's class on each
 * query and forwards to an ElfReaderImpl of that class, built on first use. The Impl checks the
 * section headers once, in its constructor, then creates section readers on demand and shares them
 * between name lookups, symbol walks and PLT processing. Relocations must be visited before
 * symbols, because that pass fills in the PLT addresses which the symbol walk reports.
 */
#include "util/symbolize/elf_reader.h"

#include <elf.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>

#include "core/log/check.h"
#include "core/log/log.h"
#include "util/symbolize/internal/elf_reader_impl.h"
#include "util/symbolize/symbol_map.h"

// Turning this off also stops .dynsym from being read for symbols: VisitAllSymbols() and
// AddFunctionSymbols() both test it.
VORNEL_DEFINE_bool(elfreader_process_dynsyms, true, "Activate PLT function processing");

namespace util {
namespace {

// Linux adds this to the path of a mapped file that has been unlinked since.
constexpr char kDeletedSuffix[] = " (deleted)";
constexpr size_t kDeletedSuffixLength = sizeof(kDeletedSuffix) - 1;
constexpr char kSelfExe[] = "/proc/self/exe";
// What the saved command line answers before start-up saved it.
constexpr char kUnknownArgv0[] = "UNKNOWN";

// Section counts outside [kMinSections, kMaxSections] are corrupt.
constexpr uint64_t kMinSections = 2;
// The upper bound also caps the allocation for the header table: 131071 headers of 64 bytes stay
// just under 8 MiB.
constexpr uint64_t kMaxSections = 0x1ffff;
constexpr uint64_t kMaxSectionAlignment = uint64_t{1} << 27;
constexpr uint64_t kSymtabAlignment = 4;
constexpr char kTextPrefix[] = ".text";
constexpr size_t kTextPrefixLength = sizeof(kTextPrefix) - 1;
constexpr char kOpdSectionName[] = ".opd";
constexpr char kShstrtabName[] = ".shstrtab";
constexpr char kDwpSuffix[] = ".dwp";
constexpr char kDebugPrefix[] = ".debug_";
constexpr char kZdebugPrefix[] = ".zdebug_";

// PLT layouts: the first entry is a header; the entries that follow belong to the relocations of
// .rel.plt or .rela.plt in order.
struct PltLayout {
  uint16_t machine;
  uint64_t entry_size;
  uint64_t header_size;
};
// Entry i lies at the address of .plt + header_size + i * entry_size. On x86-64 with .plt at
// 0x1020, entry 2 is at 0x1020 + 16 + 2 * 16 = 0x1050. A machine without a row here gets no PLT
// symbols.
constexpr PltLayout kPltLayouts[] = {
    {EM_386, 16, 16},
    {EM_X86_64, 16, 16},
    {EM_ARM, 12, 20},
    {EM_AARCH64, 16, 32},
};

// A signal can interrupt open(), which is then simply repeated. O_CLOEXEC keeps the descriptor out
// of programs this process executes.
int OpenRetrying(const char* path) {
  int fd;
  do {
    fd = open(path, O_RDONLY | O_CLOEXEC);
  } while (fd == -1 && errno == EINTR);
  return fd;
}

bool EndsWith(const std::string& text, const char* suffix, size_t suffix_length) {
  return text.size() >= suffix_length &&
         text.compare(text.size() - suffix_length, suffix_length, suffix) == 0;
}

// The NUL-terminated string at `offset` of a string section, or null when it does not lie wholly
// inside the section.
template <typename ElfArch>
const char* StringAt(const ElfSectionReader<ElfArch>* strings, uint64_t offset) {
  if (strings == nullptr || strings->contents() == nullptr) return nullptr;
  const uint64_t size = strings->section_size();
  // Past this test size - offset is at least 1, so the search below can neither wrap around nor
  // run off the section.
  if (offset >= size) return nullptr;
  const char* start = strings->contents() + offset;
  return memchr(start, '\0', size - offset) == nullptr ? nullptr : start;
}

}  // namespace

namespace elf_internal {

// Succeeds only if a single pread() delivers all `size` bytes; a short read, as at the end of the
// file, counts as failure. pread() leaves the file position alone, so readers sharing the
// descriptor do not disturb each other.
bool ReadFully(int fd, void* buf, size_t size, uint64_t offset) {
  // off_t is signed: a larger offset would turn negative in the cast.
  if (offset > static_cast<uint64_t>(INT64_MAX)) return false;
  ssize_t n;
  do {
    n = pread(fd, buf, size, static_cast<off_t>(offset));
  } while (n == -1 && errno == EINTR);
  return n >= 0 && static_cast<size_t>(n) == size;
}

// The tests run from general to specific, so the message names the first thing that is wrong.
// `error` may be null and is written only on failure. Other byte orders are refused because
// headers and symbols are later copied from the file into structs without any swapping.
bool IsArchElfFile(int fd, uint64_t offset, int elf_class, std::string* error) {
  unsigned char ident[EI_NIDENT];
  const char* why = nullptr;
  if (!ReadFully(fd, ident, sizeof(ident), offset)) {
    why = "Could not read header";
  } else if (memcmp(ident, ELFMAG, SELFMAG) != 0) {
    why = "Missing ELF magic";
  } else if (ident[EI_CLASS] != elf_class) {
    why = "Different word size";
  } else if (ident[EI_DATA] != ELFDATA2LSB) {
    why = "Different byte order";
  }
  if (why != nullptr && error != nullptr) *error = why;
  return why == nullptr;
}

}  // namespace elf_internal

// --- SymbolIterator ---

template <typename ElfArch>
SymbolIterator<ElfArch>::SymbolIterator(ElfReaderImpl<ElfArch>* reader, uint32_t section_type) {
  CHECK(section_type == SHT_SYMTAB || section_type == SHT_DYNSYM);
  const int num_sections = static_cast<int>(reader->GetNumSections());
  int table = -1;
  // The first table of the requested type is used; later ones are ignored.
  for (int i = 0; i < num_sections; ++i) {
    if (reader->section_header(i).sh_type == section_type) {
      table = i;
      break;
    }
  }
  // Each early return from here on comes before the members are assigned, so a rejected table is
  // never half attached.
  if (table < 0) {
    if (section_type == SHT_SYMTAB) {
      VLOG(1) << "Unable to find SYMTAB secon in " << reader->path();
    } else {
      LOG(INFO) << "Unable to find DYNSYM section in " << reader->path();
    }
    return;
  }
  const typename ElfArch::Shdr& header = reader->section_header(table);
  // For a symbol table sh_link is the index of its string table, and index 0 is the reserved null
  // section.
  if (header.sh_link == 0 || header.sh_link >= static_cast<uint64_t>(num_sections)) {
    LOG(ERROR) << "Unexpected sh_link: " << header.sh_link;
    return;
  }
  // Current() steps through the table in units of sizeof(Sym); any other entry size would misplace
  // every symbol after the first.
  if (header.sh_entsize != sizeof(Sym)) {
    LOG(ERROR) << "Unexpected sh_entsize: " << header.sh_entsize << " expected: " << sizeof(Sym);
    return;
  }
  if (header.sh_size % sizeof(Sym) != 0) {
    LOG(ERROR) << "Unexpected sh_size " << header.sh_size
               << " not divisible by: " << sizeof(Sym);
    return;
  }
  const ElfSectionReader<ElfArch>* strings = reader->GetSection(header.sh_link);
  if (strings == nullptr) {
    LOG(ERROR) << "Unable to get string section " << header.sh_link;
    return;
  }
  symbol_section_ = reader->GetSection(table);
  string_section_ = strings;
  // The count follows sh_size; Current() bounds each symbol by what the section really holds.
  count_ = static_cast<int>(std::min<uint64_t>(header.sh_size / sizeof(Sym), INT32_MAX));
}

// A false result means that this entry has no usable name or data, not that the walk is over:
// callers skip it and go on. The entry is copied out, so the section's bytes need no particular
// alignment, while *name points into the string section and lives only as long as its contents.
template <typename ElfArch>
bool SymbolIterator<ElfArch>::Current(Sym* symbol, const char** name) const {
  if (symbol_section_ == nullptr || symbol_section_->contents() == nullptr) return false;
  const uint64_t offset = static_cast<uint64_t>(index_) * sizeof(Sym);
  if (offset + sizeof(Sym) > symbol_section_->section_size()) return false;
  memcpy(symbol, symbol_section_->contents() + offset, sizeof(Sym));
  if (symbol->st_name == 0) return false;
  *name = StringAt(string_section_, symbol->st_name);
  return *name != nullptr;
}

// One past the last byte of the string table, or null without one. GetSymbolPositions() passes it
// to the map along with each name.
template <typename ElfArch>
const char* SymbolIterator<ElfArch>::strings_end() const {
  if (string_section_ == nullptr || string_section_->contents() == nullptr) return nullptr;
  return string_section_->contents() + string_section_->section_size();
}

// --- ElfReaderImpl ---

template <typename ElfArch>
ElfReaderImpl<ElfArch>::ElfReaderImpl(const std::string& path, int fd, uint64_t file_offset,
                                      bool leak_mmap)
    : path_(path), fd_(fd), file_offset_(file_offset), leak_mmap_(leak_mmap) {
  CHECK(fd_ >= 0);
  std::string error;
  if (!elf_internal::IsArchElfFile(fd_, file_offset_, ElfArch::kElfClass, &error)) {
    // The reader identified the file a moment ago: it changed since.
    LOG(ERROR) << "Could not parse file: " << error << ": " << path_;
    return;
  }
  dwp_ = EndsWith(path_, kDwpSuffix, sizeof(kDwpSuffix) - 1);
  if (!ParseHeadersInternal(fd_, path_)) {
    LOG(ERROR) << "Failed to parse headers for " << path_;
    // Wipes whatever was read before the failure. The section count and both vectors must agree,
    // since methods bound their indexes by the count and then index the vectors.
    header_.e_shnum = 0;
    section0_ = Shdr{};
    section_headers_.clear();
    section_readers_.clear();
    return;
  }
  // Has to follow the parsing: it finds sections by name, which needs the validated headers.
  if (header_.e_machine == EM_PPC64) InitPPC64();
  for (const PltLayout& layout : kPltLayouts) {
    if (layout.machine != header_.e_machine) continue;
    plt_known_ = true;
    plt_entry_size_ = layout.entry_size;
    plt_header_size_ = layout.header_size;
  }
}

template <typename ElfArch>
ElfReaderImpl<ElfArch>::~ElfReaderImpl() = default;

// On 64-bit PowerPC a function symbol may point to a descriptor in .opd instead of to code. This
// keeps what is needed to follow such descriptors, and the distance between address and file
// offset in the first section whose name starts with ".text".
template <typename ElfArch>
void ElfReaderImpl<ElfArch>::InitPPC64() {
  const int opd_index = GetSectionIndexByName(kOpdSectionName);
  if (opd_index >= 0) {
    const ElfSectionReader<ElfArch>* opd = GetSection(opd_index);
    if (opd != nullptr) {
      opd_info_ = opd->header();
      opd_contents_ = opd->contents();
      opd_size_ = opd->section_size();
    }
  }
  const int num_sections = static_cast<int>(GetNumSections());
  for (int i = 1; i < num_sections; ++i) {
    const char* name = SectionName(i);
    if (name == nullptr) {
      LOG(ERROR) << "NULL section name for section " << i << " in " << path_;
      return;
    }
    if (strncmp(name, kTextPrefix, kTextPrefixLength) == 0) {
      // With sh_addr 0x10000400 and sh_offset 0x400 the bias is 0x10000000; subtracting it from a
      // code address gives the file offset.
      text_bias_ = section_headers_[i].sh_addr - section_headers_[i].sh_offset;
      return;
    }
  }
}

// Loads the ELF header, finds the section count, then reads and validates all section headers. The
// order matters: the count is checked before it sizes an allocation, and the headers are checked
// before anything follows their offsets. On false, members may be partly filled and the
// constructor resets them.
template <typename ElfArch>
bool ElfReaderImpl<ElfArch>::ParseHeadersInternal(int fd, const std::string& path) {
  if (!elf_internal::ReadFully(fd, &header_, sizeof(header_), file_offset_)) {
    LOG(ERROR) << "Could not read ELF header: " << path;
    return false;
  }
  if (header_.e_type != ET_REL && header_.e_type != ET_EXEC && header_.e_type != ET_DYN) {
    LOG(ERROR) << "Not an executable, shared object or relocatable object file: " << path;
    return false;
  }
  if (header_.e_shoff == 0) {
    LOG(ERROR) << "No section header: " << path;
    return false;
  }
  const uint64_t table_offset = file_offset_ + header_.e_shoff;
  // The header's count field has 16 bits. A file with too many sections, such as 70000, stores 0
  // there and the real count in sh_size of section header 0.
  if (header_.e_shnum == 0 &&
      !elf_internal::ReadFully(fd, &section0_, sizeof(section0_), table_offset)) {
    LOG(ERROR) << "Failed to read first section header: " << path;
    return false;
  }
  const uint64_t count = GetNumSections();
  if (count < kMinSections || count > kMaxSections) {
    LOG(ERROR) << "Corrupt / invalid section headers in " << path;
    return false;
  }
  section_headers_.resize(count);
  // The sum of the two offsets can wrap around; a result below file_offset_ shows that it did.
  if (table_offset < file_offset_ ||
      !elf_internal::ReadFully(fd, section_headers_.data(), count * sizeof(Shdr),
                               table_offset)) {
    LOG(ERROR) << "Could not read section headers: " << path << " off: " << table_offset;
    return false;
  }
  struct stat st;
  PCHECK(fstat(fd, &st) != -1);
  if (!ValidSectionHeaders(section_headers_.data(), count, static_cast<uint64_t>(st.st_size),
                           path)) {
    LOG(ERROR) << "Corrupt / invalid section headers in " << path;
    return false;
  }
  // One empty slot per section; GetSection() fills a slot on first use.
  section_readers_.resize(count);
  return true;
}

// One bad header rejects the whole file, so later code can use offsets, sizes and links without
// testing them again.
template <typename ElfArch>
bool ElfReaderImpl<ElfArch>::ValidSectionHeaders(const Shdr* headers, uint64_t count,
                                                 uint64_t file_size,
                                                 const std::string& path) const {
  if (count < kMinSections || count > kMaxSections) return false;
  // Section header 0 is all zeros, except the fields that carry a count or index too large for
  // the ELF header.
  Shdr expected0{};
  if (header_.e_shnum == 0) expected0.sh_size = headers[0].sh_size;
  if (header_.e_shstrndx == SHN_XINDEX) expected0.sh_link = headers[0].sh_link;
  if (memcmp(&headers[0], &expected0, sizeof(Shdr)) != 0) return false;
  for (uint64_t j = 1; j < count; ++j) {
    const Shdr& h = headers[j];
    bool ok = h.sh_name != 0 && h.sh_name < file_size;
    // SHT_NOBITS sections such as .bss occupy no bytes in the file, so their offset and size are
    // not held against its length. For the others the offset is tested first, which keeps the
    // subtraction from wrapping.
    if (h.sh_type != SHT_NOBITS) {
      ok = ok && h.sh_offset >= sizeof(Ehdr) && h.sh_offset < file_size &&
           h.sh_size <= file_size - h.sh_offset;
    }
    // Accepts 0 and powers of two: 16 & 15 is 0, but 24 & 23 is 16.
    ok = ok && h.sh_addralign <= kMaxSectionAlignment &&
         (h.sh_addralign & (h.sh_addralign - 1)) == 0;
    ok = ok && h.sh_link < count;
    if (h.sh_type == SHT_SYMTAB) ok = ok && h.sh_offset % kSymtabAlignment == 0;
    if (!ok) {
      LOG(INFO) << "Rejected " << path << " section [" << j << "]";
      return false;
    }
  }
  return true;
}

// Index of the section that holds the section names. A count of 0 in the header means that section
// header 0 may carry the index as well. Where the header's index is returned untested,
// GetSection() turns one that is out of range into null.
template <typename ElfArch>
uint64_t ElfReaderImpl<ElfArch>::ShstrIndex() const {
  if (header_.e_shnum != 0) return header_.e_shstrndx;
  if (header_.e_shstrndx == SHN_XINDEX) return section0_.sh_link;
  return header_.e_shstrndx < GetNumSections() ? header_.e_shstrndx : 0;
}

// `index` must be below GetNumSections(), as it is not checked here. Returns null if the name
// table is missing or the name does not end inside it.
template <typename ElfArch>
const char* ElfReaderImpl<ElfArch>::SectionName(int index) {
  const uint64_t shstrndx = ShstrIndex();
  if (shstrndx > INT32_MAX) return nullptr;
  return StringAt(GetSection(static_cast<int>(shstrndx)), section_headers_[index].sh_name);
}

// Returns the shared reader for a section, creating it on the first call; the Impl keeps
// ownership. Index 0 and the -1 of a failed GetSectionIndexByName() both give null, so the two
// calls can be nested without a test between them.
template <typename ElfArch>
const ElfSectionReader<ElfArch>* ElfReaderImpl<ElfArch>::GetSection(int index) {
  if (index <= 0 || static_cast<uint64_t>(index) >= GetNumSections()) return nullptr;
  const bool is_shstrtab = static_cast<uint64_t>(index) == ShstrIndex();
  // SectionName() itself calls GetSection() for the name table. Giving that section a fixed name
  // ends what would otherwise be endless recursion.
  const char* name = is_shstrtab ? kShstrtabName : SectionName(index);
  if (name == nullptr) {
    LOG(ERROR) << "No name for STRTAB section " << index;
    return nullptr;
  }
  std::unique_ptr<ElfSectionReader<ElfArch>>& slot = section_readers_[index];
  if (slot == nullptr) {
    const Shdr& header = section_headers_[index];
    // leak_mmap_ reaches only string tables other than the section name table: the symbol names
    // handed to a SymbolMap point into them.
    const bool leak = !is_shstrtab && header.sh_type == SHT_STRTAB && leak_mmap_;
    slot = std::make_unique<ElfSectionReader<ElfArch>>(name, path_, fd_, file_offset_, leak,
                                                        header);
  }
  return slot.get();
}

// Returns -1 if no section matches. ".debug_x" also finds ".zdebug_x", see SectionNamesMatch().
template <typename ElfArch>
int ElfReaderImpl<ElfArch>::GetSectionIndexByName(const std::string& name) {
  const int count = static_cast<int>(GetNumSections());
  for (int k = 0; k < count; ++k) {
    // In a .dwp file the search runs backwards, so among several matches the last section wins;
    // elsewhere the first one does.
    const int index = dwp_ ? count - 1 - k : k;
    const char* actual = SectionName(index);
    if (actual != nullptr && ElfReader::SectionNamesMatch(name, actual)) return index;
  }
  return -1;
}

// *size is written only when the section is found, so callers must test the result before using
// it. The contents belong to the cached section reader.
template <typename ElfArch>
const char* ElfReaderImpl<ElfArch>::GetSectionByName(const std::string& name, uint64_t* size) {
  const int index = GetSectionIndexByName(name);
  if (index < 0) return nullptr;
  const ElfSectionReader<ElfArch>* section = GetSection(index);
  if (section == nullptr) return nullptr;
  *size = section->section_size();
  return section->contents();
}

// Works out the address of the PLT entry for each dynamic symbol that has one. The i-th relocation
// belongs to the i-th PLT entry and names its symbol by index, so the results are stored under
// that symbol index for VisitSymbols().
template <typename ElfArch>
void ElfReaderImpl<ElfArch>::VisitRelocationEntries() {
  if (!plt_known_ || relocations_visited_) return;
  // Set before the work, so that a file lacking some section is neither searched nor logged about
  // again.
  relocations_visited_ = true;

  plt_section_index_ = GetSectionIndexByName(kElfPLTSectionName);
  const ElfSectionReader<ElfArch>* plt = GetSection(plt_section_index_);
  if (plt == nullptr || plt->contents() == nullptr) return;
  const uint64_t plt_base = plt->header().sh_addr;

  auto find_with_contents = [this](const char* section_name) {
    const ElfSectionReader<ElfArch>* section = GetSection(GetSectionIndexByName(section_name));
    return section != nullptr && section->contents() != nullptr ? section : nullptr;
  };
  const ElfSectionReader<ElfArch>* rel = find_with_contents(kElfPLTRelSectionName);
  const ElfSectionReader<ElfArch>* rela = find_with_contents(kElfPLTRelaSectionName);
  if (rel == nullptr && rela == nullptr) {
    LOG(ERROR) << "Could not find either " << kElfPLTRelSectionName << " or "
               << kElfPLTRelaSectionName << " sections.";
    return;
  }
  if (rel != nullptr && rela != nullptr) {
    LOG(WARNING) << "Both " << kElfPLTRelSectionName << " and " << kElfPLTRelaSectionName
                 << " sections exist, using " << kElfPLTRelSectionName << " by default.";
  }
  const ElfSectionReader<ElfArch>* relocations = rel != nullptr ? rel : rela;
  // Record size of the table that was chosen. It must match `relocations`, since it is the stride
  // of the loop below.
  const uint64_t entry_size =
      rel != nullptr ? sizeof(typename ElfArch::Rel) : sizeof(typename ElfArch::Rela);

  const ElfSectionReader<ElfArch>* dynsym =
      GetSection(GetSectionIndexByName(kElfDynSymSectionName));
  if (dynsym == nullptr || dynsym->contents() == nullptr || dynsym->section_size() == 0) {
    LOG(WARNING) << "Could not find section " << kElfDynSymSectionName
                 << " in file containing relocation and PLT info.";
    return;
  }
  if (dynsym->header().sh_entsize == 0) {
    LOG(ERROR) << kElfDynSymSectionName << " exists but has entsize=0.";
    return;
  }
  const uint64_t num_dynamic = dynsym->section_size() / dynsym->header().sh_entsize;
  // Symbols without a PLT entry keep address 0, which VisitSymbols() takes as "none".
  plt_addresses_.resize(num_dynamic);
  if (FLAGS_elfreader_process_dynsyms) plt_names_.resize(num_dynamic);

  const uint64_t num_entries = relocations->section_size() / entry_size;
  for (uint64_t i = 0; i < num_entries; ++i) {
    // r_info follows r_offset in both record forms.
    typename ElfArch::Rel entry;
    // Only the leading part common to both record forms is copied, while the stride stays that of
    // the real form.
    memcpy(&entry, relocations->contents() + i * entry_size, sizeof(entry));
    const uint64_t symbol = ElfArch::SymbolIndex(entry.r_info);
    // The index comes from the file and is tested before it is used to write.
    if (symbol < num_dynamic) {
      plt_addresses_[symbol] = plt_base + plt_header_size_ + i * plt_entry_size_;
    } else {
      LOG(ERROR) << "Relocation table references symbol with index " << symbol << " but only "
                 << num_dynamic << " dynamic symbols exist.";
    }
  }
}

// Replaces the address of a function descriptor in .opd by the code address stored in its first
// eight bytes. A value outside .opd is already a code address and is returned unchanged with true.
// False means a broken descriptor, and callers drop the symbol.
template <typename ElfArch>
bool ElfReaderImpl<ElfArch>::AdjustPPC64FunctionDescriptorSymbolValue(uint64_t value,
                                                                      uint64_t* adjusted) const {
  *adjusted = value;
  // value < sh_addr has to come first, or the subtraction after it would wrap.
  if (opd_contents_ == nullptr || value < opd_info_.sh_addr ||
      value - opd_info_.sh_addr >= opd_info_.sh_size) {
    return true;
  }
  if (opd_info_.sh_entsize != 0 && value % opd_info_.sh_entsize != 0) {
    LOG(ERROR) << "mis-aligned symbol: value " << value << " in " << kOpdSectionName
               << " with entry size " << opd_info_.sh_entsize << " of " << path_;
    return false;
  }
  const uint64_t offset = value - opd_info_.sh_addr;
  // The test above used the size in the header; this one uses the bytes really held. With .opd at
  // 0x20000, a value of 0x20018 gives offset 0x18 and needs at least 0x20 bytes.
  if (offset + sizeof(uint64_t) > opd_size_) {
    LOG(ERROR) << "Function descriptor at " << value << " lies beyond " << kOpdSectionName
               << " of " << path_;
    return false;
  }
  memcpy(adjusted, opd_contents_ + offset, sizeof(uint64_t));
  return true;
}

// Reports each named symbol of one table to the sink and, for .dynsym, an additional symbol for
// its PLT entry. The filter, if set, is asked separately for each of the two and sees st_value as
// it stands in the file, before any adjustment for the machine.
template <typename ElfArch>
void ElfReaderImpl<ElfArch>::VisitSymbols(uint32_t section_type,
                                          ElfReader::SymbolSink* sink) {
  const bool with_plt = section_type == SHT_DYNSYM && FLAGS_elfreader_process_dynsyms;
  for (SymbolIterator<ElfArch> it(this, section_type); !it.done(); it.Next()) {
    Sym symbol;
    const char* name;
    if (!it.Current(&symbol, &name)) continue;
    // st_info packs two values: 0x12 is binding 1 (global) and type 2 (function).
    const int binding = symbol.st_info >> 4;
    const int type = symbol.st_info & 0xf;
    const size_t i = static_cast<size_t>(it.index());

    // Runs before the filter on the symbol itself, so a function imported from another library can
    // be rejected there and still have its PLT entry reported. The size tests cover a relocation
    // pass that ended early or ran with the flag off.
    if (with_plt && i < plt_addresses_.size() && i < plt_names_.size() &&
        plt_addresses_[i] != 0) {
      std::string plt_name = std::string(name) + kPLTFunctionSuffix;
      std::string& stored = plt_names_[i];
      // The name is kept in the Impl, so the pointer given to the sink outlives the call. A later
      // walk reuses the stored name.
      if (stored.empty()) {
        stored = std::move(plt_name);
      } else if (stored != plt_name) {
        LOG(WARNING) << "Current PLT name " << plt_name
                     << " does not match previously visited PLT name " << stored
                     << " for dynamic symbol with index " << i;
      }
      if (!sink->filter_ || sink->filter_(stored.c_str(), plt_addresses_[i], plt_entry_size_,
                                          binding, type, plt_section_index_)) {
        sink->AddSymbol(stored.c_str(), plt_addresses_[i], plt_entry_size_, binding, type,
                        plt_section_index_);
      }
    }

    if (sink->filter_ && !sink->filter_(name, symbol.st_value, symbol.st_size, binding, type,
                                        symbol.st_shndx)) {
      continue;
    }
    uint64_t value = symbol.st_value;
    if (type == STT_FUNC && header_.e_machine == EM_PPC64) {
      if (!AdjustPPC64FunctionDescriptorSymbolValue(symbol.st_value, &value)) continue;
    } else if (type == STT_FUNC && header_.e_machine == EM_ARM) {
      value &= ~uint64_t{1};  // the Thumb bit
    }
    sink->AddSymbol(name, value, symbol.st_size, binding, type, symbol.st_shndx);
  }
}

// Collects the function symbols of one table, converts them to run-time addresses and offers them
// to the map in ascending order. mem_start is the address at which file position file_offset is
// mapped. Returns false if nothing was offered or the map refused a symbol.
template <typename ElfArch>
bool ElfReaderImpl<ElfArch>::GetSymbolPositions(SymbolMap* map, uint32_t section_type,
                                                uint64_t mem_start, uint64_t file_offset) {
  struct Position {
    uint64_t address;
    uint64_t size;
    const char* name;
  };
  std::vector<Position> positions;
  const uint64_t num_sections = GetNumSections();
  // Where file position p of the image lies at run time (modular arithmetic).
  const uint64_t to_memory = file_offset_ + mem_start - file_offset;
  SymbolIterator<ElfArch> it(this, section_type);
  for (; !it.done(); it.Next()) {
    Sym symbol;
    const char* name;
    if (!it.Current(&symbol, &name)) continue;
    const int type = symbol.st_info & 0xf;
    // Untyped symbols count only if they have a size; hand-written assembly often leaves out the
    // type.
    if (type != STT_FUNC && !(type == STT_NOTYPE && symbol.st_size != 0)) continue;
    const uint64_t sec = symbol.st_shndx;
    // Undefined symbols have no address in this file, and the reserved indexes, such as those for
    // absolute and common symbols, name no section.
    if (sec == SHN_UNDEF || sec >= SHN_LORESERVE) continue;
    if (sec >= num_sections) {
      LOG(ERROR) << "Symbol " << name << " names section " << sec << " of " << num_sections
                 << " in " << path_;
      continue;
    }
    const Shdr& section = section_headers_[sec];
    // From link address to file position to memory. With st_value 0x1130, sh_addr and sh_offset
    // 0x1000, and file offset 0x1000 mapped at 0x555555555000, the result is 0x555555555130.
    uint64_t address = symbol.st_value - section.sh_addr + section.sh_offset + to_memory;
    if (type == STT_FUNC && header_.e_machine == EM_PPC64) {
      uint64_t entry;
      if (!AdjustPPC64FunctionDescriptorSymbolValue(symbol.st_value, &entry)) continue;
      // The descriptor led to code in another section, so the address computed from the symbol's
      // own section does not apply; text_bias_ gives the file position instead.
      if (entry != symbol.st_value) address = entry - text_bias_ + to_memory;
    }
    positions.push_back({address, symbol.st_size, name});
  }
  // By address; among aliases the greatest name comes first and is the one kept, so the answer
  // does not depend on the order of the table.
  std::sort(positions.begin(), positions.end(), [](const Position& a, const Position& b) {
    if (a.address != b.address) return a.address < b.address;
    return strcmp(a.name, b.name) > 0;
  });
  positions.erase(std::unique(positions.begin(), positions.end(),
                              [](const Position& a, const Position& b) {
                                return a.address == b.address;
                              }),
                  positions.end());

  const char* const strings_end = it.strings_end();
  bool offered = false;
  uint64_t last_end = 0;
  for (const Position& p : positions) {
    const uint64_t end = p.address + p.size;
    // Drops a symbol lying wholly inside the one offered last: after [100, 200), [150, 180) is
    // skipped but [150, 250) is offered. `offered` keeps the initial last_end of 0 from being
    // taken for a real end.
    if (offered && p.address < last_end && end <= last_end) continue;
    if (!map->AddSymbol(p.name, strings_end, p.address, p.size)) return false;
    offered = true;
    last_end = end;
  }
  return offered;
}

// The member templates are defined in this source file, so both classes must be instantiated here
// for other files to link against them.
template class SymbolIterator<Elf32>;
template class SymbolIterator<Elf64>;
template class ElfReaderImpl<Elf32>;
template class ElfReaderImpl<Elf64>;

// --- ElfReader ---

ElfReader::SymbolSink::~SymbolSink() = default;

// Opening may fail without the constructor failing: fd_ then stays -1, both class tests answer
// false, and queries return their empty results. Deleted files and the kernel's pseudo-mappings
// are not tried, as no file by that name can be expected.
ElfReader::ElfReader(const std::string& path, uint64_t file_offset, bool leak_mmap)
    : path_(path), file_offset_(file_offset), leak_mmap_(leak_mmap) {
  if (EndsWith(path, kDeletedSuffix, kDeletedSuffixLength) || path == "[vsyscall]" ||
      path == "[vdso]") {
    return;
  }
  fd_ = OpenRetrying(path.c_str());
  // /proc may be unavailable; the program's own name from the command line is then tried, unless
  // it was not saved yet.
  if (fd_ == -1 && path == kSelfExe) {
    const char* argv0 = base::GetArgv0();
    if (argv0 != nullptr && strcmp(argv0, kUnknownArgv0) != 0) fd_ = OpenRetrying(argv0);
  }
  if (fd_ == -1) PLOG(INFO) << "Could not open " << path;
}

// The Impls were given this descriptor, so they go first and it is closed last.
ElfReader::~ElfReader() {
  impl32_.reset();
  impl64_.reset();
  if (fd_ != -1) PCHECK(close(fd_) != -1);
}

// Reads the file's identification anew on each call. The answer must be true before GetImpl32() or
// GetImpl64() is called, because the Impl's constructor aborts on a negative descriptor.
bool ElfReader::IsArchElfFile(int elf_class) const {
  return fd_ >= 0 && elf_internal::IsArchElfFile(fd_, file_offset_, elf_class, nullptr);
}

bool ElfReader::IsElf32File() const { return IsArchElfFile(ELFCLASS32); }
bool ElfReader::IsElf64File() const { return IsArchElfFile(ELFCLASS64); }

ElfReaderImpl<Elf32>* ElfReader::GetImpl32() {
  if (impl32_ == nullptr) {
    impl32_ = std::make_unique<ElfReaderImpl<Elf32>>(path_, fd_, file_offset_, leak_mmap_);
  }
  return impl32_.get();
}

ElfReaderImpl<Elf64>* ElfReader::GetImpl64() {
  if (impl64_ == nullptr) {
    impl64_ = std::make_unique<ElfReaderImpl<Elf64>>(path_, fd_, file_offset_, leak_mmap_);
  }
  return impl64_.get();
}

uint64_t ElfReader::GetNumSections() {
  if (IsElf32File()) return GetImpl32()->GetNumSections();
  if (IsElf64File()) return GetImpl64()->GetNumSections();
  VLOG(2) << "not an elf binary: " << path_;
  return 0;
}

int ElfReader::FileType() {
  if (IsElf32File()) return GetImpl32()->FileType();
  if (IsElf64File()) return GetImpl64()->FileType();
  VLOG(2) << "not an elf binary: " << path_;
  return -1;
}

const char* ElfReader::GetSectionByName(const std::string& name, uint64_t* size) {
  if (IsElf32File()) return GetImpl32()->GetSectionByName(name, size);
  if (IsElf64File()) return GetImpl64()->GetSectionByName(name, size);
  VLOG(2) << "not an elf binary: " << path_;
  return nullptr;
}

// Lets a request for a debug section find its compressed form: for ".debug_info" and
// ".zdebug_info" the prefixes are cut off and "info" is compared with "info". It does not work the
// other way round, and the caller gets the contents under the name it asked for.
bool ElfReader::SectionNamesMatch(const std::string& requested, const std::string& actual) {
  constexpr size_t kDebugLength = sizeof(kDebugPrefix) - 1;
  constexpr size_t kZdebugLength = sizeof(kZdebugPrefix) - 1;
  if (requested.compare(0, kDebugLength, kDebugPrefix) == 0 &&
      actual.compare(0, kZdebugLength, kZdebugPrefix) == 0) {
    return requested.compare(kDebugLength, std::string::npos, actual, kZdebugLength,
                             std::string::npos) == 0;
  }
  return requested == actual;
}

namespace {

// The relocation pass comes first because the .dynsym walk reads the PLT addresses it stores.
// Relocatable objects are not yet linked and have no dynamic symbols, so the second walk is left
// out for them.
template <typename Impl>
void VisitAllSymbols(Impl* impl, ElfReader::SymbolSink* sink) {
  impl->VisitRelocationEntries();
  impl->VisitSymbols(SHT_SYMTAB, sink);
  if (FLAGS_elfreader_process_dynsyms && impl->FileType() != ET_REL) {
    impl->VisitSymbols(SHT_DYNSYM, sink);
  }
}

// A section count of 0 also stands for headers that failed to parse. The dynamic table is only a
// fallback for when .symtab gives nothing, as in a stripped library, whereas VisitAllSymbols()
// reads both.
template <typename Impl>
void AddFunctionSymbols(Impl* impl, SymbolMap* map, uint64_t mem_start, uint64_t file_offset) {
  if (impl->GetNumSections() == 0) return;
  if (!impl->GetSymbolPositions(map, SHT_SYMTAB, mem_start, file_offset) &&
      FLAGS_elfreader_process_dynsyms && impl->FileType() != ET_REL) {
    impl->GetSymbolPositions(map, SHT_DYNSYM, mem_start, file_offset);
  }
}

}  // namespace

// A file that is not ELF, or could not be opened, leaves the map unchanged.
void ElfReader::AddSymbols(SymbolMap* map, uint64_t mem_start, uint64_t file_offset) {
  if (IsElf32File()) {
    AddFunctionSymbols(GetImpl32(), map, mem_start, file_offset);
  } else if (IsElf64File()) {
    AddFunctionSymbols(GetImpl64(), map, mem_start, file_offset);
  } else {
    VLOG(2) << "not an elf binary: " << path_;
  }
}

void ElfReader::VisitSymbols(SymbolSink* sink) {
  if (IsElf32File()) {
    VisitAllSymbols(GetImpl32(), sink);
  } else if (IsElf64File()) {
    VisitAllSymbols(GetImpl64(), sink);
  }
}

}  // namespace util
