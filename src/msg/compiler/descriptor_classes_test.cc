// The generated classes of the descriptor schema over msgc's own outputs.
#include <string>

#include "msg/compiler/compiler.h"
#include "net/msg/proto/descriptor.msg.h"
#include "testing/test.h"

namespace msg::compiler {
namespace {

// Compiles eight schemas under each of the four switch combinations and sends every result through
// parse and serialize. Byte equality needs both sides to agree on field order and encoding.
TEST_CASE("The generated FileDescriptorProto reads msgc's outputs and writes the same bytes") {
  const char* const schemas[] = {
      "net/msg/proto/descriptor.proto",        "net/msg/proto/empty.proto",
      "msg/testing/test_messages.schema",      "msg/compiler/testing/generated_classes.schema",
      "msg/any.schema",                        "msg/credential_token.schema",
      "file/base/options.schema",              "file/base/stat.schema",
  };
  for (const bool source_code_info : {false, true}) {
    for (const bool interpret : {true, false}) {
      for (const char* schema : schemas) {
        CAPTURE(schema);
        CAPTURE(source_code_info);
        CAPTURE(interpret);
        Compiler compiler({source_code_info, interpret});
        // The schema names above are paths relative to this directory.
        compiler.AddImportDirectory(VORNEL_SOURCE_DIR "/src");
        std::string bytes;
        REQUIRE(compiler.Compile(schema, &bytes));
        FileDescriptorProto file;
        REQUIRE(file.ParseFromString(bytes));
        // Needed beside the byte comparison: unknown fields could be kept and written back, hiding
        // a field that the generated class lacks.
        EXPECT(file.unknown_fields().empty());
        EXPECT_EQ(file.name(), schema);
        EXPECT_EQ(file.has_source_code_info(), source_code_info);
        EXPECT_EQ(file.SerializeAsString(), bytes);
        FileDescriptorProto copy;
        copy.CopyFrom(file);
        EXPECT_EQ(copy.SerializeAsString(), bytes);
      }
    }
  }
}

// A default must be readable without the field counting as set, as the cc_api_version pair shows.
TEST_CASE("Descriptor-schema defaults read as declared") {
  const FileOptions file;
  EXPECT_EQ(file.optimize_for(), FileOptions_SPEED);
  EXPECT(file.cc_enable_arenas());
  EXPECT_EQ(file.cc_api_version(), 2);
  EXPECT_FALSE(file.has_cc_api_version());
  EXPECT_FALSE(file.deprecated());
  EXPECT_EQ(FieldOptions().ctype(), FieldOptions_STRING);
  EXPECT(FieldOptions().enforce_utf8());
  EXPECT_EQ(ServiceOptions().failure_detection_delay(), -1.0);
  // A default survives setting and clearing.
  FileOptions set;
  set.set_cc_api_version(7);
  set.clear_cc_api_version();
  EXPECT_EQ(set.cc_api_version(), 2);
  // The declared default is true, so a Clear that merely zeroed the field would fail here.
  set.set_cc_enable_arenas(false);
  set.Clear();
  EXPECT(set.cc_enable_arenas());
}

TEST_CASE("Name parts of uninterpreted options need both their fields") {
  UninterpretedOption option;
  UninterpretedOption_NamePart* part = option.add_name();
  part->set_name_part("x");
  EXPECT_FALSE(part->IsInitialized());
  EXPECT_FALSE(option.IsInitialized());
  part->set_is_extension(false);
  EXPECT(option.IsInitialized());
  // Parsing checks them too.
  UninterpretedOption parsed;
  // Tag 0x12 opens field 2, name, with 3 bytes: 0x0a 0x01 'x' sets name_part alone. The required
  // is_extension is missing, so the parse must fail.
  EXPECT_FALSE(parsed.ParseFromString(std::string("\x12\x03\x0a\x01x", 5)));
  EXPECT(parsed.ParseFromString(option.SerializeAsString()));
}

}  // namespace
}  // namespace msg::compiler
