// Hand-assembled units: what each header and opcode form reports, which units are malformed and
// what Start returns for them, and the answers of the query handler at the edges of its rules.
#include "util/debuginfo/line_info.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/flags/reflection.h"
#include "testing/test.h"
#include "util/debuginfo/address_query.h"
#include "util/debuginfo/byte_reader.h"
#include "util/debuginfo/internal/dwarf_line_constants.h"
#include "util/debuginfo/line_info_query_handler.h"
#include "util/debuginfo/testing/line_tables.h"
#include "util/debuginfo/testing/unit_writer.h"

namespace dwarf2reader {
namespace line_testing {
namespace {

// Bytes after the unit, so that a malformed unit's count (the whole buffer) differs from its size.
constexpr char kTrailer[] = "\x01\x02\x03";
// sizeof counts the terminating NUL, which appending the array to a string leaves out: 4 - 1 = 3
// bytes.
constexpr uint64_t kTrailerBytes = sizeof(kTrailer) - 1;

// Records each callback as one line of text in the order received, so a test can compare tables,
// rows and their order together. Numbers are recorded as the reader passed them, without looking a
// file or directory up.
class EventHandler : public LineInfoHandler {
 public:
  void DefineDir(const std::string_view& name, uint32_t dir_num) override {
    events.push_back("dir " + std::to_string(dir_num) + " " + std::string(name));
  }
  void DefineFile(const std::string_view& name, int32_t file_num, uint32_t dir_num,
                  uint64_t mod_time, uint64_t length) override {
    events.push_back("file " + std::to_string(file_num) + " " + std::string(name) + " dir " +
                     std::to_string(dir_num) + " " + std::to_string(mod_time) + " " +
                     std::to_string(length));
  }
  void AddLine(uint64_t address, uint32_t file_num, uint32_t line, uint32_t column,
               uint32_t discriminator, bool end_sequence) override {
    // The longest row fits: a 16-digit address, four 10-digit numbers, the labels and " end" come
    // to 89 characters plus the NUL.
    char text[128];
    // The cast makes the argument match %llx whichever integer type uint64_t is on the platform.
    snprintf(text, sizeof(text), "row 0x%llx file %u line %u col %u disc %u%s",
             static_cast<unsigned long long>(address), file_num, line, column, discriminator,
             end_sequence ? " end" : "");
    events.push_back(text);
  }
  std::vector<std::string> events;
};

// Encodes a version-5 entry-format list: the number of formats, then a type and form pair for
// each, all as unsigned LEB128. The count and values of the entries themselves must follow it.
std::string V5Formats(const std::vector<std::pair<uint64_t, uint64_t>>& formats) {
  Writer w;
  w.Uleb(formats.size());
  for (const auto& [type, form] : formats) w.Uleb(type).Uleb(form);
  return w.bytes();
}

// Versions 2 to 4 report entry 0 of each table before the listed ones.
std::vector<std::string> V4Events(std::vector<std::string> rest) {
  // The directory events must lead the list, since file 0 goes in before the first event that is
  // not a directory. For example, dir 1 and file 1 become dir 0, dir 1, file 0, file 1.
  auto first_non_dir = rest.begin();
  while (first_non_dir != rest.end() && first_non_dir->rfind("dir ", 0) == 0) ++first_non_dir;
  rest.insert(first_non_dir, "file 0 <unused entry> dir 0 0 0");
  // Done second because inserting at the front invalidates first_non_dir.
  rest.insert(rest.begin(), "dir 0 <unused entry>");
  return rest;
}

// A version-5 unit with one directory and one file by inline strings.
UnitLayout SimpleV5(std::string program) {
  UnitLayout s;
  s.version = 5;
  Writer t;
  t.Raw(V5Formats({{DW_LNCT_path, DW_FORM_string}})).Uleb(1).Str("/d");
  t.Raw(V5Formats({{DW_LNCT_path, DW_FORM_string}})).Uleb(1).Str("f.c");
  s.tables = t.bytes();
  s.program = std::move(program);
  return s;
}

// No listed directories and one file, f.c, in directory 0. The version and opcode settings stay at
// the layout's defaults, which several cases below then override.
UnitLayout SimpleV4(std::string program) {
  UnitLayout s;
  s.tables = TablesV4({}, {{"f.c", 0}});
  s.program = std::move(program);
  return s;
}

// Entries are numbered from 0 here, but the file register still starts at 1. Rows of these units
// therefore report file 1 although only file 0 is defined: the reader passes the register on
// without checking it against the table.
const std::vector<std::string> kSimpleV5Tables = {"dir 0 /d", "file 0 f.c dir 0 0 0"};

std::vector<std::string> V5Events(std::vector<std::string> rest) {
  rest.insert(rest.begin(), kSimpleV5Tables.begin(), kSimpleV5Tables.end());
  return rest;
}

// One buffer and what reading it must give. A case that sets no events expects none, so a
// malformed case without events also states that the unit was refused before any directory or file
// was reported.
struct UnitCase {
  const char* name;
  std::function<std::string()> unit = nullptr;  // the buffer: the unit, possibly then kTrailer
  std::vector<std::string> events = {};
  bool malformed = false;
  // The bytes of .debug_line_str. They reach the reader only when has_line_str is set; otherwise
  // it gets a null pointer.
  std::string line_str = {};
  bool has_line_str = false;
  // Set on the ByteReader before Start. A version-5 header carries its own address size, while
  // older versions depend on this one.
  uint8_t preset_address_size = 8;  // 0: none
  bool big_endian = false;
};

// One text for the whole list, so a single comparison covers the number of events and their order
// too.
std::string Joined(const std::vector<std::string>& events) {
  std::string text;
  for (const std::string& e : events) text += e + "\n";
  return text;
}

std::string WithTrailer(const UnitLayout& layout) { return Assemble(layout) + kTrailer; }

// Each case stores a function that builds its buffer, and the test runs it after this function has
// returned. What a builder needs from a loop must therefore be captured by value.
std::vector<UnitCase> UnitCases() {
  std::vector<UnitCase> cases;
  {
    UnitCase c{"version 4: directories, files and every standard opcode"};
    c.unit = [] {
      UnitLayout s;
      Writer t;
      // The zero byte ends the directory list, as the one on the next line ends the files. Each
      // file is a name, a directory, a time and a length, so b.h is reported with 7 and 9.
      t.Str("inc").U8(0);
      t.Str("a.c").Uleb(1).Uleb(0).Uleb(0).Str("b.h").Uleb(0).Uleb(7).Uleb(9).U8(0);
      s.tables = t.bytes();
      Writer p;
      // Special opcode: line + 1, address + 0.
      p.SetAddress(0x1000).U8(13 + 5 + 1);
      p.AdvancePc(4).AdvanceLine(-1).SetFile(2).SetColumn(7).SetDiscriminator(3).Copy();
      p.Copy();                          // the discriminator was cleared by the row
      // 300 takes two LEB128 bytes, so the reader must decode the set_isa operand to find the next
      // opcode.
      p.U8(10).U8(11).U8(12).Uleb(300);  // prologue_end, epilogue_begin, set_isa: no effect
      // const_add_pc adds the address advance of special opcode 255: (255 - 13) / 14 = 17. So
      // 0x1004 becomes 0x1015, and the fixed advance makes it 0x1115. The special opcode below
      // adds 2, giving the 0x1117 expected.
      p.ConstAddPc().FixedAdvancePc(0x100).NegateStmt().SetBasicBlock();
      p.U8(13 + 5 + 14 * 2);  // address + 2, line + 0
      p.EndSequence();
      s.program = p.bytes();
      return WithTrailer(s);
    };
    c.events =
        V4Events({"dir 1 inc", "file 1 a.c dir 1 0 0", "file 2 b.h dir 0 7 9",
                  "row 0x1000 file 1 line 2 col 0 disc 0", "row 0x1004 file 2 line 1 col 7 disc 3",
                  "row 0x1004 file 2 line 1 col 7 disc 0", "row 0x1117 file 2 line 1 col 7 disc 0",
                  "row 0x1117 file 2 line 1 col 7 disc 0 end"});
    cases.push_back(c);
  }
  for (uint16_t version : {2, 3}) {
    UnitCase c{version == 2 ? "version 2 header" : "version 3 header"};
    // The builder runs after the loop has moved on, so it keeps its own copy of the version.
    c.unit = [version] {
      UnitLayout s =
          SimpleV4(Writer().SetAddress(0x40).AdvanceLine(4).Copy().EndSequence().bytes());
      s.version = version;
      return WithTrailer(s);
    };
    c.events = V4Events({"file 1 f.c dir 0 0 0", "row 0x40 file 1 line 5 col 0 disc 0",
                         "row 0x40 file 1 line 5 col 0 disc 0 end"});
    cases.push_back(c);
  }
  {
    UnitCase c{"initial length 0xffffffff: 8-byte header length and line_strp offsets"};
    // The length is given because the text contains NULs, at which a plain C string would stop.
    // The names start at offsets 0, 5 and 11, the values written into the tables below.
    c.line_str = std::string("comp\0/root\0x.c\0", 15);
    c.has_line_str = true;
    c.preset_address_size = 0;  // version 5 sets it
    c.unit = [] {
      UnitLayout s;
      s.version = 5;
      s.dwarf64 = true;
      Writer t;
      // In this 64-bit unit the line_strp offsets are 8 bytes wide. Read as 4 bytes, the upper
      // half of the first would be taken for the second.
      t.Raw(V5Formats({{DW_LNCT_path, DW_FORM_line_strp}})).Uleb(2).Fixed(0, 8).Fixed(5, 8);
      t.Raw(
           V5Formats({{DW_LNCT_path, DW_FORM_line_strp}, {DW_LNCT_directory_index, DW_FORM_udata}}))
          .Uleb(1)
          .Fixed(11, 8)
          .Uleb(1);
      s.tables = t.bytes();
      s.program = Writer().SetAddress(0x123456789a).SetFile(0).Copy().EndSequence().bytes();
      return WithTrailer(s);
    };
    c.events = {"dir 0 comp", "dir 1 /root", "file 0 x.c dir 1 0 0",
                "row 0x123456789a file 0 line 1 col 0 disc 0",
                "row 0x123456789a file 0 line 1 col 0 disc 0 end"};
    cases.push_back(c);
  }
  {
    UnitCase c{"version 5: an MD5 in data16 is skipped; data1 and data2 numbers"};
    c.unit = [] {
      UnitLayout s;
      s.version = 5;
      Writer t;
      t.Raw(V5Formats({{DW_LNCT_path, DW_FORM_string}})).Uleb(2).Str("/a").Str("/b");
      t.Raw(V5Formats({{DW_LNCT_path, DW_FORM_string},
                       {DW_LNCT_MD5, DW_FORM_data16},
                       {DW_LNCT_directory_index, DW_FORM_data1},
                       {DW_LNCT_size, DW_FORM_data2},
                       {DW_LNCT_timestamp, DW_FORM_udata}}));
      // The values follow the order of the formats: path, 16 bytes of MD5, directory 1, size
      // 0x1234, time 99. The event puts the time before the size, hence "99 4660". A wrong width
      // for any form would shift all values after it.
      t.Uleb(1).Str("m.c").Raw(std::string(16, '\x01')).U8(1).Fixed(0x1234, 2).Uleb(99);
      s.tables = t.bytes();
      s.program = Writer().SetAddress(8).EndSequence().bytes();
      return WithTrailer(s);
    };
    c.events = {"dir 0 /a", "dir 1 /b", "file 0 m.c dir 1 99 4660",
                "row 0x8 file 1 line 1 col 0 disc 0 end"};
    cases.push_back(c);
  }
  {
    UnitCase c{"version 5: an MD5 in the directory formats is malformed"};
    c.unit = [] {
      UnitLayout s = SimpleV5(Writer().SetAddress(8).EndSequence().bytes());
      Writer t;
      t.Raw(V5Formats({{DW_LNCT_path, DW_FORM_string}, {DW_LNCT_MD5, DW_FORM_data16}}))
          .Uleb(1)
          .Str("/d")
          .Raw(std::string(16, '\0'));
      t.Raw(V5Formats({{DW_LNCT_path, DW_FORM_string}})).Uleb(1).Str("f.c");
      s.tables = t.bytes();
      return WithTrailer(s);
    };
    // No events are expected, not even the directory /d: the unit is refused before its entry is
    // reported.
    c.malformed = true;
    cases.push_back(c);
  }
  {
    UnitCase c{"version 5: a data4 size is malformed; the directories stay reported"};
    c.unit = [] {
      UnitLayout s = SimpleV5(Writer().SetAddress(8).EndSequence().bytes());
      Writer t;
      t.Raw(V5Formats({{DW_LNCT_path, DW_FORM_string}})).Uleb(1).Str("/d");
      t.Raw(V5Formats({{DW_LNCT_path, DW_FORM_string}, {DW_LNCT_size, DW_FORM_data4}}))
          .Uleb(1)
          .Str("f.c")
          .Fixed(5, 4);
      s.tables = t.bytes();
      return WithTrailer(s);
    };
    // The directory table is complete and reported before the file formats are read, so it stays
    // although the file entry is refused.
    c.events = {"dir 0 /d"};
    c.malformed = true;
    cases.push_back(c);
  }
  {
    UnitCase c{"an unknown extended opcode of length 5 is skipped whole"};
    c.unit = [] {
      // Its operands are DW_LNS_copy bytes: read as opcodes, they would add rows.
      return WithTrailer(SimpleV4(Writer()
                                      .SetAddress(0x2000)
                                      .Extended(0x80, "\x01\x01\x01\x01")
                                      .Copy()
                                      .EndSequence()
                                      .bytes()));
    };
    // One ordinary row and the end row. The four operand bytes would have added four more rows at
    // 0x2000.
    c.events = V4Events({"file 1 f.c dir 0 0 0", "row 0x2000 file 1 line 1 col 0 disc 0",
                         "row 0x2000 file 1 line 1 col 0 disc 0 end"});
    cases.push_back(c);
  }
  {
    UnitCase c{"opcode base 1: every non-zero opcode is special"};
    c.unit = [] {
      // With the usual base, 1, 2 and 9 would be copy, advance_pc and fixed_advance_pc. The
      // address and the end still work because extended opcodes start with 0, which is never
      // special.
      UnitLayout s = SimpleV4(Writer().SetAddress(0x3000).U8(1).U8(2).U8(9).EndSequence().bytes());
      s.opcode_base = 1;
      s.line_base = 1;
      s.line_range = 4;
      return WithTrailer(s);
    };
    // 1: line + 1; 2: line + 2; 9 (adjusted 8): address + 2, line + 1.
    c.events =
        V4Events({"file 1 f.c dir 0 0 0", "row 0x3000 file 1 line 2 col 0 disc 0",
                  "row 0x3000 file 1 line 4 col 0 disc 0", "row 0x3002 file 1 line 5 col 0 disc 0",
                  "row 0x3002 file 1 line 5 col 0 disc 0 end"});
    cases.push_back(c);
  }
  {
    UnitCase c{"opcode base 10: opcodes 10 to 12 are special"};
    c.unit = [] {
      // At the usual base 10 and 12 would be set_prologue_end and set_isa. Here both add rows,
      // while const_add_pc, opcode 8, is still below the base and keeps its meaning.
      UnitLayout s = SimpleV4(
          Writer().SetAddress(0x3000).U8(10).U8(12).ConstAddPc().Copy().EndSequence().bytes());
      s.opcode_base = 10;
      s.line_base = 1;
      s.line_range = 3;
      return WithTrailer(s);
    };
    // 10: line + 1; 12 (adjusted 2): line + 3; const_add_pc: (255 - 10) / 3 = 81.
    c.events =
        V4Events({"file 1 f.c dir 0 0 0", "row 0x3000 file 1 line 2 col 0 disc 0",
                  "row 0x3000 file 1 line 5 col 0 disc 0", "row 0x3051 file 1 line 5 col 0 disc 0",
                  "row 0x3051 file 1 line 5 col 0 disc 0 end"});
    cases.push_back(c);
  }
  {
    UnitCase c{"opcode base 13: opcodes 10 to 12 are skipped by the lengths table"};
    c.unit = [] {
      Writer p;
      // Opcode 10 is followed by two operands, the first of them two bytes long (0x81 0x01). A
      // reader that assumed none, or took one byte for each, would run a leftover 0x01 as copy and
      // add a row.
      p.SetAddress(0x3000).U8(10).Uleb(0x81).Uleb(1).U8(11).U8(12).Uleb(300).Copy().EndSequence();
      UnitLayout s = SimpleV4(p.bytes());
      // One length for each opcode from 1 to 12. Opcode 10 gets 2 in place of its usual 0, so only
      // a reader that follows the table stays in step.
      s.opcode_lengths = {0, 1, 1, 1, 1, 0, 0, 0, 1, 2, 0, 1};
      return WithTrailer(s);
    };
    c.events = V4Events({"file 1 f.c dir 0 0 0", "row 0x3000 file 1 line 1 col 0 disc 0",
                         "row 0x3000 file 1 line 1 col 0 disc 0 end"});
    cases.push_back(c);
  }
  {
    UnitCase c{"DW_LNE_define_file in version 5"};
    c.unit = [] {
      Writer operands;
      operands.Str("new.c").Uleb(1).Uleb(2).Uleb(3);
      return WithTrailer(
          SimpleV5(Writer().Extended(3, operands.bytes()).SetAddress(8).EndSequence().bytes()));
    };
    // The opcode carries no file number, so the reader reports -1. The event comes after the
    // header's tables because the definition is part of the line program.
    c.events = V5Events({"file -1 new.c dir 1 2 3", "row 0x8 file 1 line 1 col 0 disc 0 end"});
    cases.push_back(c);
  }
  {
    UnitCase c{"a big-endian unit"};
    c.big_endian = true;
    c.unit = [] {
      UnitLayout s;
      s.big_endian = true;
      s.tables = TablesV4({}, {{"f.c", 0}});
      // The writer is big-endian as well, so both operands are stored high byte first. 0x0708 +
      // 0x0102 gives the 0x080a at the end of the expected address; with the advance read the
      // other way round it would be 0x0909.
      s.program = Writer(true)
                      .SetAddress(0x0102030405060708)
                      .FixedAdvancePc(0x0102)
                      .Copy()
                      .EndSequence()
                      .bytes();
      return WithTrailer(s);
    };
    c.events = V4Events({"file 1 f.c dir 0 0 0", "row 0x10203040506080a file 1 line 1 col 0 disc 0",
                         "row 0x10203040506080a file 1 line 1 col 0 disc 0 end"});
    cases.push_back(c);
  }
  // Initial lengths that do not fit.
  cases.push_back({"a buffer shorter than the initial length field",
                   [] { return std::string("\x10\x00\x00", 3); },
                   {},
                   true});
  cases.push_back({"a 64-bit initial length field cut short",
                   [] { return std::string("\xff\xff\xff\xff\x08\x00\x00\x00", 8); },
                   {},
                   true});
  cases.push_back({"a unit longer than the buffer",
                   [] {
                     std::string unit =
                         Assemble(SimpleV4(Writer().SetAddress(8).EndSequence().bytes()));
                     // The length field still counts the byte removed here, so the unit claims one
                     // byte more than the buffer holds.
                     unit.pop_back();
                     return unit;
                   },
                   {},
                   true});
  // Headers the reader refuses.
  {
    UnitCase c{"version 5 with an address size of 2"};
    c.preset_address_size = 0;
    c.unit = [] {
      // The address operand is written with 2 bytes to match the header, which leaves the size
      // itself as the reason for refusal.
      UnitLayout s = SimpleV5(Writer().SetAddress(8, 2).EndSequence().bytes());
      s.address_size = 2;
      return WithTrailer(s);
    };
    c.malformed = true;
    cases.push_back(c);
  }
  {
    UnitCase c{"version 5 with a segment selector size"};
    c.unit = [] {
      UnitLayout s = SimpleV5(Writer().SetAddress(8).EndSequence().bytes());
      s.segment_selector_size = 1;
      return WithTrailer(s);
    };
    c.malformed = true;
    cases.push_back(c);
  }
  {
    UnitCase c{"version 4 without an address size set"};
    // Versions before 5 have no address size in their header, so without a preset one the reader
    // cannot tell how wide an address is.
    c.preset_address_size = 0;
    c.unit = [] { return WithTrailer(SimpleV4(Writer().SetAddress(8).EndSequence().bytes())); };
    c.malformed = true;
    cases.push_back(c);
  }
  {
    UnitCase c{"a line range of 0"};
    c.unit = [] {
      // Opcode 20 is special, and decoding it divides by the line range. The unit is refused from
      // its header, so neither tables nor rows are reported.
      UnitLayout s = SimpleV4(Writer().SetAddress(8).U8(20).EndSequence().bytes());
      s.line_range = 0;
      return WithTrailer(s);
    };
    c.malformed = true;
    cases.push_back(c);
  }
  for (uint64_t count : {0, 33}) {
    UnitCase c{count == 0 ? "no entry formats" : "33 entry formats"};
    c.unit = [count] {
      UnitLayout s = SimpleV5(Writer().SetAddress(8).EndSequence().bytes());
      Writer t;
      t.Uleb(count);
      // The one directory below gets as many strings as there are formats, so with 33 formats the
      // table is consistent and only their number is refused.
      for (uint64_t i = 0; i < count; ++i) t.Uleb(DW_LNCT_path).Uleb(DW_FORM_string);
      t.Uleb(1);
      for (uint64_t i = 0; i < count; ++i) t.Str("/d");
      t.Raw(V5Formats({{DW_LNCT_path, DW_FORM_string}})).Uleb(1).Str("f.c");
      s.tables = t.bytes();
      return WithTrailer(s);
    };
    c.malformed = true;
    cases.push_back(c);
  }
  {
    UnitCase c{"a version-5 file entry without a path"};
    c.unit = [] {
      UnitLayout s = SimpleV5(Writer().SetAddress(8).EndSequence().bytes());
      Writer t;
      t.Raw(V5Formats({{DW_LNCT_path, DW_FORM_string}})).Uleb(1).Str("/d");
      t.Raw(V5Formats({{DW_LNCT_directory_index, DW_FORM_udata}})).Uleb(1).Uleb(0);
      s.tables = t.bytes();
      return WithTrailer(s);
    };
    // The directory table is well formed and reported first; the file entry, which has only a
    // directory index, is not.
    c.events = {"dir 0 /d"};
    c.malformed = true;
    cases.push_back(c);
  }
  for (bool present : {false, true}) {
    UnitCase c{present ? "a line_strp offset at the end of .debug_line_str"
                       : "a line_strp without .debug_line_str"};
    c.has_line_str = present;
    // Three bytes with valid offsets 0 to 2, so the offset 3 used below is the first one past the
    // end.
    c.line_str = std::string("ab\0", 3);
    c.unit = [] {
      UnitLayout s = SimpleV5(Writer().SetAddress(8).EndSequence().bytes());
      Writer t;
      t.Raw(V5Formats({{DW_LNCT_path, DW_FORM_line_strp}})).Uleb(1).Fixed(3, 4);
      t.Raw(V5Formats({{DW_LNCT_path, DW_FORM_string}})).Uleb(1).Str("f.c");
      s.tables = t.bytes();
      return WithTrailer(s);
    };
    c.malformed = true;
    cases.push_back(c);
  }
  // Line programs that run past their unit: the rows before stay.
  {
    UnitCase c{"a sequence without an end"};
    c.unit = [] { return WithTrailer(SimpleV4(Writer().SetAddress(0x10).Copy().bytes())); };
    // Both the row and the tables stay reported. The malformed flag alone shows that the program
    // stopped without an end_sequence.
    c.events = V4Events({"file 1 f.c dir 0 0 0", "row 0x10 file 1 line 1 col 0 disc 0"});
    c.malformed = true;
    cases.push_back(c);
  }
  // Operands cut by the unit's end. The buffer ends with the unit, so that the sanitizers see a
  // read past it; each case ends in a row-less opcode after one row.
  const std::pair<const char*, std::string> cut_operands[] = {
      {"an address shorter than the address size",
       Writer().U8(0).Uleb(3).U8(2).Raw("\x01\x02").bytes()},
      {"a fixed_advance_pc operand", Writer().U8(9).U8(1).bytes()},
      {"an advance_pc operand", Writer().U8(2).U8(0x80).bytes()},
      {"a define_file name", Writer().U8(0).Uleb(3).U8(3).Raw("ab").bytes()},
      {"define_file numbers", Writer().U8(0).Uleb(4).U8(3).Str("ab").bytes()},
      {"a set_discriminator operand", Writer().U8(0).Uleb(2).U8(4).U8(0x81).bytes()},
      {"a skipped opcode's operand", Writer().U8(12).U8(0x81).bytes()},
  };
  for (const auto& [name, tail] : cut_operands) {
    UnitCase c{name};
    // The init-capture copies the bytes into the builder, since a structured binding cannot be
    // captured directly before C++20. The row comes first and no address is set, so every one of
    // these cases expects the same row at 0x0.
    c.unit = [tail = tail] { return Assemble(SimpleV4(Writer().Copy().Raw(tail).bytes())); };
    c.events = V4Events({"file 1 f.c dir 0 0 0", "row 0x0 file 1 line 1 col 0 disc 0"});
    c.malformed = true;
    cases.push_back(c);
  }
  {
    UnitCase c{"an extended opcode longer than its unit"};
    // The opcode claims 50 bytes but one is left in the unit. The trailer bytes behind it belong
    // to the buffer, not to the unit, and must not be used to fill the length.
    c.unit = [] { return WithTrailer(SimpleV4(Writer().U8(0).Uleb(50).U8(1).bytes())); };
    c.events = V4Events({"file 1 f.c dir 0 0 0"});
    c.malformed = true;
    cases.push_back(c);
  }
  {
    UnitCase c{"a LEB128 operand of 11 bytes"};
    c.unit = [] {
      // Ten bytes with the continuation bit set and a final 0 make 11. Ten bytes of 7 bits already
      // cover a 64-bit value, so an eleventh is refused even though it adds only zeros.
      return WithTrailer(
          SimpleV4(Writer().U8(2).Raw(std::string(10, '\x80')).U8(0).EndSequence().bytes()));
    };
    c.events = V4Events({"file 1 f.c dir 0 0 0"});
    c.malformed = true;
    cases.push_back(c);
  }
  return cases;
}

TEST_CASE("Hand-assembled units report their tables and rows, or are malformed") {
  for (const UnitCase& c : UnitCases()) {
    const std::string name = c.name;
    CAPTURE(name);
    const std::string buffer = c.unit();
    // An exact copy, so that the sanitizers see any read past the buffer.
    const std::vector<char> bytes(buffer.begin(), buffer.end());
    const std::vector<char> line_str(c.line_str.begin(), c.line_str.end());
    ByteReader reader(c.big_endian ? ENDIANNESS_BIG : ENDIANNESS_LITTLE);
    // Must come before Start, which needs the size for units older than version 5. A case with 0
    // leaves the reader unset, so a version-5 unit has to supply the size from its header.
    if (c.preset_address_size != 0) reader.SetAddressSize(c.preset_address_size);
    EventHandler handler;
    LineInfo info(bytes.data(), bytes.size(), c.has_line_str ? line_str.data() : nullptr,
                  line_str.size(), &reader, &handler);
    const uint64_t count = info.Start();
    EXPECT_EQ(info.malformed(), c.malformed);
    // A malformed unit gives no reliable place to continue, so Start returns the whole buffer and
    // a caller stepping by the count stops. A good unit returns its own size, which is why every
    // well-formed case needs the 3-byte trailer.
    EXPECT_EQ(count, c.malformed ? bytes.size() : bytes.size() - kTrailerBytes);
    // What was reported before a unit turned out malformed stays reported.
    EXPECT_EQ(Joined(handler.events), Joined(c.events));
  }
}

TEST_CASE("Consecutive units: each Start returns its own unit's size") {
  const std::string first =
      Assemble(SimpleV4(Writer().SetAddress(0x10).Copy().EndSequence().bytes()));
  UnitLayout second_layout = SimpleV5(Writer().SetAddress(0x20).Copy().EndSequence().bytes());
  // Different versions and length-field widths, 4 bytes and then 12, go through one ByteReader.
  // Nothing the first unit set in it may disturb the second.
  second_layout.dwarf64 = true;
  const std::string second = Assemble(second_layout);
  const std::string both = first + second;
  ByteReader reader(ENDIANNESS_LITTLE);
  reader.SetAddressSize(8);
  EventHandler one;
  // The size passed covers both units, so the reader has to find the end of the first from its own
  // length field.
  LineInfo first_info(both.data(), both.size(), nullptr, 0, &reader, &one);
  EXPECT_EQ(first_info.Start(), first.size());
  EXPECT_FALSE(first_info.malformed());
  // The last event is the first unit's end row; had reading run on, it would be the row at 0x20.
  EXPECT_EQ(one.events.back(), "row 0x10 file 1 line 1 col 0 disc 0 end");
  EventHandler two;
  // The second unit starts where the first count ended, which is how a caller steps through a
  // section.
  LineInfo second_info(both.data() + first.size(), second.size(), nullptr, 0, &reader, &two);
  EXPECT_EQ(second_info.Start(), second.size());
  EXPECT_FALSE(second_info.malformed());
  EXPECT_EQ(two.events.back(), "row 0x20 file 1 line 1 col 0 disc 0 end");
}

TEST_CASE("addr2line_logging is accepted as a retired flag") {
  core::CommandLineFlag* flag = core::FindCommandLineFlag("addr2line_logging");
  // Required, not just expected, because the next line dereferences the pointer.
  REQUIRE(flag != nullptr);
  EXPECT(flag->IsRetired());
}

}  // namespace
}  // namespace line_testing
}  // namespace dwarf2reader
