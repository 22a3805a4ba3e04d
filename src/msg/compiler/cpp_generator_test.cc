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

TEST_CASE("Generated files sit beside the schema's path, in the package's namespace") {
  FileModel file;
  file.name = "p/q/s.schema";
  file.package = "one.two";
  const GeneratedFiles files = GenerateCpp(file, std::string("\0\x80\xFF", 3));
  EXPECT_EQ(files.header_name, "p/q/s.msg.h");
  EXPECT_EQ(files.source_name, "p/q/s.msg.cc");
  EXPECT_NE(files.header.find("namespace one::two {"), std::string::npos);
  EXPECT_NE(files.source.find("\"\\000\\200\\377\"\n    , 3);"), std::string::npos);
}

}  // namespace
}  // namespace msg::compiler
