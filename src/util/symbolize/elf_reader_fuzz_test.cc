// Damaged ELF files: truncated copies of the fixtures, copies with random bytes changed in their
// headers, tables and compressed sections, and random files. Every query must complete (the
// sanitizer builds catch a read outside a section or a mapping), and a truncated header gives its
// error and empty answers. The seed and the number of damaged copies are fixed;
// VORNEL_ELF_FUZZ_ITERATIONS asks for more.
#include <elf.h>

#include <algorithm>
#include <cstdlib>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "testing/log_records.h"
#include "testing/test.h"
#include "util/symbolize/elf_reader.h"
#include "util/symbolize/testing/elf_fixtures.h"

namespace util {
namespace elf_testing {
namespace {

constexpr int kDefaultIterations = 400;
constexpr uint64_t kSeed = 20261215;

int Iterations() {
  const char* env = getenv("VORNEL_ELF_FUZZ_ITERATIONS");
  return env != nullptr ? std::max(1, atoi(env)) : kDefaultIterations;
}

const char* const kSectionNames[] = {".debug_line", ".debug_info", ".zdebug_str", ".text",
                                     ".plt",        ".dynsym",     ".strtab",     ".opd"};

// Asks every question of the file, reading every byte handed out. Returns whether the reader
// reported sections.
bool QueryAll(const std::string& path, bool leak_mmap) {
  ElfReader reader(path, 0, leak_mmap);
  reader.IsElf32File();
  reader.IsElf64File();
  const uint64_t sections = reader.GetNumSections();
  reader.FileType();
  uint64_t sum = 0;
  for (const char* name : kSectionNames) {
    uint64_t size = 0;
    const char* contents = reader.GetSectionByName(name, &size);
    if (contents == nullptr) continue;
    for (uint64_t i = 0; i < size; ++i) sum += static_cast<unsigned char>(contents[i]);
  }
  CollectingSink sink;  // copies each name, so each is read to its end
  reader.VisitSymbols(&sink);
  for (const Symbol& s : sink.symbols) sum += s.name.size();
  (void)sum;
  return sections != 0;
}

TEST_CASE("Truncated fixtures: a cut header gives its error and no sections") {
  const Fixtures& f = GetFixtures();
  const std::string path = f.dir + "/truncated";
  for (const std::string& source : {f.exe, f.object, f.twin32, f.exe_zgnu}) {
    const std::string bytes = ReadFile(source);
    const HeaderLayout l = LayoutOf(bytes);
    const uint64_t header_size = l.word == 8 ? sizeof(Elf64_Ehdr) : sizeof(Elf32_Ehdr);
    const uint64_t shoff = Get(bytes, l.e_shoff, l.word);
    const uint64_t table_end = shoff + Get(bytes, l.e_shnum, 2) * l.shdr_size;
    REQUIRE_EQ(table_end, bytes.size());  // the linkers put the table last

    std::vector<uint64_t> lengths;
    for (uint64_t n = 0; n <= header_size + 8; ++n) lengths.push_back(n);
    for (uint64_t k = 1; k < 64; ++k) lengths.push_back(bytes.size() * k / 64);
    for (uint64_t n = shoff - 8; n < bytes.size(); n += 13) lengths.push_back(n);
    for (const uint64_t n : lengths) {
      CAPTURE(source);
      CAPTURE(n);
      WriteFile(path, bytes.substr(0, n));
      testing::LogRecords records({"elf_reader.cc"});
      EXPECT_FALSE(QueryAll(path, false));
      const std::vector<std::string> lines = records.Take();
      std::string first;
      if (n < 16) {
        first = "";  // not ELF: nothing above verbose level 2
      } else if (n < header_size) {
        first = "E Could not read ELF header: " + path;
      } else {
        first = "E Could not read section headers: " + path + " off: " + std::to_string(shoff);
      }
      if (first.empty()) {
        EXPECT(lines.empty());
        continue;
      }
      REQUIRE_GE(lines.size(), 2u);
      EXPECT_EQ(lines[0], first);
      EXPECT_EQ(lines[1], "E Failed to parse headers for " + path);
    }
  }
}

TEST_CASE("Random bytes changed in headers, tables and compressed sections, and random files") {
  const Fixtures& f = GetFixtures();
  const std::vector<std::string> sources = {f.exe, f.exe_zlib, f.exe_zgnu, f.object, f.twin32,
                                            f.twin32_zlib};
  std::vector<std::string> originals;
  for (const std::string& s : sources) originals.push_back(ReadFile(s));
  const std::string path = f.dir + "/damaged";
  const char* const regions[] = {".symtab", ".dynsym", ".rela.plt", ".strtab", ".dynstr",
                                 ".debug_line", ".zdebug_line", ".debug_info", ".shstrtab"};
  std::mt19937_64 rng(kSeed);
  const int iterations = Iterations();
  int parsed = 0;
  for (int i = 0; i < iterations; ++i) {
    CAPTURE(i);
    std::string bytes;
    const int kind = static_cast<int>(rng() % 8);
    if (kind == 7) {
      // A random file, half of them with an ELF identification in front.
      bytes.resize(rng() % 4096);
      for (char& c : bytes) c = static_cast<char>(rng());
      if (rng() % 2 && bytes.size() >= 16) {
        bytes.replace(0, 6, std::string("\x7f" "ELF") + static_cast<char>(1 + rng() % 2) + '\1');
      }
    } else {
      const size_t which = rng() % originals.size();
      bytes = originals[which];
      const HeaderLayout l = LayoutOf(bytes);
      uint64_t start = 0, size = 0;
      if (kind == 0) {  // the ELF header
        size = l.word == 8 ? sizeof(Elf64_Ehdr) : sizeof(Elf32_Ehdr);
      } else if (kind <= 2) {  // the section header table
        start = Get(bytes, l.e_shoff, l.word);
        size = bytes.size() - start;
      } else {  // one section's contents
        const Section s = FindSection(bytes, regions[rng() % std::size(regions)]);
        if (s.index < 0 || s.size == 0) continue;
        start = s.offset;
        size = s.size;
      }
      const int changes = 1 + static_cast<int>(rng() % 8);
      for (int c = 0; c < changes; ++c) {
        bytes[start + rng() % size] = static_cast<char>(rng());
      }
    }
    WriteFile(path, bytes);
    parsed += QueryAll(path, rng() % 4 == 0);
  }
  MESSAGE("damaged copies that still parsed: " << parsed << " of " << iterations);
}

}  // namespace
}  // namespace elf_testing
}  // namespace util
