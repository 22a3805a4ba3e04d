/*
 * Reads the dynamic symbol table of a 64-bit little-endian ELF image already mapped in memory, and
 * finds symbols by name and version or by address. Init walks the program headers, then the
 * dynamic section, and leaves either a full set of table pointers or none, so an unusable image
 * iterates as empty. Update joins the symbol, version and string tables into one info_ record per
 * step, and both lookups are linear scans over that iterator. Failed consistency checks end the
 * process instead of returning an error.
 */
#include "core/debugging/internal/elf_mem_image.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "core/base/internal/raw_logging.h"

namespace core {
namespace debugging_internal {

const int kInvalidBaseSentinel = 0;

namespace {

// The hidden bit of a version-symbol entry; the rest is the version index.
constexpr Elf64_Versym kVersymHidden = 0x8000;
// All ones rather than 0, because 0 is a valid p_vaddr for the first segment of a shared object.
constexpr Elf64_Addr kUnsetLinkBase = ~Elf64_Addr{0};

// Fatal report of inconsistent image data. The file and line name the check for crash triage;
// they stay fixed when this file is edited.
[[noreturn]] void FailImageCheck(int line, const char* condition, const char* message) {
  raw_log_internal::RawLog(LogSeverity::kFatal, "elf_mem_image", line, "Check %s failed: %s",
                           condition, message);
  abort();  // RawLog does not return for a fatal record.
}

// The offset counts bytes, not elements of T, and is not checked against any bound.
template <typename T>
const T* At(const void* base, uintptr_t offset) {
  return reinterpret_cast<const T*>(static_cast<const char*>(base) + offset);
}

}  // namespace

// A null base is accepted and gives an empty image; only kInvalidBase is fatal.
ElfMemImage::ElfMemImage(const void* base) {
  if (base == kInvalidBase) FailImageCheck(85, "base != kInvalidBase", "bad pointer");
  Init(base);
}

void ElfMemImage::Reset() {
  ehdr_ = nullptr;
  dynsym_ = nullptr;
  versym_ = nullptr;
  verdef_ = nullptr;
  hash_ = nullptr;
  dynstr_ = nullptr;
  strsize_ = 0;
  verdefnum_ = 0;
  link_base_ = kUnsetLinkBase;
}

void ElfMemImage::Init(const void* base) {
  Reset();
  if (base == nullptr) return;

  // The identification bytes are checked before any Elf64 structure is read, since the class and
  // byte order decide whether those layouts apply.
  const auto* ident = static_cast<const unsigned char*>(base);
  if (ident[EI_MAG0] != ELFMAG0 || ident[EI_MAG1] != ELFMAG1 || ident[EI_MAG2] != ELFMAG2 ||
      ident[EI_MAG3] != ELFMAG3 || ident[EI_CLASS] != ELFCLASS64 ||
      ident[EI_DATA] != ELFDATA2LSB) {
    return;
  }

  // Must be set before the loop, because GetPhdr finds the program headers through ehdr_.
  ehdr_ = static_cast<const Elf64_Ehdr*>(base);
  const Elf64_Phdr* dynamic_program_header = nullptr;
  for (int i = 0; i < ehdr_->e_phnum; ++i) {
    const Elf64_Phdr* program_header = GetPhdr(i);
    switch (program_header->p_type) {
      case PT_LOAD:
        // Only the first PT_LOAD counts: its link-time address is taken to be the one mapped at
        // base.
        if (link_base_ == kUnsetLinkBase) link_base_ = program_header->p_vaddr;
        break;
      case PT_DYNAMIC:
        dynamic_program_header = program_header;  // the last one wins
        break;
    }
  }
  if (link_base_ == kUnsetLinkBase || dynamic_program_header == nullptr) {
    // ehdr_ is already set here, so it has to be cleared again for the image to count as empty.
    Reset();
    return;
  }

  // Distance from link-time to run-time addresses. With base 0x7000 and link_base_ 0x1000 it is
  // 0x6000, so a table linked at 0x1200 is read at 0x7200. Unsigned wraparound keeps the sum right
  // when base is the lower of the two.
  const uintptr_t relocation = reinterpret_cast<uintptr_t>(base) - link_base_;
  const auto* dynamic_entry =
      reinterpret_cast<const Elf64_Dyn*>(dynamic_program_header->p_vaddr + relocation);
  for (; dynamic_entry->d_tag != DT_NULL; ++dynamic_entry) {
    // Meaningful only for entries that hold addresses; the count and size entries below read d_val
    // without relocation.
    const uintptr_t value = dynamic_entry->d_un.d_ptr + relocation;
    switch (dynamic_entry->d_tag) {
      case DT_HASH:
        hash_ = reinterpret_cast<const Elf64_Word*>(value);
        break;
      case DT_SYMTAB:
        dynsym_ = reinterpret_cast<const Elf64_Sym*>(value);
        break;
      case DT_STRTAB:
        dynstr_ = reinterpret_cast<const char*>(value);
        break;
      case DT_VERSYM:
        versym_ = reinterpret_cast<const Elf64_Versym*>(value);
        break;
      case DT_VERDEF:
        verdef_ = reinterpret_cast<const Elf64_Verdef*>(value);
        break;
      case DT_VERDEFNUM:
        verdefnum_ = dynamic_entry->d_un.d_val;
        break;
      case DT_STRSZ:
        strsize_ = dynamic_entry->d_un.d_val;
        break;
      default:
        break;
    }
  }
  // Versioning is required: an image without it is of no use for versioned lookups.
  if (hash_ == nullptr || dynsym_ == nullptr || dynstr_ == nullptr || versym_ == nullptr ||
      verdef_ == nullptr || verdefnum_ == 0 || strsize_ == 0) {
    Reset();
  }
}

int ElfMemImage::GetNumSymbols() const {
  if (hash_ == nullptr) return 0;
  // The chain array has one entry per symbol, so nchain is also the size of the symbol table,
  // which has no count of its own.
  return static_cast<int>(hash_[1]);  // nbucket, nchain, ...
}

const Elf64_Phdr* ElfMemImage::GetPhdr(int index) const {
  return At<Elf64_Phdr>(ehdr_, ehdr_->e_phoff + static_cast<uintptr_t>(index) * ehdr_->e_phentsize);
}

const Elf64_Sym* ElfMemImage::GetDynsym(int index) const { return dynsym_ + index; }

const Elf64_Versym* ElfMemImage::GetVersym(int index) const { return versym_ + index; }

// Follows the vd_next byte offsets until vd_ndx reaches the index, which relies on ascending
// order. Looking for 3 in a chain of 1, 2, 4 stops at 4 and returns null.
const Elf64_Verdef* ElfMemImage::GetVerdef(int index) const {
  if (!(0 <= index && static_cast<size_t>(index) <= verdefnum_)) {
    FailImageCheck(129, "0 <= index && static_cast<size_t>(index) <= verdefnum_",
              "index out of range");
  }
  const Elf64_Verdef* version_definition = verdef_;
  while (version_definition->vd_ndx < index && version_definition->vd_next != 0) {
    version_definition = At<Elf64_Verdef>(version_definition, version_definition->vd_next);
  }
  return version_definition->vd_ndx == index ? version_definition : nullptr;
}

const char* ElfMemImage::GetDynstr(Elf64_Word offset) const {
  if (!(offset < strsize_)) FailImageCheck(114, "offset < strsize_", "offset out of range");
  return dynstr_ + offset;
}

const char* ElfMemImage::GetVerstr(Elf64_Word offset) const {
  if (!(offset < strsize_)) FailImageCheck(147, "offset < strsize_", "offset out of range");
  return dynstr_ + offset;
}

const void* ElfMemImage::GetSymAddr(const Elf64_Sym* sym) const {
  if (sym->st_shndx == SHN_UNDEF || sym->st_shndx >= SHN_LORESERVE) {
    // Undefined, absolute and other special symbols carry their value unrelocated.
    return reinterpret_cast<const void*>(sym->st_value);
  }
  if (!(link_base_ < sym->st_value)) {
    FailImageCheck(123, "link_base_ < sym->st_value", "symbol out of range");
  }
  // With link_base_ 0x1000, a symbol value of 0x1234 lies 0x234 bytes past the ELF header.
  return At<void>(ehdr_, sym->st_value - link_base_);
}

ElfMemImage::SymbolIterator ElfMemImage::begin() const {
  SymbolIterator it(this, 0);
  // Loads entry 0 into info_, so that the first dereference is valid; an increment of 0 is also
  // the one step allowed on an absent image.
  it.Update(0);
  return it;
}

ElfMemImage::SymbolIterator ElfMemImage::end() const {
  return SymbolIterator(this, GetNumSymbols());
}

ElfMemImage::SymbolIterator& ElfMemImage::SymbolIterator::operator++() {
  Update(1);
  return *this;
}

void ElfMemImage::SymbolIterator::Update(int increment) {
  const ElfMemImage* image = image_;
  if (!(image->IsPresent() || increment == 0)) {
    FailImageCheck(340, "image->IsPresent() || increment == 0", "");
  }
  if (!image->IsPresent()) return;
  index_ += increment;
  if (index_ >= image->GetNumSymbols()) {
    // Stops at the index that end() uses. info_ keeps the previous symbol, so it must not be read
    // from here on.
    index_ = image->GetNumSymbols();
    return;
  }
  const Elf64_Sym* symbol = image->GetDynsym(index_);
  const Elf64_Versym* version_symbol = image->GetVersym(index_);
  if (!(symbol && version_symbol)) FailImageCheck(351, "symbol && version_symbol", "");

  const char* symbol_name = image->GetDynstr(symbol->st_name);
  const char* version_name = "";
  // Undefined symbols refer to needed versions, not to this image's definitions.
  if (symbol->st_shndx != SHN_UNDEF) {
    // Hidden versions are looked up like default ones: 0x8002 becomes index 2.
    const int version_index = *version_symbol & ~kVersymHidden;
    const Elf64_Verdef* version_definition = image->GetVerdef(version_index);
    // Without a matching definition, as for index 0 when definitions start at 1, the version stays
    // an empty string.
    if (version_definition != nullptr) {
      if (!(version_definition->vd_cnt == 1 || version_definition->vd_cnt == 2)) {
        FailImageCheck(372, "version_definition->vd_cnt == 1 || version_definition->vd_cnt == 2",
                  "wrong number of entries");
      }
      // The definition's first auxiliary entry directly follows it and names the version.
      const auto* version_aux = reinterpret_cast<const Elf64_Verdaux*>(version_definition + 1);
      version_name = image->GetVerstr(version_aux->vda_name);
    }
  }
  info_.name = symbol_name;
  info_.version = version_name;
  info_.address = image->GetSymAddr(symbol);
  info_.symbol = symbol;
}

// Name, version and type must all match, and the first hit wins. An unversioned symbol is found by
// passing "" as the version, and a null info_out makes this a plain existence test.
bool ElfMemImage::LookupSymbol(const char* name, const char* version, int symbol_type,
                               SymbolInfo* info_out) const {
  for (const SymbolInfo& info : *this) {
    if (strcmp(info.name, name) == 0 && strcmp(info.version, version) == 0 &&
        ELF64_ST_TYPE(info.symbol->st_info) == symbol_type) {
      if (info_out != nullptr) *info_out = info;
      return true;
    }
  }
  return false;
}

bool ElfMemImage::LookupSymbolByAddress(const void* address, SymbolInfo* info_out) const {
  const auto target = reinterpret_cast<uintptr_t>(address);
  for (const SymbolInfo& info : *this) {
    const auto start = reinterpret_cast<uintptr_t>(info.address);
    // The range is half open: start 0x100 with size 0x10 covers 0x100 to 0x10f, and a symbol of
    // size 0 matches nothing. Comparing the difference avoids overflow in start plus size, and the
    // first test keeps the subtraction from wrapping.
    if (!(start <= target && target - start < info.symbol->st_size)) continue;
    if (info_out == nullptr) return true;
    // A weak alias may share the address of the global symbol that callers want to see.
    if (ELF64_ST_BIND(info.symbol->st_info) == STB_GLOBAL) {
      *info_out = info;
      return true;
    }
  }
  return false;
}

}  // namespace debugging_internal
}  // namespace core
