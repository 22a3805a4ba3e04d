/*
 * Checks the memory layout given to messages and the parse tables built from it. TableOf runs the
 * chain the tests share: a compiled message gives table facts, LayoutClass places the members, and
 * the two together are laid out and built into a table. One test compares such a table with known
 * bytes, one compares member offsets with worked-out numbers, and one builds and checks a table
 * for the messages of each schema found under the source root. A message model belongs to its
 * Compiler, so the Compiler must outlive the table work.
 */
#include "msg/compiler/class_layout.h"

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "msg/tablegen/testing/sample_table.h"
#include "testing/test.h"

namespace msg::compiler {
namespace {

using internal::TailCallTableInfo;

// Stands in for the handlers and the fallback. The tests inspect tables and never parse with them,
// so the function just has to have the right signature.
const char* FakeParser(MessageLite*, const char* ptr, internal::ParseContext*,
                       internal::TcFieldData, const internal::TcParseTableBase*, uint64_t) {
  return ptr;
}
// Marks empty slots. The last test hands this same pointer to CheckParseTable, so it must match
// the one TableOf stores.
const char* FakeMiniParse(MessageLite*, const char*, internal::ParseContext*,
                          internal::TcFieldData, const internal::TcParseTableBase*, uint64_t) {
  return nullptr;
}

// The table of `message` as msgc lays it out, with fake handlers in place of the parser's.
internal::ParseTable TableOf(const Compiler& compiler, const MessageModel& message) {
  const MessageTableFacts facts = GetMessageTableFacts(compiler, message);
  const TailCallTableInfo info(facts.facts);
  ClassLayout layout;
  std::string error;
  REQUIRE(LayoutClass(facts, message, &layout, &error));
  // Static, so the array is filled once and data() stays valid after the call returns. It has one
  // entry for each parse function index.
  static const std::vector<internal::TailCallParseFunc> parsers(internal::kTcParseFunctionCount,
                                                                &FakeParser);
  internal::TableLayout table =
      internal::LayoutFromInfo(facts.facts, info, layout.placement, parsers.data());
  // Both handlers must be set before BuildParseTable, which takes the finished layout.
  table.empty_slot = &FakeMiniParse;
  table.fallback = &FakeParser;
  return internal::BuildParseTable(table);
}

// Visits a message before the ones nested in it, to any depth.
void ForEachMessage(const std::vector<std::unique_ptr<MessageModel>>& scope,
                    const std::function<void(const MessageModel&)>& visit) {
  for (const auto& m : scope) {
    visit(*m);
    ForEachMessage(m->nested, visit);
  }
}

TEST_CASE("The sample schema gives the sample table byte for byte") {
  Compiler compiler;
  compiler.AddSource("s.proto",
                     "syntax = \"proto3\"; package vtest;\n"
                     "message Sample { string name = 1; bool flag = 2; repeated Sample items = 3; }\n");
  std::string bytes;
  REQUIRE(compiler.Compile("s.proto", &bytes));
  const internal::ParseTable table = TableOf(compiler, *compiler.FindFile("s.proto")->messages[0]);
  const std::vector<uint8_t> expected = table_testing::SampleTableBytes();
  // The sizes must agree first, as the loop indexes the table by the expected length.
  REQUIRE_EQ(table.size_bytes(), expected.size());
  for (size_t b = 0; b < expected.size(); ++b) {
    // Pointer bytes hold addresses, which have no fixed value to compare with.
    if (table_testing::IsSampleTablePointerByte(b)) continue;
    CAPTURE(b);
    EXPECT_EQ(static_cast<uint8_t>(table.bytes()[b]), expected[b]);
  }
}

TEST_CASE("Members go by falling size, in declaration order within a size") {
  struct Case {
    const char* body;
    std::vector<uint32_t> offsets;  // per field, in field-number order
    // cases_at is compared for members of real oneofs alone, so the 0 in the other cases is not
    // checked.
    uint32_t has_bits, extensions, cases_at;
  };
  // In the first case the has-bits are at 16, b and d follow at 24 and 32, then c at 40 and a at
  // 44. By field number that reads 44, 24, 40, 32.
  const Case cases[] = {
      // Has-bits first; then 8-byte, 4-byte and 1-byte members.
      {"optional bool a = 1; optional int64 b = 2; optional int32 c = 3; optional string d = 4;",
       {44, 24, 40, 32}, 16, 0, 0},
      // A oneof is one union of its largest member's size; its case word comes last.
      {"optional int32 a = 1; oneof o { bool b = 2; string s = 3; } optional int32 c = 4;",
       {32, 24, 24, 36}, 16, 0, 40},
      // A Cord in a oneof is a pointer to the Cord the parser makes.
      {"optional int64 a = 1; oneof o { bytes c = 2 [ctype = CORD]; bool b = 3; } "
       "optional int32 d = 4;",
       {24, 32, 32, 40}, 16, 0, 44},
      // The extension set follows the has-bits, aligned to 8.
      {"repeated int32 r = 1; optional int32 a = 2; extensions 100 to 200;",
       {48, 64}, 16, 24, 0},
  };
  for (const Case& c : cases) {
    const std::string body = c.body;
    CAPTURE(body);
    Compiler compiler;
    compiler.AddSource("l.proto", "message M { " + body + " }");
    std::string bytes;
    REQUIRE(compiler.Compile("l.proto", &bytes));
    const MessageModel& message = *compiler.FindFile("l.proto")->messages[0];
    const MessageTableFacts facts = GetMessageTableFacts(compiler, message);
    ClassLayout layout;
    std::string error;
    REQUIRE(LayoutClass(facts, message, &layout, &error));
    EXPECT_EQ(layout.placement.field_offsets, c.offsets);
    EXPECT_EQ(layout.placement.has_bits_offset, c.has_bits);
    EXPECT_EQ(layout.placement.extension_offset, c.extensions);
    for (size_t i = 0; i < facts.facts.fields.size(); ++i) {
      if (facts.facts.fields[i].in_real_oneof) {
        EXPECT_EQ(layout.placement.oneof_case_offsets[i], c.cases_at);
      }
    }
  }
}

TEST_CASE("Every message of every schema of the tree gets a table that meets the invariants") {
  const std::filesystem::path root = VORNEL_SOURCE_DIR "/src";
  int tables = 0;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
    const std::string extension = entry.path().extension().string();
    if (!entry.is_regular_file() || (extension != ".proto" && extension != ".schema")) continue;
    const std::string name = entry.path().lexically_relative(root).string();
    CAPTURE(name);
    // A new Compiler for each file, because symbols are shared within one and unrelated schemas
    // could clash.
    Compiler compiler;
    compiler.AddImportDirectory(root.string());
    std::string bytes;
    REQUIRE(compiler.Compile(name, &bytes));
    ForEachMessage(compiler.FindFile(name)->messages, [&](const MessageModel& message) {
      const std::string full_name = message.full_name;
      CAPTURE(full_name);
      const internal::ParseTable table = TableOf(compiler, message);
      const std::vector<std::string> bad =
          internal::CheckParseTable(table.get(), table.size_bytes(), &FakeMiniParse);
      for (const std::string& b : bad) MESSAGE(b);
      EXPECT(bad.empty());
      ++tables;
    });
  }
  // Without a lower bound the test would also pass when the walk found no schemas.
  EXPECT_GE(tables, 30);
}

}  // namespace
}  // namespace msg::compiler
