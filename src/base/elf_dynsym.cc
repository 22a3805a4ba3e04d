/*
 * Finds a symbol by walking an ELF image already mapped in memory, from its header to the program
 * headers, the dynamic section and then a hash table. lookup_dynsym gathers the table addresses
 * into a Tables, hands them to FindSysv or FindGnu, and turns the returned index into an address.
 * Both searches confirm a candidate through Matches and use index 0 for "absent", which works
 * because entry 0 of a symbol table is reserved.
 */
#include "base/elf_dynsym.h"

#include <elf.h>
#include <link.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>

namespace {

constexpr ElfW(Half) kHiddenVersionBit = 0x8000;
constexpr unsigned kGnuHashWordBits = sizeof(ElfW(Addr)) * 8;

// The hash that DT_HASH tables are built with. It stays within 28 bits because the top four are
// folded back in and cleared at each step. For "ab", 0x61 becomes 0x610 + 0x62 = 0x672.
uint32_t SysvHash(const char* name) {
  uint32_t h = 0;
  for (auto* p = reinterpret_cast<const unsigned char*>(name); *p != 0; ++p) {
    h = (h << 4) + *p;
    const uint32_t high = h & 0xf0000000u;
    if (high != 0) h ^= high >> 24;
    h &= ~high;
  }
  return h;
}

uint32_t GnuHash(const char* name) {
  uint32_t h = 5381;
  for (auto* p = reinterpret_cast<const unsigned char*>(name); *p != 0; ++p) h = h * 33 + *p;
  return h;
}

struct Tables {
  const uint32_t* sysv_hash = nullptr;
  const uint32_t* gnu_hash = nullptr;
  const char* strtab = nullptr;
  const ElfW(Sym) * symtab = nullptr;
  const ElfW(Half) * versym = nullptr;
};

bool Matches(const Tables& t, uint32_t index, const char* name) {
  const ElfW(Sym)& sym = t.symtab[index];
  // An undefined entry is a reference to another object's symbol and has no address here.
  if (sym.st_shndx == SHN_UNDEF) return false;
  if (t.versym != nullptr && (t.versym[index] & kHiddenVersionBit) != 0) return false;
  return strcmp(t.strtab + sym.st_name, name) == 0;
}

// The symbol's index, or 0 (the null symbol) when absent.
uint32_t FindSysv(const Tables& t, const char* name) {
  const uint32_t nbucket = t.sysv_hash[0];
  if (nbucket == 0) return 0;
  const uint32_t* bucket = t.sysv_hash + 2;
  // The chain array runs parallel to the symbol table, so one index serves both; index 0 ends a
  // list.
  const uint32_t* chain = bucket + nbucket;
  for (uint32_t i = bucket[SysvHash(name) % nbucket]; i != 0; i = chain[i]) {
    if (Matches(t, i, name)) return i;
  }
  return 0;
}

uint32_t FindGnu(const Tables& t, const char* name) {
  const uint32_t nbuckets = t.gnu_hash[0];
  const uint32_t symoffset = t.gnu_hash[1];
  const uint32_t bloom_size = t.gnu_hash[2];
  const uint32_t bloom_shift = t.gnu_hash[3];
  if (nbuckets == 0 || bloom_size == 0) return 0;
  const auto* bloom = reinterpret_cast<const ElfW(Addr)*>(t.gnu_hash + 4);
  const auto* buckets = reinterpret_cast<const uint32_t*>(bloom + bloom_size);
  const uint32_t* chain = buckets + nbuckets;
  const uint32_t h = GnuHash(name);
  // Two bits of one Bloom filter word are tested; a clear one proves the name absent without
  // touching the chains. With 64-bit words, hash 177670 selects word 2776 % bloom_size and bit 6.
  const ElfW(Addr) word = bloom[(h / kGnuHashWordBits) % bloom_size];
  const ElfW(Addr) mask = (ElfW(Addr){1} << (h % kGnuHashWordBits)) |
                          (ElfW(Addr){1} << ((h >> bloom_shift) % kGnuHashWordBits));
  if ((word & mask) != mask) return 0;
  uint32_t i = buckets[h % nbuckets];
  // Symbols below symoffset are not hashed, and an empty bucket holds 0.
  if (i < symoffset) return 0;
  for (;; ++i) {
    const uint32_t chain_hash = chain[i - symoffset];
    // The lowest bit of a chain entry marks the end of its bucket, so both hashes are compared
    // with that bit forced to 1.
    if ((chain_hash | 1) == (h | 1) && Matches(t, i, name)) return i;
    if ((chain_hash & 1) != 0) return 0;
  }
}

}  // namespace

void* lookup_dynsym(const ElfW(Ehdr) * ehdr, const char* name, bool relocated_only) {
  if (memcmp(ehdr->e_ident, ELFMAG, SELFMAG) != 0 || ehdr->e_ident[EI_CLASS] != ELFCLASS64) {
    return nullptr;
  }
  const auto* phdrs =
      reinterpret_cast<const ElfW(Phdr)*>(reinterpret_cast<const char*>(ehdr) + ehdr->e_phoff);
  const ElfW(Phdr)* first_load = nullptr;
  const ElfW(Phdr)* dynamic = nullptr;
  for (int i = 0; i < ehdr->e_phnum; ++i) {
    if (phdrs[i].p_type == PT_LOAD && first_load == nullptr) first_load = &phdrs[i];
    if (phdrs[i].p_type == PT_DYNAMIC) dynamic = &phdrs[i];
  }
  if (first_load == nullptr || dynamic == nullptr) return nullptr;
  const auto page = static_cast<ElfW(Addr)>(getpagesize());
  // What to add to a p_vaddr to get a run-time address: 0 for an image linked at 0x400000 and
  // loaded there, the load address for one linked at 0.
  const ElfW(Addr) bias = reinterpret_cast<ElfW(Addr)>(ehdr) - (first_load->p_vaddr & ~(page - 1));

  // The dynamic linker rewrites the address entries of an object's dynamic section to run-time
  // addresses when it relocates the object; before that (and in the kernel's vDSO, whose dynamic
  // section is read-only) they are offsets from the load bias, which lie below the image.
  Tables t;
  bool last_relocated = true;
  auto address = [&](ElfW(Addr) value) {
    last_relocated = bias == 0 || value >= bias;
    return last_relocated ? value : value + bias;
  };
  for (auto* d = reinterpret_cast<const ElfW(Dyn)*>(bias + dynamic->p_vaddr); d->d_tag != DT_NULL;
       ++d) {
    switch (d->d_tag) {
      case DT_HASH:
        t.sysv_hash = reinterpret_cast<const uint32_t*>(address(d->d_un.d_ptr));
        break;
      case DT_GNU_HASH:
        t.gnu_hash = reinterpret_cast<const uint32_t*>(address(d->d_un.d_ptr));
        break;
      case DT_STRTAB:
        t.strtab = reinterpret_cast<const char*>(address(d->d_un.d_ptr));
        break;
      case DT_SYMTAB:
        t.symtab = reinterpret_cast<const ElfW(Sym)*>(address(d->d_un.d_ptr));
        break;
      case DT_VERSYM:
        t.versym = reinterpret_cast<const ElfW(Half)*>(address(d->d_un.d_ptr));
        break;
      default:
        break;
    }
  }
  if (relocated_only && !last_relocated) return nullptr;
  if ((t.sysv_hash == nullptr && t.gnu_hash == nullptr) || t.strtab == nullptr ||
      t.symtab == nullptr) {
    return nullptr;
  }
  const uint32_t index = t.sysv_hash != nullptr ? FindSysv(t, name) : FindGnu(t, name);
  if (index == 0) return nullptr;
  const ElfW(Sym)& sym = t.symtab[index];
  void* value = reinterpret_cast<void*>(bias + sym.st_value);
  // The symbol's address is that of a resolver here, which has to run to yield the function's
  // address.
  if (ELF64_ST_TYPE(sym.st_info) == STT_GNU_IFUNC) {
    using Resolver = void* (*)();
    value = reinterpret_cast<Resolver>(value)();
  }
  return value;
}
