/*
 * Checks SymbolMap against three kinds of reference: what nm lists for the running test binary,
 * the answers of an unpacked map of the whole process, and small hand-written symbol tables. The
 * process-wide cases fill a map from the process's own mappings and query it at run-time
 * addresses, so addresses taken from a file first get a load bias added. The table-driven cases
 * feed the map through AddSymbol, or through ElfReader from a small assembled library. A map that
 * does not copy names points into text owned elsewhere, so that text has to outlive the queries.
 * Several cases also capture the log records of symbol_map.cc, and the capture has to start before
 * the map is built.
 */
#include "util/symbolize/symbol_map.h"

#include <cxxabi.h>
#include <dlfcn.h>
#include <elf.h>
#include <limits.h>
#include <link.h>
#include <stdlib.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "base/internal/test_temp_dir.h"
#include "base/proc_maps.h"
#include "core/debugging/internal/vdso_support.h"
#include "testing/child_process.h"
#include "testing/log_records.h"
#include "testing/test.h"
#include "testing/test_jvm.h"
#include "util/symbolize/elf_reader.h"
#include "util/symbolize/testing/elf_fixtures.h"

namespace util {
namespace {

using elf_testing::RunCommand;

// The link is resolved here, in this process, because "/proc/self/exe" passed on to nm would name
// the program of the child process instead.
std::string SelfPath() {
  char path[PATH_MAX];
  REQUIRE(realpath("/proc/self/exe", path) != nullptr);
  return path;
}

// The load bias of the program (the first image the loader lists).
uint64_t ProgramBias() {
  uint64_t bias = 0;
  dl_iterate_phdr(
      [](dl_phdr_info* info, size_t, void* data) {
        *static_cast<uint64_t*>(data) = info->dlpi_addr;
        // A non-zero result ends the walk, so bias keeps the first image's value and is not
        // overwritten by the libraries that follow.
        return 1;
      },
      &bias);
  return bias;
}

// Each call builds a new map from the mappings as they are at that moment, so a library that is to
// be covered must be loaded before the call.
std::unique_ptr<SymbolMap> ProcessMap(bool copy_names, int level) {
  auto map = std::make_unique<SymbolMap>(copy_names, level);
  ProcMapsIterator mappings(0);
  SymbolMap::PopulateSymbols(/*use_mapping_hints=*/true, &mappings, map.get());
  return map;
}

// The value is the address as the file states it, without load bias; ProgramBias() has to be added
// before the map is asked.
struct NmSymbol {
  uint64_t value;
  uint64_t size;
  std::string raw;        // as stored
  std::string demangled;  // as nm -C prints it
};

// The (value, name) pairs of a file's function symbols. nm's letters do not tell them apart from
// weak thread-local variables (both "W"); its System V format gives the ELF symbol type.
std::set<std::pair<uint64_t, std::string>> NmFunctionSymbols(const std::string& path) {
  std::istringstream listing(RunCommand("nm -f sysv --defined-only " + path));
  std::set<std::pair<uint64_t, std::string>> out;
  // "name|value|class|type|size|line|section"; mangled names hold no '|'.
  for (std::string line; std::getline(listing, line);) {
    std::vector<std::string> fields;
    std::istringstream columns(line);
    for (std::string f; std::getline(columns, f, '|');) {
      // An all-blank field is handled too: find_last_not_of gives npos, npos + 1 wraps to 0 and
      // everything is erased, after which the second erase works on an empty string.
      f.erase(f.find_last_not_of(' ') + 1);
      f.erase(0, f.find_first_not_of(' '));
      fields.push_back(f);
    }
    // Blank lines and headings fall out here as well, having too few columns or no FUNC in the
    // fourth one.
    if (fields.size() < 4 || fields[3] != "FUNC") continue;
    out.insert({strtoull(fields[1].c_str(), nullptr, 16), fields[0]});
  }
  return out;
}

// The sized function symbols of a file: nm lists them in table order, so the raw and the
// demangled listing pair up line by line.
std::vector<NmSymbol> NmTextSymbols(const std::string& path) {
  const std::set<std::pair<uint64_t, std::string>> functions = NmFunctionSymbols(path);
  // Both runs share these options. A filter given to only one of them would drop lines there and
  // shift the pairing of raw and demangled names.
  const std::string command = "nm -S --defined-only -p ";
  std::istringstream raw(RunCommand(command + path));
  std::istringstream demangled(RunCommand(command + "-C " + path));
  std::vector<NmSymbol> out;
  std::string raw_line, demangled_line;
  // Both streams advance on every pass, also for the lines skipped below, which keeps them in
  // step.
  while (std::getline(raw, raw_line) && std::getline(demangled, demangled_line)) {
    // "value size type name"; the name is the rest of the line.
    unsigned long long value = 0, size = 0;
    char type = 0;
    int name_at = 0;
    // A symbol without a size has no second number, so "value T name" stops after one conversion.
    // A type letter that is itself a hex digit, such as b or d, is read as the size instead, which
    // is why the type and the function set are checked too. %n is not counted in the result;
    // name_at stays 0 if the scan ends before it.
    if (sscanf(raw_line.c_str(), "%llx %llx %c %n", &value, &size, &type, &name_at) != 3 ||
        name_at == 0 || strchr("TtWw", type) == nullptr || size == 0 ||
        functions.count({value, raw_line.substr(name_at)}) == 0) {
      continue;
    }
    int demangled_at = 0;
    // Demangled names contain spaces, as in "f(int, char)", so only the offset where the name
    // begins is scanned and the rest of the line is taken whole.
    sscanf(demangled_line.c_str(), "%*x %*x %*c %n", &demangled_at);
    out.push_back({value, size, raw_line.substr(name_at), demangled_line.substr(demangled_at)});
  }
  return out;
}

// The nm listing is reduced to one symbol per address, symbols that overlap are set aside, and the
// others are looked up by raw and by demangled name.
TEST_CASE("Every function of the test binary is found at its first, middle and last byte") {
  const uint64_t bias = ProgramBias();
  std::vector<NmSymbol> symbols = NmTextSymbols(SelfPath());
  // An empty or badly parsed listing would otherwise let the test pass with nothing compared.
  REQUIRE_GT(symbols.size(), 1000u);

  // Among aliases (one address) the greatest raw name is the answer.
  std::map<uint64_t, const NmSymbol*> by_address;
  for (const NmSymbol& s : symbols) {
    // Indexing creates a null entry for a new address, so the first alias is taken and later ones
    // replace it only if their raw name is greater. With a_alias and z_alias the result is z_alias
    // in either order.
    const NmSymbol*& best = by_address[s.value];
    if (best == nullptr || s.raw > best->raw) best = &s;
  }
  // Symbols whose range meets another's (nested or overlapping ones) are answered by whichever
  // comes last at the byte asked for; they are not what this test is about.
  std::set<uint64_t> overlapping;
  // reach is the highest end seen so far and reach_from the start of the symbol that has it. Take
  // ranges 0x100-0x200, 0x120-0x130 and 0x150-0x160: the second marks itself and 0x100 but does
  // not move reach, so the third is still recognised as lying inside the first. Comparing
  // neighbours alone would miss that.
  uint64_t reach = 0, reach_from = 0;
  for (const auto& [address, s] : by_address) {
    if (address < reach) {
      overlapping.insert(address);
      overlapping.insert(reach_from);
    }
    if (address + s->size > reach) {
      reach = address + s->size;
      reach_from = address;
    }
  }

  // Names are not copied here, so the raw name comes back whole; a copying map would cut it at the
  // first dot and fail the comparison with nm.
  const std::unique_ptr<SymbolMap> map = ProcessMap(false, 0);
  std::vector<std::string> wrong;
  int checked = 0;
  int demangled_elsewise = 0;
  for (const auto& [address, s] : by_address) {
    if (overlapping.count(address) != 0) continue;
    // The map demangles with the C++ runtime's demangler, nm with its own copy of it; the two
    // come from different releases and print a few expression forms (the callee of a call in a
    // decltype, say) with different parentheses. Such a name is checked by its raw text only.
    // (A name the runtime does not demangle stays as it is, as nm leaves it.)
    int status = -1;
    char* runtime = abi::__cxa_demangle(s->raw.c_str(), nullptr, nullptr, &status);
    const bool demanglers_agree =
        s->demangled == (status == 0 && runtime != nullptr ? runtime : s->raw.c_str());
    // The demangler returns malloc'd memory, which the comparison above still reads, so it is
    // released only now. A failed call leaves null, which free accepts.
    free(runtime);
    if (!demanglers_agree) ++demangled_elsewise;
    // NmTextSymbols drops size 0, so the last probe never falls below the first. A symbol of size
    // 0x10 at 0x1000 is asked at 0x1000, 0x1008 and 0x100f; with size 1 all three probes coincide.
    for (uint64_t at : {address, address + s->size / 2, address + s->size - 1}) {
      const char* raw = nullptr;
      // The comparison with raw runs only after a successful lookup, because comparing a
      // std::string with a null pointer is undefined.
      if (!map->GetSymbolInfoAtPosition(bias + at, &raw, nullptr, nullptr) || s->raw != raw) {
        wrong.push_back(s->raw + " at +" + std::to_string(at - address) + ": " +
                        (raw != nullptr ? raw : "(none)"));
      }
      if (!demanglers_agree) continue;
      const std::string got = map->GetDemangledSymbolAtPosition(bias + at);
      if (got != s->demangled) {
        wrong.push_back(s->demangled + " at +" + std::to_string(at - address) + ": " + got);
      }
    }
    ++checked;
  }
  CAPTURE(wrong.size());
  // Mismatches are collected and at most twenty printed, so a systematic error does not flood the
  // output.
  for (size_t i = 0; i < wrong.size() && i < 20; ++i) MESSAGE(wrong[i]);
  EXPECT(wrong.empty());
  // Guards against the overlap filter emptying the test: more than nine tenths of the addresses
  // must really have been checked.
  EXPECT_GT(checked, static_cast<int>(by_address.size() * 9 / 10));
  // Nearly every demangled name is compared as well.
  EXPECT_LT(demangled_elsewise, checked / 100);

  // With copy names a split-off part "f.cold" and its function "f" share one stored text: the
  // name up to its first dot (a part of a part, "f.part.0.cold", is stored as "f").
  const std::unique_ptr<SymbolMap> copied = ProcessMap(true, 0);
  std::map<std::string, uint64_t> address_of;
  // Turned round to look up by name. A name that occurs at several addresses keeps the highest
  // one, as the walk is ascending and later entries overwrite earlier ones.
  for (const auto& [address, s] : by_address) address_of[s->raw] = address;
  for (const auto& [raw, address] : address_of) {
    // For "f.part.0.cold" the dot is found at 8, so the whole is "f.part.0"; both are stored as
    // "f". A part whose function is not in the table, for instance because an alias won its
    // address, is skipped.
    const size_t dot = raw.find(".cold");
    if (dot == std::string::npos) continue;
    const auto whole = address_of.find(raw.substr(0, dot));
    if (whole == address_of.end()) continue;
    const char* part_name = nullptr;
    const char* whole_name = nullptr;
    REQUIRE(copied->GetSymbolInfoAtPosition(bias + address, &part_name, nullptr, nullptr));
    REQUIRE(copied->GetSymbolInfoAtPosition(bias + whole->second, &whole_name, nullptr, nullptr));
    // Comparing as void pointers asks for the same storage, not merely for equal text.
    EXPECT_EQ(static_cast<const void*>(part_name), static_cast<const void*>(whole_name));
    EXPECT_EQ(std::string(part_name), raw.substr(0, raw.find('.')));
  }
}

// Addresses to ask about: the first, middle and last byte and the byte before of every symbol
// of every executable file mapping and of the vDSO.
std::vector<uint64_t> ProbeAddresses() {
  std::vector<uint64_t> probes;
  std::set<std::string> seen;
  ProcMapsIterator mappings(0);
  uint64_t start, end, offset;
  char *flags, *name;
  while (mappings.Next(&start, &end, &flags, &offset, nullptr, &name)) {
    // Only mappings backed by a file path pass. The vDSO is listed under a bracketed name, so it
    // is added separately after the loop.
    if (strncmp(flags, "r-x", 3) != 0 || name == nullptr || name[0] != '/') continue;
    // A file mapped executable more than once is probed only for its first such mapping.
    if (!seen.insert(name).second) continue;
    elf_testing::CollectingSink sink;
    ElfReader reader(name, 0, false);
    reader.VisitSymbols(&sink);
    // This is the exact bias where the segment's address equals its file offset. Elsewhere the
    // probes are merely shifted, which still serves for comparing one map with another.
    const uint64_t bias = start - offset;
    for (const elf_testing::Symbol& s : sink.symbols) {
      const uint64_t at = bias + s.value;
      // For a symbol of size 0 the last probe equals the first, at - 1; the repeat does no harm.
      for (uint64_t p : {at - 1, at, at + s.size / 2, at + s.size - 1}) probes.push_back(p);
    }
  }
  core::debugging_internal::VDSOSupport vdso;
  for (const auto& info : vdso) probes.push_back(reinterpret_cast<uintptr_t>(info.address));
  return probes;
}

// Holds the name as text, because maps packed at different levels need not return the same pointer
// for the same symbol.
struct Answer {
  bool found = false;
  std::string name;
  uint64_t start = 0;
  uint64_t size = 0;

  bool operator==(const Answer& o) const {
    return found == o.found && name == o.name && start == o.start && size == o.size;
  }
};

Answer Ask(const SymbolMap& map, uint64_t address) {
  Answer a;
  const char* name = nullptr;
  a.found = map.GetSymbolInfoAtPosition(address, &name, &a.start, &a.size);
  // The pointer is turned into a string only after a hit, as constructing one from null is
  // undefined.
  if (a.found) a.name = name;
  return a;
}

TEST_CASE("Every compression level answers alike for every symbol of the process, JVM included") {
  // Loaded before the probes are collected and before any map is built, so that its symbols are in
  // both.
  void* jvm = dlopen(testing::TestJvmLibraryPath(), RTLD_NOW | RTLD_LOCAL);
  // The loader's message is fetched before the check, so a failed load reports its reason.
  CAPTURE(dlerror());
  REQUIRE(jvm != nullptr);  // kept loaded
  const std::vector<uint64_t> probes = ProbeAddresses();
  // With four probes per file symbol this calls for roughly 57000 symbols, that is more than
  // 228000 addresses.
  REQUIRE_GT(probes.size(), 4 * 57000u);

  const std::unique_ptr<SymbolMap> unpacked = ProcessMap(false, 0);
  std::vector<Answer> expected;
  int found = 0;
  for (uint64_t p : probes) {
    expected.push_back(Ask(*unpacked, p));
    found += expected.back().found;
  }
  // Without this, maps that found nothing at all would agree with each other and pass.
  EXPECT_GT(found, static_cast<int>(probes.size() / 2));

  for (int level = 1; level <= 3; ++level) {
    CAPTURE(level);
    // The records are captured from before the map is built, since packing writes them, until
    // after all lookups. Exactly two lines therefore also means that packing ran once and the
    // lookups logged nothing.
    testing::LogRecords records({"symbol_map.cc"}, "symbol_map=1");
    const std::unique_ptr<SymbolMap> packed = ProcessMap(false, level);
    int differ = 0;
    for (size_t i = 0; i < probes.size(); ++i) differ += !(Ask(*packed, probes[i]) == expected[i]);
    EXPECT_EQ(differ, 0);

    const std::vector<std::string> lines = records.Take();
    REQUIRE_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "V1 Symbol table compression started");
    unsigned long long name_bytes, addr_bytes, size_bytes, total, unpacked_bytes;
    // sscanf returns 5 only if the fixed text between the numbers matches too, so this pins the
    // wording of the message up to the last number.
    REQUIRE_EQ(sscanf(lines[1].c_str(),
                      "V1 Symbol table compression finished. name_shrunk_array_ %llu, "
                      "addr_shrunk_array_ %llu, size_shrunk_array_ %llu, total size %llu versus "
                      "%llu",
                      &name_bytes, &addr_bytes, &size_bytes, &total, &unpacked_bytes),
               5);
    EXPECT_EQ(total, name_bytes + addr_bytes + size_bytes);
    EXPECT_LT(total, unpacked_bytes);
    // The unpacked size must be a whole number of Symbol records.
    EXPECT_EQ(unpacked_bytes % sizeof(SymbolMap::Symbol), 0u);
  }
}

constexpr uint64_t kNone = ~uint64_t{0};

// One AddSymbol call; the order in the table is the order of the calls, which matters for equal
// starts.
struct Added {
  const char* name;
  uint64_t start;
  uint64_t size;
};

struct Query {
  uint64_t address;
  const char* name;  // null: nothing found
  uint64_t size;     // kNone: not compared
};

TEST_CASE("Symbol map answers: equal starts, sizes, gaps and packed sizes") {
  struct Case {
    const char* what;
    std::vector<Added> symbols;
    std::vector<Query> queries;
    // Set where the expected answer depends on sizes being cut to 32 bits, which level 0 does not
    // do.
    bool packed_only;
  };
  // Ranges are half-open: size 0x10 at 0x1000 covers 0x1000 to 0x100f. For equal starts name and
  // size are chosen separately: beta with 0x10 followed by alpha with 0x100 gives the greater
  // name, beta, with the last size, 0x100, so 0x1050 is a hit. In the opposite order the size is
  // 0x10 and 0x1050 is a miss. The packed size 0x100000010 keeps only 0x10, so 0x1010 lies outside
  // it.
  const Case cases[] = {
      {"equal starts give the greatest name, whichever came first",
       {{"beta", 0x1000, 0x10}, {"alpha", 0x1000, 0x10}},
       {{0x1000, "beta", 0x10}},
       false},
      {"equal starts, reversed", {{"alpha", 0x1000, 0x10}, {"beta", 0x1000, 0x10}}, {{0x1000, "beta", 0x10}},
       false},
      {"equal starts: the size of the last one added decides",
       {{"alpha", 0x1000, 0x100}, {"beta", 0x1000, 0x10}},
       {{0x1050, nullptr, 0}, {0x100f, "beta", 0x10}},
       false},
      {"equal starts: a larger last size covers more",
       {{"beta", 0x1000, 0x10}, {"alpha", 0x1000, 0x100}},
       {{0x1050, "beta", 0x100}},
       false},
      {"size 0 reaches the next symbol",
       {{"zero_size", 0x1000, 0}, {"next", 0x1100, 0x10}},
       {{0x10ff, "zero_size", 0}, {0x1100, "next", 0x10}, {0x110f, "next", 0x10}, {0x1110, nullptr, 0}},
       false},
      {"a sized symbol ends at its size",
       {{"zero_size", 0x1000, 0x10}, {"next", 0x1100, 0x10}},
       {{0x10ff, nullptr, 0}, {0x100f, "zero_size", 0x10}},
       false},
      {"below the first symbol", {{"first", 0x1000, 0x10}}, {{0xfff, nullptr, 0}, {0, nullptr, 0}},
       false},
      {"added out of order", {{"hi", 0x3000, 0x10}, {"lo", 0x1000, 0x10}, {"mid", 0x2000, 0}},
       {{0x1000, "lo", 0x10}, {0x2fff, "mid", 0}, {0x3000, "hi", 0x10}},
       false},
      {"packed sizes keep their low 32 bits",
       {{"huge", 0x1000, 0x100000010}},
       {{0x100f, "huge", 0x10}, {0x1010, nullptr, 0}},
       true},
      {"an empty map", {}, {{0x1000, nullptr, 0}}, false},
  };
  for (const Case& c : cases) {
    for (int level : {0, 1, 2, 3}) {
      if (c.packed_only && level == 0) continue;
      CAPTURE(std::string(c.what));
      CAPTURE(level);
      std::vector<std::string> names;  // the map keeps pointers to these
      // Short strings keep their characters inside the string object, so a growing vector would
      // move them and leave the map with dangling pointers. Reserving first prevents any
      // reallocation.
      names.reserve(c.symbols.size());
      SymbolMap map(false, level);
      for (const Added& s : c.symbols) {
        names.emplace_back(s.name);
        const std::string& name = names.back();
        // The end passed is one past the terminator, because the NUL has to lie within the range.
        REQUIRE(map.AddSymbol(name.c_str(), name.c_str() + name.size() + 1, s.start, s.size));
      }
      for (const Query& q : c.queries) {
        CAPTURE(q.address);
        const char* name = nullptr;
        uint64_t start = 0, size = 0;
        const bool found = map.GetSymbolInfoAtPosition(q.address, &name, &start, &size);
        EXPECT_EQ(found, q.name != nullptr);
        const std::string want = q.name != nullptr ? q.name : "";
        // A miss gives an empty string. The names in the table are not ABI encodings, so the
        // demangled form equals the raw one.
        EXPECT_EQ(map.GetDemangledSymbolAtPosition(q.address), want);
        if (found && q.name != nullptr) {
          EXPECT_EQ(std::string(name), q.name);
          if (q.size != kNone) EXPECT_EQ(size, q.size);
          EXPECT_LE(start, q.address);
        }
      }
    }
  }
}

TEST_CASE("AddSymbol refuses bad symbols with an ERROR line") {
  // The array is "fn", a NUL, "tail" and a final NUL, 8 bytes in all. An end of kName + 3 just
  // includes the first NUL, kName + 2 just excludes it, and kName + 4 is a start beyond the end
  // kName + 3.
  static const char kName[] = "fn\0tail";
  static const char kUnterminated[] = {'a', 'b', 'c'};
  struct Case {
    const char* what;
    const char* name;
    const char* name_end;
    uint64_t start;
    uint64_t size;
    std::string message;  // empty: accepted
  };
  // Formats an address as a stream does, to match the pointers printed in the log line.
  auto pointer = [](const void* p) {
    std::ostringstream s;
    s << p;
    return s.str();
  };
  // The overflow rows sit on both sides of the limit: 0xffffffffffffff00 + 0xff is the largest
  // 64-bit value and is accepted, while adding 0x200 wraps round to 0x100 and is refused.
  const Case cases[] = {
      {"accepted", kName, kName + sizeof(kName), 0x1000, 0x10, ""},
      {"the NUL is the last byte before the end", kName, kName + 3, 0x1000, 0x10, ""},
      {"ends at the top", kName, kName + 3, 0xffffffffffffff00, 0xff, ""},
      {"start + size overflows", kName, kName + 3, 0xffffffffffffff00, 0x200,
       "E Rejecting invalid symbol: fn start=0xffffffffffffff00 size: 0x200"},
      {"name at its end", kName + 3, kName + 3, 0x1000, 0x10,
       "E Rejecting invalid symbol: " + pointer(kName + 3) +
           " is past string section end: " + pointer(kName + 3)},
      {"name past its end", kName + 4, kName + 3, 0x1000, 0x10,
       "E Rejecting invalid symbol: " + pointer(kName + 4) +
           " is past string section end: " + pointer(kName + 3)},
      {"no NUL before the end", kUnterminated, kUnterminated + 3, 0x1000, 0x10,
       "E Rejecting invalid symbol: name not NUL-terminated within [" + pointer(kUnterminated) +
           ", " + pointer(kUnterminated + 3) + ") range"},
      {"NUL just at the end", kName, kName + 2, 0x1000, 0x10,
       "E Rejecting invalid symbol: name not NUL-terminated within [" + pointer(kName) + ", " +
           pointer(kName + 2) + ") range"},
      {"null name", nullptr, kName, 0x1000, 0x10,
       "E Rejecting invalid symbol: (null) start=0x1000 size: 0x10"},
  };
  for (const Case& c : cases) {
    CAPTURE(std::string(c.what));
    testing::LogRecords records({"symbol_map.cc"});
    SymbolMap map(false, 0);
    // An empty message doubles as the expected result: accepted symbols log nothing, refused ones
    // log exactly one line.
    EXPECT_EQ(map.AddSymbol(c.name, c.name_end, c.start, c.size), c.message.empty());
    const std::vector<std::string> lines = records.Take();
    if (c.message.empty()) {
      EXPECT(lines.empty());
      EXPECT(map.GetSymbolInfoAtPosition(c.start, nullptr, nullptr, nullptr));
    } else {
      REQUIRE_EQ(lines.size(), 1u);
      EXPECT_EQ(lines[0], c.message);
      // A refused symbol must leave nothing behind in the map.
      EXPECT_FALSE(map.GetSymbolInfoAtPosition(c.start, nullptr, nullptr, nullptr));
    }
  }
}

TEST_CASE("Copied names are cut at their first dot and stored once") {
  // The first three names all become "foo" whatever their order, even though a part comes before
  // its function. ".hidden" has its first dot at index 0, so an empty name is stored.
  const std::string names[] = {"foo.cold", "foo", "foo.part.0", ".hidden", "bar"};
  SymbolMap map(true, 3);
  uint64_t start = 0x1000;
  for (const std::string& name : names) {
    // The map copies: the text may go away.
    std::string copy = name;
    REQUIRE(map.AddSymbol(copy.c_str(), copy.c_str() + copy.size() + 1, start, 0x10));
    // The new text has the same length, so the characters are overwritten in place; a map that had
    // kept the pointer would now return x's.
    copy.assign(copy.size(), 'x');
    start += 0x10;
  }
  const char* stored[5];
  for (int i = 0; i < 5; ++i) {
    REQUIRE(map.GetSymbolInfoAtPosition(0x1000 + 0x10 * i, &stored[i], nullptr, nullptr));
  }
  EXPECT_EQ(std::string(stored[0]), "foo");
  EXPECT_EQ(static_cast<const void*>(stored[0]), static_cast<const void*>(stored[1]));
  EXPECT_EQ(static_cast<const void*>(stored[0]), static_cast<const void*>(stored[2]));
  EXPECT_EQ(std::string(stored[3]), "");
  EXPECT_EQ(std::string(stored[4]), "bar");
}

// The stored size shows whether a map packs: 0x100000010 comes back whole when unpacked and as
// 0x10 when packed. Level 7 must therefore behave as a packing level and -1 as level 0.
TEST_CASE("Compression levels outside 0..3 are clamped") {
  struct Case {
    int level;
    bool packs;
  };
  for (const Case& c : {Case{7, true}, Case{-1, false}, Case{0, false}, Case{3, true}}) {
    CAPTURE(c.level);
    testing::LogRecords records({"symbol_map.cc"}, "symbol_map=1");
    static const char kName[] = "f";
    SymbolMap map(false, c.level);
    REQUIRE(map.AddSymbol(kName, kName + sizeof(kName), 0x1000, 0x100000010));
    uint64_t size = 0;
    REQUIRE(map.GetSymbolInfoAtPosition(0x1000, nullptr, nullptr, &size));
    // Packing keeps 32 bits of a size.
    EXPECT_EQ(size, c.packs ? 0x10u : 0x100000010u);
    // Taken only after the lookup, so packing that happens as late as the first query is still
    // recorded.
    const std::vector<std::string> lines = records.Take();
    EXPECT_EQ(!lines.empty() && lines[0] == "V1 Symbol table compression started", c.packs);
  }
}

// "_Z" alone is a prefix with no name after it and comes back unchanged, as does the empty string.
TEST_CASE("Demangle turns ABI names into C++ and leaves others alone") {
  struct Case {
    const char* name;
    const char* expected;
  };
  const Case cases[] = {
      {"_Z3foov", "foo()"},
      {"main", "main"},
      {"_ZN2ns5Shape4AreaEv", "ns::Shape::Area()"},
      {"_Z", "_Z"},
      {"i", "int"},  // type names too, as type_info gives them
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(Demangle(c.name), c.expected);
}

// Function symbols at one address (aliases), one nested in another, one reaching past the one
// before it, a sized and an unsized untyped label, and an object in the text.
constexpr char kAliasSource[] = R"(
        .text
        .globl  outer, a_alias, z_alias, inner, straddle, sized_label, unsized_label, data_in_text
        .type   outer, @function
        .type   a_alias, @function
        .type   z_alias, @function
outer:
a_alias:
z_alias:
        .fill   0x40, 1, 0x90
        .size   outer, 0x40
        .size   a_alias, 0x40
        .size   z_alias, 0x40
        .type   inner, @function
        .set    inner, outer + 0x10
        .size   inner, 0x10
        .type   straddle, @function
        .set    straddle, outer + 0x30
        .size   straddle, 0x20
        .fill   0x10, 1, 0x90
sized_label:
        .fill   0x8, 1, 0x90
        .size   sized_label, 0x8
unsized_label:
        .fill   0x8, 1, 0x90
        .type   data_in_text, @object
data_in_text:
        .fill   0x8, 1, 0
        .size   data_in_text, 0x8
)";

TEST_CASE("AddSymbols adds one function per address, at run-time addresses") {
  base_internal_testing::TestTempDir temp;
  const std::string dir = temp.path() + "/";
  elf_testing::WriteFile(dir + "aliases.s", kAliasSource);
  // Without the standard startup files .text begins with outer, so the section's offset is also
  // that of outer. Stripping removes .symtab but leaves the dynamic symbols in place.
  RunCommand("cd " + dir + " && gcc -shared -nostdlib -o aliases.so aliases.s" +
             " && strip --strip-all -o stripped.so aliases.so");
  const std::string library = dir + "aliases.so";
  const elf_testing::Section text =
      elf_testing::FindSection(elf_testing::ReadFile(library), ".text");
  REQUIRE_GE(text.index, 0);
  // The text mapped at kBase from file offset kMapOffset.
  constexpr uint64_t kBase = 0x7f0000400000;
  constexpr uint64_t kMapOffset = 0x1000;
  // Turns a file offset into a run-time address: the mapping starts at kBase with byte kMapOffset
  // of the file. The library is never loaded; the addresses exist only in the map.
  const uint64_t outer = kBase + text.offset - kMapOffset;

  struct Case {
    const char* file;
    bool process_dynsyms;
    uint64_t at;       // from outer
    const char* name;  // null: none
    uint64_t size;
  };
  // Offsets from outer: outer and its aliases take 0 to 0x3f, inner 0x10 to 0x1f, straddle 0x30 to
  // 0x4f, sized_label 0x50 to 0x57, unsized_label starts at 0x58 and data_in_text at 0x60. Where
  // outer and straddle overlap, at 0x30, the later start answers.
  const Case cases[] = {
      {"aliases.so", true, 0, "z_alias", 0x40},
      {"aliases.so", true, 0x10, "z_alias", 0x40},  // inner lies inside outer: left out
      {"aliases.so", true, 0x2f, "z_alias", 0x40},
      {"aliases.so", true, 0x30, "straddle", 0x20},
      {"aliases.so", true, 0x4f, "straddle", 0x20},
      {"aliases.so", true, 0x50, "sized_label", 0x8},
      {"aliases.so", true, 0x58, nullptr, 0},  // an untyped label without size
      {"aliases.so", true, 0x60, nullptr, 0},  // an object
      // Without .symtab the dynamic symbols serve, unless switched off.
      {"stripped.so", true, 0, "z_alias", 0x40},
      {"stripped.so", true, 0x30, "straddle", 0x20},
      {"stripped.so", true, 0x50, "sized_label", 0x8},
      {"stripped.so", false, 0, nullptr, 0},
  };
  const bool saved = FLAGS_elfreader_process_dynsyms;
  for (const Case& c : cases) {
    CAPTURE(c.file);
    CAPTURE(c.at);
    FLAGS_elfreader_process_dynsyms = c.process_dynsyms;
    SymbolMap map(false, 0);
    ElfReader reader(dir + c.file, 0, /*leak_mmap=*/false);  // keeps the names while it lives
    reader.AddSymbols(&map, kBase, kMapOffset);
    // The flag is global to the process, so it is put back before any check runs.
    FLAGS_elfreader_process_dynsyms = saved;
    const char* name = nullptr;
    uint64_t size = 0;
    const bool found = map.GetSymbolInfoAtPosition(outer + c.at, &name, nullptr, &size);
    EXPECT_EQ(found, c.name != nullptr);
    if (!found || c.name == nullptr) continue;
    EXPECT_EQ(std::string(name), c.name);
    EXPECT_EQ(size, c.size);
  }
}

// The cached map is made once per process; each case runs in a process of its own.
TEST_CASE("The cached map is built on first use (fresh process)") {
  // The outer run starts this same case twice by its title, which must match the one above; in the
  // child InFreshProcess() is true and the part after this block does the checking.
  if (!testing::InFreshProcess()) {
    struct Case {
      const char* test_srcdir;  // null: unset
    };
    for (const Case& c : {Case{nullptr}, Case{"/nonexistent"}}) {
      CAPTURE(c.test_srcdir);
      // Set before the child starts so that it inherits the variable, and removed again before the
      // next round. Only its presence counts here, not whether the directory exists.
      if (c.test_srcdir != nullptr) setenv("TEST_SRCDIR", c.test_srcdir, 1);
      const testing::ChildResult r =
          testing::RunTestCaseInFreshProcess("The cached map is built on first use (fresh process)");
      unsetenv("TEST_SRCDIR");
      CAPTURE(r.output);
      EXPECT(testing::PassedInFreshProcess(r));
    }
    return;
  }
  const bool under_test_srcdir = getenv("TEST_SRCDIR") != nullptr;
  EXPECT_EQ(core::GetFlag(FLAGS_symbol_map_compression_level), under_test_srcdir ? 0 : 3);
  testing::LogRecords records({"symbol_map.cc"}, "symbol_map=1");
  // Has to come before GetCached(), which creates the map and changes the answer.
  EXPECT_FALSE(SymbolMap::IsCacheInitialized());
  SymbolMap* map = SymbolMap::GetCached();
  REQUIRE(map != nullptr);
  EXPECT(SymbolMap::IsCacheInitialized());
  EXPECT_EQ(SymbolMap::GetCached(), map);
  const std::vector<std::string> lines = records.Take();
  // Packed by default, unpacked in tests.
  EXPECT_EQ(lines.size(), under_test_srcdir ? 0u : 2u);
  // One byte past the entry point has to be resolved by range and not by an exact start address.
  const std::string here = map->GetDemangledSymbolAtPosition(
      reinterpret_cast<uintptr_t>(&SymbolMap::GetCached) + 1);
  EXPECT_EQ(here, "util::SymbolMap::GetCached()");
}

}  // namespace
}  // namespace util
