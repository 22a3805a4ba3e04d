// Damaged line tables: the units of real programs cut at many lengths (their length field kept, or
// cut with them), with random bytes changed in their headers and programs, with .debug_line_str cut
// short, and random buffers, all read unit by unit as the native address cache reads a section.
// Each buffer is an exact heap copy, so the sanitizer builds catch any read outside it; every Start
// must return a count above 0 or mark its unit malformed (no endless walk), and no fatal check may
// fire. The seed and the number of damaged buffers are fixed; VORNEL_LINE_FUZZ_ITERATIONS asks for
// more.
#include <algorithm>
#include <cstdlib>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "testing/test.h"
#include "util/debuginfo/address_query.h"
#include "util/debuginfo/line_info_query_handler.h"
#include "util/debuginfo/testing/line_tables.h"

namespace dwarf2reader {
namespace line_testing {
namespace {

constexpr int kDefaultIterations = 3000;
constexpr uint64_t kSeed = 20261215;
constexpr int32_t kFuzzMaxDistance = 4096;
constexpr size_t kMaxCutsPerUnit = 256;
constexpr int kMaxChangedBytes = 8;
constexpr size_t kMaxRandomBuffer = 300;
constexpr int kQueries = 16;

int Iterations() {
  const char* env = getenv("VORNEL_LINE_FUZZ_ITERATIONS");
  return env != nullptr ? std::max(1, atoi(env)) : kDefaultIterations;
}

struct RealUnit {
  std::string bytes;
  size_t field_bytes;    // of the initial length field: 4, or 12 in the 64-bit format
  size_t program_start;  // where the header says the program begins (clamped to the unit)
  const Sections* sections;
};

uint64_t Little(const std::string& bytes, size_t at, int n) {
  uint64_t v = 0;
  for (int i = n - 1; i >= 0; --i) v = v << 8 | static_cast<unsigned char>(bytes[at + i]);
  return v;
}

// The units of every built program, split by their own lengths.
const std::vector<RealUnit>& RealUnits() {
  static const auto* const units = [] {
    auto* out = new std::vector<RealUnit>;
    static std::vector<Sections> all;
    all.reserve(BuiltPrograms().size());
    for (const Program& p : BuiltPrograms()) all.push_back(ReadSections(p.path));
    for (const Sections& s : all) {
      size_t offset = 0;
      while (offset + 4 <= s.line.size()) {
        const bool dwarf64 = Little(s.line, offset, 4) == 0xffffffff;
        const size_t field = dwarf64 ? 12 : 4;
        const size_t length = dwarf64 ? Little(s.line, offset + 4, 8) : Little(s.line, offset, 4);
        const std::string unit = s.line.substr(offset, field + length);
        const int version = static_cast<int>(Little(unit, field, 2));
        const size_t header_length_at = field + 2 + (version >= 5 ? 2 : 0);
        const size_t offset_size = dwarf64 ? 8 : 4;
        const size_t program = header_length_at + offset_size +
                               Little(unit, header_length_at, static_cast<int>(offset_size));
        out->push_back({unit, field, std::min(program, unit.size()), &s});
        offset += field + length;
      }
    }
    return out;
  }();
  return *units;
}

// Reads `buffer` (copied to an exact heap block) unit by unit with queries at random addresses and
// at addresses the unit's rows are likely to have.
void ReadDamaged(const std::string& buffer, const std::string& line_str, bool has_line_str,
                 std::mt19937_64& rng) {
  const std::unique_ptr<char[]> section(new char[buffer.size()]);
  std::copy(buffer.begin(), buffer.end(), section.get());
  const std::unique_ptr<char[]> strings(new char[line_str.size()]);
  std::copy(line_str.begin(), line_str.end(), strings.get());
  std::vector<AddressQuery> storage(kQueries);
  std::vector<AddressQuery*> queries;
  for (AddressQuery& q : storage) {
    q.address = rng() % 2 == 0 ? rng() : 0x1000 + rng() % 0x2000;
    queries.push_back(&q);
  }
  const SortedQueries sorted(queries);
  WalkUnits(section.get(), buffer.size(), has_line_str ? strings.get() : nullptr, line_str.size(),
            8, [&] { return std::make_unique<LineInfoQueryHandler>(&sorted, kFuzzMaxDistance); });
  for (const AddressQuery& q : storage) {
    // Views into the section stay inside it or .debug_line_str (or are the constant entry).
    for (std::string_view v : {q.file_name, q.directory}) {
      if (v.empty() || v == LineInfo::kUnusedEntry) continue;
      const bool in_section =
          v.data() >= section.get() && v.data() + v.size() <= section.get() + buffer.size();
      const bool in_strings =
          v.data() >= strings.get() && v.data() + v.size() <= strings.get() + line_str.size();
      if (!in_section && !in_strings) FAIL_TEST("a name points outside the sections");
    }
  }
}

TEST_CASE("Real units cut at many lengths, with and without their length cut too") {
  const std::vector<RealUnit>& units = RealUnits();
  REQUIRE_GE(units.size(), 6u);
  std::mt19937_64 rng(kSeed);
  for (const RealUnit& u : units) {
    const size_t size = u.bytes.size();
    // Every length, or an even spread of them in long units.
    std::vector<size_t> cuts;
    const size_t step = std::max<size_t>(1, size / kMaxCutsPerUnit);
    for (size_t cut = 0; cut < size; cut += step) cuts.push_back(cut);
    for (size_t cut : cuts) {
      const std::string cut_bytes = u.bytes.substr(0, cut);
      ReadDamaged(cut_bytes, u.sections->line_str, u.sections->has_line_str, rng);
      // The same bytes as a whole unit, so that the program runs into the unit's end.
      if (cut < u.field_bytes) continue;
      std::string shortened = cut_bytes;
      const int length_bytes = u.field_bytes == 12 ? 8 : 4;
      const size_t length_at = u.field_bytes - length_bytes;
      for (int b = 0; b < length_bytes; ++b) {
        shortened[length_at + b] = static_cast<char>((cut - u.field_bytes) >> (8 * b));
      }
      ReadDamaged(shortened, u.sections->line_str, u.sections->has_line_str, rng);
    }
  }
}

TEST_CASE("Real units with changed bytes, short string sections and random buffers") {
  const std::vector<RealUnit>& units = RealUnits();
  REQUIRE_FALSE(units.empty());
  std::mt19937_64 rng(kSeed + 1);
  const int iterations = Iterations();
  for (int i = 0; i < iterations; ++i) {
    std::string buffer;
    std::string line_str;
    bool has_line_str = true;
    if (i % 4 == 3) {
      // A random buffer, half of them with a plausible start.
      buffer.resize(rng() % kMaxRandomBuffer);
      for (char& c : buffer) c = static_cast<char>(rng());
      if (buffer.size() >= 8 && rng() % 2 == 0) {
        const uint64_t length = buffer.size() - 4 - rng() % 4;
        for (int b = 0; b < 4; ++b) buffer[b] = static_cast<char>(length >> (8 * b));
        buffer[4] = static_cast<char>(2 + rng() % 4);
        buffer[5] = 0;
        buffer[6] = 8;  // a version-5 address size
        buffer[7] = 0;
      }
      line_str.resize(rng() % 64);
      for (char& c : line_str) c = static_cast<char>(rng() % 4 == 0 ? 0 : 'a' + rng() % 26);
    } else {
      const RealUnit& u = units[rng() % units.size()];
      buffer = u.bytes;
      const int changes = 1 + static_cast<int>(rng() % kMaxChangedBytes);
      for (int c = 0; c < changes && !buffer.empty(); ++c) {
        // Alternately in the header and in the program.
        const bool header = c % 2 == 0 || u.program_start >= buffer.size();
        const size_t at = header ? rng() % std::max<size_t>(u.program_start, 1)
                                 : u.program_start + rng() % (buffer.size() - u.program_start);
        if (at < buffer.size()) buffer[at] = static_cast<char>(rng());
      }
      // Sometimes followed by an intact unit, so that the walk goes on after the damaged one.
      if (rng() % 2 == 0) buffer += units[rng() % units.size()].bytes;
      line_str = u.sections->line_str;
      has_line_str = u.sections->has_line_str;
      if (rng() % 4 == 0) line_str.resize(rng() % (line_str.size() + 1));
      if (rng() % 8 == 0) has_line_str = false;
    }
    ReadDamaged(buffer, line_str, has_line_str, rng);
  }
}

}  // namespace
}  // namespace line_testing
}  // namespace dwarf2reader
