// Test support for the line-table reader: programs built once per test process with g++ in each
// DWARF form (versions 2 to 5, the 32- and the 64-bit format), the largest binary of this build,
// their line-table sections, the rows and file tables that llvm-dwarfdump-14 lists for them, and a
// walk over a section unit by unit as the native address cache makes it.
#ifndef UTIL_DEBUGINFO_TESTING_LINE_TABLES_H_
#define UTIL_DEBUGINFO_TESTING_LINE_TABLES_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "util/debuginfo/line_info.h"

namespace dwarf2reader {
namespace line_testing {

struct Program {
  std::string name;  // the form it shows ("dwarf5-64", ...)
  std::string path;
};

// The programs g++ builds from the same sources (several files, inline functions from a header,
// many functions), one per DWARF form.
const std::vector<Program>& BuiltPrograms();

// The largest ELF executable under the build directory that carries .debug_line; empty when
// there is none.
std::string LargestBinary();

// Copies of a file's line-table sections (empty when absent) and its ELF class's address size.
struct Sections {
  std::string line;
  std::string line_str;
  bool has_line_str = false;
  uint8_t address_size = 0;
};
Sections ReadSections(const std::string& path);

// What llvm-dwarfdump-14 --debug-line lists.
struct DumpedFile {
  std::string name;
  uint64_t dir_index = 0;
};
struct DumpedUnit {
  uint64_t offset = 0;
  int version = 0;
  std::vector<std::string> dirs;  // by number; missing numbers empty
  std::vector<DumpedFile> files;  // by number; version 2 to 4 lists no entry 0
  std::vector<char> file_listed;  // which numbers the dump lists (1 or 0)
};
struct DumpedRow {
  uint64_t address = 0;
  uint32_t line = 0;
  uint32_t column = 0;
  uint32_t file = 0;
  uint32_t discriminator = 0;
  bool end_sequence = false;
  size_t unit = 0;  // index into DumpedTable::units

  bool operator==(const DumpedRow& o) const {
    return address == o.address && line == o.line && column == o.column && file == o.file &&
           discriminator == o.discriminator && end_sequence == o.end_sequence && unit == o.unit;
  }
};
struct DumpedTable {
  std::vector<DumpedUnit> units;
  std::vector<DumpedRow> rows;  // in listing order
};
DumpedTable DumpLineTable(const std::string& path);

// Reads `section` unit by unit from offset 0 with a fresh handler from `make_handler` per unit,
// stopping at the first malformed unit or a count of 0, as the native address cache does. Each
// Start must return a count above 0 or mark its unit malformed, and never more than what is left.
struct WalkResult {
  int units = 0;           // Start calls
  bool malformed = false;  // the walk stopped at a malformed unit
};
WalkResult WalkUnits(const char* section, uint64_t size, const char* line_str,
                     uint64_t line_str_size, uint8_t address_size,
                     const std::function<std::unique_ptr<LineInfoHandler>()>& make_handler);

}  // namespace line_testing
}  // namespace dwarf2reader

#endif  // UTIL_DEBUGINFO_TESTING_LINE_TABLES_H_
