/*
 * Exercises the path from field facts through the generator and the layout step to a built table.
 * One case moves a field's offset across the 16-bit limit and runs the invariant checker on each
 * table; the other reads back the data word of an end-group slot.
 */
#include "msg/tablegen/parse_table_builder.h"

#include "testing/test.h"

namespace msg::internal {
namespace {

const char* FakeParser(MessageLite*, const char* ptr, ParseContext*, TcFieldData,
                       const TcParseTableBase*, uint64_t) {
  return ptr;
}
// Differs from FakeParser so that a slot without a fast parser can be told from one with a parser.
const char* FakeMiniParse(MessageLite*, const char*, ParseContext*, TcFieldData,
                          const TcParseTableBase*, uint64_t) {
  return nullptr;
}

TcFieldFacts Int32Field(int number, int hasbit) {
  TcFieldFacts f;
  f.name = "f";
  f.number = number;
  f.type = 5;
  f.hasbit_idx = hasbit;
  return f;
}

TEST_CASE("A field stored at offset 65536 or more is served by its field entry alone") {
  TcMessageFacts message;
  message.full_name = "t.M";
  message.fields = {Int32Field(1, 0), Int32Field(2, 1)};
  const TailCallTableInfo info(message);
  REQUIRE_EQ(info.fast_path_fields.size(), 2u);  // field 2 in slot 0, field 1 in slot 1
  TailCallParseFunc parsers[kTcParseFunctionCount];
  for (TailCallParseFunc& p : parsers) p = &FakeParser;
  // 65535 is the last offset that 16 bits hold and 65536 the first that they don't; 70000 would be
  // cut to 4464.
  for (uint32_t far : {65535u, 65536u, 70000u}) {
    CAPTURE(far);
    MessagePlacement placement;
    placement.has_bits_offset = 16;
    placement.field_offsets = {far, 24};
    placement.oneof_case_offsets = {0, 0};
    TableLayout layout = LayoutFromInfo(message, info, placement, parsers);
    layout.empty_slot = &FakeMiniParse;
    layout.fallback = &FakeParser;
    const bool near = far < 65536;
    REQUIRE_EQ(layout.fast.size(), near ? 2u : 1u);
    EXPECT_EQ(layout.fast[0].slot, 0u);
    EXPECT_EQ(layout.fast[0].data.offset(), 24);
    EXPECT_EQ(layout.fields[0].offset, far);
    // Has-bits start at byte 16, so bit 1 of them is bit 129 of the message.
    EXPECT_EQ(layout.fields[1].has_idx, 16 * 8 + 1);
    const ParseTable table = BuildParseTable(layout);
    const std::vector<std::string> bad =
        CheckParseTable(table.get(), table.size_bytes(), &FakeMiniParse);
    for (const std::string& b : bad) MESSAGE(b);
    EXPECT(bad.empty());
  }
}

TEST_CASE("The end-group slot carries the coded and the decoded end tag") {
  TcMessageFacts message;
  message.full_name = "t.G";
  message.group_number = 20;  // end tag 164: two bytes
  message.fields = {Int32Field(1, -1)};
  const TailCallTableInfo info(message);
  MessagePlacement placement;
  placement.field_offsets = {16};
  placement.oneof_case_offsets = {0};
  const TableLayout layout = LayoutFromInfo(message, info, placement, nullptr);
  bool found = false;
  for (const TableFastEntry& e : layout.fast) {
    // The low three bits of a tag are its wire type, and 4 is end-group.
    if ((e.data.coded_tag<uint16_t>() & 7) != 4) continue;
    found = true;
    // 164 is the varint bytes A4 01, read as 420; the decoded 164 sits above it from bit 16.
    EXPECT_EQ(e.data.data, uint64_t{CodedTag(164)} | uint64_t{164} << 16);
    EXPECT_EQ(TcParseFunctionName(info.fast_path_fields[e.slot].function), "FastEndG2");
  }
  EXPECT(found);
}

}  // namespace
}  // namespace msg::internal
