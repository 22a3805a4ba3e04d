/*
 * Produces the ELF files for the tests with the system toolchain and gives byte-level access to
 * them. GetFixtures runs Build once and then hands out the same paths. For patching, a file is
 * read whole into a string; LayoutOf picks the header offsets for its class, Get and Put access
 * little-endian fields, and FindSection combines these to walk the section table without using
 * ElfReader. VisitedSymbols does run ElfReader, with a global flag changed for the duration.
 */
#include <elf.h>
#include <stdio.h>
#include <sys/wait.h>

#include <cstring>
#include <fstream>
#include <sstream>

#include "base/internal/test_temp_dir.h"
#include "testing/test.h"
#include "util/symbolize/testing/elf_fixtures.h"

namespace util {
namespace elf_testing {
namespace {

// Calls into the C library through the PLT, a static function, a global and a local object.
constexpr char kProgramSource[] = R"(
#include <cstdio>
#include <cstdlib>
#include <cstring>
int counter = 3;
static int hidden(int x) { return x * 2 + counter; }
extern "C" int twice(int x) { return hidden(x) + static_cast<int>(strlen("ab")); }
namespace ns {
struct Shape { virtual ~Shape() = default; virtual int Area() const { return 4; } };
}
int main(int argc, char** argv) {
  ns::Shape* shape = new ns::Shape;
  puts("hello");
  printf("%zu %d\n", strlen(argv[0]), shape->Area());
  delete shape;
  return twice(argc) + atoi("0");
}
)";

// Assembles for both classes: the same symbols at the same addresses. .opd holds three 24-byte
// entries whose first words are entry addresses, at an address that is a multiple of 24; desc_ok
// names the third entry, desc_bad lies 4 bytes inside it.
constexpr char kTwinSource[] = R"(
        .text
        .globl  _start
        .type   _start, @function
_start:
        nop
        ret
        .size   _start, .-_start
        .byte   0
        .globl  odd_func
        .type   odd_func, @function
odd_func:
        ret
        .size   odd_func, .-odd_func
        .type   local_func, @function
local_func:
        nop
        nop
        ret
        .size   local_func, .-local_func

        .data
        .globl  counter
        .type   counter, @object
counter:
        .long   7, 0
        .size   counter, 4

        .section .opd,"aw",@progbits
        .p2align 3
        .quad   0x1111, 0, 0
        .quad   0x2222, 0, 0
        .globl  desc_ok
        .type   desc_ok, @function
desc_ok:
        .quad   0x3333, 0, 0
        .globl  desc_bad
        .type   desc_bad, @function
        .set    desc_bad, desc_ok + 4
)";

// Fixed addresses make both classes agree. In .text odd_func lands on 0x401003, after two
// instruction bytes and one filler. The .opd entries start at 0x403008, 0x403020 and 0x403038, so
// desc_ok is 0x403038 and desc_bad 0x40303c.
constexpr char kTwinLayout[] =
    " --section-start=.text=0x401000 --section-start=.data=0x402000"
    " --section-start=.opd=0x403008";

Fixtures* Build() {
  // Static, because a plain local would delete the directory on return while the paths are still
  // in use.
  static base_internal_testing::TestTempDir temp;  // removed at exit, with everything in it
  auto* f = new Fixtures;
  f->dir = temp.path();
  const std::string d = f->dir + "/";
  WriteFile(d + "program.cc", kProgramSource);
  WriteFile(d + "twin.s", kTwinSource);
  f->exe = d + "program";
  f->exe_zlib = d + "program.zlib";
  f->exe_zgnu = d + "program.zgnu";
  f->object = d + "program.o";
  f->twin32 = d + "32/twin";
  f->twin64 = d + "64/twin";
  f->twin32_zlib = d + "32/twin.zlib";
  // The steps are chained with &&, so the first failure stops the rest. The output names must
  // match the paths set above. objcopy writes to a new file and leaves its input as it was; -g
  // supplies the debug sections it compresses.
  RunCommand("cd " + d + " && g++ -g -O0 -o program program.cc && g++ -g -O0 -c program.cc" +
             " && objcopy --compress-debug-sections=zlib program program.zlib" +
             " && objcopy --compress-debug-sections=zlib-gnu program program.zgnu" +
             " && mkdir 32 64 && as --32 -g -o 32/twin.o twin.s && as --64 -g -o 64/twin.o twin.s" +
             " && ld -m elf_i386" + kTwinLayout + " -o 32/twin 32/twin.o" +
             " && ld -m elf_x86_64" + kTwinLayout + " -o 64/twin 64/twin.o" +
             " && objcopy --compress-debug-sections=zlib 32/twin 32/twin.zlib");
  return f;
}

}  // namespace

const Fixtures& GetFixtures() {
  // A function-local static is initialised once, even with several threads calling; the struct is
  // never freed, so references to it stay valid.
  static const Fixtures* const fixtures = Build();
  return *fixtures;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  REQUIRE(in.good());
  std::stringstream s;
  // For an empty file this inserts nothing and only sets a fail bit on s, so the result is an
  // empty string.
  s << in.rdbuf();
  return s.str();
}

void WriteFile(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  // The length is passed explicitly, so zero bytes inside the data are written too.
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  REQUIRE(out.good());
}

std::vector<Symbol> VisitedSymbols(const std::string& path, bool process_dynsyms,
                                   uint64_t file_offset) {
  const bool saved = FLAGS_elfreader_process_dynsyms;
  // Set before the reader exists and restored after it is gone, so the requested value holds at
  // whatever point the reader consults it. The sink copies names into strings, so the result
  // outlives the reader.
  FLAGS_elfreader_process_dynsyms = process_dynsyms;
  CollectingSink sink;
  {
    ElfReader reader(path, file_offset, false);
    reader.VisitSymbols(&sink);
  }
  FLAGS_elfreader_process_dynsyms = saved;
  return sink.symbols;
}

void Put(std::string* bytes, uint64_t offset, uint64_t value, int n) {
  REQUIRE_LE(offset + n, bytes->size());
  // Lowest byte first: 0x1234 with n = 2 is stored as 34 12. Bits above n bytes are dropped.
  for (int i = 0; i < n; ++i) (*bytes)[offset + i] = static_cast<char>(value >> (8 * i));
}

uint64_t Get(const std::string& bytes, uint64_t offset, int n) {
  REQUIRE_LE(offset + n, bytes.size());
  uint64_t value = 0;
  for (int i = n - 1; i >= 0; --i) {
    // Built from the highest byte down: 34 12 gives 0x12, then 0x1234. Without the unsigned cast a
    // byte such as 0xff could be sign-extended and set all the higher bits.
    value = value << 8 | static_cast<unsigned char>(bytes[offset + i]);
  }
  return value;
}

// The values are positional and must follow the order of the fields in HeaderLayout. Any class
// byte other than ELFCLASS32 is treated as 64-bit.
HeaderLayout LayoutOf(const std::string& elf) {
  REQUIRE_GT(elf.size(), static_cast<size_t>(EI_CLASS));
  if (elf[EI_CLASS] == ELFCLASS32) {
    return {offsetof(Elf32_Ehdr, e_shoff),    offsetof(Elf32_Ehdr, e_shnum),
            offsetof(Elf32_Ehdr, e_shstrndx), offsetof(Elf32_Ehdr, e_machine),
            offsetof(Elf32_Ehdr, e_type),     sizeof(Elf32_Shdr),
            offsetof(Elf32_Shdr, sh_name),    offsetof(Elf32_Shdr, sh_flags),
            offsetof(Elf32_Shdr, sh_offset),  offsetof(Elf32_Shdr, sh_size),
            offsetof(Elf32_Shdr, sh_link),    offsetof(Elf32_Shdr, sh_addralign),
            offsetof(Elf32_Shdr, sh_entsize), 4};
  }
  return {offsetof(Elf64_Ehdr, e_shoff),    offsetof(Elf64_Ehdr, e_shnum),
          offsetof(Elf64_Ehdr, e_shstrndx), offsetof(Elf64_Ehdr, e_machine),
          offsetof(Elf64_Ehdr, e_type),     sizeof(Elf64_Shdr),
          offsetof(Elf64_Shdr, sh_name),    offsetof(Elf64_Shdr, sh_flags),
          offsetof(Elf64_Shdr, sh_offset),  offsetof(Elf64_Shdr, sh_size),
          offsetof(Elf64_Shdr, sh_link),    offsetof(Elf64_Shdr, sh_addralign),
          offsetof(Elf64_Shdr, sh_entsize), 8};
}

Section FindSection(const std::string& elf, const std::string& name) {
  const HeaderLayout l = LayoutOf(elf);
  const uint64_t shoff = Get(elf, l.e_shoff, l.word);
  const uint64_t shnum = Get(elf, l.e_shnum, 2);
  const uint64_t shstrndx = Get(elf, l.e_shstrndx, 2);
  auto header = [&](uint64_t i) { return shoff + i * l.shdr_size; };
  // The file offset of the section-name table; each sh_name is an offset into it.
  const uint64_t strings = Get(elf, header(shstrndx) + l.sh_offset, l.word);
  for (uint64_t i = 0; i < shnum; ++i) {
    const uint64_t h = header(i);
    const char* section_name = elf.data() + strings + Get(elf, h + l.sh_name, 4);
    // The whole name must match, so ".text" does not find ".text.hot". The first match is
    // returned.
    if (name != section_name) continue;
    Section s;
    s.index = static_cast<int>(i);
    s.header_offset = h;
    s.offset = Get(elf, h + l.sh_offset, l.word);
    s.size = Get(elf, h + l.sh_size, l.word);
    s.addr = Get(elf, h + l.sh_offset - l.word, l.word);  // sh_addr precedes sh_offset
    s.entsize = Get(elf, h + l.sh_entsize, l.word);
    // sh_type follows the 4-byte sh_name in both classes, so offset 4 needs no layout entry.
    s.type = static_cast<uint32_t>(Get(elf, h + 4, 4));
    return s;
  }
  // Not found: index stays -1, which callers must check before using the offsets, all of them 0.
  return Section{};
}

}  // namespace elf_testing
}  // namespace util
