/*
 * Exercises how a DescriptorBuilder turns option values into encoded fields, at three depths. The
 * first tests hand one value to the OptionInterpreter of a builder that is not building and
 * compare the serialized UnknownFieldSet. The next ones call the aggregate finder and error
 * collector by themselves. The last ones compile schema text with its options left uninterpreted,
 * build the result in a fresh pool and inspect the file's options, source locations and reports.
 * Expected wire bytes are written out by hand, so they depend on the field numbers chosen in the
 * schemas here. Builders are used with the pool's mutex held.
 */
#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/synchronization/mutex.h"
#include "msg/compiler/compiler.h"
#include "msg/descriptor.h"
#include "msg/descriptor_database.h"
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
  // The file name is dropped. An error appends to both vectors, a warning to `lines` alone, so
  // `reported[i]` matches `lines[i]` only while no warning has come in before it.
  void RecordError(std::string_view, std::string_view element, const void* descriptor,
                   ErrorLocation location, std::string_view message) override {
    // The location is printed as its enumerator's number. The expected texts rely on this: 7 for
    // reports about an option's name, 8 for its value, 11 for the refusal by a lazily building
    // pool. Renumbering the enumerators changes them.
    lines.push_back(std::string(element) + "|" + std::to_string(location) + "|" +
                    std::string(message));
    reported.push_back(descriptor);
  }
  void RecordWarning(std::string_view, std::string_view element, const void*, ErrorLocation,
                     std::string_view message) override {
    // The "W " prefix and the missing location keep a warning from matching an expected error, and
    // a test that expects `lines` to be empty fails on a warning too.
    lines.push_back("W " + std::string(element) + "|" + std::string(message));
  }
  std::vector<std::string> lines;
  // Kept as bare addresses for identity checks and never dereferenced here, so they may outlive
  // the message they point to.
  std::vector<const void*> reported;
};

// `field` made an optional field of `name`, `number` and `type`.
FieldDescriptorProto* OptionalField(FieldDescriptorProto* field, const std::string& name,
                                    int number, FieldDescriptorProto_Type type) {
  field->set_name(name);
  field->set_number(number);
  field->set_label(FieldDescriptorProto_LABEL_OPTIONAL);
  field->set_type(type);
  // The same pointer comes back so that a caller can go on to set what only some kinds need, such
  // as the type name or the extendee.
  return field;
}

// Extensions of pkg.Holder, one per field type, numbered 1 to 16 so each tag is one byte.
FileDescriptorProto OptionValueFile() {
  FileDescriptorProto file;
  file.set_name("option_values.schema");
  file.set_package("pkg");
  DescriptorProto* holder = file.add_message_type();
  holder->set_name("Holder");
  // The range has to cover every number handed out below, including 17 for the group, or the
  // extensions of Holder would fall outside it and the file would not build.
  holder->add_extension_range()->set_start(1);
  holder->mutable_extension_range(0)->set_end(100);
  DescriptorProto* inner = file.add_message_type();
  inner->set_name("Inner");
  OptionalField(inner->add_field(), "a", 1, FieldDescriptorProto_TYPE_INT32);
  // Takes name and number pairs, keeping their order, so an enum may hold a negative number as
  // well as the usual ones.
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
  // NEG gives the tests an enum number that needs a ten-byte varint.
  add_enum("Color", {{"RED", 0}, {"GREEN", 1}, {"NEG", -1}});
  // Enum values are named in the scope that holds their enum, so DARK is visible as pkg.DARK
  // beside Color's values. That is what lets a lookup for a Color option find a value that belongs
  // to a sibling enum.
  add_enum("Shade", {{"DARK", 0}});
  struct Ext {
    const char* name;
    FieldDescriptorProto_Type type;
    const char* type_name;
  };
  // The position in this table decides the field number, and with it the tag bytes the tests
  // expect. `flag` is twelfth, so its tag is 12 * 8 + 0 = 0x60; `flt` is eleventh with a four-byte
  // payload, 11 * 8 + 5 = 0x5d. Inserting or moving a row shifts the expected bytes of the rows
  // after it. `inner`, at 16, gets the two-byte tag 0x82 0x01.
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
  // Counts on through the loop, one number per row; the group below takes the next free one, 17,
  // by hand.
  int number = 1;
  for (const Ext& ext : exts) {
    FieldDescriptorProto* field =
        OptionalField(file.add_extension(), ext.name, number++, ext.type);
    // Only the enum and message rows name a type; for scalar rows the field is left unset. The
    // leading dot makes the name absolute, so no scope search is involved.
    if (ext.type_name != nullptr) field->set_type_name(ext.type_name);
    field->set_extendee(".pkg.Holder");
  }
  // A message option whose type has an extension of its own, and a group option.
  inner->add_extension_range()->set_start(100);
  // Starts at 100, well away from field `a` at 1. The extension at 100 has the tag 100 * 8 = 800,
  // which is the varint 0xa0 0x06 in the aggregate tests.
  inner->mutable_extension_range(0)->set_end(200);
  FieldDescriptorProto* inner_num =
      OptionalField(file.add_extension(), "inner_num", 100, FieldDescriptorProto_TYPE_INT32);
  inner_num->set_extendee(".pkg.Inner");
  DescriptorProto* grp_type = file.add_message_type();
  grp_type->set_name("Grp");
  OptionalField(grp_type->add_field(), "b", 1, FieldDescriptorProto_TYPE_INT32);
  // A group is framed by a start and an end tag instead of a length: 17 * 8 + 3 = 139 is 0x8b 0x01
  // and 17 * 8 + 4 = 140 is 0x8c 0x01.
  FieldDescriptorProto* grp =
      OptionalField(file.add_extension(), "grp", 17, FieldDescriptorProto_TYPE_GROUP);
  grp->set_type_name(".pkg.Grp");
  grp->set_extendee(".pkg.Holder");
  // A message set and an item type declaring its own extension of it.
  DescriptorProto* set = file.add_message_type();
  set->set_name("Set");
  // With this option set, the finder tests can name an item of the set by its message type instead
  // of by the extension's own name.
  set->mutable_options()->set_message_set_wire_format(true);
  set->add_extension_range()->set_start(4);
  set->mutable_extension_range(0)->set_end(1000);
  DescriptorProto* item = file.add_message_type();
  item->set_name("Item");
  // Declared inside Item, so its full name is pkg.Item.item, and its type is Item itself. A search
  // by the type name pkg.Item relies on finding the extension in that type's own scope.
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
    // Has to come before the build below, since it changes how the pool treats names and
    // dependencies from then on.
    if (without_import_rule) pool.InternalSetLazilyBuildDependencies();
    OptionValueReports build_reports;
    // Held for the whole build, as the builder works directly on the pool's tables. The lock is
    // declared before the builder, so the builder is destroyed before the mutex is released.
    core::MutexLock lock(pool.mutex());
    DescriptorBuilder builder(&pool, &pool.tables(), &build_reports);
    // `build_reports` dies with the constructor, so a failed build shows only as a null `file`.
    // Tests check that pointer before they use anything else here.
    file = builder.BuildFile(OptionValueFile());
  }
  // Looks through the extensions declared at file level only; pkg.Item.item, nested in Item,
  // yields null. `file` must not be null.
  const FieldDescriptor* Extension(std::string_view full_name) const {
    for (int i = 0; i < file->extension_count(); ++i) {
      if (file->extension(i)->full_name() == full_name) return file->extension(i);
    }
    return nullptr;
  }
  DescriptorPool pool;
  // Points into `pool`, which owns the descriptors, so it is valid only as long as this struct
  // lives.
  const FileDescriptor* file = nullptr;
};

// One row per value given to an option. A row fills one of the five optionals, which is the kind
// of literal the option was written with; the rest stay empty so that the interpreter sees them as
// absent. For refused rows `error` is the complete text, without the element and location in
// front.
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

// Taking unsigned char lets bytes such as 0xff be written without a narrowing error, and building
// from a range keeps zero bytes that a C string would end at.
std::string OptionBytes(std::initializer_list<unsigned char> bytes) {
  return std::string(bytes.begin(), bytes.end());
}

// Calls SetOptionValue directly, with no name resolution in front of it, so each row tests just
// the value check and the encoding. The builder here is not inside a build; it reads descriptors
// that an earlier builder put into the same pool.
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
  // A 64-bit varint with all bits set is nine bytes of 0xff, carrying 63 bits, and then 0x01 for
  // the last one. Negative int32 and enum values are sign-extended to 64 bits first, so -1 takes
  // this form as well.
  const std::string ff9 = std::string(9, '\xff');
  // Columns are field, identifier, positive, negative, floating-point number, quoted text, bytes,
  // error. For example, 2147483647 has 31 bits: four bytes of 0xff carry 28 and 0x07 the last
  // three, after the tag 0x08. The float row with 16777217, which is 2^24 + 1, cannot be held
  // exactly and rounds to 2^24, stored as 00 00 80 4b.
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
    // The test pool holds only the pkg file, so the standard option is taken from the generated
    // pool. It covers an enum whose type is nested in a message of another pool.
    if (std::string_view(c.field).starts_with("msg.")) {
      const Descriptor* options =
          DescriptorPool::generated_pool()->FindMessageTypeByName("msg.FileOptions");
      REQUIRE(options != nullptr);
      // 16 is the length of "msg.FileOptions." with its final dot, which leaves the bare field
      // name "optimize_for".
      field = options->FindFieldByName(std::string_view(c.field).substr(16));
    } else {
      for (int i = 0; i < file->extension_count(); ++i) {
        if (file->extension(i)->full_name() == c.field) field = file->extension(i);
      }
    }
    REQUIRE(field != nullptr);
    // No name is set, since the field is passed to the interpreter by hand. Declared ahead of the
    // interpreter that is given its address, so it outlives it.
    UninterpretedOption option;
    // The tests are for presence, not for value, so a zero would still be set. At most one of
    // these applies to a row.
    if (c.identifier) option.set_identifier_value(*c.identifier);
    if (c.positive) option.set_positive_int_value(*c.positive);
    if (c.negative) option.set_negative_int_value(*c.negative);
    if (c.number) option.set_double_value(*c.number);
    if (c.quoted) option.set_string_value(*c.quoted);

    OptionValueReports reports;
    // Taken anew for each row and released when the row ends, after the interpreter and the
    // builder have been destroyed.
    core::MutexLock lock(pool.mutex());
    DescriptorBuilder builder(&pool, &pool.tables(), &reports);
    DescriptorBuilder::OptionInterpreter interpreter(&builder);
    // The second argument is the element that errors are reported against, which is why each
    // expected line starts with pkg.Holder even for a field of msg.FileOptions.
    interpreter.SetCurrentOption(&option, "pkg.Holder");
    UnknownFieldSet encoded;
    const bool accepted = interpreter.SetOptionValue(field, &encoded);
    std::string bytes;
    // Comparing serialized bytes checks field number, wire type and payload at once.
    encoded.SerializeToString(&bytes);
    if (c.error == nullptr) {
      EXPECT(accepted);
      EXPECT(reports.lines.empty());
      EXPECT(bytes == c.expected_bytes);
    } else {
      EXPECT_FALSE(accepted);
      // A refused value must leave nothing behind in the set, so a caller can stop at false
      // without undoing anything.
      EXPECT(encoded.empty());
      REQUIRE(reports.lines.size() == 1);
      EXPECT(reports.lines[0] == std::string("pkg.Holder|8|") + c.error);
      // The report has to carry the very option message that was set as current, not a copy of it.
      EXPECT(reports.reported[0] == &option);
    }
  }
}

// Calls the static setters without any pool or builder. Zigzag maps n to 2n when n is not negative
// and to -2n - 1 otherwise, so small values of either sign stay short as varints.
TEST_CASE("The sint32 zigzag maps signed values onto alternating unsigned ones") {
  // The last two rows set bit 31 of the result: -1073741825 gives 2 * 1073741825 - 1 = 0x80000001.
  // They fail if the 32-bit result is sign-extended instead of zero-extended on its way into the
  // 64-bit varint.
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
  // The same mapping over the full 64 bits: INT64_MAX doubles to UINT64_MAX - 1 and INT64_MIN
  // lands on UINT64_MAX.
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

// The text of an aggregate is parsed into a message of the option's type and then stored as one
// field. Refused rows cover a field given twice, an unknown extension, an extension of another
// message, a plain field written in brackets and a value of the wrong type.
TEST_CASE("Aggregate option values are parsed as text into the option's message type") {
  OptionValuePool test_pool(/*without_import_rule=*/true);
  REQUIRE(test_pool.file != nullptr);
  struct AggregateCase {
    const char* field;
    const char* text;
    std::string expected_bytes;  // when accepted
    const char* error_start;     // the start of the reported text when refused
  };
  // For "a: 5" the message is 08 05, and `inner` at 16 puts the tag 0x82 0x01 and the length 2
  // before it. The group row has no length; its 08 02 sits between the start tag 0x8b 0x01 and the
  // end tag 0x8c 0x01. An extension may be named in full or by a shorter name that scope lookup
  // completes.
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
      // Prints what was reported, so that an unexpected refusal shows its reason and not just a
      // count.
      for (const std::string& line : reports.lines) MESSAGE(line);
      EXPECT(bytes == c.expected_bytes);
    } else {
      EXPECT_FALSE(accepted);
      EXPECT(encoded.empty());
      REQUIRE(reports.lines.size() == 1);
      // Only the start is fixed. It names the option by its short name, unlike the range and type
      // errors, which use the full one.
      const std::string head = std::string("pkg.Holder|8|") + c.error_start;
      EXPECT(reports.lines[0].starts_with(head));
      // The parser's own complaint follows.
      EXPECT(reports.lines[0].size() > head.size());
    }
  }
}

// FindAnyType must accept both the prefix and the name: the prefix has to match with its trailing
// slash, and the name has to be that of a message type. An extension, an enum or an unknown name
// gives null.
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
  // Index 1 is Inner, the second message added by OptionValueFile. It is not an any message
  // itself; it merely fills the parameter, and the expected results vary with prefix and name
  // alone.
  const Message* any_message = factory.GetPrototype(test_pool.file->message_type(1));
  REQUIRE(any_message != nullptr);
  core::MutexLock lock(test_pool.pool.mutex());
  OptionValueReports reports;
  DescriptorBuilder builder(&test_pool.pool, &test_pool.pool.tables(), &reports);
  // The finder works through the builder's lookup, so the builder has to outlive it and the lock
  // has to stay held while it is used.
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
  // A failed lookup is told by the null result alone. The finder reports nothing itself, which
  // leaves the wording of the error to the text parser.
  EXPECT(reports.lines.empty());
}

// Covers both ways to name an extension. A name that resolves to an extension must extend the
// message being parsed. A name that resolves to a message type is accepted only if the parsed
// message is a message set and that type declares an extension of it in its own scope.
TEST_CASE("The aggregate finder names extensions of the parsed message, message-set items by type") {
  OptionValuePool test_pool(/*without_import_rule=*/true);
  REQUIRE(test_pool.file != nullptr);
  // Declared after the pool and before the messages, so it is destroyed once the messages are gone
  // and while the descriptors it uses still exist.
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
    // Matches by full name, so the table does not depend on the order in which OptionValueFile
    // adds its messages.
    for (int i = 0; i < test_pool.file->message_type_count(); ++i) {
      if (test_pool.file->message_type(i)->full_name() == c.message) {
        type = test_pool.file->message_type(i);
      }
    }
    REQUIRE(type != nullptr);
    // With a null arena the new message is on the heap and belongs to the caller, so the
    // unique_ptr has to delete it.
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

// The numbers passed with each message do not show up in the text; just the messages do, with "; "
// between them.
TEST_CASE("The aggregate error collector joins every error in order and drops warnings") {
  DescriptorBuilder::OptionInterpreter::AggregateErrorCollector collector;
  // Empty before the first error, and that first one must not be preceded by a separator.
  EXPECT(collector.text().empty());
  collector.RecordError(0, 4, "first");
  collector.RecordWarning(1, 0, "ignored");
  collector.RecordError(2, 7, "second");
  collector.RecordError(3, 1, "third");
  EXPECT(collector.text() == "first; second; third");
}

// Custom options of every kind the table needs, declared beside the elements that use them.
constexpr char kInterpretSchemaHead[] = R"(syntax = "proto2";
package pkg;
import "net/msg/proto/descriptor.proto";
message Sub { optional int32 a = 1; optional int32 b = 2; }
enum Color { RED = 0; GREEN = 1; }
enum Shade { DARK = 0; }
extend msg.FileOptions {
  optional int32 num = 5000;
  optional Sub sub = 5001;
  repeated int32 rep = 5002;
  repeated Sub subs = 5003;
  optional uint32 unum = 5004;
  optional bool flag = 5005;
  optional Color color = 5006;
  optional group Grp = 5007 { optional int32 g = 1; optional int32 h = 2; }
  optional double dbl = 5008;
  optional sint32 s32 = 5009;
}
extend msg.MessageOptions { optional int32 msgopt = 5000; }
)";

// `body` after the head, compiled with every option left uninterpreted and source locations.
FileDescriptorProto CompileUninterpreted(const std::string& body) {
  // Produces a descriptor in the state a parser leaves it in, so that the pool's builder, not the
  // compiler, does the work under test. `body` follows the fixed head, which means that the head's
  // messages come first in the file.
  compiler::CompileOptions options;
  options.interpret_options = false;
  // Needed by the test that follows source locations; the others simply ignore them.
  options.source_code_info = true;
  compiler::Compiler schema_compiler(options);
  schema_compiler.AddSource("interpret.schema", kInterpretSchemaHead + body);
  std::string bytes;
  const bool compiled = schema_compiler.Compile("interpret.schema", &bytes);
  // Records the first compiler error, so that a mistake in a test's schema text is shown when the
  // REQUIRE below stops the test.
  CAPTURE(schema_compiler.errors().empty() ? "" : schema_compiler.errors().front());
  REQUIRE(compiled);
  FileDescriptorProto proto;
  REQUIRE(proto.ParseFromString(bytes));
  return proto;
}

// The compiled-in schemas, the descriptor schema's own file registered.
DescriptorDatabase* InterpretDatabase() {
  // The returned pool is ignored: the call is made for its effect on the database, so it has to
  // come before the database is handed out.
  DescriptorPool::generated_pool();
  return internal::GeneratedDatabase();
}

// A pool that takes the descriptor schema from the compiled-in database.
struct InterpretPool {
  // Since the pool has a database behind it, the schema's import of the descriptor schema is found
  // without the test having to build that file first.
  InterpretPool() : pool(InterpretDatabase()) {}
  // Returns null when the build fails. `reports` is not cleared between calls, so a test that
  // builds twice in one pool has to clear it itself.
  const FileDescriptor* Build(const FileDescriptorProto& proto) {
    // Released on return, so callers can use the pool's own lookups, such as FindFileByName,
    // without holding the mutex.
    core::MutexLock lock(pool.mutex());
    DescriptorBuilder builder(&pool, &pool.tables(), &reports);
    return builder.BuildFile(proto);
  }
  DescriptorPool pool;
  OptionValueReports reports;
};

// The unknown fields the interpreted values left in the file's options (the custom options,
// which the compiled-in schema does not know).
std::string FileOptionBytes(const FileDescriptor* file) { return file->options().unknown_fields(); }

// A row with errors expects the build to fail as a whole; a row without them expects a file, which
// `check` may then inspect.
struct InterpretCase {
  const char* what;
  std::string body;
  std::vector<std::string> errors;  // "element|location|text"; none: the file builds
  // Checks of the built file.
  std::function<void(const FileDescriptor*)> check;
};

// Each row runs the whole path: compile, build, resolve the option's name, check its value and
// store it. Problems with the name carry location 7 and problems with the value location 8, so a
// line also tells which stage refused the option.
TEST_CASE("Options left uninterpreted by the compiler are interpreted while the file builds") {
  // Also the element name in reports about options of the file itself; options of a message are
  // reported under the message's full name.
  const std::string kFile = "interpret.schema";
  const std::vector<InterpretCase> cases = {
      {"standard options become fields of the options",
       "option java_package = \"x.y\";\nmessage M { optional int32 f = 1 [deprecated = true]; }\n",
       {},
       [](const FileDescriptor* file) {
         EXPECT_EQ(file->options().java_package(), "x.y");
         EXPECT_EQ(file->options().uninterpreted_option_size(), 0);
         // Looked up by name because the head declares messages of its own ahead of M.
         const Descriptor* m = file->pool()->FindMessageTypeByName("pkg.M");
         REQUIRE(m != nullptr);
         EXPECT(m->field(0)->options().deprecated());
         EXPECT_EQ(m->field(0)->options().uninterpreted_option_size(), 0);
       }},
      {"a custom option is encoded under its number",
       "option (num) = 7;\n",
       {},
       [](const FileDescriptor* file) {
         // `num` is 5000, so its tag is 5000 * 8 = 40000, which is c0 b8 02 as a varint; the value
         // 7 follows.
         EXPECT(FileOptionBytes(file) == OptionBytes({0xc0, 0xb8, 0x02, 0x07}));
       }},
      {"uninterpreted_option as the first part is reserved",
       "option uninterpreted_option = 1;\n",
       {kFile + "|7|Option must not use reserved name \"uninterpreted_option\"."},
       nullptr},
      {"an inner scope that hides the package suggests a leading dot",
       "message Outer {\n  message pkg {}\n  message Inner { option (pkg.msgopt) = 1; }\n}\n",
       {"pkg.Outer.Inner|7|Option \"(pkg.msgopt)\" is resolved to \"(pkg.Outer.pkg.msgopt)\", "
        "which is not defined. The innermost scope is searched first in name resolution. "
        "Consider using a leading '.'(i.e., \"(.pkg.msgopt)\") to start from the outermost "
        "scope."},
       nullptr},
      {"the leading dot finds it",
       "message Outer {\n  message pkg {}\n  message Inner { option (.pkg.msgopt) = 1; }\n}\n",
       {},
       nullptr},
      {"an unknown option",
       "option (nope) = 1;\n",
       {kFile + "|7|Option \"(nope)\" unknown. Ensure that your proto definition file imports "
                "the proto which defines the option."},
       nullptr},
      {"an extension of another options message",
       "option (msgopt) = 1;\n",
       {kFile + "|7|Option field \"(msgopt)\" is not a field or extension of message "
                "\"FileOptions\"."},
       nullptr},
      {"a part after a scalar",
       "option (num).a = 1;\n",
       {kFile + "|7|Option \"(num)\" is an atomic type, not a message."},
       nullptr},
      {"an option set twice",
       "option (num) = 1;\noption (num) = 2;\n",
       {kFile + "|7|Option \"(num)\" was already set."},
       nullptr},
      {"a standard option set twice",
       "option java_package = \"a\";\noption java_package = \"b\";\n",
       {kFile + "|7|Option \"java_package\" was already set."},
       nullptr},
      {"a sub-field after an aggregate that holds it",
       "option (sub) = { a: 1 };\noption (sub).a = 2;\n",
       {kFile + "|7|Option \"(sub).a\" was already set."},
       nullptr},
      {"a sub-field of a group after an aggregate that holds it",
       "option (grp) = { g: 1 };\noption (grp).g = 2;\n",
       {kFile + "|7|Option \"(grp).g\" was already set."},
       nullptr},
      {"two sub-fields of one message",
       "option (sub).a = 1;\noption (sub).b = 2;\n",
       {},
       [](const FileDescriptor* file) {
         // Each statement leaves its own length-delimited record for 5001, the first with `a` and
         // the second with `b`. They are not joined here; a wire-format parser merges repeated
         // records of one singular message field.
         EXPECT(FileOptionBytes(file) ==
                OptionBytes({0xca, 0xb8, 0x02, 0x02, 0x08, 0x01, 0xca, 0xb8, 0x02, 0x02, 0x10,
                                0x02}));
       }},
      {"two sub-fields of one group",
       "option (grp).g = 1;\noption (grp).h = 2;\n",
       {},
       [](const FileDescriptor* file) {
         // As for the message above, but each record is a complete group with its own start tag fb
         // b8 02 and end tag fc b8 02, not one group holding both fields.
         EXPECT(FileOptionBytes(file) ==
                OptionBytes({0xfb, 0xb8, 0x02, 0x08, 0x01, 0xfc, 0xb8, 0x02, 0xfb, 0xb8, 0x02,
                                0x10, 0x02, 0xfc, 0xb8, 0x02}));
       }},
      {"a repeated option takes every value",
       "option (rep) = 1;\noption (rep) = 2;\n",
       {},
       [](const FileDescriptor* file) {
         // Not packed: each value has its own tag, in the order of the statements.
         EXPECT(FileOptionBytes(file) ==
                OptionBytes({0xd0, 0xb8, 0x02, 0x01, 0xd0, 0xb8, 0x02, 0x02}));
       }},
      {"a repeated message in a middle part",
       "option (subs).a = 1;\n",
       {kFile + "|7|Option field \"(subs)\" is a repeated message. Repeated message options must "
                "be initialized using an aggregate value."},
       nullptr},
      {"a repeated message as the last part, given aggregates",
       "option (subs) = { a: 1 };\noption (subs) = { b: 2 };\n",
       {},
       [](const FileDescriptor* file) {
         // Two aggregates add two elements, whereas for the singular `sub` a second assignment
         // that overlaps the first is refused.
         EXPECT(FileOptionBytes(file) ==
                OptionBytes({0xda, 0xb8, 0x02, 0x02, 0x08, 0x01, 0xda, 0xb8, 0x02, 0x02, 0x10,
                                0x02}));
       }},
      // Values, reported at the option-value location.
      {"an int32 beyond its range",
       "option (num) = 2147483648;\n",
       {kFile + "|8|Value out of range, -2147483648 to 2147483647, for int32 option \"pkg.num\"."},
       nullptr},
      {"an int32 below its range",
       "option (num) = -2147483649;\n",
       {kFile + "|8|Value out of range, -2147483648 to 2147483647, for int32 option \"pkg.num\"."},
       nullptr},
      {"an int32 given a fraction",
       "option (num) = 1.5;\n",
       {kFile + "|8|Value must be integer, from -2147483648 to 2147483647, for int32 option "
                "\"pkg.num\"."},
       nullptr},
      {"a uint32 given -1",
       "option (unum) = -1;\n",
       {kFile + "|8|Value must be integer, from 0 to 4294967295, for uint32 option \"pkg.unum\"."},
       nullptr},
      {"a double given an integer",
       "option (dbl) = 3;\n",
       {},
       [](const FileDescriptor* file) {
         // 5008 * 8 + 1 = 40065 is the tag 81 b9 02, and the integer 3 is stored as the double 3.0
         // in little-endian order.
         EXPECT(FileOptionBytes(file) ==
                OptionBytes({0x81, 0xb9, 0x02, 0, 0, 0, 0, 0, 0, 0x08, 0x40}));
       }},
      {"an sint32 -1 is the varint 1, an int32 -1 ten bytes",
       "option (s32) = -1;\noption (num) = -1;\n",
       {},
       [](const FileDescriptor* file) {
         // Fields come in the order of the statements, not of their numbers: s32 at 5009 is
         // written before num at 5000.
         EXPECT(FileOptionBytes(file) ==
                OptionBytes({0x88, 0xb9, 0x02, 0x01, 0xc0, 0xb8, 0x02, 0xff, 0xff, 0xff, 0xff,
                             0xff, 0xff, 0xff, 0xff, 0xff, 0x01}));
       }},
      {"a bool given True",
       "option (flag) = True;\n",
       {kFile + "|8|Value must be \"true\" or \"false\" for boolean option \"pkg.flag\"."},
       nullptr},
      {"an enum given a sibling enum's value",
       "option (color) = DARK;\n",
       {kFile + "|8|Enum type \"pkg.Color\" has no value named \"DARK\" for option \"pkg.color\". "
                "This appears to be a value from a sibling type."},
       nullptr},
      {"a message given a scalar",
       "option (sub) = 1;\n",
       {kFile + "|8|Option \"pkg.sub\" is a message. To set the entire message, use syntax like "
                "\"sub = { <proto text format> }\". To set fields within it, use syntax like "
                "\"sub.foo = value\"."},
       nullptr},
      {"the first failing option of an element ends its interpretation",
       "option (num) = 2147483648;\noption (nope) = 1;\n",
       {kFile + "|8|Value out of range, -2147483648 to 2147483647, for int32 option \"pkg.num\"."},
       nullptr},
      {"every failing element is reported, messages before the file",
       "option (nope) = 1;\nmessage M { option (nope) = 2; }\n",
       {"pkg.M|7|Option \"(nope)\" unknown. Ensure that your proto definition file imports the "
        "proto which defines the option.",
        kFile + "|7|Option \"(nope)\" unknown. Ensure that your proto definition file imports "
                "the proto which defines the option."},
       nullptr},
  };
  for (const InterpretCase& c : cases) {
    CAPTURE(std::string(c.what));
    const FileDescriptorProto proto = CompileUninterpreted(c.body);
    // A new pool for each row, as every row builds a file of the same name and reports must not
    // carry over.
    InterpretPool pool;
    const FileDescriptor* file = pool.Build(proto);
    // Joined into one string so that a single comparison checks the number, the order and the text
    // of the reports, and prints them all on a mismatch.
    std::string reported;
    for (const std::string& line : pool.reports.lines) reported += line + "\n";
    std::string expected;
    for (const std::string& line : c.errors) expected += line + "\n";
    EXPECT_EQ(reported, expected);
    if (c.errors.empty()) {
      REQUIRE(file != nullptr);
      if (c.check) c.check(file);
    } else {
      EXPECT(file == nullptr);
      // A failed build must be rolled back completely: the file may not stay in the pool under its
      // name.
      EXPECT(pool.pool.FindFileByName(kFile) == nullptr);
    }
  }
}

// The paths of the file's source locations, each as "a.b.c", in order.
std::vector<std::string> LocationPaths(const SourceCodeInfo& info) {
  // Duplicates and order are kept and the spans are dropped. A location for the whole file has no
  // path parts and gives an empty string.
  std::vector<std::string> paths;
  for (int i = 0; i < info.location_size(); ++i) {
    std::string path;
    for (int part : info.location(i).path()) {
      // The dot goes between parts only, so {8, 999, 0} becomes "8.999.0".
      if (!path.empty()) path += '.';
      path += std::to_string(part);
    }
    paths.push_back(path);
  }
  return paths;
}

// Builds the expected list by rewriting the paths seen before the build, so it checks three things
// at once: that statement paths move, that the paths nested under them disappear and that all
// others stay as they are, in order.
TEST_CASE("An interpreted option's source location moves to the path of the field it set") {
  const FileDescriptorProto proto = CompileUninterpreted(
      "option (rep) = 1;\n"
      "option (sub).a = 2;\n"
      "option (rep) = 3;\n"
      "message M { optional int32 f = 1 [deprecated = true]; }\n");
  // Before: each option's statement at 8.999.i (7.999.i for a field), its name parts and value
  // nested under it.
  const std::vector<std::string> before = LocationPaths(proto.source_code_info());
  // Counts the path itself and what lies beneath it. The added dot keeps "8.999.1" from also
  // counting "8.999.10".
  const auto count_under = [](const std::vector<std::string>& paths, const std::string& prefix) {
    return std::count_if(paths.begin(), paths.end(), [&prefix](const std::string& path) {
      return path == prefix || path.starts_with(prefix + ".");
    });
  };
  // The head's messages shift M's index, so it is searched for. Were M absent, the index would
  // equal the number of messages, no path would match and the second count check below would end
  // the test before the index is used.
  int m_index = 0;
  while (m_index < proto.message_type_size() && proto.message_type(m_index).name() != "M") {
    ++m_index;
  }
  // The options of M's field f.
  const std::string field_options = "4." + std::to_string(m_index) + ".2.0.8";
  // More than one means that paths nested under the statement exist, without which the check that
  // they are dropped would prove nothing.
  REQUIRE(count_under(before, "8.999.0") > 1);
  REQUIRE(count_under(before, field_options + ".999.0") > 1);

  InterpretPool pool;
  const FileDescriptor* file = pool.Build(proto);
  REQUIRE(file != nullptr);
  EXPECT(pool.reports.lines.empty());
  const std::vector<std::string> after = LocationPaths(file->source_code_info());
  // (rep) is 5002, set twice: indexes 0 and 1; (sub).a is 5001 then 1; deprecated is 3.
  std::vector<std::string> expected;
  // A repeated option gets its position among its own values, not among the statements: the third
  // statement is the second `rep`, hence "8.5002.1". Singular fields get no index, so `(sub).a`
  // ends in 1 for field `a` and `deprecated` ends in 3. Paths nested under a statement match no
  // branch and are left out.
  for (const std::string& path : before) {
    if (path == "8.999.0") {
      expected.push_back("8.5002.0");
    } else if (path == "8.999.1") {
      expected.push_back("8.5001.1");
    } else if (path == "8.999.2") {
      expected.push_back("8.5002.1");
    } else if (path == field_options + ".999.0") {
      expected.push_back(field_options + ".3");
    } else if (!path.starts_with("8.999.") && !path.starts_with(field_options + ".999.")) {
      expected.push_back(path);
    }
  }
  EXPECT_EQ(after, expected);
  EXPECT_EQ(count_under(after, "8.999"), 0);
  EXPECT(file->message_type(m_index)->field(0)->options().deprecated());

  // A schema without source information keeps none.
  FileDescriptorProto bare = proto;
  bare.clear_source_code_info();
  // A second pool, because the first one already holds a file of this name.
  InterpretPool bare_pool;
  const FileDescriptor* bare_file = bare_pool.Build(bare);
  REQUIRE(bare_file != nullptr);
  EXPECT_EQ(bare_file->source_code_info().location_size(), 0);
}

// Here an option whose name cannot be resolved is not an error. It stays in uninterpreted_option,
// while the ones that do resolve are encoded and removed from that list.
TEST_CASE("A pool that allows unknown dependencies keeps unresolvable options uninterpreted") {
  const FileDescriptorProto proto = CompileUninterpreted(
      "option (num) = 4;\n"
      "option (elsewhere.opt) = 5;\n"
      "option (sub).nothing = 6;\n");
  InterpretPool pool;
  // Must be set before the build, as it decides how that build treats names it cannot find.
  pool.pool.AllowUnknownDependencies();
  const FileDescriptor* file = pool.Build(proto);
  REQUIRE(file != nullptr);
  EXPECT(pool.reports.lines.empty());
  // (num) is set; the unresolvable one is kept as it was; so is a name that misses a field.
  EXPECT(FileOptionBytes(file) == OptionBytes({0xc0, 0xb8, 0x02, 0x04}));
  // The two kept options move up to indexes 0 and 1 in their original order, once (num) has been
  // taken out.
  REQUIRE_EQ(file->options().uninterpreted_option_size(), 2);
  // A name in parentheses is one part even with dots in it.
  EXPECT_EQ(file->options().uninterpreted_option(0).name(0).name_part(), "elsewhere.opt");
  EXPECT_EQ(file->options().uninterpreted_option(0).positive_int_value(), 5u);
  // Part 0 is `sub`, which does resolve; the missing field is part 1. The option is kept whole,
  // with nothing encoded for the part that was found.
  EXPECT_EQ(file->options().uninterpreted_option(1).name(1).name_part(), "nothing");
}

TEST_CASE("A pool that builds lazily refuses options left uninterpreted") {
  const FileDescriptorProto proto = CompileUninterpreted("option (num) = 4;\n");
  InterpretPool pool;
  // Has to precede the build, which is then refused on finding an uninterpreted option, even
  // though `num` is declared in the same file.
  pool.pool.InternalSetLazilyBuildDependencies();
  EXPECT(pool.Build(proto) == nullptr);
  EXPECT_EQ(pool.reports.lines,
            std::vector<std::string>{"interpret.schema|11|Uninterpreted options cannot be "
                                     "resolved in a pool that builds its dependencies lazily."});
  EXPECT(pool.pool.FindFileByName("interpret.schema") == nullptr);
  // Interpreted by the compiler, the same file builds.
  compiler::Compiler schema_compiler;
  // This compiler has default options, so it interprets the option itself and the builder has none
  // left to resolve.
  schema_compiler.AddSource("interpret.schema", std::string(kInterpretSchemaHead) +
                                                    "option (num) = 4;\n");
  std::string bytes;
  REQUIRE(schema_compiler.Compile("interpret.schema", &bytes));
  FileDescriptorProto interpreted;
  REQUIRE(interpreted.ParseFromString(bytes));
  // Drops the refusal recorded above, since reports pile up over builds in the same pool.
  pool.reports.lines.clear();
  // The same pool and file name are used on purpose: this succeeds only if the refused build left
  // nothing behind under that name.
  const FileDescriptor* file = pool.Build(interpreted);
  REQUIRE(file != nullptr);
  EXPECT(pool.reports.lines.empty());
  // The same bytes that the builder produces when it interprets `option (num) = 4` itself.
  EXPECT(FileOptionBytes(file) == OptionBytes({0xc0, 0xb8, 0x02, 0x04}));
}

// One aggregate yields one report, however many errors its text has: the collector gathers them
// and the builder records the joined text once, at the option-value location.
TEST_CASE("Several parser errors in one aggregate value are joined in the order reported") {
  // The schema has to compile first, so it is given a harmless aggregate whose text is then
  // replaced in the descriptor.
  FileDescriptorProto proto = CompileUninterpreted("option (sub) = { a: 1 };\n");
  // Text the compiler would not pass: the tokenizer's complaint comes before the parser's.
  proto.mutable_options()->mutable_uninterpreted_option(0)->set_aggregate_value("a: \"\\z\"");
  InterpretPool pool;
  EXPECT(pool.Build(proto) == nullptr);
  // The bad escape \z is reported by the tokenizer, which still delivers the string token; the
  // parser then complains that `a` needs an integer. Both messages end up in a single line, joined
  // by "; ".
  EXPECT_EQ(pool.reports.lines,
            std::vector<std::string>{
                "interpret.schema|8|Error while parsing option value for \"sub\": Invalid escape "
                "sequence in string literal.; Expected integer, got: \"\\z\""});
}

}  // namespace
}  // namespace msg
