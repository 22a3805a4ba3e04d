// The reader against llvm-dwarfdump-14 on real line tables: programs g++ builds in every DWARF form
// (versions 2 to 5, 32- and 64-bit) and the largest binary of this build. Every row and file table
// must be the tool's, and queries at the first, middle and last byte of every function must get the
// row the tool lists last among those at the highest address not above the query, or line 0 when
// that row is more than 4096 bytes below.
#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "testing/test.h"
#include "util/debuginfo/address_query.h"
#include "util/debuginfo/line_info.h"
#include "util/debuginfo/line_info_query_handler.h"
#include "util/debuginfo/testing/line_tables.h"
#include "util/symbolize/elf_reader.h"
#include "util/symbolize/testing/elf_fixtures.h"

namespace dwarf2reader {
namespace line_testing {
namespace {

constexpr int32_t kMaxDistance = 4096;
// Queries are asked as absolute addresses of an image loaded here.
constexpr uint64_t kLoadBias = 0x7f0000000000;
constexpr int kFunctionType = 2;  // STT_FUNC

// Records what a unit reports, with the unit's index.
struct Recorded {
  struct Unit {
    std::vector<std::string> dirs;
    std::vector<DumpedFile> files;
  };
  std::vector<Unit> units;
  std::vector<DumpedRow> rows;
};

class RecordingHandler : public LineInfoHandler {
 public:
  explicit RecordingHandler(Recorded* out) : out_(out) { out_->units.emplace_back(); }
  void DefineDir(const std::string_view& name, uint32_t dir_num) override {
    REQUIRE_EQ(dir_num, out_->units.back().dirs.size());
    out_->units.back().dirs.emplace_back(name);
  }
  void DefineFile(const std::string_view& name, int32_t file_num, uint32_t dir_num, uint64_t,
                  uint64_t) override {
    REQUIRE_EQ(static_cast<size_t>(file_num), out_->units.back().files.size());
    out_->units.back().files.push_back({std::string(name), dir_num});
  }
  void AddLine(uint64_t address, uint32_t file_num, uint32_t line, uint32_t column,
               uint32_t discriminator, bool end_sequence) override {
    out_->rows.push_back(
        {address, line, column, file_num, discriminator, end_sequence, out_->units.size() - 1});
  }

 private:
  Recorded* const out_;
};

class FunctionSink : public util::ElfReader::SymbolSink {
 public:
  void AddSymbol(const char*, uint64_t value, uint64_t size, int, int type, int) override {
    if (type == kFunctionType && size > 0 && value != 0) functions.emplace_back(value, size);
  }
  std::vector<std::pair<uint64_t, uint64_t>> functions;
};

// The answer the tool's listing gives for an image-relative address.
struct Expected {
  std::string directory;
  std::string file_name;
  uint32_t line = 0;
  uint32_t discriminator = 0;
};

Expected ExpectedFor(const DumpedTable& dump, const std::map<uint64_t, size_t>& last_row_at,
                     uint64_t key) {
  auto it = last_row_at.upper_bound(key);
  if (it == last_row_at.begin()) return {};
  --it;
  if (key - it->first > kMaxDistance) return {};
  const DumpedRow& row = dump.rows[it->second];
  const DumpedUnit& unit = dump.units[row.unit];
  // A file number past the table names entry 0.
  const uint32_t file_num = row.file < unit.files.size() ? row.file : 0;
  Expected e;
  e.file_name = file_num < unit.file_listed.size() && unit.file_listed[file_num]
                    ? unit.files[file_num].name
                    : std::string(LineInfo::kUnusedEntry);
  const uint64_t dir = file_num < unit.files.size() ? unit.files[file_num].dir_index : 0;
  if (dir != 0 && dir < unit.dirs.size()) e.directory = unit.dirs[dir];
  e.line = row.line;
  e.discriminator = row.discriminator;
  return e;
}

void CompareWithDump(const std::string& path) {
  CAPTURE(path);
  const Sections sections = ReadSections(path);
  REQUIRE_FALSE(sections.line.empty());
  REQUIRE_NE(sections.address_size, 0);
  const DumpedTable dump = DumpLineTable(path);
  REQUIRE_FALSE(dump.rows.empty());
  const char* line_str = sections.has_line_str ? sections.line_str.data() : nullptr;

  // Every unit, file table and row as listed.
  Recorded recorded;
  const WalkResult walk = WalkUnits(sections.line.data(), sections.line.size(), line_str,
                                    sections.line_str.size(), sections.address_size,
                                    [&] { return std::make_unique<RecordingHandler>(&recorded); });
  EXPECT_FALSE(walk.malformed);
  REQUIRE_EQ(recorded.units.size(), dump.units.size());
  for (size_t u = 0; u < dump.units.size(); ++u) {
    const DumpedUnit& want = dump.units[u];
    const Recorded::Unit& got = recorded.units[u];
    CAPTURE(want.offset);
    const size_t first_listed = want.version >= 5 ? 0 : 1;
    if (want.version < 5) {
      REQUIRE_GE(got.dirs.size(), 1u);
      EXPECT_EQ(got.dirs[0], LineInfo::kUnusedEntry);
      REQUIRE_GE(got.files.size(), 1u);
      EXPECT_EQ(got.files[0].name, LineInfo::kUnusedEntry);
    }
    EXPECT_EQ(got.dirs.size(), std::max<size_t>(want.dirs.size(), first_listed));
    for (size_t d = first_listed; d < want.dirs.size() && d < got.dirs.size(); ++d) {
      EXPECT_EQ(got.dirs[d], want.dirs[d]);
    }
    EXPECT_EQ(got.files.size(), std::max<size_t>(want.files.size(), first_listed));
    for (size_t f = first_listed; f < want.files.size() && f < got.files.size(); ++f) {
      EXPECT_EQ(got.files[f].name, want.files[f].name);
      EXPECT_EQ(got.files[f].dir_index, want.files[f].dir_index);
    }
  }
  REQUIRE_EQ(recorded.rows.size(), dump.rows.size());
  size_t row_mismatches = 0;
  for (size_t i = 0; i < dump.rows.size(); ++i) {
    if (recorded.rows[i] == dump.rows[i]) continue;
    if (++row_mismatches > 10) break;
    CAPTURE(i);
    CAPTURE(dump.rows[i].address);
    FAIL_TEST("row differs from the dump");
  }

  // Queries at the first, middle and last byte of every function.
  FunctionSink sink;
  {
    util::ElfReader reader(path, 0, false);
    reader.VisitSymbols(&sink);
  }
  REQUIRE_FALSE(sink.functions.empty());
  std::vector<AddressQuery> storage;
  for (const auto& [value, size] : sink.functions) {
    for (uint64_t at : {value, value + size / 2, value + size - 1}) {
      AddressQuery q;
      q.address = at + kLoadBias;
      q.load_bias = kLoadBias;
      storage.push_back(q);
    }
  }
  std::vector<AddressQuery*> queries;
  for (AddressQuery& q : storage) queries.push_back(&q);
  // Later queries first: the batch is sorted once, for every unit.
  std::reverse(queries.begin(), queries.end());
  const SortedQueries sorted(queries);
  const WalkResult answered =
      WalkUnits(sections.line.data(), sections.line.size(), line_str, sections.line_str.size(),
                sections.address_size,
                [&] { return std::make_unique<LineInfoQueryHandler>(&sorted, kMaxDistance); });
  EXPECT_FALSE(answered.malformed);

  std::map<uint64_t, size_t> last_row_at;
  for (size_t i = 0; i < dump.rows.size(); ++i) last_row_at[dump.rows[i].address] = i;
  size_t answered_with_line = 0;
  size_t query_mismatches = 0;
  for (const AddressQuery& q : storage) {
    const Expected e = ExpectedFor(dump, last_row_at, q.address - q.load_bias);
    answered_with_line += e.line != 0;
    if (q.line == e.line && q.file_name == e.file_name && q.directory == e.directory &&
        q.discriminator == e.discriminator) {
      continue;
    }
    if (++query_mismatches > 10) break;
    CAPTURE(q.address - q.load_bias);
    CAPTURE(q.file_name);
    CAPTURE(e.file_name);
    CAPTURE(q.directory);
    CAPTURE(e.directory);
    CAPTURE(q.line);
    CAPTURE(e.line);
    CAPTURE(q.discriminator);
    CAPTURE(e.discriminator);
    FAIL_TEST("query answer differs from the dump");
  }
  // Most functions have lines; the comparison is not between empty answers.
  EXPECT_GT(answered_with_line, storage.size() / 2);
}

TEST_CASE("Rows, file tables and query answers match llvm-dwarfdump for every DWARF form") {
  for (const Program& program : BuiltPrograms()) {
    CAPTURE(program.name);
    CompareWithDump(program.path);
  }
}

// The largest binary's table is millions of rows that take the same paths through the reader as
// the programs' tables above; under AddressSanitizer, listing and comparing them costs half a
// minute of CPU for no path those do not take. The other builds read it.
#if !defined(__SANITIZE_ADDRESS__)
TEST_CASE(
    "Rows, file tables and query answers match llvm-dwarfdump for the build's largest binary") {
  const std::string path = LargestBinary();
  REQUIRE_FALSE(path.empty());
  MESSAGE("largest binary: " << path);
  CompareWithDump(path);
}
#endif

}  // namespace
}  // namespace line_testing
}  // namespace dwarf2reader
