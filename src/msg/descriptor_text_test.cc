/*
 * Builds small schemas in descriptor pools and checks the exact text, location paths and source
 * locations that their descriptors give back. Helpers fill the file protos, and custom options go
 * in as hand-encoded wire bytes because they are declared as extensions in the test schema itself.
 * A shared fixture builds the descriptor schema first and then the two test files, and nearly all
 * the tests create a fresh one. Many expectations address elements by index, so the order in which
 * the protos are filled matters. The last test leaves rendering aside and checks the registry
 * lookup that the listing of options depends on.
 */
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/synchronization/mutex.h"
#include "msg/descriptor.h"
#include "msg/dynamic_message.h"
#include "msg/io/coded_input_stream.h"
#include "msg/reflection.h"
#include "msg/unknown_field_set.h"
#include "msg/internal/debug_format.h"
#include "msg/internal/debug_text.h"
#include "msg/internal/descriptor_builder.h"
#include "net/msg/proto/descriptor.msg.h"
#include "testing/log_records.h"
#include "testing/test.h"

namespace msg {
namespace {

// Names both the compiled-in file that is copied into the test pool and the dependency of the
// proto2 file. The two uses have to agree, or the import does not resolve.
constexpr char kSchemaFileName[] = "net/msg/proto/descriptor.proto";

// Keeps build errors as "element: message" lines and drops warnings, so that a test can require an
// empty list and a failed build shows its reason.
class RenderBuildErrors : public DescriptorPool::ErrorCollector {
 public:
  void RecordError(std::string_view, std::string_view element, const void*, ErrorLocation,
                   std::string_view message) override {
    lines.push_back(std::string(element) + ": " + std::string(message));
  }
  void RecordWarning(std::string_view, std::string_view, const void*, ErrorLocation,
                     std::string_view) override {}
  std::vector<std::string> lines;
};

// The wire bytes of one field: the key, then a varint value or a length-delimited payload.
std::string RenderVarint(uint64_t value) {
  std::string out;
  // Seven bits go out per byte, lowest first, with the high bit set while more follow. The key of
  // a varint field 50000 is 400000, which becomes 80 B5 18 in hex.
  while (value >= 0x80) {
    out.push_back(static_cast<char>((value & 0x7f) | 0x80));
    value >>= 7;
  }
  out.push_back(static_cast<char>(value));
  return out;
}
// The shift leaves the low three bits of the key zero, which is the wire type of a varint. Field 1
// with value 4 becomes 08 04.
std::string RenderVarintField(int number, uint64_t value) {
  return RenderVarint(static_cast<uint64_t>(number) << 3) + RenderVarint(value);
}
// The 2 in the low bits of the key marks a length-delimited value. Field 50001 holding 08 04
// becomes 8A B5 18, then the length 02, then the two payload bytes.
std::string RenderBytesField(int number, const std::string& payload) {
  return RenderVarint((static_cast<uint64_t>(number) << 3) | 2) + RenderVarint(payload.size()) +
         payload;
}

// Appends encoded fields to an options message, the way custom options stay in the schema.
void AppendEncodedOption(MessageLite* options, const std::string& bytes) {
  // Parsing replaces the content of the message, so its present bytes are put in front of the new
  // ones. This keeps options set earlier and lets repeated calls add further elements of a
  // repeated option.
  REQUIRE(options->ParseFromString(options->SerializeAsString() + bytes));
}

// Returns the new field, still owned by `message`, so that callers can add a default, options or a
// oneof index. An empty `type_name` is left unset, as scalar types have none.
FieldDescriptorProto* RenderField(DescriptorProto* message, const std::string& name, int number,
                                  FieldDescriptorProto_Label label,
                                  FieldDescriptorProto_Type type,
                                  const std::string& type_name = "") {
  FieldDescriptorProto* field = message->add_field();
  field->set_name(name);
  field->set_number(number);
  field->set_label(label);
  field->set_type(type);
  if (!type_name.empty()) field->set_type_name(type_name);
  return field;
}

// A null `scope` declares the extension at file level; otherwise it is nested in `scope` and
// `file` is not touched. The label starts as optional, and a caller wanting another one changes it
// on the returned field.
FieldDescriptorProto* RenderExtension(FileDescriptorProto* file, DescriptorProto* scope,
                                      const std::string& name, int number,
                                      const std::string& extendee,
                                      FieldDescriptorProto_Type type,
                                      const std::string& type_name = "") {
  FieldDescriptorProto* field = scope != nullptr ? scope->add_extension() : file->add_extension();
  field->set_name(name);
  field->set_number(number);
  field->set_label(FieldDescriptorProto_LABEL_OPTIONAL);
  field->set_type(type);
  field->set_extendee(extendee);
  if (!type_name.empty()) field->set_type_name(type_name);
  return field;
}

// Each number is used twice, in the encoded option bytes and in the extension declared for it, and
// the two must match for the option to be named. Two of these extensions extend the same options
// type, so their numbers must differ.
constexpr int kIntOptionNumber = 50000;
constexpr int kMessageOptionNumber = 50001;
constexpr int kBrokenOptionNumber = 50002;
constexpr int kRepeatedOptionNumber = 50003;

// A proto2 file of every element kind; its custom options are set as encoded extension fields.
FileDescriptorProto RenderProto2File() {
  FileDescriptorProto file;
  file.set_name("render/p2.schema");
  file.set_package("pkg");
  file.set_syntax("proto2");
  // The extensions at the end of this file extend option types of the schema file, so that file
  // has to be in the pool before this one is built.
  file.add_dependency(kSchemaFileName);

  // Messages are indexed in the order added: Msg 0, Base 1, Declared 2, Thing 3, Reserved 4. The
  // location path tests rely on these positions.
  DescriptorProto* msg = file.add_message_type();
  msg->set_name("Msg");
  // Msg is also the value type of the message options, so this field is what makes the payload 08
  // 04 print as "a: 4".
  RenderField(msg, "a", 1, FieldDescriptorProto_LABEL_OPTIONAL, FieldDescriptorProto_TYPE_INT32);

  DescriptorProto* base = file.add_message_type();
  base->set_name("Base");
  // Ends are exclusive: {100, 200} prints as "100 to 199" and {300, 301} as the single number 300.
  // The last one ends just past the largest field number and still prints as a number, since
  // extension ranges have no "max" form.
  const int ranges[][2] = {{100, 200}, {300, 301}, {1000, 536870912}};
  for (const auto& range : ranges) {
    DescriptorProto_ExtensionRange* r = base->add_extension_range();
    r->set_start(range[0]);
    r->set_end(range[1]);
  }

  // Ranges whose options the text shows: declarations, else metadata; nothing else.
  DescriptorProto* declared = file.add_message_type();
  declared->set_name("Declared");
  DescriptorProto_ExtensionRange* with_declarations = declared->add_extension_range();
  with_declarations->set_start(500);
  with_declarations->set_end(600);
  // Two declarations are needed to show the comma between them. Both numbers lie inside the range
  // 500 to 599.
  for (int number : {500, 501}) {
    ExtensionRangeOptions_Declaration* declaration =
        with_declarations->mutable_options()->add_declaration();
    declaration->set_number(number);
    declaration->set_full_name(".pkg.dec" + std::to_string(number));
    declaration->set_type("int32");
  }
  DescriptorProto_ExtensionRange* with_metadata = declared->add_extension_range();
  with_metadata->set_start(700);
  with_metadata->set_end(701);
  with_metadata->mutable_options()->mutable_metadata()->set_name("m");
  DescriptorProto_ExtensionRange* unverified = declared->add_extension_range();
  unverified->set_start(800);
  unverified->set_end(900);
  // An option that is neither a declaration nor metadata makes the renderer return early, so this
  // range prints without a bracket.
  unverified->mutable_options()->set_verification(ExtensionRangeOptions_UNVERIFIED);

  DescriptorProto* thing = file.add_message_type();
  thing->set_name("Thing");
  AppendEncodedOption(thing->mutable_options(), 
      RenderBytesField(kMessageOptionNumber, RenderVarintField(1, 4)));
  FieldDescriptorProto* x = RenderField(thing, "x", 1, FieldDescriptorProto_LABEL_OPTIONAL, FieldDescriptorProto_TYPE_INT32);
  // Defaults are stored as text whatever the type. The renderer prints this one as a bare 5 and
  // the string default below in quotes.
  x->set_default_value("5");
  x->mutable_options()->set_deprecated(true);
  FieldDescriptorProto* s = RenderField(thing, "s", 2, FieldDescriptorProto_LABEL_OPTIONAL, FieldDescriptorProto_TYPE_STRING);
  s->set_default_value("hi");
  // A json_name set in the proto is printed. The other fields set none, and their text shows none.
  s->set_json_name("sJ");
  FieldDescriptorProto* y = RenderField(thing, "y", 3, FieldDescriptorProto_LABEL_OPTIONAL, FieldDescriptorProto_TYPE_INT32);
  y->mutable_options()->set_deprecated(true);
  // The extension is listed after `deprecated`, because set fields are listed in the order of
  // their numbers.
  AppendEncodedOption(y->mutable_options(), RenderVarintField(kIntOptionNumber, 7));
  // A map is a repeated field whose type is a nested entry message, here MEntry, which is added
  // further down. Its text shows neither the "repeated" label nor the entry type.
  RenderField(thing, "m", 4, FieldDescriptorProto_LABEL_REPEATED, FieldDescriptorProto_TYPE_MESSAGE, ".pkg.Thing.MEntry");
  // Grp is nested in Thing, the scope of this field, so its body is written inside the field and
  // not as a nested message.
  RenderField(thing, "grp", 5, FieldDescriptorProto_LABEL_OPTIONAL, FieldDescriptorProto_TYPE_GROUP, ".pkg.Thing.Grp");
  // The index refers to the oneof's position in the message, so the oneof itself may be added
  // later, as it is below.
  RenderField(thing, "c1", 6, FieldDescriptorProto_LABEL_OPTIONAL, FieldDescriptorProto_TYPE_INT32)->set_oneof_index(0);
  RenderField(thing, "c2", 7, FieldDescriptorProto_LABEL_OPTIONAL, FieldDescriptorProto_TYPE_STRING)->set_oneof_index(0);
  // Options the pool's own options type cannot read: a message option with a cut-off value.
  FieldDescriptorProto* z = RenderField(thing, "z", 8, FieldDescriptorProto_LABEL_OPTIONAL, FieldDescriptorProto_TYPE_INT32);
  z->mutable_options()->set_deprecated(true);
  // The single byte is the key of field 1 with no value behind it, so it cannot be read as a
  // pkg.Msg. The enclosing length is still correct, so the compiled-in type can keep the field as
  // unknown bytes and `deprecated` survives.
  AppendEncodedOption(z->mutable_options(), 
      RenderBytesField(kBrokenOptionNumber, "\x08"));
  thing->add_oneof_decl()->set_name("choice");
  DescriptorProto* entry = thing->add_nested_type();
  entry->set_name("MEntry");
  // This flag makes `m` a map field, and it also makes the entry message itself render as nothing.
  entry->mutable_options()->set_map_entry(true);
  RenderField(entry, "key", 1, FieldDescriptorProto_LABEL_OPTIONAL, FieldDescriptorProto_TYPE_STRING);
  RenderField(entry, "value", 2, FieldDescriptorProto_LABEL_OPTIONAL, FieldDescriptorProto_TYPE_MESSAGE, ".pkg.Msg");
  DescriptorProto* grp = thing->add_nested_type();
  grp->set_name("Grp");
  RenderField(grp, "g", 1, FieldDescriptorProto_LABEL_OPTIONAL, FieldDescriptorProto_TYPE_INT32);
  EnumDescriptorProto* kind = thing->add_enum_type();
  kind->set_name("Kind");
  kind->add_value()->set_name("K0");
  kind->mutable_value(0)->set_number(0);
  // The number has to lie in a range that Base opens, here 100 to 199.
  RenderExtension(&file, thing, "in_thing", 150, ".pkg.Base", FieldDescriptorProto_TYPE_INT32);

  DescriptorProto* reserved = file.add_message_type();
  reserved->set_name("Reserved");
  RenderField(reserved, "keep", 1, FieldDescriptorProto_LABEL_OPTIONAL, FieldDescriptorProto_TYPE_INT32);
  // Message ranges have exclusive ends: {2, 3} prints as 2, {5, 10} as "5 to 9", and an end of
  // 536870912 as "to max". The field `keep` has number 1, outside them all.
  const int reserved_ranges[][2] = {{2, 3}, {5, 10}, {20, 536870912}};
  for (const auto& range : reserved_ranges) {
    DescriptorProto_ReservedRange* r = reserved->add_reserved_range();
    r->set_start(range[0]);
    r->set_end(range[1]);
  }
  reserved->add_reserved_name("gone");

  EnumDescriptorProto* color = file.add_enum_type();
  color->set_name("Color");
  color->mutable_options()->set_deprecated(true);
  color->add_value()->set_name("RED");
  color->mutable_value(0)->set_number(0);
  EnumValueDescriptorProto* blue = color->add_value();
  blue->set_name("BLUE");
  blue->set_number(2);
  // Each pass appends one more element, so the repeated option ends up holding 1, 2, 3 in that
  // order.
  for (int tag = 1; tag <= 3; ++tag) {
    AppendEncodedOption(blue->mutable_options(), 
        RenderVarintField(kRepeatedOptionNumber, tag));
  }
  // Enum ranges have inclusive ends, unlike those of messages: {1, 1} is the single number 1, and
  // an end of 2147483647 prints as "to max". RED is 0 and BLUE is 2, so neither value is reserved.
  const int enum_reserved[][2] = {{1, 1}, {10, 2147483647}};
  for (const auto& range : enum_reserved) {
    EnumDescriptorProto_EnumReservedRange* r = color->add_reserved_range();
    r->set_start(range[0]);
    r->set_end(range[1]);
  }
  color->add_reserved_name("OLD");

  ServiceDescriptorProto* service = file.add_service();
  service->set_name("Svc");
  // The second method gives the location path test an index other than zero.
  for (const char* name : {"Call", "Other"}) {
    MethodDescriptorProto* method = service->add_method();
    method->set_name(name);
    method->set_input_type(".pkg.Msg");
    method->set_output_type(".pkg.Msg");
  }

  // File-level extensions are indexed in this order: opt 0, msgopt 1, broken 2, tags 3, top 4.
  // Tests fetch the first and the last by index, so a new one belongs at the end.
  RenderExtension(&file, nullptr, "opt", kIntOptionNumber, ".msg.FieldOptions", FieldDescriptorProto_TYPE_INT32);
  RenderExtension(&file, nullptr, "msgopt", kMessageOptionNumber, ".msg.MessageOptions",
                  FieldDescriptorProto_TYPE_MESSAGE, ".pkg.Msg");
  RenderExtension(&file, nullptr, "broken", kBrokenOptionNumber, ".msg.FieldOptions",
                  FieldDescriptorProto_TYPE_MESSAGE, ".pkg.Msg");
  RenderExtension(&file, nullptr, "tags", kRepeatedOptionNumber, ".msg.EnumValueOptions",
                  FieldDescriptorProto_TYPE_INT32)
      ->set_label(FieldDescriptorProto_LABEL_REPEATED);
  RenderExtension(&file, nullptr, "top", 300, ".pkg.Base", FieldDescriptorProto_TYPE_INT32);

  // Comments of Msg and its field a.
  SourceCodeInfo* info = file.mutable_source_code_info();
  SourceCodeInfo_Location* msg_location = info->add_location();
  // A path alternates schema field numbers and indexes: 4 is the file's list of messages and 0 is
  // Msg.
  for (int n : {4, 0}) msg_location->add_path(n);
  for (int n : {3, 4, 9}) msg_location->add_span(n);
  // The uneven spaces in these comments are deliberate, as trimmed and raw rendering differ in
  // them alone.
  msg_location->set_leading_comments("  Foo\n");
  msg_location->set_trailing_comments(" after\n");
  msg_location->add_leading_detached_comments(" detached\n");
  SourceCodeInfo_Location* a_location = info->add_location();
  for (int n : {4, 0, 2, 0}) a_location->add_path(n);
  for (int n : {5, 2, 6, 7}) a_location->add_span(n);
  a_location->set_leading_comments(" one\n two \n");
  // A span of two numbers is no location.
  SourceCodeInfo_Location* bad_span = info->add_location();
  // This path is that of the enum Color, so a lookup does find the entry and it is the span that
  // makes it fail.
  for (int n : {5, 0}) bad_span->add_path(n);
  for (int n : {1, 2}) bad_span->add_span(n);
  return file;
}

// Covers the label rules of proto3: a plain singular field shows none, while an explicitly
// optional or a repeated one does. It uses no custom options and so imports nothing.
FileDescriptorProto RenderProto3File() {
  FileDescriptorProto file;
  file.set_name("render/p3.schema");
  file.set_package("pkg3");
  file.set_syntax("proto3");
  DescriptorProto* p = file.add_message_type();
  p->set_name("P");
  RenderField(p, "x", 1, FieldDescriptorProto_LABEL_OPTIONAL, FieldDescriptorProto_TYPE_INT32);
  FieldDescriptorProto* y = RenderField(p, "y", 2, FieldDescriptorProto_LABEL_OPTIONAL, FieldDescriptorProto_TYPE_INT32);
  y->set_proto3_optional(true);
  // An explicitly optional proto3 field sits alone in a synthetic oneof, here "_y". That is not a
  // real oneof, so the text shows the field directly with its label.
  y->set_oneof_index(0);
  RenderField(p, "r", 3, FieldDescriptorProto_LABEL_REPEATED, FieldDescriptorProto_TYPE_STRING);
  p->add_oneof_decl()->set_name("_y");
  return file;
}

// A pool holding a copy of the descriptor schema (so that custom options can extend its option
// types) and the two files above.
struct RenderPool {
  // The mutex is held across all three builds, which work on the pool's own tables. The result of
  // the schema build is not kept, so a failure there shows up in `errors` or in the files built
  // after it.
  RenderPool() {
    FileDescriptorProto schema;
    DescriptorPool::generated_pool()->FindFileByName(kSchemaFileName)->CopyTo(&schema);
    core::MutexLock lock(pool.mutex());
    for (const FileDescriptorProto* proto : {&schema}) {
      DescriptorBuilder builder(&pool, &pool.tables(), &errors);
      builder.BuildFile(*proto);
    }
    {
      DescriptorBuilder builder(&pool, &pool.tables(), &errors);
      proto2 = builder.BuildFile(RenderProto2File());
    }
    {
      DescriptorBuilder builder(&pool, &pool.tables(), &errors);
      proto3 = builder.BuildFile(RenderProto3File());
    }
  }
  const Descriptor* Message(std::string_view name) const {
    return pool.FindMessageTypeByName(name);
  }
  // `name` is a full name without a leading dot and has to belong to a message in the pool, as the
  // result of the lookup is used unchecked.
  std::string Render(std::string_view name, const DebugStringOptions& options = {}) const {
    std::string text;
    Message(name)->DebugString(0, &text, options, true);
    return text;
  }

  DescriptorPool pool;
  RenderBuildErrors errors;
  // Both descriptors belong to `pool` and are valid as long as this struct lives. They stay null
  // when their build fails, which is why tests require them first.
  const FileDescriptor* proto2 = nullptr;
  const FileDescriptor* proto3 = nullptr;
};

TEST_CASE("A message renders its options, fields, oneofs, maps, groups and extensions") {
  RenderPool render;
  REQUIRE(render.errors.lines.empty());
  REQUIRE(render.proto2 != nullptr);
  // The recorder has to exist before the rendering below, which is what logs the unreadable
  // option.
  testing::LogRecords logs({"descriptor_text.cc"});
  // Enums come before fields, the oneof stands where its first member is, and extensions close the
  // message. MEntry and Grp do not appear as nested messages, because one is shown as a map type
  // and the other inside its field.
  EXPECT_EQ(render.Render("pkg.Thing"),
            "message Thing {\n"
            "  option (.pkg.msgopt) = {\n"
            "    a: 4\n"
            "  };\n"
            "  enum Kind {\n"
            "    K0 = 0;\n"
            "  }\n"
            "  optional int32 x = 1 [default = 5, deprecated = true];\n"
            "  optional string s = 2 [default = \"hi\", json_name = \"sJ\"];\n"
            "  optional int32 y = 3 [deprecated = true, (.pkg.opt) = 7];\n"
            "  map<string, .pkg.Msg> m = 4;\n"
            "  optional group Grp = 5 {\n"
            "    optional int32 g = 1;\n"
            "  }\n"
            "  oneof choice {\n"
            "    int32 c1 = 6;\n"
            "    string c2 = 7;\n"
            "  }\n"
            "  optional int32 z = 8 [deprecated = true];\n"
            "  extend .pkg.Base {\n"
            "    optional int32 in_thing = 150;\n"
            "  }\n"
            "}\n");
  // z's options hold a message option whose bytes do not parse: listed without it, and logged.
  EXPECT_EQ(logs.Take(),
            std::vector<std::string>{"E Found invalid proto option data for: msg.FieldOptions"});

  DebugStringOptions brief;
  brief.brief_groups = true;
  brief.brief_oneofs = true;
  const std::string brief_text = render.Render("pkg.Thing", brief);
  // Searching for both lines as one string also checks that they are adjacent and in order.
  EXPECT_NE(brief_text.find("  optional group Grp = 5 { ... };\n  oneof choice { ... }\n"),
            std::string::npos);
  EXPECT_EQ(brief_text.find("optional int32 g = 1"), std::string::npos);
  // The map entry type renders nothing of its own.
  std::string entry_text;
  render.Message("pkg.Thing.MEntry")->DebugString(0, &entry_text, {}, true);
  EXPECT_EQ(entry_text, "");
}

// A type counts as declared in scope when its containing type is the field's own scope. Loop is a
// top-level message, so its containing type is null and not Loop. Writing its body inside `self`
// would reach `self` again and never end.
TEST_CASE("A group whose type is not declared in its scope renders by name, not recursively") {
  // Loop's group has Loop itself as type, and Loop.Inner's group has Loop: neither type is
  // declared in its field's scope. Loop.Own's is, and renders inside its field.
  FileDescriptorProto file;
  file.set_name("render/loop.schema");
  file.set_package("pkg");
  DescriptorProto* loop = file.add_message_type();
  loop->set_name("Loop");
  RenderField(loop, "self", 1, FieldDescriptorProto_LABEL_OPTIONAL,
              FieldDescriptorProto_TYPE_GROUP, ".pkg.Loop");
  RenderField(loop, "own", 2, FieldDescriptorProto_LABEL_REPEATED,
              FieldDescriptorProto_TYPE_GROUP, ".pkg.Loop.Own");
  DescriptorProto* own = loop->add_nested_type();
  own->set_name("Own");
  RenderField(own, "v", 3, FieldDescriptorProto_LABEL_OPTIONAL, FieldDescriptorProto_TYPE_INT32);
  DescriptorProto* inner = loop->add_nested_type();
  inner->set_name("Inner");
  RenderField(inner, "back", 4, FieldDescriptorProto_LABEL_OPTIONAL,
              FieldDescriptorProto_TYPE_GROUP, ".pkg.Loop");
  // No custom options are used, so this pool needs no copy of the schema, and options are read
  // with the compiled-in types.
  DescriptorPool pool;
  const FileDescriptor* built;
  {
    core::MutexLock lock(pool.mutex());
    // There is no error collector here, so a failed build shows only as a null result.
    DescriptorBuilder builder(&pool, &pool.tables(), nullptr);
    built = builder.BuildFile(file);
  }
  REQUIRE(built != nullptr);
  std::string text;
  built->message_type(0)->DebugString(0, &text, {}, true);
  // Inner comes first although it was added last, since nested messages are written before fields.
  // Own is missing there because its body is written inside the field.
  EXPECT_EQ(text,
            "message Loop {\n"
            "  message Inner {\n"
            "    optional group .pkg.Loop = 4;\n"
            "  }\n"
            "  optional group .pkg.Loop = 1;\n"
            "  repeated group Own = 2 {\n"
            "    optional int32 v = 3;\n"
            "  }\n"
            "}\n");
}

TEST_CASE("Extension ranges, reserved ranges and names render in their short forms") {
  RenderPool render;
  REQUIRE(render.proto2 != nullptr);
  EXPECT_EQ(render.Render("pkg.Base"),
            "message Base {\n"
            "  extensions 100 to 199;\n"
            "  extensions 300;\n"
            "  extensions 1000 to 536870911;\n"
            "}\n");
  EXPECT_EQ(render.Render("pkg.Reserved"),
            "message Reserved {\n"
            "  optional int32 keep = 1;\n"
            "  reserved 2, 5 to 9, 20 to max;\n"
            "  reserved \"gone\";\n"
            "}\n");
  // Each one-line text carries the process's debug marker after its first separator.
  const std::string marker =
      internal::enable_debug_text_format_marker ? std::string(internal::kDebugStringSilentMarker)
                                                : "";
  // The closing spaces differ by kind: declarations end in " ] " before the semicolon, metadata in
  // " ]".
  EXPECT_EQ(render.Render("pkg.Declared"),
            "message Declared {\n"
            "  extensions 500 to 599 [ declaration = { number: " + marker +
                "500 full_name: \".pkg.dec500\" type: \"int32\" }, declaration = { number: " +
                marker + "501 full_name: \".pkg.dec501\" type: \"int32\" } ] ;\n"
            "  extensions 700 [ metadata = { name: " + marker + "\"m\" } ];\n"
            "  extensions 800 to 899;\n"
            "}\n");
  const EnumDescriptor* color = render.proto2->enum_type(0);
  // A repeated option is listed as one entry per element, each with the full name.
  EXPECT_EQ(color->DebugString(),
            "enum Color {\n"
            "  option deprecated = true;\n"
            "  RED = 0;\n"
            "  BLUE = 2 [(.pkg.tags) = 1, (.pkg.tags) = 2, (.pkg.tags) = 3];\n"
            "  reserved 1, 10 to max;\n"
            "  reserved \"OLD\";\n"
            "}\n");
}

TEST_CASE("A field renders alone, an extension inside its extend block") {
  RenderPool render;
  REQUIRE(render.proto2 != nullptr);
  REQUIRE(render.proto3 != nullptr);
  struct Case {
    const FieldDescriptor* field;
    const char* text;
  };
  const Descriptor* thing = render.Message("pkg.Thing");
  const Descriptor* p = render.Message("pkg3.P");
  // The cases cover the label rules one by one: a member of a real oneof and a plain proto3 field
  // have none, while `y` keeps "optional" through its synthetic oneof. Extensions are indented one
  // level inside their block.
  const Case cases[] = {
      {render.proto2->extension(4), "extend .pkg.Base {\n  optional int32 top = 300;\n}\n"},
      {thing->extension(0), "extend .pkg.Base {\n  optional int32 in_thing = 150;\n}\n"},
      {thing->FindFieldByName("x"), "optional int32 x = 1 [default = 5, deprecated = true];\n"},
      {thing->FindFieldByName("c1"), "int32 c1 = 6;\n"},
      {p->FindFieldByName("x"), "int32 x = 1;\n"},
      {p->FindFieldByName("y"), "optional int32 y = 2;\n"},
      {p->FindFieldByName("r"), "repeated string r = 3;\n"},
      // A field of the compiled-in schema, listed through the generated pool.
      {DescriptorPool::generated_pool()
           ->FindMessageTypeByName("msg.FieldOptions")
           ->FindFieldByName("packed"),
       "optional bool packed = 2;\n"},
  };
  for (const Case& c : cases) {
    // A lookup by a wrong name gives null, which has to stop the test before the call below.
    REQUIRE(c.field != nullptr);
    EXPECT_EQ(c.field->DebugString(), c.text);
  }
  // This function gives the entry message for a map field; the map<...> form is put together by
  // DebugString alone.
  EXPECT_EQ(thing->FindFieldByName("m")->FieldTypeNameDebugString(), ".pkg.Thing.MEntry");
  // For a group it gives the keyword and not the message name, which the renderer adds separately.
  EXPECT_EQ(thing->FindFieldByName("grp")->FieldTypeNameDebugString(), "group");
  EXPECT_EQ(render.Render("pkg3.P"),
            "message P {\n  int32 x = 1;\n  optional int32 y = 2;\n  repeated string r = 3;\n}\n");
}

TEST_CASE("Comments of source locations render trimmed or raw") {
  RenderPool render;
  REQUIRE(render.proto2 != nullptr);
  DebugStringOptions trimmed;
  trimmed.comments = true;
  // Trimming applies to the comment as a whole: " one\n two \n" becomes "one\n two", and the inner
  // space stays. With the "// " put in front, the second line therefore has two spaces.
  EXPECT_EQ(render.Render("pkg.Msg", trimmed),
            "// detached\n"
            "\n"
            "// Foo\n"
            "message Msg {\n"
            "  // one\n"
            "  //  two\n"
            "  optional int32 a = 1;\n"
            "}\n"
            "// after\n");
  DebugStringOptions raw = trimmed;
  raw.raw_comments = true;
  // Raw mode drops one final line feed and adds no space of its own, so "  Foo" keeps both spaces
  // and " two " also keeps the one at its end.
  EXPECT_EQ(render.Render("pkg.Msg", raw),
            "// detached\n"
            "\n"
            "//  Foo\n"
            "message Msg {\n"
            "  // one\n"
            "  // two \n"
            "  optional int32 a = 1;\n"
            "}\n"
            "// after\n");
  // Without the comments flag nothing is looked up.
  EXPECT_EQ(render.Render("pkg.Msg"), "message Msg {\n  optional int32 a = 1;\n}\n");
}

TEST_CASE("Every element kind computes its location path") {
  RenderPool render;
  REQUIRE(render.proto2 != nullptr);
  const FileDescriptor* file = render.proto2;
  const Descriptor* thing = render.Message("pkg.Thing");
  // The lambda is generic because the descriptor classes are used here by their own types, each
  // with its own GetLocationPath.
  const auto path_of = [](const auto* element) {
    std::vector<int> path;
    element->GetLocationPath(&path);
    return path;
  };
  using Path = std::vector<int>;
  EXPECT_EQ(path_of(render.Message("pkg.Msg")), Path{4, 0});
  EXPECT_EQ(path_of(thing), Path{4, 3});
  // Grp is nested type 1 of message 3, since MEntry was added before it. The path of the outer
  // message comes first, followed by field number 3 and the index.
  EXPECT_EQ(path_of(render.Message("pkg.Thing.Grp")), Path{4, 3, 3, 1});
  EXPECT_EQ(path_of(thing->FindFieldByName("s")), Path{4, 3, 2, 1});
  // An extension nested in a message uses number 6 below that message's path, while a file-level
  // one starts with 7.
  EXPECT_EQ(path_of(thing->extension(0)), Path{4, 3, 6, 0});
  EXPECT_EQ(path_of(file->extension(4)), Path{7, 4});
  EXPECT_EQ(path_of(thing->oneof_decl(0)), Path{4, 3, 8, 0});
  EXPECT_EQ(path_of(thing->enum_type(0)), Path{4, 3, 4, 0});
  EXPECT_EQ(path_of(file->enum_type(0)), Path{5, 0});
  EXPECT_EQ(path_of(file->enum_type(0)->value(1)), Path{5, 0, 2, 1});
  EXPECT_EQ(path_of(file->service(0)), Path{6, 0});
  EXPECT_EQ(path_of(file->service(0)->method(1)), Path{6, 0, 2, 1});
}

TEST_CASE("GetSourceLocation reads spans of three or four numbers") {
  RenderPool render;
  REQUIRE(render.proto2 != nullptr);
  // The same object is filled twice, so the second successful call must overwrite what the first
  // one left.
  SourceLocation location;
  REQUIRE(render.proto2->GetSourceLocation({4, 0}, &location));
  EXPECT_EQ(location.start_line, 3);
  EXPECT_EQ(location.start_column, 4);
  EXPECT_EQ(location.end_line, 3);
  EXPECT_EQ(location.end_column, 9);
  EXPECT_EQ(location.leading_comments, "  Foo\n");
  EXPECT_EQ(location.trailing_comments, " after\n");
  EXPECT_EQ(location.leading_detached_comments, std::vector<std::string>{" detached\n"});
  REQUIRE(render.proto2->GetSourceLocation({4, 0, 2, 0}, &location));
  EXPECT_EQ(location.start_line, 5);
  EXPECT_EQ(location.start_column, 2);
  EXPECT_EQ(location.end_line, 6);
  EXPECT_EQ(location.end_column, 7);
  EXPECT_FALSE(render.proto2->GetSourceLocation({5, 0}, &location));  // span of two numbers
  EXPECT_FALSE(render.proto2->GetSourceLocation({4, 1}, &location));  // no such location
  EXPECT_FALSE(render.proto3->GetSourceLocation({4, 0}, &location));  // no source information
}

TEST_CASE("A coded stream's extension registry decides where extensions are looked up") {
  RenderPool render;
  REQUIRE(render.proto2 != nullptr);
  const Descriptor* options_type = render.Message("msg.FieldOptions");
  REQUIRE(options_type != nullptr);
  const FieldDescriptor* extension = render.proto2->extension(0);
  // Guards the index used above: the bytes below carry the number of `opt`, and another extension
  // would make the cases meaningless.
  REQUIRE(extension->full_name() == "pkg.opt");
  const DescriptorPool empty_pool;
  struct Case {
    const char* what;
    const DescriptorPool* registry;  // null: none set, the type's own pool answers
    bool known;
  };
  const Case cases[] = {
      {"no registry", nullptr, true},
      {"the pool of the extension", &render.pool, true},
      {"a pool without it", &empty_pool, false},
  };
  const std::string bytes = RenderVarintField(kIntOptionNumber, 7);
  for (const Case& c : cases) {
    CAPTURE(c.what);
    // Declared before the message so that it is destroyed after it, since the message is built
    // from a prototype that the factory made.
    DynamicMessageFactory factory;
    std::unique_ptr<Message> options(
        static_cast<Message*>(factory.GetPrototype(options_type)->New(nullptr)));
    io::CodedInputStream input(reinterpret_cast<const uint8_t*>(bytes.data()),
                               static_cast<int>(bytes.size()));
    if (c.registry != nullptr) input.SetExtensionRegistry(c.registry, &factory);
    REQUIRE(options->ParseFromCodedStream(&input));
    const Reflection* reflection = options->GetReflection();
    EXPECT_EQ(reflection->HasField(*options, extension), c.known);
    // A field that the registry does not know is not lost but kept as one unknown field. Checking
    // both sides shows that the value landed in exactly one place.
    EXPECT_EQ(reflection->GetUnknownFields(*options).field_count(), c.known ? 0 : 1);
  }
}

}  // namespace
}  // namespace msg
