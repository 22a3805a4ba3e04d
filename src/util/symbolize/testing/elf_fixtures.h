// Test support for the ELF reader: small ELF files built once per test process with g++ and
// binutils in a temporary directory (removed at exit), a symbol-collecting sink, the tools' runner
// and a minimal section-table lookup of the tests' own for byte patching.
#ifndef UTIL_SYMBOLIZE_TESTING_ELF_FIXTURES_H_
#define UTIL_SYMBOLIZE_TESTING_ELF_FIXTURES_H_

#include <cstdint>
#include <string>
#include <tuple>
#include <vector>

#include "testing/child_process.h"
#include "util/symbolize/elf_reader.h"

namespace util {
namespace elf_testing {

struct Fixtures {
  std::string dir;
  std::string exe;          // a C++ program (g++ -g -O0) calling C library functions via PLT
  std::string exe_zlib;     // the same, debug sections compressed (SHF_COMPRESSED)
  std::string exe_zgnu;     // the same, debug sections as ".zdebug_*"
  std::string object;       // the C++ source compiled, not linked (ET_REL)
  std::string twin32;       // an assembly program linked as 32-bit x86
  std::string twin64;       // the same source linked as x86-64, at the same addresses
  std::string twin32_zlib;  // twin32 with its debug sections compressed
};

// Builds the fixtures on first use.
const Fixtures& GetFixtures();

using testing::RunCommand;
std::string ReadFile(const std::string& path);
void WriteFile(const std::string& path, const std::string& bytes);

struct Symbol {
  std::string name;
  uint64_t value;
  uint64_t size;
  int binding;
  int type;
  int section;

  auto Key() const { return std::tie(name, value, size, binding, type, section); }
  bool operator<(const Symbol& o) const { return Key() < o.Key(); }
  bool operator==(const Symbol& o) const { return Key() == o.Key(); }
};

class CollectingSink : public ElfReader::SymbolSink {
 public:
  void AddSymbol(const char* name, uint64_t value, uint64_t size, int binding, int type,
                 int section_index) override {
    symbols.push_back({name, value, size, binding, type, section_index});
  }
  std::vector<Symbol> symbols;
};

// What VisitSymbols hands out for the file, in order (--elfreader_process_dynsyms as given).
std::vector<Symbol> VisitedSymbols(const std::string& path, bool process_dynsyms,
                                   uint64_t file_offset = 0);

// A section as the file's own table describes it (either class, little-endian), found by name.
struct Section {
  int index = -1;
  uint64_t header_offset = 0;  // of its section header in the file
  uint64_t offset = 0;
  uint64_t size = 0;
  uint64_t addr = 0;
  uint64_t entsize = 0;
  uint32_t type = 0;
};
Section FindSection(const std::string& elf, const std::string& name);

// Field offsets and sizes inside the ELF and section headers of a class, for patching.
struct HeaderLayout {
  int e_shoff, e_shnum, e_shstrndx, e_machine, e_type;
  int shdr_size;
  int sh_name, sh_flags, sh_offset, sh_size, sh_link, sh_addralign, sh_entsize;
  int word;  // bytes of an address-sized field
};
HeaderLayout LayoutOf(const std::string& elf);

// Little-endian patching of an n-byte field.
void Put(std::string* bytes, uint64_t offset, uint64_t value, int n);
uint64_t Get(const std::string& bytes, uint64_t offset, int n);

}  // namespace elf_testing
}  // namespace util

#endif  // UTIL_SYMBOLIZE_TESTING_ELF_FIXTURES_H_
