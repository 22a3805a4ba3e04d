// Dynamic messages of every test-schema type (the schema compiled once more with descriptors, as
// package vfull) against the generated classes of the same types: the round-trip corpus of
// random messages, the wire-format corpus and mutated and random bytes are parsed with the table
// reflection builds, with the trivial table (everything through reflection) and by the generated
// class. All three must succeed or fail alike and, when they succeed, hold the same message.
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "msg/dynamic_message.h"
#include "msg/internal/parse_context.h"
#include "msg/internal/tc_parser.h"
#include "msg/io/coded_input_stream.h"
#include "msg/reflection.h"
#include "msg/tablegen/parse_table_builder.h"
#include "msg/testing/random_messages.h"
#include "testing/test.h"
#include "vfull/test_messages.msg.h"

namespace vtest {
namespace {

// Parses `bytes` into `m` without the required-field check, with `table`, or with the message's
// own parse when null. Whether the bytes parsed to their end.
bool ParseWithTable(msg::Message* m, const std::string& bytes,
                    const msg::internal::TcParseTableBase* table) {
  const char* ptr;
  msg::internal::ParseContext ctx(msg::io::CodedInputStream::GetDefaultRecursionLimit(), false,
                                  &ptr, std::string_view(bytes));
  ctx.set_check_required(false);
  ptr = table != nullptr ? msg::internal::TcParser::ParseLoop(m, ptr, &ctx, table)
                         : m->_InternalParse(ptr, &ctx);
  return ptr != nullptr && ctx.EndedAtLimit();
}

struct Outcome {
  bool parsed;
  bool initialized;
  std::string bytes;  // what the message serialises to, when parsed
};

Outcome ParseOutcome(const msg::Message& prototype, const std::string& bytes,
                     const msg::internal::TcParseTableBase* table) {
  std::unique_ptr<msg::Message> m(static_cast<msg::Message*>(prototype.New(nullptr)));
  Outcome out;
  out.parsed = ParseWithTable(m.get(), bytes, table);
  out.initialized = out.parsed && m->IsInitialized();
  if (out.parsed) out.bytes = std::string(m->SerializePartialAsCord());
  return out;
}

// One schema type: its generated default instance, the dynamic prototype of its descriptor and
// the two tables of the dynamic type.
struct Subject {
  Subject(const msg::Message& generated_instance, msg::DynamicMessageFactory* factory)
      : generated(generated_instance),
        dynamic(*factory->GetPrototype(generated_instance.GetDescriptor())),
        built(dynamic.GetReflection()->GetTcParseTable()),
        trivial(msg::internal::BuildTrivialParseTable(&dynamic)) {}

  const msg::Message& generated;
  const msg::Message& dynamic;
  const msg::internal::TcParseTableBase* built;
  msg::internal::ParseTable trivial;
};

class Differential {
 public:
  Differential() {
    subjects_.push_back(std::make_unique<Subject>(vfull::Scalars::default_instance(), &factory_));
    subjects_.push_back(std::make_unique<Subject>(vfull::Tree::default_instance(), &factory_));
    subjects_.push_back(std::make_unique<Subject>(vfull::Person::default_instance(), &factory_));
    subjects_.push_back(std::make_unique<Subject>(vfull::Kinds::default_instance(), &factory_));
  }

  // Parses `bytes` as every type in the three ways; counts the inputs some type accepted.
  void Check(const std::string& bytes) {
    bool any = false;
    for (const auto& s : subjects_) {
      CAPTURE(s->generated.GetTypeName());
      CAPTURE(bytes.size());
      const Outcome generated = ParseOutcome(s->generated, bytes, nullptr);
      const Outcome built = ParseOutcome(s->dynamic, bytes, s->built);
      const Outcome trivial = ParseOutcome(s->dynamic, bytes, s->trivial.get());
      EXPECT_EQ(built.parsed, trivial.parsed);
      EXPECT_EQ(built.parsed, generated.parsed);
      EXPECT_EQ(built.initialized, trivial.initialized);
      EXPECT_EQ(built.initialized, generated.initialized);
      EXPECT(built.bytes == trivial.bytes);
      EXPECT(built.bytes == generated.bytes);
      any = any || generated.parsed;
    }
    if (any) ++accepted_;
  }

  int accepted() const { return accepted_; }

 private:
  msg::DynamicMessageFactory factory_;
  std::vector<std::unique_ptr<Subject>> subjects_;
  int accepted_ = 0;
};

// The encodings of one random message of each test-schema type.
std::vector<std::string> RandomEncodings(Random& r) {
  std::vector<std::string> out;
  out.push_back(RandomScalars(r)->SerializeAsString());
  Tree t;
  FillTree(r, &t, 0);
  out.push_back(t.SerializeAsString());
  Person p;
  FillPerson(r, &p, 0);
  out.push_back(p.SerializeAsString());
  Kinds k;
  FillKinds(r, &k);
  out.push_back(k.SerializeAsString());
  return out;
}

TEST_CASE("Dynamic messages parse the round-trip corpus as the generated classes, by both tables") {
  Differential d;
  Random r(0xD1FF);
  const int n = Iterations(60);
  for (int i = 0; i < n; ++i) {
    CAPTURE(i);
    for (const std::string& bytes : RandomEncodings(r)) d.Check(bytes);
  }
  EXPECT(d.accepted() == 4 * n);
}

TEST_CASE("Dynamic messages parse the wire corpus and mutated bytes as the generated classes") {
  Differential d;
  int inputs = 0;
  const std::filesystem::path corpus =
      std::filesystem::path(VORNEL_SOURCE_DIR) / "src/msg/corpus/wire_fuzz";
  for (const auto& entry : std::filesystem::directory_iterator(corpus)) {
    CAPTURE(entry.path().string());
    std::ifstream in(entry.path(), std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    d.Check(bytes);
    ++inputs;
  }
  REQUIRE(inputs > 0);
  Random r(0xFA11);
  const int n = Iterations(150);
  for (int i = 0; i < n; ++i) {
    CAPTURE(i);
    const std::vector<std::string> encodings = RandomEncodings(r);
    for (size_t k = 0; k < encodings.size(); ++k) {
      d.Check(Mutate(r, encodings[k], encodings[(k + 1) % encodings.size()]));
      inputs++;
    }
    d.Check(r.Bytes(40));
    inputs++;
  }
  // Mutations leave some inputs valid for some type and make others invalid for all.
  EXPECT(d.accepted() > 0);
  EXPECT(d.accepted() < inputs);
}

}  // namespace
}  // namespace vtest
