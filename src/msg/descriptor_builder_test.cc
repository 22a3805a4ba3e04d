/*
 * Builds descriptors from hand-made FileDescriptorProto messages and compares the full list of
 * reports, in order, with the expected text. ElementFile, AddElementField and FillElementEnum
 * assemble the input; BuildWithReports runs one DescriptorBuilder on it under the pool's mutex and
 * gathers the output in ElementReports. A null descriptor means the file was refused, while a file
 * that only drew warnings is still built. Where a test reuses a pool, files built earlier stay in
 * it, so the order of the builds matters. Several tests switch the pool to lazy building, in which
 * type names are resolved at first use, and the last one takes the compiled-in schemas through a
 * build and back.
 */
#include <algorithm>
#include <cmath>
#include <functional>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "core/synchronization/mutex.h"
#include "msg/descriptor.h"
#include "msg/descriptor_database.h"
#include "msg/internal/descriptor_builder.h"
#include "net/msg/proto/descriptor.msg.h"
#include "testing/log_records.h"
#include "testing/test.h"

namespace msg {
namespace {

// Every report of a build as "element: text", warnings prefixed with "W ".
class ElementReports : public DescriptorPool::ErrorCollector {
 public:
  // The file name, the descriptor pointer and the error location are dropped, so tests tell
  // reports apart by element and text alone. The views are copied into an owned string because the
  // text behind them need not outlive the call.
  void RecordError(std::string_view, std::string_view element, const void*, ErrorLocation,
                   std::string_view message) override {
    lines.push_back(std::string(element) + ": " + std::string(message));
  }
  // Warnings go into the same list as errors, so a comparison also checks how the two kinds are
  // interleaved.
  void RecordWarning(std::string_view, std::string_view element, const void*, ErrorLocation,
                     std::string_view message) override {
    lines.push_back("W " + std::string(element) + ": " + std::string(message));
  }
  // Nothing here empties the list between builds. A test that passes one collector to several
  // builds clears it by hand, or leaves it uncleared to show that an earlier build reported
  // nothing.
  std::vector<std::string> lines;
};

// The mutex is held for the whole build, since the builder works directly on the pool's tables,
// and is released on return before the caller uses the pool's own lookups. The returned descriptor
// belongs to the pool and must not be used once the pool is gone; null means the file was refused.
const FileDescriptor* BuildWithReports(DescriptorPool* pool, const FileDescriptorProto& proto,
                                       ElementReports* reports) {
  core::MutexLock lock(pool->mutex());
  DescriptorBuilder builder(pool, &pool->tables(), reports);
  return builder.BuildFile(proto);
}

// An empty package leaves the field unset instead of setting it to an empty string, so elements
// get bare full names such as "Foo" instead of "pkg.Foo".
FileDescriptorProto ElementFile(const std::string& name, const std::string& package = "") {
  FileDescriptorProto file;
  file.set_name(name);
  if (!package.empty()) file.set_package(package);
  return file;
}

// The returned pointer refers to the field inside the message, so callers go on to set a default,
// a oneof index or a type name through it. For an enum or message type the caller has to add the
// type name. The INT32 default must be cleared where a test wants a field without a type.
FieldDescriptorProto* AddElementField(DescriptorProto* message, const std::string& name,
                                      int number,
                                      FieldDescriptorProto_Type type = FieldDescriptorProto_TYPE_INT32) {
  FieldDescriptorProto* field = message->add_field();
  field->set_name(name);
  field->set_number(number);
  field->set_label(FieldDescriptorProto_LABEL_OPTIONAL);
  field->set_type(type);
  return field;
}

// Values are named by position, not by number: {0, 1, 2, 4} gives V0, V1, V2 and V3, with V3
// numbered 4. Enum values live in the scope around their enum, so two enums of one package need
// different prefixes unless a clash is wanted.
EnumDescriptorProto* FillElementEnum(EnumDescriptorProto* enum_proto, const std::string& name,
                                     const std::vector<int>& numbers,
                                     const std::string& value_prefix = "V") {
  enum_proto->set_name(name);
  for (size_t i = 0; i < numbers.size(); ++i) {
    EnumValueDescriptorProto* value = enum_proto->add_value();
    value->set_name(value_prefix + std::to_string(i));
    value->set_number(numbers[i]);
  }
  return enum_proto;
}

// The expected reports also decide the expected outcome: the loop at the end treats a non-empty
// list as a refused file. A case that only draws warnings would therefore not fit in this table.
TEST_CASE("DescriptorBuilder: element builds and their exact reports") {
  struct Case {
    const char* what;
    std::function<void(FileDescriptorProto*)> fill;
    std::vector<std::string> reports;
  };
  const Case cases[] = {
      {"a message defined twice without a package",
       [](FileDescriptorProto* f) {
         // Undoes the "pkg" that the loop sets before calling fill. Without a package the report
         // ends at "already defined" and names no scope.
         f->clear_package();
         f->add_message_type()->set_name("Foo");
         f->add_message_type()->set_name("Foo");
       },
       {"Foo: \"Foo\" is already defined."}},
      {"a message defined twice in a package",
       [](FileDescriptorProto* f) {
         f->add_message_type()->set_name("Foo");
         f->add_message_type()->set_name("Foo");
       },
       {"pkg.Foo: \"Foo\" is already defined in \"pkg\"."}},
      {"two enums of a package with one value name",
       [](FileDescriptorProto* f) {
         // Both calls start naming at V0, and both values land in the package as pkg.V0. The clash
         // gives two reports for the same element: the error itself, then the note on scoping.
         FillElementEnum(f->add_enum_type(), "E1", {0});
         FillElementEnum(f->add_enum_type(), "E2", {0});
       },
       {"pkg.V0: \"V0\" is already defined in \"pkg\".",
        "pkg.V0: Note that enum values use C++ scoping rules, meaning that enum values are "
        "siblings of their type, not children of it.  Therefore, \"V0\" must be unique within "
        "\"pkg\", not just within \"E2\"."}},
      {"two enums without a package with one value name",
       [](FileDescriptorProto* f) {
         f->clear_package();
         FillElementEnum(f->add_enum_type(), "E1", {0});
         FillElementEnum(f->add_enum_type(), "E2", {0});
       },
       {"V0: \"V0\" is already defined.",
        "V0: Note that enum values use C++ scoping rules, meaning that enum values are siblings "
        "of their type, not children of it.  Therefore, \"V0\" must be unique within the global "
        "scope, not just within \"E2\"."}},
      {"reserved ranges ending at or below their start, the smallest end among them",
       [](FileDescriptorProto* f) {
         DescriptorProto* m = f->add_message_type();
         m->set_name("M");
         // Ends are exclusive, so 5 to 5 is empty and is refused just as an end below the start
         // is. INT32_MIN is an end from which 1 cannot be subtracted in 32 bits, so the comparison
         // must not go through an inclusive end. Two ranges give two reports and no overlap
         // report.
         for (const auto& [start, end] : {std::pair{5, 5}, std::pair{10, INT32_MIN}}) {
           DescriptorProto_ReservedRange* range = m->add_reserved_range();
           range->set_start(start);
           range->set_end(end);
         }
       },
       {"pkg.M: Reserved range end number must be greater than start number.",
        "pkg.M: Reserved range end number must be greater than start number."}},
      {"a field with neither a type nor a type name",
       [](FileDescriptorProto* f) {
         DescriptorProto* m = f->add_message_type();
         m->set_name("M");
         // Removes the INT32 that the helper filled in; no type name is set either, so nothing is
         // left to tell what the field holds.
         AddElementField(m, "a", 1)->clear_type();
       },
       {"pkg.M.a: Field with neither a type nor a type_name."}},
      {"fields numbered 1, 2, 0",
       [](FileDescriptorProto* f) {
         DescriptorProto* m = f->add_message_type();
         m->set_name("M");
         AddElementField(m, "a", 1);
         AddElementField(m, "b", 2);
         // 0 is the first number below the valid range. The message then gets a suggestion of one
         // number for the one bad field: 1 and 2 are taken, so it is 3.
         AddElementField(m, "c", 0);
       },
       {"pkg.M.c: Field numbers must be positive integers.",
        "pkg.M: Suggested field numbers for pkg.M: 3"}},
      {"a field number beyond the largest",
       [](FileDescriptorProto* f) {
         DescriptorProto* m = f->add_message_type();
         m->set_name("M");
         // 536870912 is 2^29, one above the largest number a field can have. The refused number
         // takes up nothing, so the suggestion starts at 1.
         AddElementField(m, "a", 536870912);
       },
       {"pkg.M.a: Field numbers cannot be greater than 536870911.",
        "pkg.M: Suggested field numbers for pkg.M: 1"}},
      {"numeric and boolean defaults that do not parse",
       [](FileDescriptorProto* f) {
         DescriptorProto* m = f->add_message_type();
         m->set_name("M");
         // The whole text has to be a number: "10abc" is not cut off to 10, and the empty text on
         // the next field is not read as 0.
         AddElementField(m, "a", 1)->set_default_value("10abc");
         AddElementField(m, "b", 2)->set_default_value("");
         // Boolean defaults are compared by exact spelling, so upper case is refused.
         AddElementField(m, "c", 3, FieldDescriptorProto_TYPE_BOOL)->set_default_value("TRUE");
         // 4294967297 is 2^32 + 1. Cut down to 32 bits it would become 1, so the range has to be
         // checked before the value is narrowed.
         AddElementField(m, "d", 4)->set_default_value("4294967297");
         // A minus sign must be refused for unsigned types; wrapped around, -1 would become the
         // largest value. The next field checks the same for 64 bits.
         AddElementField(m, "e", 5, FieldDescriptorProto_TYPE_UINT32)->set_default_value("-1");
         AddElementField(m, "f", 6, FieldDescriptorProto_TYPE_UINT64)->set_default_value("-1");
         // The C++ literal is the two characters \x with no hex digit after them, which makes the
         // escape incomplete.
         AddElementField(m, "g", 7, FieldDescriptorProto_TYPE_BYTES)->set_default_value("\\x");
       },
       {"pkg.M.a: Couldn't parse default value \"10abc\".",
        "pkg.M.b: Couldn't parse default value \"\".",
        "pkg.M.c: Boolean default must be true or false.",
        "pkg.M.d: Couldn't parse default value \"4294967297\".",
        "pkg.M.e: Couldn't parse default value \"-1\".",
        "pkg.M.f: Couldn't parse default value \"-1\".",
        "pkg.M.g: Invalid escaping in default value."}},
      {"reserved ranges 1 to 10 and 5 to 20",
       [](FileDescriptorProto* f) {
         DescriptorProto* m = f->add_message_type();
         m->set_name("M");
         // The stored ends are exclusive and the report prints inclusive ones: 1 and 11 read "1 to
         // 10", 5 and 21 read "5 to 20". The two share 5 to 10, and the later range is the one
         // reported as overlapping.
         for (auto [start, end] : {std::pair{1, 11}, std::pair{5, 21}}) {
           DescriptorProto_ReservedRange* r = m->add_reserved_range();
           r->set_start(start);
           r->set_end(end);
         }
       },
       {"pkg.M: Reserved range 5 to 20 overlaps with already-defined range 1 to 10."}},
      {"a nested name resolved in the innermost scope",
       [](FileDescriptorProto* f) {
         DescriptorProto* outer = f->add_message_type();
         outer->set_name("Outer");
         outer->add_nested_type()->set_name("Bar");
         DescriptorProto* bar = f->add_message_type();
         bar->set_name("Bar");
         bar->add_nested_type()->set_name("Baz");
         FieldDescriptorProto* field =
             AddElementField(outer, "x", 1, FieldDescriptorProto_TYPE_MESSAGE);
         // The first part of the name is looked up on its own, from the inside out. "Bar" is found
         // as pkg.Outer.Bar, and the search stays there although that message has no Baz; it does
         // not go on to pkg.Bar.Baz, which does exist.
         field->set_type_name("Bar.Baz");
       },
       {"pkg.Outer.x: \"Bar.Baz\" is resolved to \"pkg.Outer.Bar.Baz\", which is not defined. "
        "The innermost scope is searched first in name resolution. Consider using a leading "
        "'.'(i.e., \".Bar.Baz\") to start from the outermost scope."}},
      {"oneof fields a, b, c with b outside",
       [](FileDescriptorProto* f) {
         DescriptorProto* m = f->add_message_type();
         m->set_name("M");
         m->add_oneof_decl()->set_name("o");
         AddElementField(m, "a", 1)->set_oneof_index(0);
         // Has no oneof index and so breaks the run of the oneof "o", which "c" takes up again.
         // The report is made against this field, not against "c".
         AddElementField(m, "b", 2);
         AddElementField(m, "c", 3)->set_oneof_index(0);
       },
       {"pkg.M.b: Fields in the same oneof must be defined consecutively. \"b\" cannot be "
        "defined before the completion of the \"o\" oneof definition."}},
      {"a synthetic oneof before a real one",
       [](FileDescriptorProto* f) {
         f->set_syntax("proto3");
         DescriptorProto* m = f->add_message_type();
         m->set_name("M");
         // A synthetic oneof is one that wraps a single proto3 optional field, here "a". It takes
         // index 0 ahead of the real oneof at index 1, which is the order the build refuses;
         // proto3 syntax is set because the optional flag belongs to it.
         m->add_oneof_decl()->set_name("_a");
         m->add_oneof_decl()->set_name("real");
         FieldDescriptorProto* a = AddElementField(m, "a", 1);
         a->set_oneof_index(0);
         a->set_proto3_optional(true);
         AddElementField(m, "b", 2)->set_oneof_index(1);
         AddElementField(m, "c", 3)->set_oneof_index(1);
       },
       {"pkg.M: Synthetic oneofs must be after all other oneofs"}},
      {"enum defaults 1 and FOO",
       [](FileDescriptorProto* f) {
         // Gives E the values V0 and V1, so neither default below matches. "1" is refused for not
         // being an identifier, even though a value numbered 1 exists; "FOO" is an identifier but
         // names no value.
         FillElementEnum(f->add_enum_type(), "E", {0, 1});
         DescriptorProto* m = f->add_message_type();
         m->set_name("M");
         for (auto [name, text] : {std::pair{"a", "1"}, std::pair{"b", "FOO"}}) {
           // Numbers come from the name's letter: "a" gives 1 and "b" gives 2.
           FieldDescriptorProto* field = AddElementField(m, name, name[0] - 'a' + 1,
                                                         FieldDescriptorProto_TYPE_ENUM);
           field->set_type_name("E");
           field->set_default_value(text);
         }
       },
       {"pkg.M.a: Default value for an enum field must be an identifier.",
        "pkg.M.b: Enum type \"pkg.E\" has no value named \"FOO\"."}},
      {"a service named as a field type",
       [](FileDescriptorProto* f) {
         f->add_service()->set_name("S");
         DescriptorProto* m = f->add_message_type();
         m->set_name("M");
         // Put together without AddElementField, which would set a type. With only a type name,
         // the kind of field depends on what the name finds, and ".pkg.S" finds a service.
         FieldDescriptorProto* field = m->add_field();
         field->set_name("s");
         field->set_number(1);
         field->set_label(FieldDescriptorProto_LABEL_OPTIONAL);
         field->set_type_name(".pkg.S");
       },
       {"pkg.M.s: \".pkg.S\" is not a type."}},
      {"two fields with one number",
       [](FileDescriptorProto* f) {
         DescriptorProto* m = f->add_message_type();
         m->set_name("M");
         AddElementField(m, "a", 7);
         // The field that comes later in the message is the one reported; the text names the
         // earlier holder of the number.
         AddElementField(m, "b", 7);
       },
       {"pkg.M.b: Field number 7 has already been used in \"pkg.M\" by field \"a\"."}},
  };
  for (const Case& c : cases) {
    const std::string what = c.what;
    CAPTURE(what);
    // Each case gets its own pool, since the cases share the file name t.proto and would otherwise
    // meet each other's files and names.
    DescriptorPool pool;
    FileDescriptorProto proto = ElementFile("t.proto", "pkg");
    c.fill(&proto);
    ElementReports reports;
    const FileDescriptor* file = BuildWithReports(&pool, proto, &reports);
    EXPECT_EQ(reports.lines, c.reports);
    // Holds because the expected reports above contain errors and no lone warnings.
    EXPECT_EQ(file == nullptr, !c.reports.empty());
    // A failed build leaves nothing of the file behind.
    if (file == nullptr) EXPECT(pool.FindFileByName("t.proto") == nullptr);
  }
}

TEST_CASE("DescriptorBuilder: without a collector, reports are logged with names escaped") {
  // Both the file name and the message name contain a newline. Printed raw, the second would start
  // a new line with "E ", the same prefix an error record has; the expected text shows the newline
  // as \x0a instead.
  FileDescriptorProto proto = ElementFile("f\n.proto", "pkg");
  proto.add_message_type()->set_name("M\nE forged");
  DescriptorPool pool;
  // Has to exist before the build so that it can catch what the builder logs, and is limited to
  // records coming from descriptor_builder.cc.
  testing::LogRecords logs({"descriptor_builder.cc"});
  {
    core::MutexLock lock(pool.mutex());
    DescriptorBuilder builder(&pool, &pool.tables(), nullptr);
    EXPECT(builder.BuildFile(proto) == nullptr);
  }
  // The first record names the file; the report itself follows as an indented record with element
  // and text.
  EXPECT_EQ(logs.Take(),
            (std::vector<std::string>{
                "E Invalid proto descriptor for file \"f\\x0a.proto\":",
                "E   pkg.M\\x0aE forged: \"M\\x0aE forged\" is not a valid identifier."}));
}

TEST_CASE("DescriptorBuilder: a lazily building pool defers only type names a type can have") {
  // A name with bytes no type name has is refused at once; one that names a field gets a
  // placeholder message when first used; one that names a message is that message.
  DescriptorPool pool;
  // Set before the first build, because it changes how that build treats names it cannot find.
  pool.InternalSetLazilyBuildDependencies();
  FileDescriptorProto proto = ElementFile("lazy.proto", "pkg");
  DescriptorProto* m = proto.add_message_type();
  m->set_name("M");
  AddElementField(m, "v", 1);
  for (const auto& [name, type_name] :
       {std::pair{"to_field", ".other.X.v"}, {"to_message", ".other.X"}}) {
    // The size is read before the new field is added: with "v" already there, the two fields get
    // the numbers 2 and 3.
    FieldDescriptorProto* field = AddElementField(m, name, m->field_size() + 1);
    // Without a type the builder cannot tell message from enum until the name is resolved.
    field->clear_type();
    field->set_type_name(type_name);
  }
  // Copied with another file name and package, so the refused variant and the good one can go into
  // the same pool.
  FileDescriptorProto bad = proto;
  bad.set_name("bad.proto");
  bad.set_package("bad");
  // Field 1 is to_field, as "v" is field 0. The hex escape ends before "o", which is no hex digit,
  // so the name holds the single byte 0xb7. to_message is just as unknown in this file but draws
  // no report, because its name can wait.
  bad.mutable_message_type(0)->mutable_field(1)->set_type_name(".pkg.L\xb7op");
  ElementReports reports;
  EXPECT(BuildWithReports(&pool, bad, &reports) == nullptr);
  EXPECT_EQ(reports.lines,
            std::vector<std::string>{"bad.M.to_field: \".pkg.L\xb7op\" is not defined."});
  reports.lines.clear();
  const FileDescriptor* file = BuildWithReports(&pool, proto, &reports);
  REQUIRE(file != nullptr);
  // The names are resolved after the file that holds them is built.
  FileDescriptorProto other = ElementFile("other.proto", "other");
  DescriptorProto* x = other.add_message_type();
  x->set_name("X");
  AddElementField(x, "v", 1);
  // Built after the file that refers to it and before the first use of the field types below.
  // Asking for the types earlier would resolve them while other.X was still unknown.
  const FileDescriptor* other_file = BuildWithReports(&pool, other, &reports);
  REQUIRE(other_file != nullptr);
  EXPECT(reports.lines.empty());
  const Descriptor* message = file->message_type(0);
  const FieldDescriptor* to_field = message->FindFieldByName("to_field");
  // This call triggers the lookup. other.X.v exists but is a field, so the result is a placeholder
  // message that carries the requested name and lies outside other.proto, as the next two checks
  // show.
  EXPECT(to_field->type() == FieldDescriptor::TYPE_MESSAGE);
  EXPECT_EQ(to_field->message_type()->full_name(), "other.X.v");
  EXPECT(to_field->message_type()->file() != other_file);
  // Compares pointers: a name that finds a message gives the very descriptor in other.proto, not a
  // copy or a placeholder.
  EXPECT_EQ(message->FindFieldByName("to_message")->message_type(), other_file->message_type(0));
}

TEST_CASE("DescriptorBuilder: a lazily building pool refuses a number used twice, the second "
          "field's type resolved later") {
  // The message's parse table is built from its fields' numbers in order: two fields of one
  // number failed a check there.
  DescriptorPool pool;
  pool.InternalSetLazilyBuildDependencies();
  FileDescriptorProto proto = ElementFile("twice.proto", "pkg");
  DescriptorProto* m = proto.add_message_type();
  m->set_name("M");
  AddElementField(m, "a", 40);
  FieldDescriptorProto* later = AddElementField(m, "b", 40);
  // With its type unset and .other.X unknown, "b" stays unresolved during the build. The clash
  // over number 40 has to be found from the numbers alone.
  later->clear_type();
  later->set_type_name(".other.X");
  ElementReports reports;
  EXPECT(BuildWithReports(&pool, proto, &reports) == nullptr);
  EXPECT_EQ(reports.lines, std::vector<std::string>{
                               "pkg.M.b: Field number 40 has already been used in \"pkg.M\" by "
                               "field \"a\"."});
}

TEST_CASE("DescriptorBuilder: built values, names and limits") {
  DescriptorPool pool;
  FileDescriptorProto proto = ElementFile("v.proto", "pkg");
  DescriptorProto* m = proto.add_message_type();
  m->set_name("M");
  // Integer defaults accept a base prefix, so this reads as hexadecimal and is 16 below.
  AddElementField(m, "a", 1)->set_default_value("0x10");
  AddElementField(m, "foo_bar", 2, FieldDescriptorProto_TYPE_DOUBLE)->set_default_value("inf");
  AddElementField(m, "_foo", 3, FieldDescriptorProto_TYPE_FLOAT)->set_default_value("-inf");
  // Number 4 is skipped on purpose for the sequential limit checked below. The default is 2^64 -
  // 1, the largest value the type holds.
  AddElementField(m, "Foo", 5, FieldDescriptorProto_TYPE_UINT64)
      ->set_default_value("18446744073709551615");
  // The default is stored in escaped form: the text a\001b becomes three bytes, with the byte 1 in
  // the middle.
  AddElementField(m, "s", 6, FieldDescriptorProto_TYPE_BYTES)->set_default_value("a\\001b");
  FieldDescriptorProto* e = AddElementField(m, "e", 7, FieldDescriptorProto_TYPE_ENUM);
  // A relative name for an enum that is added to the file further down; the order of definitions
  // does not matter to the lookup.
  e->set_type_name("E");
  FieldDescriptorProto* e2 = AddElementField(m, "e2", 8, FieldDescriptorProto_TYPE_ENUM);
  e2->set_type_name(".pkg.E");
  e2->set_default_value("V2");
  FillElementEnum(proto.add_enum_type(), "E", {0, 1, 2, 4});
  // The prefixes F and G keep these values apart from V0 to V3, which sit in the same package
  // scope.
  FillElementEnum(proto.add_enum_type(), "F", {5, 6}, "F");
  FillElementEnum(proto.add_enum_type(), "G", {9}, "G");
  ElementReports reports;
  const FileDescriptor* file = BuildWithReports(&pool, proto, &reports);
  // Validation notes the JSON-name clash of "_foo" and "Foo"; in proto2 it is only a warning.
  EXPECT_EQ(reports.lines,
            std::vector<std::string>{"W pkg.M: The default JSON name of field \"Foo\" (\"Foo\") "
                                     "conflicts with the default JSON name of field \"_foo\"."});
  REQUIRE(file != nullptr);

  const Descriptor* message = pool.FindMessageTypeByName("pkg.M");
  REQUIRE(message != nullptr);
  // Counts the leading fields whose number equals their index plus one. Indexes 0 to 2 hold the
  // numbers 1 to 3, but index 3 holds 5, so the run ends at 3.
  EXPECT_EQ(message->sequential_field_limit(), 3);
  EXPECT_EQ(message->field(0)->default_value_int32(), 16);
  EXPECT(std::isinf(message->field(1)->default_value_double()));
  EXPECT(message->field(1)->default_value_double() > 0);
  EXPECT(std::isinf(message->field(2)->default_value_float()));
  EXPECT(message->field(2)->default_value_float() < 0);
  EXPECT_EQ(message->field(3)->default_value_uint64(), ~uint64_t{0});
  EXPECT_EQ(message->field(4)->default_value_string(), std::string("a\001b"));
  // No default was given, so the first value of the enum stands in.
  EXPECT_EQ(message->field(5)->default_value_enum()->name(), "V0");
  // The full name is pkg.V2 and not pkg.E.V2, as enum values are siblings of their type.
  EXPECT_EQ(message->field(6)->default_value_enum()->full_name(), "pkg.V2");
  EXPECT_EQ(message->field(6)->enum_type()->full_name(), "pkg.E");

  struct Names {
    // Position in the message, not the field number: index 3 is the field numbered 5.
    int index;
    const char* lower;
    const char* camel;
    const char* json;
  };
  // "_foo" shows the difference between the two forms: dropping the underscore and raising the
  // next letter gives "Foo", which is the JSON name, and the camel-case name then lowers the first
  // letter to "foo". The field "Foo" keeps its spelling in JSON, which is why the two met in the
  // warning above.
  for (const Names& n : {Names{1, "foo_bar", "fooBar", "fooBar"}, Names{2, "_foo", "foo", "Foo"},
                         Names{3, "foo", "foo", "Foo"}}) {
    const FieldDescriptor* field = message->field(n.index);
    CAPTURE(field->name());
    EXPECT_EQ(field->lowercase_name(), n.lower);
    EXPECT_EQ(field->camelcase_name(), n.camel);
    EXPECT_EQ(field->json_name(), n.json);
    EXPECT_EQ(field->full_name(), "pkg.M." + field->name());
  }

  const EnumDescriptor* e_enum = file->enum_type(0);
  // 4 lies outside the consecutive run 0, 1, 2 and must still be found. V3 sits at position 3, but
  // a lookup of the number 3 has to give null and not the value at that position.
  EXPECT_EQ(e_enum->FindValueByNumber(4)->name(), "V3");
  EXPECT_EQ(e_enum->FindValueByNumber(2)->name(), "V2");
  EXPECT(e_enum->FindValueByNumber(3) == nullptr);
  // The number 5 lies past the sequential limit of 3, so it cannot be found by using the number as
  // an index; number 2 is within the limit.
  EXPECT_EQ(message->FindFieldByNumber(5)->name(), "Foo");
  EXPECT_EQ(message->FindFieldByName("foo_bar")->number(), 2);
}

TEST_CASE("DescriptorBuilder: the nesting limit") {
  // The two sides of the limit: a chain of 31 messages is accepted and one of 32 is refused.
  for (const int depth : {31, 32}) {
    CAPTURE(depth);
    DescriptorPool pool;
    FileDescriptorProto proto = ElementFile("n.proto");
    DescriptorProto* m = proto.add_message_type();
    m->set_name("L1");
    std::string deepest = "L1";
    // Starts at 2 because L1 already exists, so depth counts the messages in the chain including
    // the outermost. deepest grows along with it into the full name, for example "L1.L2.L3" for a
    // depth of 3.
    for (int level = 2; level <= depth; ++level) {
      m = m->add_nested_type();
      m->set_name("L" + std::to_string(level));
      deepest += ".L" + std::to_string(level);
    }
    ElementReports reports;
    const FileDescriptor* file = BuildWithReports(&pool, proto, &reports);
    if (depth == 31) {
      EXPECT_EQ(reports.lines, std::vector<std::string>{});
      EXPECT(pool.FindMessageTypeByName(deepest) != nullptr);
    } else {
      // One report, against the innermost message, is enough to refuse the whole file; the lookup
      // below confirms that the message cannot be found.
      EXPECT_EQ(reports.lines,
                std::vector<std::string>{
                    deepest + ": Reached maximum recursion limit for nested messages."});
      EXPECT(file == nullptr);
      EXPECT(pool.FindMessageTypeByName(deepest) == nullptr);
    }
  }
}

TEST_CASE("DescriptorBuilder: cross-file names and extensions") {
  DescriptorPool pool;
  FileDescriptorProto base = ElementFile("base.proto", "pkg");
  DescriptorProto* target = base.add_message_type();
  target->set_name("Target");
  DescriptorProto_ExtensionRange* range = target->add_extension_range();
  // The end is exclusive, so 100 to 199 can be extended: 150 below fits, and 99 misses by one.
  range->set_start(100);
  range->set_end(200);
  ElementReports reports;
  REQUIRE(BuildWithReports(&pool, base, &reports) != nullptr);

  // A type of a file that is not imported.
  FileDescriptorProto user = ElementFile("user.proto", "pkg");
  DescriptorProto* m = user.add_message_type();
  m->set_name("User");
  // The relative name resolves through the shared package to pkg.Target, which the pool already
  // knows from base.proto. Being in the pool is not enough; the using file must list base.proto as
  // a dependency.
  AddElementField(m, "t", 1, FieldDescriptorProto_TYPE_MESSAGE)->set_type_name("Target");
  EXPECT(BuildWithReports(&pool, user, &reports) == nullptr);
  EXPECT_EQ(reports.lines,
            std::vector<std::string>{
                "pkg.User.t: \"pkg.Target\" seems to be defined in \"base.proto\", which is not "
                "imported by \"user.proto\".  To use it here, please add the necessary import."});
  reports.lines.clear();

  // Two files extending one message with one number: the second only warns; the first is kept.
  const auto extending = [](const std::string& name) {
    FileDescriptorProto file = ElementFile(name, "pkg");
    file.add_dependency("base.proto");
    FieldDescriptorProto* ext = file.add_extension();
    ext->set_name(name.substr(0, 4));
    ext->set_number(150);
    ext->set_label(FieldDescriptorProto_LABEL_OPTIONAL);
    ext->set_type(FieldDescriptorProto_TYPE_INT32);
    ext->set_extendee(".pkg.Target");
    return file;
  };
  REQUIRE(BuildWithReports(&pool, extending("ext1.proto"), &reports) != nullptr);
  // Unlike two fields of one message sharing a number, a clash between extensions still yields a
  // file. The list was not cleared after ext1.proto, so the comparison below also shows that the
  // first file built without a report.
  EXPECT(BuildWithReports(&pool, extending("ext2.proto"), &reports) != nullptr);
  EXPECT_EQ(reports.lines,
            std::vector<std::string>{
                "W pkg.ext2: Extension number 150 has already been used in \"pkg.Target\" by "
                "extension \"pkg.ext1\" defined in ext1.proto."});
  const FieldDescriptor* kept =
      pool.FindExtensionByNumber(pool.FindMessageTypeByName("pkg.Target"), 150);
  REQUIRE(kept != nullptr);
  EXPECT_EQ(kept->full_name(), "pkg.ext1");
  reports.lines.clear();

  // Same shape as the two files before, with only the number moved out of the range, so the
  // refusal comes from the number.
  FileDescriptorProto outside = extending("ext3.proto");
  outside.mutable_extension(0)->set_number(99);
  EXPECT(BuildWithReports(&pool, outside, &reports) == nullptr);
  EXPECT_EQ(reports.lines, std::vector<std::string>{
                               "pkg.ext3: \"pkg.Target\" does not declare 99 as an extension "
                               "number."});
}

TEST_CASE("DescriptorBuilder: options are copied and queued") {
  DescriptorPool pool;
  FileDescriptorProto proto = ElementFile("o.proto", "p");
  UninterpretedOption* file_option = proto.mutable_options()->add_uninterpreted_option();
  file_option->add_name()->set_name_part("a");
  // is_extension is a required flag of a name part. False means a plain option name and not an
  // extension in parentheses.
  file_option->mutable_name(0)->set_is_extension(false);
  file_option->set_positive_int_value(1);
  // The pointer stays good while the list grows, because a repeated message field keeps its
  // elements as separate objects. The file now carries the same option twice.
  proto.mutable_options()->add_uninterpreted_option()->CopyFrom(*file_option);
  // Left without options on purpose; the lenient build below checks what such a message returns.
  proto.add_message_type()->set_name("Bar");
  DescriptorProto* foo = proto.add_message_type();
  foo->set_name("Foo");
  foo->mutable_options()->add_uninterpreted_option()->CopyFrom(*file_option);
  {
    // Interpreted in queue order, each under its element's name: messages are built before the
    // file's own options are copied.
    ElementReports reports;
    EXPECT(BuildWithReports(&pool, proto, &reports) == nullptr);
    const std::string unknown =
        ": Option \"a\" unknown. Ensure that your proto definition file imports the proto "
        "which defines the option.";
    // Two reports for three options: the file holds the unknown option twice but is reported once.
    EXPECT_EQ(reports.lines, (std::vector<std::string>{"p.Foo" + unknown, "o.proto" + unknown}));
  }
  {
    // Where unknown dependencies are allowed, the copies keep what cannot be resolved.
    DescriptorPool lenient;
    lenient.AllowUnknownDependencies();
    ElementReports reports;
    const FileDescriptor* file = BuildWithReports(&lenient, proto, &reports);
    REQUIRE(file != nullptr);
    EXPECT(reports.lines.empty());
    EXPECT_EQ(file->options().uninterpreted_option_size(), 2);
    // The descriptor has its own copy of the options, so changing proto further down does not
    // reach it.
    EXPECT(&file->options() != &proto.options());
    EXPECT_EQ(file->message_type(1)->options().uninterpreted_option_size(), 1);
    // A message without options refers to the shared default instance instead of holding an empty
    // copy.
    EXPECT(&file->message_type(0)->options() == &MessageOptions::default_instance());
  }
  // A name part without its required flag leaves the options uninitialised.
  DescriptorPool second;
  // foo still points into proto, so this changes the input of the next build. Clearing the file's
  // options afterwards leaves this one option as the only thing to report.
  foo->mutable_options()->mutable_uninterpreted_option(0)->mutable_name(0)->clear_is_extension();
  proto.clear_options();
  ElementReports reports;
  EXPECT(BuildWithReports(&second, proto, &reports) == nullptr);
  EXPECT_EQ(reports.lines, std::vector<std::string>{
                               "p.Foo.p.Foo: Uninterpreted option is missing name or value."});
}

TEST_CASE("DescriptorBuilder: a custom option in encoded form uses its import") {
  DescriptorPool pool;
  pool.AddUnusedImportTrackFile("user.proto");
  ElementReports reports;
  // A stand-in for the message options type, and a file extending it.
  FileDescriptorProto options_file = ElementFile("options.proto", "msg");
  DescriptorProto* options_type = options_file.add_message_type();
  // Together with the package this gives msg.MessageOptions, the name under which the builder
  // looks for the options type in the pool.
  options_type->set_name("MessageOptions");
  // The range covers 1000 to 1999, which admits the number 1500 used by the extension below.
  options_type->add_extension_range()->set_start(1000);
  options_type->mutable_extension_range(0)->set_end(2000);
  REQUIRE(BuildWithReports(&pool, options_file, &reports) != nullptr);
  FileDescriptorProto custom = ElementFile("custom.proto", "c");
  custom.add_dependency("options.proto");
  FieldDescriptorProto* ext = custom.add_extension();
  ext->set_name("marker");
  ext->set_number(1500);
  ext->set_label(FieldDescriptorProto_LABEL_OPTIONAL);
  ext->set_type(FieldDescriptorProto_TYPE_INT32);
  ext->set_extendee(".msg.MessageOptions");
  REQUIRE(BuildWithReports(&pool, custom, &reports) != nullptr);
  // Makes sure the two supporting files were built without a report before the loop starts to
  // check import warnings.
  REQUIRE(reports.lines.empty());

  for (const bool encoded : {true, false}) {
    CAPTURE(encoded);
    // Both rounds build into the same pool, so the second needs its own file name and package to
    // avoid clashing with the first.
    FileDescriptorProto user =
        ElementFile(encoded ? "user.proto" : "user2.proto", encoded ? "u" : "u2");
    // Unused imports are reported for files registered this way, and the name has to be registered
    // before the file is built.
    pool.AddUnusedImportTrackFile(user.name());
    user.add_dependency("custom.proto");
    DescriptorProto* m = user.add_message_type();
    m->set_name("M");
    // Field 1500, varint 1: the tag bytes are (1500 << 3) as a varint, then the value.
    const std::string bytes = encoded ? std::string("\xe0\x5d\x01", 3) : std::string("\x18\x01", 2);
    // The compiled-in options class does not know c.marker, so field 1500 is kept as an unknown
    // field. The build has to match that number with the extension in the pool for the import to
    // count as used.
    REQUIRE(m->mutable_options()->ParseFromString(bytes));
    reports.lines.clear();
    EXPECT(BuildWithReports(&pool, user, &reports) != nullptr);
    if (encoded) {
      EXPECT_EQ(reports.lines, std::vector<std::string>{});
    } else {
      CAPTURE(reports.lines);
      REQUIRE(reports.lines.size() == 1);
      // rfind from position 0 is a test for a prefix; whatever follows it in the warning is left
      // open.
      EXPECT(reports.lines[0].rfind("W custom.proto: Import custom.proto is unused.", 0) == 0);
    }
  }
}

// A lazily building pool over a database of serialised files.
class LazyElementPool {
 public:
  // The pool keeps a pointer to the database, so the database has to be constructed first and
  // destroyed last; the order of the members below provides for that.
  LazyElementPool() : pool_(&database_) { pool_.InternalSetLazilyBuildDependencies(); }
  // Stores and indexes the serialised file without building a descriptor. That happens when a
  // lookup in the pool first needs the file.
  void Add(const FileDescriptorProto& file) {
    bytes_.push_back(std::make_unique<std::string>(file.SerializeAsString()));
    REQUIRE(database_.Add(bytes_.back()->data(), static_cast<int>(bytes_.back()->size())));
  }
  DescriptorPool* pool() { return &pool_; }

 private:
  // The database refers to these bytes without copying them, so they are declared first and
  // destroyed last. Each string is held by pointer because growing the vector moves its elements,
  // and a short string moved that way would change the address of its characters.
  std::vector<std::unique_ptr<std::string>> bytes_;
  EncodedDescriptorDatabase database_;
  DescriptorPool pool_;
};

TEST_CASE("DescriptorBuilder: types deferred in a lazily building pool") {
  LazyElementPool lazy;
  FileDescriptorProto types = ElementFile("types.proto", "t");
  types.add_message_type()->set_name("Msg");
  FillElementEnum(types.add_enum_type(), "En", {3, 4});
  lazy.Add(types);
  FileDescriptorProto user = ElementFile("user.proto", "u");
  user.add_dependency("types.proto");
  DescriptorProto* m = user.add_message_type();
  m->set_name("M");
  AddElementField(m, "msg", 1, FieldDescriptorProto_TYPE_MESSAGE)->set_type_name(".t.Msg");
  FieldDescriptorProto* en = AddElementField(m, "en", 2, FieldDescriptorProto_TYPE_ENUM);
  en->set_type_name(".t.En");
  // Names no value of En. The build cannot notice, because checking it would mean building
  // types.proto; on first use the default falls back to the first value.
  en->set_default_value("GONE");
  // The type is known to be an enum but t.Nope does not exist, so its first use gives a
  // placeholder enum instead of null.
  AddElementField(m, "missing", 3, FieldDescriptorProto_TYPE_ENUM)->set_type_name(".t.Nope");
  ServiceDescriptorProto* service = user.add_service();
  service->set_name("S");
  MethodDescriptorProto* method = service->add_method();
  method->set_name("Call");
  method->set_input_type(".t.Msg");
  method->set_output_type(".t.Msg");
  lazy.Add(user);

  // The pool finds u.M through the database and builds user.proto on the way.
  const Descriptor* message = lazy.pool()->FindMessageTypeByName("u.M");
  REQUIRE(message != nullptr);
  // Nothing of types.proto was built for the build of user.proto.
  EXPECT(lazy.pool()->tables().FindFile("types.proto") == nullptr);
  // From here on the accessors resolve the names and bring in types.proto, so the check that it is
  // not built has to come before.
  EXPECT_EQ(message->field(0)->message_type()->full_name(), "t.Msg");
  EXPECT_EQ(message->field(1)->enum_type()->full_name(), "t.En");
  EXPECT_EQ(message->field(1)->default_value_enum()->number(), 3);  // the first value
  const EnumDescriptor* placeholder = message->field(2)->enum_type();
  REQUIRE(placeholder != nullptr);
  EXPECT(placeholder->is_placeholder());
  const MethodDescriptor* call = message->file()->service(0)->method(0);
  // Method types are deferred in the same way and end at the same descriptor as the field, not at
  // a second one.
  EXPECT_EQ(call->input_type(), message->field(0)->message_type());

}

TEST_CASE("DescriptorBuilder: a default on a field whose type a lazily building pool resolves "
          "later to a message is no default") {
  // Built at once, such a field is refused ("Messages can't have default values."); resolved
  // later, it said it had a default that its text form and its copy then failed to give.
  LazyElementPool lazy;
  FileDescriptorProto types = ElementFile("kinds.proto", "k");
  types.add_message_type()->set_name("Msg");
  FillElementEnum(types.add_enum_type(), "En", {3, 4});
  lazy.Add(types);
  FileDescriptorProto user = ElementFile("defaults.proto", "d");
  user.add_dependency("kinds.proto");
  DescriptorProto* m = user.add_message_type();
  m->set_name("M");
  // The three outcomes of a late lookup: a message, nothing, and an enum. The first default is an
  // empty text, which still counts as set in the proto, so presence and not content is what has to
  // be dropped.
  for (const auto& [name, type_name, default_text] :
       {std::tuple{"to_message", ".k.Msg", ""}, {"to_nothing", ".k.Nope", "x"},
        {"to_enum", ".k.En", "V1"}}) {
    FieldDescriptorProto* field = AddElementField(m, name, m->field_size() + 1);
    // With no type given, the default cannot be judged during the build, and the file is accepted.
    field->clear_type();
    field->set_type_name(type_name);
    field->set_default_value(default_text);
  }
  lazy.Add(user);
  const Descriptor* message = lazy.pool()->FindMessageTypeByName("d.M");
  REQUIRE(message != nullptr);
  for (const char* name : {"to_message", "to_nothing"}) {
    CAPTURE(name);
    const FieldDescriptor* field = message->FindFieldByName(name);
    // An unknown name with no type given is taken for a message too, so to_nothing is held to the
    // same rules as to_message.
    EXPECT(field->cpp_type() == FieldDescriptor::CPPTYPE_MESSAGE);
    // The proto had a default, so the answer must follow from the resolved type and not from what
    // was recorded during the build.
    EXPECT(!field->has_default_value());
    EXPECT(field->DebugString().find("default") == std::string::npos);
  }
  const FieldDescriptor* to_enum = message->FindFieldByName("to_enum");
  EXPECT(to_enum->has_default_value());
  EXPECT_EQ(to_enum->DefaultValueAsString(false), "V1");
  // V1 is the second value and carries the number 4, which shows that the default was matched by
  // name.
  EXPECT_EQ(to_enum->default_value_enum()->number(), 4);
  EXPECT(to_enum->DebugString().find("[default = V1]") != std::string::npos);
  // Copying back must not write the dropped default either, since a message field with a default
  // would be refused when built again.
  FieldDescriptorProto copy;
  message->FindFieldByName("to_message")->CopyTo(&copy);
  EXPECT(!copy.has_default_value());
}

TEST_CASE("DescriptorBuilder: JSON-name and enum-value rules") {
  struct Case {
    const char* what;
    std::function<void(FileDescriptorProto*)> fill;
    std::vector<std::string> reports;
  };
  // Makes a message of foo_bar, whose default JSON name is "fooBar", and a second field to set
  // against it. A null json leaves the second field its default JSON name. The arguments are
  // captured by value because the returned function runs after this call has ended.
  const auto two_fields = [](const char* syntax, const char* second, const char* json) {
    return [=](FileDescriptorProto* f) {
      f->set_syntax(syntax);
      DescriptorProto* m = f->add_message_type();
      m->set_name("M");
      AddElementField(m, "foo_bar", 1);
      FieldDescriptorProto* other = AddElementField(m, second, 2);
      if (json != nullptr) other->set_json_name(json);
    };
  };
  // Values are given as name and number pairs, so a case can repeat either. allow_alias is set
  // only on request, leaving the options untouched otherwise.
  const auto one_enum = [](const char* name, std::vector<std::pair<const char*, int>> values,
                           bool allow_alias = false) {
    return [=](FileDescriptorProto* f) {
      EnumDescriptorProto* e = f->add_enum_type();
      e->set_name(name);
      for (const auto& [value_name, number] : values) {
        EnumValueDescriptorProto* v = e->add_value();
        v->set_name(value_name);
        v->set_number(number);
      }
      if (allow_alias) e->mutable_options()->set_allow_alias(true);
    };
  };
  // Names are compared after removing the enum's name as a prefix and joining the words. COLOR_RED
  // in Color becomes Red and meets RED. COLOR itself would leave nothing, so it keeps its name and
  // meets color. FooBar has no underscore and counts as one word, so it does not meet FOO_BAR.
  const std::string same_name_tail =
      " if you ignore case and strip out the enum name prefix (if any). (If you are using "
      "allow_alias, please assign the same numeric value to both enums.)";
  // The hint about the next value comes after this and is the largest number plus one: 1, 2, 1
  // gives 3. With 2147483647 in the enum there is no next 32-bit number, so the hint is left out.
  const std::string alias_tail =
      ". If this is intended, set 'option allow_alias = true;' to the enum definition.";
  const Case cases[] = {
      {"default JSON names in conflict, proto3", two_fields("proto3", "fooBar", nullptr),
       {"pkg.M: The default JSON name of field \"fooBar\" (\"fooBar\") conflicts with the "
        "default JSON name of field \"foo_bar\"."}},
      {"default JSON names in conflict, proto2", two_fields("proto2", "fooBar", nullptr),
       {"W pkg.M: The default JSON name of field \"fooBar\" (\"fooBar\") conflicts with the "
        "default JSON name of field \"foo_bar\"."}},
      {"a custom JSON name in brackets", two_fields("proto3", "x", "[x]"),
       {"pkg.M: The custom JSON name of field \"x\" (\"[x]\") is invalid: JSON names may not "
        "start with '[' and end with ']'."}},
      {"a custom JSON name that only starts with a bracket", two_fields("proto3", "x", "[x"), {}},
      {"a custom JSON name equal to another's default", two_fields("proto3", "x", "fooBar"),
       {"pkg.M: The custom JSON name of field \"x\" (\"fooBar\") conflicts with the default "
        "JSON name of field \"foo_bar\"."}},
      {"FOO_BAR and foo_bar with different numbers",
       one_enum("E", {{"FOO_BAR", 0}, {"foo_bar", 1}}),
       {"pkg.foo_bar: Enum name foo_bar has the same name as FOO_BAR" + same_name_tail}},
      {"FOO_BAR and foo_bar with one number", one_enum("E", {{"FOO_BAR", 0}, {"foo_bar", 0}}, true),
       {}},
      {"FOO_BAR and FooBar", one_enum("E", {{"FOO_BAR", 0}, {"FooBar", 1}}), {}},
      {"COLOR_RED and RED in Color", one_enum("Color", {{"COLOR_RED", 0}, {"RED", 1}}),
       {"pkg.RED: Enum name RED has the same name as COLOR_RED" + same_name_tail}},
      {"COLOR and color in Color", one_enum("Color", {{"COLOR", 0}, {"color", 1}}),
       {"pkg.color: Enum name color has the same name as COLOR" + same_name_tail}},
      {"A = 1, B = 2, C = 1", one_enum("E", {{"A", 1}, {"B", 2}, {"C", 1}}),
       {"pkg.E: \"pkg.C\" uses the same enum value as \"pkg.A\"" + alias_tail +
        " The next available enum value is 3."}},
      {"a duplicate of 2147483646 beside 2147483647",
       one_enum("E", {{"A", 2147483646}, {"B", 2147483647}, {"C", 2147483646}}),
       {"pkg.E: \"pkg.C\" uses the same enum value as \"pkg.A\"" + alias_tail}},
      {"a duplicate of the largest number", one_enum("E", {{"A", 2147483647}, {"C", 2147483647}}),
       {"pkg.E: \"pkg.C\" uses the same enum value as \"pkg.A\"" + alias_tail}},
      {"aliases allowed", one_enum("E", {{"A", 1}, {"C", 1}}, true), {}},
  };
  for (const Case& c : cases) {
    const std::string what = c.what;
    CAPTURE(what);
    // A lazily building pool does not validate, so the rules run here once, by hand.
    DescriptorPool pool;
    pool.InternalSetLazilyBuildDependencies();
    FileDescriptorProto proto = ElementFile("r.proto", "pkg");
    c.fill(&proto);
    // Held to the end of the round, because the checks called by hand below use the same builder
    // as the build.
    core::MutexLock lock(pool.mutex());
    ElementReports reports;
    DescriptorBuilder builder(&pool, &pool.tables(), &reports);
    const FileDescriptor* file = builder.BuildFile(proto);
    REQUIRE(file != nullptr);
    // An empty list at this point means that whatever is compared below came from the three
    // checks.
    REQUIRE(reports.lines.empty());
    // Each check takes the proto element together with its descriptor, and the same index in both
    // refers to the same element.
    for (int i = 0; i < file->message_type_count(); ++i) {
      builder.CheckFieldJsonNameUniqueness(proto.message_type(i), file->message_type(i));
    }
    for (int i = 0; i < file->enum_type_count(); ++i) {
      builder.CheckEnumValueUniqueness(proto.enum_type(i), file->enum_type(i));
      // Runs after the check of the names, so an enum breaking both rules would list its name
      // clash first.
      builder.CheckEnumValueNumbersUnique(proto.enum_type(i), file->enum_type(i));
    }
    EXPECT_EQ(reports.lines, c.reports);
  }
}

TEST_CASE("DescriptorBuilder: every compiled-in schema builds back to its own bytes") {
  const DescriptorPool* pool = DescriptorPool::generated_pool();
  const Descriptor* file_proto = pool->FindMessageTypeByName("msg.FileDescriptorProto");
  REQUIRE(file_proto != nullptr);
  EXPECT_EQ(file_proto->file()->name(), "net/msg/proto/descriptor.proto");
  std::vector<std::string> names;
  REQUIRE(internal::GeneratedDatabase()->FindAllFileNames(&names));
  // Guards the loop below, which would pass without testing anything if the list of names were
  // empty.
  EXPECT(std::find(names.begin(), names.end(), "net/msg/proto/descriptor.proto") != names.end());
  for (const std::string& name : names) {
    CAPTURE(name);
    FileDescriptorProto registered;
    // Reads the file as it was registered, without going through a descriptor, to have something
    // independent to compare with.
    REQUIRE(internal::GeneratedDatabase()->FindFileByName(name, &registered));
    const FileDescriptor* file = pool->FindFileByName(name);
    REQUIRE(file != nullptr);
    FileDescriptorProto copy;
    file->CopyTo(&copy);
    // Both sides are written by the same serialiser, so a difference means that the build or
    // CopyTo lost, added or changed something.
    EXPECT(copy.SerializeAsString() == registered.SerializeAsString());
  }
}

}  // namespace
}  // namespace msg
