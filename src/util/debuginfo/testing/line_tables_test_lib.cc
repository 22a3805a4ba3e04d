/*
 * Builds small programs with g++ in several DWARF forms and offers two independent views of an ELF
 * file's line tables: the text llvm-dwarfdump-14 prints, parsed into units and rows, and the raw
 * sections, which LineInfo reads. A test typically takes a path from BuiltPrograms or
 * LargestBinary, passes it to DumpLineTable for the expected rows and to ReadSections for the
 * bytes, then runs WalkUnits over those bytes with its own handlers. The compiled programs are the
 * only state kept between calls; the first call of BuiltPrograms creates them.
 */
#include <sys/stat.h>

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <sstream>

#include "base/internal/test_temp_dir.h"
#include "testing/test.h"
#include "util/debuginfo/byte_reader.h"
#include "util/debuginfo/testing/line_tables.h"
#include "util/symbolize/elf_reader.h"
#include "util/symbolize/testing/elf_fixtures.h"

namespace dwarf2reader {
namespace line_testing {
namespace {

using util::elf_testing::RunCommand;
using util::elf_testing::WriteFile;

// Tied to kMain, which calls part0 to part2 by name: with a smaller count the link fails, and a
// further part goes uncalled until kMain names it.
constexpr int kParts = 3;
constexpr int kFunctionsPerPart = 40;

// Inline functions with loops and branches: their rows interleave with the callers' and carry
// discriminators at -O2.
constexpr char kHeader[] = R"(#pragma once
inline int Mix(int x) {
  int r = x;
  for (int i = 0; i < x; ++i)
    if (i % 3 == 0) r ^= i * 7; else r += i;
  return r;
}
template <int N>
inline int Scaled(int x) {
  return Mix(x) * N + x;
}
)";

// Writes one source file of near-identical functions. For part 1 and i = 7 the function is f1_7
// and calls Scaled<3>, since 7 % 5 + 1 is 3; the five template instances thus recur across the
// functions. The noinline attribute keeps each function's code out of its caller.
std::string PartSource(int part) {
  std::ostringstream out;
  out << "#include \"shapes.h\"\n";
  for (int i = 0; i < kFunctionsPerPart; ++i) {
    out << "__attribute__((noinline)) int f" << part << "_" << i << "(int x) {\n"
        << "  int total = Scaled<" << i % 5 + 1 << ">(x);\n"
        << "  for (int j = 0; j < x; ++j)\n"
        << "    total += Mix(j + " << i << ");\n"
        << "  return total;\n"
        << "}\n";
  }
  out << "int part" << part << "(int x) {\n  int sum = 0;\n";
  for (int i = 0; i < kFunctionsPerPart; ++i) out << "  sum += f" << part << "_" << i << "(x);\n";
  out << "  return sum;\n}\n";
  return out.str();
}

// Passing argc on keeps the argument unknown at compile time, so the loops cannot be folded to
// constants.
constexpr char kMain[] = R"(int part0(int); int part1(int); int part2(int);
int main(int argc, char**) { return part0(argc) + part1(argc) + part2(argc); }
)";

struct Form {
  // Also the output file's name in the temporary directory, so it must be unique and need no shell
  // quoting.
  const char* name;
  const char* options;
};
// -gno-as-loc-support has the compiler write the table itself: the only way to the 64-bit format
// and to version 2, and a second writer besides the assembler.
constexpr Form kForms[] = {
    {"dwarf2", "-O2 -gdwarf-2 -gno-as-loc-support"},
    {"dwarf3", "-O2 -gdwarf-3"},
    {"dwarf4", "-O2 -gdwarf-4"},
    {"dwarf5", "-O2 -gdwarf-5"},
    {"dwarf5-64", "-O2 -gdwarf-5 -gdwarf64 -gno-as-loc-support"},
    {"dwarf4-64", "-O1 -gdwarf-4 -gdwarf64 -gno-as-loc-support"},
};

// Compiles each form from one set of sources. The directory object is static because the returned
// paths point into it and must stay valid after this function returns; the vector is never
// deleted, for the same reason.
std::vector<Program>* Build() {
  static base_internal_testing::TestTempDir temp;  // removed at exit
  const std::string d = temp.path() + "/";
  RunCommand("mkdir -p " + d + "inc " + d + "src");
  WriteFile(d + "inc/shapes.h", kHeader);
  WriteFile(d + "main.cc", kMain);
  std::string sources = "main.cc";
  for (int part = 0; part < kParts; ++part) {
    // One part in a directory of its own, so that tables name more than one directory.
    const std::string file =
        (part == 0 ? "" : "src/") + std::string("part") + std::to_string(part) + ".cc";
    WriteFile(d + file, PartSource(part));
    sources += " " + file;
  }
  // Running from the directory itself lets the compiler see relative names such as src/part1.cc,
  // and lets -Iinc find shapes.h for the parts in both places.
  auto* programs = new std::vector<Program>;
  // The forms compile side by side; the command fails when any compile does.
  std::string command = "cd " + d + " && pids=''";
  // The braces confine the & to one g++ run; without them the shell would put the whole && chain
  // before it in the background, cd and pids included. Each process number is collected from $!
  // because a plain wait returns 0 even when a compile failed, while wait with a number returns
  // that compile's status.
  for (const Form& form : kForms) {
    programs->push_back({form.name, d + form.name});
    command += std::string(" && { g++ ") + form.options + " -Iinc -o " + form.name + " " + sources +
               " & pids=\"$pids $!\"; }";
  }
  command += " && for p in $pids; do wait $p || exit 1; done";
  RunCommand(command);
  return programs;
}

// Takes what lies between the first and the last quote, so quotes inside the name survive. Text
// with no quote or just one gives an empty string.
std::string Unquote(const std::string& text) {
  const size_t first = text.find('"');
  const size_t last = text.rfind('"');
  if (first == std::string::npos || last <= first) return "";
  return text.substr(first + 1, last - first - 1);
}

// strtoull skips the padding after the bracket and stops at the closing one: "file_names[  3]:"
// gives 3. Callers have already matched a prefix that ends in '['.
uint64_t IndexInBrackets(const std::string& line) {
  return strtoull(line.c_str() + line.find('[') + 1, nullptr, 10);
}

// Grows the vector as needed, filling gaps with default elements: index 1 on an empty vector
// leaves a blank entry 0, as for the file numbers of versions 2 to 4. The reference lasts only
// until the vector next grows.
template <typename T>
T& At(std::vector<T>* v, uint64_t index) {
  if (v->size() <= index) v->resize(index + 1);
  return (*v)[index];
}

}  // namespace

// The function-local static makes the first caller pay for the compiles and has concurrent first
// callers wait for the same result.
const std::vector<Program>& BuiltPrograms() {
  static const std::vector<Program>* const programs = Build();
  return *programs;
}

// Gathers sizes first and opens files only afterwards, from the largest down, so the search ends
// at the first one with a non-empty .debug_line.
std::string LargestBinary() {
  namespace fs = std::filesystem;
  std::vector<std::pair<uintmax_t, std::string>> candidates;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(VORNEL_BUILD_DIR, ec), end; !ec && it != end;
       it.increment(ec)) {
    // Kept apart from ec, which ends the walk: an entry whose type cannot be read is skipped and
    // the walk goes on.
    std::error_code entry_ec;
    if (!it->is_regular_file(entry_ec) || entry_ec) continue;
    if ((it->status(entry_ec).permissions() & fs::perms::owner_exec) == fs::perms::none) {
      continue;
    }
    candidates.emplace_back(it->file_size(entry_ec), it->path().string());
  }
  // Sorting through reverse iterators puts the largest first; equal sizes fall back to the path,
  // in descending order.
  std::sort(candidates.rbegin(), candidates.rend());
  for (const auto& [size, path] : candidates) {
    if (!ReadSections(path).line.empty()) return path;
  }
  return "";
}

Sections ReadSections(const std::string& path) {
  Sections s;
  util::ElfReader reader(path, 0, false);
  // 0 stands for a file that is neither ELF class.
  s.address_size = reader.IsElf64File() ? 8 : (reader.IsElf32File() ? 4 : 0);
  uint64_t size = 0;
  if (const char* line = reader.GetSectionByName(".debug_line", &size)) s.line.assign(line, size);
  size = 0;
  if (const char* str = reader.GetSectionByName(".debug_line_str", &size)) {
    s.line_str.assign(str, size);
    // Tells a section that is present but empty from one that is absent; line_str is empty in both
    // cases.
    s.has_line_str = true;
  }
  return s;
}

// Parses the listing line by line, with `unit` and `file` as the current context: a "debug_line["
// line opens a unit, a "file_names[" line opens a file, and the attribute lines after it fill that
// file. Lines of other kinds are passed over, as is everything before the first unit.
DumpedTable DumpLineTable(const std::string& path) {
  std::istringstream dump(RunCommand("llvm-dwarfdump-14 --debug-line '" + path + "' 2>/dev/null"));
  DumpedTable table;
  DumpedUnit* unit = nullptr;
  DumpedFile* file = nullptr;
  std::string line;
  while (std::getline(dump, line)) {
    const size_t start = line.find_first_not_of(' ');
    if (start == std::string::npos) continue;
    const std::string text = line.substr(start);
    if (text.rfind("debug_line[", 0) == 0) {
      table.units.emplace_back();
      // Adding a unit can move the vector's elements, so the pointer is taken anew, and `file`,
      // which pointed into the previous unit, is dropped.
      unit = &table.units.back();
      unit->offset = strtoull(text.c_str() + strlen("debug_line["), nullptr, 16);
      file = nullptr;
    } else if (unit == nullptr) {
      continue;
    } else if (text.rfind("version:", 0) == 0) {
      unit->version = atoi(text.c_str() + strlen("version:"));
    } else if (text.rfind("include_directories[", 0) == 0) {
      At(&unit->dirs, IndexInBrackets(text)) = Unquote(text);
    } else if (text.rfind("file_names[", 0) == 0) {
      const uint64_t index = IndexInBrackets(text);
      file = &At(&unit->files, index);
      // Marks a number the dump really shows, as opposed to a gap that At filled with a blank
      // entry.
      At(&unit->file_listed, index) = 1;
    } else if (file != nullptr && text.rfind("name:", 0) == 0) {
      file->name = Unquote(text);
    } else if (file != nullptr && text.rfind("dir_index:", 0) == 0) {
      file->dir_index = strtoull(text.c_str() + strlen("dir_index:"), nullptr, 10);
    } else if (text.rfind("0x", 0) == 0) {
      DumpedRow row;
      unsigned isa = 0;
      if (sscanf(text.c_str(), "%" SCNx64 " %" SCNu32 " %" SCNu32 " %" SCNu32 " %u %" SCNu32,
                 &row.address, &row.line, &row.column, &row.file, &isa, &row.discriminator) != 6) {
        continue;
      }
      row.end_sequence = text.find("end_sequence") != std::string::npos;
      // An index stays valid when a later unit moves the vector; a pointer would not.
      row.unit = table.units.size() - 1;
      table.rows.push_back(row);
    }
  }
  return table;
}

WalkResult WalkUnits(const char* section, uint64_t size, const char* line_str,
                     uint64_t line_str_size, uint8_t address_size,
                     const std::function<std::unique_ptr<LineInfoHandler>()>& make_handler) {
  ByteReader reader(ENDIANNESS_LITTLE);
  reader.SetAddressSize(address_size);
  WalkResult result;
  uint64_t offset = 0;
  while (offset < size) {
    std::unique_ptr<LineInfoHandler> handler = make_handler();
    // Each LineInfo gets the whole remainder of the section, since only Start finds where the unit
    // ends. With units of 120 and 180 bytes in a section of 300, the calls see 300 and then 180
    // bytes, and the walk ends at offset 300.
    LineInfo info(section + offset, size - offset, line_str, line_str_size, &reader, handler.get());
    const uint64_t count = info.Start();
    ++result.units;
    // A count of 0 would leave the offset where it is and read the same unit again without end.
    if (count == 0 && !info.malformed()) FAIL_TEST("Start returned 0 for a unit read whole");
    if (count > size - offset) FAIL_TEST("Start returned more than the buffer");
    if (info.malformed()) {
      // Once a unit is malformed, the start of the next one is unknown, so Start has to claim
      // everything that is left. The unit is already included in result.units.
      if (count != size - offset) FAIL_TEST("a malformed unit did not return the buffer length");
      result.malformed = true;
      break;
    }
    offset += count;
  }
  return result;
}

}  // namespace line_testing
}  // namespace dwarf2reader
