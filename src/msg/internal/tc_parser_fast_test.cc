// The fast-path parsers: their enumeration, the edge cases of their narrow paths, and a
// differential run against the same table whose fast slots all hold MiniParse.
#include <algorithm>
#include <cstdlib>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "core/strings/cord.h"
#include "msg/arena.h"
#include "msg/internal/arena_string_ptr.h"
#include "msg/internal/tc_parser.h"
#include "msg/internal/varint_parse.h"
#include "msg/internal/wire_test_util.h"
#include "msg/message_lite.h"
#include "msg/repeated_field.h"
#include "msg/repeated_ptr_field.h"
#include "msg/testing/chunked_input_stream.h"
#include "msg/tablegen/parse_table_builder.h"
#include "testing/test.h"

namespace msg {
namespace internal {
namespace {

namespace fl = field_layout;
using internal::TableLayout;
using Aux = TcParseTableBase::FieldAux;

// Samples indices from the first, 1, to the last, 110, so a parser inserted or moved in the
// enumeration shifts the ones after it and fails here. Spot checks cannot notice a repeated
// handler, so the second half also requires all the pointers to be distinct.
TEST_CASE("The fast parsers are numbered in the order of the enumeration") {
  const struct {
    size_t index;
    TailCallParseFunc handler;
  } cases[] = {
      {1, &TcParser::FastV8S1},    {6, &TcParser::FastV8P2},    {7, &TcParser::FastV32S1},
      {13, &TcParser::FastV64S1},  {20, &TcParser::FastZ32S2},  {30, &TcParser::FastZ64P2},
      {31, &TcParser::FastF32S1},  {42, &TcParser::FastF64P2},  {43, &TcParser::FastEvS1},
      {52, &TcParser::FastErR2},   {55, &TcParser::FastEr0S1},  {66, &TcParser::FastEr1P2},
      {67, &TcParser::FastBS1},    {72, &TcParser::FastSS2},    {78, &TcParser::FastUR2},
      {79, &TcParser::FastBiS1},   {84, &TcParser::FastUiS2},   {85, &TcParser::FastBcS1},
      {90, &TcParser::FastUcS2},   {91, &TcParser::FastGdS1},   {98, &TcParser::FastGtR2},
      {99, &TcParser::FastMdS1},   {106, &TcParser::FastMtR2},  {107, &TcParser::FastMlS1},
      {109, &TcParser::FastEndG1}, {110, &TcParser::FastEndG2},
  };
  for (const auto& c : cases) {
    CAPTURE(c.index);
    const bool same = TcParser::FastParser(c.index) == c.handler;
    EXPECT(same);
  }
  // Valid indices run from 1 to 110; one step outside at either end has to give a null function.
  // Adding a parser at the end means moving the 111 here as well.
  EXPECT_FALSE(static_cast<bool>(TcParser::FastParser(0)));
  EXPECT_FALSE(static_cast<bool>(TcParser::FastParser(111)));
  std::vector<TailCallParseFunc> all;
  for (size_t i = 1; i <= TcParser::kFastParserCount; ++i) all.push_back(TcParser::FastParser(i));
  // Sorting brings equal pointers next to each other, so adjacent_find reaches the end exactly
  // when no handler is listed under two indices.
  std::sort(all.begin(), all.end());
  const bool distinct = std::adjacent_find(all.begin(), all.end()) == all.end();
  EXPECT(distinct);
}

using wire_testing::Varint;
using wire_testing::Tag;
using wire_testing::VarintField;
using wire_testing::LenField;
using wire_testing::OddIsValid;
// Writes the low `width` bytes of v, lowest byte first, as the wire format wants: Fixed(1, 4) is
// 01 00 00 00. Higher bits are dropped, which lets the generator pass a full 64-bit random number
// with width 4. The width must not exceed 8, since a shift by 64 bits is undefined.
std::string Fixed(uint64_t v, int width) {
  std::string s;
  for (int i = 0; i < width; ++i) s.push_back(static_cast<char>(v >> (8 * i)));
  return s;
}

// One field per fast kind under test; which table it parses with is chosen per parse.
class FastProbe final : public MessageLite {
 public:
  FastProbe() = default;
  explicit FastProbe(Arena* a)
      : MessageLite(a), rv32(a), pv32(a), rf32(a), re1(a), rs(a), kids(a), pev(a), rz(a) {}
  ~FastProbe() override {
    // With an arena, the string, the child and the metadata are left to it, so the body frees
    // nothing. On the heap the probe owns them, and deleting the child frees a whole nested chain
    // recursively.
    if (GetArena() != nullptr) return;
    u.Destroy();
    delete child;
    _internal_metadata_.Delete();
  }

  static const TcParseTableBase* Table(bool fast);
  // Allocated once and never deleted, so the parse tables that point to it stay valid until the
  // process ends. OffsetOf also measures member positions on this object.
  static const FastProbe& Default() {
    static const FastProbe* instance = new FastProbe();
    return *instance;
  }
  // One switch for all probes, read when a top-level parse starts. It must be set before the
  // parse, and parses that want different tables must not overlap. Its resting value is true, so a
  // plain ParseFromString uses the fast table.
  static inline bool use_fast = true;

  std::string GetTypeName() const override { return "vtest.FastProbe"; }
  MessageLite* New(Arena* arena) const override {
    return Arena::Create<FastProbe>(arena, arena);
  }
  // Resets nothing, so a probe is good for one parse only: values left from an earlier one would
  // remain and show up in Dump. The tests create a new probe for each parse.
  void Clear() override {}
  bool IsInitialized() const override { return true; }
  void CheckTypeAndMergeFrom(const MessageLite&) override {}
  // Size and output are stubs. Results are compared through Dump, so a round trip through the
  // serializer would prove nothing here.
  size_t ByteSizeLong() const override { return 0; }
  int GetCachedSize() const override { return 0; }
  // The switch picks the table for the outermost message only. Sub-messages take theirs from aux
  // entry 3, which BuildTable points back at the same table, so a nested parse stays on the side
  // it started on.
  const char* _InternalParse(const char* ptr, ParseContext* ctx) override {
    return TcParser::ParseLoop(this, ptr, ctx, Table(use_fast));
  }
  uint8_t* _InternalSerialize(uint8_t* ptr, io::EpsCopyOutputStream*) const override {
    return ptr;
  }
  // The bit index is the field number itself, so bit 0 is unused and the highest field, 18, still
  // fits in 32 bits. The repeated fields and the sub-message have no has bit, so this is false for
  // them even when they hold data.
  bool Has(int n) const { return (has_bits >> n) & 1; }
  const std::string& unknown() const { return _internal_metadata_.unknown_fields(); }

  // Every field, presence and the unknown fields, as text.
  std::string Dump() const {
    std::string s = "h" + std::to_string(has_bits) + " b" + std::to_string(b) + " v" +
                    std::to_string(v32) + " z" + std::to_string(z64) + " e" +
                    std::to_string(er) + " e0 " + std::to_string(er0) + " b2 " +
                    std::to_string(b2) + " f" + std::to_string(f);
    auto ints = [&s](const char* name, const auto& field) {
      s += std::string(" ") + name + "[";
      for (int i = 0; i < field.size(); ++i) s += std::to_string(field.Get(i)) + ",";
      s += "]";
    };
    ints("rv", rv32), ints("pv", pv32), ints("rf", rf32), ints("re1", re1), ints("pev", pev);
    ints("rz", rz);
    s += " u'" + u.Get() + "' c'" + std::string(cord) + "' rs[";
    for (int i = 0; i < rs.size(); ++i) s += "'" + rs.Get(i) + "',";
    // A missing child prints as "-" and an empty one as a full dump of defaults, so a parser that
    // forgets to create an empty sub-message is noticed.
    s += "] child{" + (child == nullptr ? std::string("-") : child->Dump()) + "} kids[";
    for (int i = 0; i < kids.size(); ++i) {
      // The field is declared with MessageLite elements, but its aux entry is the probe's own
      // table, whose default instance is a FastProbe. The downcast relies on that.
      s += "{" + static_cast<const FastProbe&>(kids.Get(i)).Dump() + "}";
    }
    return s + "] unk'" + _internal_metadata_.unknown_fields() + "'";
  }

  uint32_t has_bits = 0;
  bool b = false;                      // 1 bool, V8S1
  int32_t v32 = 0;                     // 2 int32, V32S1
  int64_t z64 = 0;                     // 3 sint64, Z64S1
  int32_t er = 0;                      // 4 enum in -1..1, ErS1
  int32_t er0 = 0;                     // 5 enum in 0..2, Er0S1
  RepeatedField<int> rv32;             // 6 repeated int32, V32R1
  RepeatedField<int> pv32;             // 7 packed int32, V32P1
  RepeatedField<uint32_t> rf32;        // 8 repeated fixed32, F32R1
  RepeatedField<int> re1;              // 9 repeated enum in 1..3, Er1R1
  ArenaStringPtr u;                    // 10 UTF-8 string, US1
  core::Cord cord;                     // 11 UTF-8 Cord, UcS1
  RepeatedPtrField<std::string> rs;    // 12 repeated UTF-8 string, UR1
  FastProbe* child = nullptr;          // 13 sub-message, MtS1
  RepeatedPtrField<MessageLite> kids;  // 14 repeated sub-message, MtR1
  RepeatedField<int> pev;              // 15 packed enum of odd values, EvP1
  bool b2 = false;                     // 16 bool, V8S2
  RepeatedField<int> rz;               // 17 repeated sint32, Z32R2
  uint64_t f = 0;                      // 18 fixed64, F64S2
};

// Measures the distance on a real object because the class has virtual functions, and offsetof is
// not guaranteed to work for such types.
template <typename M>
uint32_t OffsetOf(M FastProbe::*member) {
  const FastProbe& p = FastProbe::Default();
  return static_cast<uint32_t>(reinterpret_cast<const char*>(&(p.*member)) -
                               reinterpret_cast<const char*>(&p));
}

// Builds one of the two tables. Field entries, aux entries and coded tags are the same in both;
// only the handler in each fast slot differs, so a difference in parse results comes from the fast
// functions. The caller keeps the table, which is never freed.
internal::ParseTable* BuildTable(bool fast) {
  const uint16_t hb = static_cast<uint16_t>(OffsetOf(&FastProbe::has_bits));
  // Has bits are addressed in bits from the start of the message, not from the has_bits word. If
  // has_bits lay at byte 40, base would be 320 and field 4 would use bit 324.
  const int32_t base = 8 * hb;
  const uint16_t opt = fl::kFcOptional, rep = fl::kFcRepeated;
  const uint16_t none = TcParseTableBase::kNoAux;
  TableLayout layout;
  layout.has_bits_offset = hb;
  layout.fast_entry_count = 32;
  layout.default_instance = &FastProbe::Default();
  layout.fallback = &TcParser::GenericFallbackLite;
  layout.empty_slot = &TcParser::MiniParse;
  layout.message_name = "vtest.FastProbe";
  layout.aux.resize(5);
  // Ranges are given as first value and count, so {-1, 3} accepts -1, 0 and 1, and {1, 3} accepts
  // 1 to 3. Entry 3 is left open here, because it has to hold the address of the table being
  // built.
  layout.aux[0].enum_range = {-1, 3};
  layout.aux[1].enum_range = {0, 3};
  layout.aux[2].enum_range = {1, 3};
  layout.aux[4].enum_validator = &OddIsValid;
  struct Field {
    uint32_t number;
    uint32_t offset;
    bool has;
    uint16_t aux;
    uint16_t card;
    const char* name;
    // The wire type of the tag that the fast slot matches. A repeated field arriving in its other
    // encoding has a different tag, so it does not match the slot's coded tag.
    uint32_t wire_type;
    TailCallParseFunc fast;
    // Not always the same as `aux`. The small-range enum parsers take the largest valid value
    // itself, 2 for field 5 and 3 for field 9, while the general range, validator and message
    // parsers take an aux index.
    uint8_t fast_aux;
  };
  // Numbers ascend, and only the three UTF-8 fields carry a name. The single sub-message has
  // neither the optional flag nor a has bit: its presence is just the non-null pointer.
  const Field fields[] = {
      {1, OffsetOf(&FastProbe::b), true, none, uint16_t(fl::kFkVarint | opt | fl::kRep8Bits), "", 0, &TcParser::FastV8S1, 0},
      {2, OffsetOf(&FastProbe::v32), true, none, uint16_t(fl::kFkVarint | opt | fl::kRep32Bits), "", 0, &TcParser::FastV32S1, 0},
      {3, OffsetOf(&FastProbe::z64), true, none, uint16_t(fl::kFkVarint | opt | fl::kRep64Bits | fl::kTvZigZag), "", 0, &TcParser::FastZ64S1, 0},
      {4, OffsetOf(&FastProbe::er), true, 0, uint16_t(fl::kFkVarint | opt | fl::kRep32Bits | fl::kTvRange), "", 0, &TcParser::FastErS1, 0},
      {5, OffsetOf(&FastProbe::er0), true, 1, uint16_t(fl::kFkVarint | opt | fl::kRep32Bits | fl::kTvRange), "", 0, &TcParser::FastEr0S1, 2},
      {6, OffsetOf(&FastProbe::rv32), false, none, uint16_t(fl::kFkVarint | rep | fl::kRep32Bits), "", 0, &TcParser::FastV32R1, 0},
      {7, OffsetOf(&FastProbe::pv32), false, none, uint16_t(fl::kFkPackedVarint | rep | fl::kRep32Bits), "", 2, &TcParser::FastV32P1, 0},
      {8, OffsetOf(&FastProbe::rf32), false, none, uint16_t(fl::kFkFixed | rep | fl::kRep32Bits), "", 5, &TcParser::FastF32R1, 0},
      {9, OffsetOf(&FastProbe::re1), false, 2, uint16_t(fl::kFkVarint | rep | fl::kRep32Bits | fl::kTvRange), "", 0, &TcParser::FastEr1R1, 3},
      {10, OffsetOf(&FastProbe::u), true, none, uint16_t(fl::kFkString | opt | fl::kRepAString | fl::kTvUtf8), "u", 2, &TcParser::FastUS1, 0},
      {11, OffsetOf(&FastProbe::cord), true, none, uint16_t(fl::kFkString | opt | fl::kRepCord | fl::kTvUtf8), "cord", 2, &TcParser::FastUcS1, 0},
      {12, OffsetOf(&FastProbe::rs), false, none, uint16_t(fl::kFkString | rep | fl::kRepSString | fl::kTvUtf8), "rs", 2, &TcParser::FastUR1, 0},
      {13, OffsetOf(&FastProbe::child), false, 3, uint16_t(fl::kFkMessage | fl::kRepMessage | fl::kTvTable), "", 2, &TcParser::FastMtS1, 3},
      {14, OffsetOf(&FastProbe::kids), false, 3, uint16_t(fl::kFkMessage | rep | fl::kRepMessage | fl::kTvTable), "", 2, &TcParser::FastMtR1, 3},
      {15, OffsetOf(&FastProbe::pev), false, 4, uint16_t(fl::kFkPackedVarint | rep | fl::kRep32Bits | fl::kTvEnum), "", 2, &TcParser::FastEvP1, 4},
      {16, OffsetOf(&FastProbe::b2), true, none, uint16_t(fl::kFkVarint | opt | fl::kRep8Bits), "", 0, &TcParser::FastV8S2, 0},
      {17, OffsetOf(&FastProbe::rz), false, none, uint16_t(fl::kFkVarint | rep | fl::kRep32Bits | fl::kTvZigZag), "", 0, &TcParser::FastZ32R2, 0},
      {18, OffsetOf(&FastProbe::f), true, none, uint16_t(fl::kFkFixed | opt | fl::kRep64Bits), "", 1, &TcParser::FastF64S2, 0},
  };
  for (const Field& f : fields) {
    layout.fields.push_back({f.number, f.offset, f.has ? base + static_cast<int32_t>(f.number) : -1,
                             f.aux, f.card, f.name});
    const uint32_t tag = f.number << 3 | f.wire_type;
    // Lays the tag out as its varint bytes, first byte lowest. Field 2 has tag 0x10 and stays as
    // it is. Field 18 with wire type 1 has tag 145, which becomes 0x91 followed by 0x01, coded as
    // 0x0191.
    const uint16_t coded = tag < 0x80 ? static_cast<uint16_t>(tag)
                                      : static_cast<uint16_t>((tag & 0x7F) | 0x80 | (tag >> 7) << 8);
    const uint8_t hasbit = f.has ? static_cast<uint8_t>(f.number) : TcParseTableBase::kNoHasbit;
    // The slot is bits 3 to 7 of the first tag byte, giving 32 slots. Field 2 gives 0x10 >> 3 = 2,
    // and field 18 gives 0x90 >> 3 = 18, because the continuation bit adds 16. Fields 1 to 18
    // therefore land in slots 1 to 18 without a collision.
    layout.fast.push_back({(coded & 0xF8u) >> 3, fast ? f.fast : &TcParser::MiniParse,
                           TcFieldData::Fast(coded, hasbit, f.fast_aux,
                                             static_cast<uint16_t>(f.offset))});
  }
  auto* t = new internal::ParseTable(internal::BuildParseTable(layout));
  // Makes the message type recursive: fields 13 and 14 parse with this same table. It can be done
  // only after the build, when the table has an address, and the accessor is const, hence the
  // cast.
  const_cast<Aux*>(t->get()->field_aux(size_t{3}))->table = t->get();
  return t;
}

// Each table is built on the first call and then kept, so the addresses stay the same for every
// later parse.
const TcParseTableBase* FastProbe::Table(bool fast) {
  static const internal::ParseTable* fast_table = BuildTable(true);
  static const internal::ParseTable* twin = BuildTable(false);
  return fast ? fast_table->get() : twin->get();
}

// The tables are written by hand, so a wrong entry is reported here by its own message instead of
// surfacing later as a puzzling parse difference.
TEST_CASE("Both probe tables meet the table invariants") {
  for (bool fast : {true, false}) {
    const TcParseTableBase* t = FastProbe::Table(fast);
    const std::vector<std::string> bad = internal::CheckParseTable(t, 4096, &TcParser::MiniParse);
    for (const std::string& b : bad) MESSAGE(b);
    EXPECT(bad.empty());
  }
}

struct Result {
  bool ok;
  std::string dump;
};

// Parses `bytes` with the fast table or its twin: flat (way 0) or from 1-byte chunks (way 1).
Result Parse(const std::string& bytes, bool fast, Arena* arena, int way) {
  FastProbe::use_fast = fast;
  FastProbe* p = Arena::Create<FastProbe>(arena, arena);
  bool ok;
  if (way == 0) {
    ok = p->ParseFromString(bytes);
  } else {
    // With one byte per chunk, every multi-byte tag, varint, fixed value and string crosses a
    // chunk boundary, which the flat input does not exercise.
    vtest::ChunkedInputStream input(bytes, {1});
    ok = p->ParseFromZeroCopyStream(&input);
  }
  // After a failure the dump is left empty, so only the verdict is compared. The two tables may
  // give up with different amounts of partial data in the message, and that is not a disagreement.
  Result r{ok, ok ? p->Dump() : std::string()};
  // Puts the switch back so that tests parsing directly, without this helper, get the fast table.
  FastProbe::use_fast = true;
  if (arena == nullptr) delete p;
  return r;
}

// The fast table and its twin agree on `bytes` in every way; returns the flat heap result.
Result ExpectAgree(const std::string& bytes) {
  Arena arena;
  Result first{};
  for (Arena* a : {static_cast<Arena*>(nullptr), &arena}) {
    for (int way = 0; way < 2; ++way) {
      const Result twin = Parse(bytes, false, a, way);
      const Result fast = Parse(bytes, true, a, way);
      CAPTURE(way);
      EXPECT_EQ(fast.ok, twin.ok);
      EXPECT_EQ(fast.dump, twin.dump);
      if (a == nullptr && way == 0) first = fast;
    }
  }
  return first;
}

// Wraps a small message in field 13 once per level, from the inside out: Nested(2) is a child
// holding a child whose field 2 is 1. The cases below place the depth limit between 100 and 101
// levels.
std::string Nested(int levels) {
  std::string s = VarintField(2, 1);
  for (int i = 0; i < levels; ++i) s = LenField(13, s);
  return s;
}

TEST_CASE("Edge cases of the fast paths agree with the mini parser and keep the field rules") {
  const std::string s22(22, 'a'), s23(23, 'b'), c512(512, 'c'), c513(513, 'd');
  // `check` is consulted only for input that should parse, so rejected cases leave it null. Field
  // 2 often appears between other fields to break up a run.
  const struct {
    const char* what;
    std::string bytes;
    bool ok;
    std::function<void(const FastProbe&)> check;
  } cases[] = {
      {"bool value 2, one-byte tag", VarintField(1, 2), true,
       [](const FastProbe& p) { EXPECT(p.b);
         // A varint of 2 must be read as true, not merely its lowest bit.
         EXPECT(p.Has(1)); }},
      {"bool value 2, two-byte tag", VarintField(16, 2), true,
       [](const FastProbe& p) { EXPECT(p.b2);
         EXPECT(p.Has(16)); }},
      {"bool as a ten-byte varint", VarintField(16, uint64_t{1} << 63), true,
       [](const FastProbe& p) { EXPECT(p.b2); }},
      {"unpacked run interrupted and resumed",
       VarintField(6, 1) + VarintField(6, 300) + VarintField(2, 5) + VarintField(6, 3), true,
       [](const FastProbe& p) {
         // Elements before and after the interruption must end up in one list in wire order: 1,
         // 300, 3. The size is required first, so that Get is not called out of range.
         REQUIRE_EQ(p.rv32.size(), 3);
         EXPECT_EQ(p.rv32.Get(1), 300);
         EXPECT_EQ(p.rv32.Get(2), 3);
         EXPECT_EQ(p.v32, 5);
       }},
      {"repeated field arriving packed, packed field arriving unpacked",
       LenField(6, Varint(7) + Varint(1u << 20)) + VarintField(7, 9) + VarintField(7, 10), true,
       [](const FastProbe& p) {
         // Both encodings must be accepted whatever the field was declared with. Field 6 is
         // declared unpacked but arrives packed, and field 7 the other way round.
         REQUIRE_EQ(p.rv32.size(), 2);
         EXPECT_EQ(p.rv32.Get(1), 1 << 20);
         REQUIRE_EQ(p.pv32.size(), 2);
         EXPECT_EQ(p.pv32.Get(0), 9);
       }},
      {"fixed32 unpacked and packed",
       Tag(8, 5) + Fixed(0xA1B2C3D4, 4) + LenField(8, Fixed(1, 4) + Fixed(2, 4)), true,
       [](const FastProbe& p) {
         // The single unpacked element comes first and the two packed ones are appended after it.
         REQUIRE_EQ(p.rf32.size(), 3);
         EXPECT_EQ(p.rf32.Get(0), 0xA1B2C3D4u);
         EXPECT_EQ(p.rf32.Get(2), 2u);
       }},
      {"packed fixed32 of a wrong length", LenField(8, Fixed(1, 4) + "x"), false, nullptr},
      {"range enum just below and above its range",
       VarintField(4, static_cast<uint64_t>(-2)) + VarintField(4, 2), true,
       [](const FastProbe& p) {
         // The range is -1 to 1, so -2 and 2 are both refused. A refused enum value leaves the
         // field and its has bit untouched and is kept among the unknown fields in wire order.
         EXPECT_FALSE(p.Has(4));
         EXPECT_EQ(p.er, 0);
         EXPECT_EQ(p.unknown(), VarintField(4, static_cast<uint64_t>(-2)) + VarintField(4, 2));
       }},
      {"range enum at both ends",
       VarintField(4, static_cast<uint64_t>(-1)) + VarintField(4, 1), true,
       [](const FastProbe& p) { EXPECT(p.Has(4));
         EXPECT(p.er == 1); }},
      {"small-range enum: m + 1, negative, multi-byte valid",
       VarintField(5, 3) + VarintField(5, static_cast<uint64_t>(-1)) + Tag(5, 0) + std::string("\x82\x00", 2),
       true,
       [](const FastProbe& p) {
         // The range is 0 to 2. The values 3 and -1 go to the unknown fields, while the bytes 82
         // 00 are just 2 written in two bytes and must be accepted. The explicit length keeps the
         // zero byte in the string.
         EXPECT(p.Has(5));
         EXPECT(p.er0 == 2);
         EXPECT_EQ(p.unknown(), VarintField(5, 3) + VarintField(5, static_cast<uint64_t>(-1)));
       }},
      {"small-range repeated enum stops at an invalid element",
       VarintField(9, 1) + VarintField(9, 3) + VarintField(9, 0) + VarintField(9, 2), true,
       [](const FastProbe& p) {
         // The 0 in the middle goes to the unknown fields and the elements after it are still
         // stored, leaving 1, 3, 2.
         REQUIRE_EQ(p.re1.size(), 3);
         EXPECT_EQ(p.re1.Get(2), 2);
         EXPECT_EQ(p.unknown(), VarintField(9, 0));
       }},
      {"packed validated enum",
       LenField(15, Varint(1) + Varint(2) + Varint(static_cast<uint64_t>(-3))) + VarintField(15, 4) + VarintField(15, 5), true,
       [](const FastProbe& p) {
         // Odd values are valid, so 1, -3 and 5 are stored. The refused 2 came from inside the
         // packed run but is kept as an ordinary varint field, just like the unpacked 4.
         REQUIRE_EQ(p.pev.size(), 3);
         EXPECT_EQ(p.pev.Get(1), -3);
         EXPECT_EQ(p.unknown(), VarintField(15, 2) + VarintField(15, 4));
       }},
      {"repeated strings of 22 and 23 bytes", LenField(12, s22) + LenField(12, s23), true,
       [&](const FastProbe& p) {
         REQUIRE_EQ(p.rs.size(), 2);
         EXPECT_EQ(p.rs.Get(0), s22);
         EXPECT_EQ(p.rs.Get(1), s23);
       }},
      {"Cords of 512 and 513 bytes", LenField(11, c512) + LenField(2, "") + LenField(11, c513),
       true, [&](const FastProbe& p) { EXPECT_EQ(std::string(p.cord), c513); }},
      {"Cord of 512 bytes", LenField(11, c512) + VarintField(2, 4), true,
       [&](const FastProbe& p) { EXPECT_EQ(std::string(p.cord), c512); }},
      {"invalid UTF-8 in a string", LenField(10, "\xC3\x28"), false, nullptr},
      {"invalid UTF-8 in a Cord", LenField(11, "ok\xFF"), false, nullptr},
      {"invalid UTF-8 in a repeated string", LenField(12, "ok") + LenField(12, "\xE2\x82"), false,
       nullptr},
      {"string length past the end", Tag(10, 2) + Varint(50) + "short", false, nullptr},
      {"sub-message twice merges", LenField(13, VarintField(2, 5)) + LenField(13, VarintField(16, 1)),
       true,
       [](const FastProbe& p) {
         // The second occurrence merges into the existing child: the 5 from the first one must
         // survive while b2 is added.
         REQUIRE(p.child != nullptr);
         EXPECT_EQ(p.child->v32, 5);
         EXPECT(p.child->b2);
       }},
      {"repeated sub-messages then another field",
       LenField(14, VarintField(2, 1)) + LenField(14, "") + VarintField(17, 3), true,
       [](const FastProbe& p) {
         REQUIRE_EQ(p.kids.size(), 2);
         REQUIRE_EQ(p.rz.size(), 1);
         // The wire value 3 is zigzag coded: (3 >> 1) ^ -(3 & 1) = 1 ^ -1 = -2.
         EXPECT_EQ(p.rz.Get(0), -2);
       }},
      {"100 levels of nesting", Nested(100), true, nullptr},
      {"101 levels of nesting", Nested(101), false, nullptr},
      {"sub-message ending on an end-group tag", LenField(13, Tag(13, 4)), false, nullptr},
      {"eleven-byte varint", Tag(2, 0) + std::string(10, '\xFF') + "\x01", false, nullptr},
      {"fixed64 with a two-byte tag", Tag(18, 1) + Fixed(0x0102030405060708, 8), true,
       [](const FastProbe& p) { EXPECT_EQ(p.f, 0x0102030405060708u); }},
  };
  for (const auto& c : cases) {
    const std::string what = c.what;
    CAPTURE(what);
    // Agreement alone would pass if both tables were wrong in the same way, so the lines after
    // this also hold the fast result to the stated verdict and values, on the heap and on an
    // arena.
    ExpectAgree(c.bytes);
    Arena arena;
    for (Arena* a : {static_cast<Arena*>(nullptr), &arena}) {
      FastProbe* p = Arena::Create<FastProbe>(a, a);
      EXPECT_EQ(p->ParseFromString(c.bytes), c.ok);
      if (c.ok && c.check) c.check(*p);
      if (a == nullptr) delete p;
    }
  }
}

// Random encodings of FastProbe: every field in its own and in the other encoding, edge values,
// unknown fields, nesting; then mutated.
class Generator {
 public:
  explicit Generator(uint64_t seed) : rng_(seed) {}

  // Returns 0 to n - 1, and n must not be zero because of the modulo.
  uint64_t Pick(uint64_t n) { return rng_() % n; }

  uint64_t Value() {
    static const uint64_t kValues[] = {0, 1, 2, 3, 127, 128, 300, 0x7FFFFFFF, 0x80000000,
                                       static_cast<uint64_t>(-1), static_cast<uint64_t>(-2),
                                       uint64_t{1} << 35};
    // One draw in four is random, shifted right by 0 to 63 bits so that short and long varints
    // both occur. The rest are edge values, such as 127 and 128 on either side of the one-byte
    // limit.
    return Pick(4) == 0 ? rng_() >> Pick(64) : kValues[Pick(std::size(kValues))];
  }

  // The length counts steps, not bytes, as one step may add a two-byte character. An invalid byte
  // has a chance of 1 in 320 per step, so short texts are mostly valid while a 3000-step text
  // almost surely is not.
  std::string Text() {
    static const size_t kLengths[] = {0, 1, 15, 16, 22, 23, 100, 511, 512, 513, 3000};
    const size_t n = kLengths[Pick(std::size(kLengths))];
    std::string s;
    for (size_t i = 0; i < n; ++i) {
      const uint64_t r = Pick(40);
      if (r == 0) {
        s += "\xC3\xA9";
      } else if (r == 1 && Pick(8) == 0) {
        s.push_back('\xFF');  // invalid in the UTF-8 fields
      } else {
        s.push_back(static_cast<char>('a' + Pick(26)));
      }
    }
    return s;
  }

  std::string Body(int depth) {
    std::string s;
    const uint64_t count = Pick(10);
    for (uint64_t i = 0; i < count; ++i) s += Field(depth);
    return s;
  }

  std::string Field(int depth) {
    const uint32_t n = static_cast<uint32_t>(1 + Pick(19));  // 19: unknown
    switch (n) {
      case 6: case 7: case 9: case 15: case 17: {
        std::string run;
        const uint64_t k = Pick(5);
        // The coin decides between unpacked and packed whatever the field declares, so about half
        // the runs arrive in the other encoding. With k at 0 this gives either nothing at all or
        // an empty packed field.
        if (Pick(2) == 0) {
          for (uint64_t i = 0; i < k; ++i) run += VarintField(n, Value());
          return run;
        }
        for (uint64_t i = 0; i < k; ++i) run += Varint(Value());
        return LenField(n, run);
      }
      case 8: {
        std::string run;
        const uint64_t k = Pick(5);
        if (Pick(2) == 0) {
          for (uint64_t i = 0; i < k; ++i) run += Tag(8, 5) + Fixed(rng_(), 4);
          return run;
        }
        for (uint64_t i = 0; i < k; ++i) run += Fixed(rng_(), 4);
        return LenField(8, run);
      }
      case 10: case 11: case 12:
        return LenField(n, Text());
      case 13: case 14:
        // At depth 3 a message field turns into a plain varint field, which ends the recursion.
        // Generated messages thus nest at most three levels and stay far from the depth limit.
        return depth < 3 ? LenField(n, Body(depth + 1)) : VarintField(2, Value());
      case 18:
        return Tag(18, 1) + Fixed(rng_(), 8);
      default:
        // A varint field, now and then with another wire type.
        if (Pick(10) == 0) return LenField(n, Text());
        return VarintField(n, Value());
    }
  }

  std::string Mutate(std::string s) {
    // The cases below call Pick(s.size()), which would divide by zero on an empty string.
    if (s.empty()) return s;
    switch (Pick(6)) {
      case 0:
        s[Pick(s.size())] ^= static_cast<char>(1 << Pick(8));
        break;
      case 1:
        // The new size is always smaller than the old one, so at least one byte is cut, often in
        // the middle of a field.
        s.resize(Pick(s.size()));
        break;
      case 2: {
        const std::string other = Body(0);
        // Joins a prefix of this message to a suffix of another. The + 1 lets either piece be the
        // whole string or, for the suffix, empty.
        s = s.substr(0, Pick(s.size() + 1)) + other.substr(Pick(other.size() + 1));
        break;
      }
      case 3:
        s[Pick(s.size())] = static_cast<char>(rng_());
        break;
      case 4:
        s.insert(Pick(s.size()), Varint(Value()));
        break;
      default: {
        std::string r;
        const uint64_t n = Pick(40);
        for (uint64_t i = 0; i < n; ++i) r.push_back(static_cast<char>(rng_()));
        return r;
      }
    }
    return s;
  }

 private:
  std::mt19937_64 rng_;
};

int Iterations(int fallback) {
  const char* env = std::getenv("VORNEL_FUZZ_ITERATIONS");
  // Text that is not a number becomes 0 iterations. The test then fails, as its count of accepted
  // inputs must exceed zero.
  return env != nullptr ? std::atoi(env) : fallback;
}

TEST_CASE("Random and mutated encodings: the fast table agrees with its MiniParse twin") {
  // The fixed seed makes a run repeatable, but each input depends on all the draws before it, so
  // reproducing iteration i means running from the start.
  Generator gen(0x5EED'F00D);
  int accepted = 0, rejected = 0;
  const int n = Iterations(400);
  for (int i = 0; i < n; ++i) {
    std::string bytes = gen.Body(0);
    // Even iterations keep the well-formed encoding, though it may still be rejected for invalid
    // UTF-8. Odd ones are mutated.
    if (i % 2 == 1) bytes = gen.Mutate(bytes);
    CAPTURE(i);
    const Result r = ExpectAgree(bytes);
    (r.ok ? accepted : rejected)++;
  }
  // Both outcomes are exercised.
  EXPECT(accepted > n / 10);
  // Guards against a generator that drifts into producing only one kind of input. With 400
  // iterations at least 41 must be accepted and 21 rejected.
  EXPECT(rejected > n / 20);
}

}  // namespace
}  // namespace internal
}  // namespace msg
