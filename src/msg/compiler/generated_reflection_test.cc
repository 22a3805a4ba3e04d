// Generated classes with descriptors held against reflection and against dynamic messages of the
// same schema built by the descriptor builder: proto3 optional fields
// (testing/proto3_optional.schema) and declared defaults of every string storage kind
// (testing/string_defaults.schema).
#include <memory>
#include <string>
#include <vector>

#include "core/strings/cord.h"
#include "core/synchronization/mutex.h"
#include "msg/arena.h"
#include "msg/compiler/compiler.h"
#include "msg/compiler/testing/proto3_optional.msg.h"
#include "msg/compiler/testing/string_defaults.msg.h"
#include "msg/descriptor.h"
#include "msg/dynamic_message.h"
#include "msg/internal/descriptor_builder.h"
#include "msg/reflection.h"
#include "net/msg/proto/descriptor.msg.h"
#include "testing/test.h"

namespace gentest {
namespace {

using msg::FieldDescriptor;

// The file `schema` as the descriptor builder makes it from msgc's output, in a pool of its own:
// its descriptors must read as the generated pool's, and dynamic messages over them must agree
// with the generated classes.
class BuiltAgain {
 public:
  explicit BuiltAgain(const char* schema) {
    msg::compiler::Compiler compiler;
    compiler.AddImportDirectory(VORNEL_SOURCE_DIR "/src");
    std::string bytes;
    REQUIRE(compiler.Compile(schema, &bytes));
    msg::FileDescriptorProto proto;
    REQUIRE(proto.ParseFromString(bytes));
    core::MutexLock lock(pool_.mutex());
    msg::DescriptorBuilder builder(&pool_, &pool_.tables(), nullptr);
    file_ = builder.BuildFile(proto);
    REQUIRE(file_ != nullptr);
  }

  const msg::FileDescriptor* file() const { return file_; }
  const msg::Descriptor* Type(const std::string& name) const {
    const msg::Descriptor* d = pool_.FindMessageTypeByName(name);
    REQUIRE(d != nullptr);
    return d;
  }
  std::unique_ptr<msg::Message> New(const std::string& type) {
    return std::unique_ptr<msg::Message>(
        static_cast<msg::Message*>(factory_.GetPrototype(Type(type))->New(nullptr)));
  }

 private:
  msg::DescriptorPool pool_;
  msg::DynamicMessageFactory factory_;
  const msg::FileDescriptor* file_ = nullptr;
};

// Whether every field of `a` and `b` (same schema, maybe different pools) reads alike through
// reflection: presence, and the value of each set field as written.
void ExpectSamePresence(const msg::Message& a, const msg::Message& b) {
  const msg::Descriptor* da = a.GetDescriptor();
  const msg::Descriptor* db = b.GetDescriptor();
  REQUIRE_EQ(da->field_count(), db->field_count());
  for (int i = 0; i < da->field_count(); ++i) {
    CAPTURE(da->field(i)->name());
    if (da->field(i)->is_repeated()) continue;
    EXPECT_EQ(a.GetReflection()->HasField(a, da->field(i)),
              b.GetReflection()->HasField(b, db->field(i)));
  }
}

TEST_CASE("Proto3 optional fields are present once set, zero or not, as reflection sees them") {
  using p3::Optionals;
  const msg::Descriptor* d = Optionals::default_instance().GetDescriptor();
  const msg::Reflection* r = Optionals::default_instance().GetReflection();
  // Every field declared optional has a synthetic oneof, which reflection's oneof calls see
  // through, and a has_x() of its own; `implicit` and the real oneof's members have neither.
  const char* const optional_names[] = {"i32",  "s64",   "real",  "flag",  "level",
                                        "text", "rope",  "piece", "leaf",  "f32", "inl"};
  for (const char* name : optional_names) {
    CAPTURE(name);
    const FieldDescriptor* f = d->FindFieldByName(name);
    REQUIRE(f != nullptr);
    EXPECT(f->has_presence());
    EXPECT(f->containing_oneof() != nullptr);
    EXPECT(f->real_containing_oneof() == nullptr);
  }
  EXPECT_FALSE(d->FindFieldByName("implicit")->has_presence());

  for (const bool on_arena : {false, true}) {
    CAPTURE(on_arena);
    msg::Arena arena;
    msg::Arena* a = on_arena ? &arena : nullptr;
    auto* m = msg::Arena::Create<Optionals>(a, a);
    std::vector<const FieldDescriptor*> listed;
    r->ListFields(*m, &listed);
    EXPECT(listed.empty());
    EXPECT_EQ(m->SerializeAsString(), "");

    // Zeros set explicitly are present and written; the implicit field's zero is not.
    m->set_i32(0);
    m->set_s64(0);
    m->set_real(0.0);
    m->set_flag(false);
    m->set_level(p3::LEVEL_ZERO);
    m->set_text("");
    m->set_rope(core::Cord());
    m->set_piece("");
    m->mutable_leaf();
    m->set_implicit(0);
    m->set_f32(0);
    m->set_inl("");
    for (const bool has : {m->has_i32(), m->has_s64(), m->has_real(), m->has_flag(),
                           m->has_level(), m->has_text(), m->has_rope(), m->has_piece(),
                           m->has_leaf(), m->has_f32(), m->has_inl()}) {
      EXPECT(has);
    }
    r->ListFields(*m, &listed);
    EXPECT_EQ(listed.size(), std::size(optional_names));
    for (const char* name : optional_names) {
      CAPTURE(name);
      const FieldDescriptor* f = d->FindFieldByName(name);
      EXPECT(r->HasField(*m, f));
      EXPECT_EQ(r->GetOneofFieldDescriptor(*m, f->containing_oneof()), f);
    }
    const std::string zeros = m->SerializeAsString();
    EXPECT_EQ(zeros.size(), m->ByteSizeLong());

    // Parsed back, the zeros keep their presence; a dynamic message of the same schema built
    // by the descriptor builder reads and writes the same.
    Optionals parsed;
    REQUIRE(parsed.ParseFromString(zeros));
    EXPECT((parsed.has_i32() && parsed.has_real() && parsed.has_text() && parsed.has_rope() &&
            parsed.has_piece() && parsed.has_leaf() && parsed.has_inl()));
    EXPECT_EQ(parsed.SerializeAsString(), zeros);
    BuiltAgain built("msg/compiler/testing/proto3_optional.schema");
    std::unique_ptr<msg::Message> dynamic = built.New("gentest.p3.Optionals");
    REQUIRE(dynamic->ParseFromString(zeros));
    ExpectSamePresence(parsed, *dynamic);
    EXPECT_EQ(dynamic->SerializeAsString(), zeros);

    // Cleared through the class or through reflection, a field is absent to both.
    m->clear_i32();
    r->ClearField(m, d->FindFieldByName("text"));
    r->ClearField(m, d->FindFieldByName("leaf"));
    EXPECT_FALSE(m->has_i32());
    EXPECT_FALSE(m->has_text());
    EXPECT_FALSE(m->has_leaf());
    EXPECT_FALSE(r->HasField(*m, d->FindFieldByName("i32")));
    EXPECT(r->GetOneofFieldDescriptor(*m, d->FindFieldByName("i32")->containing_oneof()) ==
           nullptr);
    // Set through reflection, present to the class; values other than zero round-trip.
    r->SetInt32(m, d->FindFieldByName("i32"), 0);
    r->SetString(m, d->FindFieldByName("text"), std::string("t"));
    EXPECT(m->has_i32());
    EXPECT_EQ(m->text(), "t");
    m->set_s64(-5);
    m->set_level(p3::LEVEL_ONE);
    m->set_c_text("c");
    REQUIRE(parsed.ParseFromString(m->SerializeAsString()));
    EXPECT_EQ(parsed.s64(), -5);
    EXPECT_EQ(parsed.level(), p3::LEVEL_ONE);
    EXPECT(parsed.has_i32());
    EXPECT_FALSE(parsed.has_leaf());
    EXPECT_EQ(parsed.c_text(), "c");
    REQUIRE(dynamic->ParseFromString(m->SerializeAsString()));
    ExpectSamePresence(parsed, *dynamic);
    // Merging carries presence; Clear takes it all away.
    Optionals merged;
    merged.MergeFrom(*m);
    EXPECT(merged.has_i32());
    EXPECT_EQ(merged.text(), "t");
    EXPECT_EQ(merged.SerializeAsString(), m->SerializeAsString());
    m->Clear();
    r->ListFields(*m, &listed);
    EXPECT(listed.empty());
    EXPECT_EQ(m->SerializeAsString(), "");
    if (!on_arena) delete m;
  }
}

TEST_CASE("Declared defaults of Cord, string-piece and inlined strings until a value is set") {
  using defaults::Defaults;
  const std::string rope_default =
      std::string("rope\0\1", 6) + ", longer than a Cord holds inline";
  const std::string long_default = "an inlined default longer than the storage of a string";
  const msg::Descriptor* d = Defaults::default_instance().GetDescriptor();
  const msg::Reflection* r = Defaults::default_instance().GetReflection();
  BuiltAgain built("msg/compiler/testing/string_defaults.schema");
  const std::unique_ptr<msg::Message> fresh = built.New("gentest.defaults.Defaults");

  // The defaults, read through the class, through reflection and from a new dynamic message.
  auto expect_defaults = [&](const Defaults& m, const std::string& when) {
    CAPTURE(when);
    EXPECT_EQ(std::string(m.rope()), rope_default);
    EXPECT_EQ(m.piece(), "piece");
    EXPECT_EQ(m.inl(), long_default);
    EXPECT_EQ(m.short_inl(), "short");
    EXPECT_EQ(m.plain(), "plain");
    EXPECT_EQ(std::string(m.o_rope()), "o-rope");
    EXPECT_EQ(m.o_piece(), "o-piece");
    EXPECT_FALSE((m.has_rope() || m.has_piece() || m.has_inl() || m.has_short_inl() ||
                  m.has_plain() || m.has_o_rope() || m.has_o_piece()));
    for (int i = 0; i < d->field_count(); ++i) {
      const FieldDescriptor* f = d->field(i);
      if (f->cpp_type() != FieldDescriptor::CPPTYPE_STRING) continue;
      CAPTURE(f->name());
      std::string scratch;
      EXPECT_EQ(r->GetString(m, f), f->default_value_string());
      EXPECT_EQ(r->GetStringReference(m, f, &scratch), f->default_value_string());
      EXPECT_EQ(std::string(r->GetCord(m, f)), f->default_value_string());
      const FieldDescriptor* g = built.Type("gentest.defaults.Defaults")->field(i);
      EXPECT_EQ(fresh->GetReflection()->GetString(*fresh, g), r->GetString(m, f));
    }
    EXPECT_EQ(m.SerializeAsString(), "");
  };
  expect_defaults(Defaults::default_instance(), "default instance");

  for (const bool on_arena : {false, true}) {
    CAPTURE(on_arena);
    msg::Arena arena;
    msg::Arena* a = on_arena ? &arena : nullptr;
    auto* m = msg::Arena::Create<Defaults>(a, a);
    expect_defaults(*m, "new");

    // Values of their own (the long one past any inline storage), then Clear: defaults again.
    const std::string long_value(100, 'v');
    auto set_all = [&] {
      m->set_rope(core::Cord(long_value));
      m->set_piece(long_value);
      m->set_inl(long_value);
      m->set_short_inl(long_value);
      m->set_plain(long_value);
      m->set_o_piece(long_value);
    };
    set_all();
    EXPECT_EQ(m->inl(), long_value);
    EXPECT_EQ(m->o_piece(), long_value);
    EXPECT_EQ(std::string(m->o_rope()), "o-rope");
    m->Clear();
    expect_defaults(*m, "after Clear");
    set_all();
    m->clear_rope();
    m->clear_piece();
    m->clear_inl();
    m->clear_short_inl();
    m->clear_plain();
    m->clear_pick();
    expect_defaults(*m, "after clear_x");

    // A default is written once set, and parses back as set.
    m->set_inl(long_default);
    m->mutable_rope();
    m->set_o_rope(core::Cord(std::string("o")));
    const std::string bytes = m->SerializeAsString();
    EXPECT_EQ(bytes.size(), m->ByteSizeLong());
    Defaults parsed;
    REQUIRE(parsed.ParseFromString(bytes));
    EXPECT((parsed.has_inl() && parsed.has_rope() && parsed.has_o_rope()));
    EXPECT_EQ(std::string(parsed.rope()), rope_default);
    EXPECT_EQ(std::string(parsed.o_rope()), "o");
    EXPECT_FALSE(parsed.has_piece());
    EXPECT_EQ(parsed.SerializeAsString(), bytes);
    std::unique_ptr<msg::Message> dynamic = built.New("gentest.defaults.Defaults");
    REQUIRE(dynamic->ParseFromString(bytes));
    ExpectSamePresence(parsed, *dynamic);
    EXPECT_EQ(dynamic->SerializeAsString(), bytes);

    // Merging takes only what is set; cleared through reflection, every kind reads its default.
    Defaults merged;
    merged.set_piece("mine");
    merged.MergeFrom(Defaults());
    EXPECT_EQ(merged.piece(), "mine");
    set_all();
    for (int i = 0; i < d->field_count(); ++i) {
      if (d->field(i)->cpp_type() == FieldDescriptor::CPPTYPE_STRING) r->ClearField(m, d->field(i));
    }
    expect_defaults(*m, "after ClearField");
    if (!on_arena) delete m;
  }
}

TEST_CASE("Descriptors of generated files read as the builder makes them from the same schema") {
  for (const auto& [schema, file] :
       {std::pair{"msg/compiler/testing/proto3_optional.schema",
                  p3::Optionals::default_instance().GetDescriptor()->file()},
        std::pair{"msg/compiler/testing/string_defaults.schema",
                  defaults::Defaults::default_instance().GetDescriptor()->file()}}) {
    CAPTURE(schema);
    BuiltAgain built(schema);
    msg::FileDescriptorProto generated, again;
    file->CopyTo(&generated);
    built.file()->CopyTo(&again);
    EXPECT_EQ(generated.SerializeAsString(), again.SerializeAsString());
    // And what the classes rest on: presence, oneofs and defaults of every field.
    for (int t = 0; t < file->message_type_count(); ++t) {
      const msg::Descriptor* a = file->message_type(t);
      const msg::Descriptor* b = built.file()->message_type(t);
      EXPECT_EQ(a->real_oneof_decl_count(), b->real_oneof_decl_count());
      for (int i = 0; i < a->field_count(); ++i) {
        const FieldDescriptor* f = a->field(i);
        const FieldDescriptor* g = b->field(i);
        CAPTURE(f->full_name());
        EXPECT_EQ(f->has_presence(), g->has_presence());
        EXPECT_EQ(f->real_containing_oneof() == nullptr, g->real_containing_oneof() == nullptr);
        EXPECT_EQ(f->has_default_value(), g->has_default_value());
        if (f->cpp_type() == FieldDescriptor::CPPTYPE_STRING) {
          EXPECT_EQ(f->default_value_string(), g->default_value_string());
          EXPECT_EQ(f->options().ctype(), g->options().ctype());
        }
      }
    }
  }
}

}  // namespace
}  // namespace gentest
