/*
 * Checks msgc's C++ output from two sides: code generated from the test schema and built into this
 * binary is called directly, while output produced in memory is searched for exact fragments of
 * text. A hand-built FileModel goes to GenerateCpp without a compiler, so enums and descriptor
 * bytes are tested apart from message classes. GenerateFromSources runs schema text through a real
 * Compiler first, which the class tests need. Because the fragments include spaces and line
 * breaks, a change in the generator's layout fails these tests even when the generated code means
 * the same.
 */
#include "msg/compiler/cpp_generator.h"

#include <cctype>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "core/strings/str_cat.h"
#include "msg/compiler/compiler.h"
#include "msg/testing/test_messages.msg.h"
#include "testing/test.h"

namespace msg::compiler {
namespace {

TEST_CASE("The generated file of the test schema holds its descriptor bytes") {
  Compiler compiler;
  compiler.AddImportDirectory(VORNEL_SOURCE_DIR "/src");
  std::string bytes;
  REQUIRE(compiler.Compile("msg/testing/test_messages.schema", &bytes));
  // The constant was fixed when this binary was built and `bytes` comes from compiling the same
  // schema now, so equality also requires that compiling it twice gives identical bytes.
  EXPECT_EQ(std::string(vtest::kTestMessagesDescriptorBytes), bytes);
}

TEST_CASE("Generated enums hold the declared values and accept exactly them") {
  Compiler compiler;
  compiler.AddImportDirectory(VORNEL_SOURCE_DIR "/src");
  std::string bytes;
  REQUIRE(compiler.Compile("msg/testing/test_messages.schema", &bytes));
  const FileModel& file = *compiler.FindFile("msg/testing/test_messages.schema");
  // Wrong enum numbers stop the build here, before any test runs.
  static_assert(vtest::ODD_MINUS_1 == -1 && vtest::ODD_129 == 129);
  static_assert(vtest::Kinds_LOW == -1 && vtest::Kinds_TOP == 2);
  // Found by position: Odd must stay the first top-level enum of the schema, and Level the first
  // enum inside Kinds.
  const EnumModel* odd = file.enums[0].get();
  const EnumModel* level = nullptr;
  for (const auto& m : file.messages) {
    if (m->name == "Kinds") level = m->enums[0].get();
  }
  REQUIRE(level != nullptr);
  const std::pair<const EnumModel*, bool (*)(int)> enums[] = {
      {odd, &vtest::Odd_IsValid}, {level, &vtest::Kinds_Level_IsValid}};
  for (const auto& [model, is_valid] : enums) {
    CAPTURE(model->name);
    // The window reaches past both -1 and 129, so undeclared numbers around and between the
    // declared ones are tried too. A value declared outside -300..300 would go unchecked.
    for (int v = -300; v <= 300; ++v) {
      bool declared = false;
      for (const EnumValueModel& value : model->values) declared = declared || value.number == v;
      CAPTURE(v);
      EXPECT_EQ(is_valid(v), declared);
    }
  }
}

TEST_CASE("Descriptor constants are named after the file") {
  // The directory and the extension are dropped, and '_' or '-' starts a new capitalised word:
  // "odd-name2.proto" gives OddName2. In "x.y/plain" the only dot belongs to the directory, so
  // cutting the whole path at its last dot would wrongly leave "x".
  const std::pair<const char*, const char*> cases[] = {
      {"a/b/foo_bar.schema", "kFooBarDescriptorBytes"},
      {"net/msg/proto/descriptor.proto", "kDescriptorDescriptorBytes"},
      {"x.y/plain", "kPlainDescriptorBytes"},
      {"odd-name2.proto", "kOddName2DescriptorBytes"},
  };
  for (const auto& [name, constant] : cases) {
    CAPTURE(name);
    EXPECT_EQ(DescriptorConstantName(name), constant);
  }
}

EnumValueModel Value(const char* name, int number) {
  EnumValueModel v;
  v.name = name;
  v.number = number;
  return v;
}

TEST_CASE("Generated files sit beside the schema's path, in the package's namespace") {
  FileModel file;
  file.name = "p/q/s.schema";
  file.package = "one.two";
  auto e = std::make_unique<EnumModel>();
  e->name = "E";
  // A and B share 7, and 8 is left out, so this enum has both a duplicate and a gap.
  e->values = {Value("A", 7), Value("B", 7), Value("C", 9)};
  file.enums.push_back(std::move(e));
  auto m = std::make_unique<MessageModel>();
  m->name = "M";
  auto nested = std::make_unique<MessageModel>();
  nested->name = "N";
  auto inner = std::make_unique<EnumModel>();
  inner->name = "L";
  // -2 and -1 are adjacent, which gives the range form of the validity check, with negative
  // bounds.
  inner->values = {Value("X", -2), Value("Y", -1)};
  nested->enums.push_back(std::move(inner));
  m->nested.push_back(std::move(nested));
  file.messages.push_back(std::move(m));
  // The length is passed explicitly because the first byte is zero; built from the literal alone,
  // the string would be empty.
  const GeneratedFiles files = GenerateCpp(file, std::string("\0\x80\xFF", 3));
  // Aliases are declared once each and checked once; a run is checked as a range.
  EXPECT_NE(files.header.find("enum E : int {\n  A = 7,\n  B = 7,\n  C = 9,\n};"),
            std::string::npos);
  // With 8 undeclared, 7 and 9 form no run and become case labels. The alias must not add a second
  // `case 7:`, which C++ rejects.
  EXPECT_NE(files.source.find("    case 7:\n    case 9:\n      return true;"), std::string::npos);
  EXPECT_NE(files.header.find("enum M_N_L : int {\n  M_N_X = -2,\n  M_N_Y = -1,\n};"),
            std::string::npos);
  EXPECT_NE(files.source.find("bool M_N_L_IsValid(int value) {\n  return value >= -2 && value <= -1;"),
            std::string::npos);
  EXPECT_EQ(files.header_name, "p/q/s.msg.h");
  EXPECT_EQ(files.source_name, "p/q/s.msg.cc");
  EXPECT_NE(files.header.find("namespace one::two {"), std::string::npos);
  // Each byte is written as a three-digit octal escape, 0x80 as \200 and 0xFF as \377, so a digit
  // that follows cannot be read as part of it. The count 3 keeps the leading zero byte from ending
  // the constant.
  EXPECT_NE(files.source.find("\"\\000\\200\\377\"\n    , 3);"), std::string::npos);
}

// The C++ msgc writes for `name`, compiled with `sources` (name, text) in memory.
GeneratedFiles GenerateFromSources(
    const std::vector<std::pair<std::string, std::string>>& sources, const std::string& name) {
  Compiler compiler;
  for (const auto& [file, text] : sources) compiler.AddSource(file, text);
  std::string bytes;
  // FindFile's result is dereferenced below, so a failed compile has to end the test here.
  REQUIRE(compiler.Compile(name, &bytes));
  // Passing the compiler is what brings in the message classes. It is local to this function,
  // which is fine for the callers because GeneratedFiles holds its own strings.
  return GenerateCpp(*compiler.FindFile(name), bytes, &compiler);
}

TEST_CASE("Files not optimised for the lite runtime get message classes with descriptors") {
  const std::string kHead = "syntax = \"proto2\";\npackage t;\n";
  const std::string kBase = kHead + "message B { optional int32 v = 1; }\n";
  const std::string kLiteBase =
      "syntax = \"proto2\";\npackage t;\noption optimize_for = LITE_RUNTIME;\n"
      "message B { optional int32 v = 1; }\n";
  struct Case {
    const char* what;
    std::string text;  // of "f.schema", which may import "base.schema"
    std::string base;
    // Decides every check in the loop below: the base class, the registration runner and the parse
    // fallback must all be present or absent together.
    bool with_descriptors;
    std::vector<std::string> texts;  // in the source when with_descriptors
  };
  // The expected default-instance lists put a nested type before the message around it: M_N before
  // M, and likewise the map entry M_MEntry before M. The array sizes follow the schema, so one
  // enum gives `enums[1]` and one service `services[1]`.
  const Case cases[] = {
      {"plain file",
       "syntax = \"proto2\";\npackage t;\nmessage M { message N {} optional N n = 1; }\n"
       "enum E { E0 = 0; }\n",
       kBase,
       true,
       {"AddDescriptorsRunner msg_file_f_schema_runner(&msg_file_f_schema_descriptor_table)",
        "::msg::Metadata t::M_N::GetMetadata() const",
        "msg_file_f_schema_metadata[1]);",
        "static const ::msg::EnumDescriptor* msg_file_f_schema_enums[1];",
        "    &::t::M_N_default_instance_,\n    &::t::M_default_instance_,\n"}},
      {"lite file", "syntax = \"proto2\";\npackage t;\noption optimize_for = LITE_RUNTIME;\n"
       "message M { optional int32 v = 1; }\n", kBase, false, {}},
      {"map field (its entry gets a class, the map a repeated view)",
       "syntax = \"proto2\";\npackage t;\nmessage M { map<int32, int32> m = 1; }\n", kBase, true,
       {"::msg::Metadata t::M_MEntry::GetMetadata() const",
        "    &::t::M_MEntry_default_instance_,\n    &::t::M_default_instance_,\n"}},
      {"lite map field (its entry gets no class)",
       "syntax = \"proto2\";\npackage t;\noption optimize_for = LITE_RUNTIME;\n"
       "message M { map<int32, int32> m = 1; }\n",
       kBase, false, {}},
      {"import with descriptors",
       kHead + "import \"base.schema\";\nmessage M { optional B b = 1; }\n",
       kBase,
       true,
       {"extern ::msg::internal::DescriptorTable msg_file_base_schema_descriptor_table;",
        "_deps[] = {\n    &msg_file_base_schema_descriptor_table,\n};"}},
      {"generic services",
       "syntax = \"proto2\";\npackage t;\noption cc_generic_services = true;\nmessage M {}\n"
       "service S { rpc R(M) returns (M); }\n",
       kBase,
       true,
       {"static const ::msg::ServiceDescriptor* msg_file_f_schema_services[1];"}},
  };
  // A file with descriptors cannot import a lite one: msgc refuses it, as a pool would.
  {
    Compiler compiler;
    compiler.AddSource("base.schema", kLiteBase);
    compiler.AddSource("f.schema", kHead + "import \"base.schema\";\nmessage M { optional B b = 1; }\n");
    std::string bytes;
    EXPECT_FALSE(compiler.Compile("f.schema", &bytes));
    // The error list may be empty if the compile wrongly succeeds, so it is tested before element
    // 0 is read.
    CAPTURE(compiler.errors().empty() ? "" : compiler.errors()[0]);
    // kHead fills two lines and `import ` takes seven characters, so the quoted name starts at
    // 3:8. Comparing the whole vector also rules out follow-on errors about the type B.
    EXPECT_EQ(compiler.errors(),
              std::vector<std::string>{
                  "f.schema:3:8: Files that do not use optimize_for = LITE_RUNTIME cannot import "
                  "files which do use this option.  This file is not lite, but it imports "
                  "\"base.schema\" which is."});
  }
  for (const Case& c : cases) {
    CAPTURE(c.what);
    const GeneratedFiles files =
        GenerateFromSources({{"base.schema", c.base}, {"f.schema", c.text}}, "f.schema");
    // Either base counts as having descriptors. In the generic services case M is empty, so
    // ZeroFieldsBase is the only one its header can show.
    EXPECT_EQ(files.header.find("final : public ::msg::Message {") != std::string::npos ||
                  files.header.find("final : public ::msg::internal::ZeroFieldsBase {") !=
                      std::string::npos,
              c.with_descriptors);
    EXPECT_EQ(files.header.find("final : public ::msg::MessageLite {") != std::string::npos,
              !c.with_descriptors);
    EXPECT_EQ(files.source.find("AddDescriptorsRunner") != std::string::npos, c.with_descriptors);
    // No case here is a message set, whose parse table would name a different fallback.
    EXPECT_EQ(files.source.find("TcParser::GenericFallback,") != std::string::npos,
              c.with_descriptors);
    // The lite cases list no texts, so for them the loop does nothing.
    for (const std::string& text : c.texts) {
      CAPTURE(text);
      EXPECT_NE(files.source.find(text), std::string::npos);
    }
  }
}

// The names `source` declares for itself alone: at namespace scope with `static`, or in an
// anonymous namespace (the generator writes both at the start of a line).
std::set<std::string> FileLocalNames(const std::string& source) {
  // This is a scan by lines, not a parser: it relies on declarations starting in column 0 and
  // takes one name from each.
  std::set<std::string> names;
  bool anonymous = false;
  size_t start = 0;
  while (start < source.size()) {
    size_t end = source.find('\n', start);
    // A last line without a newline still counts; `start` then moves past the end and the loop
    // stops.
    if (end == std::string::npos) end = source.size();
    const std::string line = source.substr(start, end - start);
    // Advanced before the `continue` statements below, which would otherwise repeat the same line
    // forever.
    start = end + 1;
    if (line == "namespace {") {
      anonymous = true;
      continue;
    }
    if (line.rfind("}  // namespace", 0) == 0) anonymous = false;
    // Inside an anonymous namespace, indented lines are bodies or continuations and a leading '}'
    // closes something, so neither declares a name.
    const bool declaration =
        (line.rfind("static ", 0) == 0 && line.rfind("static_assert", 0) != 0) ||
        (anonymous && !line.empty() && line[0] != ' ' && line[0] != '}');
    if (!declaration) continue;
    // The name is the last identifier before the declarator's '[', '(', '=', '{' or ';', or
    // before the assembler name that follows it (` asm("...")`).
    const size_t label = line.find(" asm(");
    // The assembler label is looked for first, since stopping at its '(' would yield the name
    // `asm`. Without a label, `static const ::msg::EnumDescriptor* msg_file_f_schema_enums[1];`
    // stops at '[' and the walk back gives `msg_file_f_schema_enums`.
    size_t stop = label != std::string::npos ? label : line.find_first_of("[(={;");
    if (stop == std::string::npos) stop = line.size();
    while (stop > 0 && line[stop - 1] == ' ') --stop;
    size_t begin = stop;
    // The cast is needed because std::isalnum is undefined for negative char values.
    while (begin > 0 && (std::isalnum(static_cast<unsigned char>(line[begin - 1])) ||
                         line[begin - 1] == '_')) {
      --begin;
    }
    // When no identifier stands before the stop, nothing is added, so the set never holds an empty
    // name.
    if (begin < stop) names.insert(line.substr(begin, stop - begin));
  }
  return names;
}

TEST_CASE("Two files of one package declare no file-local name alike") {
  // The build compiles several generated sources of a target as one translation unit.
  const std::string kHead = "syntax = \"proto2\";\npackage t;\n";
  const std::string kBase = kHead + "message B { extensions 10 to 20; }\nenum E { E0 = 0; }\n";
  const std::string kImport = kHead + "import \"base.schema\";\n";
  // The two files use different message and extension names, so a name found in both sources must
  // come from the generator's own naming. All four extension numbers, 10 to 13, lie in B's range.
  const std::vector<std::pair<std::string, std::string>> sources = {
      {"base.schema", kBase},
      {"a.schema", kImport + "message M { optional int32 v = 1; }\n"
                             "extend B { optional int32 a = 10; optional E ae = 12; }\n"},
      {"b.schema", kImport + "message N { optional int32 v = 1; }\n"
                             "extend B { optional int32 b = 11; optional N bn = 13; }\n"}};
  const GeneratedFiles a = GenerateFromSources(sources, "a.schema");
  const GeneratedFiles b = GenerateFromSources(sources, "b.schema");
  const std::set<std::string> a_names = FileLocalNames(a.source);
  const std::set<std::string> b_names = FileLocalNames(b.source);
  // Both register their extensions and keep descriptor tables of their own.
  EXPECT_NE(a.source.find("RegisterExtension("), std::string::npos);
  EXPECT_NE(b.source.find("RegisterMessageExtension("), std::string::npos);
  // Keeps the comparison below from passing emptily: if FileLocalNames stopped recognising the
  // generator's lines, the sets would shrink and this would fail.
  EXPECT_GE(a_names.size(), 5u);
  EXPECT_GE(b_names.size(), 5u);
  for (const std::string& name : a_names) {
    CAPTURE(name);
    EXPECT_EQ(b_names.count(name), 0u);
  }
}

TEST_CASE("Only a message class with descriptors and neither fields nor extensions is field-less") {
  const std::string kLite = "option optimize_for = LITE_RUNTIME;\n";
  struct Case {
    const char* what;
    std::string body;  // after the syntax and package lines
    const char* base;  // of class t::M
  };
  // Only M's own fields count: N's field `v` leaves M field-less. Being lite comes first, so an
  // empty M in a lite file still derives from MessageLite.
  const Case cases[] = {
      {"no fields", "message M {}\n", "::msg::internal::ZeroFieldsBase"},
      {"only a nested type", "message M { message N { optional int32 v = 1; } }\n",
       "::msg::internal::ZeroFieldsBase"},
      {"one field", "message M { optional int32 v = 1; }\n", "::msg::Message"},
      {"extension ranges", "message M { extensions 10 to 20; }\n", "::msg::Message"},
      {"message set", "message M { option message_set_wire_format = true; extensions 4 to max; }\n",
       "::msg::Message"},
      {"lite", kLite + "message M {}\n", "::msg::MessageLite"},
  };
  for (const Case& c : cases) {
    CAPTURE(c.what);
    const GeneratedFiles files = GenerateFromSources(
        {{"f.schema", "syntax = \"proto2\";\npackage t;\n" + c.body}}, "f.schema");
    // The closing " {" makes the base match in full, so `::msg::Message` is not satisfied by
    // `::msg::MessageLite`. "class M final" likewise passes over the nested class M_N.
    EXPECT_NE(files.header.find(core::StrCat("class M final : public ", c.base, " {")),
              std::string::npos);
  }
}

}  // namespace
}  // namespace msg::compiler
