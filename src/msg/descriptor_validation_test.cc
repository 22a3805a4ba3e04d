/*
 * Feeds the descriptor builder hand-made or compiled file protos and compares the errors and
 * warnings it records with expected text. The larger tests are tables of ValidationCase:
 * RunValidationCases gives each case a fresh pool, applies its setup, builds its dependencies,
 * fills a file named v.proto and builds that through BuildLocated, which takes the pool's lock.
 * Small helpers append messages, fields, ranges, enums, maps and declarations to the protos, so
 * that a case shows little more than the rule it breaks. Table reports are compared as one joined
 * text, so their order counts as much as their wording. The remaining tests inspect the built-in
 * declaration map and the name allowlists, build whole schema databases expecting silence, and
 * check that the schema compiler refuses what the builder refuses.
 */
#include <algorithm>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "core/strings/str_cat.h"
#include "core/synchronization/mutex.h"
#include "msg/descriptor.h"
#include "msg/descriptor_database.h"
#include "msg/compiler/compiler.h"
#include "msg/internal/descriptor_builder.h"
#include "msg/internal/extension_declaration.h"
#include "msg/internal/name_allowlist.h"
#include "net/msg/proto/descriptor.msg.h"
#include "testing/child_process.h"
#include "testing/test.h"

namespace msg {
namespace {

// Every report of a build as "E element @location: text" ("W" for a warning).
class LocatedReports : public DescriptorPool::ErrorCollector {
 public:
  // The file name and the proto pointer are ignored, so a line doesn't tell which file it came
  // from; tests that build several files keep them apart with separate collectors. The location is
  // printed as its enum's integer, as in "E pkg.M.b @2: ...", and expected lines must use that
  // number.
  void RecordError(std::string_view, std::string_view element, const void*,
                   ErrorLocation location, std::string_view message) override {
    lines.push_back(core::StrCat("E ", element, " @", static_cast<int>(location), ": ", message));
  }
  // Warnings go into the same vector as errors, so the order between the two kinds is kept and a
  // stray warning breaks a test that expects no reports.
  void RecordWarning(std::string_view, std::string_view element, const void*,
                     ErrorLocation location, std::string_view message) override {
    lines.push_back(core::StrCat("W ", element, " @", static_cast<int>(location), ": ", message));
  }
  // In the order the builder recorded them. Nothing clears the vector, so a collector used for two
  // builds holds the reports of both.
  std::vector<std::string> lines;
};

// One report a line, for readable differences.
std::string JoinedReports(const std::vector<std::string>& lines) {
  // Every line gets its own newline, the last one too, so an empty list gives the empty string and
  // a text compared with a one-report result must end in "\n".
  std::string joined;
  for (const std::string& line : lines) core::StrAppend(&joined, line, "\n");
  return joined;
}

// Returns null when the build fails. It drives the builder directly on the pool's tables instead
// of asking the pool to build, so it has to take the pool's mutex itself. The lock is held until
// the return, and the collector therefore runs under it; LocatedReports only appends to its own
// vector there.
const FileDescriptor* BuildLocated(DescriptorPool* pool, const FileDescriptorProto& proto,
                                   LocatedReports* reports) {
  core::MutexLock lock(pool->mutex());
  DescriptorBuilder builder(pool, &pool->tables(), reports);
  return builder.BuildFile(proto);
}

// The default package is why most expected elements start with "pkg.". An empty package is left
// unset, so the file's messages sit at the top level.
FileDescriptorProto ValidationFile(const std::string& name, const std::string& package = "pkg") {
  FileDescriptorProto file;
  file.set_name(name);
  if (!package.empty()) file.set_package(package);
  return file;
}

// The message belongs to the file; callers keep the pointer just long enough to add fields, ranges
// or options to it.
DescriptorProto* ValidationMessage(FileDescriptorProto* file, const std::string& name) {
  DescriptorProto* message = file->add_message_type();
  message->set_name(name);
  return message;
}

// The caller adds the field and this fills it, so one helper serves message fields, both fields of
// a map entry, and extensions. It returns the field so that options can be chained onto the call.
// An empty type_name stays unset, as scalars have none. A name without a leading dot is resolved
// from the inside out: "Sub" used in pkg.W finds pkg.Sub.
FieldDescriptorProto* FillValidationField(
    FieldDescriptorProto* field, const std::string& name, int number,
    FieldDescriptorProto_Type type = FieldDescriptorProto_TYPE_INT32,
    FieldDescriptorProto_Label label = FieldDescriptorProto_LABEL_OPTIONAL,
    const std::string& type_name = "") {
  field->set_name(name);
  field->set_number(number);
  field->set_type(type);
  field->set_label(label);
  if (!type_name.empty()) field->set_type_name(type_name);
  return field;
}

// A file-level extension of `extendee`.
FieldDescriptorProto* AddValidationExtension(
    FileDescriptorProto* file, const std::string& extendee, const std::string& name, int number,
    FieldDescriptorProto_Type type = FieldDescriptorProto_TYPE_INT32,
    FieldDescriptorProto_Label label = FieldDescriptorProto_LABEL_OPTIONAL,
    const std::string& type_name = "") {
  // The extendee follows the same name rule as a field's type: "Host" is looked up from the file's
  // package, while ".msg.FieldOptions" is taken as a full name from the root.
  FieldDescriptorProto* field =
      FillValidationField(file->add_extension(), name, number, type, label, type_name);
  field->set_extendee(extendee);
  return field;
}

// The end is exclusive: (5, 6) covers just number 5, and (5, 11) covers 5 to 10.
DescriptorProto_ExtensionRange* AddValidationRange(DescriptorProto* message, int start, int end) {
  DescriptorProto_ExtensionRange* range = message->add_extension_range();
  range->set_start(start);
  range->set_end(end);
  return range;
}

// Values are named after the enum and their index, because enum values live in the scope around
// their enum: two enums in one message would clash if both had a plain V0. "Twice" with {0, 0}
// gives Twice_V0 = 0 and Twice_V1 = 0. The order of numbers is kept, which matters for the rules
// about the first value.
EnumDescriptorProto* AddValidationEnum(EnumDescriptorProto* enum_proto, const std::string& name,
                                       const std::vector<int>& numbers) {
  enum_proto->set_name(name);
  for (size_t i = 0; i < numbers.size(); ++i) {
    EnumValueDescriptorProto* value = enum_proto->add_value();
    value->set_name(core::StrCat(name, "_V", i));
    value->set_number(numbers[i]);
  }
  return enum_proto;
}

// A map field `name` of `message` with its entry type, as the schema compiler writes them.
DescriptorProto* AddValidationMap(DescriptorProto* message, const std::string& field_name,
                                  const std::string& entry_name, int number,
                                  FieldDescriptorProto_Type key_type,
                                  FieldDescriptorProto_Type value_type,
                                  const std::string& value_type_name = "") {
  // A map is a repeated message field whose type is a nested entry message. The entry name has to
  // be the one derived from the field name, as "by_float" gives "ByFloatEntry"; with another name
  // the builder takes the entry for a hand-made one.
  FillValidationField(message->add_field(), field_name, number, FieldDescriptorProto_TYPE_MESSAGE,
                      FieldDescriptorProto_LABEL_REPEATED, entry_name);
  DescriptorProto* entry = message->add_nested_type();
  entry->set_name(entry_name);
  entry->mutable_options()->set_map_entry(true);
  // The key is number 1 and comes first, the value is number 2 and comes second. Cases rely on
  // that order when they change the returned entry, with mutable_field(0) for the key and
  // mutable_field(1) for the value.
  FillValidationField(entry->add_field(), "key", 1, key_type);
  FillValidationField(entry->add_field(), "value", 2, value_type,
                      FieldDescriptorProto_LABEL_OPTIONAL, value_type_name);
  return entry;
}

// It has no package, and its reports, if any, would be about the file name alone. The lite option
// is what matters to the files importing it.
FileDescriptorProto LiteValidationFile(const std::string& name) {
  FileDescriptorProto file = ValidationFile(name, "");
  file.mutable_options()->set_optimize_for(FileOptions_LITE_RUNTIME);
  return file;
}

// Cases are written as positional initializers, so the order of these members is part of every
// table. A case that needs setup but no dependencies has to write {} for the members in between.
struct ValidationCase {
  const char* what;
  std::function<void(FileDescriptorProto*)> fill;
  // The exact lines in the exact order. They also decide the expected result: with an 'E' line
  // among them the build must return null, otherwise it must succeed.
  std::vector<std::string> reports;
  // Files built into the pool first, without reports.
  std::vector<FileDescriptorProto> dependencies = {};
  // Runs on the new pool before anything is built, and after declaration enforcement was switched
  // on, so it can switch that off again.
  std::function<void(DescriptorPool*)> setup = nullptr;
};

// Each case gets its own pool, so names such as pkg.M can be used again and a pool setting made by
// one case doesn't reach the next.
void RunValidationCases(const std::vector<ValidationCase>& cases) {
  for (const ValidationCase& c : cases) {
    const std::string what = c.what;
    CAPTURE(what);
    DescriptorPool::generated_pool();  // registers the descriptor schema's own file
    // The pool falls back on the generated database, so a case can import
    // net/msg/proto/descriptor.proto without listing it among its dependencies.
    DescriptorPool pool(internal::GeneratedDatabase());
    pool.EnforceExtensionDeclarations(true);
    if (c.setup) c.setup(&pool);
    for (const FileDescriptorProto& dependency : c.dependencies) {
      LocatedReports dependency_reports;
      // A dependency that fails ends the test here; otherwise its failure would come back as a
      // puzzling import error in the reports for v.proto. Its own collector keeps those reports
      // apart.
      REQUIRE(BuildLocated(&pool, dependency, &dependency_reports) != nullptr);
      REQUIRE(dependency_reports.lines.empty());
    }
    FileDescriptorProto proto = ValidationFile("v.proto");
    c.fill(&proto);
    LocatedReports reports;
    const FileDescriptor* file = BuildLocated(&pool, proto, &reports);
    EXPECT_EQ(JoinedReports(reports.lines), JoinedReports(c.reports));
    bool any_error = false;
    // Only the first letter decides: a case expecting just "W ..." leaves any_error false, so the
    // build must still return a file.
    for (const std::string& line : c.reports) any_error |= line[0] == 'E';
    EXPECT_EQ(file == nullptr, any_error);
  }
}

TEST_CASE("Validation: field, message and file rules with their element and location") {
  const std::vector<ValidationCase> cases = {
      {"[packed = true] on repeated bytes and singular int32; repeated int32 accepted",
       [](FileDescriptorProto* f) {
         // The option needs a field that is both repeated and primitive. "b" is repeated but
         // bytes, "i" is primitive but singular, and each fails on one half; "r" meets both and
         // must stay silent.
         DescriptorProto* m = ValidationMessage(f, "M");
         FillValidationField(m->add_field(), "b", 1, FieldDescriptorProto_TYPE_BYTES,
                             FieldDescriptorProto_LABEL_REPEATED)
             ->mutable_options()
             ->set_packed(true);
         FillValidationField(m->add_field(), "i", 2)->mutable_options()->set_packed(true);
         FillValidationField(m->add_field(), "r", 3, FieldDescriptorProto_TYPE_INT32,
                             FieldDescriptorProto_LABEL_REPEATED)
             ->mutable_options()
             ->set_packed(true);
       },
       {"E pkg.M.b @2: [packed = true] can only be specified for repeated primitive fields.",
        "E pkg.M.i @2: [packed = true] can only be specified for repeated primitive fields."}},
      {"lazy on a group; unverified_lazy on a message accepted",
       [](FileDescriptorProto* f) {
         DescriptorProto* m = ValidationMessage(f, "M");
         // Both fields below use the same type G, one as a group and one as a message, so the
         // difference in outcome comes from the field's own type and option, not from the message
         // it refers to.
         m->add_nested_type()->set_name("G");
         FillValidationField(m->add_field(), "g", 1, FieldDescriptorProto_TYPE_GROUP,
                             FieldDescriptorProto_LABEL_OPTIONAL, "G")
             ->mutable_options()
             ->set_lazy(true);
         FillValidationField(m->add_field(), "s", 2, FieldDescriptorProto_TYPE_MESSAGE,
                             FieldDescriptorProto_LABEL_OPTIONAL, "G")
             ->mutable_options()
             ->set_unverified_lazy(true);
       },
       {"E pkg.M.g @2: [lazy = true] can only be specified for submessage fields."}},
      {"a MessageSet with a field and a repeated message extension; numbers up to the largest "
       "int32",
       [](FileDescriptorProto* f) {
         ValidationMessage(f, "Item");
         DescriptorProto* set = ValidationMessage(f, "Set");
         set->mutable_options()->set_message_set_wire_format(true);
         FillValidationField(set->add_field(), "x", 1);
         // The exclusive end is the largest int32, far beyond 536870912, where an ordinary
         // message's range has to end. No report about the range is expected, so the message set
         // option lifts that limit.
         AddValidationRange(set, 4, 2147483647);
         // This extension is a message as required but repeated, which is enough to refuse it;
         // "item" below differs only in its label, name and number and passes.
         AddValidationExtension(f, "Set", "items", 5, FieldDescriptorProto_TYPE_MESSAGE,
                                FieldDescriptorProto_LABEL_REPEATED, "Item");
         AddValidationExtension(f, "Set", "item", 6, FieldDescriptorProto_TYPE_MESSAGE,
                                FieldDescriptorProto_LABEL_OPTIONAL, "Item");
       },
       {"E pkg.Set.x @0: MessageSets cannot have fields, only extensions.",
        "E pkg.items @2: Extensions of MessageSets must be optional messages."}},
      {"an ordinary message's extension numbers end at 536870911",
       [](FileDescriptorProto* f) {
         // The end is exclusive, so 536870912 means the last number is 536870911, just inside the
         // limit. With 536870913 the last number is 536870912, one too many.
         AddValidationRange(ValidationMessage(f, "Fits"), 1, 536870912);
         AddValidationRange(ValidationMessage(f, "Over"), 1, 536870913);
       },
       {"E pkg.Over @1: Extension numbers cannot be greater than 536870911."}},
      {"extension json_name: the derived name is accepted, others refused",
       [](FileDescriptorProto* f) {
         AddValidationRange(ValidationMessage(f, "E"), 100, 200);
         // The derived name of foo_bar is "fooBar", and writing exactly that is tolerated. The
         // other two show that the comparison is exact: "foo_baz" is the field name itself, and
         // "FooQux" differs from "fooQux" by the case of one letter.
         AddValidationExtension(f, "E", "foo_bar", 100)->set_json_name("fooBar");
         AddValidationExtension(f, "E", "foo_baz", 101)->set_json_name("foo_baz");
         AddValidationExtension(f, "E", "foo_qux", 102)->set_json_name("FooQux");
       },
       {"E pkg.foo_baz @7: option json_name is not allowed on extension fields.",
        "E pkg.foo_qux @7: option json_name is not allowed on extension fields."}},
      {"[weak = true] without weak imports; on a repeated field both rules",
       [](FileDescriptorProto* f) {
         ValidationMessage(f, "Sub");
         DescriptorProto* m = ValidationMessage(f, "W");
         FillValidationField(m->add_field(), "s", 1, FieldDescriptorProto_TYPE_MESSAGE,
                             FieldDescriptorProto_LABEL_OPTIONAL, "Sub")
             ->mutable_options()
             ->set_weak(true);
         // The label check doesn't stop the later one, so this field gives two lines, the label
         // rule first. The singular field above gives just the second.
         FillValidationField(m->add_field(), "r", 2, FieldDescriptorProto_TYPE_MESSAGE,
                             FieldDescriptorProto_LABEL_REPEATED, "Sub")
             ->mutable_options()
             ->set_weak(true);
       },
       {"E pkg.W.s @2: [weak = true] fields need to work with weak dependencies. See "
        "src/msg/internal/descriptor_builder.h for details.",
        "E pkg.W.r @2: [weak = true] can only be specified for optional submessage fields.",
        "E pkg.W.r @2: [weak = true] fields need to work with weak dependencies. See "
        "src/msg/internal/descriptor_builder.h for details."}},
      {"[weak = true] where the pool allows unknown dependencies",
       [](FileDescriptorProto* f) {
         // The same singular weak field that the previous case refuses. The setup at the end of
         // this case is what makes the difference, and the empty lists before it stand for no
         // reports and no dependencies.
         ValidationMessage(f, "Sub");
         FillValidationField(ValidationMessage(f, "W")->add_field(), "s", 1,
                             FieldDescriptorProto_TYPE_MESSAGE, FieldDescriptorProto_LABEL_OPTIONAL,
                             "Sub")
             ->mutable_options()
             ->set_weak(true);
       },
       {},
       {},
       [](DescriptorPool* pool) { pool->AllowUnknownDependencies(); }},
      {"jstype on int32 refused, on int64 accepted",
       [](FileDescriptorProto* f) {
         // The option says how JavaScript represents a 64-bit integer, which a JavaScript number
         // can't hold exactly over its whole range. On the int32 field it has no use and is
         // refused; the accepted field is an sfixed64.
         DescriptorProto* m = ValidationMessage(f, "M");
         FillValidationField(m->add_field(), "i", 1)->mutable_options()->set_jstype(
             FieldOptions_JS_STRING);
         FillValidationField(m->add_field(), "l", 2, FieldDescriptorProto_TYPE_SFIXED64)
             ->mutable_options()
             ->set_jstype(FieldOptions_JS_NUMBER);
       },
       {"E pkg.M.i @2: jstype is only allowed on int64, uint64, sint64, fixed64 or sfixed64 "
        "fields."}},
      {"maps: a float key reported once, an enum key, an enum value not starting at 0, a "
       "hand-made entry",
       [](FileDescriptorProto* f) {
         DescriptorProto* m = ValidationMessage(f, "M");
         // Two enums that differ in their first value: Zero starts at 0 and may be a map value,
         // One starts at 1 and may not, since a map value left out on the wire has to read as 0.
         AddValidationEnum(m->add_enum_type(), "Zero", {0, 1});
         AddValidationEnum(m->add_enum_type(), "One", {1});
         AddValidationMap(m, "by_float", "ByFloatEntry", 1, FieldDescriptorProto_TYPE_FLOAT,
                          FieldDescriptorProto_TYPE_STRING);
         AddValidationMap(m, "names", "NamesEntry", 2, FieldDescriptorProto_TYPE_STRING,
                          FieldDescriptorProto_TYPE_ENUM, "Zero");
         // Breaks two rules with one entry, so it gives two lines, the key first. AddValidationMap
         // takes a type name for the value only, so the key's enum name is put in afterwards on
         // field 0.
         AddValidationMap(m, "by_enum", "ByEnumEntry", 3, FieldDescriptorProto_TYPE_ENUM,
                          FieldDescriptorProto_TYPE_ENUM, "One")
             ->mutable_field(0)
             ->set_type_name("Zero");
         // NamesEntry is a proper entry type, but it belongs to the field "names". A second field
         // using it can't have come from the map syntax, so "other" is reported while "names"
         // stays silent.
         FillValidationField(m->add_field(), "other", 4, FieldDescriptorProto_TYPE_MESSAGE,
                             FieldDescriptorProto_LABEL_REPEATED, "NamesEntry");
       },
       {"E pkg.M.by_float @2: Key in map fields cannot be float/double, bytes or message types.",
        "E pkg.M.by_enum @2: Key in map fields cannot be enum types.",
        "E pkg.M.by_enum @2: Enum value in map must define 0 as the first value.",
        "E pkg.M.other @2: map_entry should not be set explicitly. Use map<KeyType, ValueType> "
        "instead."}},
      {"map_entry on a type no map field uses, on a top-level type, on an entry with a oneof",
       [](FileDescriptorProto* f) {
         DescriptorProto* m = ValidationMessage(f, "M");
         // No field refers to Orphan, so it can't be caught while looking at M's fields. It is
         // reported on the type itself, as Top is, and comes after the report for the field
         // "items".
         m->add_nested_type()->set_name("Orphan");
         m->mutable_nested_type(0)->mutable_options()->set_map_entry(true);
         ValidationMessage(f, "Top")->mutable_options()->set_map_entry(true);
         DescriptorProto* entry = AddValidationMap(m, "items", "ItemsEntry", 1,
                                                   FieldDescriptorProto_TYPE_STRING,
                                                   FieldDescriptorProto_TYPE_STRING);
         // The entry has the right name, key and value; the oneof around the value alone makes it
         // unlike anything the map syntax gives. The report names the map field, not the entry
         // type.
         entry->add_oneof_decl()->set_name("o");
         entry->mutable_field(1)->set_oneof_index(0);
       },
       {"E pkg.M.items @2: map_entry should not be set explicitly. Use map<KeyType, ValueType> "
        "instead.",
        "E pkg.M.Orphan @0: map_entry should not be set explicitly. Use map<KeyType, ValueType> "
        "instead.",
        "E pkg.Top @0: map_entry should not be set explicitly. Use map<KeyType, ValueType> "
        "instead."}},
      {"[deprecated_raw_message=true] needs bytes with ctype CORD",
       [](FileDescriptorProto* f) {
         DescriptorProto* m = ValidationMessage(f, "M");
         // Kept in a variable because both options have to go on the same field: the first needs
         // the second. The field "s" below has the right type but no ctype, and is refused.
         FieldOptions* cord =
             FillValidationField(m->add_field(), "c", 1, FieldDescriptorProto_TYPE_BYTES)
                 ->mutable_options();
         cord->set_deprecated_raw_message(true);
         cord->set_ctype(FieldOptions_CORD);
         FillValidationField(m->add_field(), "s", 2, FieldDescriptorProto_TYPE_BYTES)
             ->mutable_options()
             ->set_deprecated_raw_message(true);
       },
       {"E pkg.M.s @2: [deprecated_raw_message=true] can only be specified for bytes fields "
        "with [ctype=CORD]."}},
      {"[enforce_utf8=false] where the pool checks it, outside the allowlist",
       [](FileDescriptorProto* f) {
         // The file is v.proto, which isn't on the UTF-8 allowlist, so turning enforcement off is
         // an error. A separate test builds the same field in a listed file, where it is a warning
         // and the build succeeds.
         FillValidationField(ValidationMessage(f, "M")->add_field(), "s", 1,
                             FieldDescriptorProto_TYPE_STRING)
             ->mutable_options()
             ->set_enforce_utf8(false);
       },
       {"E pkg.M.s @2: [enforce_utf8=false] is not allowed and the option is subject to removal. "
        "Please remove it if the string field only stores utf8 data, or change the field type "
        "to bytes if the field may contain non-utf8 data. See: "
        "src/msg/internal/descriptor_builder.h"},
       {},
       [](DescriptorPool* pool) { pool->DisallowEnforceUtf8(); }},
      {"a service in a lite file with generic services",
       [](FileDescriptorProto* f) {
         // One of the two generic-services options is enough to refuse the service: only the Java
         // one is set here, although the message names both.
         f->mutable_options()->set_optimize_for(FileOptions_LITE_RUNTIME);
         f->mutable_options()->set_java_generic_services(true);
         f->add_service()->set_name("S");
       },
       {"E pkg.S @0: Files with optimize_for = LITE_RUNTIME cannot define services unless you "
        "set both options cc_generic_services and java_generic_services to false."}},
      {"a non-lite file importing two lite files reports only the first",
       [](FileDescriptorProto* f) {
         // Both imports break the rule, yet the check ends at the first in import order. The
         // report's element is the imported file, not the file being built.
         f->add_dependency("lite1.proto");
         f->add_dependency("lite2.proto");
       },
       {"E lite1.proto @9: Files that do not use optimize_for = LITE_RUNTIME cannot import files "
        "which do use this option.  This file is not lite, but it imports \"lite1.proto\" which "
        "is."},
       {LiteValidationFile("lite1.proto"), LiteValidationFile("lite2.proto")}},
      {"a lite file extending a non-lite message",
       [](FileDescriptorProto* f) {
         f->mutable_options()->set_optimize_for(FileOptions_LITE_RUNTIME);
         f->add_dependency("full.proto");
         // Importing a non-lite file from a lite one is fine, so the import alone gives no report;
         // extending a message in it does. Number 10 is the first in Big's range 10 to 19, which
         // keeps the range rule out of the result.
         AddValidationExtension(f, ".full.Big", "ext", 10);
       },
       {"E pkg.ext @3: Extensions to non-lite types can only be declared in non-lite files.  Note "
        "that you cannot extend a non-lite type to contain a lite type, but the reverse is "
        "allowed."},
       {[] {
         // A lambda called on the spot, so that the dependency can be put together in several
         // statements inside the initializer list.
         FileDescriptorProto full = ValidationFile("full.proto", "full");
         AddValidationRange(ValidationMessage(&full, "Big"), 10, 20);
         return full;
       }()}},
      {"an enum without allow_alias reusing a number",
       [](FileDescriptorProto* f) { AddValidationEnum(f->add_enum_type(), "Twice", {0, 0}); },
       {"E pkg.Twice @1: \"pkg.Twice_V1\" uses the same enum value as \"pkg.Twice_V0\". If this "
        "is intended, set 'option allow_alias = true;' to the enum definition. The next "
        "available enum value is 1."}},
      {"a field named like a metadata extension, reported again after each later range",
       [](FileDescriptorProto* f) {
         DescriptorProto* m = ValidationMessage(f, "M");
         FillValidationField(m->add_field(), "foo", 1);
         // This one range declares the name, and the two ranges after it carry no metadata. The
         // names gathered so far are compared with the fields after each range, so three ranges
         // give the same line three times.
         AddValidationRange(m, 10, 11)->mutable_options()->mutable_metadata()->set_name("foo");
         AddValidationRange(m, 20, 21);
         AddValidationRange(m, 30, 31);
       },
       {"E pkg.M.foo @0: Field name \"foo\" is declared as both a field and an extension.",
        "E pkg.M.foo @0: Field name \"foo\" is declared as both a field and an extension.",
        "E pkg.M.foo @0: Field name \"foo\" is declared as both a field and an extension."}},
  };
  RunValidationCases(cases);
}

TEST_CASE("Validation: proto3 rules") {
  // Wraps a fill function so that the syntax is set before the case adds its own parts. The inner
  // lambda captures the function by value, because it outlives this call inside the table.
  const auto proto3 = [](std::function<void(FileDescriptorProto*)> fill) {
    return [fill](FileDescriptorProto* f) {
      f->set_syntax("proto3");
      fill(f);
    };
  };
  // A second message called FieldOptions in a package of its own. Extending it is allowed in
  // proto3 just like extending the one in package msg. Its range runs from 1000 to 536870911, so
  // the extension number 50001 fits.
  FileDescriptorProto vornel_options = ValidationFile("vornel_options.proto", "vornel.msg");
  AddValidationRange(ValidationMessage(&vornel_options, "FieldOptions"), 1000, 536870912);
  // No syntax is set, which means proto2. Its only value is 0, so it would pass the first-value
  // rule, and the syntax of its file is the one thing a proto3 field can object to.
  FileDescriptorProto proto2_enum = ValidationFile("proto2_enum.proto", "old");
  AddValidationEnum(proto2_enum.add_enum_type(), "Legacy", {0});
  const std::vector<ValidationCase> cases = {
      {"extensions of msg.FieldOptions and vornel.msg.FieldOptions accepted, others refused",
       proto3([](FileDescriptorProto* f) {
         f->add_dependency("net/msg/proto/descriptor.proto");
         f->add_dependency("vornel_options.proto");
         AddValidationRange(ValidationMessage(f, "Mine"), 1000, 2000);
         AddValidationExtension(f, ".msg.FieldOptions", "a", 50000);
         AddValidationExtension(f, ".vornel.msg.FieldOptions", "b", 50001);
         // The number lies in Mine's range, so the extension itself is well formed; it is refused
         // because Mine isn't an options message. The range on Mine is a second error, reported
         // after the file's extensions.
         AddValidationExtension(f, "Mine", "c", 1000);
       }),
       {"E pkg.c @3: Extensions in proto3 are only allowed for defining options.",
        "E pkg.Mine @1: Extension ranges are not allowed in proto3."},
       {vornel_options}},
      {"an enum starting at 1, top-level and nested",
       proto3([](FileDescriptorProto* f) {
         // Top does contain 0, but in second place, so this checks the position and not mere
         // presence. The reports come in the other order from these lines: enums inside messages
         // are visited before those of the file.
         AddValidationEnum(f->add_enum_type(), "Top", {1, 0});
         AddValidationEnum(ValidationMessage(f, "M")->add_enum_type(), "Inner", {2});
       }),
       {"E pkg.M.Inner @1: The first enum value must be zero in proto3.",
        "E pkg.Top @1: The first enum value must be zero in proto3."}},
      {"required, defaults, groups, proto2 enums, message sets and weak imports",
       proto3([](FileDescriptorProto* f) {
         f->add_dependency("proto2_enum.proto");
         // The argument is an index into the dependency list, so 0 marks proto2_enum.proto as a
         // weak import. It leads to two reports on the element "weak", one for the syntax and one
         // for the import that weak fields need.
         f->add_weak_dependency(0);
         DescriptorProto* m = ValidationMessage(f, "M");
         // With this option each of the four fields below also breaks the message set rule. Those
         // four lines come first and together, before any proto3 rule is applied, so adding a
         // field to M means adding a line in two places.
         m->mutable_options()->set_message_set_wire_format(true);
         m->add_nested_type()->set_name("G");
         FillValidationField(m->add_field(), "r", 1, FieldDescriptorProto_TYPE_INT32,
                             FieldDescriptorProto_LABEL_REQUIRED);
         // The default is stored as text, whatever the field's type, and it is its presence that
         // proto3 forbids.
         FillValidationField(m->add_field(), "d", 2)->set_default_value("3");
         FillValidationField(m->add_field(), "g", 3, FieldDescriptorProto_TYPE_GROUP,
                             FieldDescriptorProto_LABEL_OPTIONAL, "G");
         // The enum is in another package, so the leading dot names it from the root. It is found
         // and linked; the complaint is about the syntax of the file that defines it.
         FillValidationField(m->add_field(), "e", 4, FieldDescriptorProto_TYPE_ENUM,
                             FieldDescriptorProto_LABEL_OPTIONAL, ".old.Legacy");
       }),
       {"E pkg.M.r @0: MessageSets cannot have fields, only extensions.",
        "E pkg.M.d @0: MessageSets cannot have fields, only extensions.",
        "E pkg.M.g @0: MessageSets cannot have fields, only extensions.",
        "E pkg.M.e @0: MessageSets cannot have fields, only extensions.",
        "E weak @9: weak imports are not supported in proto3.",
        "E pkg.M.r @2: Required fields are not allowed in proto3.",
        "E pkg.M.d @4: Explicit default values are not allowed in proto3.",
        "E pkg.M.g @2: Groups are not supported in proto3 syntax.",
        "E pkg.M.e @2: Enum type \"old.Legacy\" is not a proto3 enum, but is used in \"pkg.M\" "
        "which is a proto3 message type.",
        "E pkg.M @0: MessageSet is not supported in proto3.",
        "E weak @9: To use weak fields in proto2 C++ API, an explicit dependency to "
        "net/msg/proto/empty.proto must be added."},
       {proto2_enum}},
  };
  RunValidationCases(cases);
}

TEST_CASE("Validation: a failed build gets only the map-conflict pass, also in a lazy pool") {
  // A field named like a map's entry type fails the build; the packed strings would be a
  // validation error.
  for (const bool lazy : {false, true}) {
    // Four combinations. An eager pool without a clash reports the packed string; a lazy one
    // reports nothing and returns a file; a clash gives three lines in an eager pool and two in a
    // lazy one.
    for (const bool clash : {false, true}) {
      CAPTURE(lazy);
      CAPTURE(clash);
      DescriptorPool pool;
      // Has to be set before the build, which decides while linking whether types are looked up at
      // once or later.
      if (lazy) pool.InternalSetLazilyBuildDependencies();
      FileDescriptorProto proto = ValidationFile("m.proto");
      DescriptorProto* m = ValidationMessage(&proto, "M");
      AddValidationMap(m, "names", "NamesEntry", 1, FieldDescriptorProto_TYPE_STRING,
                       FieldDescriptorProto_TYPE_STRING);
      FillValidationField(m->add_field(), "p", 2, FieldDescriptorProto_TYPE_STRING,
                          FieldDescriptorProto_LABEL_REPEATED)
          ->mutable_options()
          ->set_packed(true);
      // A plain int32 field that claims the full name pkg.M.NamesEntry, which the map's entry type
      // needs too.
      if (clash) FillValidationField(m->add_field(), "NamesEntry", 3);
      LocatedReports reports;
      const FileDescriptor* file = BuildLocated(&pool, proto, &reports);
      std::vector<std::string> expected;
      if (clash) {
        // The entry type lost its name, so an eager pool cannot link the map field; a lazy
        // one defers it.
        expected = {"E pkg.M.NamesEntry @0: \"NamesEntry\" is already defined in \"pkg.M\"."};
        if (!lazy) expected.push_back("E pkg.M.names @2: \"NamesEntry\" is not defined.");
        // Expected in both kinds of pool: this pass works on the names in the proto and doesn't
        // need the types to be linked. No packed error appears beside it, because the validation
        // pass is skipped after an error.
        expected.push_back(
            "E pkg.M @0: Expanded map entry type NamesEntry conflicts with an existing field.");
      } else if (!lazy) {
        // The build got through to validation, so the packed string is now reported. A lazy pool
        // leaves the expected list empty here.
        expected = {
            "E pkg.M.p @2: [packed = true] can only be specified for repeated primitive fields."};
      }
      EXPECT_EQ(JoinedReports(reports.lines), JoinedReports(expected));
      // For the lazy pool without a clash this asks for a file, even though its packed string
      // would fail an eager build.
      EXPECT_EQ(file == nullptr, !expected.empty());
    }
  }
}

// Here the name is taken by an enum and by a oneof instead of a field, and both clashes are
// expected from a single build, so the conflict pass must not end at the first one.
TEST_CASE("Validation: map-entry clashes with nested messages, enums and oneofs") {
  DescriptorPool pool;
  FileDescriptorProto proto = ValidationFile("m.proto");
  DescriptorProto* m = ValidationMessage(&proto, "M");
  AddValidationMap(m, "names", "NamesEntry", 1, FieldDescriptorProto_TYPE_STRING,
                   FieldDescriptorProto_TYPE_STRING);
  AddValidationMap(m, "ids", "IdsEntry", 2, FieldDescriptorProto_TYPE_INT32,
                   FieldDescriptorProto_TYPE_INT32);
  m->add_oneof_decl()->set_name("IdsEntry");
  // A oneof has to have at least one field, so this one keeps an unrelated error out of the
  // expected lines.
  FillValidationField(m->add_field(), "in_oneof", 3)->set_oneof_index(0);
  // The enum holds the name NamesEntry, so the field "names" does find something, just not a
  // message. A oneof isn't a type, so the field "ids" finds nothing, and the two link errors
  // differ: "is not a message type" against "is not defined".
  AddValidationEnum(m->add_enum_type(), "NamesEntry", {0});
  LocatedReports reports;
  EXPECT(BuildLocated(&pool, proto, &reports) == nullptr);
  const std::vector<std::string> expected = {
      "E pkg.M.NamesEntry @0: \"NamesEntry\" is already defined in \"pkg.M\".",
      "E pkg.M.IdsEntry @0: \"IdsEntry\" is already defined in \"pkg.M\".",
      "E pkg.M.names @2: \"NamesEntry\" is not a message type.",
      "E pkg.M.ids @2: \"IdsEntry\" is not defined.",
      "E pkg.M @0: Expanded map entry type NamesEntry conflicts with an existing enum type.",
      "E pkg.M @0: Expanded map entry type IdsEntry conflicts with an existing oneof type."};
  EXPECT_EQ(JoinedReports(reports.lines), JoinedReports(expected));
}

// Extensions of the descriptor schema's options messages, against the built-in declarations.
void ExtendDescriptorOptions(FileDescriptorProto* f, const std::string& extendee,
                             const std::string& name, int number,
                             FieldDescriptorProto_Type type = FieldDescriptorProto_TYPE_STRING,
                             FieldDescriptorProto_Label label =
                                 FieldDescriptorProto_LABEL_OPTIONAL) {
  // Cases call this several times on one file, and the import may be added only once. The test is
  // for an empty list, so a case that imports another file first would have to import the
  // descriptor schema itself.
  if (f->dependency_size() == 0) f->add_dependency("net/msg/proto/descriptor.proto");
  AddValidationExtension(f, extendee, name, number, type, label);
}

// Here the declarations aren't in the file under test but built in, so each case is just an
// extension of an options message. Two thresholds matter: from 525000000 an undeclared number
// needs an allowlist entry, and from 530000000 the allowlist is no longer offered as a way out.
TEST_CASE("Extension declarations: the options messages of the descriptor schema") {
  const std::string kAt525 =
      ", but declarations are required for all extension numbers at 525 million and above. See "
      "src/msg/internal/extension_declaration.h and "
      "src/msg/extension_declaration_crumple_zone_allowlist.cc.";
  const std::vector<ValidationCase> cases = {
      {"529999999 on msg.FileOptions is allowlisted: only a warning",
       [](FileDescriptorProto* f) {
         // With the number on the allowlist this is a warning, so the build has to succeed. The
         // case after this one takes the number just below, 529999998, and gets an error.
         ExtendDescriptorOptions(f, ".msg.FileOptions", "crumple", 529999999);
       },
       {"W pkg.crumple @3: Descriptor Extension field pkg.crumple with number 529999999 of "
        "extendee msg.FileOptions is allowlisted in "
        "src/msg/extension_declaration_crumple_zone_allowlist.cc. Please turn it into an "
        "extension declaration (see src/msg/internal/extension_declaration.h) and remove it "
        "from the allowlist."}},
      {"529999998 and 530000000 on msg.FileOptions; 524999999 needs no declaration",
       [](FileDescriptorProto* f) {
         // The three numbers sit at the edges of the bands: 524999999 is one below the first
         // threshold and silent, 529999998 is in the middle band and gets the text that names the
         // allowlist, and 530000000 is the first to get the stricter text.
         ExtendDescriptorOptions(f, ".msg.FileOptions", "below", 524999999);
         ExtendDescriptorOptions(f, ".msg.FileOptions", "undeclared", 529999998);
         ExtendDescriptorOptions(f, ".msg.FileOptions", "strict", 530000000);
       },
       {"E pkg.undeclared @3: Descriptor extension field pkg.undeclared with number 529999998 "
        "does not have a declaration in the extendee message msg.FileOptions" + kAt525,
        "E pkg.strict @3: Descriptor extension field pkg.strict with number 530000000 does not "
        "have a declaration in the extendee message msg.FileOptions, but declarations are "
        "required for all extension numbers at 530 million and above. See "
        "src/msg/internal/extension_declaration.h"}},
      {"declared extensions that match",
       [](FileDescriptorProto* f) {
         // A declaration fixes the full name of its extension, package included, so the default
         // package has to be replaced: field_unit must come out as vornel.msg.field_unit to match.
         f->set_package("vornel.msg");
         ExtendDescriptorOptions(f, ".msg.FieldOptions", "field_unit", 525000001);
         ExtendDescriptorOptions(f, ".msg.MessageOptions", "message_tags", 525000001,
                                 FieldDescriptorProto_TYPE_STRING,
                                 FieldDescriptorProto_LABEL_REPEATED);
       },
       {}},
      {"declared extensions with the wrong type, repetition and name",
       [](FileDescriptorProto* f) {
         // Type, repetition and name are checked one after another without stopping, so one
         // extension gives three lines in that order. The package is left as pkg, which makes the
         // name differ in both parts.
         ExtendDescriptorOptions(f, ".msg.FieldOptions", "unit", 525000001,
                                 FieldDescriptorProto_TYPE_INT32,
                                 FieldDescriptorProto_LABEL_REPEATED);
       },
       {"E pkg.unit @3: \"msg.FieldOptions\" extension field 525000001 is expected to be type "
        "\"string\", not \"int32\".",
        "E pkg.unit @3: \"msg.FieldOptions\" extension field 525000001 is expected be "
        "non-repeated.",
        "E pkg.unit @3: \"msg.FieldOptions\" extension field 525000001 is expected to have field "
        "name \".vornel.msg.field_unit\", not \".pkg.unit\"."}},
      {"a repeated declaration used by an optional extension",
       [](FileDescriptorProto* f) {
         // Name and type are as declared and the label is left at optional, so the repetition is
         // the one thing to complain about.
         f->set_package("vornel.msg");
         ExtendDescriptorOptions(f, ".msg.MessageOptions", "message_tags", 525000001);
       },
       {"E vornel.msg.message_tags @3: \"msg.MessageOptions\" extension field 525000001 is "
        "expected be repeated."}},
      {"a reserved declaration",
       [](FileDescriptorProto* f) {
         // A reserved number ends the check with a single line: the extension's name and type
         // aren't compared, as a reserved declaration has neither.
         ExtendDescriptorOptions(f, ".msg.ExtensionRangeOptions", "r", 525000001);
       },
       {"E pkg.r @3: Cannot use number 525000001 for extension field pkg.r, as it is reserved "
        "in the extension declarations for descriptor message msg.ExtensionRangeOptions."}},
  };
  RunValidationCases(cases);
}

// An empty name or type is left unset, so a case can test a declaration without them. Declarations
// are added to the range one by one and keep that order, which is the order of the reports.
ExtensionRangeOptions_Declaration* AddValidationDeclaration(DescriptorProto_ExtensionRange* range,
                                                           int number,
                                                           const std::string& full_name,
                                                           const std::string& type) {
  ExtensionRangeOptions_Declaration* declaration = range->mutable_options()->add_declaration();
  declaration->set_number(number);
  if (!full_name.empty()) declaration->set_full_name(full_name);
  if (!type.empty()) declaration->set_type(type);
  return declaration;
}

// The test schema whose message the allowlists name, compiled from its source.
FileDescriptorProto DeclarationExemptSchema() {
  // The schema is compiled from the source tree, so the tests use the message as it stands there.
  // The path is relative to the import directory, and the same path is what the case importing
  // this file has to write as its dependency.
  compiler::Compiler schema_compiler;
  schema_compiler.AddImportDirectory(VORNEL_SOURCE_DIR "/src");
  std::string bytes;
  FileDescriptorProto proto;
  const bool compiled = schema_compiler.Compile("msg/testing/declarations.schema", &bytes);
  // Has to come before the REQUIRE, so that a failed compile shows how many errors there were.
  CAPTURE(schema_compiler.errors().size());
  REQUIRE(compiled);
  REQUIRE(proto.ParseFromString(bytes));
  return proto;
}

// These cases carry their declarations in the file itself, in either of two forms: a list of
// declarations, each with a number, or one metadata entry for a range of a single number. Some
// fail on the declaration alone, others once an extension is compared with it.
TEST_CASE("Extension declarations: ranges of ordinary messages") {
  const std::string kAt525 =
      ", but declarations are required for all extension numbers at 525 million and above. See "
      "src/msg/internal/extension_declaration.h and "
      "src/msg/extension_declaration_crumple_zone_allowlist.cc.";
  const std::vector<ValidationCase> cases = {
      {"declared int32 matches; pkg.Msg compares as .pkg.Msg",
       [](FileDescriptorProto* f) {
         ValidationMessage(f, "Msg");
         DescriptorProto* host = ValidationMessage(f, "Host");
         AddValidationDeclaration(AddValidationRange(host, 5, 6), 5, ".pkg.i", "int32");
         ExtensionRangeOptions_Metadata* metadata =
             AddValidationRange(host, 6, 7)->mutable_options()->mutable_metadata();
         metadata->set_name("m");
         metadata->set_full_name(".pkg.m");
         // The leading dot is left out on purpose. In metadata "pkg.Msg" counts as ".pkg.Msg" and
         // matches the extension's type; in a declaration list the same text is an error, as a
         // later case shows.
         metadata->set_type("pkg.Msg");
         AddValidationExtension(f, "Host", "i", 5);
         AddValidationExtension(f, "Host", "m", 6, FieldDescriptorProto_TYPE_MESSAGE,
                                FieldDescriptorProto_LABEL_OPTIONAL, "Msg");
       },
       {}},
      {"an extension of another type, repetition and name than declared",
       [](FileDescriptorProto* f) {
         ValidationMessage(f, "Msg");
         DescriptorProto* host = ValidationMessage(f, "Host");
         // Compared with metadata, the order is type, name, repetition, and the last line says
         // "expected to be". The built-in declarations put repetition before name and use slightly
         // different words, so expected lines can't be copied from one to the other.
         ExtensionRangeOptions_Metadata* metadata =
             AddValidationRange(host, 5, 6)->mutable_options()->mutable_metadata();
         metadata->set_full_name(".pkg.i");
         metadata->set_type("pkg.Msg");
         metadata->set_is_repeated(true);
         AddValidationExtension(f, "Host", "j", 5);
       },
       {"E pkg.j @3: \"pkg.Host\" extension field 5 is expected to be type \".pkg.Msg\", not "
        "\"int32\".",
        "E pkg.j @3: \"pkg.Host\" extension field 5 is expected to have field name \".pkg.i\", "
        "not \".pkg.j\".",
        "E pkg.j @3: \"pkg.Host\" extension field 5 is expected to be repeated."}},
      {"after an earlier error the declared type is not compared",
       [](FileDescriptorProto* f) {
         DescriptorProto* host = ValidationMessage(f, "Host");
         AddValidationDeclaration(AddValidationRange(host, 5, 6), 5, ".pkg.j", "pkg.Msg");
         // The extension is int32 while the declaration says pkg.Msg, so a comparison would add a
         // second line. The error on Host comes first and suppresses it.
         AddValidationExtension(f, "Host", "j", 5);
       },
       {"E pkg.Host @0: \"pkg.Msg\" must have a leading dot to indicate the fully-qualified "
        "scope."}},
      {"metadata on a range 5 to 10",
       [](FileDescriptorProto* f) {
         // The end 11 makes a range of six numbers. Metadata describes one extension, so it needs
         // a range of one number.
         AddValidationRange(ValidationMessage(f, "Host"), 5, 11)
             ->mutable_options()
             ->mutable_metadata()
             ->set_name("wide");
       },
       {"E pkg.Host @11: \"pkg.Host\" declares a metadata on an extension range that is not of "
        "size 1."}},
      {"metadata whose name and full name disagree, and a reserved name",
       [](FileDescriptorProto* f) {
         DescriptorProto* host = ValidationMessage(f, "Host");
         host->add_reserved_name("gone");
         ExtensionRangeOptions_Metadata* metadata =
             AddValidationRange(host, 5, 6)->mutable_options()->mutable_metadata();
         // Only the last part of the full name has to agree with the name: "a" against the "b" of
         // ".pkg.b". The "#5" in the report is the start of the range, since metadata has no
         // number of its own.
         metadata->set_name("a");
         metadata->set_full_name(".pkg.b");
         // A metadata name is held to the message's reserved names like a field's name would be.
         // The report's element is the bare name, without the package or message.
         AddValidationRange(host, 7, 8)->mutable_options()->mutable_metadata()->set_name("gone");
       },
       {"E pkg.Host @3: Extension declaration #5 declares \"name: a\" which does not match the "
        "declared full name \".pkg.b\"",
        "E gone @0: Extension field name \"gone\" is reserved."}},
      {"a reserved declaration without name and type is accepted; one with only a type is not",
       [](FileDescriptorProto* f) {
         DescriptorProto_ExtensionRange* range =
             AddValidationRange(ValidationMessage(f, "Host"), 5, 10);
         // Reserving a number needs neither a name nor a type, so both are left unset. Giving just
         // one of them, as the next line does with the type, is refused even though the
         // declaration is reserved.
         AddValidationDeclaration(range, 5, "", "")->set_reserved(true);
         AddValidationDeclaration(range, 6, "", "int32")->set_reserved(true);
       },
       {"E pkg.Host @3: Extension declaration #6 should have both \"full_name\" and \"type\" "
        "set."}},
      {"declarations outside their range, repeated, and sharing a full name",
       [](FileDescriptorProto* f) {
         DescriptorProto_ExtensionRange* range =
             AddValidationRange(ValidationMessage(f, "Host"), 5, 10);
         // The range holds 5 to 9, so 12 is outside. It is still remembered with its name: the
         // next line is reported as outside and as a repeated number, and the declaration of 7,
         // itself in range, is refused for reusing ".pkg.far".
         AddValidationDeclaration(range, 12, ".pkg.far", "int32");
         AddValidationDeclaration(range, 12, ".pkg.again", "int32");
         AddValidationDeclaration(range, 7, ".pkg.far", "int32");
         // The number 8 is in range and the name is new, so this adds no line, whether or not the
         // check goes on after the repeated name.
         AddValidationDeclaration(range, 8, ".pkg.never_checked", "int32");
       },
       {"E pkg.Host @1: Extension declaration number 12 is not in the extension range.",
        "E pkg.Host @1: Extension declaration number 12 is not in the extension range.",
        "E pkg.Host @1: Extension declaration number 12 is declared multiple times.",
        "E .pkg.far @0: Extension field name \".pkg.far\" is declared multiple times."}},
      {"a DECLARATION range without declarations refuses every extension",
       [](FileDescriptorProto* f) {
         // The verification state alone demands declarations, so with an empty list no extension
         // can be right and each one gets its own line.
         AddValidationRange(ValidationMessage(f, "Host"), 1, 100)
             ->mutable_options()
             ->set_verification(ExtensionRangeOptions_DECLARATION);
         AddValidationExtension(f, "Host", "a", 1);
         AddValidationExtension(f, "Host", "b", 2);
       },
       {"E pkg.a @3: Missing extension declaration for field pkg.a with number 1 in extendee "
        "message pkg.Host. An extension range must declare for all extension fields if its "
        "verification state is DECLARATION or there's any declaration in the range already. "
        "Otherwise, consider splitting up the range.",
        "E pkg.b @3: Missing extension declaration for field pkg.b with number 2 in extendee "
        "message pkg.Host. An extension range must declare for all extension fields if its "
        "verification state is DECLARATION or there's any declaration in the range already. "
        "Otherwise, consider splitting up the range."}},
      {"\".a..b\" has invalid identifiers, \"a.b\" misses its dot",
       [](FileDescriptorProto* f) {
         DescriptorProto_ExtensionRange* range =
             AddValidationRange(ValidationMessage(f, "Host"), 1, 10);
         // Two of the names have an empty part, ".a..b" in the middle and ".a." at the end, and
         // "a.b" has good parts but no leading dot. A bad name doesn't stop the check, so all
         // three are reported in order.
         AddValidationDeclaration(range, 1, ".a..b", "int32");
         AddValidationDeclaration(range, 2, "a.b", "int32");
         AddValidationDeclaration(range, 3, ".a.", "int32");
       },
       {"E pkg.Host @0: \".a..b\" contains invalid identifiers.",
        "E pkg.Host @0: \"a.b\" must have a leading dot to indicate the fully-qualified scope.",
        "E pkg.Host @0: \".a.\" contains invalid identifiers."}},
      {"metadata beside declarations, and declarations in an UNVERIFIED range",
       [](FileDescriptorProto* f) {
         DescriptorProto* both = ValidationMessage(f, "Both");
         DescriptorProto_ExtensionRange* range = AddValidationRange(both, 5, 6);
         AddValidationDeclaration(range, 5, ".pkg.x", "int32");
         // The metadata and the declaration agree about the extension here; it is having both on
         // one range that is refused.
         range->mutable_options()->mutable_metadata()->set_name("x");
         DescriptorProto* unverified = ValidationMessage(f, "Unverified");
         range = AddValidationRange(unverified, 5, 6);
         AddValidationDeclaration(range, 5, ".pkg.y", "int32");
         // Declaring an extension in a range and marking that range as unverified contradict each
         // other, even though the declaration by itself is well formed.
         range->mutable_options()->set_verification(ExtensionRangeOptions_UNVERIFIED);
       },
       {"E pkg.Both @3: pkg.Both cannot declare both `metadata` and `declaration` as extension "
        "declaration for extension #5.",
        "E pkg.Unverified @3: Cannot mark the extension range as UNVERIFIED when it has "
        "extension(s) declared."}},
      {"undeclared numbers from 525000000 up on an ordinary message",
       [](FileDescriptorProto* f) {
         // The range reaches the largest allowed number, so no extension below is refused for
         // lying outside it. Only the thresholds decide: 524999999 is silent, 525000005 gets the
         // middle text, and 530000000 the strict one, which for ordinary messages writes the
         // number in digits and not as "530 million".
         AddValidationRange(ValidationMessage(f, "Host"), 1000, 536870912);
         AddValidationExtension(f, "Host", "below", 524999999);
         AddValidationExtension(f, "Host", "mid", 525000005);
         AddValidationExtension(f, "Host", "strict", 530000000);
       },
       {"E pkg.mid @3: Extension field pkg.mid with number 525000005 does not have a declaration "
        "in the extendee message pkg.Host" + kAt525,
        "E pkg.strict @3: Extension field pkg.strict with number 530000000 does not have a "
        "declaration in the extendee message pkg.Host, but declarations are required for all "
        "extension numbers at 530000000 and above. See "
        "src/msg/internal/extension_declaration.h"}},
      {"the same numbers on a message of the undeclared-range allowlist",
       [](FileDescriptorProto* f) {
         // The exemption goes by the name of the extended message, so the same two numbers that
         // fail on pkg.Host pass here without even a warning.
         f->add_dependency("msg/testing/declarations.schema");
         AddValidationExtension(f, ".vtest.DeclarationExempt", "mid", 525000005);
         AddValidationExtension(f, ".vtest.DeclarationExempt", "strict", 530000000);
       },
       {},
       {DeclarationExemptSchema()}},
      {"the same numbers where the pool does not enforce declarations",
       [](FileDescriptorProto* f) {
         AddValidationRange(ValidationMessage(f, "Host"), 1000, 536870912);
         AddValidationExtension(f, "Host", "mid", 525000005);
         AddValidationExtension(f, "Host", "strict", 530000000);
         // Also tries an options message, with a number that is an error when enforcement is on,
         // so the switch is seen to cover the built-in declarations too.
         ExtendDescriptorOptions(f, ".msg.FileOptions", "undeclared", 529999998);
       },
       {},
       {},
       [](DescriptorPool* pool) { pool->EnforceExtensionDeclarations(false); }},
  };
  RunValidationCases(cases);
}

TEST_CASE("Extension declarations: the built-in ones must fit the descriptor schema's ranges") {
  // Only the descriptor schema's own file is held to the built-in declarations.
  for (const char* name : {"net/msg/proto/descriptor.proto", "elsewhere.proto"}) {
    CAPTURE(name);
    // No database stands behind this pool, so the made-up file can take the name of the real
    // descriptor schema without meeting it.
    DescriptorPool pool;
    // With package msg, the message below becomes msg.FileOptions, a name the built-in
    // declarations know. The file name is then the only difference between the two rounds.
    FileDescriptorProto proto = ValidationFile(name, "msg");
    // The numbers 1000 to 1999 leave out 525000000, which the built-in declarations use.
    // Undeclared has the same range but no built-in declarations, so it gives no report.
    AddValidationRange(ValidationMessage(&proto, "FileOptions"), 1000, 2000);
    AddValidationRange(ValidationMessage(&proto, "Undeclared"), 1000, 2000);
    ValidationMessage(&proto, "OneofOptions");  // no ranges: nothing to hold
    LocatedReports reports;
    // The result isn't looked at, since one round fails and the other succeeds; the reports tell
    // them apart.
    BuildLocated(&pool, proto, &reports);
    EXPECT_EQ(JoinedReports(reports.lines),
              std::string(name) == "elsewhere.proto"
                  ? ""
                  : "E msg.FileOptions @1: Extension declaration number 525000000 is not in the "
                    "extension range(s).\n");
  }
}

TEST_CASE("Extension declarations: the built-in tables and their map") {
  const internal::ExtensionDeclarationMap& map = internal::GetExtensionDeclarationMap();
  const std::vector<std::string> extendees = {
      "msg.EnumOptions",    "msg.EnumValueOptions", "msg.ExtensionRangeOptions",
      "msg.FieldOptions",   "msg.FileOptions",      "msg.MessageOptions",
      "msg.MethodOptions",  "msg.OneofOptions",     "msg.ServiceOptions",
      "msg.StreamOptions"};
  // Together with the lookup of each name below, the equal size proves that the map has no other
  // extendees.
  EXPECT_EQ(map.size(), extendees.size());
  size_t rows = 0;
  std::vector<std::string> reserved_in;
  std::vector<std::string> repeated_in;
  for (const std::string& extendee : extendees) {
    CAPTURE(extendee);
    const auto found = map.find(extendee);
    REQUIRE(found != map.end());
    EXPECT(found->second.contains(internal::kFirstDeclaredExtensionNumber));
    // The map points from a number to its row, and the number is stored in the row too, so the
    // first check guards against a row filed under the wrong key.
    for (const auto& [number, declaration] : found->second) {
      ++rows;
      EXPECT_EQ(number, declaration->number);
      EXPECT(number >= 525000000);
      EXPECT(number <= 535800914);
      // A reserved row must have neither name nor type, and the checks below would fail on it, so
      // it is counted and skipped.
      if (declaration->reserved) {
        reserved_in.push_back(extendee);
        EXPECT(declaration->full_name.empty());
        EXPECT(declaration->type.empty());
        continue;
      }
      if (declaration->is_repeated) repeated_in.push_back(extendee);
      REQUIRE(!declaration->full_name.empty());
      EXPECT_EQ(declaration->full_name[0], '.');
      // A type is either a scalar name such as "string" or a full message name such as ".pkg.Msg";
      // "pkg.Msg" would fail. The emptiness test has to come before the look at the first
      // character.
      const bool scalar_or_dotted = internal::IsNonMessageType(declaration->type) ||
                                    (!declaration->type.empty() && declaration->type[0] == '.');
      EXPECT(scalar_or_dotted);
    }
  }
  // Fixes the total over all extendees, so a change to the built-in tables has to be matched here.
  EXPECT_EQ(rows, 27u);
  // The extendee is added once per reserved row, so this checks the count as well as the place:
  // exactly one reserved row, and in this message. The next line does the same for repeated ones.
  EXPECT_EQ(reserved_in, std::vector<std::string>{"msg.ExtensionRangeOptions"});
  EXPECT_EQ(repeated_in, std::vector<std::string>{"msg.MessageOptions"});
  // Every pool reads the same map.
  DescriptorPool pool;
  // Compares addresses, not contents: the second call must hand back the very same object, even
  // after a pool was made.
  EXPECT(&internal::GetExtensionDeclarationMap() == &map);
}

// "group" and "message" are type names of the schema language but refer to messages, so they must
// be refused, while "enum" counts as a scalar. Case matters, and a leading dot makes it a message
// name.
TEST_CASE("IsNonMessageType knows the scalar type names only") {
  for (const char* name : {"double", "float", "int64", "uint64", "int32", "fixed32", "fixed64",
                           "bool", "string", "bytes", "uint32", "enum", "sfixed32", "sfixed64",
                           "sint32", "sint64"}) {
    CAPTURE(name);
    EXPECT(internal::IsNonMessageType(name));
  }
  for (const char* name : {"group", "message", "", "Int32", ".int32", "int"}) {
    CAPTURE(name);
    EXPECT(!internal::IsNonMessageType(name));
  }
}

// In the wrong order on purpose. Allowlists end with a null pointer, and the array is at namespace
// scope because a pointer used as a template argument has to refer to static storage.
constexpr const char* kUnsortedAllowlistForTest[] = {"b.schema", "a.schema", nullptr};

TEST_CASE("Allowlists: lookups agree with a linear search; an unsorted list ends a child") {
  // The lookup is a template over the list, so each list has its own function. Pairing the
  // function with the array it was made from lets one loop test both against the plain entries.
  struct List {
    const char* name;
    const char* const* entries;
    bool (*is_whitelisted)(std::string_view);
  };
  const List lists[] = {
      {"undeclared ranges", enforce_undeclared_extension_range_list,
       &LazyInitializedWhitelist<enforce_undeclared_extension_range_list>::IsWhitelisted},
      {"utf8", enforce_utf8_white_list,
       &LazyInitializedWhitelist<enforce_utf8_white_list>::IsWhitelisted},
  };
  for (const List& list : lists) {
    CAPTURE(list.name);
    // Names just beside plausible entries: the empty string, a bare prefix, and a name one letter
    // short or one letter long. A lookup that compared prefixes would accept some of these.
    std::vector<std::string> probes = {"", "a", "zzz", "msg.", "msg.FieldOption",
                                       "msg.FieldOptionsX"};
    for (const char* const* entry = list.entries; *entry != nullptr; ++entry) {
      probes.push_back(*entry);
      // Each entry is tried with a character added and, below, with its last one cut off. '~'
      // sorts after letters and digits, so the longer name falls right behind its entry in the
      // sorted list.
      probes.push_back(std::string(*entry) + "~");
      probes.push_back(std::string(*entry).substr(0, std::strlen(*entry) - 1));
      // Strictly increasing, so duplicates fail as well. The first entry has nothing before it,
      // hence the guard on entry[-1].
      if (entry != list.entries) EXPECT(std::strcmp(entry[-1], entry[0]) < 0);
    }
    for (const std::string& probe : probes) {
      CAPTURE(probe);
      // The expected answer is worked out by looking at every entry and isn't assumed to be false
      // for the changed names, since a shortened entry may itself be in the list.
      bool linear = false;
      for (const char* const* entry = list.entries; *entry != nullptr; ++entry) {
        linear |= probe == *entry;
      }
      EXPECT_EQ(list.is_whitelisted(probe), linear);
    }
  }
  // The comparison above would also pass on an empty list with a lookup that always says no. These
  // two names have to be there, and other tests rely on them.
  EXPECT(LazyInitializedWhitelist<enforce_utf8_white_list>::IsWhitelisted(
      "msg/bridge/message_set.schema"));
  EXPECT(LazyInitializedWhitelist<enforce_undeclared_extension_range_list>::IsWhitelisted(
      "vtest.DeclarationExempt"));

  // The order check aborts the process, so it has to run in a child; in the test process it would
  // take the other tests down too. One lookup is enough to trigger the check.
  const testing::ChildResult child = testing::RunInChild(
      [] { LazyInitializedWhitelist<kUnsortedAllowlistForTest>::IsWhitelisted("a.schema"); });
  CAPTURE(child.output);
  EXPECT(child.Aborted());
  // The output shows the condition and the two neighbours that broke it, in list order, so a
  // maintainer can see which entries to swap.
  EXPECT(child.output.find("strcmp(List[n - 1], List[n]) < 0 b.schema a.schema") !=
         std::string::npos);
}

TEST_CASE("Validation: an allowlisted file turning UTF-8 enforcement off gets a warning") {
  DescriptorPool pool;
  pool.DisallowEnforceUtf8();
  // The file name is what the allowlist is asked about, not the package or message. Field and pool
  // setting are the same as in the table case for v.proto, where this is an error.
  FileDescriptorProto proto = ValidationFile("msg/bridge/message_set.schema");
  FillValidationField(ValidationMessage(&proto, "M")->add_field(), "s", 1,
                      FieldDescriptorProto_TYPE_STRING)
      ->mutable_options()
      ->set_enforce_utf8(false);
  LocatedReports reports;
  // A warning must not fail the build, so a descriptor is expected along with the report below.
  EXPECT(BuildLocated(&pool, proto, &reports) != nullptr);
  EXPECT_EQ(JoinedReports(reports.lines),
            "W pkg.M.s @2: [enforce_utf8=false] is deprecated and subject to removal. Please "
            "remove it if the string field only stores utf8 data, or change the field type to "
            "bytes if the field may contain non-utf8 data. See: "
            "src/msg/internal/descriptor_builder.h\n");
}

// Builds every file of `database` in a pool that validates and enforces imports and extension
// declarations; every report fails the test.
void ExpectAllFilesValidate(DescriptorDatabase* database) {
  std::vector<std::string> names;
  REQUIRE(database->FindAllFileNames(&names));
  // Declared before the pool, which keeps a pointer to it, so that it is destroyed after the pool.
  LocatedReports reports;
  DescriptorPool pool(database, &reports);
  pool.EnforceExtensionDeclarations(true);
  for (const std::string& name : names) {
    CAPTURE(name);
    // Looking a file up makes the pool build it from the database, along with its imports. EXPECT
    // instead of REQUIRE lets the loop go on, so one run names all the files that fail.
    EXPECT(pool.FindFileByName(name) != nullptr);
  }
  EXPECT_EQ(JoinedReports(reports.lines), "");
}

TEST_CASE("Validation: every schema of the tree builds without a report") {
  // The schemas registered by compiled-in code.
  DescriptorPool::generated_pool();
  std::vector<std::string> registered;
  REQUIRE(internal::GeneratedDatabase()->FindAllFileNames(&registered));
  // Without registered files the check below would pass with nothing to build, so one file that
  // must be there is asked for first.
  EXPECT(std::find(registered.begin(), registered.end(), "net/msg/proto/descriptor.proto") !=
         registered.end());
  ExpectAllFilesValidate(internal::GeneratedDatabase());

  // Every schema source of the tree, compiled as the build compiles it.
  const std::string root = VORNEL_SOURCE_DIR "/src";
  std::vector<std::string> sources;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
    const std::string extension = entry.path().extension().string();
    if (entry.is_regular_file() && (extension == ".schema" || extension == ".proto")) {
      // Kept relative to the root, because imports inside the schemas are written that way and the
      // names have to agree for the database to find them.
      sources.push_back(std::filesystem::relative(entry.path(), root).string());
    }
  }
  // A directory iterator gives entries in no particular order; sorting makes each run compile and
  // report in the same one.
  std::sort(sources.begin(), sources.end());
  // Guards against a wrong root or a changed file extension, which would leave the list empty and
  // the test with nothing to do.
  REQUIRE(sources.size() > 10u);
  // Sized once and declared before the database, so the strings neither move nor go away while the
  // database may still refer to their bytes.
  std::vector<std::string> encoded(sources.size());
  EncodedDescriptorDatabase database;
  for (size_t i = 0; i < sources.size(); ++i) {
    CAPTURE(sources[i]);
    // A new compiler for each source, so errors and loaded files of one don't carry over to the
    // next.
    compiler::Compiler schema_compiler;
    schema_compiler.AddImportDirectory(root);
    const bool compiled = schema_compiler.Compile(sources[i], &encoded[i]);
    CAPTURE(schema_compiler.errors().size());
    REQUIRE(compiled);
    REQUIRE(database.Add(encoded[i].data(), static_cast<int>(encoded[i].size())));
  }
  ExpectAllFilesValidate(&database);
}

}  // namespace
// Each schema below breaks one rule of the builder. msgc refuses it with the builder's own text
// (at a line and column); the same file compiled without msgc's pool rules fails to build with
// that text, so the two agree on the rule.
TEST_CASE("Validation: msgc refuses what the builder refuses, with the builder's text") {
  // The text is the schema, without a syntax line where it is proto2. The report is the bare
  // message, with no element, location or line number, since the two sides put different things in
  // front of it.
  const struct {
    const char* what;
    std::string text;
    std::string report;
  } cases[] = {
      {"a map whose enum value type does not start at 0",
       "enum One { ONE = 1; }\nmessage M { map<string, One> m = 1; }\n",
       "Enum value in map must define 0 as the first value."},
      {"jstype on a 32-bit field", "message M { optional int32 i = 1 [jstype = JS_STRING]; }\n",
       "jstype is only allowed on int64, uint64, sint64, fixed64 or sfixed64 fields."},
      {"a MessageSet with a field",
       "message S {\n  option message_set_wire_format = true;\n  optional int32 x = 1;\n"
       "  extensions 4 to max;\n}\n",
       "MessageSets cannot have fields, only extensions."},
      {"a scalar extension of a MessageSet",
       "message S {\n  option message_set_wire_format = true;\n  extensions 4 to max;\n}\n"
       "extend S { optional int32 x = 5; }\n",
       "Extensions of MessageSets must be optional messages."},
      {"a repeated message extension of a MessageSet",
       "message S {\n  option message_set_wire_format = true;\n  extensions 4 to max;\n}\n"
       "message I {}\nextend S { repeated I x = 5; }\n",
       "Extensions of MessageSets must be optional messages."},
      {"a MessageSet in proto3",
       "syntax = \"proto3\";\nmessage S { option message_set_wire_format = true; }\n",
       "MessageSet is not supported in proto3."},
      {"extension ranges in proto3", "syntax = \"proto3\";\nmessage M { extensions 100 to 200; }\n",
       "Extension ranges are not allowed in proto3."},
      {"map_entry written by hand, on a type no field uses",
       "message M {\n  message E {\n    option map_entry = true;\n    optional int32 key = 1;\n"
       "    optional int32 value = 2;\n  }\n}\n",
       "map_entry should not be set explicitly. Use map<KeyType, ValueType> instead."},
      {"lazy on a scalar", "message M { optional int32 i = 1 [lazy = true]; }\n",
       "[lazy = true] can only be specified for submessage fields."},
      {"packed on a string", "message M { repeated string s = 1 [packed = true]; }\n",
       "[packed = true] can only be specified for repeated primitive fields."},
      {"json_name on an extension",
       "message M { extensions 10 to 20; }\nextend M { optional int32 x = 10 [json_name = \"y\"]; }\n",
       "option json_name is not allowed on extension fields."},
      {"deprecated_raw_message on a string",
       "message M { optional string s = 1 [deprecated_raw_message = true]; }\n",
       "[deprecated_raw_message=true] can only be specified for bytes fields with [ctype=CORD]."},
      {"enum values alike but for case and the enum's prefix",
       "enum Color { COLOR_RED = 0; red = 1; }\n",
       "Enum name red has the same name as COLOR_RED if you ignore case and strip out the enum "
       "name prefix (if any). (If you are using allow_alias, please assign the same numeric "
       "value to both enums.)"},
      {"default JSON names alike in proto3",
       "syntax = \"proto3\";\nmessage M { int32 foo_bar = 1; int32 fooBar = 2; }\n",
       "The default JSON name of field \"fooBar\" (\"fooBar\") conflicts with the default JSON "
       "name of field \"foo_bar\"."},
      {"custom JSON names alike in proto2",
       "message M { optional int32 a = 1 [json_name = \"x\"]; optional int32 b = 2 "
       "[json_name = \"x\"]; }\n",
       "The custom JSON name of field \"b\" (\"x\") conflicts with the custom JSON name of "
       "field \"a\"."},
      {"a custom JSON name in brackets",
       "message M { optional int32 a = 1 [json_name = \"[a]\"]; }\n",
       "The custom JSON name of field \"a\" (\"[a]\") is invalid: JSON names may not start "
       "with '[' and end with ']'."},
      {"a weak field without weak imports",
       "message S {}\nmessage M { optional S s = 1 [weak = true]; }\n",
       "[weak = true] fields need to work with weak dependencies. See "
       "src/msg/internal/descriptor_builder.h for details."},
  };
  for (const auto& c : cases) {
    CAPTURE(c.what);
    // rfind with position 0 is a test for the start of the string. Schemas that don't name their
    // syntax get a proto2 line in front; this moves their line numbers down by one, which doesn't
    // matter because no position is compared.
    const std::string text =
        c.text.rfind("syntax", 0) == 0 ? c.text : "syntax = \"proto2\";\n" + c.text;
    compiler::Compiler checked;
    checked.AddSource("c.schema", text);
    std::string bytes;
    EXPECT_FALSE(checked.Compile("c.schema", &bytes));
    bool msgc_says = false;
    for (const std::string& error : checked.errors()) {
      CAPTURE(error);
      // An error reads as the file name, a position and the message. Checking only both ends
      // leaves the position open, and the ": " in front of the report makes sure the whole message
      // matches and not just its tail.
      msgc_says |= error.rfind("c.schema:", 0) == 0 && error.ends_with(": " + c.report);
    }
    EXPECT(msgc_says);

    compiler::CompileOptions unchecked_options;
    // Switches off the rules that the compiler shares with the pool, so the bad schema comes out
    // as bytes and reaches the builder.
    unchecked_options.check_pool_rules = false;
    compiler::Compiler unchecked(unchecked_options);
    unchecked.AddSource("c.schema", text);
    // Has to succeed: it shows that the schema is wrong by the pool's rules alone and has no
    // syntax error that would explain the refusal above. It also fills the bytes parsed next.
    REQUIRE(unchecked.Compile("c.schema", &bytes));
    FileDescriptorProto proto;
    REQUIRE(proto.ParseFromString(bytes));
    DescriptorPool::generated_pool();
    DescriptorPool pool(internal::GeneratedDatabase());
    LocatedReports reports;
    EXPECT(BuildLocated(&pool, proto, &reports) == nullptr);
    bool builder_says = false;
    // Compares only the message at the end of the line; the table tests are the ones that check
    // element, location and order. Other reports beside it are allowed, as long as one of them
    // ends in the expected text.
    for (const std::string& line : reports.lines) builder_says |= line.ends_with(": " + c.report);
    CAPTURE(JoinedReports(reports.lines));
    EXPECT(builder_says);
  }
}

}  // namespace msg
