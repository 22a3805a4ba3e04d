// The parse tables of the test schema, laid out by the table builder from the classes' fields.
// Presence flags that are plain bools count as has-bits: bit 0 of the flag's byte. Fields with
// such flags have no fast entry (a fast parser's has-bit goes to the table's has-bit word); every
// other field has one, and each table has a twin whose fast slots all hold MiniParse.
#include <atomic>

#include "msg/internal/tc_parser.h"
#include "msg/internal/wire_format_verify.h"
#include "msg/tablegen/parse_table_builder.h"
#include "msg/testing/test_messages.h"

namespace vtest {

namespace {

namespace fl = msg::internal::field_layout;
using msg::internal::TcParseTableBase;
using msg::internal::TcParser;
using msg::internal::TableField;
using msg::internal::TableLayout;

// Singular fields whose presence is the pointer itself, such as Tree's child, leave kOpt out and
// give -1 as their has-bit index.
constexpr uint16_t kNoAux = TcParseTableBase::kNoAux;
constexpr uint16_t kOpt = fl::kFcOptional;

// Counters rather than flags, so guards may nest: with two alive, ending one leaves active() true
// until the other ends too. They are process-wide, so a guard made on one thread changes what
// active() returns on the others as well.
std::atomic<int> hand_coded_count{0};
std::atomic<int> mini_parse_only_count{0};

// For fast entries, whose has-bit index is a uint8_t; the field entries mark the same absence with
// -1.
constexpr uint8_t kNoHasbit = TcParseTableBase::kNoHasbit;

// The fast entry of field `number` with wire type `wire_type` in a table of `count` fast slots.
msg::internal::TableFastEntry FastEntry(size_t count, uint32_t number, uint32_t wire_type,
                                       msg::internal::TailCallParseFunc target,
                                       uint8_t hasbit_idx, uint8_t aux_idx, uint32_t offset) {
  const uint32_t tag = number << 3 | wire_type;
  // The tag as its varint bytes appear in the input, read as a little-endian 16-bit value. Field
  // 16 with wire type 2 has tag 130 (0x82): the low seven bits plus the continuation bit give
  // 0x82, the rest gives 1 in the high byte, so coded is 0x0182. Two bytes reach up to field
  // number 2047.
  const uint16_t coded = tag < 0x80 ? static_cast<uint16_t>(tag)
                                    : static_cast<uint16_t>((tag & 0x7F) | 0x80 | (tag >> 7) << 8);
  // The mask steps over the three wire type bits and needs count to be a power of two. With 32
  // slots, 0x0182 & 0xF8 is 0x80, which is slot 16. One-byte tags of fields 1 to 15 land in slots
  // 1 to 15, and fields 16 to 31 in 16 to 31 because the continuation bit counts as part of the
  // slot.
  const size_t slot = (coded & ((count - 1) << 3)) >> 3;
  // The offset is cut to 16 bits here, so a field with a fast entry must lie within the first 64
  // KiB of its object.
  return {slot, target,
          msg::internal::TcFieldData::Fast(coded, hasbit_idx, aux_idx,
                                           static_cast<uint16_t>(offset))};
}

// Measured on a live object because these classes have virtual functions and are not
// standard-layout, where offsetof is only conditionally supported. The member must be stored
// directly in the instance; for a pointer field the result is the place of the pointer, not of
// what it points to.
template <typename C, typename M>
uint32_t OffsetOf(const C& instance, const M& member) {
  return static_cast<uint32_t>(reinterpret_cast<const char*>(&member) -
                               reinterpret_cast<const char*>(&instance));
}

// Combining uint16_t flags with | promotes them to int; passing through this parameter brings the
// result back to 16 bits, so it can stand in a braced initialiser without a narrowing error.
uint16_t Card(uint16_t bits) { return bits; }

// Starting point for all six layouts. The has-bits offset is not set here: Scalars, Leaf and Kinds
// add it, while Tree, Branch and Person track presence with bools and pointers and leave it alone.
TableLayout BaseLayout(const msg::MessageLite* default_instance, const char* name) {
  TableLayout layout;
  layout.fast_entry_count = 1;
  layout.default_instance = default_instance;
  layout.fallback = &TcParser::GenericFallbackLite;
  // A tag whose slot was given no fast entry goes to MiniParse, which looks the field up in the
  // field entries. That is how Tree's value and Person's name and id are reached.
  layout.empty_slot = &TcParser::MiniParse;
  layout.message_name = name;
  return layout;
}

// The tables refer to each other (Tree <-> Branch, Person -> Person), so all are built at once
// and their message aux entries patched in afterwards.
struct SchemaTables {
  // Patch stores raw pointers from one of these tables into another, so they have to live and die
  // together.
  msg::internal::ParseTable scalars, tree, branch, person, kinds, leaf;
};

// In the twin tables every fast slot holds MiniParse.
void ToMiniParse(TableLayout& layout, bool fast) {
  // Must run after layout.fast is filled and before BuildParseTable. Only the targets change;
  // slots, coded tags and offsets stay the same, so both sets describe identical fields.
  if (fast) return;
  for (auto& entry : layout.fast) entry.target = &TcParser::MiniParse;
}

// The index counts in the layout's aux list. The finished table is handed out as const, hence the
// cast; this write belongs to Build, before the tables are returned and other threads can read
// them.
void Patch(const msg::internal::ParseTable& table, size_t aux, const TcParseTableBase* target) {
  const_cast<TcParseTableBase::FieldAux*>(table.get()->field_aux(aux))->table = target;
}

}  // namespace

HandCodedParsing::HandCodedParsing() { ++hand_coded_count; }
HandCodedParsing::~HandCodedParsing() { --hand_coded_count; }
bool HandCodedParsing::active() { return hand_coded_count.load() > 0; }

MiniParseOnly::MiniParseOnly() { ++mini_parse_only_count; }
MiniParseOnly::~MiniParseOnly() { --mini_parse_only_count; }
bool MiniParseOnly::active() { return mini_parse_only_count.load() > 0; }

// Created on first use and never deleted, so addresses taken from it by the tables stay valid
// until the process ends, whatever the order of static destruction.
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

// A struct rather than a free function because Scalars, Person, Kinds and Leaf name it as a
// friend; its static member can then take the offsets of their private fields.
struct SchemaTableAccess {
  static SchemaTables* Build(bool fast);
};

// Builds one complete set of six tables. The blocks may come in any order, since links between
// tables are made only at the end, but inside a block aux, fields and fast entries must be
// complete before BuildParseTable reads the layout. The caller owns the result.
SchemaTables* SchemaTableAccess::Build(bool fast) {
    auto* t = new SchemaTables;
    {
      const Scalars& d = Scalars::default_instance();
      TableLayout layout = BaseLayout(&d, "vtest.Scalars");
      const uint32_t hb = OffsetOf(d, d.has_bits_);
      layout.has_bits_offset = static_cast<uint16_t>(hb);
      // The has-bit index counts bits from the start of the object, and the field number doubles
      // as the bit number, as in Scalars::Mark. If has_bits_ were at byte 24, field 14 would get 8
      // * 24 + 14 = 206. One 32-bit word therefore limits these field numbers to 31.
      auto opt = [&](uint32_t n, const auto& field, uint16_t card, const char* name = "") {
        layout.fields.push_back({n, OffsetOf(d, field), static_cast<int32_t>(8 * hb + n), kNoAux,
                               Card(card | kOpt), name});
      };
      // Repeated fields have no has-bit; an empty container is how absence shows.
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
      // In this schema a field name is filled in only where a UTF-8 mode is set; the other fields
      // pass an empty one.
      opt(14, d.str_, fl::kFkString | fl::kRepAString | fl::kTvUtf8Debug, "str");
      opt(15, d.byt_, fl::kFkString | fl::kRepAString);
      rep(16, d.packed_i32, fl::kFkPackedVarint | fl::kRep32Bits);
      rep(17, d.packed_s64, fl::kFkPackedVarint | fl::kRep64Bits | fl::kTvZigZag);
      rep(18, d.packed_f32, fl::kFkPackedFixed | fl::kRep32Bits);
      rep(19, d.packed_db, fl::kFkPackedFixed | fl::kRep64Bits);
      rep(20, d.packed_b, fl::kFkPackedVarint | fl::kRep8Bits);
      rep(21, d.rep_str, fl::kFkString | fl::kRepSString);
      layout.fast_entry_count = 32;
      struct FastField {
        uint32_t number, wire_type;
        msg::internal::TailCallParseFunc target;
      };
      // The wire type must match what the parser expects, as it becomes part of the coded tag. The
      // closing digit of a parser's name is the tag length in bytes: from field 16 on the tag is
      // at least 128 and takes two. Signed and unsigned fields of one width share a parser, with
      // zigzag ones apart.
      const FastField fast_fields[] = {
          {1, 0, &TcParser::FastV32S1},  {2, 0, &TcParser::FastV64S1},
          {3, 0, &TcParser::FastV32S1},  {4, 0, &TcParser::FastV64S1},
          {5, 0, &TcParser::FastZ32S1},  {6, 0, &TcParser::FastZ64S1},
          {7, 5, &TcParser::FastF32S1},  {8, 1, &TcParser::FastF64S1},
          {9, 5, &TcParser::FastF32S1},  {10, 1, &TcParser::FastF64S1},
          {11, 5, &TcParser::FastF32S1}, {12, 1, &TcParser::FastF64S1},
          {13, 0, &TcParser::FastV8S1},  {14, 2, &TcParser::FastSS1},
          {15, 2, &TcParser::FastBS1},   {16, 2, &TcParser::FastV32P2},
          {17, 2, &TcParser::FastZ64P2}, {18, 2, &TcParser::FastF32P2},
          {19, 2, &TcParser::FastF64P2}, {20, 2, &TcParser::FastV8P2},
          {21, 2, &TcParser::FastSR2},
      };
      for (const FastField& f : fast_fields) {
        // Relies on the fields having been added in order from 1 to 21 without a gap; inserting
        // one elsewhere would pair parsers with the wrong offsets.
        const TableField& field = layout.fields[f.number - 1];
        // Here the index is relative to the has-bits word, unlike the object-relative one in the
        // field entry: field 5 has 5 here and 8 * hb + 5 there. Fields 16 to 21 are repeated and
        // have none.
        const uint8_t hasbit = f.number <= 15 ? static_cast<uint8_t>(f.number) : kNoHasbit;
        layout.fast.push_back(FastEntry(32, f.number, f.wire_type, f.target, hasbit, 0,
                                        field.offset));
      }
      ToMiniParse(layout, fast);
      t->scalars = msg::internal::BuildParseTable(layout);
    }
    {
      const Tree& d = Tree::default_instance();
      TableLayout layout = BaseLayout(&d, "vtest.Tree");
      // Left empty for now, because neither table has an address yet; the field and fast entries
      // refer to them by index only, and Patch fills them in.
      layout.aux.resize(2);  // 0: Tree, 1: Branch
      layout.fields = {
          {1, OffsetOf(d, d.value), static_cast<int32_t>(8 * OffsetOf(d, d.has_value)), kNoAux,
           Card(fl::kFkVarint | kOpt | fl::kRep32Bits), ""},
          {2, OffsetOf(d, d.child), -1, 0, Card(fl::kFkMessage | fl::kRepMessage | fl::kTvTable), ""},
          {3, OffsetOf(d, d.children), -1, 0,
           Card(fl::kFkMessage | fl::kFcRepeated | fl::kRepMessage | fl::kTvTable), ""},
          {4, OffsetOf(d, d.branch), -1, 1, Card(fl::kFkMessage | fl::kRepGroup | fl::kTvTable), ""},
      };
      layout.fast_entry_count = 8;
      // The group's start tag is 4 << 3 | 3 = 0x23 and takes slot 4. The aux index is 0 for
      // entries leading to a Tree and 1 for the one leading to a Branch, the same as in the field
      // entries above.
      layout.fast = {
          FastEntry(8, 2, 2, &TcParser::FastMtS1, kNoHasbit, 0, OffsetOf(d, d.child)),
          FastEntry(8, 3, 2, &TcParser::FastMtR1, kNoHasbit, 0, OffsetOf(d, d.children)),
          FastEntry(8, 4, 3, &TcParser::FastGtS1, kNoHasbit, 1, OffsetOf(d, d.branch)),
      };
      ToMiniParse(layout, fast);
      t->tree = msg::internal::BuildParseTable(layout);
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
      // The end-group tag of field 4 (0x24) ends the group: its fast entry carries it decoded.
      constexpr uint32_t kEndTag = 4 << 3 | 4;
      layout.fast_entry_count = 8;
      // The end tag 0x24 is 36, so its slot is 36 >> 3 = 4, clear of field 6. The data word is
      // 0x240024, the tag in both 16-bit halves; below 0x80 its coded and decoded forms are equal.
      layout.fast = {
          FastEntry(8, 6, 2, &TcParser::FastMtS1, kNoHasbit, 0, OffsetOf(d, d.tree)),
          {(kEndTag >> 3) & 7, &TcParser::FastEndG1,
           msg::internal::TcFieldData(uint64_t{kEndTag} | uint64_t{kEndTag} << 16)},
      };
      ToMiniParse(layout, fast);
      t->branch = msg::internal::BuildParseTable(layout);
    }
    {
      const Person& d = Person::default_instance();
      TableLayout layout = BaseLayout(&d, "vtest.Person");
      // The ExtensionSet is described by its position alone and gets no field entry.
      layout.extension_offset = static_cast<uint16_t>(OffsetOf(d, d.extensions));
      layout.aux.resize(1);  // 0: the default Person
      layout.fields = {
          {1, OffsetOf(d, d.name_), static_cast<int32_t>(8 * OffsetOf(d, d.has_name)), kNoAux,
           Card(fl::kFkString | kOpt | fl::kRepAString | fl::kTvUtf8Debug), "name"},
          {2, OffsetOf(d, d.id), static_cast<int32_t>(8 * OffsetOf(d, d.has_id)), kNoAux,
           Card(fl::kFkVarint | kOpt | fl::kRep32Bits), ""},
          {3, OffsetOf(d, d.buddy), -1, 0, Card(fl::kFkMessage | fl::kRepMessage | fl::kTvDefault), ""},
      };
      // The default Person already exists, so this entry can be set at once and needs no Patch. It
      // goes with kTvDefault and FastMdS1, where Tree uses kTvTable and FastMtS1 with a table
      // pointer.
      layout.aux[0].message_default = &d;
      // Four slots are enough: field 3 has tag 0x1A and maps to slot 3.
      layout.fast_entry_count = 4;
      layout.fast = {
          FastEntry(4, 3, 2, &TcParser::FastMdS1, kNoHasbit, 0, OffsetOf(d, d.buddy)),
      };
      ToMiniParse(layout, fast);
      t->person = msg::internal::BuildParseTable(layout);
    }
    {
      const Kinds::Leaf& d = Kinds::Leaf::default_instance();
      TableLayout layout = BaseLayout(&d, "vtest.Kinds.Leaf");
      const uint32_t hb = OffsetOf(d, d.has_bits_);
      layout.has_bits_offset = static_cast<uint16_t>(hb);
      // Bits 1 and 2 of the has-bits word, matching the masks 2 and 4 that set_x and set_y use.
      layout.fields = {
          {1, OffsetOf(d, d.x), static_cast<int32_t>(8 * hb + 1), kNoAux,
           Card(fl::kFkVarint | kOpt | fl::kRep32Bits), ""},
          {2, OffsetOf(d, d.y_), static_cast<int32_t>(8 * hb + 2), kNoAux,
           Card(fl::kFkString | kOpt | fl::kRepAString), ""},
      };
      // The class serves four group fields; the end-group tag of field 12 has a fast entry,
      // the others end through the fallback.
      constexpr uint32_t kEndTag = 12 << 3 | 4;
      layout.fast_entry_count = 8;
      // The end tag 12 << 3 | 4 is 100, and 12 & 7 puts it in slot 4. Field 20's end tag, 164, is
      // coded as 0x01A4 and maps to slot 4 too, so only comparing the whole coded tag tells them
      // apart.
      layout.fast = {
          FastEntry(8, 1, 0, &TcParser::FastV32S1, 1, 0, OffsetOf(d, d.x)),
          FastEntry(8, 2, 2, &TcParser::FastSS1, 2, 0, OffsetOf(d, d.y_)),
          {(kEndTag >> 3) & 7, &TcParser::FastEndG1,
           msg::internal::TcFieldData(uint64_t{kEndTag} | uint64_t{kEndTag} << 16)},
      };
      ToMiniParse(layout, fast);
      t->leaf = msg::internal::BuildParseTable(layout);
    }
    {
      const Kinds& d = Kinds::default_instance();
      TableLayout layout = BaseLayout(&d, "vtest.Kinds");
      const uint32_t hb = OffsetOf(d, d.has_bits_);
      layout.has_bits_offset = static_cast<uint16_t>(hb);
      // 0 the donation words, 1-4 the donation bits of fields 1, 2, 3, 16, 5 Level's range,
      // 6 Odd's check, 7 the default Leaf, 8-9 the default Scalars and its verify function.
      enum : uint16_t { kDonation, kBi, kSi, kUi, kBi2, kLevel, kOdd, kLeaf, kLazy, kVerify };
      // The size must match the enum above. No field entry names kDonation or kVerify: inlined
      // strings give only their bit's entry and lazy fields only kLazy, so keep kDonation first
      // and kVerify right after kLazy.
      layout.aux.resize(10);
      layout.aux[kDonation].offset = OffsetOf(d, d.donated_);
      // These four numbers are bit positions in donated_ and have to agree with
      // Kinds::DonationBit, or the parser and the class would disagree about which string's
      // storage belongs to the arena.
      layout.aux[kBi].index = 0;
      layout.aux[kSi].index = 1;
      layout.aux[kUi].index = 2;
      layout.aux[kBi2].index = 3;
      // First value and count, not first and last: -1 and 2 - (-1) + 1 = 4 accept -1, 0, 1 and 2.
      layout.aux[kLevel].enum_range = {Kinds::LOW, Kinds::TOP - Kinds::LOW + 1};
      layout.aux[kOdd].enum_validator = &Kinds::OddIsValid;
      layout.aux[kLeaf].message_default = &Kinds::Leaf::default_instance();
      layout.aux[kLazy].message_default = &Scalars::default_instance();
      layout.aux[kVerify].verify_func = &msg::internal::VerifySimple;
      const uint16_t rep = fl::kFcRepeated;
      const uint16_t istr = fl::kFkString | kOpt | fl::kRepIString;
      const uint16_t cord = fl::kFkString | kOpt | fl::kRepCord;
      const uint16_t level = fl::kRep32Bits | fl::kTvRange;
      const uint16_t odd = fl::kRep32Bits | fl::kTvEnum;
      // Without kOpt, as a singular group's presence is its pointer; the lazy fields below do have
      // a has-bit.
      const uint16_t group = fl::kFkMessage | fl::kRepGroup | fl::kTvDefault;
      const uint16_t lazy = fl::kFkMessage | kOpt | fl::kRepLazy | fl::kTvEager;
      // One row feeds both the field entry and the fast entry, so the two cannot drift apart in
      // number, offset or has-bit.
      struct KindsField {
        uint32_t number;
        uint32_t offset;
        bool has;
        uint16_t aux;
        uint16_t card;
        const char* name;
        uint32_t wire_type;
        msg::internal::TailCallParseFunc fast;
        uint8_t fast_aux;
      };
      // The two aux columns differ for inlined strings: the field entry names an aux entry, while
      // the fast entry holds the donation bit itself. Field 16 has kBi2, which is 4, in the first
      // and 3 in the second. Cord fields need no aux and put 0 in the fast column.
      const KindsField fields[] = {
          {1, OffsetOf(d, d.bi_), true, kBi, istr, "", 2, &TcParser::FastBiS1, 0},
          {2, OffsetOf(d, d.si_), true, kSi, istr, "", 2, &TcParser::FastSiS1, 1},
          {3, OffsetOf(d, d.ui_), true, kUi, uint16_t(istr | fl::kTvUtf8), "ui", 2, &TcParser::FastUiS1, 2},
          {4, OffsetOf(d, d.bc), true, kNoAux, cord, "", 2, &TcParser::FastBcS1, 0},
          {5, OffsetOf(d, d.sc), true, kNoAux, cord, "", 2, &TcParser::FastScS1, 0},
          {6, OffsetOf(d, d.uc), true, kNoAux, uint16_t(cord | fl::kTvUtf8), "uc", 2, &TcParser::FastUcS1, 0},
          {7, OffsetOf(d, d.level), true, kLevel, uint16_t(fl::kFkVarint | kOpt | level), "", 0, &TcParser::FastErS1, kLevel},
          {8, OffsetOf(d, d.levels), false, kLevel, uint16_t(fl::kFkVarint | rep | level), "", 0, &TcParser::FastErR1, kLevel},
          {9, OffsetOf(d, d.packed_levels), false, kLevel, uint16_t(fl::kFkPackedVarint | rep | level), "", 2, &TcParser::FastErP1, kLevel},
          {10, OffsetOf(d, d.odds), false, kOdd, uint16_t(fl::kFkVarint | rep | odd), "", 0, &TcParser::FastEvR1, kOdd},
          {11, OffsetOf(d, d.packed_odds), false, kOdd, uint16_t(fl::kFkPackedVarint | rep | odd), "", 2, &TcParser::FastEvP1, kOdd},
          {12, OffsetOf(d, d.leaf_), false, kLeaf, group, "", 3, &TcParser::FastGdS1, kLeaf},
          {13, OffsetOf(d, d.leaves_), false, kLeaf, uint16_t(group | rep), "", 3, &TcParser::FastGdR1, kLeaf},
          {14, OffsetOf(d, d.lazy_), true, kLazy, lazy, "", 2, &TcParser::FastMlS1, kLazy},
          {15, OffsetOf(d, d.odd), true, kOdd, uint16_t(fl::kFkVarint | kOpt | odd), "", 0, &TcParser::FastEvS1, kOdd},
          {16, OffsetOf(d, d.bi2_), true, kBi2, istr, "", 2, &TcParser::FastBiS2, 3},
          {17, OffsetOf(d, d.sc2), true, kNoAux, cord, "", 2, &TcParser::FastScS2, 0},
          {18, OffsetOf(d, d.levels2), false, kLevel, uint16_t(fl::kFkVarint | rep | level), "", 0, &TcParser::FastErR2, kLevel},
          {19, OffsetOf(d, d.packed_odds2), false, kOdd, uint16_t(fl::kFkPackedVarint | rep | odd), "", 2, &TcParser::FastEvP2, kOdd},
          {20, OffsetOf(d, d.leaf2_), false, kLeaf, group, "", 3, &TcParser::FastGdS2, kLeaf},
          {21, OffsetOf(d, d.leaves2_), false, kLeaf, uint16_t(group | rep), "", 3, &TcParser::FastGdR2, kLeaf},
          {22, OffsetOf(d, d.lazy2_), true, kLazy, lazy, "", 2, &TcParser::FastMlS2, kLazy},
      };
      // Fields 1 to 22 map to slots 1 to 22, so no two share one.
      layout.fast_entry_count = 32;
      for (const KindsField& f : fields) {
        layout.fields.push_back({f.number, f.offset,
                                 f.has ? static_cast<int32_t>(8 * hb + f.number) : -1, f.aux,
                                 f.card, f.name});
        layout.fast.push_back(FastEntry(32, f.number, f.wire_type, f.fast,
                                        f.has ? static_cast<uint8_t>(f.number) : kNoHasbit,
                                        f.fast_aux, f.offset));
      }
      ToMiniParse(layout, fast);
      t->kinds = msg::internal::BuildParseTable(layout);
    }
    // Possible only now that both tables exist. The links stay inside this set, so a Tree parsed
    // with a twin table goes on to the twin Branch table and nested messages do not slip back to
    // the fast parsers.
    Patch(t->tree, 0, t->tree.get());
    Patch(t->tree, 1, t->branch.get());
    Patch(t->branch, 0, t->tree.get());
    return t;
}

namespace {

// Both sets are built on the first call, whichever is wanted; the language guarantees that
// concurrent first callers wait. Build must not reach a Table() function, since re-entering the
// initialisation of these statics on the same thread is undefined.
const SchemaTables& Tables() {
  static const SchemaTables* tables = SchemaTableAccess::Build(true);
  static const SchemaTables* twins = SchemaTableAccess::Build(false);
  // Decided anew at each call, so a table pointer obtained earlier stays with its set even if a
  // MiniParseOnly guard begins or ends afterwards.
  return MiniParseOnly::active() ? *twins : *tables;
}

}  // namespace

// The accessors below differ only in the member they pick. Their result can change between calls,
// so a caller that stores it would miss a later guard.
const TcParseTableBase* Scalars::Table() { return Tables().scalars.get(); }
const TcParseTableBase* Tree::Table() { return Tables().tree.get(); }
const TcParseTableBase* Tree::Branch::Table() { return Tables().branch.get(); }
const TcParseTableBase* Person::Table() { return Tables().person.get(); }
const TcParseTableBase* Kinds::Table() { return Tables().kinds.get(); }
// Nothing patches this table into the one of Kinds, whose aux entry holds the default Leaf
// instead.
const TcParseTableBase* Kinds::Leaf::Table() { return Tables().leaf.get(); }

}  // namespace vtest
