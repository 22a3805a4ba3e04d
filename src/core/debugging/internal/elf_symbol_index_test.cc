#include "core/debugging/internal/elf_symbol_index.h"

#include <elf.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "testing/test.h"

namespace core {
namespace debugging_internal {
namespace {

using base_internal::LowLevelAlloc;

struct TestSymbol {
  const char* name;
  uint64_t value;
  uint64_t size;
  unsigned char type;   // STT_*
  uint16_t section;     // SHN_UNDEF for undefined ones
};

// An ELF file with a null section, .symtab and .strtab. `missing_entries` more symbols than the
// file holds are claimed by the table's size.
std::vector<char> MakeElf(const std::vector<TestSymbol>& symbols, size_t missing_entries = 0,
                          uint64_t entry_size = sizeof(Elf64_Sym)) {
  std::string strtab(1, '\0');
  std::vector<Elf64_Sym> table(1);  // entry 0 is the null symbol
  for (const TestSymbol& s : symbols) {
    Elf64_Sym sym = {};
    sym.st_name = static_cast<uint32_t>(strtab.size());
    strtab += s.name;
    strtab.push_back('\0');
    sym.st_info = ELF64_ST_INFO(STB_GLOBAL, s.type);
    sym.st_shndx = s.section;
    sym.st_value = s.value;
    sym.st_size = s.size;
    table.push_back(sym);
  }
  const size_t shdrs_offset = sizeof(Elf64_Ehdr);
  const size_t strtab_offset = shdrs_offset + 3 * sizeof(Elf64_Shdr);
  const size_t symtab_offset = strtab_offset + strtab.size();
  std::vector<char> file(symtab_offset + table.size() * sizeof(Elf64_Sym));

  Elf64_Ehdr header = {};
  std::memcpy(header.e_ident, ELFMAG, SELFMAG);
  header.e_shoff = shdrs_offset;
  header.e_shentsize = sizeof(Elf64_Shdr);
  header.e_shnum = 3;
  std::memcpy(file.data(), &header, sizeof(header));
  Elf64_Shdr sections[3] = {};
  sections[1].sh_type = SHT_SYMTAB;
  sections[1].sh_offset = symtab_offset;
  sections[1].sh_size = (table.size() + missing_entries) * sizeof(Elf64_Sym);
  sections[1].sh_entsize = entry_size;
  sections[1].sh_link = 2;
  sections[2].sh_type = SHT_STRTAB;
  sections[2].sh_offset = strtab_offset;
  sections[2].sh_size = strtab.size();
  std::memcpy(file.data() + shdrs_offset, sections, sizeof(sections));
  std::memcpy(file.data() + strtab_offset, strtab.data(), strtab.size());
  std::memcpy(file.data() + symtab_offset, table.data(), table.size() * sizeof(Elf64_Sym));
  return file;
}

Elf64_Ehdr HeaderOf(const std::vector<char>& file) {
  Elf64_Ehdr header;
  std::memcpy(&header, file.data(), sizeof(header));
  return header;
}

// The name found for `address`, or "<none>".
std::string LookUp(const std::vector<char>& file, uint64_t address) {
  const ElfImage image = {file.data(), file.size()};
  ElfSymbolIndex* index =
      ElfSymbolIndex::Build(image, HeaderOf(file), SHT_SYMTAB, LowLevelAlloc::DefaultArena());
  REQUIRE(index != nullptr);
  uint64_t name_offset = 0;
  std::string name = "<none>";
  if (index->Lookup(address, &name_offset)) name = file.data() + name_offset;
  ElfSymbolIndex::Destroy(index);
  return name;
}

TEST_CASE("The symbol index picks the later covering symbol, never a zero-size one over a sized") {
  const uint64_t kTop = ~uint64_t{0} - 0x20;
  const std::vector<char> file = MakeElf({
      {"everything", 0x10, 0x100000, STT_FUNC, 1},  // covers all of the low addresses
      {"outer", 0x1000, 32, STT_FUNC, 1},
      {"inner", 0x1008, 8, STT_FUNC, 1},
      {"sized", 0x1020, 16, STT_FUNC, 1},
      {"zero_mark", 0x1024, 0, STT_FUNC, 1},
      {"lonely_mark", 0x200000, 0, STT_FUNC, 1},
      {"lonely_mark_later", 0x200000, 0, STT_OBJECT, 1},
      {"undefined", 0x3000, 16, STT_FUNC, SHN_UNDEF},
      {"thread_local", 0x3000, 16, STT_TLS, 1},
      {"at_zero", 0, 0x4000, STT_FUNC, 1},
      {"plain", 0x3000, 16, STT_OBJECT, 1},
      {"to_the_top", kTop, 0x100, STT_FUNC, 1},  // its end saturates
  });
  struct Case {
    uint64_t address;
    const char* name;
  };
  const Case cases[] = {
      {0x1001, "outer"},          // later than "everything"
      {0x1009, "inner"},          // all three cover it; the last wins
      {0x1010, "outer"},
      {0x1024, "sized"},          // the later zero-size symbol does not win
      {0x5000, "everything"},     // only the first, largest symbol reaches here
      {0x0f, "<none>"},
      {0x200000, "lonely_mark_later"},  // zero-size symbols cover their own address
      {0x200001, "<none>"},
      {0x3004, "plain"},          // the undefined and thread-local ones are left out
      {0x3010, "everything"},
      {kTop + 0x10, "to_the_top"},
      {~uint64_t{0} - 1, "to_the_top"},
  };
  for (const Case& c : cases) {
    CAPTURE(c.address);
    EXPECT_EQ(LookUp(file, c.address), c.name);
  }
}

TEST_CASE("The symbol index reads only what the file holds") {
  // The table claims more entries than the file has: the missing ones are not read.
  const std::vector<char> truncated = MakeElf({{"only", 0x1000, 16, STT_FUNC, 1}}, 4);
  EXPECT_EQ(LookUp(truncated, 0x1004), "only");

  const ElfImage image = {truncated.data(), truncated.size()};
  // No such table.
  EXPECT(ElfSymbolIndex::Build(image, HeaderOf(truncated), SHT_DYNSYM,
                               LowLevelAlloc::DefaultArena()) == nullptr);
  // Entries of another size.
  const std::vector<char> odd = MakeElf({{"only", 0x1000, 16, STT_FUNC, 1}}, 0, 16);
  const ElfImage odd_image = {odd.data(), odd.size()};
  EXPECT(ElfSymbolIndex::Build(odd_image, HeaderOf(odd), SHT_SYMTAB,
                               LowLevelAlloc::DefaultArena()) == nullptr);
  // Section headers past the end of the file.
  Elf64_Ehdr bad = HeaderOf(truncated);
  bad.e_shoff = truncated.size();
  EXPECT(ElfSymbolIndex::Build(image, bad, SHT_SYMTAB, LowLevelAlloc::DefaultArena()) == nullptr);

  char out[8];
  EXPECT_EQ(image.Read(truncated.size() - 3, out, sizeof(out)), 3u);
  EXPECT_EQ(image.Read(truncated.size(), out, sizeof(out)), 0u);
}

}  // namespace
}  // namespace debugging_internal
}  // namespace core
