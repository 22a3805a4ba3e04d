/*
 * Builds a small ELF64 image in a buffer and checks ElfMemImage against it. Each test sets the
 * FakeImage switches it needs, calls Build to write headers, tables and strings at computed
 * offsets, and hands the returned base to an ElfMemImage. That object only points into the buffer,
 * so the FakeImage must stay alive as long as it is used. The tests cover iteration, lookups by
 * name and by address, images that count as not present, and corrupt data that must abort, which
 * runs in a child process.
 */
#include "core/debugging/internal/elf_mem_image.h"

#include <elf.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "testing/child_process.h"
#include "testing/test.h"

namespace core {
namespace debugging_internal {
namespace {

// A hand-built ELF64 image laid out as the kernel lays out the vDSO: one PT_LOAD at address 0, a
// dynamic section, a SysV hash table, versioned dynamic symbols. Symbols' code addresses lie past
// the buffer; they are only compared, never read.
struct FakeImage {
  // The values are symbol table indices. The version array in Build and the expected list in the
  // first test are positional, so both must follow this order. kGlobal stands before kWeakAlias,
  // which shares its address.
  enum Symbol { kNull, kGlobal, kWeakAlias, kWeakOnly, kHidden, kUndefined, kAbsolute, kCount };

  // Mutations that make the image unusable or inconsistent.
  bool drop_versym = false;
  bool drop_verdef = false;
  bool bad_magic = false;
  Elf64_Word name_offset_of_global = 0;  // 0: the real one
  // An index into the version definitions: 2 selects V_1, the last one, so 3 is out of range.
  Elf64_Versym version_of_global = 2;
  // Goes into the V_1 definition only. Build writes one auxiliary entry per definition, so 1 is
  // consistent.
  Elf64_Half vd_cnt = 1;

  // 64-bit elements give the alignment that the ELF structs need. The zero fill supplies
  // everything Build leaves out, such as the null symbol and the hash buckets.
  std::vector<uint64_t> storage = std::vector<uint64_t>(512);

  char* bytes() { return reinterpret_cast<char*>(storage.data()); }
  const void* base() const { return storage.data(); }

  const void* Build() {
    static constexpr char kStrings[] = "\0fake.so\0V_1\0global_fn\0weak_alias\0weak_only\0"
                                       "hidden_var\0undefined\0absolute";
    // Steps from one NUL-terminated string to the next and returns the offset of an exact match:
    // "fake.so" is at 1 and "V_1" at 1 + 7 + 1 = 9. An unknown name yields 0, the offset of the
    // empty string.
    auto str = [](const char* s) -> Elf64_Word {
      for (size_t i = 0; i < sizeof(kStrings); i += strlen(kStrings + i) + 1) {
        if (strcmp(kStrings + i, s) == 0) return static_cast<Elf64_Word>(i);
      }
      return 0;
    };
    constexpr size_t kPhdrOff = sizeof(Elf64_Ehdr);
    constexpr size_t kDynOff = kPhdrOff + 2 * sizeof(Elf64_Phdr);
    constexpr size_t kDynCount = 8;
    constexpr size_t kHashOff = kDynOff + kDynCount * sizeof(Elf64_Dyn);
    // The 3 stands for nbucket, nchain and the single bucket; one chain word per symbol follows.
    // With seven symbols that is 40 bytes, so the symbol table starts at 304 + 40 = 344, a
    // multiple of 8. An eighth symbol would add 4 bytes and lose that alignment.
    constexpr size_t kSymOff = kHashOff + (3 + kCount) * sizeof(Elf64_Word);
    constexpr size_t kVersymOff = kSymOff + kCount * sizeof(Elf64_Sym);
    // Seven 2-byte version entries take 14 bytes, rounded up to 16 to keep the definitions
    // aligned.
    constexpr size_t kVerdefOff = kVersymOff + 16;
    constexpr size_t kVerdefSize = sizeof(Elf64_Verdef) + sizeof(Elf64_Verdaux);
    constexpr size_t kStrOff = kVerdefOff + 2 * kVerdefSize;
    static_assert(kStrOff + sizeof(kStrings) < 512 * 8);

    auto* ehdr = reinterpret_cast<Elf64_Ehdr*>(bytes());
    memcpy(ehdr->e_ident, ELFMAG, SELFMAG);
    if (bad_magic) ehdr->e_ident[EI_MAG1] = 'X';
    ehdr->e_ident[EI_CLASS] = ELFCLASS64;
    ehdr->e_ident[EI_DATA] = ELFDATA2LSB;
    ehdr->e_phoff = kPhdrOff;
    ehdr->e_phentsize = sizeof(Elf64_Phdr);
    ehdr->e_phnum = 2;

    auto* phdr = reinterpret_cast<Elf64_Phdr*>(bytes() + kPhdrOff);
    phdr[0].p_type = PT_LOAD;
    phdr[0].p_vaddr = 0;
    phdr[1].p_type = PT_DYNAMIC;
    phdr[1].p_vaddr = kDynOff;

    auto* dyn = reinterpret_cast<Elf64_Dyn*>(bytes() + kDynOff);
    // Addresses here are plain offsets because the load segment starts at 0. A dropped table has
    // its tag replaced by DT_DEBUG instead of being removed, so the entry count stays at kDynCount
    // and DT_NULL stays last.
    const Elf64_Dyn entries[] = {
        {DT_HASH, {kHashOff}},
        {DT_SYMTAB, {kSymOff}},
        {DT_STRTAB, {kStrOff}},
        {DT_STRSZ, {sizeof(kStrings)}},
        {drop_versym ? DT_DEBUG : DT_VERSYM, {kVersymOff}},
        {drop_verdef ? DT_DEBUG : DT_VERDEF, {kVerdefOff}},
        {DT_VERDEFNUM, {2}},
        {DT_NULL, {0}},
    };
    static_assert(sizeof(entries) / sizeof(entries[0]) == kDynCount);
    memcpy(dyn, entries, sizeof(entries));

    auto* hash = reinterpret_cast<Elf64_Word*>(bytes() + kHashOff);
    hash[0] = 1;       // nbucket
    // The symbol count is taken from this field. Buckets and chains stay zero.
    hash[1] = kCount;  // nchain

    auto* sym = reinterpret_cast<Elf64_Sym*>(bytes() + kSymOff);
    auto set = [&](int i, const char* name, int bind, int type, Elf64_Section shndx,
                   Elf64_Addr value, Elf64_Xword size) {
      sym[i].st_name = str(name);
      sym[i].st_info = static_cast<unsigned char>(ELF64_ST_INFO(bind, type));
      sym[i].st_shndx = shndx;
      sym[i].st_value = value;
      sym[i].st_size = size;
    };
    set(kGlobal, "global_fn", STB_GLOBAL, STT_FUNC, 1, 0x1000, 16);
    // Runs after set, which has just stored the real name offset.
    if (name_offset_of_global != 0) sym[kGlobal].st_name = name_offset_of_global;
    set(kWeakAlias, "weak_alias", STB_WEAK, STT_FUNC, 1, 0x1000, 16);
    set(kWeakOnly, "weak_only", STB_WEAK, STT_FUNC, 1, 0x1100, 8);
    set(kHidden, "hidden_var", STB_GLOBAL, STT_OBJECT, 1, 0x1200, 0);
    set(kUndefined, "undefined", STB_GLOBAL, STT_FUNC, SHN_UNDEF, 0, 0);
    set(kAbsolute, "absolute", STB_GLOBAL, STT_OBJECT, SHN_ABS, 0x42, 0);

    auto* versym = reinterpret_cast<Elf64_Versym*>(bytes() + kVersymOff);
    // One entry per symbol, in enum order. 0x8002 is index 2 with the hidden bit (0x8000) set. The
    // undefined symbol also carries index 2, yet must be listed without a version. Index 1 selects
    // the definition named "fake.so".
    const Elf64_Versym versions[kCount] = {0, version_of_global, 2, 2, 0x8002, 2, 1};
    memcpy(versym, versions, sizeof(versions));

    auto add_verdef = [&](size_t off, Elf64_Half ndx, Elf64_Half cnt, const char* name,
                          bool last) {
      auto* def = reinterpret_cast<Elf64_Verdef*>(bytes() + off);
      def->vd_version = VER_DEF_CURRENT;
      def->vd_ndx = ndx;
      def->vd_cnt = cnt;
      // vd_aux and vd_next are byte distances from the start of this definition, not image
      // offsets; a vd_next of 0 ends the chain.
      def->vd_aux = sizeof(Elf64_Verdef);
      def->vd_next = last ? 0 : kVerdefSize;
      reinterpret_cast<Elf64_Verdaux*>(def + 1)->vda_name = str(name);
    };
    add_verdef(kVerdefOff, 1, 1, "fake.so", false);
    add_verdef(kVerdefOff + kVerdefSize, 2, vd_cnt, "V_1", true);

    memcpy(bytes() + kStrOff, kStrings, sizeof(kStrings));
    return base();
  }

  // Gives the address expected for a symbol value. The buffer is 4096 bytes long, so 0x1000 is
  // already its end.
  const void* At(uintptr_t offset) const {
    return static_cast<const char*>(base()) + offset;
  }
};

TEST_CASE("ElfMemImage lists every dynamic symbol with its version and relocated address") {
  FakeImage fake;
  ElfMemImage image(fake.Build());
  REQUIRE(image.IsPresent());
  EXPECT_EQ(image.GetNumSymbols(), FakeImage::kCount);

  struct Expected {
    const char* name;
    const char* version;
    const void* address;
  };
  const Expected expected[] = {
      {"", "", nullptr},  // the null symbol is undefined: no version, value kept
      {"global_fn", "V_1", fake.At(0x1000)},
      {"weak_alias", "V_1", fake.At(0x1000)},
      {"weak_only", "V_1", fake.At(0x1100)},
      {"hidden_var", "V_1", fake.At(0x1200)},  // the hidden bit is ignored
      {"undefined", "", nullptr},
      {"absolute", "fake.so", reinterpret_cast<const void*>(0x42)},  // not relocated
  };
  int i = 0;
  for (const auto& info : image) {
    // Stops the test before expected[i] could be read past its end.
    REQUIRE_LT(i, FakeImage::kCount);
    CAPTURE(i);
    EXPECT_EQ(std::string(info.name), expected[i].name);
    EXPECT_EQ(std::string(info.version), expected[i].version);
    EXPECT_EQ(info.address, expected[i].address);
    ++i;
  }
  // Catches an iteration that ends early, which the checks inside the loop cannot see.
  EXPECT_EQ(i, FakeImage::kCount);
}

TEST_CASE("ElfMemImage lookups by name, version, type and by address") {
  FakeImage fake;
  ElfMemImage image(fake.Build());
  REQUIRE(image.IsPresent());
  ElfMemImage::SymbolInfo info = {};

  // The failing lookups below each change one of name, version and type, so each shows that this
  // part is compared.
  EXPECT(image.LookupSymbol("global_fn", "V_1", STT_FUNC, &info));
  EXPECT_EQ(info.address, fake.At(0x1000));
  EXPECT(image.LookupSymbol("global_fn", "V_1", STT_FUNC, nullptr));
  EXPECT_FALSE(image.LookupSymbol("global_fn", "V_2", STT_FUNC, nullptr));
  EXPECT_FALSE(image.LookupSymbol("global_fn", "V_1", STT_OBJECT, nullptr));
  EXPECT_FALSE(image.LookupSymbol("missing", "V_1", STT_FUNC, nullptr));

  // The weak alias comes after the global symbol at the same address but must not be chosen.
  info = {};
  // 0x100f is the last byte of the 16 that start at 0x1000; both the global symbol and its alias
  // cover it.
  EXPECT(image.LookupSymbolByAddress(fake.At(0x100f), &info));
  EXPECT_EQ(std::string(info.name), "global_fn");
  EXPECT_FALSE(image.LookupSymbolByAddress(fake.At(0x1010), nullptr));  // one past the end
  // Only a weak symbol covers it: found without an out-record, not found with one.
  EXPECT(image.LookupSymbolByAddress(fake.At(0x1104), nullptr));
  EXPECT_FALSE(image.LookupSymbolByAddress(fake.At(0x1104), &info));
  // A zero-size symbol covers nothing.
  EXPECT_FALSE(image.LookupSymbolByAddress(fake.At(0x1200), nullptr));
}

TEST_CASE("ElfMemImage treats unusable images as not present") {
  struct Case {
    const char* what;
    void (*mutate)(FakeImage&);
  };
  // A null mutate means that no image is built and the base stays null. The other cases each spoil
  // one thing in an otherwise good image.
  const Case cases[] = {
      {"null base", nullptr},
      {"bad magic", [](FakeImage& f) { f.bad_magic = true; }},
      {"no DT_VERSYM", [](FakeImage& f) { f.drop_versym = true; }},
      {"no DT_VERDEF", [](FakeImage& f) { f.drop_verdef = true; }},
  };
  for (const Case& c : cases) {
    CAPTURE(c.what);
    FakeImage fake;
    const void* base = nullptr;
    if (c.mutate != nullptr) {
      c.mutate(fake);
      base = fake.Build();
    }
    ElfMemImage image(base);
    EXPECT_FALSE(image.IsPresent());
    EXPECT_EQ(image.GetNumSymbols(), 0);
    // An empty range lets a range-for over an absent image run zero times.
    EXPECT(image.begin() == image.end());
    EXPECT_FALSE(image.LookupSymbol("global_fn", "V_1", STT_FUNC, nullptr));
    EXPECT_FALSE(image.LookupSymbolByAddress(fake.At(0x1000), nullptr));
  }
  // Re-initialising a present image with null makes it absent.
  FakeImage fake;
  ElfMemImage image(fake.Build());
  REQUIRE(image.IsPresent());
  image.Init(nullptr);
  EXPECT_FALSE(image.IsPresent());
}

TEST_CASE("ElfMemImage dies on inconsistent symbol data (child process)") {
  struct Case {
    const char* message;
    void (*mutate)(FakeImage&);
  };
  // 4096 lies beyond the string table's size, version 3 exceeds the two definitions, and a vd_cnt
  // of 3 is more than the check accepts. The last case has no mutation because it passes the
  // forbidden base itself.
  const Case cases[] = {
      {"Check offset < strsize_ failed: offset out of range",
       [](FakeImage& f) { f.name_offset_of_global = 4096; }},
      {"Check 0 <= index && static_cast<size_t>(index) <= verdefnum_ failed: index out of range",
       [](FakeImage& f) { f.version_of_global = 3; }},
      {"wrong number of entries", [](FakeImage& f) { f.vd_cnt = 3; }},
      {"Check base != kInvalidBase failed: bad pointer", nullptr},
  };
  for (const Case& c : cases) {
    CAPTURE(c.message);
    // The failure ends the whole process, so it happens in a child whose output and exit are
    // examined here.
    auto result = testing::RunInChild([&] {
      if (c.mutate == nullptr) {
        ElfMemImage image(ElfMemImage::kInvalidBase);
        return;
      }
      FakeImage fake;
      c.mutate(fake);
      ElfMemImage image(fake.Build());
      // Names and versions are resolved as the iterator fills each record, so the walk is what
      // reaches the bad data.
      for (const auto& info : image) (void)info;
    });
    EXPECT(result.Aborted());
    // The message is compared too, so that an abort for another reason does not pass.
    EXPECT_NE(result.output.find(c.message), std::string::npos);
  }
}

}  // namespace
}  // namespace debugging_internal
}  // namespace core
