// The query handler's answers: the row chosen for each address, the file and directory named for
// it, and the handler's own checks.
#include "util/debuginfo/line_info_query_handler.h"

#include <cstdint>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "testing/child_process.h"
#include "testing/log_records.h"
#include "testing/test.h"
#include "util/debuginfo/internal/dwarf_line_constants.h"
#include "util/debuginfo/testing/line_tables.h"
#include "util/debuginfo/testing/unit_writer.h"

namespace dwarf2reader {
namespace line_testing {
namespace {

constexpr int32_t kQueryMaxDistance = 4096;

// An owned copy of what the handler wrote into one query. The defaults equal a query that no row
// reached, so {} in an expected list means "not answered".
struct Answer {
  std::string directory;
  std::string file_name;
  uint32_t line = 0;
  uint32_t discriminator = 0;
  uint64_t row_address = 0;

  bool operator==(const Answer& o) const {
    return directory == o.directory && file_name == o.file_name && line == o.line &&
           discriminator == o.discriminator && row_address == o.row_address;
  }
};

std::ostream& operator<<(std::ostream& out, const Answer& a) {
  return out << "{" << a.directory << " | " << a.file_name << " | line " << a.line << " disc "
             << a.discriminator << " row 0x" << std::hex << a.row_address << std::dec << "}";
}

// Answers image-relative `keys` from `section` read unit by unit; each query is given its own load
// bias, so that only address - load_bias can order them.
std::vector<Answer> Ask(const std::string& section, const std::vector<uint64_t>& keys,
                        int32_t max_distance = kQueryMaxDistance) {
  // Sized once and never grown, because the query list holds pointers into it.
  std::vector<AddressQuery> storage(keys.size());
  std::vector<AddressQuery*> queries;
  for (size_t i = 0; i < keys.size(); ++i) {
    // The biases fall as the index rises: three keys get 0x30000, 0x20000 and 0x10000. Sorting by
    // raw address would then put the last key first, and the binary search in AddLine would go
    // wrong.
    storage[i].load_bias = 0x10000 * (keys.size() - i);
    storage[i].address = keys[i] + storage[i].load_bias;
    queries.push_back(&storage[i]);
  }
  const SortedQueries sorted(queries);
  const std::vector<char> bytes(section.begin(), section.end());
  // The callback makes a new handler for each unit, with empty directory and file tables, while
  // all of them share the same sorted queries. That is how an answer from one unit meets the rows
  // of the next.
  const WalkResult walk = WalkUnits(bytes.data(), bytes.size(), nullptr, 0, 8, [&] {
    return std::make_unique<LineInfoQueryHandler>(&sorted, max_distance);
  });
  EXPECT_FALSE(walk.malformed);
  std::vector<Answer> answers;
  // Walks the storage, not the sorted list, so answers come back in the order of the keys. The
  // names are copied into strings because the queries hold views of section bytes that die with
  // this function.
  for (const AddressQuery& q : storage) {
    answers.push_back({std::string(q.directory), std::string(q.file_name), q.line, q.discriminator,
                       q.row_address});
  }
  return answers;
}

// Builds a version-5 unit whose tables number from 0: directories /comp and /inc, then main.c in
// directory 1 and other.c in directory 0. The caller supplies only the line program.
std::string V5Unit(const std::string& program) {
  UnitLayout s;
  s.version = 5;
  Writer t;
  // One entry format, a path as an inline string, followed by the count of directories and their
  // names.
  t.Uleb(1).Uleb(DW_LNCT_path).Uleb(DW_FORM_string).Uleb(2).Str("/comp").Str("/inc");
  // Two formats for each file, path and directory index, so every name below is followed by its
  // directory number.
  t.Uleb(2).Uleb(DW_LNCT_path).Uleb(DW_FORM_string);
  t.Uleb(DW_LNCT_directory_index).Uleb(DW_FORM_udata);
  t.Uleb(2).Str("main.c").Uleb(1).Str("other.c").Uleb(0);
  s.tables = t.bytes();
  s.program = program;
  return Assemble(s);
}

TEST_CASE("Queries take the last row at or below them within the maximum distance") {
  Writer p;
  p.SetAddress(0x1000).Copy();                  // line 1
  p.AdvancePc(0x10).AdvanceLine(9).Copy();      // 0x1010 line 10
  // No address advance comes before this row, so two rows share 0x1010. The discriminator applies
  // to this one only, and the row at 0x1020 reports 0 again.
  p.SetDiscriminator(4).AdvanceLine(1).Copy();  // 0x1010 line 11 disc 4: last there wins
  p.AdvancePc(0x10).AdvanceLine(1).Copy();      // 0x1020 line 12
  p.AdvancePc(0x10).EndSequence();              // 0x1030
  // An earlier address in a later sequence still counts.
  p.SetAddress(0x800).AdvanceLine(99).Copy().AdvancePc(4).EndSequence();
  UnitLayout s;
  s.tables = TablesV4({"inc"}, {{"a.c", 1}, {"b.c", 5}});
  s.program = p.bytes();
  const std::string unit = Assemble(s);
  // The keys are deliberately unsorted. 0x0fff lies below the whole first sequence and can only be
  // answered from the second, whose end row at 0x804 is 2043 bytes lower. 0x7ff is below every row
  // and stays unanswered.
  const std::vector<Answer> answers = Ask(
      unit,
      {0x1014, 0x1018, 0x1010, 0x0fff, 0x1030 + kQueryMaxDistance, 0x1031 + kQueryMaxDistance, 0x802, 0x7ff});
  const std::vector<Answer> expected = {
      {"inc", "a.c", 11, 4, 0x1010},
      {"inc", "a.c", 11, 4, 0x1010},
      {"inc", "a.c", 11, 4, 0x1010},
      {"inc", "a.c", 100, 0, 0x804},  // the end row of the second sequence
      {"inc", "a.c", 12, 0, 0x1030},  // the end row, exactly the maximum distance below
      {},                             // more than the maximum distance above any row
      {"inc", "a.c", 100, 0, 0x800},
      {},
  };
  // The sizes are required to match first because the loop indexes answers by the expected count.
  REQUIRE_EQ(answers.size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) {
    CAPTURE(i);
    EXPECT_EQ(answers[i], expected[i]);
  }
}

TEST_CASE("The file register names the file and its directory") {
  struct Case {
    const char* name;
    std::string unit;
    Answer expected;
  };
  // Two listed files: a.c in directory 1, which exists, and far.c in directory 5, which is past a
  // table holding only entries 0 and 1. The argument goes into the file register before the row is
  // added.
  auto v4 = [](uint64_t file) {
    UnitLayout s;
    s.tables = TablesV4({"inc"}, {{"a.c", 1}, {"far.c", 5}});
    s.program = Writer().SetAddress(0x100).SetFile(file).Copy().AdvancePc(8).EndSequence().bytes();
    return Assemble(s);
  };
  auto v5 = [](uint64_t file) {
    return V5Unit(
        Writer().SetAddress(0x100).SetFile(file).Copy().AdvancePc(8).EndSequence().bytes());
  };
  // A version-5 unit may list no files at all: rows then name none.
  UnitLayout no_files;
  // Built by hand because V5Unit lists two files. Here the file formats are followed by a count of
  // 0, so AddLine finds its file table empty and leaves both names empty, yet still stores the
  // line and the row address.
  no_files.version = 5;
  Writer tables;
  tables.Uleb(1).Uleb(DW_LNCT_path).Uleb(DW_FORM_string).Uleb(1).Str("/comp");  // directories
  tables.Uleb(1).Uleb(DW_LNCT_path).Uleb(DW_FORM_string).Uleb(0);               // files
  no_files.tables = tables.bytes();
  no_files.program = Writer().SetAddress(0x100).Copy().AdvancePc(8).EndSequence().bytes();
  const Case cases[] = {
      {"no file table", Assemble(no_files), {"", "", 1, 0, 0x100}},
      {"file 0 of version 4 is the unused entry", v4(0), {"", "<unused entry>", 1, 0, 0x100}},
      {"a file past the table names entry 0", v4(7), {"", "<unused entry>", 1, 0, 0x100}},
      {"a directory number past the table names none", v4(2), {"", "far.c", 1, 0, 0x100}},
      {"version 4 directory 1", v4(1), {"inc", "a.c", 1, 0, 0x100}},
      {"version 5 file 0 is a real entry", v5(0), {"/inc", "main.c", 1, 0, 0x100}},
      {"version 5 directory 0 gives no directory", v5(1), {"", "other.c", 1, 0, 0x100}},
      {"version 5 file past the table names entry 0", v5(9), {"/inc", "main.c", 1, 0, 0x100}},
  };
  for (const Case& c : cases) {
    const std::string name = c.name;
    CAPTURE(name);
    // 0x104 lies between the row at 0x100 and the end row at 0x108, so only the first can answer.
    EXPECT_EQ(Ask(c.unit, {0x104})[0], c.expected);
  }
}

TEST_CASE("A query at a sequence's end takes the next sequence's first row when it starts there") {
  Writer first;
  first.SetAddress(0x1000).AdvanceLine(9).Copy().AdvancePc(0x10).AdvanceLine(2).Copy();
  first.AdvancePc(0x10).EndSequence();  // ends at 0x1020 with line 12
  Writer next;
  next.SetAddress(0x1020).AdvanceLine(29).Copy().AdvancePc(4).EndSequence();
  UnitLayout s;
  s.tables = TablesV4({}, {{"a.c", 0}});
  s.program = first.bytes();
  EXPECT_EQ(Ask(Assemble(s), {0x1020})[0], (Answer{"", "a.c", 12, 0, 0x1020}));
  s.program = first.bytes() + next.bytes();
  EXPECT_EQ(Ask(Assemble(s), {0x1020})[0], (Answer{"", "a.c", 30, 0, 0x1020}));
}

TEST_CASE("Rows of later units replace an answer only from the same or a higher address") {
  // One unit with a row at the address and an end row 2 bytes above it. The line register starts
  // at 1, hence line - 1, and the file is named after the line so that an answer shows which unit
  // it came from.
  auto unit = [](uint64_t address, int64_t line) {
    UnitLayout s;
    s.tables = TablesV4({}, {{"u" + std::to_string(line) + ".c", 0}});
    s.program = Writer()
                    .SetAddress(address)
                    .AdvanceLine(line - 1)
                    .Copy()
                    .AdvancePc(2)
                    .EndSequence()
                    .bytes();
    return Assemble(s);
  };
  // The second unit's rows at 0xff0 and 0xff2 are within reach of 0x1001 but lower than the stored
  // 0x1000, so they are passed over. The end row at 0x1002 is above the query.
  EXPECT_EQ(Ask(unit(0x1000, 5) + unit(0xff0, 7), {0x1001})[0], (Answer{"", "u5.c", 5, 0, 0x1000}));
  EXPECT_EQ(Ask(unit(0x1000, 5) + unit(0x1000, 7), {0x1001})[0],
            (Answer{"", "u7.c", 7, 0, 0x1000}));
  EXPECT_EQ(Ask(unit(0xff0, 7) + unit(0x1000, 5), {0x1001})[0], (Answer{"", "u5.c", 5, 0, 0x1000}));
}

TEST_CASE("A file number out of order is logged and the file kept") {
  const SortedQueries none({});
  LineInfoQueryHandler handler(&none, kQueryMaxDistance);
  testing::LogRecords records({"line_info_query_handler.cc"});
  handler.DefineFile("zero.c", 0, 0, 0, 0);
  handler.DefineFile("three.c", 3, 0, 0, 0);
  handler.DefineFile("defined.c", -1, 0, 0, 0);
  // Only the second call logs: number 3 arrives when the table holds one entry. The -1 call
  // arrives at two entries and is accepted silently.
  EXPECT_EQ(records.Take(), std::vector<std::string>{"W unexpected definition of file_num 3"});
  AddressQuery q;
  q.address = 0x10;
  const SortedQueries queries({&q});
  LineInfoQueryHandler answering(&queries, kQueryMaxDistance);
  answering.DefineFile("zero.c", 0, 0, 0, 0);
  answering.DefineFile("three.c", 3, 0, 0, 0);
  // File 1 is three.c: the announced number 3 was not used as an index, and the entry went into
  // the next slot.
  answering.AddLine(0x10, 1, 8, 0, 0, false);
  EXPECT_EQ(q.file_name, "three.c");
}

TEST_CASE("Directories out of order end the process (child process)") {
  // Run in a child because a failed CHECK ends the process that makes it.
  const testing::ChildResult repeat = testing::RunInChild([] {
    const SortedQueries none({});
    LineInfoQueryHandler handler(&none, kQueryMaxDistance);
    handler.DefineDir("a", 0);
    handler.DefineDir("a again", 0);  // a repeat of the last number is allowed
    // The repeated 0 was appended as well, so the table already holds two entries and 2 is the
    // next number in order.
    handler.DefineDir("b", 2);
  });
  EXPECT(repeat.exited);
  EXPECT_EQ(repeat.exit_status, 0);
  const testing::ChildResult skip = testing::RunInChild([] {
    const SortedQueries none({});
    LineInfoQueryHandler handler(&none, kQueryMaxDistance);
    handler.DefineDir("a", 0);
    // With one entry in the table, 2 is neither the next number, 1, nor a repeat of the last, 0.
    handler.DefineDir("c", 2);
  });
  EXPECT(skip.Aborted());
  // Matching the text of the check tells this abort from one with another cause.
  EXPECT_NE(
      skip.output.find("Check failed: dir_num == dirs_.size() || (dir_num + 1 == dirs_.size())"),
      std::string::npos);
  // The highest number is one below none: it must not pass for a repeat in an empty table.
  const testing::ChildResult top = testing::RunInChild([] {
    const SortedQueries none({});
    LineInfoQueryHandler handler(&none, kQueryMaxDistance);
    handler.DefineDir("top", UINT32_MAX);
  });
  EXPECT(top.Aborted());
  EXPECT_NE(
      top.output.find("Check failed: dir_num == dirs_.size() || (dir_num + 1 == dirs_.size())"),
      std::string::npos);
}

}  // namespace
}  // namespace line_testing
}  // namespace dwarf2reader
