/*
 * Drives the table parser over two message classes and checks stored fields, presence, unknown
 * bytes and failures. Many tests are templates that read a hand-built message and a generated one
 * through a pair of view structs, so the same wire bytes meet the same expectations. The
 * hand-built class derives its table from its own member offsets; that table, the default instance
 * and the default split part are shared by the tests. Input usually enters through ParseFromString
 * or a Cord, while a few tests call the parse loop or a single parse action with a ParseContext of
 * their own. A smaller message with fixed offsets then checks the table builder's output byte for
 * byte.
 */
#include "msg/internal/tc_parser.h"

#include <cstring>
#include <string>
#include <vector>

#include "core/strings/cord.h"
#include "msg/arena.h"
#include "msg/internal/arena_string_ptr.h"
#include "msg/internal/inlined_string_field.h"
#include "msg/internal/lazy_field.h"
#include "msg/internal/string_piece_field.h"
#include "msg/internal/varint_parse.h"
#include "msg/internal/wire_test_util.h"
#include "msg/message_lite.h"
#include "msg/repeated_field.h"
#include "msg/repeated_ptr_field.h"
#include "msg/tablegen/parse_table_builder.h"
#include "msg/tablegen/testing/sample_table.h"
#include "msg/testing/probe.msg.h"
#include "msg/testing/utf8_record_sink.h"
#include "testing/test.h"

namespace msg {
namespace internal {
namespace {

namespace fl = field_layout;
using internal::TableField;
using internal::TableLayout;
using Aux = TcParseTableBase::FieldAux;

using wire_testing::Bytes;
using wire_testing::Varint;
using wire_testing::Tag;
using wire_testing::VarintField;
using wire_testing::LenField;
using wire_testing::OddIsValid;

// The message every table here describes. Its layout is the one the tables name: a has-bit
// word pair, scalars, enums, strings, a oneof slot, sub-messages, a split part, and fields
// whose numbers need the lookup blocks.
struct SplitPart {
  // The defaults are nonzero on purpose of the checks: after a write to one member, the other must
  // read 7 or 9, which zeroed memory would not give.
  int64_t big = 7;
  int32_t small = 9;
};
// Shared by the probes that have not written a split field. A pointer to this object means "not
// owned", so the destructor and the split test compare against its address, and its contents must
// stay as they are.
const SplitPart kDefaultSplit;

// Members are public because the table addresses them by offset and the tests read them directly.
// Moving a member is harmless, since the offsets are measured at run time, but a change of its
// type has to be matched by the representation flags of its entry in Table().
class Probe final : public MessageLite {
 public:
  Probe() = default;
  explicit Probe(Arena* arena)
      : MessageLite(arena), rep_enum(arena), rep_i32(arena), rep_f64(arena), children(arena),
        rep_str(arena), rep_cord(arena) {}
  ~Probe() override;

  static const TcParseTableBase* Table();
  static const Probe& Default();

  std::string GetTypeName() const override { return "vtest.Probe"; }
  MessageLite* New(Arena* arena) const override { return Arena::Create<Probe>(arena, arena); }
  // Does nothing, so values from one parse are still in the object at the next. Tests that need an
  // empty field again clear that field themselves, as clear_children does.
  void Clear() override {}
  bool IsInitialized() const override { return true; }
  void CheckTypeAndMergeFrom(const MessageLite&) override {}
  size_t ByteSizeLong() const override { return 0; }
  int GetCachedSize() const override { return 0; }
  const char* _InternalParse(const char* ptr, ParseContext* ctx) override {
    return TcParser::ParseLoop(this, ptr, ctx, Table());
  }
  uint8_t* _InternalSerialize(uint8_t* ptr, io::EpsCopyOutputStream*) const override {
    return ptr;
  }
  const std::string& unknown_fields() const { return _internal_metadata_.unknown_fields(); }
  // Bits are spread over two 32-bit words: bit 40 is in word 40 / 32 = 1 at position 40 % 32 = 8.
  // The argument must be below 64.
  bool Has(int bit) const { return (has_bits[bit / 32] >> (bit % 32)) & 1; }

  uint32_t has_bits[2] = {0, 0};
  int32_t i32 = 0;              // 1 optional, has-bit 1
  uint64_t f64 = 0;             // 2 optional fixed64, has-bit 2
  bool flag = false;            // 3 optional bool, has-bit 3
  int32_t color = 0;            // 4 enum, range -1..1, has-bit 4
  int32_t shade = 0;            // 5 enum, odd values, has-bit 5
  RepeatedField<int> rep_enum;  // 6 packed enum, range -1..1
  RepeatedField<int> rep_i32;   // 7 repeated zigzag int32
  RepeatedField<uint64_t> rep_f64;  // 8 packed fixed64
  ArenaStringPtr strict;        // 9 "strict", valid UTF-8 required
  ArenaStringPtr loose;         // 10 "loose", not checked
  // Holds the field number of the member that is set, or 0 for none. It is what tells how to read
  // the slot below, so the two must change together.
  uint32_t choice_case = 0;     // oneof of 11 to 16
  // One slot for six members. The int64 of field 11 lies in the pointer's own bits, which needs
  // 64-bit pointers; the Cord, piece and message members are reached through the pointer. Reading
  // it as the wrong member is not detected.
  void* choice = nullptr;       // 11 int64, 12 string, 13 Cord, 14 piece, 15 Probe, 16 lazy
  Probe* child = nullptr;       // 17 message through its table
  RepeatedPtrField<MessageLite> children;  // 18
  // The const_cast only makes the types fit: the pointer starts at the shared default, which must
  // not be written through it. The first write to field 19 or 20 replaces the pointer with one to
  // a private copy, which the destructor frees.
  SplitPart* split = const_cast<SplitPart*>(&kDefaultSplit);  // 19 big, 20 small
  core::Cord cord;              // 21 "cord", valid UTF-8 required
  RepeatedPtrField<std::string> rep_str;  // 22 "rep_str", valid UTF-8 required
  int32_t far = 0;              // 1000
  int32_t far2 = 0;             // 1017
  int32_t high = 0;             // 40, has-bit 40 (second word)
  int32_t huge = 0;             // 300000000 (five-byte tag)
  uint32_t donated[1] = {0};    // donation bits of the inlined strings
  InlinedStringField inl;       // 23 inlined string, donation bit 0
  LazyField lazy;               // 24 lazily parsed Probe
  RepeatedField<core::Cord> rep_cord;  // 25
  Probe* grp = nullptr;         // 26 group, parsed by the class's own entry
};

// Measures the distance between a member and the start of the default instance. Table() calls this
// while its own static is being initialised, so Default() and the Probe constructor must not call
// Table(), or the initialisation would re-enter itself.
template <typename M>
uint32_t OffsetOf(M Probe::*member) {
  const Probe& p = Probe::Default();
  return static_cast<uint32_t>(reinterpret_cast<const char*>(&(p.*member)) -
                               reinterpret_cast<const char*>(&p));
}

// The table is built on the first call, inside the initialiser of a local static, so concurrent
// first callers wait for the finished one. It is not freed, which keeps it usable by probes
// destroyed late.
const TcParseTableBase* Probe::Table() {
  static const internal::ParseTable* table = [] {
    const uint16_t hb = static_cast<uint16_t>(OffsetOf(&Probe::has_bits));
    // Presence is given as a bit offset from the start of the message. Were has_bits at byte 16,
    // base_bit would be 128 and field 3 would have bit 131. Since the entries add the field
    // number, has-bit n belongs to field n.
    const int32_t base_bit = 8 * hb;
    // The oneof entries carry a byte offset here, that of the case word, and not a bit offset; the
    // kFcOneof flag tells the two uses of the column apart.
    const int32_t case_word = static_cast<int32_t>(OffsetOf(&Probe::choice_case));
    const uint32_t slot = OffsetOf(&Probe::choice);
    const uint16_t opt = fl::kFcOptional;
    const uint16_t oneof = fl::kFcOneof;
    TableLayout layout;
    layout.has_bits_offset = hb;
    // Four fast slots are asked for but layout.fast stays empty, so the slots are left to
    // empty_slot. Parsing this message therefore exercises MiniParse and the lookup by field
    // number instead of the specialised fast parsers.
    layout.fast_entry_count = 4;
    layout.default_instance = &Default();
    layout.fallback = &TcParser::GenericFallbackLite;
    layout.empty_slot = &TcParser::MiniParse;
    layout.message_name = "vtest.Probe";
    // Field entries name aux entries 3 to 6 and 8 by index in their fourth column. The donation
    // word, the split pointer's offset and the split part's size sit at 0, 1 and 2, which no field
    // entry names, so these positions must not be shuffled along with the others.
    layout.aux.resize(9);
    layout.aux[0].offset = OffsetOf(&Probe::donated);
    layout.aux[8].index = 0;
    layout.aux[1].offset = OffsetOf(&Probe::split);
    layout.aux[2].offset = sizeof(SplitPart);
    // A first value and a count, not two bounds: -1 with 3 values covers -1, 0 and 1, so 2 is
    // already unknown.
    layout.aux[3].enum_range = {-1, 3};
    layout.aux[4].enum_validator = &OddIsValid;
    layout.aux[5].table = nullptr;  // set below: the table itself
    layout.aux[6].message_default = &Default();
    layout.aux[7].verify_func = nullptr;
    // The columns are number, offset, presence or case location, aux index (0xFFFF for none), type
    // flags and name. A presence of -1 means the field has no has-bit. Fields 19 and 20 give
    // offsets inside SplitPart, not inside Probe. Names are filled in for the fields with a UTF-8
    // flag, because a failure record quotes them. The list is not in number order: 23 to 26 come
    // after 300000000.
    layout.fields = {
        {1, OffsetOf(&Probe::i32), base_bit + 1, 0xFFFF, uint16_t(fl::kFkVarint | opt | fl::kRep32Bits), ""},
        {2, OffsetOf(&Probe::f64), base_bit + 2, 0xFFFF, uint16_t(fl::kFkFixed | opt | fl::kRep64Bits), ""},
        {3, OffsetOf(&Probe::flag), base_bit + 3, 0xFFFF, uint16_t(fl::kFkVarint | opt | fl::kRep8Bits), ""},
        {4, OffsetOf(&Probe::color), base_bit + 4, 3, uint16_t(fl::kFkVarint | opt | fl::kRep32Bits | fl::kTvRange), ""},
        {5, OffsetOf(&Probe::shade), base_bit + 5, 4, uint16_t(fl::kFkVarint | opt | fl::kRep32Bits | fl::kTvEnum), ""},
        {6, OffsetOf(&Probe::rep_enum), -1, 3, uint16_t(fl::kFkPackedVarint | fl::kFcRepeated | fl::kRep32Bits | fl::kTvRange), ""},
        {7, OffsetOf(&Probe::rep_i32), -1, 0xFFFF, uint16_t(fl::kFkVarint | fl::kFcRepeated | fl::kRep32Bits | fl::kTvZigZag), ""},
        {8, OffsetOf(&Probe::rep_f64), -1, 0xFFFF, uint16_t(fl::kFkPackedFixed | fl::kFcRepeated | fl::kRep64Bits), ""},
        {9, OffsetOf(&Probe::strict), base_bit + 9, 0xFFFF, uint16_t(fl::kFkString | opt | fl::kRepAString | fl::kTvUtf8), "strict"},
        {10, OffsetOf(&Probe::loose), base_bit + 10, 0xFFFF, uint16_t(fl::kFkString | opt | fl::kRepAString | fl::kTvUtf8Debug), "loose"},
        {11, slot, case_word, 0xFFFF, uint16_t(fl::kFkVarint | oneof | fl::kRep64Bits), ""},
        {12, slot, case_word, 0xFFFF, uint16_t(fl::kFkString | oneof | fl::kRepAString), ""},
        {13, slot, case_word, 0xFFFF, uint16_t(fl::kFkString | oneof | fl::kRepCord), ""},
        {14, slot, case_word, 0xFFFF, uint16_t(fl::kFkString | oneof | fl::kRepSPiece), ""},
        {15, slot, case_word, 5, uint16_t(fl::kFkMessage | oneof | fl::kRepMessage | fl::kTvTable), ""},
        {16, slot, case_word, 6, uint16_t(fl::kFkMessage | oneof | fl::kRepLazy | fl::kTvLazy), ""},
        {17, OffsetOf(&Probe::child), -1, 5, uint16_t(fl::kFkMessage | fl::kRepMessage | fl::kTvTable), ""},
        {18, OffsetOf(&Probe::children), -1, 6, uint16_t(fl::kFkMessage | fl::kFcRepeated | fl::kRepMessage | fl::kTvDefault), ""},
        {19, offsetof(SplitPart, big), -1, 0xFFFF, uint16_t(fl::kFkVarint | fl::kSplitTrue | fl::kRep64Bits), ""},
        {20, offsetof(SplitPart, small), -1, 0xFFFF, uint16_t(fl::kFkFixed | fl::kSplitTrue | fl::kRep32Bits), ""},
        {21, OffsetOf(&Probe::cord), -1, 0xFFFF, uint16_t(fl::kFkString | fl::kRepCord | fl::kTvUtf8), "cord"},
        {22, OffsetOf(&Probe::rep_str), -1, 0xFFFF, uint16_t(fl::kFkString | fl::kFcRepeated | fl::kRepSString | fl::kTvUtf8), "rep_str"},
        {40, OffsetOf(&Probe::high), base_bit + 40, 0xFFFF, uint16_t(fl::kFkVarint | opt | fl::kRep32Bits), ""},
        {1000, OffsetOf(&Probe::far), -1, 0xFFFF, uint16_t(fl::kFkVarint | fl::kRep32Bits), ""},
        {1017, OffsetOf(&Probe::far2), -1, 0xFFFF, uint16_t(fl::kFkVarint | fl::kRep32Bits), ""},
        {300000000, OffsetOf(&Probe::huge), -1, 0xFFFF, uint16_t(fl::kFkVarint | fl::kRep32Bits), ""},
        {23, OffsetOf(&Probe::inl), -1, 8, uint16_t(fl::kFkString | fl::kRepIString), ""},
        {24, OffsetOf(&Probe::lazy), -1, 6, uint16_t(fl::kFkMessage | fl::kRepLazy | fl::kTvEager), ""},
        {25, OffsetOf(&Probe::rep_cord), -1, 0xFFFF, uint16_t(fl::kFkString | fl::kFcRepeated | fl::kRepCord), ""},
        {26, OffsetOf(&Probe::grp), -1, 6, uint16_t(fl::kFkMessage | fl::kRepGroup | fl::kTvDefault), ""},
    };
    auto* t = new internal::ParseTable(internal::BuildParseTable(layout));
    // The sub-message aux entry names the table itself.
    auto* aux = const_cast<Aux*>(t->get()->field_aux(5));
    // The table's address exists only once it is built, hence the patch through a const_cast. It
    // happens before the static is initialised, so no caller of Table() sees the null entry.
    // Fields 15 and 17 both parse their sub-messages through it.
    aux->table = t->get();
    return t;
  }();
  return table->get();
}

// Allocated once and not destroyed, because the table keeps a pointer to it. It also serves as the
// object whose member addresses give the offsets.
const Probe& Probe::Default() {
  static const Probe* instance = new Probe();
  return *instance;
}

// Probes on an arena return at once and leave their memory to the arena. On the heap, child and
// grp are deleted recursively through this same destructor, and deleting a null pointer has no
// effect for those not set.
Probe::~Probe() {
  if (GetArena() != nullptr) return;
  strict.Destroy();
  loose.Destroy();
  // Field 11 is chosen as the target because an int64 in the slot owns nothing: switching to it
  // makes ChangeOneof release whatever string, Cord, piece or message was held, by the same code
  // the parser uses.
  if (choice_case != 0) {
    // Release the member through a switch to a scalar member.
    TcParser::ChangeOneof(Table(), *TcParser::FindFieldEntry(Table(), 11), 11, nullptr, this);
  }
  delete child;
  delete grp;
  delete lazy.message();
  // The shared default must not be freed. The private copy is released with the plain operator
  // delete because it is a block of raw bytes sized from the aux entry; SplitPart has no
  // destructor that would need to run.
  if (split != &kDefaultSplit) ::operator delete(split);
  _internal_metadata_.Delete();
}

// The probe in two forms: the hand-built class above over its hand-built table, and msgc's class
// of the same fields (testing/probe.schema) over the table msgc made. The templated tests read
// both through these views; checks of the hand-built one's storage are its own.
struct HandProbe {
  using M = Probe;
  // Lets a templated test compile in checks of storage that the generated class does not expose,
  // such as the raw has-bit words, the split pointer and the lazy field's state.
  static constexpr bool kHand = true;
  static bool Has(const M& p, int number) { return p.Has(number); }  // bit = number
  static int32_t i32(const M& p) { return p.i32; }
  static uint64_t f64(const M& p) { return p.f64; }
  static bool flag(const M& p) { return p.flag; }
  static int32_t color(const M& p) { return p.color; }
  static int32_t shade(const M& p) { return p.shade; }
  static std::vector<int> rep_enum(const M& p) { return {p.rep_enum.begin(), p.rep_enum.end()}; }
  static std::vector<int> rep_i32(const M& p) { return {p.rep_i32.begin(), p.rep_i32.end()}; }
  static std::vector<uint64_t> rep_f64(const M& p) { return {p.rep_f64.begin(), p.rep_f64.end()}; }
  static uint32_t choice_case(const M& p) { return p.choice_case; }
  // Takes the integer out of the pointer's bits. This and the other c_ readers do not look at
  // choice_case; the caller has to know which member is set.
  static uint64_t c_int(const M& p) { return reinterpret_cast<uint64_t>(p.choice); }
  static std::string c_cord(const M& p) { return std::string(*static_cast<core::Cord*>(p.choice)); }
  static std::string_view c_piece(const M& p) {
    return static_cast<StringPieceField*>(p.choice)->Get();
  }
  static const M& c_msg(const M& p) { return *static_cast<const Probe*>(p.choice); }
  static const M* child(const M& p) { return p.child; }
  static int children_size(const M& p) { return p.children.size(); }
  static const M& children(const M& p, int i) { return static_cast<const M&>(p.children.Get(i)); }
  static void clear_children(M* p) { p->children.Clear(); }
  static int64_t big(const M& p) { return p.split->big; }
  // The member is signed here, while the view returns uint32_t so that one expected value such as
  // 9u fits both probes.
  static uint32_t small(const M& p) { return static_cast<uint32_t>(p.split->small); }
  static std::string inl(const M& p) { return p.inl.Get(); }
  static int rep_cord_size(const M& p) { return p.rep_cord.size(); }
  static std::string rep_cord(const M& p, int i) { return std::string(p.rep_cord.Get(i)); }
  static const M* grp(const M& p) { return p.grp; }
  static int32_t high(const M& p) { return p.high; }
  static int32_t far(const M& p) { return p.far; }
  static int32_t far2(const M& p) { return p.far2; }
  static int32_t huge(const M& p) { return p.huge; }
};

struct GeneratedProbe {
  using M = vgen::Probe;
  static constexpr bool kHand = false;
  // Covers just the fields whose presence the tests ask for. Another number fails the test loudly
  // instead of passing for "not set"; a new presence check needs its case added here.
  static bool Has(const M& p, int number) {
    switch (number) {
      case 1: return p.has_i32();
      case 2: return p.has_f64();
      case 3: return p.has_flag();
      case 4: return p.has_color();
      case 40: return p.has_high();
      default: FAIL_TEST("no presence of field " << number); return false;
    }
  }
  static int32_t i32(const M& p) { return p.i32(); }
  static uint64_t f64(const M& p) { return p.f64(); }
  static bool flag(const M& p) { return p.flag(); }
  static int32_t color(const M& p) { return p.color(); }
  static int32_t shade(const M& p) { return p.shade(); }
  static std::vector<int> rep_enum(const M& p) {
    return {p.rep_enum().begin(), p.rep_enum().end()};
  }
  static std::vector<int> rep_i32(const M& p) { return {p.rep_i32().begin(), p.rep_i32().end()}; }
  static std::vector<uint64_t> rep_f64(const M& p) {
    return {p.rep_f64().begin(), p.rep_f64().end()};
  }
  static uint32_t choice_case(const M& p) { return p.choice_case(); }
  static uint64_t c_int(const M& p) { return static_cast<uint64_t>(p.c_int()); }
  static std::string c_cord(const M& p) { return std::string(p.c_cord()); }
  static std::string_view c_piece(const M& p) { return p.c_piece(); }
  static const M& c_msg(const M& p) { return p.c_msg(); }
  // Presence is tested first so that an unset child comes back as null, as the hand-built probe's
  // pointer does. The loop that counts nesting levels relies on this null to stop.
  static const M* child(const M& p) { return p.has_child() ? &p.child() : nullptr; }
  static int children_size(const M& p) { return p.children_size(); }
  static const M& children(const M& p, int i) { return p.children(i); }
  static void clear_children(M* p) { p->clear_children(); }
  static int64_t big(const M& p) { return p.big(); }
  static uint32_t small(const M& p) { return p.small(); }
  static std::string inl(const M& p) { return p.inl(); }
  static int rep_cord_size(const M& p) { return p.rep_cord_size(); }
  static std::string rep_cord(const M& p, int i) { return std::string(p.rep_cord(i)); }
  static const M* grp(const M& p) { return p.has_grp() ? &p.grp() : nullptr; }
  static int32_t high(const M& p) { return p.high(); }
  static int32_t far(const M& p) { return p.far(); }
  static int32_t far2(const M& p) { return p.far2(); }
  static int32_t huge(const M& p) { return p.huge(); }
};
// A macro and not a type alias, because the test macro takes the types as a bare comma-separated
// list.
#define BOTH_PROBES HandProbe, GeneratedProbe

// Parses `bytes` flat and as a two-piece Cord; both must agree on success. `check` runs on each
// result.
template <typename M, typename Check>
void ParseEveryWay(const std::string& bytes, Arena* arena, bool expect_ok, Check check) {
  // Each round parses into a fresh message. The Cord is cut at half the byte count, whatever lies
  // there: nine bytes become pieces of 4 and 5, which can separate a tag from its value.
  for (int way = 0; way < 2; ++way) {
    M* p = Arena::Create<M>(arena, arena);
    bool ok;
    if (way == 0) {
      ok = p->ParseFromString(bytes);
    } else {
      core::Cord cord;
      cord.Append(bytes.substr(0, bytes.size() / 2));
      cord.Append(bytes.substr(bytes.size() / 2));
      ok = p->ParsePartialFromCord(cord);
    }
    EXPECT_EQ(ok, expect_ok);
    // Also runs after a failed parse, on whatever was stored before the failure. A check that
    // holds only for successful input has to test for that itself, as the wire input table does
    // with c.ok.
    check(*p);
    if (arena == nullptr) delete p;
  }
}

TEST_CASE("The probe tables meet the table invariants") {
  const TcParseTableBase* generated = vgen::Probe::Table();
  const std::vector<std::string> generated_bad =
      internal::CheckParseTable(generated, vgen::Probe::kTableBytes, &TcParser::MiniParse);
  EXPECT(generated_bad.empty());
  for (const std::string& b : generated_bad) MESSAGE(b);
  // Names are looked up by the entry's position in the entry array, not by field number, so the
  // index is the pointer difference from the first entry.
  EXPECT_EQ(generated->field_name(TcParser::FindFieldEntry(generated, 22) -
                                  generated->field_entries_begin()),
            "rep_str");
  const TcParseTableBase* t = Probe::Table();
  const std::vector<std::string> bad =
      internal::CheckParseTable(t, 4096, &TcParser::MiniParse);
  EXPECT(bad.empty());
  for (const std::string& b : bad) MESSAGE(b);
  EXPECT_EQ(t->message_name(), "vtest.Probe");
  EXPECT_EQ(t->field_name(TcParser::FindFieldEntry(t, 9) - t->field_entries_begin()), "strict");
  EXPECT_EQ(t->field_name(TcParser::FindFieldEntry(t, 22) - t->field_entries_begin()),
            "rep_str");
}

TEST_CASE("Field lookup by number through the skip map and the lookup blocks") {
  const TcParseTableBase* t = Probe::Table();
  const Probe& d = Probe::Default();
  // Gives -1 for "no such field", since 0 would be a legal offset. Comparing offsets also catches
  // a lookup that finds a neighbouring entry instead of the right one.
  auto offset_of = [&](uint32_t n) -> int64_t {
    const TcParseTableBase::FieldEntry* e = TcParser::FindFieldEntry(t, n);
    return e == nullptr ? -1 : int64_t{e->offset};
  };
  auto at = [&](const void* field) {
    return int64_t{reinterpret_cast<const char*>(field) - reinterpret_cast<const char*>(&d)};
  };
  struct Case {
    uint32_t number;
    int64_t offset;
  };
  // The absent numbers sit next to present ones: 27 is the first gap after the dense run 1 to 26,
  // 999 and 1001 surround 1000, and 300000001 follows the largest field. The last, (1u << 29) - 1
  // = 536870911, is the highest field number the wire format allows.
  const Case cases[] = {
      {0, -1},          {1, at(&d.i32)},   {9, at(&d.strict)}, {22, at(&d.rep_str)},
      {23, at(&d.inl)}, {27, -1},          {32, -1},          {33, -1},           {40, at(&d.high)},
      {999, -1},        {1000, at(&d.far)}, {1001, -1},         {1017, at(&d.far2)},
      {1032, -1},       {5000, -1},        {300000000, at(&d.huge)},
      {300000001, -1},  {(1u << 29) - 1, -1},
  };
  for (const Case& c : cases) {
    CAPTURE(c.number);
    EXPECT_EQ(offset_of(c.number), c.offset);
  }
}

DOCTEST_TEST_CASE_TEMPLATE("Wire inputs parse into the right fields, or are kept as unknown", V,
                           BOTH_PROBES) {
  using M = typename V::M;
  struct Case {
    const char* what;
    std::string bytes;
    bool ok;
    std::string unknown;
  };
  // The cast matters: 300000000 << 3 is 2400000000, too large for an int. It lies above 2^28, so
  // its varint needs a fifth byte, yet still fits a 32-bit tag.
  const std::string five_byte_tag = Varint(uint64_t{300000000} << 3);
  // The checks after the loop pick rows by index (0, 5, 10, 11 and 13), so new rows belong at the
  // end. In the mismatch row, field 2 is a fixed64 sent with the fixed32 wire type: it is kept
  // whole, tag included, and the parse goes on. A zero tag or a stray end-group tag is an error
  // here because nothing enclosing the message accounts for it.
  const Case cases[] = {
      {"scalars", VarintField(1, 150) + Tag(2, 1) + std::string("\x01\x02\x03\x04\x05\x06\x07\x08", 8) +
                      VarintField(3, 2), true, ""},
      {"skip-map number", VarintField(28, 5), true, VarintField(28, 5)},
      {"between groups", VarintField(1005, 6), true, VarintField(1005, 6)},
      {"between blocks", VarintField(5000, 7), true, VarintField(5000, 7)},
      {"wire type mismatch", Tag(2, 5) + std::string("\x01\x02\x03\x04", 4), true,
       Tag(2, 5) + std::string("\x01\x02\x03\x04", 4)},
      {"five-byte tag", five_byte_tag + Varint(3), true, ""},
      {"tag continues past five bytes", Bytes({0x80, 0x80, 0x80, 0x80, 0x80, 0x01}), false, ""},
      {"field 0 with a wire type", Bytes({0x02, 0x00}), false, ""},
      {"zero tag mid-message", VarintField(1, 1) + Bytes({0x00}), false, ""},
      {"stray end-group", VarintField(1, 1) + Tag(3, 4), false, ""},
      {"high has index", VarintField(40, 77), true, ""},
      {"far fields", VarintField(1000, 1) + VarintField(1017, 2), true, ""},
      {"bool varint 2", VarintField(3, 2), true, ""},
      {"ten-byte varint last byte 2", Tag(1, 0) + Bytes({0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x02}),
       true, ""},
      {"ten-byte varint that continues",
       Tag(1, 0) + Bytes({0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x81, 0x00}), false, ""},
  };
  Arena arena;
  for (Arena* a : {static_cast<Arena*>(nullptr), &arena}) {
    for (const Case& c : cases) {
      CAPTURE(c.what);
      ParseEveryWay<M>(c.bytes, a, c.ok, [&](const M& p) {
        if (c.ok) EXPECT_EQ(p.unknown_fields(), c.unknown);
      });
    }
  }
  ParseEveryWay<M>(cases[0].bytes, nullptr, true, [](const M& p) {
    EXPECT_EQ(V::i32(p), 150);
    // The wire order is least significant byte first, so the bytes 01 to 08 read back with 08 on
    // top.
    EXPECT_EQ(V::f64(p), 0x0807060504030201u);
    EXPECT(V::flag(p));
    EXPECT((V::Has(p, 1) && V::Has(p, 2) && V::Has(p, 3) && !V::Has(p, 4)));
  });
  ParseEveryWay<M>(cases[5].bytes, nullptr, true, [](const M& p) { EXPECT_EQ(V::huge(p), 3); });
  ParseEveryWay<M>(cases[10].bytes, nullptr, true, [](const M& p) {
    EXPECT_EQ(V::high(p), 77);
    EXPECT(V::Has(p, 40));
    // Field 40's bit is in the second word; a has-bit index cut down to five bits would set bit 8
    // of this word instead.
    if constexpr (V::kHand) EXPECT_EQ(p.has_bits[0], 0u);
  });
  ParseEveryWay<M>(cases[11].bytes, nullptr, true, [](const M& p) {
    EXPECT_EQ(V::far(p), 1);
    EXPECT_EQ(V::far2(p), 2);
  });
  // Nine bytes of FF supply 63 one bits. The tenth, 2, has its lowest bit clear, which leaves bit
  // 63 at 0, and its next bit would be bit 64 and is dropped. The parse succeeds with 2^63 - 1, of
  // which an int32 keeps 32 ones.
  ParseEveryWay<M>(cases[13].bytes, nullptr, true, [](const M& p) {
    EXPECT_EQ(V::i32(p), -1);  // low 32 bits of a value whose bit 63 is 0
  });
}

DOCTEST_TEST_CASE_TEMPLATE(
    "The zero tag and an unexpected end-group tag stop the loop with their end marker", V,
    BOTH_PROBES) {
  using M = typename V::M;
  const TcParseTableBase* t = M::Table();
  struct Case {
    std::string bytes;
    uint32_t marker;
    size_t consumed;
  };
  // The marker is the stopping tag minus one: 0 wraps to 4294967295, and the end-group tag of
  // field 7, 7 * 8 + 4 = 60, gives 59. Three bytes are consumed, two for the first field and one
  // for the stopping tag, so the second value, 6, must not be stored.
  const Case cases[] = {
      {VarintField(1, 5) + Bytes({0x00}) + VarintField(1, 6), 4294967295u, 3},
      {VarintField(1, 5) + Tag(7, 4) + VarintField(1, 6), Tag(7, 4)[0] - 1u, 3},
  };
  for (const Case& c : cases) {
    M p;
    const char* ptr;
    // The constructor sets ptr to the position to read from. Consumption is measured from that
    // pointer and not from c.bytes, because the context may present the input from a buffer of its
    // own.
    ParseContext ctx(100, false, &ptr, std::string_view(c.bytes));
    const char* start = ptr;
    const char* end = TcParser::ParseLoop(&p, ptr, &ctx, t);
    REQUIRE(end != nullptr);
    EXPECT_EQ(ctx.LastTag(), c.marker);
    EXPECT_EQ(static_cast<size_t>(end - start), c.consumed);
    EXPECT_EQ(V::i32(p), 5);
  }
}

TEST_CASE("A table with one fast entry sends every tag to it and mismatches to MiniParse") {
  // Slot 0 claims field 1 with its coded tag; every other field falls through to MiniParse.
  Probe probe;
  TableLayout layout;
  layout.fast_entry_count = 1;
  layout.default_instance = &Probe::Default();
  layout.fallback = &TcParser::GenericFallbackLite;
  layout.empty_slot = &TcParser::MiniParse;
  const uint32_t off = static_cast<uint32_t>(reinterpret_cast<char*>(&probe.i32) -
                                             reinterpret_cast<char*>(&probe));
  // 0x08 is the tag byte of field 1 as a varint. The slot's target is MiniParse as well, so a
  // match and a mismatch both end in the lookup by number, where field 2 has no entry.
  layout.fast = {{0, &TcParser::MiniParse, TcFieldData::Fast(0x08, 63, 0, static_cast<uint16_t>(off))}};
  layout.fields = {{1, off, -1, 0xFFFF, uint16_t(fl::kFkVarint | fl::kRep32Bits), ""}};
  const internal::ParseTable table = internal::BuildParseTable(layout);
  EXPECT_EQ(table.get()->fast_idx_mask, 0);
  EXPECT(internal::CheckParseTable(table.get(), table.size_bytes(), &TcParser::MiniParse).empty());
  const std::string bytes = VarintField(1, 9) + VarintField(2, 4) + VarintField(1, 11);
  const char* ptr;
  ParseContext ctx(100, false, &ptr, std::string_view(bytes));
  ptr = TcParser::ParseLoop(&probe, ptr, &ctx, table.get());
  REQUIRE(ptr != nullptr);
  // The last occurrence of a singular field wins, so 11 replaces 9, and the unknown field 2
  // between them does not stop the run.
  EXPECT_EQ(probe.i32, 11);
  EXPECT_EQ(probe.unknown_fields(), VarintField(2, 4));
}

DOCTEST_TEST_CASE_TEMPLATE("Unknown enum values go to the unknown fields, in input order", V,
                           BOTH_PROBES) {
  using M = typename V::M;
  struct Case {
    std::string bytes;
    int32_t color;
    bool has_color;
    std::vector<int> rep;
    std::string unknown;
  };
  // An unknown value leaves the field as it was: after 1 then 2, color stays 1 and its has-bit
  // stays set; with 2 alone, the has-bit stays clear. An unknown element of a packed run is kept
  // as a separate varint field, so a payload of 0, 2, 1 stores 0 and 1 and leaves one field 6
  // holding 2.
  const Case cases[] = {
      {VarintField(4, 1), 1, true, {}, ""},
      {VarintField(4, uint64_t(-1)), -1, true, {}, ""},
      {VarintField(4, 1) + VarintField(4, 2), 1, true, {}, VarintField(4, 2)},
      {VarintField(4, 2), 0, false, {}, VarintField(4, 2)},
      // A negative unknown value keeps its sign: ten bytes.
      {VarintField(4, uint64_t(-2)), 0, false, {}, VarintField(4, uint64_t(-2))},
      {LenField(6, Varint(0) + Varint(2) + Varint(1)), 0, false, {0, 1}, VarintField(6, 2)},
      {LenField(6, Varint(5) + Varint(0) + Varint(7)), 0, false, {0},
       VarintField(6, 5) + VarintField(6, 7)},
      // Unpacked occurrences of the packed field are accepted as well.
      {VarintField(6, 1) + VarintField(6, 3) + VarintField(6, uint64_t(-1)), 0, false, {1, -1},
       VarintField(6, 3)},
  };
  for (const Case& c : cases) {
    ParseEveryWay<M>(c.bytes, nullptr, true, [&](const M& p) {
      EXPECT_EQ(V::color(p), c.color);
      EXPECT_EQ(V::Has(p, 4), c.has_color);
      EXPECT_EQ(V::rep_enum(p), c.rep);
      EXPECT_EQ(p.unknown_fields(), c.unknown);
    });
  }
  // The validation function: odd values only (the generated one: 1, 3 and 5).
  ParseEveryWay<M>(VarintField(5, 3) + VarintField(5, 4), nullptr, true, [](const M& p) {
    EXPECT_EQ(V::shade(p), 3);
    EXPECT_EQ(p.unknown_fields(), VarintField(5, 4));
  });
}

DOCTEST_TEST_CASE_TEMPLATE("Repeated runs, packed and unpacked encodings give the same elements",
                           V, BOTH_PROBES) {
  using M = typename V::M;
  std::string unpacked, packed_payload;
  for (int v : {3, -4, 0, 2147483647, -2147483647 - 1}) {
    // Zigzag encoding: 3 becomes 6, -4 becomes 7 and the smallest int becomes 4294967295. The left
    // shift is done on the unsigned value so that large magnitudes do not overflow a signed int,
    // while the right shift stays signed to spread the sign bit.
    const uint64_t zz = (static_cast<uint32_t>(v) << 1) ^ static_cast<uint32_t>(v >> 31);
    unpacked += VarintField(7, zz);
    packed_payload += Varint(zz);
  }
  const std::vector<int> expected = {3, -4, 0, 2147483647, -2147483647 - 1};
  // Field 7 is declared unpacked and must take the packed form too; below, field 8 is the reverse.
  // Two of the inputs end the run with a different field, the third with the end of the input.
  for (const std::string& bytes :
       {unpacked + VarintField(1, 8), LenField(7, packed_payload) + VarintField(1, 8), unpacked}) {
    ParseEveryWay<M>(bytes, nullptr, true, [&](const M& p) { EXPECT_EQ(V::rep_i32(p), expected); });
  }
  std::string fixed;
  // Copies the integers as they lie in memory, which matches the wire order on a little-endian
  // machine.
  for (uint64_t v : {1ull, 2ull, ~0ull}) fixed.append(reinterpret_cast<const char*>(&v), 8);
  const std::string unpacked_fixed =
      Tag(8, 1) + fixed.substr(0, 8) + Tag(8, 1) + fixed.substr(8, 8) + Tag(8, 1) + fixed.substr(16);
  for (const std::string& bytes : {LenField(8, fixed), unpacked_fixed}) {
    ParseEveryWay<M>(bytes, nullptr, true, [&](const M& p) {
      EXPECT_EQ(V::rep_f64(p), (std::vector<uint64_t>{1, 2, ~0ull}));
    });
  }
  // A packed fixed64 run whose length is not a multiple of 8 fails after the whole elements.
  ParseEveryWay<M>(LenField(8, fixed.substr(0, 12)), nullptr, false, [](const M& p) {
    // Twelve bytes hold one whole element and four left over. The element is stored before the
    // failure is found, and the helper runs this check despite the failed parse.
    EXPECT_EQ(V::rep_f64(p).size(), 1u);
  });
}

DOCTEST_TEST_CASE_TEMPLATE("Strict UTF-8 fields fail after one record naming the field", V,
                           BOTH_PROBES) {
  using M = typename V::M;
  testing_util::Utf8RecordSink sink(1);
  // 0xC3 announces a two-byte character, but 0x28 is not a continuation byte.
  const std::string bad = Bytes({0xC3, 0x28});
  struct Case {
    std::string bytes;
    bool ok;
    const char* field;  // named in the record, or null for none
  };
  // Field 10 gets the same bad bytes as field 9 and must accept them without a record. The last
  // row puts a valid element before the bad one, so the check has to reach past the first string
  // of a repeated field.
  const Case cases[] = {
      {LenField(9, bad), false, "strict"},
      {LenField(10, bad), true, nullptr},
      {LenField(9, "caf\xC3\xA9"), true, nullptr},
      {LenField(21, bad), false, "cord"},
      {LenField(22, "ok") + LenField(22, bad), false, "rep_str"},
  };
  const std::string type = M().GetTypeName();
  Arena arena;
  for (const Case& c : cases) {
    for (Arena* a : {static_cast<Arena*>(nullptr), &arena}) {
      M* p = Arena::Create<M>(a, a);
      EXPECT_EQ(p->ParseFromString(c.bytes), c.ok);
      // The sink is read after each single parse, since a second parse of the same bytes would add
      // a second record. A record left over from one case would break the next one that expects
      // none.
      const std::vector<std::string> texts = sink.Take();
      if (c.field == nullptr) {
        EXPECT(texts.empty());
      } else {
        REQUIRE_EQ(texts.size(), 1u);
        // Just the start of the record is compared: the type name, which differs between the two
        // probes, and the field name from the table.
        const std::string expected = "String field '" + type + "." + c.field + "'";
        EXPECT_EQ(texts[0].substr(0, expected.size()), expected);
      }
      if (a == nullptr) delete p;
    }
  }
}

DOCTEST_TEST_CASE_TEMPLATE("Oneof switching releases the member set before", V, BOTH_PROBES) {
  using M = typename V::M;
  // A hundred characters do not fit a std::string's inline buffer, so the members own heap memory
  // and a missed release shows up as a leak.
  const std::string long_text(100, 'x');
  // The position in this array is tied to the field number: entry i is field 11 + i, which the
  // check of choice_case relies on.
  const std::string members[] = {
      VarintField(11, 5),
      LenField(12, long_text),
      LenField(13, long_text + "cord"),
      LenField(14, long_text + "piece"),
      LenField(15, VarintField(1, 3)),
      // Held unparsed: the lazy field's Cord owns a copy of these bytes.
      LenField(16, VarintField(1, 4) + LenField(10, long_text)),
  };
  Arena arena;
  for (Arena* a : {static_cast<Arena*>(nullptr), &arena}) {
    // The 36 pairs include i == j, where the same member comes three times and is set again or
    // merged into without a switch.
    for (size_t i = 0; i < 6; ++i) {
      for (size_t j = 0; j < 6; ++j) {
        CAPTURE(i);
        CAPTURE(j);
        // A, B, A: each switch releases the other member; the sanitizer build reports any
        // member left behind or released twice.
        M* p = Arena::Create<M>(a, a);
        REQUIRE(p->ParseFromString(members[i] + members[j] + members[i]));
        EXPECT_EQ(V::choice_case(*p), static_cast<uint32_t>(11 + i));
        if (a == nullptr) delete p;
      }
    }
  }
  // The same member twice: a sub-message gets the second occurrence merged into the first.
  M p;
  REQUIRE(p.ParseFromString(LenField(15, VarintField(1, 3)) + LenField(15, VarintField(3, 1))));
  // Must hold before c_msg is used, which casts the slot without looking at the case.
  REQUIRE_EQ(V::choice_case(p), 15u);
  EXPECT_EQ(V::i32(V::c_msg(p)), 3);
  EXPECT(V::flag(V::c_msg(p)));
  // Values of the members read back through their slots.
  M q;
  REQUIRE(q.ParseFromString(LenField(13, "abc")));
  EXPECT_EQ(V::c_cord(q), "abc");
  M r;
  REQUIRE(r.ParseFromString(LenField(14, "def")));
  EXPECT_EQ(V::c_piece(r), "def");
}

DOCTEST_TEST_CASE_TEMPLATE("A split part is copied from the default on its first write", V,
                           BOTH_PROBES) {
  using M = typename V::M;
  Arena arena;
  for (Arena* a : {static_cast<Arena*>(nullptr), &arena}) {
    M* p = Arena::Create<M>(a, a);
    if constexpr (V::kHand) EXPECT_EQ(p->split, &kDefaultSplit);
    REQUIRE(p->ParseFromString(VarintField(19, 70)));
    if constexpr (V::kHand) EXPECT_NE(p->split, &kDefaultSplit);
    EXPECT_EQ(V::big(*p), 70);
    EXPECT_EQ(V::small(*p), 9u);  // the default's value, copied
    // An untyped pointer, so the line compiles for the generated probe too, whose split part is
    // not reachable from here.
    const void* first = nullptr;
    if constexpr (V::kHand) first = p->split;
    // Writing the second split field must go to the copy made by the first write. A new copy at
    // this point would lose what was already written and leak the earlier block on the heap.
    REQUIRE(p->ParseFromString(Tag(20, 5) + std::string("\x02\x00\x00\x00", 4)));
    if constexpr (V::kHand) EXPECT_EQ(p->split, first);  // written in place afterwards
    EXPECT_EQ(V::small(*p), 2u);
    if constexpr (V::kHand) {
      // Proves that 70 went into the private copy; a write through the shared pointer would have
      // changed the default for other messages.
      EXPECT_EQ(kDefaultSplit.big, 7);
    } else {
      EXPECT_EQ(V::big(M::default_instance()), 7);
    }
    if (a == nullptr) delete p;
  }
}

DOCTEST_TEST_CASE_TEMPLATE("Nesting: 100 levels parse and 101 fail, through the table", V,
                           BOTH_PROBES) {
  using M = typename V::M;
  // Wraps the innermost field 1 once per level, so nested(1) is five bytes: a two-byte tag, a
  // length of 2 and the two-byte field. The outermost message is not counted as a level, which is
  // why the depth found below is 100 and not 101.
  auto nested = [](int levels) {
    std::string bytes = VarintField(1, 1);
    for (int i = 0; i < levels; ++i) bytes = LenField(17, bytes);
    return bytes;
  };
  M ok;
  EXPECT(ok.ParseFromString(nested(100)));
  int depth = 0;
  for (const M* p = &ok; V::child(*p) != nullptr; p = V::child(*p)) ++depth;
  EXPECT_EQ(depth, 100);
  M too_deep;
  EXPECT_FALSE(too_deep.ParseFromString(nested(101)));
  // A sub-message that does not end at its length fails.
  M bad;
  // The length claims 2 bytes, while field 1 with the value 300 takes 3: one for the tag and two
  // for the varint. The inner field would run past the end of its message.
  EXPECT_FALSE(bad.ParseFromString(Tag(17, 2) + Varint(2) + VarintField(1, 300)));
}

DOCTEST_TEST_CASE_TEMPLATE(
    "Inlined strings, lazy fields, repeated Cords and groups of the class's own entry", V,
    BOTH_PROBES) {
  using M = typename V::M;
  const std::string long_text(600, 'c');  // beyond the Cord's direct-copy size
  const std::string bytes = LenField(23, "inlined") + LenField(24, VarintField(1, 42)) +
                            LenField(25, "one") + LenField(25, long_text) +
                            Tag(26, 3) + VarintField(1, 8) + Tag(26, 4);
  Arena arena;
  for (Arena* a : {static_cast<Arena*>(nullptr), &arena}) {
    ParseEveryWay<M>(bytes, a, true, [&](const M& p) {
      EXPECT_EQ(V::inl(p), "inlined");
      if constexpr (V::kHand) {
        // The bytes are held as they came, without a parse, so the payload can be compared
        // directly. The generated accessor in the other branch returns the message itself.
        EXPECT_EQ(p.lazy.state(), LazyField::kUnparsed);
        EXPECT_EQ(std::string(p.lazy.bytes()), VarintField(1, 42));
      } else {
        EXPECT_EQ(p.lazy().i32(), 42);
      }
      REQUIRE_EQ(V::rep_cord_size(p), 2);
      EXPECT_EQ(V::rep_cord(p, 0), "one");
      EXPECT_EQ(V::rep_cord(p, 1), long_text);
      REQUIRE(V::grp(p) != nullptr);
      EXPECT_EQ(V::i32(*V::grp(p)), 8);
    });
  }
  // A ten-byte varint ending in 2 leaves bit 63 clear in a 64-bit member.
  M q;
  REQUIRE(q.ParseFromString(Tag(11, 0) +
                            Bytes({0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x02})));
  EXPECT_EQ(V::c_int(q), ~uint64_t{0} >> 1);
  // A group closed by another field's end tag fails.
  M r;
  // The group parser stops at an end-group tag but accepts it only for the field number that
  // opened the group; 27 does not close 26.
  EXPECT_FALSE(r.ParseFromString(Tag(26, 3) + VarintField(1, 8) + Tag(27, 4)));
}

DOCTEST_TEST_CASE_TEMPLATE("Repeated sub-messages reuse cleared elements", V, BOTH_PROBES) {
  using M = typename V::M;
  Arena arena;
  for (Arena* a : {static_cast<Arena*>(nullptr), &arena}) {
    M* p = Arena::Create<M>(a, a);
    REQUIRE(p->ParseFromString(LenField(18, VarintField(1, 1)) + LenField(18, VarintField(1, 2))));
    REQUIRE_EQ(V::children_size(*p), 2);
    EXPECT_EQ(V::i32(V::children(*p, 1)), 2);
    // Clearing the field keeps its element objects, so this pointer stays valid across the clear.
    // The same address after the second parse shows reuse, and the value 5 shows that the reused
    // object was parsed into.
    const M* second = &V::children(*p, 1);
    V::clear_children(p);
    REQUIRE(p->ParseFromString(LenField(18, "") + LenField(18, VarintField(1, 5))));
    EXPECT_EQ(&V::children(*p, 1), second);
    EXPECT_EQ(V::i32(*second), 5);
    if (a == nullptr) delete p;
  }
}

DOCTEST_TEST_CASE_TEMPLATE("A long run of fields does not grow the stack", V, BOTH_PROBES) {
  using M = typename V::M;
  std::string bytes;
  // One field in three is field 1 and the rest are field 40, that is 100000 and 200000 of them.
  // Handlers hand over to one another from field to field; if such a step left a stack frame
  // behind, this many fields would exhaust the stack.
  for (int i = 0; i < 300000; ++i) bytes += VarintField(1 + (i % 3 == 0 ? 0 : 39), 1);
  M p;
  EXPECT(p.ParseFromString(bytes));
  EXPECT_EQ(V::i32(p), 1);
  EXPECT_EQ(V::high(p), 1);
}

TEST_CASE("The lite fallback hands out its unknown-field writers") {
  const TcParseTableBase* t = Probe::Table();
  // With null for the message, the input and the context, the fallback parses nothing and returns
  // the address of its table of writers, passed as a const char* because that is the return type
  // of a parse function.
  const auto* ops = reinterpret_cast<const TcParser::UnknownFieldOps*>(
      TcParser::GenericFallbackLite(nullptr, nullptr, nullptr, TcFieldData(), nullptr, 0));
  REQUIRE(ops != nullptr);
  Probe p;
  // The value -1 is sign-extended to 64 bits before it is written: one tag byte, 0x20, then ten
  // varint bytes. With the four bytes of field 9 that makes 15, the offset used by the last check.
  ops->write_varint(&p, 4, -1);
  ops->write_length_delimited(&p, 9, "ab");
  EXPECT_EQ(p.unknown_fields(), Bytes({0x20, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01,
                                0x4A, 0x02, 'a', 'b'}));
  // Takes a tag and not a field number: 6 << 3 is field 6 with wire type 0, the varint form in
  // which the value is written.
  TcParser::AddUnknownEnum(&p, t, 6 << 3, 2);
  EXPECT_EQ(p.unknown_fields().substr(15), VarintField(6, 2));
}

TEST_CASE("Continuations: long varints, heap strings and packed element actions") {
  Probe p;
  const uint16_t i32_off = static_cast<uint16_t>(reinterpret_cast<char*>(&p.i32) -
                                                 reinterpret_cast<char*>(&p));
  const uint16_t enum_off = static_cast<uint16_t>(reinterpret_cast<char*>(&p.rep_enum) -
                                                  reinterpret_cast<char*>(&p));
  struct Case {
    std::string bytes;  // at the varint
    int32_t stored;
  };
  // The encoded number is 246913; being odd it decodes to -(246912 / 2) - 1. The second case, 1 <<
  // 20, is even and decodes to half, 1 << 19.
  const uint64_t zz = (uint64_t{123456} << 1) | 1;  // -123457
  for (const Case& c : {Case{Varint(zz), -123457}, Case{Varint(1u << 20) , 1 << 19}}) {
    // The closing zero byte is read as the next tag and ends the parse loop, which the action
    // continues with after its own field. The inputs for the packed actions end the same way.
    std::string input = c.bytes + Bytes({0});
    const char* ptr;
    ParseContext ctx(100, false, &ptr, std::string_view(input));
    // Called directly at the value, without the table's dispatch: the data word carries just the
    // member's offset, and a zero in place of the tag.
    const char* end = TcParser::SingularVarBigint<int32_t, uint8_t, true>(
        &p, ptr, &ctx, TcFieldData::Fast(0, 63, 0, i32_off), Probe::Table(), 0);
    REQUIRE(end != nullptr);
    EXPECT_EQ(p.i32, c.stored);
  }
  // Small-range enum actions with minimum 1 and maximum 5, one- and two-byte tags.
  for (bool two_byte : {false, true}) {
    Probe q;
    // 0xB2 0x01 encodes 178, field 22 as length-delimited, and 0x32 encodes 50, field 6. Field 22
    // is chosen for its two-byte tag; the elements still go to rep_enum, because the data word and
    // not the table gives the offset.
    const std::string tag = two_byte ? Bytes({0xB2, 0x01}) : Bytes({0x32});
    const std::string input = tag + Varint(4) + Varint(0) + Varint(1) + Varint(5) + Varint(6) +
                              Bytes({0});
    const char* ptr;
    ParseContext ctx(100, false, &ptr, std::string_view(input.data(), input.size()));
    // The aux byte is the maximum, 5, while the minimum, 1, is the template argument. Of 0, 1, 5
    // and 6, both ends of the range are accepted and the values just outside are not.
    const TcFieldData data = TcFieldData::Fast(0, 63, 5, enum_off);
    const char* end =
        two_byte ? TcParser::PackedEnumSmallRange<uint16_t, 1>(&q, ptr, &ctx, data, Probe::Table())
                 : TcParser::PackedEnumSmallRange<uint8_t, 1>(&q, ptr, &ctx, data, Probe::Table());
    REQUIRE(end != nullptr);
    EXPECT_EQ(std::vector<int>(q.rep_enum.begin(), q.rep_enum.end()), (std::vector<int>{1, 5}));
    // Unknown elements are filed under the number decoded from the tag in the input, which differs
    // between the two rounds.
    const uint32_t number = two_byte ? 22 : 6;
    EXPECT_EQ(q.unknown_fields(), VarintField(number, 0) + VarintField(number, 6));
  }
  // The packed varint and enum actions, each behind a one-byte tag of field 7 or 6.
  {
    Probe q;
    const uint16_t i32_rep = static_cast<uint16_t>(reinterpret_cast<char*>(&q.rep_i32) -
                                                   reinterpret_cast<char*>(&q));
    const std::string zigzag = Tag(7, 2) + Varint(3) + Varint(1) + Varint(4) + Varint(5) +
                               Bytes({0});
    const char* ptr;
    ParseContext ctx(100, false, &ptr, std::string_view(zigzag));
    REQUIRE(TcParser::PackedVarint<uint8_t, int32_t, true>(
                &q, ptr, &ctx, TcFieldData::Fast(0, 63, 0, i32_rep), Probe::Table()) != nullptr);
    // The payload bytes 1, 4 and 5 are zigzag codes for -1, 2 and -3.
    EXPECT_EQ(std::vector<int>(q.rep_i32.begin(), q.rep_i32.end()),
              (std::vector<int>{-1, 2, -3}));
    // Aux entry 3 is the range -1 to 1; 10-byte -1 is valid, 2 and -2 are not.
    const std::string enums = Tag(6, 2) + Varint(22) + Varint(uint64_t(-1)) + Varint(2) +
                              Varint(uint64_t(-2)) + Varint(1) + Bytes({0});
    // The run's length of 22 is ten bytes for -1, one for 2, ten for -2 and one for 1. A second
    // context is needed because the first belongs to the other input; it points ptr at the new
    // one.
    ParseContext ctx2(100, false, &ptr, std::string_view(enums));
    REQUIRE(TcParser::PackedEnum<uint8_t, fl::kTvRange>(
                &q, ptr, &ctx2, TcFieldData::Fast(0, 63, 3, enum_off), Probe::Table()) != nullptr);
    EXPECT_EQ(std::vector<int>(q.rep_enum.begin(), q.rep_enum.end()), (std::vector<int>{-1, 1}));
    EXPECT_EQ(q.unknown_fields(), VarintField(6, 2) + VarintField(6, uint64_t(-2)));
  }
  // The heap string reader replaces the field's contents, or builds the field's string from
  // the bytes: short ones in place, longer ones with one- and two-byte lengths; what follows
  // the string is read next.
  for (const size_t length : {size_t{0}, size_t{3}, size_t{15}, size_t{16}, size_t{127},
                              size_t{128}, size_t{300}}) {
    for (const bool had_string : {false, true}) {
      // One byte after the string puts its end right at the end of the input, where a wide copy
      // has no room to read ahead; forty bytes leave more than enough.
      for (const size_t tail : {size_t{1}, size_t{40}}) {
        CAPTURE(length);
        CAPTURE(had_string);
        CAPTURE(tail);
        std::string value(length, 'v');
        // Differing characters reveal a copy that is shifted or repeated, which a string of equal
        // ones would hide.
        for (size_t i = 0; i < length; ++i) value[i] = static_cast<char>('a' + i % 26);
        ArenaStringPtr field;
        if (had_string) field.Set(std::string(200, 'o'), nullptr);
        const std::string input = Varint(length) + value + std::string(tail, '\x7f');
        const char* ptr;
        ParseContext ctx(100, false, &ptr, std::string_view(input));
        const char* end = ctx.ReadHeapString(ptr, &field);
        REQUIRE(end != nullptr);
        EXPECT_EQ(field.Get(), value);
        // A new string too long for its object's buffer, with a one-byte length, is made with
        // its characters beside the object.
        const bool beside = !had_string && length > 15 && length < 128;
        EXPECT(field.tag() ==
               (beside ? ArenaStringPtr::Tag::kHeapFixed : ArenaStringPtr::Tag::kHeap));
        // The returned pointer must stand on the first tail byte, neither short of it nor beyond,
        // since the next tag would be read there.
        EXPECT_EQ(static_cast<uint8_t>(*end), 0x7f);
        // Released by hand, as ~Probe does for its strings; the field has no arena that would take
        // care of it.
        field.Destroy();
      }
    }
  }
}

}  // namespace
}  // namespace internal
}  // namespace msg

namespace msg {
namespace internal {
namespace {

// A message laid out like the sample of the table format: a repeated sub-message at 16, a
// strict UTF-8 string at 40 and a bool at 48, without has-bits.
class Sample final : public MessageLite {
 public:
  Sample() = default;
  explicit Sample(Arena* arena) : MessageLite(arena), items(arena) {}
  ~Sample() override {
    name.Destroy();
    _internal_metadata_.Delete();
  }
  static const internal::ParseTable& Table();
  std::string GetTypeName() const override { return "vtest.Sample"; }
  MessageLite* New(Arena* arena) const override { return Arena::Create<Sample>(arena, arena); }
  void Clear() override {}
  bool IsInitialized() const override { return true; }
  void CheckTypeAndMergeFrom(const MessageLite&) override {}
  size_t ByteSizeLong() const override { return 0; }
  int GetCachedSize() const override { return 0; }
  const char* _InternalParse(const char* ptr, ParseContext* ctx) override {
    return TcParser::ParseLoop(this, ptr, ctx, Table().get());
  }
  uint8_t* _InternalSerialize(uint8_t* ptr, io::EpsCopyOutputStream*) const override {
    return ptr;
  }

  // The declaration order of these three members fixes the offsets 16, 40 and 48 that the table
  // below spells out as literals. Reordering them or adding a member before them breaks the table.
  RepeatedPtrField<MessageLite> items;  // 3
  ArenaStringPtr name;                  // 1
  bool flag = false;                    // 2
};

const internal::ParseTable& Sample::Table() {
  static const internal::ParseTable* table = [] {
    static const Sample instance;
    TableLayout layout;
    layout.fast_entry_count = 4;
    layout.default_instance = &instance;
    layout.fallback = &TcParser::GenericFallbackLite;
    layout.empty_slot = &TcParser::MiniParse;
    // The data words are written out instead of built with TcFieldData::Fast, so that they are
    // independent of it. The top 16 bits are the member's offset (0x28 = 40, 0x30 = 48, 0x10 = 16)
    // and the low bits the coded tag. The slot number is (tag & 0x18) >> 3: 0x0A gives 1, 0x10
    // gives 2 and 0x1A gives 3, which leaves slot 0 to MiniParse.
    layout.fast = {{1, &TcParser::FastUS1, TcFieldData(0x0028'0000'003F'000Aull)},
                 {2, &TcParser::FastV8S1, TcFieldData(0x0030'0000'003F'0010ull)},
                 {3, &TcParser::FastMtR1, TcFieldData(0x0010'0000'003F'001Aull)}};
    layout.message_name = "vtest.Sample";
    layout.fields = {{1, 40, 0, 0, 0x0C05, "name"}, {2, 48, 0, 0, 0x0001, ""},
                   {3, 16, 0, 0, 0x0426, ""}};
    layout.aux.resize(1);
    auto* t = new internal::ParseTable(internal::BuildParseTable(layout));
    // Items are Samples themselves, so the sub-message entry points back at this table, as in
    // Probe::Table().
    const_cast<Aux*>(t->get()->field_aux(size_t{0}))->table = t->get();
    return t;
  }();
  return *table;
}

TEST_CASE("The builder lays out the sample table byte for byte") {
  Sample probe;
  auto at = [&](const void* field) {
    return reinterpret_cast<const char*>(field) - reinterpret_cast<const char*>(&probe);
  };
  // These stop the test before the comparison: with another layout the literal offsets would be
  // wrong, and the parse further down would write to the wrong places.
  REQUIRE_EQ(at(&probe.items), 16);
  REQUIRE_EQ(at(&probe.name), 40);
  REQUIRE_EQ(at(&probe.flag), 48);

  const std::vector<uint8_t> expected = table_testing::SampleTableBytes();
  const internal::ParseTable& table = Sample::Table();
  REQUIRE_EQ(table.size_bytes(), 184u);
  for (size_t b = 0; b < 184; ++b) {
    // Bytes that belong to pointers hold addresses of functions and objects, which differ from
    // build to build and run to run, so no stored sample can match them.
    if (table_testing::IsSampleTablePointerByte(b)) continue;
    CAPTURE(b);
    EXPECT_EQ(static_cast<uint8_t>(table.bytes()[b]), expected[b]);
  }
  EXPECT(internal::CheckParseTable(table.get(), table.size_bytes(), &TcParser::MiniParse).empty());

  // The table parses its three fields, nested items included.
  const std::string bytes = LenField(1, "caf\xC3\xA9") + VarintField(2, 1) +
                            LenField(3, LenField(1, "in") + VarintField(2, 0)) + LenField(3, "");
  Arena arena;
  for (Arena* a : {static_cast<Arena*>(nullptr), &arena}) {
    Sample* s = Arena::Create<Sample>(a, a);
    REQUIRE(s->ParseFromString(bytes));
    EXPECT_EQ(s->name.Get(), "caf\xC3\xA9");
    EXPECT(s->flag);
    // The empty payload still adds an element, so there are two.
    REQUIRE_EQ(s->items.size(), 2);
    EXPECT_EQ(static_cast<const Sample&>(s->items.Get(0)).name.Get(), "in");
    // A second parse into the same object, now with a bad string in the strict field. It must fail
    // and still leave the message in a state that can be destroyed.
    EXPECT_FALSE(s->ParseFromString(LenField(1, Bytes({0xC3, 0x28}))));
    if (a == nullptr) delete s;
  }
}

}  // namespace
}  // namespace internal
}  // namespace msg
