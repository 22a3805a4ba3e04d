// Dynamic messages: prototypes per factory, recursive types, defaults, arenas and destruction;
// the parse tables reflection builds for them; and swapping through reflection.
#include "msg/dynamic_message.h"

#include <malloc.h>

#include <memory>
#include <string>
#include <vector>

#include "core/base/internal/malloc_extension.h"
#include "core/strings/cord.h"
#include "core/strings/str_cat.h"
#include "core/synchronization/mutex.h"
#include "msg/arena.h"
#include "msg/compiler/compiler.h"
#include "msg/descriptor.h"
#include "msg/internal/descriptor_builder.h"
#include "msg/internal/parse_table.h"
#include "msg/internal/tc_parser.h"
#include "msg/reflection.h"
#include "msg/testing/reflection_types.msg.h"
#include "msg/testing/wire_kinds.msg.h"
#include "msg/text_format.h"
#include "net/msg/proto/descriptor.msg.h"
#include "testing/child_process.h"
#include "testing/test.h"
#include "vfull/test_messages.msg.h"

namespace msg {
namespace dynamic_message_test {
namespace {

// Compiles schema `text` as file "t.schema" and builds it into `pool`; `edit` may change the
// schema message first.
const FileDescriptor* BuildSchema(DescriptorPool* pool, const std::string& text,
                                  void (*edit)(FileDescriptorProto*) = nullptr,
                                  const char* name = "t.schema",
                                  const std::string& import_text = "") {
  // The import's text is given to the compiler alone. A schema that imports "dep.schema" needs
  // that file built into `pool` by an earlier call, since the builder below receives just the one
  // file.
  compiler::Compiler schema_compiler;
  schema_compiler.AddSource(name, text);
  if (!import_text.empty()) schema_compiler.AddSource("dep.schema", import_text);
  std::string bytes;
  const bool compiled = schema_compiler.Compile(name, &bytes);
  // Captured before the check, so that a failed compile reports its first error along with the
  // failure.
  CAPTURE(schema_compiler.errors().empty() ? "" : schema_compiler.errors()[0]);
  REQUIRE(compiled);
  FileDescriptorProto proto;
  REQUIRE(proto.ParseFromString(bytes));
  // The edit comes after compilation and before the build, so a test can set options on the schema
  // message without the compiler seeing them.
  if (edit != nullptr) edit(&proto);
  // The builder writes to the pool's tables, so the pool's mutex is held from here until the
  // function returns. The file returned belongs to the pool.
  core::MutexLock lock(pool->mutex());
  DescriptorBuilder builder(pool, &pool->tables(), nullptr);
  const FileDescriptor* file = builder.BuildFile(proto);
  REQUIRE(file != nullptr);
  return file;
}

// M has one field for each kind of storage the tests tell apart: plain scalar, three string
// representations, eager and lazy message, repeated, map, oneof, enum and group. Gappy leaves out
// 1, 3 and 4, so a value such as 3 is undeclared. R reaches itself both directly and through its
// map's entry type.
const char kKindsSchema[] = R"(
syntax = "proto2";
package pkg;
enum Gappy { G0 = 0; G2 = 2; G5 = 5; }
message Leaf { optional int32 v = 1; }
message M {
  optional int32 i = 1;
  optional string s = 2 [default = "xyz"];
  optional string c = 3 [ctype = CORD, default = "abc"];
  optional bytes p = 4 [ctype = STRING_PIECE];
  optional Leaf leaf = 5;
  optional Leaf lazy = 6 [lazy = true];
  repeated int64 r = 7;
  repeated string rs = 8;
  repeated bytes rc = 9 [ctype = CORD];
  repeated Leaf rl = 10;
  map<string, Leaf> ml = 11;
  oneof pick { int32 oi = 12; string os = 13; Leaf ol = 14; }
  optional Gappy gappy = 15;
  optional group G = 16 { optional int32 g = 17; }
  extensions 100 to 199;
}
message R {
  optional R self = 1;
  map<int32, R> children = 2;
  optional int32 v = 3;
}
message Empty {}
)";

// The pool owns the descriptors that a factory uses as keys and lays types out from. Tests
// therefore declare the KindsPool before the factory, so that it is destroyed after it.
struct KindsPool {
  KindsPool() { file = BuildSchema(&pool, kKindsSchema); }
  const Descriptor* Type(const char* name) const { return pool.FindMessageTypeByName(name); }
  DescriptorPool pool;
  const FileDescriptor* file;
};

// One varint field in wire format: the tag, number << 3 with wire type 0, then the value. V(1, 7)
// is 08 07; V(100, 1) has the tag 800 and gives A0 06 01. Number 0 gives a single zero tag byte,
// so V(0, x).substr(1) is the bare varint of x, which the packed enum tests rely on.
std::string V(int number, uint64_t value) {
  std::string s;
  // Seven bits go out per round, lowest first, with the high bit set on all but the last byte. The
  // test sits inside the loop so that a zero still writes one byte.
  for (uint64_t v = static_cast<uint64_t>(number) << 3;; v >>= 7) {
    if (v < 0x80) {
      s.push_back(static_cast<char>(v));
      break;
    }
    s.push_back(static_cast<char>((v & 0x7F) | 0x80));
  }
  for (;; value >>= 7) {
    if (value < 0x80) {
      s.push_back(static_cast<char>(value));
      break;
    }
    s.push_back(static_cast<char>((value & 0x7F) | 0x80));
  }
  return s;
}
// A length-delimited field: V writes the tag and the payload's size, and the tag is then turned
// into wire type 2. Len(2, "a") is 12 01 61. The OR also works for tags of several bytes, because
// the low three bits are in the first byte and V leaves them zero.
std::string Len(int number, const std::string& payload) {
  std::string s = V(number, payload.size());
  s[0] = static_cast<char>(s[0] | 2);  // the wire type sits in the tag's first byte
  return s + payload;
}

// A message of pkg.M with every kind of field set, from wire bytes.
std::string FullKindsBytes() {
  // Known fields come first in ascending number, then those that end up unknown: 3 is not a Gappy
  // value, 100 lies in the extension range with no extension declared, and 30 is no field of M.
  // The 300-byte cord needs a two-byte length. The 40-byte map key is too long for the inline
  // buffer of the usual std::string implementations, so its storage must be freed too.
  return V(1, 7) + Len(2, "str") + Len(3, std::string(300, 'c')) + Len(4, "piece") +
         Len(5, V(1, 3)) + Len(6, V(1, 4)) + V(7, 1) + V(7, 2) + Len(8, "a") + Len(8, "b") +
         Len(9, "cord") + Len(10, V(1, 9)) +
         Len(11, Len(1, std::string(40, 'k')) + Len(2, V(1, 5))) + Len(14, V(1, 6)) + V(15, 5) +
         V(15, 3) + V(100, 1) + V(30, 8);
}

TEST_CASE("A factory gives one prototype per type; another factory its own") {
  KindsPool kp;
  DynamicMessageFactory factory;
  const Message* first = factory.GetPrototype(kp.Type("pkg.M"));
  REQUIRE(first != nullptr);
  // The second request finds the record made by the first and returns the same pointer, so callers
  // may compare prototypes by address.
  EXPECT_EQ(factory.GetPrototype(kp.Type("pkg.M")), first);
  EXPECT_EQ(first->GetDescriptor(), kp.Type("pkg.M"));
  DynamicMessageFactory other;
  // Records are kept per factory, so the same descriptor yields a separate layout, reflection and
  // prototype here.
  EXPECT(other.GetPrototype(kp.Type("pkg.M")) != first);
}

TEST_CASE("A self-recursive type's prototype points at itself") {
  KindsPool kp;
  DynamicMessageFactory factory;
  const Descriptor* r_type = kp.Type("pkg.R");
  const Message* prototype = factory.GetPrototype(r_type);
  const Reflection* r = prototype->GetReflection();
  // Reading an unset message field returns the default instance of the field's type. For `self`
  // that type is R, so the address must be that of the prototype being read.
  EXPECT_EQ(&r->GetMessage(*prototype, r_type->FindFieldByName("self")), prototype);
  // The map's entry type is built once and refers back to R's prototype.
  const Descriptor* entry = r_type->FindFieldByName("children")->message_type();
  // The entry type was built along with R. This request returns that record, whose value field
  // must lead back to R's prototype and not to a second one.
  const Message* entry_prototype = factory.GetPrototype(entry);
  EXPECT_EQ(&entry_prototype->GetReflection()->GetMessage(*entry_prototype, entry->map_value()),
            prototype);
  // A message nested three deep reads and writes through its own reflection.
  Message* m = static_cast<Message*>(prototype->New(nullptr));
  // The child has type R as well, so the same reflection `r` serves at each depth. MutableMessage
  // creates the message when the field is unset.
  Message* child = r->MutableMessage(m, r_type->FindFieldByName("self"));
  r->SetInt32(r->MutableMessage(child, r_type->FindFieldByName("self")),
              r_type->FindFieldByName("v"), 4);
  Message* copy = static_cast<Message*>(prototype->New(nullptr));
  REQUIRE(copy->ParseFromString(m->SerializeAsString()));
  // Read from the outside in: 0A 04 is `self` with four bytes, 0A 02 is its own `self` with two,
  // and 18 04 is field 3 (3 << 3 = 0x18) holding 4.
  EXPECT_EQ(copy->SerializeAsString(), std::string("\x0a\x04\x0a\x02\x18\x04", 6));
  delete m;
  delete copy;
}

TEST_CASE("Declared defaults read through a new dynamic message") {
  KindsPool kp;
  DynamicMessageFactory factory;
  const Descriptor* type = kp.Type("pkg.M");
  Message* m = static_cast<Message*>(factory.GetPrototype(type)->New(nullptr));
  const Reflection* r = m->GetReflection();
  EXPECT_EQ(r->GetString(*m, type->FindFieldByName("s")), "xyz");
  EXPECT_EQ(r->GetString(*m, type->FindFieldByName("c")), "abc");
  // Gappy declares no default for the field, so the enum's first value, 0, is read.
  EXPECT_EQ(r->GetEnumValue(*m, type->FindFieldByName("gappy")), 0);
  // Reading a default must not make the field present, or it would be serialized from then on.
  EXPECT(!r->HasField(*m, type->FindFieldByName("c")));
  delete m;
}

TEST_CASE("Dynamic messages of every field kind parse, copy and serialize on the heap and arena") {
  KindsPool kp;
  DynamicMessageFactory factory;
  const Message* prototype = factory.GetPrototype(kp.Type("pkg.M"));
  const std::string bytes = FullKindsBytes();
  Arena arena;
  // The null arena puts the messages on the heap, the second round on `arena`. The same bytes go
  // through both because ownership of strings, cords and sub-messages differs between the two.
  for (Arena* a : {static_cast<Arena*>(nullptr), &arena}) {
    Message* m = static_cast<Message*>(prototype->New(a));
    REQUIRE(m->ParseFromString(bytes));
    Message* copy = static_cast<Message*>(prototype->New(a));
    copy->CopyFrom(*m);
    // Undefined closed-enum numbers and unknown numbers are kept as unknown fields, written
    // after the known ones: same size, and the same bytes again after a re-parse.
    EXPECT_EQ(copy->SerializeAsString(), m->SerializeAsString());
    // The size can be compared with the input because nothing in it is merged or dropped: repeated
    // `r` stays unpacked under proto2, and each singular field has one value its field can hold.
    EXPECT_EQ(m->ByteSizeLong(), bytes.size());
    Message* again = static_cast<Message*>(prototype->New(a));
    REQUIRE(again->ParseFromString(m->SerializeAsString()));
    EXPECT_EQ(again->SerializeAsString(), m->SerializeAsString());
    // Messages on the arena are released with it, so deleting them here would free memory the heap
    // does not own.
    if (a == nullptr) {
      delete m;
      delete copy;
      delete again;
    }
  }
}

TEST_CASE("A lazy field keeps its bytes as they came, and its size is theirs") {
  KindsPool kp;
  DynamicMessageFactory factory;
  const Message* prototype = factory.GetPrototype(kp.Type("pkg.M"));
  // Two values of one field: a parsed and re-encoded message would be two bytes shorter.
  const std::string bytes = Len(6, V(1, 3) + V(1, 4)) + V(7, 1);
  Message* m = static_cast<Message*>(prototype->New(nullptr));
  REQUIRE(m->ParseFromString(bytes));
  // Eight bytes: 32 04 08 03 08 04 for the lazy field and 38 01 for `r`. Were the size taken from
  // a parsed Leaf, in which the later value 4 replaces 3, the count would be six and would
  // disagree with the bytes written.
  EXPECT_EQ(m->ByteSizeLong(), bytes.size());
  EXPECT_EQ(m->SerializeAsString(), bytes);
  // Well-formed bytes are held; malformed ones fail the parse.
  EXPECT(!m->ParseFromString(Len(6, "\x0F")));
  delete m;
}

TEST_CASE("Types past the table's 16-bit counts and offsets parse through reflection") {
  // 65,540 fields; or 16,400 oneofs, whose case words put the has-bits past 65,535 bytes.
  for (const bool oneofs : {false, true}) {
    CAPTURE(oneofs);
    // 65,540 fields exceed what a 16-bit count can hold (65,535). 16,400 oneofs at four bytes of
    // case word each take 65,600 bytes, past a 16-bit offset with far fewer fields.
    const int count = oneofs ? 16400 : 65540;
    FileDescriptorProto proto;
    proto.set_name("big.schema");
    proto.set_package("big");
    DescriptorProto* m = proto.add_message_type();
    m->set_name("M");
    for (int i = 1; i <= count; ++i) {
      FieldDescriptorProto* field = m->add_field();
      field->set_name(core::StrCat("f", i));
      field->set_number(i);
      field->set_label(FieldDescriptorProto_LABEL_OPTIONAL);
      field->set_type(FieldDescriptorProto_TYPE_INT32);
      if (oneofs) {
        m->add_oneof_decl()->set_name(core::StrCat("o", i));
        // Each field gets a oneof of its own. Numbers start at 1 and oneof indexes at 0, so field
        // i belongs to the oneof added on the line above, index i - 1.
        field->set_oneof_index(i - 1);
      }
    }
    // The string is the last field in declaration order and in no oneof, so both layouts also have
    // a field tracked by a has-bit beside the large group.
    FieldDescriptorProto* last = m->add_field();
    last->set_name("tail");
    last->set_number(count + 1);
    last->set_label(FieldDescriptorProto_LABEL_OPTIONAL);
    last->set_type(FieldDescriptorProto_TYPE_STRING);
    DescriptorPool pool;
    {
      core::MutexLock lock(pool.mutex());
      DescriptorBuilder builder(&pool, &pool.tables(), nullptr);
      REQUIRE(builder.BuildFile(proto) != nullptr);
    }
    const Descriptor* type = pool.FindMessageTypeByName("big.M");
    DynamicMessageFactory factory;
    // Declared after the factory, so the message is destroyed first; its destruction needs the
    // type record that the factory owns.
    std::unique_ptr<Message> message(
        static_cast<Message*>(factory.GetPrototype(type)->New(nullptr)));
    // A low number, the last number of the large group and the string after it. They are in
    // ascending order, so the serialized message can be compared with the input directly.
    const std::string bytes = V(3, 9) + V(count, 7) + Len(count + 1, "t");
    REQUIRE(message->ParseFromString(bytes));
    const Reflection* r = message->GetReflection();
    EXPECT_EQ(r->GetInt32(*message, type->FindFieldByNumber(count)), 7);
    EXPECT_EQ(r->GetInt32(*message, type->FindFieldByNumber(3)), 9);
    EXPECT_EQ(r->GetString(*message, type->FindFieldByNumber(count + 1)), "t");
    std::vector<const FieldDescriptor*> set;
    r->ListFields(*message, &set);
    // Exactly the three parsed fields are present. A has-bit or case word addressed with a
    // truncated offset would show up as an extra or a missing field.
    EXPECT_EQ(set.size(), 3u);
    EXPECT_EQ(message->SerializeAsString(), bytes);
  }
}

// The schema message of `source` ("t.schema"), compiled without the pool's rules.
FileDescriptorProto UncheckedSchema(const char* source) {
  // With its pool rules on, the compiler could refuse a schema before it got to the pool under
  // test. Turning them off leaves that decision to the pool.
  compiler::CompileOptions options;
  options.check_pool_rules = false;
  compiler::Compiler schema_compiler(options);
  schema_compiler.AddSource("t.schema", source);
  std::string bytes;
  REQUIRE(schema_compiler.Compile("t.schema", &bytes));
  FileDescriptorProto proto;
  REQUIRE(proto.ParseFromString(bytes));
  return proto;
}

TEST_CASE("A map-entry type of another shape is refused, also by a pool that trusts its schemas") {
  // The entry below (a lazy oneof member as its value) would be written field by field, unset
  // members included. A pool that builds lazily skips validation but still checks the shape.
  const auto refused = [](bool lazy, void (*edit)(FileDescriptorProto*)) {
    FileDescriptorProto proto = UncheckedSchema(R"(syntax = "proto2"; package pkg;
message Leaf { optional int32 v = 1; }
message E { optional int32 key = 1; oneof o { Leaf value = 2 [lazy = true]; } }
)");
    // Message 1 is E; the option turns an ordinary message into a map entry after compilation.
    // `edit` runs afterwards, so each case starts from the same entry with the oneof and changes
    // it.
    proto.mutable_message_type(1)->mutable_options()->set_map_entry(true);
    if (edit != nullptr) edit(&proto);
    // A fresh pool for each call: the cases all use the same file and type names, and one left
    // from an earlier case could cause a refusal by itself.
    DescriptorPool pool;
    if (lazy) pool.InternalSetLazilyBuildDependencies();
    core::MutexLock lock(pool.mutex());
    DescriptorBuilder builder(&pool, &pool.tables(), nullptr);
    return builder.BuildFile(proto) == nullptr;
  };
  for (const bool lazy : {false, true}) {
    CAPTURE(lazy);
    // The unedited schema, where the value is a lazy oneof member.
    EXPECT(refused(lazy, nullptr));
    // Without the oneof, a message key, or three fields.
    EXPECT(refused(lazy, [](FileDescriptorProto* f) {
      // The declaration and the field's index are cleared together. An index left pointing at a
      // removed oneof would be a different error from the one this case is about.
      f->mutable_message_type(1)->clear_oneof_decl();
      f->mutable_message_type(1)->mutable_field(1)->clear_oneof_index();
      f->mutable_message_type(1)->mutable_field(0)->set_type(FieldDescriptorProto_TYPE_MESSAGE);
      f->mutable_message_type(1)->mutable_field(0)->set_type_name(".pkg.Leaf");
    }));
    EXPECT(refused(lazy, [](FileDescriptorProto* f) {
      f->mutable_message_type(1)->clear_oneof_decl();
      f->mutable_message_type(1)->mutable_field(1)->clear_oneof_index();
      *f->mutable_message_type(1)->add_field() = f->message_type(0).field(0);
      // The copied field is Leaf's `v`, number 1, which `key` already has. Renumbering it to 3
      // leaves the number of fields as what is wrong with the entry.
      f->mutable_message_type(1)->mutable_field(2)->set_number(3);
    }));
  }
  // The shape alone is what a lazily building pool needs.
  EXPECT_FALSE(refused(true, [](FileDescriptorProto* f) {
    f->mutable_message_type(1)->clear_oneof_decl();
    f->mutable_message_type(1)->mutable_field(1)->clear_oneof_index();
  }));
}

// Builds `proto` in `pool` as a pool that builds lazily and trusts its schemas does (no
// validation) and returns its message type `name`.
const Descriptor* BuildTrusted(DescriptorPool* pool, const FileDescriptorProto& proto,
                               const char* name) {
  // Set before the builder runs, because this mode decides which checks the build makes.
  pool->InternalSetLazilyBuildDependencies();
  {
    // The mutex is held for the build alone and released before the lookup by name.
    core::MutexLock lock(pool->mutex());
    DescriptorBuilder builder(pool, &pool->tables(), nullptr);
    REQUIRE(builder.BuildFile(proto) != nullptr);
  }
  const Descriptor* type = pool->FindMessageTypeByName(name);
  REQUIRE(type != nullptr);
  return type;
}

TEST_CASE("A singular field of a map-entry type, from a pool that trusts its schemas, is one "
          "message") {
  // A validating pool refuses such a field; a lazily building one keeps it, and it is stored as a
  // message: read as a map, its message was taken for a map's storage.
  FileDescriptorProto proto = UncheckedSchema(R"(syntax = "proto2"; package pkg;
message E { optional int32 key = 1; optional string value = 2; }
message M { optional E one = 1; repeated E many = 2; }
)");
  // Set after compilation: message 0 is E, written as a plain message so that M can name it in
  // both a singular and a repeated field.
  proto.mutable_message_type(0)->mutable_options()->set_map_entry(true);
  DescriptorPool pool;
  const Descriptor* type = BuildTrusted(&pool, proto, "pkg.M");
  const FieldDescriptor* one = type->FindFieldByName("one");
  const FieldDescriptor* many = type->FindFieldByName("many");
  // Being a map takes both an entry type and a repeated field. `one` and `many` share the type E
  // and differ in their label alone, so the label decides how each is stored.
  EXPECT_FALSE(one->is_map());
  EXPECT(many->is_map());

  DynamicMessageFactory factory;
  const Message* prototype = factory.GetPrototype(type);
  std::unique_ptr<Message> message(static_cast<Message*>(prototype->New(nullptr)));
  // Field 1 is 0A 05 08 05 12 01 61, one E with key 5 and value "a". Field 2 has the same form
  // with key 1 and value "x", but is parsed into map storage.
  const std::string bytes = Len(1, V(1, 5) + Len(2, "a")) + Len(2, V(1, 1) + Len(2, "x"));
  REQUIRE(message->ParseFromString(bytes));
  const Reflection* r = message->GetReflection();
  const Message& held = r->GetMessage(*message, one);
  // `held` is an E, so it is read through its own reflection; `r` describes the layout of M.
  EXPECT_EQ(held.GetReflection()->GetInt32(held, held.GetDescriptor()->FindFieldByNumber(1)), 5);
  EXPECT_EQ(r->FieldSize(*message, many), 1);
  EXPECT_EQ(message->ByteSizeLong(), bytes.size());
  EXPECT_EQ(message->SerializeAsString(), bytes);
  std::unique_ptr<Message> copy(static_cast<Message*>(prototype->New(nullptr)));
  copy->CopyFrom(*message);
  // Copying handles the two storages by different paths, so both fields are checked again in the
  // copy.
  EXPECT_EQ(copy->SerializeAsString(), bytes);
  std::string text;
  REQUIRE(TextFormat::Printer().PrintToString(*copy, &text));
  EXPECT_EQ(text, "one {\n  key: 5\n  value: \"a\"\n}\nmany {\n  key: 1\n  value: \"x\"\n}\n");
}

TEST_CASE("A placeholder enum's value is found by its number: its values copy as they parsed") {
  // A pool that trusts its schemas stands a placeholder with one value, 0, in for a missing enum.
  FileDescriptorProto proto;
  proto.set_name("p.schema");
  proto.set_package("p");
  DescriptorProto* m = proto.add_message_type();
  m->set_name("M");
  FieldDescriptorProto* field = m->add_field();
  field->set_name("many");
  field->set_number(1);
  field->set_label(FieldDescriptorProto_LABEL_REPEATED);
  field->set_type(FieldDescriptorProto_TYPE_ENUM);
  // The leading dot makes the name fully qualified. Nothing in the pool defines it, which is what
  // brings in the placeholder.
  field->set_type_name(".missing.E");
  DescriptorPool pool;
  const Descriptor* type = BuildTrusted(&pool, proto, "p.M");
  const FieldDescriptor* many = type->field(0);
  const EnumDescriptor* placeholder = many->enum_type();
  REQUIRE(placeholder != nullptr);
  REQUIRE(placeholder->is_placeholder());
  // The lookup by number must return the placeholder's own value object. The creating variant has
  // to find it as well, and not make a second value for 0; a number other than 0 gives null in the
  // plain lookup.
  EXPECT_EQ(placeholder->FindValueByNumber(0), placeholder->value(0));
  EXPECT_EQ(placeholder->FindValueByNumberCreatingIfUnknown(0), placeholder->value(0));
  EXPECT_EQ(placeholder->FindValueByNumber(5), nullptr);

  DynamicMessageFactory factory;
  const Message* prototype = factory.GetPrototype(type);
  std::unique_ptr<Message> message(static_cast<Message*>(prototype->New(nullptr)));
  REQUIRE(message->ParseFromString(V(1, 0) + V(1, 5) + V(1, 0)));
  const Reflection* r = message->GetReflection();
  EXPECT_EQ(r->FieldSize(*message, many), 2);  // 5 is undeclared: an unknown field
  std::unique_ptr<Message> copy(static_cast<Message*>(prototype->New(nullptr)));
  copy->CopyFrom(*message);
  EXPECT_EQ(copy->GetReflection()->FieldSize(*copy, many), 2);
  // Compared with the parsed message's output and not with the input, because the order changes:
  // the two zeros are written first and the unknown 5 after them, 08 00 08 00 08 05.
  EXPECT_EQ(copy->SerializeAsString(), message->SerializeAsString());
}

TEST_CASE("Message-set items: type id 0 fails in either order; ids past int32 keep their bits") {
  DescriptorPool pool;
  BuildSchema(&pool, R"(syntax = "proto2"; package ms;
message Set { option message_set_wire_format = true; extensions 4 to max; }
message Item { optional int32 v = 1; }
extend Set { optional Item item = 100; }
)");
  DynamicMessageFactory factory;
  const Message* prototype = factory.GetPrototype(pool.FindMessageTypeByName("ms.Set"));
  const std::string payload = V(1, 5);
  // The fifth byte carries bits 28 and up: 8 << 28 is 2^31. With 10 (hex) in its place, as in one
  // case below, the value is 2^32, whose low 32 bits are zero.
  const std::string high_id = "\x80\x80\x80\x80\x08";  // 2^31
  // One message-set item: 0B opens group 1, 10 tags the type id, Len(3, ...) is the message 1A 02
  // 08 05, and 0C closes the group. Taking the id as encoded bytes allows ids wider than 32 bits,
  // and the flag picks which part comes first. A zero id is built as std::string(1, '\0'), because
  // a literal would end at the zero byte.
  auto item = [&](const std::string& id, bool type_first) {
    const std::string type = "\x10" + id;
    const std::string message = Len(3, payload);
    return "\x0B" + (type_first ? type + message : message + type) + "\x0C";
  };
  const struct {
    const char* what;
    std::string bytes;
    bool parses;
    // Items are written with the type id first whatever order they came in, so the cases that put
    // the message first expect different bytes from their input.
    std::string written;  // what the parsed message writes
  } cases[] = {
      {"type id 0, type first", item(std::string(1, '\0'), true), false, ""},
      {"type id 0, message first", item(std::string(1, '\0'), false), false, ""},
      {"type id 2^32 (0 in 32 bits), message first", item("\x80\x80\x80\x80\x10", false),
       false, ""},
      {"type id 2^31, type first", item(high_id, true), true, item(high_id, true)},
      {"type id 2^31, message first", item(high_id, false), true, item(high_id, true)},
      {"a declared item, message first", item("\x64", false), true, item("\x64", true)},
  };
  for (const auto& c : cases) {
    CAPTURE(c.what);
    // Reflection's parser, then the generated one of a message set with descriptors.
    std::unique_ptr<Message> m(static_cast<Message*>(prototype->New(nullptr)));
    EXPECT_EQ(m->ParseFromString(c.bytes), c.parses);
    // The generated type goes through the same cases, so that the two parsers agree on what they
    // refuse and on what they write.
    wkinds::ItemSet generated;
    EXPECT_EQ(generated.ParseFromString(c.bytes), c.parses);
    // After a failed parse there is no defined output to compare.
    if (!c.parses) continue;
    EXPECT_EQ(m->SerializeAsString(), c.written);
    EXPECT_EQ(generated.SerializeAsString(), c.written);
    std::unique_ptr<Message> again(static_cast<Message*>(prototype->New(nullptr)));
    EXPECT(again->ParseFromString(c.written));
  }
  std::unique_ptr<Message> high(static_cast<Message*>(prototype->New(nullptr)));
  REQUIRE(high->ParseFromString(item(high_id, false)));
  TextFormat::Printer printer;
  printer.SetSingleLineMode(true);
  std::string text;
  REQUIRE(printer.PrintToString(*high, &text));
  // The id prints as 2147483648, its unsigned value; taken as an int32 it would be negative. No
  // extension is declared for it, so the payload 08 05 prints by field number as 1: 5.
  EXPECT_EQ(text, "2147483648 { 1: 5 } ");
}

// Bytes the allocator has handed out and not taken back.
size_t HeapInUse() {
  // The address is tested before the call because the function may not be linked in, in which case
  // its address is null. The property can also be absent, and both cases fall through to the C
  // library's count.
  if (&pcmalloc::MallocExtension::GetNumericProperty != nullptr) {
    if (auto bytes = pcmalloc::MallocExtension::GetNumericProperty(
            "generic.current_allocated_bytes")) {
      return *bytes;
    }
  }
  return mallinfo2().uordblks;
}

const char kOpenEnumSchema[] = R"(syntax = "proto3"; package oe;
enum E { E0 = 0; E1 = 1; }
message M { repeated E many = 1; E one = 2; }
)";

TEST_CASE("Undeclared open-enum numbers make values up to a bound, then share one") {
  DescriptorPool pool;
  BuildSchema(&pool, kOpenEnumSchema);
  const EnumDescriptor* e = pool.FindMessageTypeByName("oe.M")->FindFieldByName("many")->enum_type();
  // The bound applies per enum. The loop uses it up with the numbers from 1000, so each undeclared
  // number asked for after it gets the shared value.
  const int cap = FileDescriptorTables::kMaxUnknownEnumValuesPerEnum;
  for (int i = 0; i < cap; ++i) {
    const EnumValueDescriptor* made = e->FindValueByNumberCreatingIfUnknown(1000 + i);
    EXPECT_EQ(made->number(), 1000 + i);
    EXPECT_EQ(made->name(), core::StrCat("UNKNOWN_ENUM_VALUE_E_", 1000 + i));
    // Asking again returns the value already made, so repeated reads of one number use up one
    // place under the bound.
    EXPECT_EQ(e->FindValueByNumberCreatingIfUnknown(1000 + i), made);
  }
  const EnumValueDescriptor* shared = e->FindValueByNumberCreatingIfUnknown(-5);
  EXPECT_EQ(shared->name(), "UNKNOWN_ENUM_VALUE_E");
  EXPECT_EQ(shared->full_name(), "oe.E.UNKNOWN_ENUM_VALUE_E");
  // The shared value reports a fixed number of its own and not the -5 asked for. Code that needs
  // the stored number has to read it as an integer, as GetEnumValue does further down.
  EXPECT_EQ(shared->number(), FileDescriptorTables::kSharedUnknownEnumNumber);
  EXPECT_EQ(e->FindValueByNumberCreatingIfUnknown(77777), shared);
  // Reaching the bound does not affect values made earlier or declared ones: 1000 keeps its own
  // value, and 1 is still E1.
  EXPECT_EQ(e->FindValueByNumberCreatingIfUnknown(1000)->number(), 1000);
  EXPECT_EQ(e->FindValueByNumberCreatingIfUnknown(1)->name(), "E1");

  // Numbers past the bound stay what they are through reflection, copies, the writer and text.
  DynamicMessageFactory factory;
  const Descriptor* type = pool.FindMessageTypeByName("oe.M");
  std::unique_ptr<Message> m(static_cast<Message*>(factory.GetPrototype(type)->New(nullptr)));
  // Field 1 is packed: 5000 is 88 27 and 1 is 01, together 0A 03 88 27 01. Field 2 is 10 F0 2E,
  // which is 6000. Both large numbers are undeclared and were not among those the loop above made
  // values for.
  const std::string bytes = Len(1, V(0, 5000).substr(1) + V(0, 1).substr(1)) + V(2, 6000);
  REQUIRE(m->ParseFromString(bytes));
  const Reflection* r = m->GetReflection();
  // The two accessors differ here: GetEnum has to return a descriptor and gives the shared one,
  // while GetEnumValue returns the integer held in the message. Copying and writing must use the
  // latter to keep 6000.
  EXPECT_EQ(r->GetEnum(*m, type->FindFieldByName("one")), shared);
  EXPECT_EQ(r->GetEnumValue(*m, type->FindFieldByName("one")), 6000);
  std::unique_ptr<Message> copy(static_cast<Message*>(m->New(nullptr)));
  copy->CopyFrom(*m);
  EXPECT_EQ(copy->SerializeAsString(), bytes);
  TextFormat::Printer printer;
  printer.SetSingleLineMode(true);
  std::string text;
  REQUIRE(printer.PrintToString(*copy, &text));
  // Declared numbers print by name and undeclared ones as integers, so no text contains the shared
  // value's name.
  EXPECT_EQ(text, "many: 5000 many: E1 one: 6000 ");
}

TEST_CASE("200,000 distinct undeclared open-enum values leave the heap as it was") {
  DescriptorPool pool;
  BuildSchema(&pool, kOpenEnumSchema);
  DynamicMessageFactory factory;
  const Descriptor* type = pool.FindMessageTypeByName("oe.M");
  const FieldDescriptor* many = type->FindFieldByName("many");
  const Message* prototype = factory.GetPrototype(type);
  constexpr int kValues = 200000;
  std::string packed;
  // The numbers run from 100 to 200,099, clear of the declared 0 and 1, so each element is a
  // distinct undeclared value.
  for (int i = 0; i < kValues; ++i) packed += V(0, 100 + static_cast<uint64_t>(i)).substr(1);
  const std::string bytes = Len(1, packed);
  {
    // The enum's bounded values are made before the measure starts.
    std::unique_ptr<Message> warm(static_cast<Message*>(prototype->New(nullptr)));
    std::string first;
    for (int i = 0; i < 300; ++i) first += V(0, 100 + static_cast<uint64_t>(i)).substr(1);
    REQUIRE(warm->ParseFromString(Len(1, first)));
    // GetRepeatedEnum asks for a descriptor for each element. Parsing alone would not be enough to
    // warm up the values this loop is after.
    for (int i = 0; i < warm->GetReflection()->FieldSize(*warm, many); ++i) {
      warm->GetReflection()->GetRepeatedEnum(*warm, many, i);
    }
    // And what copying, writing and printing make once.
    std::unique_ptr<Message> copy(static_cast<Message*>(warm->New(nullptr)));
    copy->CopyFrom(*warm);
    EXPECT(!copy->SerializeAsString().empty());
    std::string text;
    EXPECT(TextFormat::Printer().PrintToString(*copy, &text));
  }
  // Taken after the warm-up messages are destroyed, so that what remains is what the pool, the
  // factory and the library keep.
  const size_t before = HeapInUse();
  {
    std::unique_ptr<Message> m(static_cast<Message*>(prototype->New(nullptr)));
    REQUIRE(m->ParseFromString(bytes));
    const Reflection* r = m->GetReflection();
    REQUIRE(r->FieldSize(*m, many) == kValues);
    int64_t sum = 0;
    // Adds one for each element whose descriptor has a number other than zero. The total equals
    // kValues when no element was read as E0, whether its value is its own or the shared one.
    for (int i = 0; i < kValues; ++i) sum += r->GetRepeatedEnum(*m, many, i)->number() != 0;
    EXPECT_EQ(sum, kValues);
    std::unique_ptr<Message> copy(static_cast<Message*>(m->New(nullptr)));
    copy->CopyFrom(*m);
    EXPECT_EQ(copy->SerializeAsString(), bytes);
    std::string text;
    EXPECT(TextFormat::Printer().PrintToString(*copy, &text));
    // Twenty characters are the first two lines, ten each with the newline. The shared value's
    // number would show here if printing took the number from the descriptor.
    EXPECT_EQ(text.substr(0, 20), "many: 100\nmany: 101\n");
  }
  const size_t after = HeapInUse();
  CAPTURE(before);
  CAPTURE(after);
  // The allowance is 2 MiB, about ten bytes for each of the 200,000 values. A descriptor with its
  // name kept per value would go well past it, while small caches made on the way fit.
  EXPECT(after < before + (2u << 20));
}

TEST_CASE("Destroying the factory frees each prototype, reflection and message once") {
  KindsPool kp;
  // Types are built in both orders so that records referring to each other go first and last.
  for (const char* first : {"pkg.M", "pkg.Leaf"}) {
    DynamicMessageFactory factory;
    // Starting from pkg.M builds Leaf as a type M refers to; starting from pkg.Leaf has its record
    // in place before M needs it.
    factory.GetPrototype(kp.Type(first));
    const Message* prototype = factory.GetPrototype(kp.Type("pkg.M"));
    Message* m = static_cast<Message*>(prototype->New(nullptr));
    REQUIRE(m->ParseFromString(FullKindsBytes()));
    // The message goes before the factory, whose destructor runs at the end of each round. A
    // record freed twice, or used after another was freed, would fail there.
    delete m;
  }
}

// ---- Parse tables built from reflection. ----

const internal::TcParseTableBase* TableOf(DynamicMessageFactory* factory, const Descriptor* type) {
  // The table is reached through the prototype's reflection, so the pointer is good as long as the
  // factory lives.
  return factory->GetPrototype(type)->GetReflection()->GetTcParseTable();
}

TEST_CASE("A message without fields gets one empty slot and the lookup terminator alone") {
  KindsPool kp;
  DynamicMessageFactory factory;
  const internal::TcParseTableBase* t = TableOf(&factory, kp.Type("pkg.Empty"));
  EXPECT_EQ(t->fast_entry_count(), 1u);
  // A slot that belongs to no field still needs a target that can be called: MiniParse with zero
  // bits, which looks the field up by number.
  const bool mini = t->fast_entry(0)->target == &internal::TcParser::MiniParse;
  EXPECT(mini);
  EXPECT_EQ(t->fast_entry(0)->bits.data, 0u);
  EXPECT_EQ(t->max_field_number, 0u);
  // A set bit means that the number has no field. All 32 are set here, so lookups of 1 to 32 end
  // at once.
  EXPECT_EQ(t->skipmap32, 0xFFFFFFFFu);
  EXPECT_EQ(t->num_field_entries, 0);
  // Two 0xFFFF words end the lookup list. With no fields they are also its start, so a search for
  // a larger number stops without reading past the list.
  EXPECT_EQ(t->field_lookup_begin()[0], 0xFFFF);
  EXPECT_EQ(t->field_lookup_begin()[1], 0xFFFF);
  const bool reflection_fallback = t->fallback == &internal::ReflectionParseFallback;
  EXPECT(reflection_fallback);
}

TEST_CASE("Built tables: closed enums with gaps, maps, oneof members and has-bits") {
  KindsPool kp;
  DynamicMessageFactory factory;
  const Descriptor* type = kp.Type("pkg.M");
  const internal::TcParseTableBase* t = TableOf(&factory, type);
  const internal::ReflectionSchema& schema = factory.GetPrototype(type)->GetReflection()->schema();
  // Looks entries up the way the parser does, so these checks also cover the skip map and the
  // lookup list.
  auto entry = [&](int number) { return internal::TcParser::FindFieldEntry(t, number); };

  // The closed enum with gaps: a zero entry, a nothing aux entry, no fast slot.
  const auto* gappy = entry(15);
  REQUIRE(gappy != nullptr);
  EXPECT_EQ(gappy->offset, 0u);
  EXPECT_EQ(gappy->has_idx, 0);
  EXPECT_EQ(gappy->aux_idx, 0);
  EXPECT_EQ(gappy->type_card, 0);
  for (size_t slot = 0; slot < t->fast_entry_count(); ++slot) {
    // 15 << 3 is 0x78, a one-byte tag, so its size does not rule out a fast slot. The field must
    // stay out because a fast parser would have to know which numbers Gappy declares.
    const uint32_t coded = t->fast_entry(slot)->bits.coded_tag<uint16_t>();
    EXPECT(coded != (15u << 3));
  }
  // The map: its description is zero, so the map parser hands it to the fallback.
  const auto* map = entry(11);
  REQUIRE(map != nullptr);
  EXPECT_EQ(t->field_aux(map)->map_info, 0u);
  // Oneof members name their case word; fields with has-bits their bit from the message start.
  const OneofDescriptor* pick = type->FindFieldByName("oi")->containing_oneof();
  for (int number : {12, 13, 14}) {
    // For a oneof member this index is the byte offset of the case word, so the three members of
    // `pick` share one value.
    EXPECT_EQ(entry(number)->has_idx, static_cast<int32_t>(schema.GetOneofCaseOffset(pick)));
  }
  const FieldDescriptor* i = type->FindFieldByName("i");
  // Has-bits are counted in bits from the start of the message. If the words began at byte 16, the
  // field with bit 2 would have 8 * 16 + 2 = 130.
  EXPECT_EQ(entry(1)->has_idx,
            static_cast<int32_t>(8 * schema.has_bits_offset + schema.HasBitIndex(i)));
  EXPECT_EQ(entry(1)->offset, schema.GetFieldOffset(i));
  // Sub-messages point at their prototypes.
  EXPECT_EQ(t->field_aux(entry(5))->message_default, factory.GetPrototype(kp.Type("pkg.Leaf")));
}

TEST_CASE("A message set or a type with a weak field gets the trivial table") {
  // A weak field's type comes from a weak import.
  const std::string dep =
      "syntax = \"proto2\";\npackage pkg;\nmessage Item { optional int32 v = 1; }\n";
  DescriptorPool pool;
  // Built first because the pool resolves the second file's import from what it already holds; the
  // `dep` text passed below serves the compiler.
  BuildSchema(&pool, dep, nullptr, "dep.schema");
  BuildSchema(
      &pool, R"(
syntax = "proto2";
package pkg;
import "dep.schema";
message Set { option message_set_wire_format = true; extensions 4 to max; }
message WithWeak { optional int32 v = 1; optional Item w = 2; }
)",
      [](FileDescriptorProto* proto) {
        proto->mutable_options()->set_cc_api_version(1);
        // Weak dependencies are indexes into the file's imports, so 0 names "dep.schema". The next
        // line marks field `w` (field 1 of message 1) as weak, and its type Item comes from that
        // import.
        proto->add_weak_dependency(0);
        proto->mutable_message_type(1)->mutable_field(1)->mutable_options()->set_weak(true);
      },
      "t.schema", dep);
  DynamicMessageFactory factory;
  for (const char* name : {"pkg.Set", "pkg.WithWeak"}) {
    CAPTURE(name);
    const Message* prototype = factory.GetPrototype(pool.FindMessageTypeByName(name));
    const internal::TcParseTableBase* t = prototype->GetReflection()->GetTcParseTable();
    // A mask of zero sends each tag to slot 0. That slot's target is the reflection loop, which
    // parses the whole message, so no fallback is needed.
    EXPECT_EQ(t->fast_idx_mask, 0);
    const bool no_fallback = t->fallback == nullptr;
    EXPECT(no_fallback);
    EXPECT_EQ(t->default_instance, prototype);
    const bool loop = t->fast_entry(0)->target == &internal::ReflectionParseLoop;
    EXPECT(loop);
    EXPECT_EQ(t->fast_entry(0)->bits.data, 0u);
  }
  // Parsing through it reads the known field and keeps the rest.
  Message* m = static_cast<Message*>(
      factory.GetPrototype(pool.FindMessageTypeByName("pkg.WithWeak"))->New(nullptr));
  // Field 1 is declared and field 9 is not. The loop has to keep the second as an unknown field
  // for the output to match the input.
  REQUIRE(m->ParseFromString(V(1, 3) + V(9, 4)));
  EXPECT_EQ(m->SerializeAsString(), V(1, 3) + V(9, 4));
  delete m;
}

TEST_CASE("A field stored beyond 65535 bytes gets no fast slot and parses through its entry") {
  // Proto3 string pieces without has-bits push the last-declared field past 64 KiB; it has
  // has-bit 0 and number 1, so it would otherwise own fast slot 1.
  std::string text = "syntax = \"proto3\";\npackage pkg;\nmessage Big {\n";
  // 1,700 fields pass 65,535 bytes once each takes 39 bytes or more. That depends on the storage
  // type, so the REQUIRE below confirms the offset before anything is concluded from it.
  constexpr int kPadding = 1700;
  for (int n = 0; n < kPadding; ++n) {
    text += "  bytes p" + std::to_string(n) + " = " + std::to_string(100 + n) +
            " [ctype = STRING_PIECE];\n";
  }
  text += "  optional int32 far = 1;\n}\n";
  DescriptorPool pool;
  BuildSchema(&pool, text);
  const Descriptor* type = pool.FindMessageTypeByName("pkg.Big");
  DynamicMessageFactory factory;
  const Message* prototype = factory.GetPrototype(type);
  const Reflection* r = prototype->GetReflection();
  const FieldDescriptor* far = type->FindFieldByName("far");
  REQUIRE(r->schema().GetFieldOffset(far) > 65535);
  const internal::TcParseTableBase* t = r->GetTcParseTable();
  // Looks through the slots for one with the tag byte 08, field 1 as a varint. Such a slot must
  // not exist unless it is the empty MiniParse one, since a fast entry cannot hold the offset and
  // would write elsewhere in the message.
  for (size_t slot = 0; slot < t->fast_entry_count(); ++slot) {
    const bool empty = t->fast_entry(slot)->target == &internal::TcParser::MiniParse &&
                       t->fast_entry(slot)->bits.data == 0;
    const bool far_slot = (t->fast_entry(slot)->bits.coded_tag<uint16_t>() & 0xFF) == 0x08;
    const bool served_by_entry = empty || !far_slot;
    EXPECT(served_by_entry);
  }
  // The field entry has room for the full offset, so the slower lookup reaches the right storage.
  EXPECT_EQ(internal::TcParser::FindFieldEntry(t, 1)->offset, r->schema().GetFieldOffset(far));
  Message* m = static_cast<Message*>(prototype->New(nullptr));
  // The field comes twice, so the second parse overwrites the first through the same entry, and 78
  // remains as a single value.
  REQUIRE(m->ParseFromString(V(1, 77) + V(1, 78)));
  EXPECT_EQ(r->GetInt32(*m, far), 78);
  EXPECT(r->HasField(*m, far));
  EXPECT_EQ(m->SerializeAsString(), V(1, 78));
  delete m;
}

// ---- Swapping. ----

TEST_CASE("Swap exchanges the has-bit words only, however many fields have no has-bit") {
  // One has-bit and seventy singular fields without: counting those as has-bits would reach
  // past the one has-bit word into the fields and exchange some twice.
  std::string text =
      "syntax = \"proto3\";\npackage pkg;\nmessage Wide {\n  optional int32 h = 1;\n";
  // The fields take the numbers 2 to 71 and have no presence of their own under proto3. Counted as
  // has-bits, the 71 fields would make three 32-bit words where the object has one.
  for (int n = 0; n < 70; ++n) {
    text += "  int32 x" + std::to_string(n) + " = " + std::to_string(2 + n) + ";\n";
  }
  text += "}\n";
  DescriptorPool pool;
  BuildSchema(&pool, text);
  const Descriptor* type = pool.FindMessageTypeByName("pkg.Wide");
  DynamicMessageFactory factory;
  const Message* prototype = factory.GetPrototype(type);
  const Reflection* r = prototype->GetReflection();
  Message* a = static_cast<Message*>(prototype->New(nullptr));
  Message* b = static_cast<Message*>(prototype->New(nullptr));
  r->SetInt32(a, type->FindFieldByName("h"), 1);
  // Field 0 is `h`, so the plain fields start at index 1. The values 100 to 169 are all nonzero,
  // because proto3 does not write a zero and a field lost in the swap could go unnoticed.
  for (int n = 0; n < 70; ++n) r->SetInt32(a, type->field(1 + n), 100 + n);
  const std::string a_bytes = a->SerializeAsString();
  r->Swap(a, b);
  EXPECT_EQ(b->SerializeAsString(), a_bytes);
  // The second message was empty, so after the swap the first must be. A field exchanged twice
  // would still be here.
  EXPECT_EQ(a->SerializeAsString(), "");
  delete a;
  delete b;
}

TEST_CASE("Swap of a message with itself changes nothing") {
  KindsPool kp;
  DynamicMessageFactory factory;
  Message* m = static_cast<Message*>(factory.GetPrototype(kp.Type("pkg.M"))->New(nullptr));
  REQUIRE(m->ParseFromString(FullKindsBytes()));
  // Exchanging fields by moving them through temporaries could empty a message swapped with
  // itself, so the whole content is compared.
  const std::string before = m->SerializeAsString();
  m->GetReflection()->Swap(m, m);
  EXPECT_EQ(m->SerializeAsString(), before);
  delete m;
}

TEST_CASE("Swap of a generated and a dynamic message of one type ends the process") {
  // Run in a child process because the mismatch aborts, which would end the test program as well.
  const testing::ChildResult r = testing::RunInChild([] {
    DynamicMessageFactory factory;
    // A compiled-in descriptor still gets a dynamic type from the factory. Both messages have this
    // descriptor but different layouts and reflections, so exchanging bytes at equal offsets would
    // corrupt them.
    const Descriptor* type = vfull::Scalars::default_instance().GetDescriptor();
    Message* dynamic = static_cast<Message*>(factory.GetPrototype(type)->New(nullptr));
    vfull::Scalars generated;
    dynamic->GetReflection()->Swap(&generated, dynamic);
  });
  EXPECT(r.Aborted());
  // Both type names in the text are the same, which is why the message says that the class has to
  // match and not just the descriptor.
  EXPECT(r.output.find("First argument to Swap() (of type \"vfull.Scalars\") is not compatible "
                       "with this reflection object (which is for type \"vfull.Scalars\").  Note "
                       "that the exact same class is required; not just the same descriptor.") !=
         std::string::npos);
}

TEST_CASE("Swap exchanges every kind of field, oneof members and unknown fields") {
  KindsPool kp;
  DynamicMessageFactory factory;
  const Message* prototype = factory.GetPrototype(kp.Type("pkg.M"));
  const std::string a_bytes = FullKindsBytes();
  // Chosen to differ from `a_bytes`: the oneof holds its string member, not its message, and most
  // fields are unset. The fields are out of order, so the checks below compare with what the
  // message writes before the swap and not with these bytes.
  const std::string b_bytes = V(1, 2) + Len(13, "other") + V(31, 5) + Len(9, "x") + V(100, 9);
  Arena arena;
  // Heap with heap, arena with arena, heap with arena and arena with heap.
  const struct {
    Arena* a;
    Arena* b;
  } cases[] = {{nullptr, nullptr}, {&arena, &arena}, {nullptr, &arena}, {&arena, nullptr}};
  for (const auto& c : cases) {
    Message* a = static_cast<Message*>(prototype->New(c.a));
    Message* b = static_cast<Message*>(prototype->New(c.b));
    REQUIRE(a->ParseFromString(a_bytes));
    REQUIRE(b->ParseFromString(b_bytes));
    const std::string a_before = a->SerializeAsString();
    const std::string b_before = b->SerializeAsString();
    // Messages on one arena, or both on the heap, can exchange pointers. With different owners the
    // contents have to be copied across, or one side would hold memory released by the other.
    prototype->GetReflection()->Swap(a, b);
    EXPECT_EQ(a->SerializeAsString(), b_before);
    EXPECT_EQ(b->SerializeAsString(), a_before);
    const Descriptor* type = kp.Type("pkg.M");
    const Reflection* r = prototype->GetReflection();
    // The case has to move with the member's storage: if it stayed behind, `a` would read its
    // string slot as a Leaf pointer.
    EXPECT_EQ(r->GetOneofFieldDescriptor(*a, type->oneof_decl(0)), type->FindFieldByName("os"));
    EXPECT_EQ(r->GetOneofFieldDescriptor(*b, type->oneof_decl(0)), type->FindFieldByName("ol"));
    // Heap messages are deleted here and arena ones left to the arena; the swap does not change
    // where the message objects themselves live.
    if (c.a == nullptr) delete a;
    if (c.b == nullptr) delete b;
  }
}

TEST_CASE("A oneof set on one side only moves to the other, leaving the first unset") {
  KindsPool kp;
  DynamicMessageFactory factory;
  const Descriptor* type = kp.Type("pkg.M");
  const Message* prototype = factory.GetPrototype(type);
  const Reflection* r = prototype->GetReflection();
  Message* a = static_cast<Message*>(prototype->New(nullptr));
  Message* b = static_cast<Message*>(prototype->New(nullptr));
  // `b` has no member set, so the swap has a value to move in one direction and nothing to bring
  // back.
  r->SetInt32(a, type->FindFieldByName("oi"), 41);
  r->Swap(a, b);
  // The case of `a` must be cleared after the move, or both messages would claim the member.
  EXPECT(!r->HasOneof(*a, type->oneof_decl(0)));
  EXPECT_EQ(r->GetInt32(*b, type->FindFieldByName("oi")), 41);
  delete a;
  delete b;
}

TEST_CASE("A split part shared with the default instance swaps with an owned one") {
  rtypes::Typed shared;
  rtypes::Typed owned;
  const Descriptor* type = owned.GetDescriptor();
  const Reflection* r = owned.GetReflection();
  const FieldDescriptor* sp_i64 = type->FindFieldByName("sp_i64");
  const FieldDescriptor* sp_fl = type->FindFieldByName("sp_fl");
  // The first write to a split field gives `owned` a split part of its own. `shared` has had no
  // write and still points at the default instance's part.
  r->SetInt64(&owned, sp_i64, 40);
  r->SetFloat(&owned, sp_fl, 1.5f);
  r->Swap(&shared, &owned);
  EXPECT_EQ(r->GetInt64(shared, sp_i64), 40);
  EXPECT_EQ(r->GetFloat(shared, sp_fl), 1.5f);
  EXPECT(r->HasField(shared, sp_i64));
  // `owned` now refers to the default instance's part, so the declared default 5 is read and the
  // field is not present.
  EXPECT_EQ(r->GetInt64(owned, sp_i64), 5);
  EXPECT(!r->HasField(owned, sp_i64));
  // Each owns what it holds: writing one leaves the other and the default instance alone.
  r->SetInt64(&owned, sp_i64, 6);
  EXPECT_EQ(r->GetInt64(shared, sp_i64), 40);
  EXPECT_EQ(r->GetInt64(rtypes::Typed::default_instance(), sp_i64), 5);
}

}  // namespace
}  // namespace dynamic_message_test
}  // namespace msg
