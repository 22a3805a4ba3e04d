// The parse tables of the test schema, laid out by the table builder from the classes' fields.
// Presence flags that are plain bools count as has-bits: bit 0 of the flag's byte.
#include <atomic>

#include "msg/internal/tc_parser.h"
#include "msg/testing/parse_table_builder.h"
#include "msg/testing/test_messages.h"

namespace vtest {

namespace {

namespace fl = msg::internal::field_layout;
using msg::internal::TcParseTableBase;
using msg::internal::TcParser;
using msg::testing::TableField;
using msg::testing::TableLayout;

constexpr uint16_t kNoAux = TcParseTableBase::kNoAux;
constexpr uint16_t kOpt = fl::kFcOptional;

std::atomic<int> hand_coded_count{0};

template <typename C, typename M>
uint32_t OffsetOf(const C& instance, const M& member) {
  return static_cast<uint32_t>(reinterpret_cast<const char*>(&member) -
                               reinterpret_cast<const char*>(&instance));
}

uint16_t Card(uint16_t bits) { return bits; }

TableLayout BaseLayout(const msg::MessageLite* default_instance, const char* name) {
  TableLayout layout;
  layout.fast_entry_count = 1;
  layout.default_instance = default_instance;
  layout.fallback = &TcParser::GenericFallbackLite;
  layout.empty_slot = &TcParser::MiniParse;
  layout.message_name = name;
  return layout;
}

// The tables refer to each other (Tree <-> Branch, Person -> Person), so all are built at once
// and their message aux entries patched in afterwards.
struct SchemaTables {
  msg::testing::ParseTable scalars, tree, branch, person;
};

void Patch(const msg::testing::ParseTable& table, size_t aux, const TcParseTableBase* target) {
  const_cast<TcParseTableBase::FieldAux*>(table.get()->field_aux(aux))->table = target;
}

}  // namespace

HandCodedParsing::HandCodedParsing() { ++hand_coded_count; }
HandCodedParsing::~HandCodedParsing() { --hand_coded_count; }
bool HandCodedParsing::active() { return hand_coded_count.load() > 0; }

const Scalars& Scalars::default_instance() {
  static const Scalars* instance = new Scalars();
  return *instance;
}
const Tree& Tree::default_instance() {
  static const Tree* instance = new Tree();
  return *instance;
}
const Tree::Branch& Tree::Branch::default_instance() {
  static const Branch* instance = new Branch();
  return *instance;
}

struct SchemaTableAccess {
  static SchemaTables* Build();
};

SchemaTables* SchemaTableAccess::Build() {
    auto* t = new SchemaTables;
    {
      const Scalars& d = Scalars::default_instance();
      TableLayout layout = BaseLayout(&d, "vtest.Scalars");
      const uint32_t hb = OffsetOf(d, d.has_bits_);
      layout.has_bits_offset = static_cast<uint16_t>(hb);
      auto opt = [&](uint32_t n, const auto& field, uint16_t card, const char* name = "") {
        layout.fields.push_back({n, OffsetOf(d, field), static_cast<int32_t>(8 * hb + n), kNoAux,
                               Card(card | kOpt), name});
      };
      auto rep = [&](uint32_t n, const auto& field, uint16_t card) {
        layout.fields.push_back({n, OffsetOf(d, field), -1, kNoAux, Card(card | fl::kFcRepeated), ""});
      };
      opt(1, d.i32, fl::kFkVarint | fl::kRep32Bits);
      opt(2, d.i64, fl::kFkVarint | fl::kRep64Bits);
      opt(3, d.u32, fl::kFkVarint | fl::kRep32Bits);
      opt(4, d.u64, fl::kFkVarint | fl::kRep64Bits);
      opt(5, d.s32, fl::kFkVarint | fl::kRep32Bits | fl::kTvZigZag);
      opt(6, d.s64, fl::kFkVarint | fl::kRep64Bits | fl::kTvZigZag);
      opt(7, d.f32, fl::kFkFixed | fl::kRep32Bits);
      opt(8, d.f64, fl::kFkFixed | fl::kRep64Bits);
      opt(9, d.sf32, fl::kFkFixed | fl::kRep32Bits);
      opt(10, d.sf64, fl::kFkFixed | fl::kRep64Bits);
      opt(11, d.fl, fl::kFkFixed | fl::kRep32Bits);
      opt(12, d.db, fl::kFkFixed | fl::kRep64Bits);
      opt(13, d.b, fl::kFkVarint | fl::kRep8Bits);
      opt(14, d.str_, fl::kFkString | fl::kRepAString | fl::kTvUtf8Debug, "str");
      opt(15, d.byt_, fl::kFkString | fl::kRepAString);
      rep(16, d.packed_i32, fl::kFkPackedVarint | fl::kRep32Bits);
      rep(17, d.packed_s64, fl::kFkPackedVarint | fl::kRep64Bits | fl::kTvZigZag);
      rep(18, d.packed_f32, fl::kFkPackedFixed | fl::kRep32Bits);
      rep(19, d.packed_db, fl::kFkPackedFixed | fl::kRep64Bits);
      rep(20, d.packed_b, fl::kFkPackedVarint | fl::kRep8Bits);
      rep(21, d.rep_str, fl::kFkString | fl::kRepSString);
      t->scalars = msg::testing::BuildParseTable(layout);
    }
    {
      const Tree& d = Tree::default_instance();
      TableLayout layout = BaseLayout(&d, "vtest.Tree");
      layout.aux.resize(2);  // 0: Tree, 1: Branch
      layout.fields = {
          {1, OffsetOf(d, d.value), static_cast<int32_t>(8 * OffsetOf(d, d.has_value)), kNoAux,
           Card(fl::kFkVarint | kOpt | fl::kRep32Bits), ""},
          {2, OffsetOf(d, d.child), -1, 0, Card(fl::kFkMessage | fl::kRepMessage | fl::kTvTable), ""},
          {3, OffsetOf(d, d.children), -1, 0,
           Card(fl::kFkMessage | fl::kFcRepeated | fl::kRepMessage | fl::kTvTable), ""},
          {4, OffsetOf(d, d.branch), -1, 1, Card(fl::kFkMessage | fl::kRepGroup | fl::kTvTable), ""},
      };
      t->tree = msg::testing::BuildParseTable(layout);
    }
    {
      const Tree::Branch& d = Tree::Branch::default_instance();
      TableLayout layout = BaseLayout(&d, "vtest.Tree.Branch");
      layout.aux.resize(1);  // 0: Tree
      layout.fields = {
          {5, OffsetOf(d, d.leaf), static_cast<int32_t>(8 * OffsetOf(d, d.has_leaf)), kNoAux,
           Card(fl::kFkVarint | kOpt | fl::kRep32Bits), ""},
          {6, OffsetOf(d, d.tree), -1, 0, Card(fl::kFkMessage | fl::kRepMessage | fl::kTvTable), ""},
      };
      t->branch = msg::testing::BuildParseTable(layout);
    }
    {
      const Person& d = Person::default_instance();
      TableLayout layout = BaseLayout(&d, "vtest.Person");
      layout.extension_offset = static_cast<uint16_t>(OffsetOf(d, d.extensions));
      layout.aux.resize(1);  // 0: the default Person
      layout.fields = {
          {1, OffsetOf(d, d.name_), static_cast<int32_t>(8 * OffsetOf(d, d.has_name)), kNoAux,
           Card(fl::kFkString | kOpt | fl::kRepAString | fl::kTvUtf8Debug), "name"},
          {2, OffsetOf(d, d.id), static_cast<int32_t>(8 * OffsetOf(d, d.has_id)), kNoAux,
           Card(fl::kFkVarint | kOpt | fl::kRep32Bits), ""},
          {3, OffsetOf(d, d.buddy), -1, 0, Card(fl::kFkMessage | fl::kRepMessage | fl::kTvDefault), ""},
      };
      layout.aux[0].message_default = &d;
      t->person = msg::testing::BuildParseTable(layout);
    }
    Patch(t->tree, 0, t->tree.get());
    Patch(t->tree, 1, t->branch.get());
    Patch(t->branch, 0, t->tree.get());
    return t;
}

namespace {

const SchemaTables& Tables() {
  static const SchemaTables* tables = SchemaTableAccess::Build();
  return *tables;
}

}  // namespace

const TcParseTableBase* Scalars::Table() { return Tables().scalars.get(); }
const TcParseTableBase* Tree::Table() { return Tables().tree.get(); }
const TcParseTableBase* Tree::Branch::Table() { return Tables().branch.get(); }
const TcParseTableBase* Person::Table() { return Tables().person.get(); }

}  // namespace vtest
