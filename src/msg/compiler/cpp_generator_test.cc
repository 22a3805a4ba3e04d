#include "msg/compiler/cpp_generator.h"

#include <string>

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
  EXPECT_EQ(std::string(vtest::kTestMessagesDescriptorBytes), bytes);
}

TEST_CASE("Generated enums hold the declared values and accept exactly them") {
  Compiler compiler;
  compiler.AddImportDirectory(VORNEL_SOURCE_DIR "/src");
  std::string bytes;
  REQUIRE(compiler.Compile("msg/testing/test_messages.schema", &bytes));
  const FileModel& file = *compiler.FindFile("msg/testing/test_messages.schema");
  static_assert(vtest::ODD_MINUS_1 == -1 && vtest::ODD_129 == 129);
  static_assert(vtest::Kinds_LOW == -1 && vtest::Kinds_TOP == 2);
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
    for (int v = -300; v <= 300; ++v) {
      bool declared = false;
      for (const EnumValueModel& value : model->values) declared = declared || value.number == v;
      CAPTURE(v);
      EXPECT_EQ(is_valid(v), declared);
    }
  }
}

TEST_CASE("Descriptor constants are named after the file") {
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
  e->values = {Value("A", 7), Value("B", 7), Value("C", 9)};
  file.enums.push_back(std::move(e));
  auto m = std::make_unique<MessageModel>();
  m->name = "M";
  auto nested = std::make_unique<MessageModel>();
  nested->name = "N";
  auto inner = std::make_unique<EnumModel>();
  inner->name = "L";
  inner->values = {Value("X", -2), Value("Y", -1)};
  nested->enums.push_back(std::move(inner));
  m->nested.push_back(std::move(nested));
  file.messages.push_back(std::move(m));
  const GeneratedFiles files = GenerateCpp(file, std::string("\0\x80\xFF", 3));
  // Aliases are declared once each and checked once; a run is checked as a range.
  EXPECT_NE(files.header.find("enum E : int {\n  A = 7,\n  B = 7,\n  C = 9,\n};"),
            std::string::npos);
  EXPECT_NE(files.source.find("    case 7:\n    case 9:\n      return true;"), std::string::npos);
  EXPECT_NE(files.header.find("enum M_N_L : int {\n  M_N_X = -2,\n  M_N_Y = -1,\n};"),
            std::string::npos);
  EXPECT_NE(files.source.find("bool M_N_L_IsValid(int value) {\n  return value >= -2 && value <= -1;"),
            std::string::npos);
  EXPECT_EQ(files.header_name, "p/q/s.msg.h");
  EXPECT_EQ(files.source_name, "p/q/s.msg.cc");
  EXPECT_NE(files.header.find("namespace one::two {"), std::string::npos);
  EXPECT_NE(files.source.find("\"\\000\\200\\377\"\n    , 3);"), std::string::npos);
}

}  // namespace
}  // namespace msg::compiler
