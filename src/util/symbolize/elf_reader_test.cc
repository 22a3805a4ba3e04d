/*
 * Checks the ELF reader by putting the same questions to it and to an independent source: nm and
 * objdump, an uncompressed or 64-bit twin of the file, or the raw bytes. For damaged input, a test
 * reads a fixture into a string, overwrites fields at offsets worked out from the file's own
 * headers, writes the result into the fixture directory and opens that copy. Log capture starts
 * before the reader is built, because opening and parsing log too, and the records are then
 * compared as whole text. Pointers the reader hands out are used while it lives, except in the
 * test of leak_mmap, which checks that string table names last longer.
 */
#include "util/symbolize/elf_reader.h"

#include <elf.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "testing/log_records.h"
#include "testing/test.h"
#include "testing/test_jvm.h"
#include "util/symbolize/testing/elf_fixtures.h"

namespace util {
namespace elf_testing {
namespace {

using Triple = std::tuple<std::string, uint64_t, uint64_t>;  // name, value, size

// Messages from both sources are captured together, so an expected list has to hold the records of
// either one, in the order they are logged.
const std::vector<std::string> kReaderFiles = {"elf_reader.cc", "elf_section_reader.cc"};

// nm's portable output: "name type [value [size]]", value and size in hex, empty when absent.
std::vector<Triple> ParseNm(const std::string& output) {
  // Fields a line lacks stay empty, because a failed extraction leaves the string as it was. "main
  // T 401000 1a" gives ("main", 0x401000, 26), and an undefined "puts U" gives ("puts", 0, 0),
  // which is how such a symbol is stored in the file.
  std::vector<Triple> out;
  std::istringstream lines(output);
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    std::string name, type, value, size;
    fields >> name >> type >> value >> size;
    out.emplace_back(name, value.empty() ? 0 : std::stoull(value, nullptr, 16),
                     size.empty() ? 0 : std::stoull(size, nullptr, 16));
  }
  // Sorting removes the tool's order from the comparison, while the vector keeps duplicates, so a
  // symbol visited twice does not pass for one listed once.
  std::sort(out.begin(), out.end());
  return out;
}

// objdump's labels of the PLT entries: "name@plt" and address.
std::map<std::string, uint64_t> ParsePltLabels(const std::string& output) {
  std::map<std::string, uint64_t> out;
  std::istringstream lines(output);
  std::string line;
  while (std::getline(lines, line)) {
    // A label line looks like "0000000000401020 <puts@plt>:". Instruction lines may also hold "
    // <", but they do not end in ">:", and that ending tells the two apart.
    const size_t open = line.find(" <");
    if (open == std::string::npos || line.size() < 3 || line.compare(line.size() - 2, 2, ">:")) {
      continue;
    }
    // The 4 characters taken off are " <" in front and ">:" behind. In the example above, open is
    // 16 and the line has 28 characters, so the label is the 8 characters from position 18,
    // "puts@plt".
    const std::string label = line.substr(open + 2, line.size() - open - 4);
    // The header entry's label, such as "puts@plt-0x10", does not end in "@plt" and is dropped.
    // The length test keeps the subtraction from wrapping around and demands a name before the
    // suffix.
    if (label.size() > 4 && label.compare(label.size() - 4, 4, "@plt") == 0) {
      out[label] = std::stoull(line.substr(0, open), nullptr, 16);
    }
  }
  return out;
}

// One record a line, so that a failed comparison shows both sides.
std::string Lines(const std::vector<std::string>& lines) {
  // An empty list gives an empty string, so "nothing expected" equals "nothing logged".
  std::string out;
  for (const std::string& line : lines) out += line + "\n";
  return out;
}

// Brings visited symbols into the form ParseNm returns, sorted the same way, so that the two
// vectors can be compared directly. Binding, type and section are not part of that comparison.
std::vector<Triple> Triples(const std::vector<Symbol>& symbols) {
  std::vector<Triple> out;
  for (const Symbol& s : symbols) {
    // nm leaves out file and section symbols unless asked for debugging symbols.
    if (s.type == STT_FILE || s.type == STT_SECTION) continue;
    out.emplace_back(s.name, s.value, s.size);
  }
  std::sort(out.begin(), out.end());
  return out;
}

std::string SelfPath() {
  char buf[PATH_MAX];
  // readlink does not terminate the buffer, so the string is built from the returned length.
  const ssize_t n = readlink("/proc/self/exe", buf, sizeof(buf));
  REQUIRE_GT(n, 0);
  return std::string(buf, static_cast<size_t>(n));
}

TEST_CASE("VisitSymbols agrees with nm, nm -D and objdump's PLT labels (runs the tools)") {
  const Fixtures& f = GetFixtures();
  for (const std::string& path :
       {f.exe, f.object, SelfPath(), std::string(testing::TestJvmLibraryPath())}) {
    CAPTURE(path);
    const std::string bytes = ReadFile(path);
    // Relocatable files take a shorter path below, since the reader visits neither dynamic nor PLT
    // symbols for them.
    const bool relocatable = Get(bytes, LayoutOf(bytes).e_type, 2) == ET_REL;

    const std::vector<Symbol> symtab = VisitedSymbols(path, false);
    EXPECT(Triples(symtab) == ParseNm(RunCommand("nm -P -S '" + path + "'")));

    // The visit with dynamic symbols has to begin with exactly the symbols of the visit without
    // them. The size check comes first because std::equal reads symtab.size() elements from `all`
    // without knowing where it ends.
    const std::vector<Symbol> all = VisitedSymbols(path, true);
    REQUIRE_GE(all.size(), symtab.size());
    REQUIRE(std::equal(symtab.begin(), symtab.end(), all.begin()));
    std::vector<Symbol> dynamic, plt;
    const Section plt_section = FindSection(bytes, ".plt");
    // Whatever follows the .symtab part is dynamic. PLT symbols come interleaved with the .dynsym
    // ones, so they are separated by their suffix and not by position.
    for (size_t i = symtab.size(); i < all.size(); ++i) {
      const Symbol& s = all[i];
      const bool is_plt = s.name.size() > 4 && s.name.compare(s.name.size() - 4, 4, "@plt") == 0;
      (is_plt ? plt : dynamic).push_back(s);
    }
    if (relocatable) {
      EXPECT(dynamic.empty());
      EXPECT(plt.empty());
      continue;
    }
    EXPECT(Triples(dynamic) ==
           ParseNm(RunCommand("nm -D -P -S --without-symbol-versions '" + path + "'")));

    const std::map<std::string, uint64_t> labels =
        ParsePltLabels(RunCommand("objdump -d -j .plt '" + path + "'"));
    // Without this guard, objdump output that yields no labels could match a reader that visits no
    // PLT symbols, and the comparison would show nothing.
    REQUIRE_FALSE(labels.empty());
    std::map<std::string, uint64_t> visited;
    for (const Symbol& s : plt) {
      // The expected size is that of one x86-64 PLT entry, and the section is .plt itself, not the
      // section index stored with the dynamic symbol.
      EXPECT_EQ(s.size, 16u);
      EXPECT_EQ(s.section, plt_section.index);
      visited[s.name] = s.value;
    }
    EXPECT(visited == labels);

    // Entry k of .rela.plt is the PLT entry after the 16-byte header, 16 bytes each.
    const Section rela = FindSection(bytes, ".rela.plt");
    const Section dynsym = FindSection(bytes, ".dynsym");
    const Section dynstr = FindSection(bytes, ".dynstr");
    // Works out each PLT address a second time from the raw bytes, without objdump: relocation to
    // symbol index, symbol to name, and position in the table to address.
    for (uint64_t k = 0; k < rela.size / sizeof(Elf64_Rela); ++k) {
      // r_info follows the 8-byte r_offset, hence the 8 added to the entry's start. The symbol
      // index is in its upper half.
      const uint64_t info = Get(bytes, rela.offset + k * sizeof(Elf64_Rela) + 8, 8);
      // st_name is the first field of a symbol, so the symbol's start is also the address of its
      // name offset. Symbol 3 is read at 3 * 24 = 72 bytes into .dynsym.
      const uint64_t name_offset =
          Get(bytes, dynsym.offset + ELF64_R_SYM(info) * sizeof(Elf64_Sym), 4);
      const std::string name = bytes.c_str() + dynstr.offset + name_offset;
      CAPTURE(name);
      // Entry 0 belongs at addr + 16 and entry 2 at addr + 48. A name that was not visited is
      // inserted here with value 0, so it fails the comparison instead of being passed over.
      EXPECT_EQ(visited[name + "@plt"], plt_section.addr + 16 + 16 * k);
    }
  }
}

TEST_CASE("Compressed debug sections read as the uncompressed build's bytes, by either name") {
  const Fixtures& f = GetFixtures();
  struct Case {
    std::string plain;
    std::string compressed;
    std::string request_prefix;  // ".debug_" or ".zdebug_"
  };
  // The ".zdebug_" build is asked twice: once by the plain name, which has to be led to the
  // compressed section, and once by the section's own name.
  const Case cases[] = {
      {f.exe, f.exe_zlib, ".debug_"},
      {f.exe, f.exe_zgnu, ".debug_"},
      {f.exe, f.exe_zgnu, ".zdebug_"},
      {f.twin32, f.twin32_zlib, ".debug_"},
  };
  for (const Case& c : cases) {
    // Both readers stay alive across the inner loop because the bytes compared there belong to
    // them.
    ElfReader plain(c.plain, 0, false);
    ElfReader compressed(c.compressed, 0, false);
    for (const char* suffix : {"line", "info", "abbrev", "str"}) {
      CAPTURE(c.compressed);
      CAPTURE(c.request_prefix + suffix);
      uint64_t plain_size = 0;
      const char* plain_bytes = plain.GetSectionByName(std::string(".debug_") + suffix,
                                                       &plain_size);
      REQUIRE(plain_bytes != nullptr);
      uint64_t size = 0;
      const char* bytes = compressed.GetSectionByName(c.request_prefix + suffix, &size);
      REQUIRE(bytes != nullptr);
      // Has to stop the test on a mismatch, because memcmp below reads `size` bytes from both
      // buffers.
      REQUIRE_EQ(size, plain_size);
      EXPECT(memcmp(bytes, plain_bytes, size) == 0);
    }
  }

  // A request in the ".zdebug_" form finds only a section named so.
  ElfReader plain(f.exe, 0, false);
  // An arbitrary start value that shows `size` is left untouched when no section matches, as
  // opposed to being set to 0.
  uint64_t size = 12345;
  EXPECT(plain.GetSectionByName(".zdebug_line", &size) == nullptr);
  EXPECT_EQ(size, 12345u);
  EXPECT(ElfReader::SectionNamesMatch(".debug_info", ".zdebug_info"));
  EXPECT_FALSE(ElfReader::SectionNamesMatch(".zdebug_info", ".debug_info"));
  // A matching beginning is not enough: what follows the prefix has to be equal to its end.
  EXPECT_FALSE(ElfReader::SectionNamesMatch(".debug_info", ".zdebug_infox"));
}

TEST_CASE("A 32-bit image reads like its 64-bit twin") {
  const Fixtures& f = GetFixtures();
  ElfReader r32(f.twin32, 0, false);
  ElfReader r64(f.twin64, 0, false);
  EXPECT(r32.IsElf32File());
  EXPECT_FALSE(r32.IsElf64File());
  EXPECT(r64.IsElf64File());
  EXPECT_FALSE(r64.IsElf32File());
  EXPECT_EQ(r32.FileType(), ET_EXEC);
  EXPECT_EQ(r64.FileType(), ET_EXEC);
  // The twins are compared section for section and symbol for symbol, so a change to one fixture
  // has to be made to the other as well.
  EXPECT_EQ(r32.GetNumSections(), r64.GetNumSections());
  uint64_t size32 = 0, size64 = 0;
  const char* data32 = r32.GetSectionByName(".data", &size32);
  const char* data64 = r64.GetSectionByName(".data", &size64);
  REQUIRE(data32 != nullptr);
  REQUIRE(data64 != nullptr);
  REQUIRE_EQ(size32, 8u);
  REQUIRE_EQ(size64, 8u);
  EXPECT(memcmp(data32, data64, 8) == 0);

  const std::vector<Symbol> s32 = VisitedSymbols(f.twin32, true);
  const std::vector<Symbol> s64 = VisitedSymbols(f.twin64, true);
  EXPECT(s32 == s64);
  // nm without -D lists .symtab alone, so this also shows that the visit with dynamic symbols adds
  // none for this file.
  EXPECT(Triples(s32) == ParseNm(RunCommand("nm -P -S '" + f.twin32 + "'")));
}

// The value a symbol of `name` was visited with, or -1.
int64_t ValueOf(const std::vector<Symbol>& symbols, const std::string& name) {
  // The first symbol of the name decides. The -1 lets a test assert that a symbol was left out, as
  // for "desc_bad" below.
  for (const Symbol& s : symbols) {
    if (s.name == name) return static_cast<int64_t>(s.value);
  }
  return -1;
}

TEST_CASE("Function values: the ARM Thumb bit and PowerPC64 function descriptors") {
  const Fixtures& f = GetFixtures();
  const std::string patched = f.dir + "/machine_patched";

  // ARM: bit 0 of a function's value is cleared; the filter sees the stored value.
  std::string bytes = ReadFile(f.twin32);
  HeaderLayout l = LayoutOf(bytes);
  // Only the machine field changes; code and symbols stay as they were. The reader therefore has
  // to choose its treatment of function values by e_machine alone.
  Put(&bytes, l.e_machine, EM_ARM, 2);
  WriteFile(patched, bytes);
  {
    std::vector<uint64_t> filtered;
    CollectingSink sink;
    // Records the value at the moment of filtering, before any adjustment, and returns true so
    // that the symbol still reaches the sink.
    sink.filter_ = [&](const char* name, uint64_t value, uint64_t, int, int, int) {
      if (strcmp(name, "odd_func") == 0) filtered.push_back(value);
      return true;
    };
    ElfReader reader(patched, 0, false);
    reader.VisitSymbols(&sink);
    // The stored 0x401003 has bit 0 set and arrives as 0x401002, while the filter has seen
    // 0x401003.
    EXPECT_EQ(ValueOf(sink.symbols, "odd_func"), 0x401002);
    EXPECT(filtered == std::vector<uint64_t>{0x401003});
    EXPECT_EQ(ValueOf(sink.symbols, "counter"), 0x402000);
  }
  // The counter-check: the same file without the machine patch keeps its odd value.
  EXPECT_EQ(ValueOf(VisitedSymbols(f.twin32, true), "odd_func"), 0x401003);

  // PowerPC64: a function symbol inside .opd is its descriptor's entry address; one that is not
  // on an entry boundary is skipped with an error.
  bytes = ReadFile(f.twin64);
  // The offsets have to be worked out again, since the header fields of a 64-bit file lie
  // elsewhere than those of the 32-bit file used above.
  l = LayoutOf(bytes);
  const Section opd = FindSection(bytes, ".opd");
  REQUIRE_GE(opd.index, 0);
  Put(&bytes, l.e_machine, EM_PPC64, 2);
  // A function descriptor here is three 8-byte words, 24 bytes, and the reader takes its entry
  // boundaries from this field.
  Put(&bytes, opd.header_offset + l.sh_entsize, 24, 8);
  WriteFile(patched, bytes);
  testing::LogRecords records(kReaderFiles);
  const std::vector<Symbol> symbols = VisitedSymbols(patched, true);
  // 0x3333 is the address stored inside the descriptor, not the symbol's own value. "odd_func"
  // lies outside .opd and keeps its value, odd bit included, because the ARM rule does not apply
  // to this machine.
  EXPECT_EQ(ValueOf(symbols, "desc_ok"), 0x3333);
  EXPECT_EQ(ValueOf(symbols, "desc_bad"), -1);
  EXPECT_EQ(ValueOf(symbols, "odd_func"), 0x401003);
  EXPECT_EQ(ValueOf(symbols, "counter"), 0x402000);
  // The order follows the visit: .symtab first, where the misaligned descriptor is met, then the
  // search for .dynsym, which this file lacks. 4206652 is 0x40303c in decimal.
  EXPECT_EQ(Lines(records.Take()),
            "E mis-aligned symbol: value 4206652 in .opd with entry size 24 of " + patched +
                "\nI Unable to find DYNSYM section in " + patched + "\n");
}

// A patched copy of a fixture, the query that shows the fault and the exact records it logs.
struct PatchCase {
  const char* what;
  std::string source;
  // Patches the bytes; returns the expected records, given the patched file's path.
  std::function<std::vector<std::string>(std::string* bytes, const std::string& path)> patch;
  // Picks the call that reaches the fault: header faults already show in the section count, symbol
  // and relocation faults need a visit, and compression faults need a request for .debug_line.
  enum Query { kNumSections, kVisit, kDebugLine } query;
  bool leak_mmap = false;
  // Raises the verbose level for a case whose message is not logged by default. Cases that need
  // neither this nor leak_mmap end after `query`.
  const char* vmodule = "";
};

TEST_CASE("Byte-patched files give their exact messages and empty answers") {
  const Fixtures& f = GetFixtures();
  // These offsets describe f.exe and hold only for cases that start from it. Cases built on the
  // compressed fixtures find their sections anew in their own bytes and share just the field
  // offsets in `l`, which are the same for every 64-bit file.
  const std::string exe_bytes = ReadFile(f.exe);
  const HeaderLayout l = LayoutOf(exe_bytes);
  const uint64_t shoff = Get(exe_bytes, l.e_shoff, 8);
  const uint64_t shnum = Get(exe_bytes, l.e_shnum, 2);
  const uint64_t shstrndx = Get(exe_bytes, l.e_shstrndx, 2);
  const Section symtab = FindSection(exe_bytes, ".symtab");
  const Section strtab = FindSection(exe_bytes, ".strtab");
  const Section dynsym = FindSection(exe_bytes, ".dynsym");
  const Section dynstr = FindSection(exe_bytes, ".dynstr");
  const Section rela_plt = FindSection(exe_bytes, ".rela.plt");
  const Section data = FindSection(exe_bytes, ".data");
  const Section rela_dyn = FindSection(exe_bytes, ".rela.dyn");
  const Section shstrtab = FindSection(exe_bytes, ".shstrtab");
  // Section header 0 begins at the table's start, so a field's offset within a header is all that
  // has to be added.
  auto section0 = [&](int field) { return shoff + field; };
  // A rejected section gives three records, from the particular to the general: the section, the
  // header table, the file.
  auto parse_failure = [](const std::string& first, const std::string& path) {
    return std::vector<std::string>{first, "E Corrupt / invalid section headers in " + path,
                                    "E Failed to parse headers for " + path};
  };
  const std::string dynsym_count = std::to_string(dynsym.size / sizeof(Elf64_Sym));

  const PatchCase cases[] = {
      {"e_shnum 0, the count in section header 0", f.exe,
       [&](std::string* b, const std::string&) {
         // A zero count sends the reader to sh_size of section header 0. No record is expected,
         // and .debug_line has to be found as in the unpatched file.
         Put(b, l.e_shnum, 0, 2);
         Put(b, section0(l.sh_size), shnum, 8);
         return std::vector<std::string>{};
       },
       PatchCase::kDebugLine},
      {"e_shnum 0 and e_shstrndx 0xffff, both in section header 0", f.exe,
       [&](std::string* b, const std::string&) {
         // Both escapes at once: the count comes from sh_size and the index of the name table from
         // sh_link of section header 0.
         Put(b, l.e_shnum, 0, 2);
         Put(b, l.e_shstrndx, SHN_XINDEX, 2);
         Put(b, section0(l.sh_size), shnum, 8);
         Put(b, section0(l.sh_link), shstrndx, 4);
         return std::vector<std::string>{};
       },
       PatchCase::kDebugLine},
      {"e_shstrndx 0xffff with a count in the ELF header: no names", f.exe,
       [&](std::string* b, const std::string&) {
         // e_shnum keeps its real count here, and the expected records show that sh_link of header
         // 0 is then not followed. The headers still parse, but string tables have no names, so
         // .symtab and then .dynsym each lose theirs with two errors.
         Put(b, l.e_shstrndx, SHN_XINDEX, 2);
         Put(b, section0(l.sh_link), shstrndx, 4);
         const std::string s = std::to_string(strtab.index), d = std::to_string(dynstr.index);
         return std::vector<std::string>{"E No name for STRTAB section " + s,
                                         "E Unable to get string section " + s,
                                         "E No name for STRTAB section " + d,
                                         "E Unable to get string section " + d};
       },
       PatchCase::kVisit},
      {"section count 1", f.exe,
       [&](std::string* b, const std::string& path) {
         // Leaves section header 0 alone in the table, with e_shstrndx pointing past its end.
         Put(b, l.e_shnum, 1, 2);
         return std::vector<std::string>{"E Corrupt / invalid section headers in " + path,
                                         "E Failed to parse headers for " + path};
       },
       PatchCase::kNumSections},
      {"section count 131072", f.exe,
       [&](std::string* b, const std::string& path) {
         // 131072 does not fit the 16-bit e_shnum, so it has to be given through section header 0.
         Put(b, l.e_shnum, 0, 2);
         Put(b, section0(l.sh_size), 131072, 8);
         return std::vector<std::string>{"E Corrupt / invalid section headers in " + path,
                                         "E Failed to parse headers for " + path};
       },
       PatchCase::kNumSections},
      {"sh_addralign 3", f.exe,
       [&](std::string* b, const std::string& path) {
         // A section's header starts at shoff + index * shdr_size. With 64-byte headers,
         // sh_addralign of section 5 is at shoff + 320 + 48. The value 3 is not a power of two, so
         // it is no valid alignment.
         Put(b, shoff + data.index * l.shdr_size + l.sh_addralign, 3, 8);
         return parse_failure(
             "I Rejected " + path + " section [" + std::to_string(data.index) + "]", path);
       },
       PatchCase::kNumSections},
      {"sh_name 0", f.exe,
       [&](std::string* b, const std::string& path) {
         Put(b, shoff + data.index * l.shdr_size + l.sh_name, 0, 4);
         return parse_failure(
             "I Rejected " + path + " section [" + std::to_string(data.index) + "]", path);
       },
       PatchCase::kNumSections},
      {"misaligned .symtab", f.exe,
       [&](std::string* b, const std::string& path) {
         // Moved by 2 bytes, the table no longer lies on the 8-byte boundary its fields need. The
         // whole file is rejected while the headers are parsed, before any symbol is read.
         Put(b, symtab.header_offset + l.sh_offset, symtab.offset + 2, 8);
         return parse_failure(
             "I Rejected " + path + " section [" + std::to_string(symtab.index) + "]", path);
       },
       PatchCase::kNumSections},
      {"e_type 4", f.exe,
       [&](std::string* b, const std::string& path) {
         Put(b, l.e_type, ET_CORE, 2);
         return std::vector<std::string>{
             "E Not an executable, shared object or relocatable object file: " + path,
             "E Failed to parse headers for " + path};
       },
       PatchCase::kNumSections},
      {"no section header table", f.exe,
       [&](std::string* b, const std::string& path) {
         Put(b, l.e_shoff, 0, 8);
         return std::vector<std::string>{"E No section header: " + path,
                                         "E Failed to parse headers for " + path};
       },
       PatchCase::kNumSections},
      {"a relocation naming a symbol beyond .dynsym", f.exe,
       [&](std::string* b, const std::string&) {
         // Overwrites r_info of the second relocation: one whole entry is skipped, then the 8
         // bytes of r_offset. Just this entry is bad, so exactly one record is expected.
         Put(b, rela_plt.offset + sizeof(Elf64_Rela) + 8, ELF64_R_INFO(4095, R_X86_64_JUMP_SLOT),
             8);
         return std::vector<std::string>{"E Relocation table references symbol with index 4095"
                                         " but only " + dynsym_count +
                                         " dynamic symbols exist."};
       },
       PatchCase::kVisit},
      {".dynsym with sh_entsize 0", f.exe,
       [&](std::string* b, const std::string&) {
         // The same zero is reported twice, with different messages. The 24 expected is the size
         // of a 64-bit symbol.
         Put(b, dynsym.header_offset + l.sh_entsize, 0, 8);
         return std::vector<std::string>{"E .dynsym exists but has entsize=0.",
                                         "E Unexpected sh_entsize: 0 expected: 24"};
       },
       PatchCase::kVisit},
      {"no .rela.plt contents", f.exe,
       [&](std::string* b, const std::string&) {
         // The section keeps its header and its name, so this shows that an empty table is treated
         // like a missing one.
         Put(b, rela_plt.header_offset + l.sh_size, 0, 8);
         return std::vector<std::string>{
             "E Could not find either .rel.plt or .rela.plt sections."};
       },
       PatchCase::kVisit},
      {"both .rel.plt and .rela.plt", f.exe,
       [&](std::string* b, const std::string&) {
         const uint64_t name = Get(*b, rela_dyn.header_offset + l.sh_name, 4);
         // ".rela.dyn" has 9 characters, and so has ".rel.plt" with its terminator, so the string
         // table keeps its length and the names behind it stay where they are.
         b->replace(shstrtab.offset + name, 9, std::string(".rel.plt") + '\0');
         // Leaves room for exactly one entry of the shorter form. r_info is at byte 8 in both
         // forms, so the old bytes still read as a relocation.
         Put(b, rela_dyn.header_offset + l.sh_size, sizeof(Elf64_Rel), 8);
         return std::vector<std::string>{
             "W Both .rel.plt and .rela.plt sections exist, using .rel.plt by default."};
       },
       PatchCase::kVisit},
      {"empty .dynsym", f.exe,
       [&](std::string* b, const std::string&) {
         Put(b, dynsym.header_offset + l.sh_size, 0, 8);
         return std::vector<std::string>{
             "W Could not find section .dynsym in file containing relocation and PLT info."};
       },
       PatchCase::kVisit},
      {".symtab without a string table", f.exe,
       [&](std::string* b, const std::string&) {
         Put(b, symtab.header_offset + l.sh_link, 0, 4);
         return std::vector<std::string>{"E Unexpected sh_link: 0"};
       },
       PatchCase::kVisit},
      {".symtab size not a multiple of a symbol", f.exe,
       [&](std::string* b, const std::string&) {
         // One byte less leaves a broken last symbol: a table of 10 symbols would have 239 bytes,
         // which is 9 * 24 + 23.
         Put(b, symtab.header_offset + l.sh_size, symtab.size - 1, 8);
         return std::vector<std::string>{"E Unexpected sh_size " +
                                         std::to_string(symtab.size - 1) +
                                         " not divisible by: 24"};
       },
       PatchCase::kVisit},
      {"no .symtab", f.exe,
       [&](std::string* b, const std::string& path) {
         // sh_type follows the 4-byte sh_name. The section keeps its name, so this shows that the
         // symbol table is found by type. The message is at verbose level 1, hence the vmodule
         // setting.
         Put(b, symtab.header_offset + 4, SHT_PROGBITS, 4);
         return std::vector<std::string>{"V1 Unable to find SYMTAB secon in " + path};
       },
       PatchCase::kVisit, false, "elf_reader=1"},
      {".zdebug_ section shorter than its header", f.exe_zgnu,
       [&](std::string* b, const std::string&) {
         // The header in this form is "ZLIB" and an 8-byte size, 12 bytes in all, so 5 bytes
         // cannot hold it.
         Put(b, FindSection(*b, ".zdebug_line").header_offset + l.sh_size, 5, 8);
         return std::vector<std::string>{"E section size unexpectedly small: 5",
                                         "E Unable to decompress section .zdebug_line"};
       },
       PatchCase::kDebugLine},
      {"SHF_COMPRESSED section shorter than its header", f.exe_zlib,
       [&](std::string* b, const std::string&) {
         Put(b, FindSection(*b, ".debug_line").header_offset + l.sh_size, 10, 8);
         return std::vector<std::string>{
             "E Unexpected section size: 10 < sizeof(ElfW(Chdr)) == 24",
             "E Unable to decompress section .debug_line"};
       },
       PatchCase::kDebugLine},
      {"compressed .strtab under leak_mmap", f.exe,
       [&](std::string* b, const std::string&) {
         // Adds the flag and keeps the others. The contents stay uncompressed, so the refusal has
         // to come from the flag alone, before any attempt to decompress.
         const uint64_t flags = strtab.header_offset + l.sh_flags;
         Put(b, flags, Get(*b, flags, 8) | SHF_COMPRESSED, 8);
         return std::vector<std::string>{
             "E Can't handle compressed STRTAB with leak_mmap==true: .strtab"};
       },
       PatchCase::kVisit, /*leak_mmap=*/true},
      {"ch_type 2", f.exe_zlib,
       [&](std::string* b, const std::string&) {
         // ch_type is the first word of the compression header, and 2 is not the value for zlib.
         Put(b, FindSection(*b, ".debug_line").offset, 2, 4);
         return std::vector<std::string>{"E Unexpected chdr.ch_type: 2",
                                         "E Unable to decompress section .debug_line"};
       },
       PatchCase::kDebugLine},
      {"ch_size one more than the stream holds", f.exe_zlib,
       [&](std::string* b, const std::string&) {
         // ch_size is at byte 8, behind the two 4-byte fields ch_type and ch_reserved.
         const uint64_t at = FindSection(*b, ".debug_line").offset + 8;
         const uint64_t real = Get(*b, at, 8);
         Put(b, at, real + 1, 8);
         // The stream itself is sound and decompresses fully, so the fault is noticed in the
         // comparison of sizes afterwards. A stream of 1000 bytes gives "1000 vs. 1001".
         return std::vector<std::string>{
             "E Unexpected decompressed size: " + std::to_string(real) + " vs. " +
                 std::to_string(real + 1),
             "E Unable to decompress section .debug_line"};
       },
       PatchCase::kDebugLine},
      {"ch_size one less than the stream holds", f.exe_zlib,
       [&](std::string* b, const std::string&) {
         const uint64_t at = FindSection(*b, ".debug_line").offset + 8;
         // Now the output buffer is one byte too small for the stream, and zlib reports that
         // itself: -5 is Z_BUF_ERROR.
         Put(b, at, Get(*b, at, 8) - 1, 8);
         return std::vector<std::string>{"E Could not decompress section: -5",
                                         "E Unable to decompress section .debug_line"};
       },
       PatchCase::kDebugLine},
      {"ch_size beyond what one call can produce", f.exe_zlib,
       [&](std::string* b, const std::string&) {
         // A size of 2^60 is answered with the same -5 as a buffer that is too small, so a size
         // field from the file does not end the process.
         Put(b, FindSection(*b, ".debug_line").offset + 8, uint64_t{1} << 60, 8);
         return std::vector<std::string>{"E Could not decompress section: -5",
                                         "E Unable to decompress section .debug_line"};
       },
       PatchCase::kDebugLine},
      {".zdebug_ section without ZLIB", f.exe_zgnu,
       [&](std::string* b, const std::string&) {
         // Put stores the lowest byte first, so 0x42494c58 becomes 58 4c 49 42 in the file.
         Put(b, FindSection(*b, ".zdebug_line").offset, 0x42494c58, 4);  // "XLIB"
         return std::vector<std::string>{"E Did not find expected ZLIB",
                                         "E Unable to decompress section .zdebug_line"};
       },
       PatchCase::kDebugLine},
  };

  const std::string path = f.dir + "/patched";
  for (const PatchCase& c : cases) {
    const std::string what = c.what;
    CAPTURE(what);
    // Each case starts from fresh bytes, so patches do not add up, although all cases share one
    // path.
    std::string bytes = ReadFile(c.source);
    const std::vector<std::string> expected = c.patch(&bytes, path);
    WriteFile(path, bytes);
    // Has to exist before the reader, so that messages logged while opening are captured too.
    testing::LogRecords records(kReaderFiles, c.vmodule);
    ElfReader reader(path, 0, c.leak_mmap);
    switch (c.query) {
      case PatchCase::kNumSections:
        EXPECT_EQ(reader.GetNumSections(), expected.empty() ? shnum : 0);
        break;
      case PatchCase::kVisit: {
        CollectingSink sink;
        reader.VisitSymbols(&sink);
        break;
      }
      case PatchCase::kDebugLine: {
        // Unlike a missing section, one that exists but cannot be decompressed sets the size to 0.
        // The start value 12345 tells the two outcomes apart.
        uint64_t size = 12345;
        const char* contents = reader.GetSectionByName(".debug_line", &size);
        EXPECT_EQ(contents != nullptr, expected.empty());
        if (!expected.empty()) EXPECT_EQ(size, 0u);
        // A bad section leaves the headers valid. The count is that of f.exe even for the
        // compressed fixtures, so all three builds need the same number of sections.
        EXPECT_EQ(reader.GetNumSections(), shnum);
        break;
      }
    }
    // The whole text is compared, so an extra record, a missing one or a different order fails the
    // case.
    EXPECT_EQ(Lines(records.Take()), Lines(expected));
  }
}

TEST_CASE("A section without file data has its size and no contents, however large") {
  const Fixtures& f = GetFixtures();
  std::string bytes = ReadFile(f.exe);
  const Section bss = FindSection(bytes, ".bss");
  REQUIRE_EQ(bss.type, static_cast<uint32_t>(SHT_NOBITS));
  constexpr uint64_t kHuge = uint64_t{1} << 40;  // far beyond the file
  // The size of 2^40 would fail any check against the file's length. It has to be accepted here,
  // since a section of type SHT_NOBITS takes up no bytes in the file.
  Put(&bytes, bss.header_offset + LayoutOf(bytes).sh_size, kHuge, 8);
  const std::string path = f.dir + "/big_bss";
  WriteFile(path, bytes);
  testing::LogRecords records(kReaderFiles);
  ElfReader reader(path, 0, false);
  uint64_t size = 0;
  EXPECT(reader.GetSectionByName(".bss", &size) == nullptr);
  EXPECT_EQ(size, kHuge);
  EXPECT(records.Take().empty());
}

// Keeps the names as the reader hands them out, without copying.
class NamePointerSink : public ElfReader::SymbolSink {
 public:
  void AddSymbol(const char* name, uint64_t, uint64_t, int, int, int) override {
    // Keeping the bare pointer is the point: a copied name would prove nothing about how long the
    // reader's memory lasts.
    names.push_back(name);
  }
  std::vector<const char*> names;
};

TEST_CASE("Under leak_mmap, names from string tables outlive the reader") {
  const Fixtures& f = GetFixtures();
  // The flag is shared by the whole process, so it is put back after the visit for the tests that
  // follow.
  const bool saved = FLAGS_elfreader_process_dynsyms;
  FLAGS_elfreader_process_dynsyms = false;  // .symtab only: every name is in .strtab
  NamePointerSink sink;
  std::vector<std::string> copies;
  {
    ElfReader reader(f.exe, 0, /*leak_mmap=*/true);
    reader.VisitSymbols(&sink);
    // The copies are made while the reader lives and serve as the reference for the later
    // comparison.
    for (const char* name : sink.names) copies.emplace_back(name);
  }
  FLAGS_elfreader_process_dynsyms = saved;
  REQUIRE_FALSE(copies.empty());
  // The reader is gone by now. This reads through the kept pointers, so a string table unmapped
  // with the reader would fail here or crash the test.
  for (size_t i = 0; i < copies.size(); ++i) EXPECT_EQ(copies[i], sink.names[i]);
}

TEST_CASE("Unopened readers and files that are not ELF answer empty, with their messages") {
  const Fixtures& f = GetFixtures();
  const std::string exe = ReadFile(f.exe);
  // Real ELF files under names that are never opened: nothing is read and nothing is logged.
  for (const std::string& name : {std::string("program (deleted)"), std::string("[vdso]"),
                                  std::string("[vsyscall]")}) {
    CAPTURE(name);
    // The bracketed names are passed bare, without a directory. The " (deleted)" file is really
    // written, so an empty answer can only come from its name.
    const std::string path = name[0] == '[' ? name : f.dir + "/" + name;
    if (name[0] != '[') WriteFile(path, exe);
    testing::LogRecords records(kReaderFiles);
    ElfReader reader(path, 0, false);
    EXPECT_FALSE(reader.IsElf64File());
    EXPECT_EQ(reader.GetNumSections(), 0u);
    EXPECT_EQ(reader.FileType(), -1);
    CollectingSink sink;
    reader.VisitSymbols(&sink);
    EXPECT(sink.symbols.empty());
    EXPECT(records.Take().empty());
  }

  {
    const std::string missing = f.dir + "/missing";
    testing::LogRecords records(kReaderFiles);
    ElfReader reader(missing, 0, false);
    EXPECT_EQ(reader.GetNumSections(), 0u);
    EXPECT_EQ(Lines(records.Take()),
              "I Could not open " + missing + ": No such file or directory [2]\n");
  }

  // Not ELF: a big-endian header, 15 bytes of a real header, a random file. Every query but
  // VisitSymbols says so at verbose level 2.
  std::string big_endian = exe;
  // Just the byte order mark changes; magic and class stay valid, so the byte order alone has to
  // make the reader refuse the file.
  big_endian[EI_DATA] = ELFDATA2MSB;
  const struct {
    const char* name;
    std::string bytes;
  } not_elf[] = {{"big_endian", big_endian},
                 {"short", exe.substr(0, 15)},
                 {"text", std::string(4096, 'x')}};
  for (const auto& c : not_elf) {
    CAPTURE(c.name);
    const std::string path = f.dir + "/" + c.name;
    WriteFile(path, c.bytes);
    testing::LogRecords records(kReaderFiles, "elf_reader=2");
    ElfReader reader(path, 0, false);
    EXPECT_FALSE(reader.IsElf32File());
    EXPECT_FALSE(reader.IsElf64File());
    uint64_t size = 7;
    EXPECT_EQ(reader.GetNumSections(), 0u);
    EXPECT_EQ(reader.FileType(), -1);
    EXPECT(reader.GetSectionByName(".text", &size) == nullptr);
    EXPECT_EQ(size, 7u);
    CollectingSink sink;
    reader.VisitSymbols(&sink);
    EXPECT(sink.symbols.empty());
    const std::string line = "V2 not an elf binary: " + path + "\n";
    // One line each for GetNumSections, FileType and GetSectionByName. The two class questions and
    // VisitSymbols add none.
    EXPECT_EQ(Lines(records.Take()), line + line + line);
  }
}

// The descriptor flags (fcntl F_GETFD) of this process's descriptor of `path`; -1 when none.
int DescriptorFlagsOf(const std::string& path) {
  // Looks through the process's first 1024 descriptors for one whose link names the file. The link
  // holds the resolved path, so `path` has to be resolved as well, which the test below does with
  // realpath.
  for (int fd = 0; fd < 1024; ++fd) {
    char link[PATH_MAX];
    const std::string at = "/proc/self/fd/" + std::to_string(fd);
    const ssize_t n = readlink(at.c_str(), link, sizeof(link));
    if (n > 0 && std::string(link, static_cast<size_t>(n)) == path) return fcntl(fd, F_GETFD);
  }
  return -1;
}

TEST_CASE("A reader's descriptor is closed on exec, so started programs never inherit it") {
  const Fixtures& f = GetFixtures();
  char real[PATH_MAX];
  REQUIRE(realpath(f.exe.c_str(), real) != nullptr);
  ElfReader reader(real, 0, false);
  REQUIRE(reader.IsElf64File());
  const int flags = DescriptorFlagsOf(real);
  // Has to come before the bit test: -1 has all bits set, so a descriptor that was not found would
  // pass as closed on exec.
  REQUIRE(flags != -1);
  EXPECT((flags & FD_CLOEXEC) != 0);
}

TEST_CASE("An image inside a larger file, and the last of equal names in a .dwp file") {
  const Fixtures& f = GetFixtures();
  const std::string exe = ReadFile(f.exe_zlib);
  // Deliberately not a multiple of the page size. mmap accepts only page-aligned offsets, so the
  // reader has to map from an earlier boundary and step forward to the section.
  constexpr uint64_t kOffset = 4096 + 3;
  const std::string embedded = f.dir + "/embedded";
  // The filler repeats the first byte of the ELF magic but not the second, so the larger file is
  // not ELF when read from its start, as checked at the end of this block.
  WriteFile(embedded, std::string(kOffset, '\x7f') + exe);
  EXPECT(VisitedSymbols(embedded, true, kOffset) == VisitedSymbols(f.exe_zlib, true));
  {
    ElfReader inner(embedded, kOffset, false);
    ElfReader whole(f.exe_zlib, 0, false);
    uint64_t inner_size = 0, whole_size = 0;
    const char* inner_line = inner.GetSectionByName(".debug_line", &inner_size);
    const char* whole_line = whole.GetSectionByName(".debug_line", &whole_size);
    REQUIRE(inner_line != nullptr);
    REQUIRE(whole_line != nullptr);
    REQUIRE_EQ(inner_size, whole_size);
    EXPECT(memcmp(inner_line, whole_line, inner_size) == 0);
    ElfReader at_start(embedded, 0, false);
    EXPECT_EQ(at_start.GetNumSections(), 0u);
  }

  // .debug_str renamed to .debug_line: two sections answer to one name.
  std::string bytes = ReadFile(f.exe);
  const HeaderLayout l = LayoutOf(bytes);
  const Section line = FindSection(bytes, ".debug_line");
  const Section str = FindSection(bytes, ".debug_str");
  // The test below tells "first" from "last" by the section sizes, which works only if .debug_line
  // comes before .debug_str.
  REQUIRE_LT(line.index, str.index);
  // Both headers now refer to the same string, so the string table itself needs no change.
  Put(&bytes, str.header_offset + l.sh_name, Get(bytes, line.header_offset + l.sh_name, 4), 4);
  // The bytes are the same under both names, so a different answer can only come from the ".dwp"
  // ending: the first of the two sections for "/twins", the last for "/twins.dwp".
  for (const char* name : {"/twins", "/twins.dwp"}) {
    const std::string path = f.dir + name;
    WriteFile(path, bytes);
    ElfReader reader(path, 0, false);
    uint64_t size = 0;
    EXPECT(reader.GetSectionByName(".debug_line", &size) != nullptr);
    EXPECT_EQ(size, strcmp(name, "/twins") == 0 ? line.size : str.size);
  }
}

}  // namespace
}  // namespace elf_testing
}  // namespace util
