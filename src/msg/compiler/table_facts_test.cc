/*
 * Compiles small schemas in memory and compares the parse tables generated from them with fixed
 * expected values. Every schema goes through Generate, which compiles the text, finds the message
 * by full name and runs the table generator over its facts. The checks then read the fast slots,
 * field entries, auxiliary entries, number lookup and name data of the result. Fast-table
 * expectations are written in the form FastSlots prints.
 */
#include "msg/compiler/table_facts.h"

#include <memory>
#include <string>
#include <vector>

#include "core/strings/str_cat.h"
#include "testing/test.h"

namespace msg::compiler {
namespace {

using internal::TailCallTableInfo;

// Compiles `schema` as "t.proto" and runs the table generator over the message `name`.
struct Generated {
  // Owns the model that facts.fields points into, so it has to stay with the facts.
  std::unique_ptr<Compiler> compiler;
  MessageTableFacts facts;
  std::unique_ptr<TailCallTableInfo> info;
};

const MessageModel* FindMessage(const std::vector<std::unique_ptr<MessageModel>>& scope,
                                const std::string& name) {
  for (const auto& m : scope) {
    if (m->full_name == name) return m.get();
    if (const MessageModel* found = FindMessage(m->nested, name)) return found;
  }
  return nullptr;
}

Generated Generate(const std::string& schema, const std::string& name) {
  Generated g;
  g.compiler = std::make_unique<Compiler>();
  g.compiler->AddSource("t.proto", schema);
  std::string bytes;
  const bool ok = g.compiler->Compile("t.proto", &bytes);
  // Printed before the REQUIRE stops the test, so that a schema that fails to compile shows its
  // errors.
  for (const std::string& e : g.compiler->errors()) MESSAGE(e);
  REQUIRE(ok);
  const MessageModel* message = FindMessage(g.compiler->FindFile("t.proto")->messages, name);
  REQUIRE(message != nullptr);
  g.facts = GetMessageTableFacts(*g.compiler, *message);
  g.info = std::make_unique<TailCallTableInfo>(g.facts.facts);
  return g;
}

// The filled fast slots as "slot:number:function:aux" ("slot:end:function:end tag" for the
// end-of-group slot), space-separated.
std::string FastSlots(const Generated& g) {
  std::string out;
  for (size_t i = 0; i < g.info->fast_path_fields.size(); ++i) {
    const TailCallTableInfo::FastFieldInfo& slot = g.info->fast_path_fields[i];
    if (slot.func_name.empty()) continue;
    EXPECT_EQ(slot.func_name, core::StrCat(internal::kTcParserQualifier,
                                           internal::TcParseFunctionName(slot.function)));
    if (!out.empty()) out += " ";
    // A negative field index means the slot serves the end of a group instead of a field. Its
    // value is the end tag: for group number 2 that is 2 << 3 | 4 = 20.
    if (slot.field < 0) {
      core::StrAppend(&out, i, ":end:", internal::TcParseFunctionName(slot.function), ":",
                      slot.nonfield_info);
    } else {
      core::StrAppend(&out, i, ":", g.facts.facts.fields[slot.field].number, ":",
                      internal::TcParseFunctionName(slot.function), ":", slot.aux_idx);
    }
  }
  return out;
}

// A slot is chosen by the tag's first byte without its low three bits, modulo the table size.
// Field 9 as a varint has tag 0x48, and 0x48 >> 3 = 9 falls on slot 1 of eight. A two-byte tag has
// its continuation bit set, which adds 16 to the index: field 17 is 88 01, and 0x88 >> 3 = 17.
TEST_CASE("The fast table keeps the smallest size that serves the most fields") {
  struct Case {
    const char* what;
    const char* schema;
    const char* message;
    int log2;
    const char* slots;
  };
  // Outside a group the size stops growing at the first one above the field count, so three fields
  // try 1, 2 and 4. Fields 1, 5 and 9 share a slot in all of these, and the single slot stays. A
  // group body goes on to 32: the end tag of group 2 and field 18 collide up to sixteen slots and
  // part only there, as 2 and 18.
  const Case cases[] = {
      {"no fields", "message A {}", "A", 0, ""},
      {"fields 1 and 9 share slot 1 of eight; the smaller number keeps it",
       "message A { optional int32 a = 1; optional int32 b = 2; optional int32 c = 3;"
       " optional int32 d = 4; optional int32 e = 5; optional int32 f = 6;"
       " optional int32 i = 9; }",
       "A", 3,
       "1:1:FastV32S1:0 2:2:FastV32S1:0 3:3:FastV32S1:0 4:4:FastV32S1:0 5:5:FastV32S1:0 "
       "6:6:FastV32S1:0"},
      {"two-byte tags land in slots 16 + number mod 16 of 32",
       "message A { optional int32 a = 1; optional int32 b = 2; optional int32 c = 3;"
       " optional int32 d = 4; optional int32 e = 5; optional int32 f = 6; optional int32 g = 7;"
       " optional int32 h = 8; optional int32 i = 9; optional int32 j = 10;"
       " optional int32 k = 11; optional int32 l = 12; optional int32 m = 13;"
       " optional int32 n = 14; optional int32 o = 15; optional sint64 p = 16;"
       " repeated int64 q = 17; }",
       "A", 5,
       "1:1:FastV32S1:0 2:2:FastV32S1:0 3:3:FastV32S1:0 4:4:FastV32S1:0 5:5:FastV32S1:0 "
       "6:6:FastV32S1:0 7:7:FastV32S1:0 8:8:FastV32S1:0 9:9:FastV32S1:0 10:10:FastV32S1:0 "
       "11:11:FastV32S1:0 12:12:FastV32S1:0 13:13:FastV32S1:0 14:14:FastV32S1:0 "
       "15:15:FastV32S1:0 16:16:FastZ64S2:0 17:17:FastV64R2:0"},
      {"two fields sharing a slot of two try four",
       "message A { optional int32 a = 1; optional int32 c = 3; }", "A", 2,
       "1:1:FastV32S1:0 3:3:FastV32S1:0"},
      {"three fields that fit four slots take four",
       "message A { optional int32 a = 1; optional int32 b = 2; optional int32 c = 3; }", "A", 2,
       "1:1:FastV32S1:0 2:2:FastV32S1:0 3:3:FastV32S1:0"},
      {"three fields stop at four slots though eight would serve two",
       "message A { optional int32 a = 1; optional int32 e = 5; optional int32 i = 9; }", "A", 0,
       "0:1:FastV32S1:0"},
      {"one field stops at two slots",
       "message A { optional fixed32 r = 18; }", "A", 0, "0:18:FastF32S2:0"},
      {"a group body keeps trying up to 32 slots",
       "message P { optional group G = 2 { optional fixed32 r = 18; } }", "P.G", 5,
       "2:end:FastEndG1:20 18:18:FastF32S2:0"},
      {"closed enum with a run from 1: FastEr1 with the last value as aux byte",
       "enum E { A = 1; B = 2; C = 3; } message M { optional E e = 1; }", "M", 0,
       "0:1:FastEr1S1:3"},
      {"closed enum with a gap: FastEv with its validator entry",
       "enum E { A = 0; B = 5; } message M { repeated E e = 1 [packed = true]; }", "M", 0,
       "0:1:FastEvP1:0"},
      {"closed enum with a run from 0: FastEr0",
       "enum E { A = 0; B = 1; } message M { repeated E e = 2; }", "M", 0,
       "0:2:FastEr0R1:1"},
      {"closed enum with a run elsewhere: FastEr",
       "enum E { A = 5; B = 6; } message M { optional E e = 1; }", "M", 0, "0:1:FastErS1:0"},
      {"repeated cord gets no slot; singular cords by check mode",
       "syntax = \"proto3\"; message M { repeated string r = 1 [ctype = CORD];"
       " string u = 2 [ctype = CORD]; bytes b = 3 [ctype = CORD]; }",
       "M", 1, "0:2:FastUcS1:0 1:3:FastBcS1:0"},
      {"proto2 strings verify, strict on request, pieces have no slot",
       "message M { optional string v = 1 [ctype = CORD]; optional string s = 2 [utf8 = strict];"
       " repeated string r = 3; optional string p = 4 [ctype = STRING_PIECE];"
       " optional bytes i = 5 [inlined = true]; }",
       "M", 3, "1:1:FastScS1:0 2:2:FastUS1:0 3:3:FastSR1:0 5:5:FastBiS1:1"},
      {"lite strings are not checked",
       "option optimize_for = LITE_RUNTIME; message M { optional string v = 1 [ctype = CORD]; }",
       "M", 0, "0:1:FastBcS1:0"},
      {"messages and groups use their sub-tables; maps and oneofs are not served",
       "message S {} message M { optional S s = 1; repeated group G = 2 {} map<int32, S> m = 3;"
       " oneof o { int32 x = 4; } }",
       "M", 1, "0:2:FastGtR1:1 1:1:FastMtS1:0"},
      {"eager lazy fields get FastMl; unverified ones no slot",
       "message S {} message M { optional S a = 1 [lazy = true];"
       " optional S b = 2 [unverified_lazy = true]; }",
       "M", 0, "0:1:FastMlS1:0"},
      {"numbers from 2048 on get no slot",
       "message M { optional int32 a = 2047; optional int32 b = 2048; }", "M", 0,
       "0:2047:FastV32S2:0"},
  };
  for (const Case& c : cases) {
    const std::string what = c.what;
    CAPTURE(what);
    const Generated g = Generate(c.schema, c.message);
    EXPECT_EQ(g.info->table_size_log2, c.log2);
    EXPECT_EQ(g.info->fast_path_fields.size(), size_t{1} << c.log2);
    EXPECT_EQ(FastSlots(g), c.slots);
  }
}

// A run gets FastEr0 or FastEr1 only when it starts at 0 or 1 and ends by 127, the largest value a
// one-byte varint holds. The slot's aux is then the last value itself; for FastEr it is the index
// of the aux entry, here 0.
TEST_CASE("Small enum runs end at 127") {
  struct Case {
    int first, last;
    const char* function;
    int aux;
  };
  const Case cases[] = {{0, 127, "FastEr0S1", 127}, {1, 127, "FastEr1S1", 127},
                        {0, 128, "FastErS1", 0},    {1, 128, "FastErS1", 0},
                        {2, 3, "FastErS1", 0},      {-1, 3, "FastErS1", 0}};
  for (const Case& c : cases) {
    CAPTURE(c.first);
    CAPTURE(c.last);
    std::string values;
    for (int v = c.first; v <= c.last; ++v) {
      core::StrAppend(&values, "V", v < 0 ? "M" : "", v < 0 ? -v : v, " = ", v, "; ");
    }
    const Generated g =
        Generate(core::StrCat("enum E { ", values, "} message M { optional E e = 1; }"), "M");
    const auto& slot = g.info->fast_path_fields[0];
    EXPECT_EQ(internal::TcParseFunctionName(slot.function), c.function);
    EXPECT_EQ(slot.aux_idx, c.aux);
    // The range entry is there for the small runs too, although their slots carry the bound. Its
    // count includes both ends, so -1 to 3 is 5.
    REQUIRE_EQ(g.info->aux_entries.size(), 1u);
    EXPECT_EQ(g.info->aux_entries[0].enum_first, c.first);
    EXPECT_EQ(g.info->aux_entries[0].enum_count, c.last - c.first + 1);
  }
}

TEST_CASE("Only has-bits 0 to 31 fit a fast slot") {
  // Fields 3..33 take has-bits 0..30 in declaration order, field 1 has-bit 31, field 2 has-bit 32.
  std::string fields;
  for (int n = 3; n <= 33; ++n) core::StrAppend(&fields, "optional int32 f", n, " = ", n, "; ");
  const Generated g =
      Generate(core::StrCat("message M { ", fields, "optional int32 a = 1; optional int32 b = 2; }"),
               "M");
  REQUIRE_EQ(g.info->table_size_log2, 5);
  const auto& slot1 = g.info->fast_path_fields[1];
  // Slots 0 to 15 of a 32-slot table take one-byte tags alone, so slots 1 and 2 could hold only
  // fields 1 and 2. A negative index would read outside the facts, so it is ruled out first.
  REQUIRE_GE(slot1.field, 0);
  EXPECT_EQ(g.facts.facts.fields[slot1.field].number, 1);
  EXPECT_EQ(slot1.hasbit_idx, 31);
  EXPECT(g.info->fast_path_fields[2].func_name.empty());
  EXPECT_EQ(g.info->field_entries[1].hasbit_idx, 32);
}

TEST_CASE("Fast slot words: coded tags and has-bits") {
  const Generated g = Generate(
      "syntax = \"proto3\"; message M { int32 a = 1; optional int64 b = 16; }", "M");
  REQUIRE_EQ(g.info->table_size_log2, 1);
  const auto& a = g.info->fast_path_fields[1];
  const auto& b = g.info->fast_path_fields[0];
  EXPECT_EQ(a.coded_tag, 0x08);
  EXPECT_EQ(a.hasbit_idx, 63);  // no has-bit
  // The tag's bytes are read little-endian: 16 << 3 = 128 is 80 01 on the wire, hence 0x0180.
  EXPECT_EQ(b.coded_tag, 0x0180);
  // Field a has implicit presence and takes no has-bit, so b, declared second, still gets the
  // first.
  EXPECT_EQ(b.hasbit_idx, 0);
  // 2047 is the last number with a two-byte tag: 2047 << 3 | 5 = 0x3FFD splits into 7D and 7F, the
  // low byte gains the continuation bit, and FD 7F reads as 0x7FFD.
  EXPECT_EQ(internal::CodedTag(2047u << 3 | 5), 0x7FFDu);
}

TEST_CASE("Type cards by field type, cardinality and representation") {
  struct Case {
    const char* field;
    int syntax;
    uint16_t card;
  };
  // A card equal to that of the same field without an option shows that the option was dropped:
  // the map has 0x0027 with split and without it, the lazy message stays at 0x0296 and the inlined
  // bytes at 0x0855.
  const Case cases[] = {
      {"optional int32 f = 1;", 2, 0x1091},
      {"repeated sint32 f = 1 [packed = true];", 2, 0x12A2},
      {"string f = 1 [ctype = CORD];", 3, 0x0C85},
      {"repeated string f = 1;", 3, 0x0D25},
      {"optional string f = 1 [ctype = STRING_PIECE];", 2, 0x0AD5},
      {"optional bytes f = 1 [inlined = true];", 2, 0x0855},
      {"double f = 1;", 3, 0x18C3},
      {"repeated double f = 1;", 3, 0x18E4},
      {"oneof o { uint64 f = 1; }", 3, 0x08F1},
      {"optional bool f = 1 [split = true];", 2, 0x0019},
      {"optional M f = 1;", 2, 0x0416},
      {"optional M f = 1 [lazy = true];", 2, 0x0296},
      {"map<string, M> f = 1;", 3, 0x0027},
      {"repeated group G = 1 {}", 2, 0x0466},
      // The inlined and split options only where the parser can keep the field so.
      {"optional bytes f = 1 [ctype = CORD, split = true];", 2, 0x089D},
      {"repeated int32 f = 1 [split = true];", 2, 0x10A1},
      {"map<string, M> f = 1 [split = true];", 3, 0x0027},
      {"optional bytes f = 1 [inlined = true, split = true];", 2, 0x0855},
      {"optional M f = 1 [lazy = true, split = true];", 2, 0x0296},
      {"repeated bytes f = 1 [inlined = true];", 2, 0x0925},
      {"oneof o { bytes f = 1 [inlined = true]; }", 3, 0x0835},
  };
  for (const Case& c : cases) {
    const std::string field = c.field;
    CAPTURE(field);
    const Generated g =
        Generate(core::StrCat("syntax = \"proto", c.syntax, "\"; message M { ", c.field, " }"),
                 "M");
    REQUIRE_EQ(g.info->field_entries.size(), 1u);
    EXPECT_EQ(g.info->field_entries[0].type_card, c.card);
  }
}

TEST_CASE("Aux entries follow the field entries that use them") {
  using T = TailCallTableInfo;
  const Generated g = Generate(
      "enum E { A = 0; B = 5; } enum R { X = 1; Y = 2; Z = 3; }\n"
      "message S {}\n"
      "message M {\n"
      "  optional string i = 1 [inlined = true];\n"
      "  optional R r = 2;\n"
      "  optional E e = 3;\n"
      "  map<int32, S> ms = 4;\n"
      "  map<int32, E> me = 5;\n"
      "  optional S a = 6 [lazy = true];\n"
      "  optional S u = 7 [unverified_lazy = true];\n"
      "  optional int32 s = 8 [split = true];\n"
      "}\n",
      "M");
  const std::vector<T::AuxEntry>& aux = g.info->aux_entries;
  // The first three entries belong to the message as a whole: one for inlined strings and two for
  // the split part. The rest follow in field-number order: one each for i, r and e, then two for
  // each map and each lazy field. The unverified u has kAuxNothing where a has its verify
  // function.
  const std::vector<T::AuxType> types = {
      T::kAuxInlinedStringDonatedOffset, T::kAuxSplitOffset, T::kAuxSplitSizeof,
      T::kAuxNumericOffset, T::kAuxEnumRange, T::kAuxEnumValidator, T::kAuxMapAuxInfo,
      T::kAuxCreateInArena, T::kAuxMapAuxInfo, T::kAuxEnumValidator, T::kAuxSubMessage,
      T::kAuxMessageVerifyFunc, T::kAuxSubMessage, T::kAuxNothing};
  REQUIRE_EQ(aux.size(), types.size());
  for (size_t i = 0; i < types.size(); ++i) {
    CAPTURE(i);
    EXPECT_EQ(aux[i].type, types[i]);
  }
  EXPECT_EQ(aux[3].number, 1u);
  // R runs without a gap from 1 to 3, so first and count describe it; E has a hole between 0 and 5
  // and needs a validator.
  EXPECT_EQ(aux[4].enum_first, 1);
  EXPECT_EQ(aux[4].enum_count, 3);
  // A field with two entries points at the first: ms at 6 with 7 after it, me at 8, a at 10. The
  // split int32 needs no entry of its own and holds 0.
  const std::vector<uint16_t> entry_aux = {3, 4, 5, 6, 8, 10, 12, 0};
  for (size_t i = 0; i < entry_aux.size(); ++i) {
    CAPTURE(i);
    EXPECT_EQ(g.info->field_entries[i].aux_idx, entry_aux[i]);
  }
  EXPECT_EQ(g.info->field_entries[0].inlined_string_idx, 1);
}

// Bit n - 1 of skipmap32 is clear when field n exists, so 1 and 32 give 0x7FFFFFFE. Above 32 each
// word covers 16 numbers counted from the block's first, and its offset is the number of field
// entries before it. For 2, 40, 41 and 70 the block starts at 40: bits 0 and 1 give 0xFFFC with
// offset 1, and 70 is bit 14 of the word from 56, giving 0xBFFF with offset 3.
TEST_CASE("Field-number lookup blocks") {
  struct Case {
    const char* fields;
    uint32_t skipmap32;
    // Per block: first number, then (skipmap, entry offset) pairs.
    std::vector<std::vector<uint32_t>> blocks;
  };
  // Gaps inside a block are filled with 0xFFFF words. 129 lies 96 above 33 and still joins its
  // block, with five empty words between; 130 lies 97 above and opens a new one. 120 is 87 above,
  // which is word 5, bit 7, hence 0xFF7F.
  const Case cases[] = {
      {"", 0xFFFFFFFF, {}},
      {"optional int32 a = 1; optional int32 b = 32;", 0x7FFFFFFE, {}},
      {"optional int32 a = 33; optional int32 b = 200;", 0xFFFFFFFF,
       {{33, 0xFFFE, 0}, {200, 0xFFFE, 1}}},
      {"optional int32 a = 33; optional int32 b = 129;", 0xFFFFFFFF,
       {{33, 0xFFFE, 0, 0xFFFF, 1, 0xFFFF, 1, 0xFFFF, 1, 0xFFFF, 1, 0xFFFF, 1, 0xFFFE, 1}}},
      {"optional int32 a = 33; optional int32 b = 130;", 0xFFFFFFFF,
       {{33, 0xFFFE, 0}, {130, 0xFFFE, 1}}},
      {"optional int32 a = 33; optional int32 b = 120;", 0xFFFFFFFF,
       {{33, 0xFFFE, 0, 0xFFFF, 1, 0xFFFF, 1, 0xFFFF, 1, 0xFFFF, 1, 0xFF7F, 1}}},
      {"optional int32 a = 2; optional int32 b = 40; optional int32 c = 41;"
       " optional int32 d = 70;",
       0xFFFFFFFD, {{40, 0xFFFC, 1, 0xBFFF, 3}}},
  };
  for (const Case& c : cases) {
    const std::string fields = c.fields;
    CAPTURE(fields);
    const Generated g = Generate(core::StrCat("message M { ", c.fields, " }"), "M");
    const auto& table = g.info->num_to_entry_table;
    EXPECT_EQ(table.skipmap32, c.skipmap32);
    std::vector<std::vector<uint32_t>> blocks;
    for (const auto& block : table.blocks) {
      blocks.push_back({block.first_fnum});
      for (const auto& e : block.entries) {
        blocks.back().push_back(e.skipmap);
        blocks.back().push_back(e.field_entry_offset);
      }
    }
    EXPECT_EQ(blocks, c.blocks);
  }
}

TEST_CASE("Name data holds the checked string fields' names") {
  // Proto2 strings are verified, so their names are kept; bytes and numbers get empty names.
  Generated g = Generate(
      "package p; message M { optional int32 n = 1; optional string text = 2;"
      " optional bytes raw = 3; map<string, int32> tags = 4; }",
      "p.M");
  // The first byte is the length of the message name, followed by one length per field in number
  // order. Zeros pad the five lengths to eight bytes, and the characters follow without
  // separators. The map keeps its name because its key is a string.
  const std::vector<uint8_t> expected = {3, 0, 4, 0, 4, 0, 0, 0, 'p', '.', 'M',
                                         't', 'e', 'x', 't', 't', 'a', 'g', 's'};
  EXPECT_EQ(g.info->field_name_data, expected);

  // Lite strings are not checked, so even the message name is left out.
  g = Generate("option optimize_for = LITE_RUNTIME; message M { optional string s = 1; }", "M");
  EXPECT(g.info->field_name_data.empty());

  // A message name past 255 bytes keeps its ends; a field name past 255 bytes its first 255.
  const std::string package(294, 'q');
  const std::string long_field = "f" + std::string(299, 'x');
  g = Generate(core::StrCat("package ", package, "; message Mx { optional string ", long_field,
                            " = 1; }"),
               package + ".Mx");
  const std::vector<uint8_t>& data = g.info->field_name_data;
  // Two lengths padded to eight bytes, then both names at their limit. The size is checked first
  // because the reads below index into the data.
  REQUIRE_EQ(data.size(), 8u + 255 + 255);
  EXPECT_EQ(data[0], 255);
  EXPECT_EQ(data[1], 255);
  const std::string stored(data.begin() + 8, data.begin() + 8 + 255);
  // The full name has 294 + 3 = 297 bytes. Its first 126 and last 126 are kept around three dots,
  // 255 in all; the tail is 123 of the q's and ".Mx".
  EXPECT_EQ(stored, std::string(126, 'q') + "..." + std::string(123, 'q') + ".Mx");
  EXPECT_EQ(std::string(data.begin() + 8 + 255, data.end()), long_field.substr(0, 255));
}

}  // namespace
}  // namespace msg::compiler
