#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/synchronization/mutex.h"
#include "msg/descriptor.h"
#include "msg/dynamic_message.h"
#include "msg/internal/descriptor_builder.h"
#include "msg/unknown_field_set.h"
#include "net/msg/proto/descriptor.msg.h"
#include "testing/test.h"

namespace msg {
namespace {

// Each report as "element|location|text", with the reported schema message kept aside.
class OptionValueReports : public DescriptorPool::ErrorCollector {
 public:
  void RecordError(std::string_view, std::string_view element, const void* descriptor,
                   ErrorLocation location, std::string_view message) override {
    lines.push_back(std::string(element) + "|" + std::to_string(location) + "|" +
                    std::string(message));
    reported.push_back(descriptor);
  }
  void RecordWarning(std::string_view, std::string_view element, const void*, ErrorLocation,
                     std::string_view message) override {
    lines.push_back("W " + std::string(element) + "|" + std::string(message));
  }
  std::vector<std::string> lines;
  std::vector<const void*> reported;
};

// `field` made an optional field of `name`, `number` and `type`.
FieldDescriptorProto* OptionalField(FieldDescriptorProto* field, const std::string& name,
                                    int number, FieldDescriptorProto_Type type) {
  field->set_name(name);
  field->set_number(number);
  field->set_label(FieldDescriptorProto_LABEL_OPTIONAL);
  field->set_type(type);
  return field;
}

// Extensions of pkg.Holder, one per field type, numbered 1 to 16 so each tag is one byte.
FileDescriptorProto OptionValueFile() {
  FileDescriptorProto file;
  file.set_name("option_values.schema");
  file.set_package("pkg");
  DescriptorProto* holder = file.add_message_type();
  holder->set_name("Holder");
  holder->add_extension_range()->set_start(1);
  holder->mutable_extension_range(0)->set_end(100);
  DescriptorProto* inner = file.add_message_type();
  inner->set_name("Inner");
  OptionalField(inner->add_field(), "a", 1, FieldDescriptorProto_TYPE_INT32);
  const auto add_enum = [&file](const std::string& name,
                                const std::vector<std::pair<std::string, int>>& values) {
    EnumDescriptorProto* e = file.add_enum_type();
    e->set_name(name);
    for (const auto& [value_name, number] : values) {
      EnumValueDescriptorProto* v = e->add_value();
      v->set_name(value_name);
      v->set_number(number);
    }
  };
  add_enum("Color", {{"RED", 0}, {"GREEN", 1}, {"NEG", -1}});
  add_enum("Shade", {{"DARK", 0}});
  struct Ext {
    const char* name;
    FieldDescriptorProto_Type type;
    const char* type_name;
  };
  const Ext exts[] = {
      {"i32", FieldDescriptorProto_TYPE_INT32, nullptr},
      {"s32", FieldDescriptorProto_TYPE_SINT32, nullptr},
      {"sf32", FieldDescriptorProto_TYPE_SFIXED32, nullptr},
      {"i64", FieldDescriptorProto_TYPE_INT64, nullptr},
      {"s64", FieldDescriptorProto_TYPE_SINT64, nullptr},
      {"u32", FieldDescriptorProto_TYPE_UINT32, nullptr},
      {"f32", FieldDescriptorProto_TYPE_FIXED32, nullptr},
      {"u64", FieldDescriptorProto_TYPE_UINT64, nullptr},
      {"f64", FieldDescriptorProto_TYPE_FIXED64, nullptr},
      {"dbl", FieldDescriptorProto_TYPE_DOUBLE, nullptr},
      {"flt", FieldDescriptorProto_TYPE_FLOAT, nullptr},
      {"flag", FieldDescriptorProto_TYPE_BOOL, nullptr},
      {"color", FieldDescriptorProto_TYPE_ENUM, ".pkg.Color"},
      {"text", FieldDescriptorProto_TYPE_STRING, nullptr},
      {"raw", FieldDescriptorProto_TYPE_BYTES, nullptr},
      {"inner", FieldDescriptorProto_TYPE_MESSAGE, ".pkg.Inner"},
  };
  int number = 1;
  for (const Ext& ext : exts) {
    FieldDescriptorProto* field =
        OptionalField(file.add_extension(), ext.name, number++, ext.type);
    if (ext.type_name != nullptr) field->set_type_name(ext.type_name);
    field->set_extendee(".pkg.Holder");
  }
  // A message option whose type has an extension of its own, and a group option.
  inner->add_extension_range()->set_start(100);
  inner->mutable_extension_range(0)->set_end(200);
  FieldDescriptorProto* inner_num =
      OptionalField(file.add_extension(), "inner_num", 100, FieldDescriptorProto_TYPE_INT32);
  inner_num->set_extendee(".pkg.Inner");
  DescriptorProto* grp_type = file.add_message_type();
  grp_type->set_name("Grp");
  OptionalField(grp_type->add_field(), "b", 1, FieldDescriptorProto_TYPE_INT32);
  FieldDescriptorProto* grp =
      OptionalField(file.add_extension(), "grp", 17, FieldDescriptorProto_TYPE_GROUP);
  grp->set_type_name(".pkg.Grp");
  grp->set_extendee(".pkg.Holder");
  // A message set and an item type declaring its own extension of it.
  DescriptorProto* set = file.add_message_type();
  set->set_name("Set");
  set->mutable_options()->set_message_set_wire_format(true);
  set->add_extension_range()->set_start(4);
  set->mutable_extension_range(0)->set_end(1000);
  DescriptorProto* item = file.add_message_type();
  item->set_name("Item");
  FieldDescriptorProto* item_ext =
      OptionalField(item->add_extension(), "item", 5, FieldDescriptorProto_TYPE_MESSAGE);
  item_ext->set_type_name(".pkg.Item");
  item_ext->set_extendee(".pkg.Set");
  return file;
}

// The pool of OptionValueFile, built once per test. A builder outside a build sees no file
// through the import rule, so the pool stops enforcing it (and builds lazily) when asked.
struct OptionValuePool {
  explicit OptionValuePool(bool without_import_rule) {
    if (without_import_rule) pool.InternalSetLazilyBuildDependencies();
    OptionValueReports build_reports;
    core::MutexLock lock(pool.mutex());
    DescriptorBuilder builder(&pool, &pool.tables(), &build_reports);
    file = builder.BuildFile(OptionValueFile());
  }
  const FieldDescriptor* Extension(std::string_view full_name) const {
    for (int i = 0; i < file->extension_count(); ++i) {
      if (file->extension(i)->full_name() == full_name) return file->extension(i);
    }
    return nullptr;
  }
  DescriptorPool pool;
  const FileDescriptor* file = nullptr;
};

struct OptionValueCase {
  const char* field;  // full name; "msg." names live in the generated pool
  std::optional<std::string> identifier;
  std::optional<uint64_t> positive;
  std::optional<int64_t> negative;
  std::optional<double> number;
  std::optional<std::string> quoted;
  std::string expected_bytes;  // the encoded set when accepted
  const char* error;           // the reported text when refused, else null
};

std::string OptionBytes(std::initializer_list<unsigned char> bytes) {
  return std::string(bytes.begin(), bytes.end());
}

TEST_CASE("Option values are checked against their field and encoded under its number") {
  DescriptorPool pool;
  const FileDescriptor* file = nullptr;
  {
    OptionValueReports build_reports;
    core::MutexLock lock(pool.mutex());
    DescriptorBuilder builder(&pool, &pool.tables(), &build_reports);
    file = builder.BuildFile(OptionValueFile());
  }
  REQUIRE(file != nullptr);
  const std::string ff9 = std::string(9, '\xff');
  const std::vector<OptionValueCase> cases = {
      // int32: bounds both ways, and a ten-byte varint for a negative value.
      {"pkg.i32", {}, 2147483647, {}, {}, {}, OptionBytes({0x08, 0xff, 0xff, 0xff, 0xff, 0x07}),
       nullptr},
      {"pkg.i32", {}, {}, -1, {}, {}, "\x08" + ff9 + "\x01", nullptr},
      {"pkg.i32", {}, 2147483648u, {}, {}, {}, "",
       "Value out of range, -2147483648 to 2147483647, for int32 option \"pkg.i32\"."},
      {"pkg.i32", {}, {}, -2147483649, {}, {}, "",
       "Value out of range, -2147483648 to 2147483647, for int32 option \"pkg.i32\"."},
      {"pkg.i32", {}, {}, {}, 1.5, {}, "",
       "Value must be integer, from -2147483648 to 2147483647, for int32 option \"pkg.i32\"."},
      // sint32 zigzag, including the two ends of the range.
      {"pkg.s32", {}, {}, -1, {}, {}, OptionBytes({0x10, 0x01}), nullptr},
      {"pkg.s32", {}, {}, INT32_MIN, {}, {}, OptionBytes({0x10, 0xff, 0xff, 0xff, 0xff, 0x0f}),
       nullptr},
      {"pkg.s32", {}, 2147483647, {}, {}, {}, OptionBytes({0x10, 0xfe, 0xff, 0xff, 0xff, 0x0f}),
       nullptr},
      {"pkg.sf32", {}, {}, -2, {}, {}, OptionBytes({0x1d, 0xfe, 0xff, 0xff, 0xff}), nullptr},
      // int64 and sint64.
      {"pkg.i64", {}, {}, INT64_MIN, {}, {},
       OptionBytes({0x20, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x01}), nullptr},
      {"pkg.i64", {}, 9223372036854775808u, {}, {}, {}, "",
       "Value out of range, -9223372036854775808 to 9223372036854775807, for int64 option "
       "\"pkg.i64\"."},
      {"pkg.i64", {"x"}, {}, {}, {}, {}, "",
       "Value must be integer, from -9223372036854775808 to 9223372036854775807, for int64 "
       "option \"pkg.i64\"."},
      {"pkg.s64", {}, {}, INT64_MIN, {}, {}, "\x28" + ff9 + "\x01", nullptr},
      // Unsigned: no negative values, bounds printed unsigned.
      {"pkg.u32", {}, 4294967295u, {}, {}, {}, OptionBytes({0x30, 0xff, 0xff, 0xff, 0xff, 0x0f}),
       nullptr},
      {"pkg.u32", {}, {}, -1, {}, {}, "",
       "Value must be integer, from 0 to 4294967295, for uint32 option \"pkg.u32\"."},
      {"pkg.u32", {}, 4294967296u, {}, {}, {}, "",
       "Value out of range, 0 to 4294967295, for uint32 option \"pkg.u32\"."},
      {"pkg.f32", {}, 7, {}, {}, {}, OptionBytes({0x3d, 0x07, 0x00, 0x00, 0x00}), nullptr},
      {"pkg.u64", {}, UINT64_MAX, {}, {}, {}, "\x40" + ff9 + "\x01", nullptr},
      {"pkg.u64", {}, {}, -1, {}, {}, "",
       "Value must be integer, from 0 to 18446744073709551615, for uint64 option \"pkg.u64\"."},
      {"pkg.f64", {}, 1, {}, {}, {}, OptionBytes({0x49, 1, 0, 0, 0, 0, 0, 0, 0}), nullptr},
      // Floating point: integers converted, float rounded to the nearest.
      {"pkg.dbl", {}, 3, {}, {}, {}, OptionBytes({0x51, 0, 0, 0, 0, 0, 0, 0x08, 0x40}), nullptr},
      {"pkg.dbl", {}, {}, -2, {}, {}, OptionBytes({0x51, 0, 0, 0, 0, 0, 0, 0x00, 0xc0}), nullptr},
      {"pkg.dbl", {"inf"}, {}, {}, {}, {}, "", "Value must be number for double option \"pkg.dbl\"."},
      {"pkg.flt", {}, 16777217, {}, {}, {}, OptionBytes({0x5d, 0x00, 0x00, 0x80, 0x4b}), nullptr},
      {"pkg.flt", {}, {}, {}, 0.5, {}, OptionBytes({0x5d, 0x00, 0x00, 0x00, 0x3f}), nullptr},
      {"pkg.flt", {}, {}, {}, {}, {"1"}, "", "Value must be number for float option \"pkg.flt\"."},
      // bool: exactly "true" or "false".
      {"pkg.flag", {"true"}, {}, {}, {}, {}, OptionBytes({0x60, 0x01}), nullptr},
      {"pkg.flag", {"false"}, {}, {}, {}, {}, OptionBytes({0x60, 0x00}), nullptr},
      {"pkg.flag", {"True"}, {}, {}, {}, {}, "",
       "Value must be \"true\" or \"false\" for boolean option \"pkg.flag\"."},
      {"pkg.flag", {}, 1, {}, {}, {}, "",
       "Value must be identifier for boolean option \"pkg.flag\"."},
      // Enums: resolved in the enum's scope; a sibling enum's value is named as such.
      {"pkg.color", {"GREEN"}, {}, {}, {}, {}, OptionBytes({0x68, 0x01}), nullptr},
      {"pkg.color", {"NEG"}, {}, {}, {}, {}, "\x68" + ff9 + "\x01", nullptr},
      {"pkg.color", {"DARK"}, {}, {}, {}, {}, "",
       "Enum type \"pkg.Color\" has no value named \"DARK\" for option \"pkg.color\". This "
       "appears to be a value from a sibling type."},
      {"pkg.color", {"BLUE"}, {}, {}, {}, {}, "",
       "Enum type \"pkg.Color\" has no value named \"BLUE\" for option \"pkg.color\"."},
      {"pkg.color", {"Holder"}, {}, {}, {}, {}, "",
       "Enum type \"pkg.Color\" has no value named \"Holder\" for option \"pkg.color\"."},
      {"pkg.color", {}, 1, {}, {}, {}, "",
       "Value must be identifier for enum-valued option \"pkg.color\"."},
      {"msg.FileOptions.optimize_for", {"CODE_SIZE"}, {}, {}, {}, {}, OptionBytes({0x48, 0x02}),
       nullptr},
      {"msg.FileOptions.optimize_for", {"STRING"}, {}, {}, {}, {}, "",
       "Enum type \"msg.FileOptions.OptimizeMode\" has no value named \"STRING\" for option "
       "\"msg.FileOptions.optimize_for\"."},
      // Strings and bytes.
      {"pkg.text", {}, {}, {}, {}, {"hi"}, OptionBytes({0x72, 0x02, 'h', 'i'}), nullptr},
      {"pkg.raw", {}, {}, {}, {}, std::string("\0\xff", 2), OptionBytes({0x7a, 0x02, 0x00, 0xff}),
       nullptr},
      {"pkg.text", {"hi"}, {}, {}, {}, {}, "",
       "Value must be quoted string for string option \"pkg.text\"."},
      // A message option needs an aggregate value.
      {"pkg.inner", {}, 1, {}, {}, {}, "",
       "Option \"pkg.inner\" is a message. To set the entire message, use syntax like \"inner = "
       "{ <proto text format> }\". To set fields within it, use syntax like \"inner.foo = "
       "value\"."},
  };
  for (const OptionValueCase& c : cases) {
    CAPTURE(c.field);
    CAPTURE(c.expected_bytes.size());
    const FieldDescriptor* field = nullptr;
    if (std::string_view(c.field).starts_with("msg.")) {
      const Descriptor* options =
          DescriptorPool::generated_pool()->FindMessageTypeByName("msg.FileOptions");
      REQUIRE(options != nullptr);
      field = options->FindFieldByName(std::string_view(c.field).substr(16));
    } else {
      for (int i = 0; i < file->extension_count(); ++i) {
        if (file->extension(i)->full_name() == c.field) field = file->extension(i);
      }
    }
    REQUIRE(field != nullptr);
    UninterpretedOption option;
    if (c.identifier) option.set_identifier_value(*c.identifier);
    if (c.positive) option.set_positive_int_value(*c.positive);
    if (c.negative) option.set_negative_int_value(*c.negative);
    if (c.number) option.set_double_value(*c.number);
    if (c.quoted) option.set_string_value(*c.quoted);

    OptionValueReports reports;
    core::MutexLock lock(pool.mutex());
    DescriptorBuilder builder(&pool, &pool.tables(), &reports);
    DescriptorBuilder::OptionInterpreter interpreter(&builder);
    interpreter.SetCurrentOption(&option, "pkg.Holder");
    UnknownFieldSet encoded;
    const bool accepted = interpreter.SetOptionValue(field, &encoded);
    std::string bytes;
    encoded.SerializeToString(&bytes);
    if (c.error == nullptr) {
      EXPECT(accepted);
      EXPECT(reports.lines.empty());
      EXPECT(bytes == c.expected_bytes);
    } else {
      EXPECT_FALSE(accepted);
      EXPECT(encoded.empty());
      REQUIRE(reports.lines.size() == 1);
      EXPECT(reports.lines[0] == std::string("pkg.Holder|8|") + c.error);
      EXPECT(reports.reported[0] == &option);
    }
  }
}

TEST_CASE("The sint32 zigzag maps signed values onto alternating unsigned ones") {
  const std::vector<std::pair<int32_t, uint64_t>> cases = {
      {0, 0}, {-1, 1}, {1, 2}, {-2, 3}, {INT32_MAX, 0xfffffffeu}, {INT32_MIN, 0xffffffffu},
      {-1073741825, 0x80000001u}, {1073741824, 0x80000000u}};
  for (const auto& [value, zigzag] : cases) {
    CAPTURE(value);
    UnknownFieldSet set;
    DescriptorBuilder::OptionInterpreter::SetInt32(5, value, FieldDescriptor::TYPE_SINT32, &set);
    REQUIRE(set.field_count() == 1);
    EXPECT(set.field(0).number() == 5);
    EXPECT(set.field(0).type() == UnknownField::kVarint);
    EXPECT(set.field(0).varint() == zigzag);
  }
  const std::vector<std::pair<int64_t, uint64_t>> wide = {
      {-1, 1}, {INT64_MAX, UINT64_MAX - 1}, {INT64_MIN, UINT64_MAX}};
  for (const auto& [value, zigzag] : wide) {
    CAPTURE(value);
    UnknownFieldSet set;
    DescriptorBuilder::OptionInterpreter::SetInt64(5, value, FieldDescriptor::TYPE_SINT64, &set);
    REQUIRE(set.field_count() == 1);
    EXPECT(set.field(0).varint() == zigzag);
  }
}

TEST_CASE("Aggregate option values are parsed as text into the option's message type") {
  OptionValuePool test_pool(/*without_import_rule=*/true);
  REQUIRE(test_pool.file != nullptr);
  struct AggregateCase {
    const char* field;
    const char* text;
    std::string expected_bytes;  // when accepted
    const char* error_start;     // the start of the reported text when refused
  };
  const std::vector<AggregateCase> cases = {
      {"pkg.inner", "a: 5", OptionBytes({0x82, 0x01, 0x02, 0x08, 0x05}), nullptr},
      {"pkg.inner", "", OptionBytes({0x82, 0x01, 0x00}), nullptr},
      {"pkg.inner", "[pkg.inner_num]: 3", OptionBytes({0x82, 0x01, 0x03, 0xa0, 0x06, 0x03}),
       nullptr},
      {"pkg.inner", "[inner_num]: 3", OptionBytes({0x82, 0x01, 0x03, 0xa0, 0x06, 0x03}), nullptr},
      {"pkg.grp", "b: 2", OptionBytes({0x8b, 0x01, 0x08, 0x02, 0x8c, 0x01}), nullptr},
      {"pkg.inner", "a: 5 a: 6", "", "Error while parsing option value for \"inner\": "},
      {"pkg.inner", "[pkg.nope]: 1", "", "Error while parsing option value for \"inner\": "},
      {"pkg.inner", "[pkg.i32]: 1", "", "Error while parsing option value for \"inner\": "},
      {"pkg.inner", "[pkg.Inner.a]: 1", "", "Error while parsing option value for \"inner\": "},
      {"pkg.inner", "[a]: 1", "", "Error while parsing option value for \"inner\": "},
      {"pkg.grp", "b: \"x\"", "", "Error while parsing option value for \"grp\": "},
  };
  for (const AggregateCase& c : cases) {
    CAPTURE(std::string(c.text));
    const FieldDescriptor* field = test_pool.Extension(c.field);
    REQUIRE(field != nullptr);
    UninterpretedOption option;
    option.set_aggregate_value(c.text);
    OptionValueReports reports;
    core::MutexLock lock(test_pool.pool.mutex());
    DescriptorBuilder builder(&test_pool.pool, &test_pool.pool.tables(), &reports);
    DescriptorBuilder::OptionInterpreter interpreter(&builder);
    interpreter.SetCurrentOption(&option, "pkg.Holder");
    UnknownFieldSet encoded;
    const bool accepted = interpreter.SetOptionValue(field, &encoded);
    std::string bytes;
    encoded.SerializeToString(&bytes);
    if (c.error_start == nullptr) {
      EXPECT(accepted);
      EXPECT_EQ(reports.lines.size(), 0u);
      for (const std::string& line : reports.lines) MESSAGE(line);
      EXPECT(bytes == c.expected_bytes);
    } else {
      EXPECT_FALSE(accepted);
      EXPECT(encoded.empty());
      REQUIRE(reports.lines.size() == 1);
      const std::string head = std::string("pkg.Holder|8|") + c.error_start;
      EXPECT(reports.lines[0].starts_with(head));
      // The parser's own complaint follows.
      EXPECT(reports.lines[0].size() > head.size());
    }
  }
}

TEST_CASE("The aggregate finder resolves any-message types under the two type-URL prefixes only") {
  OptionValuePool test_pool(/*without_import_rule=*/true);
  REQUIRE(test_pool.file != nullptr);
  struct AnyTypeCase {
    const char* prefix;
    const char* name;
    const char* expected;  // full name of the type found, or null
  };
  const std::vector<AnyTypeCase> cases = {
      {"type.vornel.dev/", "pkg.Inner", "pkg.Inner"},
      {"type.vornel.internal/", "pkg.Grp", "pkg.Grp"},
      {"type.vornel.dev", "pkg.Inner", nullptr},
      {"other.host/", "pkg.Inner", nullptr},
      {"", "pkg.Inner", nullptr},
      {"type.vornel.dev/", "pkg.inner_num", nullptr},
      {"type.vornel.dev/", "pkg.Color", nullptr},
      {"type.vornel.dev/", "pkg.Missing", nullptr},
  };
  DynamicMessageFactory factory;
  const Message* any_message = factory.GetPrototype(test_pool.file->message_type(1));
  REQUIRE(any_message != nullptr);
  core::MutexLock lock(test_pool.pool.mutex());
  OptionValueReports reports;
  DescriptorBuilder builder(&test_pool.pool, &test_pool.pool.tables(), &reports);
  const DescriptorBuilder::OptionInterpreter::AggregateOptionFinder finder(&builder);
  for (const AnyTypeCase& c : cases) {
    CAPTURE(std::string(c.prefix) + c.name);
    const Descriptor* found = finder.FindAnyType(*any_message, c.prefix, c.name);
    if (c.expected == nullptr) {
      EXPECT(found == nullptr);
    } else {
      REQUIRE(found != nullptr);
      EXPECT(found->full_name() == c.expected);
    }
  }
  EXPECT(reports.lines.empty());
}

TEST_CASE("The aggregate finder names extensions of the parsed message, message-set items by type") {
  OptionValuePool test_pool(/*without_import_rule=*/true);
  REQUIRE(test_pool.file != nullptr);
  DynamicMessageFactory factory;
  struct ExtensionCase {
    const char* message;   // the type of the message being parsed
    const char* name;
    const char* expected;  // full name of the extension found, or null
  };
  const std::vector<ExtensionCase> cases = {
      {"pkg.Inner", "pkg.inner_num", "pkg.inner_num"},
      {"pkg.Inner", "inner_num", "pkg.inner_num"},
      {"pkg.Inner", "pkg.i32", nullptr},      // another message's extension
      {"pkg.Inner", "pkg.Inner.a", nullptr},  // a plain field
      {"pkg.Inner", "pkg.Missing", nullptr},
      {"pkg.Set", "pkg.Item.item", "pkg.Item.item"},
      {"pkg.Set", "pkg.Item", "pkg.Item.item"},
      {"pkg.Holder", "pkg.Inner", nullptr},  // not a message set
      {"pkg.Set", "pkg.Inner", nullptr},     // no extension of the set in its scope
  };
  core::MutexLock lock(test_pool.pool.mutex());
  OptionValueReports reports;
  DescriptorBuilder builder(&test_pool.pool, &test_pool.pool.tables(), &reports);
  const DescriptorBuilder::OptionInterpreter::AggregateOptionFinder finder(&builder);
  for (const ExtensionCase& c : cases) {
    CAPTURE(std::string(c.message) + " " + c.name);
    const Descriptor* type = nullptr;
    for (int i = 0; i < test_pool.file->message_type_count(); ++i) {
      if (test_pool.file->message_type(i)->full_name() == c.message) {
        type = test_pool.file->message_type(i);
      }
    }
    REQUIRE(type != nullptr);
    std::unique_ptr<Message> message(
        static_cast<Message*>(factory.GetPrototype(type)->New(nullptr)));
    const FieldDescriptor* found = finder.FindExtension(message.get(), c.name);
    if (c.expected == nullptr) {
      EXPECT(found == nullptr);
    } else {
      REQUIRE(found != nullptr);
      EXPECT(found->full_name() == c.expected);
    }
  }
}

TEST_CASE("The aggregate error collector joins every error in order and drops warnings") {
  DescriptorBuilder::OptionInterpreter::AggregateErrorCollector collector;
  EXPECT(collector.text().empty());
  collector.RecordError(0, 4, "first");
  collector.RecordWarning(1, 0, "ignored");
  collector.RecordError(2, 7, "second");
  collector.RecordError(3, 1, "third");
  EXPECT(collector.text() == "first; second; third");
}

}  // namespace
}  // namespace msg
