// Native address resolution against the tools: every function of a library built here with line
// tables, resolved through the image snapshot and the batch cache, must get a name nm -C lists at
// its address and the file and line of the row llvm-dwarfdump-14 lists for it.
#include "vurevured/java/agent/symbol_resolution.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "base/internal/test_temp_dir.h"
#include "base/proc_maps.h"
#include "testing/child_process.h"
#include "testing/test.h"
#include "util/debuginfo/testing/line_tables.h"
#include "vurevured/java/agent/address_query_cache.h"
#include "vurevured/java/agent/elf_memory_map.h"
#include "vurevured/java/agent/test_agent_jvm.h"

namespace vurevured_java_agent {
namespace {

using dwarf2reader::line_testing::DumpedTable;
using dwarf2reader::line_testing::DumpLineTable;

// The two Area overloads and the two instances of Twice have mangled names that must be demangled
// with their parameters, while the extern "C" function keeps its plain name. noinline keeps each a
// function of its own at -O1. The assembly function has no .size directive, so its symbol has size
// 0.
constexpr char kLibrarySource[] = R"(
namespace shapes {
struct Circle { double r; };
__attribute__((noinline)) double Area(const Circle& c) { return 3.14159 * c.r * c.r; }
__attribute__((noinline)) double Area(double w, double h) { return w * h; }
template <typename T> __attribute__((noinline)) T Twice(T t) { return t + t; }
}  // namespace shapes
extern "C" double LongFunctionNameForTheBuffer(double x) {
  return shapes::Area(shapes::Circle{x}) + shapes::Area(x, x) + shapes::Twice(x) +
         shapes::Twice(static_cast<int>(x));
}
// A function without a size: it reaches 1 MiB.
asm(".text\n.globl SizelessFunction\n.type SizelessFunction, @function\n"
    "SizelessFunction:\n nop\n nop\n nop\n ret\n");
)";

// One entry per name, so aliases at one address appear as several entries with the same value.
// `value` is relative to the image; the load bias turns it into an address.
struct NmSymbol {
  uint64_t value;
  uint64_t size;
  std::string name;
};

// The defined function symbols (ELF type FUNC) as readelf lists them, with the names nm -C
// gives at their addresses; sizeless symbols have size 0.
std::vector<NmSymbol> NmFunctions(const std::string& path, std::map<uint64_t,
                                  std::set<std::string>>* names) {
  std::set<uint64_t> function_values;
  std::map<uint64_t, uint64_t> sizes;
  {
    // readelf says which addresses hold functions and how large they are, nm -C gives the
    // demangled names; the two are joined by address.
    std::istringstream in(testing::RunCommand("readelf -sW '" + path + "'"));
    std::string line;
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string num, value, size, type, bind, vis, ndx;
      fields >> num >> value >> size >> type >> bind >> vis >> ndx;
      // Leaves out functions imported from other libraries, and also the header lines, whose words
      // must not reach stoull below.
      if (type != "FUNC" || ndx == "UND" || ndx == "ABS") continue;
      const uint64_t v = std::stoull(value, nullptr, 16);
      if (v == 0) continue;
      function_values.insert(v);
      // One address may be listed several times, in the dynamic and the full symbol table or under
      // aliases; the largest size wins. Base 0 reads both decimal sizes and those with a 0x
      // prefix.
      sizes[v] = std::max<uint64_t>(sizes[v], std::stoull(size, nullptr, 0));
    }
  }
  std::istringstream in(testing::RunCommand("nm -C --defined-only '" + path + "'"));
  std::vector<NmSymbol> out;
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string value, type, name;
    fields >> value >> type;
    // Takes the rest of the line because demangled names contain spaces: `>>` would cut
    // "shapes::Area(double, double)" after the comma.
    std::getline(fields >> std::ws, name);
    const uint64_t v = std::stoull(value, nullptr, 16);
    // Drops data and other symbols that readelf did not list as functions.
    if (function_values.count(v) == 0) continue;
    (*names)[v].insert(name);
    if (!name.empty()) out.push_back({v, sizes[v], name});
  }
  return out;
}

// The handle is not closed by the tests, so the library stays mapped and addresses from dlsym
// remain valid from one test to the next.
struct BuiltLibrary {
  std::string path;
  void* handle;
};

// Builds and loads the library on the first call; later calls return the same one. `temp` is
// declared first because the initializer of `library` writes into it.
const BuiltLibrary& Library() {
  static base_internal_testing::TestTempDir temp;  // removed at exit
  static const BuiltLibrary* library = [] {
    const std::string d = temp.path() + "/";
    {
      FILE* f = fopen((d + "shapes.cc").c_str(), "w");
      fputs(kLibrarySource, f);
      fclose(f);
    }
    // Compiled from its own directory with a relative name: version-5 tables then list the
    // source under directory 0.
    testing::RunCommand("cd " + d + " && g++ -g -gdwarf-5 -O1 -shared -fPIC -o libshapes.so shapes.cc");
    auto* built = new BuiltLibrary{d + "libshapes.so", dlopen((d + "libshapes.so").c_str(),
                                                              RTLD_NOW | RTLD_LOCAL)};
    REQUIRE(built->handle != nullptr);
    return built;
  }();
  return *library;
}

// Finds an image by the end of its name, so that callers need not know its directory. The pointer
// belongs to `map` and is valid no longer than it.
const LoadedElf* FindImage(const ElfMemoryMap& map, const std::string& suffix) {
  for (const auto& elf : map.loaded_elfs) {
    // The length check comes first: for a name shorter than the suffix, the unsigned subtraction
    // below would wrap around.
    if (elf->name.size() >= suffix.size() &&
        elf->name.compare(elf->name.size() - suffix.size(), suffix.size(), suffix) == 0) {
      return elf.get();
    }
  }
  return nullptr;
}

// An address inside each of `functions` of `elf` (its middle; one past the start of a sizeless
// one), each prefetched in `cache`, which is then built.
std::vector<uint64_t> PrefetchFunctionMiddles(const LoadedElf& elf,
                                              const std::vector<NmSymbol>& functions,
                                              ElfMemoryMap* map, AddressQueryCache* cache) {
  std::vector<uint64_t> pcs;
  for (const NmSymbol& s : functions) {
    // A function at value 0x1100 with size 8 gives load bias + 0x1104. The results stay in the
    // order of `functions`, and callers rely on pcs[i] belonging to functions[i].
    pcs.push_back(elf.load_bias + s.value + (s.size != 0 ? s.size / 2 : 1));
    cache->PrefetchFrame(reinterpret_cast<const void*>(pcs.back()), map);
  }
  // Comes after the last prefetch, since it builds the results for the batch collected until then.
  cache->BuildPcResultCache();
  return pcs;
}

// The file and line llvm-dwarfdump-14 gives `pc` (image-relative): the row listed last among
// those at the highest address not above it.
bool DumpedRowFor(const DumpedTable& table, uint64_t pc, std::string* file, uint32_t* line) {
  const dwarf2reader::line_testing::DumpedRow* best = nullptr;
  for (const auto& row : table.rows) {
    // An end_sequence row marks the first address past a run of code and describes no instruction.
    if (row.end_sequence || row.address > pc) continue;
    if (best == nullptr || row.address >= best->address) best = &row;
  }
  // With the end rows skipped, an address past the end of the line table's code still finds the
  // last row before it. The bound rejects such a row once it is more than 4096 bytes away.
  if (best == nullptr || pc - best->address > 4096) return false;
  const auto& unit = table.units[best->unit];
  // A version-5 file of directory 0 is given by its name alone, to match what FillSymbolInfo
  // produces for an empty directory.
  const auto& f = unit.files[best->file];
  *file = unit.version >= 5 && f.dir_index == 0 ? f.name : unit.dirs[f.dir_index] + "/" + f.name;
  *line = best->line;
  return true;
}

TEST_CASE("every function of a library with line tables resolves as nm and llvm-dwarfdump say") {
  const BuiltLibrary& lib = Library();
  // Taken after Library() has loaded the file: the snapshot holds the images present when it is
  // made.
  ElfMemoryMap map;
  const LoadedElf* elf = FindImage(map, "/libshapes.so");
  REQUIRE(elf != nullptr);
  std::map<uint64_t, std::set<std::string>> names;
  const std::vector<NmSymbol> functions = NmFunctions(lib.path, &names);
  const DumpedTable table = DumpLineTable(lib.path);

  AddressQueryCache cache;
  const std::vector<uint64_t> pcs = PrefetchFunctionMiddles(*elf, functions, &map, &cache);
  int with_lines = 0;
  bool saw_sizeless = false;
  for (size_t i = 0; i < functions.size(); ++i) {
    CAPTURE(functions[i].name);
    SymbolAtAddress symbol;
    symbol.address = reinterpret_cast<const void*>(pcs[i]);
    SymbolResolutionContext{&map, &cache}.FillSymbolInfo(&symbol);
    // Several symbols can share an address, and any of their names is a right answer.
    EXPECT(names[functions[i].value].count(symbol.function_name) == 1);
    // For a function with a size this is half of it, for a sizeless one 1.
    EXPECT_EQ(symbol.offset, static_cast<int64_t>(pcs[i] - elf->load_bias - functions[i].value));
    EXPECT_EQ(symbol.library, " (" + lib.path + ")");
    std::string file;
    uint32_t line = 0;
    // Functions the compiler's start-up code adds have no rows of their own; for them the line
    // must keep its default of -1.
    if (DumpedRowFor(table, pcs[i] - elf->load_bias, &file, &line) && line != 0) {
      EXPECT_EQ(symbol.file_name, file);
      EXPECT_EQ(symbol.line, static_cast<int>(line));
      ++with_lines;
    } else {
      EXPECT_EQ(symbol.line, -1);
    }
    saw_sizeless |= symbol.function_name == "SizelessFunction";
  }
  // Guards against a test that passes with nothing compared: the source has five C++ functions,
  // counting both overloads and both instances of the template.
  EXPECT(with_lines >= 5);
  EXPECT(saw_sizeless);
  // The source, compiled by a relative name, is named alone.
  SymbolAtAddress one;
  one.address = dlsym(lib.handle, "LongFunctionNameForTheBuffer");
  // Without a cache FillSymbolInfo locates the image and reads it for this single address, the
  // path the loop above does not test.
  SymbolResolutionContext{&map, nullptr}.FillSymbolInfo(&one);
  EXPECT_EQ(one.function_name, "LongFunctionNameForTheBuffer");
  EXPECT_EQ(one.file_name, "shapes.cc");
  EXPECT(one.line > 0);
}

TEST_CASE("JVM: every function of libjvm.so resolves through the cache to a name nm -C lists") {
  // Called for its effect: libjvm.so must be loaded before the snapshot below is taken.
  AgentJvmEnv();
  ElfMemoryMap map;
  const LoadedElf* elf = FindImage(map, "/libjvm.so");
  REQUIRE(elf != nullptr);
  std::map<uint64_t, std::set<std::string>> names;
  const std::vector<NmSymbol> functions = NmFunctions(std::string(elf->name), &names);
  // A libjvm.so without its full symbol table would leave few functions to check, and the test
  // would prove little.
  REQUIRE(functions.size() > 10000);
  AddressQueryCache cache;
  for (const NmSymbol& s : functions) {
    // For a sizeless symbol s.size / 2 is 0, so its first byte is looked up.
    cache.PrefetchFrame(reinterpret_cast<const void*>(elf->load_bias + s.value + s.size / 2), &map);
  }
  cache.BuildPcResultCache();
  int wrong = 0;
  for (const NmSymbol& s : functions) {
    SymbolAtAddress symbol;
    symbol.address = reinterpret_cast<const void*>(elf->load_bias + s.value + s.size / 2);
    SymbolResolutionContext{&map, &cache}.FillSymbolInfo(&symbol);
    if (names[s.value].count(symbol.function_name) == 0) {
      // Mismatches are counted and the first five printed, so that a general failure does not bury
      // the log under thousands of lines.
      if (++wrong <= 5) MESSAGE(s.name << " resolved as " << symbol.function_name);
    }
  }
  EXPECT_EQ(wrong, 0);
}

TEST_CASE("a sizeless symbol reaches 1 MiB; an image's end and unknown addresses are not located") {
  Library();
  ElfMemoryMap map;
  LoadedElf* elf = const_cast<LoadedElf*>(FindImage(map, "/libshapes.so"));
  REQUIRE(elf != nullptr);
  // The range is half-open: `start` and `end - 1` belong to the image, `end` does not. The third
  // check compares with `elf` and not with null because another image may begin right there.
  EXPECT(map.Locate(elf->start) == elf);
  EXPECT(map.Locate(elf->end - 1) == elf);
  EXPECT(map.Locate(elf->end) != elf);
  EXPECT(map.Locate(0x10) == nullptr);
  EXPECT(FindImage(map, "/proc/self/exe") != nullptr);
  EXPECT(FindImage(map, "[vdso]") != nullptr);

  // The sizeless function covers up to 1 MiB past its start, the end included, and no further.
  const uint64_t sizeless = reinterpret_cast<uint64_t>(dlsym(Library().handle, "SizelessFunction"));
  dwarf2reader::AddressQuery q;
  // Three one-byte nops come before it, so this is the address of the ret, past the symbol's first
  // byte.
  q.address = sizeless + 3;
  q.load_bias = elf->load_bias;
  std::vector<dwarf2reader::AddressQuery*> one = {&q};
  EXPECT(stackframe::HandleElfResults(&one, elf));
  REQUIRE(q.symbol_name != nullptr);
  EXPECT_EQ(std::string(q.symbol_name), "SizelessFunction");
  dwarf2reader::AddressQuery far;
  // 0x100000 is 1 MiB, so this lies one byte beyond the reach of a sizeless symbol, and the query
  // below must stay unnamed.
  far.address = sizeless + 0x100001;
  far.load_bias = elf->load_bias;
  // The symbol is handed to the callback directly, so the limit can be tested without a library
  // that really holds 1 MiB of code.
  stackframe::SymbolCallback callback(elf, {&far});
  callback.AddSymbol("SizelessFunction", sizeless - elf->load_bias, 0, 1, 2, 1);
  EXPECT(far.symbol_name == nullptr);
  // Exactly 1 MiB past the start, which still counts. The same query can be used again because its
  // name is still null.
  far.address = sizeless + 0x100000;
  stackframe::SymbolCallback reaching(elf, {&far});
  reaching.AddSymbol("SizelessFunction", sizeless - elf->load_bias, 0, 1, 2, 1);
  EXPECT(far.symbol_name != nullptr);

  SymbolAtAddress unknown;
  unknown.address = reinterpret_cast<const void*>(0x10);
  // No image holds 0x10 and dladdr does not know it either, so this takes the last branch of
  // FillSymbolInfo, which leaves file and line at their defaults.
  SymbolResolutionContext{&map, nullptr}.FillSymbolInfo(&unknown);
  EXPECT_EQ(unknown.function_name, kUnknownFrameName);
  EXPECT_EQ(unknown.library, kUnknownLibrary);
  EXPECT_EQ(unknown.file_name, "");
  EXPECT_EQ(unknown.line, -1);
}

TEST_CASE("an address in an image that has no symbol for it is named by the image") {
  ElfMemoryMap map;
  // The first page of the C library holds its ELF header: in the image, in no function.
  Dl_info info;
  REQUIRE(dladdr(reinterpret_cast<const void*>(&strlen), &info) != 0);
  SymbolAtAddress header;
  // dli_fbase is where the image starts, and the ELF header is 64 bytes long in a 64-bit image, so
  // offset 16 falls inside it.
  header.address = static_cast<const char*>(info.dli_fbase) + 16;
  SymbolResolutionContext{&map, nullptr}.FillSymbolInfo(&header);
  const char* slash = strrchr(info.dli_fname, '/');
  // Neither the debug data nor dladdr has a symbol here, so the base name of the image in brackets
  // is expected.
  EXPECT_EQ(header.function_name,
            std::string("[") + (slash != nullptr ? slash + 1 : info.dli_fname) + "]");
}

TEST_CASE("an image keeps its name after its library is unloaded") {
  // Cutting the three characters of ".so" turns "libshapes.so" into "libshapes_copy.so". The copy
  // is a file of its own, so the loader maps it separately and closing it leaves the shared
  // library alone.
  const std::string copy = Library().path.substr(0, Library().path.size() - 3) + "_copy.so";
  testing::RunCommand("cp '" + Library().path + "' '" + copy + "'");
  void* handle = dlopen(copy.c_str(), RTLD_NOW | RTLD_LOCAL);
  REQUIRE(handle != nullptr);
  ElfMemoryMap map;
  const LoadedElf* elf = FindImage(map, "_copy.so");
  REQUIRE(elf != nullptr);
  // Drops the last reference, so the loader unmaps the copy and frees its record. The name
  // compared below must therefore be held by the map itself.
  REQUIRE_EQ(dlclose(handle), 0);
  // The loader's own copy of the name is gone now.
  EXPECT_EQ(elf->name, copy);
}

// Another library whose functions lie where libshapes.so has its own.
constexpr char kOtherSource[] = R"(
static int table[64];
int OtherFirst(int i) { return table[i] * 3 + 1; }
int OtherSecond(int i) { return table[i] * 5 + OtherFirst(i); }
int OtherThird(int i) { return table[i] * 7 + OtherSecond(i); }
int OtherFourth(int i) { return table[i] * 9 + OtherThird(i); }
)";

// "START-END" of the mapping that holds `address`, as /proc/self/maps lists it.
std::string MappingRange(uint64_t address) {
  ProcMapsIterator maps(0);
  uint64_t start, end, offset;
  char* flags;
  char* filename;
  int64_t inode;
  while (maps.Next(&start, &end, &flags, &offset, &inode, &filename)) {
    // `end` is the first address after the mapping, so an address equal to it belongs to a later
    // one.
    if (address < start || address >= end) continue;
    char range[64];
    // Lower-case hexadecimal without 0x is how the entries of /proc/self/map_files are named, for
    // example "7f0000000000-7f0000001000"; the caller opens the file by this text.
    snprintf(range, sizeof(range), "%lx-%lx", static_cast<unsigned long>(start),
             static_cast<unsigned long>(end));
    return range;
  }
  return "";
}

TEST_CASE("a library whose file was replaced or removed after loading is read as it was loaded") {
  const std::string dir = Library().path.substr(0, Library().path.rfind('/') + 1);
  {
    FILE* f = fopen((dir + "other.c").c_str(), "w");
    fputs(kOtherSource, f);
    fclose(f);
  }
  const struct {
    const char* name;
    const char* after_load;  // run with $L the loaded file's path
  } cases[] = {
      {"replaced", "mv \"$D/libother.so\" \"$L\""},
      {"removed", "rm \"$L\""},
  };
  // Read once from the original library. The copies loaded below have the same bytes, so these
  // values and names hold for them even after their path has changed.
  std::map<uint64_t, std::set<std::string>> names;
  const std::vector<NmSymbol> functions = NmFunctions(Library().path, &names);
  for (const auto& c : cases) {
    CAPTURE(c.name);
    // Built anew for each case, because "replaced" moves libother.so away.
    testing::RunCommand("cd " + dir + " && gcc -g -O1 -shared -fPIC -o libother.so other.c");
    const std::string loaded = dir + "libshapes_" + c.name + ".so";
    testing::RunCommand("cp '" + Library().path + "' '" + loaded + "'");
    void* handle = dlopen(loaded.c_str(), RTLD_NOW | RTLD_LOCAL);
    REQUIRE(handle != nullptr);
    // The change comes after dlopen and before the snapshot. Both commands touch the directory
    // entry alone: mv puts another file at the path and rm unlinks it, while the mapping keeps the
    // old file. Copying over the path would instead rewrite the very file that is mapped.
    testing::RunCommand("D='" + dir + "' L='" + loaded + "'; " + c.after_load);
    ElfMemoryMap map;
    // The image must still be found under the path it was loaded from, though that path now names
    // another file or none.
    const LoadedElf* elf = FindImage(map, "/libshapes_" + std::string(c.name) + ".so");
    REQUIRE(elf != nullptr);
    AddressQueryCache cache;
    const std::vector<uint64_t> pcs = PrefetchFunctionMiddles(*elf, functions, &map, &cache);
    // Each function has its own name or none (the image's, when the mapping cannot be read
    // without privilege), never the name or file of the code that the path holds now.
    int named = 0;
    for (size_t i = 0; i < functions.size(); ++i) {
      CAPTURE(functions[i].name);
      SymbolAtAddress symbol;
      symbol.address = reinterpret_cast<const void*>(pcs[i]);
      SymbolResolutionContext{&map, &cache}.FillSymbolInfo(&symbol);
      // The functions of the replacement all start with "Other", so this catches a name read from
      // the file now at the path.
      EXPECT(symbol.function_name.find("Other") == std::string::npos);
      EXPECT(symbol.file_name.find("other.c") == std::string::npos);
      if (names[functions[i].value].count(symbol.function_name) == 1) ++named;
    }
    // The mapped file is readable where the process may open its mappings (as root): every
    // function keeps its name and line then, as before the change on disk.
    const int fd = open(("/proc/self/map_files/" + MappingRange(elf->start)).c_str(), O_RDONLY);
    // The descriptor is just a probe of whether this process may open its mappings. Without that
    // right, the checks in the loop above are all that can be asked.
    if (fd >= 0) {
      close(fd);
      EXPECT_EQ(named, static_cast<int>(functions.size()));
      SymbolAtAddress one;
      one.address = dlsym(handle, "LongFunctionNameForTheBuffer");
      SymbolResolutionContext{&map, nullptr}.FillSymbolInfo(&one);
      EXPECT_EQ(one.function_name, "LongFunctionNameForTheBuffer");
      EXPECT_EQ(one.file_name, "shapes.cc");
    }
    REQUIRE_EQ(dlclose(handle), 0);
  }
}

TEST_CASE("the debug-info resolver writes at most buffer_size - 1 characters, none for size 0") {
  const uintptr_t address =
      reinterpret_cast<uintptr_t>(dlsym(Library().handle, "LongFunctionNameForTheBuffer"));
  void* resolver = VornelGetDebugInfoResolver();
  char function[16], file[16], library[16];
  int line = 0;
  // The filling shows whether a call wrote anything: after size 0 the first 'x' must still be
  // there, and `line` must still be 0.
  memset(function, 'x', sizeof(function));
  VornelLookupDebugInfo(resolver, address, function, file, &line, library, 0);
  EXPECT_EQ(function[0], 'x');
  EXPECT_EQ(line, 0);
  // A size of 8 leaves room for seven characters and the NUL, which cuts each of the three texts.
  // The library text " (/tmp/" takes for granted that the test directory lies under /tmp.
  VornelLookupDebugInfo(resolver, address, function, file, &line, library, 8);
  EXPECT_EQ(std::string(function), "LongFun");
  EXPECT_EQ(std::string(file), "shapes.");
  EXPECT_EQ(std::string(library), " (/tmp/");
  EXPECT(line > 0);
  // A null resolver returns before anything is looked up or written.
  VornelLookupDebugInfo(nullptr, address, function, file, &line, library, 8);
  VornelDeleteDebugInfoResolver(resolver);
  // Deleting a null pointer does nothing, so a caller may pass on a resolver it never got.
  VornelDeleteDebugInfoResolver(nullptr);
}

}  // namespace
}  // namespace vurevured_java_agent
