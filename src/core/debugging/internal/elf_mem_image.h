// A read-only view of an ELF64 image that is already mapped in memory: in practice the kernel's
// vDSO, which lies in no file mapping and so cannot be read from disk.
//
// The view offers the image's dynamic symbols with their version names, a lookup by name and
// version, and a lookup by address. It holds only pointers into the mapped image and owns
// nothing; it allocates nothing and takes no lock, so lookups are safe in signal handlers.
//
// An image that cannot be used (bad identification bytes, no loadable segment, no dynamic
// section, or a dynamic section without all of the hash, symbol, string, version-symbol and
// version-definition tables) is "not present": its iteration is empty and its lookups fail.
// Inconsistent symbol data of a present image (an out-of-range string offset or version index) is
// fatal through the raw logger.
#ifndef CORE_DEBUGGING_INTERNAL_ELF_MEM_IMAGE_H_
#define CORE_DEBUGGING_INTERNAL_ELF_MEM_IMAGE_H_

#include <elf.h>

#include <cstddef>

namespace core {
namespace debugging_internal {

// Its address, kInvalidBase, marks a base that has not been looked up yet.
extern const int kInvalidBaseSentinel;

class ElfMemImage {
 public:
  // Never a valid image base; passing it to the constructor is fatal.
  static constexpr const void* kInvalidBase = &kInvalidBaseSentinel;

  // One dynamic symbol as handed out by the iterator and the lookups.
  struct SymbolInfo {
    const char* name;       // from the dynamic string table
    const char* version;    // "" when the symbol has no version definition
    const void* address;    // relocated to where the image is mapped
    const Elf64_Sym* symbol;  // the raw table entry
  };

  // Walks the dynamic symbol table in table order, index 0 (the null symbol) included.
  class SymbolIterator {
   public:
    const SymbolInfo& operator*() const { return info_; }
    const SymbolInfo* operator->() const { return &info_; }
    SymbolIterator& operator++();
    bool operator==(const SymbolIterator& rhs) const {
      return image_ == rhs.image_ && index_ == rhs.index_;
    }
    bool operator!=(const SymbolIterator& rhs) const { return !(*this == rhs); }

   private:
    friend class ElfMemImage;
    SymbolIterator(const ElfMemImage* image, int index) : index_(index), image_(image) {}
    // Moves by `increment` (0 or 1) and fills info_; stops at the end index.
    void Update(int increment);

    SymbolInfo info_ = {};
    int index_;
    const ElfMemImage* image_;
  };

  explicit ElfMemImage(const void* base);

  // (Re)reads the image at `base`; a null or unusable base leaves the image not present.
  void Init(const void* base);

  bool IsPresent() const { return ehdr_ != nullptr; }
  // The number of dynamic symbols: the hash table's chain count, 0 when not present.
  int GetNumSymbols() const;

  SymbolIterator begin() const;
  SymbolIterator end() const;

  // The first symbol in table order with this name, version and ELF64_ST_TYPE. Copies its record
  // to *info_out when info_out is non-null.
  bool LookupSymbol(const char* name, const char* version, int symbol_type,
                    SymbolInfo* info_out) const;

  // Whether a symbol's range [address, address + st_size) covers `address`. With info_out, only
  // a covering global symbol counts (a weak alias at the same address does not) and is copied
  // out; *info_out is unspecified when the result is false.
  bool LookupSymbolByAddress(const void* address, SymbolInfo* info_out) const;

 private:
  const Elf64_Phdr* GetPhdr(int index) const;
  const Elf64_Sym* GetDynsym(int index) const;
  const Elf64_Versym* GetVersym(int index) const;
  // The definition with vd_ndx == index, or null.
  const Elf64_Verdef* GetVerdef(int index) const;
  const char* GetDynstr(Elf64_Word offset) const;
  const char* GetVerstr(Elf64_Word offset) const;
  const void* GetSymAddr(const Elf64_Sym* sym) const;
  void Reset();

  const Elf64_Ehdr* ehdr_;       // null: not present
  const Elf64_Sym* dynsym_;      // DT_SYMTAB
  const Elf64_Versym* versym_;   // DT_VERSYM
  const Elf64_Verdef* verdef_;   // DT_VERDEF
  const Elf64_Word* hash_;       // DT_HASH (SysV): nbucket, nchain, buckets, chains
  const char* dynstr_;           // DT_STRTAB
  size_t strsize_;               // DT_STRSZ
  size_t verdefnum_;             // DT_VERDEFNUM
  Elf64_Addr link_base_;         // p_vaddr of the first PT_LOAD; all ones while unset
};

}  // namespace debugging_internal
}  // namespace core

#endif  // CORE_DEBUGGING_INTERNAL_ELF_MEM_IMAGE_H_
