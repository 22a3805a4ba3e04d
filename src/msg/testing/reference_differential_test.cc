// Every test-schema table and its MiniParse twin against the reference decoder: hand-made inputs
// for the wire-format rules, the round-trip corpus, and random bytes and mutated encodings
// through every parse entry point, on the heap and on an arena. A parse must succeed exactly
// when the reference accepts the input, and then hold what the reference decoded.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "msg/arena.h"
#include "msg/internal/tc_parser.h"
#include "msg/testing/random_messages.h"
#include "msg/testing/reference_decoder.h"
#include "msg/testing/reference_view.h"
#include "msg/testing/test_messages.h"
#include "testing/test.h"
#include "vgen/test_messages.msg.h"

namespace vtest {
namespace {

namespace ref = reference;

// Encoders for hand-made inputs.
std::string Varint(uint64_t v) {
  std::string s;
  for (; v >= 0x80; v >>= 7) s.push_back(static_cast<char>((v & 0x7F) | 0x80));
  s.push_back(static_cast<char>(v));
  return s;
}
std::string Tag(uint32_t number, uint32_t wire) { return Varint(uint64_t{number} << 3 | wire); }
std::string V(uint32_t number, uint64_t v) { return Tag(number, 0) + Varint(v); }
std::string Len(uint32_t number, const std::string& payload) {
  return Tag(number, 2) + Varint(payload.size()) + payload;
}
std::string Group(uint32_t number, const std::string& body) {
  return Tag(number, 3) + body + Tag(number, 4);
}
uint64_t Neg(int64_t v) { return static_cast<uint64_t>(v); }

std::string Hex(const std::string& bytes) {
  static const char kDigits[] = "0123456789abcdef";
  std::string s;
  for (char c : bytes) {
    s += kDigits[static_cast<unsigned char>(c) >> 4];
    s += kDigits[static_cast<unsigned char>(c) & 15];
  }
  return s;
}

// A reference decoding as text: {number:value,value ... u:unknown-bytes}, scalars as signed
// decimals, strings and lazy bytes as 'hex'.
std::string Dump(const ref::Message& m) {
  std::string s = "{";
  for (const auto& [number, values] : m.fields) {
    if (s.size() > 1) s += " ";
    s += std::to_string(number) + ":";
    const ref::Field& f = *m.type->Find(number);
    for (size_t i = 0; i < values.size(); ++i) {
      if (i > 0) s += ",";
      const ref::Value& v = values[i];
      if (v.message != nullptr) {
        s += Dump(*v.message);
      } else if (f.kind >= ref::Kind::kBytes) {
        s += "'" + Hex(v.bytes) + "'";
      } else {
        s += std::to_string(static_cast<int64_t>(v.bits));
      }
    }
  }
  if (!m.unknown.empty()) s += std::string(s.size() > 1 ? " " : "") + "u:" + Hex(m.unknown);
  return s + "}";
}

// Parses `bytes` as M with the fast table and its MiniParse twin, through every entry point, on
// the heap and on an arena, and compares each outcome with the reference decoding. Counts the
// inputs the reference accepts.
template <typename M>
void ExpectAsReference(const std::string& bytes, const ref::Type& type, int* accepted = nullptr) {
  msg::Arena arena;
  for (int way = 0; way < kParseWays; ++way) {
    bool met_extension = false;
    ref::Options options;
    options.check_required = ParseWayChecksRequired(way);
    options.eager_lazy = ParseWayDecodesLazyAtOnce(way);
    options.met_extension = &met_extension;
    const std::optional<ref::Message> want = ref::Decode(type, bytes, options);
    if (accepted != nullptr && way == 0 && want.has_value()) ++*accepted;
    for (msg::Arena* a : {static_cast<msg::Arena*>(nullptr), &arena}) {
      for (bool twin : {false, true}) {
        M* got;
        if (twin) {
          MiniParseOnly mini;
          got = ParseWay<M>(bytes, a, way);
        } else {
          got = ParseWay<M>(bytes, a, way);
        }
        const std::string how = std::string(ParseWayName(way)) + (a != nullptr ? ", arena" : "") +
                                (twin ? ", MiniParse twin" : "");
        CAPTURE(how);
        CAPTURE(Hex(bytes));
        // Extensions registered by other tests of this program make such fields known; the
        // parse must then only not crash.
        if (!met_extension) {
          EXPECT_EQ(got != nullptr, want.has_value());
          if (got != nullptr && want.has_value()) EXPECT_EQ(ref::Diff(*want, ref::View(*got)), "");
        }
        if (a == nullptr) delete got;
      }
    }
  }
}

enum class Schema { kScalars, kTree, kPerson, kKinds };

void ExpectAsReference(Schema schema, const std::string& bytes, int* accepted = nullptr) {
  switch (schema) {
    case Schema::kScalars: return ExpectAsReference<Scalars>(bytes, ref::ScalarsType(), accepted);
    case Schema::kTree: return ExpectAsReference<Tree>(bytes, ref::TreeType(), accepted);
    case Schema::kPerson: return ExpectAsReference<Person>(bytes, ref::PersonType(), accepted);
    case Schema::kKinds: return ExpectAsReference<Kinds>(bytes, ref::KindsType(), accepted);
  }
}

const ref::Type& TypeOf(Schema schema) {
  switch (schema) {
    case Schema::kScalars: return ref::ScalarsType();
    case Schema::kTree: return ref::TreeType();
    case Schema::kPerson: return ref::PersonType();
    default: return ref::KindsType();
  }
}

// `levels` children nested in field 2 of Tree, or unknown groups nested in Scalars.
std::string NestedChildren(int levels) {
  std::string s = V(1, 7);
  for (int i = 0; i < levels; ++i) s = Len(2, s);
  return s;
}
std::string Repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}
std::string NestedUnknownGroupBytes(int levels) {
  std::string s;
  for (int i = 0; i < levels; ++i) s = Group(30, s);
  return s;
}

const std::string kInvalid = "invalid";

struct RuleCase {
  Schema schema;
  std::string bytes;
  std::string want;  // the reference decoding with required fields checked, or "invalid"
};

const std::vector<RuleCase>& RuleCases() {
  const std::string bad_utf8 = "a\xC0\xAFz";  // an overlong '/'
  static const std::vector<RuleCase> cases = {
      // Scalars: last value wins, 32-bit kinds keep the low bits, bools any set bit.
      {Schema::kScalars, V(1, 5) + V(1, 7), "{1:7}"},
      {Schema::kScalars, V(1, Neg(-2)), "{1:-2}"},
      {Schema::kScalars, V(1, 0xFFFFFFFF), "{1:-1}"},
      {Schema::kScalars, V(3, 0x1234567890), "{3:878082192}"},
      {Schema::kScalars, V(5, 0x100000003), "{5:-2}"},
      {Schema::kScalars, V(13, 2) + V(2, 1), "{2:1 13:1}"},
      {Schema::kScalars, V(13, uint64_t{1} << 40), "{13:1}"},
      {Schema::kScalars, Tag(4, 0) + std::string(9, '\xFF') + '\x7F', "{4:-1}"},
      {Schema::kScalars, Tag(4, 0) + std::string(9, '\xFF') + '\x02', "{4:9223372036854775807}"},
      {Schema::kScalars, Tag(4, 0) + std::string(10, '\xFF') + '\x01', kInvalid},
      {Schema::kScalars, Tag(4, 0) + std::string(4, '\xFF'), kInvalid},
      // Tags: a non-canonical tag of a known field, the zero tag, field 0, wire types 6 and 7,
      // an end-group tag outside a group, a six-byte tag.
      {Schema::kScalars, std::string("\x88\x00\x05", 3), "{1:5}"},
      {Schema::kScalars, std::string("\x00", 1), kInvalid},
      {Schema::kScalars, V(1, 1) + std::string("\x02\x00", 2), kInvalid},
      {Schema::kScalars, "\x0E\x01", kInvalid},
      {Schema::kScalars, "\x0F\x01", kInvalid},
      {Schema::kScalars, "\x0C", kInvalid},
      {Schema::kScalars, std::string("\x88\x80\x80\x80\x80\x00\x01", 7), kInvalid},
      // Repeated scalars in either encoding append; packed fixed runs must be whole.
      {Schema::kScalars, Len(16, Varint(1) + Varint(Neg(-1))) + V(16, 3) + Len(16, ""),
       "{16:1,-1,3}"},
      {Schema::kScalars,
       Tag(18, 5) + std::string("\x01\x00\x00\x00", 4) + Len(18, std::string(8, '\x01')),
       "{18:1,16843009,16843009}"},
      {Schema::kScalars, Len(18, std::string(6, '\x01')), kInvalid},
      {Schema::kScalars, Len(17, Varint(3) + "\x80"), kInvalid},
      {Schema::kScalars, Len(20, std::string("\x00\x05", 2)) + V(20, 0), "{20:0,1,0}"},
      {Schema::kScalars, Tag(8, 1) + "\x01\x02\x03", kInvalid},
      // Strings: last wins; text that is not UTF-8 is kept where it is not checked.
      {Schema::kScalars, Len(14, "ab") + Len(14, bad_utf8) + Len(15, "\xFF"),
       "{14:'61c0af7a' 15:'ff'}"},
      {Schema::kScalars, Len(21, "x") + Len(21, "") + Len(21, "yz"), "{21:'78','','797a'}"},
      {Schema::kScalars, Tag(15, 2) + std::string("\x80\x80\x80\x80\x00", 5), "{15:''}"},
      {Schema::kScalars, Tag(15, 2) + std::string("\x80\x80\x80\x80\x08", 5), kInvalid},
      {Schema::kScalars, Tag(15, 2) + "\x05" + "abc", kInvalid},
      // Unknown fields are kept in canonical form and input order, wrong wire types included.
      {Schema::kScalars, Len(1, "ab") + std::string("\x98\x86\x00\x81\x00", 5) + V(2, 4),
       "{2:4 u:0a026162980601}"},
      {Schema::kScalars, Group(30, V(1, 5) + Group(31, "")) + Tag(29, 5) + "abcd",
       "{u:f3010805fb01fc01f401ed0161626364}"},
      {Schema::kScalars, Tag(30, 3) + V(1, 5) + Tag(31, 4), kInvalid},
      {Schema::kScalars, Tag(30, 3) + V(1, 5), kInvalid},
      {Schema::kScalars, NestedUnknownGroupBytes(100), "{u:" + Hex(NestedUnknownGroupBytes(100)) + "}"},
      {Schema::kScalars, NestedUnknownGroupBytes(101), kInvalid},
      // Tree: sub-messages merge, repeated ones append, groups end on their own end tag.
      {Schema::kTree, Len(2, V(1, 1)) + Len(2, Len(2, V(1, 2))), "{2:{1:1 2:{1:2}}}"},
      {Schema::kTree, Len(3, V(1, 1)) + Len(3, "") + Len(3, V(9, 9)), "{3:{1:1},{},{u:4809}}"},
      {Schema::kTree, Group(4, V(5, 9)) + Group(4, Len(6, V(1, 3))), "{4:{5:9 6:{1:3}}}"},
      {Schema::kTree, Tag(4, 3) + V(5, 9) + Tag(5, 4), kInvalid},
      {Schema::kTree, Tag(4, 3) + V(5, 9), kInvalid},
      {Schema::kTree, Len(2, Tag(4, 4)), kInvalid},
      {Schema::kTree, Len(2, V(1, 1) + std::string("\x00", 1)), kInvalid},
      {Schema::kTree, Len(2, Tag(1, 0)) + "\x01", kInvalid},
      {Schema::kTree, NestedChildren(100), Repeat("{2:", 100) + "{1:7}" + Repeat("}", 100)},
      {Schema::kTree, NestedChildren(101), kInvalid},
      // Person: required fields, checked on the merged result.
      {Schema::kPerson, Len(1, "ann") + V(2, 1), "{1:'616e6e' 2:1}"},
      {Schema::kPerson, Len(1, "ann"), kInvalid},
      {Schema::kPerson, Len(1, "a") + V(2, 1) + Len(3, Len(1, "b")) + Len(3, V(2, 2)),
       "{1:'61' 2:1 3:{1:'62' 2:2}}"},
      {Schema::kPerson, Len(1, "a") + V(2, 1) + Len(3, Len(1, "b")), kInvalid},
      {Schema::kPerson, Len(1, "a") + V(2, 1) + V(150, 3), "{1:'61' 2:1 u:b00903}"},
      // Kinds: enums outside their set become unknown varints; the rest of a run stays.
      {Schema::kKinds, V(7, 2) + V(7, 3), "{7:2 u:3803}"},
      {Schema::kKinds, V(7, Neg(-2)), "{u:38feffffffffffffffff01}"},
      {Schema::kKinds, V(7, 0x1FFFFFFFF), "{7:-1}"},
      {Schema::kKinds, V(8, 1) + V(8, 5) + V(8, 2) + Len(8, Varint(0) + Varint(9)),
       "{8:1,2,0 u:40054009}"},
      {Schema::kKinds, Len(9, Varint(0) + Varint(7) + Varint(Neg(-1))) + V(9, 3),
       "{9:0,-1 u:48074803}"},
      {Schema::kKinds, V(10, 3) + V(10, 4) + Len(10, Varint(5) + Varint(6)), "{10:3,5 u:50045006}"},
      {Schema::kKinds, Len(11, Varint(2) + Varint(Neg(-3))) + V(11, 7), "{11:-3,7 u:5802}"},
      {Schema::kKinds, V(15, 8) + V(15, 9), "{15:9 u:7808}"},
      {Schema::kKinds, V(18, 2) + V(18, 4) + Len(19, Varint(1) + Varint(2)),
       "{18:2 19:1 u:900104980102}"},
      // Inlined and Cord strings, short and long; UTF-8 checked only where required.
      {Schema::kKinds, Len(1, "abc") + Len(1, std::string(40, 'q')),
       "{1:'" + Hex(std::string(40, 'q')) + "'}"},
      {Schema::kKinds, Len(2, bad_utf8) + Len(5, bad_utf8) + Len(16, "z"),
       "{2:'61c0af7a' 5:'61c0af7a' 16:'7a'}"},
      {Schema::kKinds, Len(3, bad_utf8), kInvalid},
      {Schema::kKinds, Len(6, bad_utf8), kInvalid},
      {Schema::kKinds, Len(3, "\xED\xA0\x80"), kInvalid},  // a surrogate
      {Schema::kKinds, Len(6, "\xF4\x90\x80\x80"), kInvalid},  // above U+10FFFF
      {Schema::kKinds, Len(4, std::string(513, 'c')) + Len(17, std::string(512, 'd')),
       "{4:'" + Hex(std::string(513, 'c')) + "' 17:'" + Hex(std::string(512, 'd')) + "'}"},
      // Groups of one class in four fields; each must end on its own end tag.
      {Schema::kKinds, Group(12, V(1, 4)) + Group(12, Len(2, "y")), "{12:{1:4 2:'79'}}"},
      {Schema::kKinds, Group(13, V(1, 1)) + Group(21, "") + Group(13, V(9, 9)),
       "{13:{1:1},{u:4809} 21:{}}"},
      {Schema::kKinds, Group(20, V(1, 2)), "{20:{1:2}}"},
      {Schema::kKinds, Tag(12, 3) + V(1, 4) + Tag(13, 4), kInvalid},
      {Schema::kKinds, Tag(20, 3) + V(1, 4) + Tag(12, 4), kInvalid},
      {Schema::kKinds, Len(12, V(1, 4)), "{u:6202" + Hex(V(1, 4)) + "}"},
      // Lazy sub-messages hold their bytes, concatenated; bytes that do not decode fail.
      {Schema::kKinds, Len(14, V(1, 5)) + Len(14, Len(14, "s")), "{14:'0805720173'}"},
      {Schema::kKinds, Len(22, ""), "{22:''}"},
      {Schema::kKinds, Len(14, "\x0F"), kInvalid},
      {Schema::kKinds, Len(22, V(1, 1) + Tag(2, 0)), kInvalid},
      {Schema::kKinds, V(14, 3), "{u:7003}"},
      // Well-formed bytes that do not decode as Scalars are held; the aliased parse, which
      // decodes them at once, fails.
      {Schema::kKinds, Len(14, Len(18, "abcdef")), "{14:'" + Hex(Len(18, "abcdef")) + "'}"},
      {Schema::kKinds, Len(14, Len(18, "abcdef")) + Len(14, V(1, 1)),
       "{14:'" + Hex(Len(18, "abcdef") + V(1, 1)) + "'}"},
      // The lazy field takes one level of nesting.
      {Schema::kKinds, Len(14, NestedUnknownGroupBytes(99)),
       "{14:'" + Hex(NestedUnknownGroupBytes(99)) + "'}"},
      {Schema::kKinds, Len(14, NestedUnknownGroupBytes(100)), kInvalid},
  };
  return cases;
}

TEST_CASE("The reference decoder and every parser agree on the wire-format rules") {
  for (const RuleCase& c : RuleCases()) {
    CAPTURE(Hex(c.bytes));
    const std::optional<ref::Message> decoded = ref::Decode(TypeOf(c.schema), c.bytes, {});
    EXPECT_EQ(decoded.has_value() ? Dump(*decoded) : kInvalid, c.want);
    ExpectAsReference(c.schema, c.bytes);
  }
}

TEST_CASE("Every Kinds field has the fast entry of its kind") {
  const struct {
    uint32_t number, wire;
    msg::internal::TailCallParseFunc handler;
  } cases[] = {
      {1, 2, &msg::internal::TcParser::FastBiS1},   {2, 2, &msg::internal::TcParser::FastSiS1},
      {3, 2, &msg::internal::TcParser::FastUiS1},   {4, 2, &msg::internal::TcParser::FastBcS1},
      {5, 2, &msg::internal::TcParser::FastScS1},   {6, 2, &msg::internal::TcParser::FastUcS1},
      {7, 0, &msg::internal::TcParser::FastErS1},   {8, 0, &msg::internal::TcParser::FastErR1},
      {9, 2, &msg::internal::TcParser::FastErP1},   {10, 0, &msg::internal::TcParser::FastEvR1},
      {11, 2, &msg::internal::TcParser::FastEvP1},  {12, 3, &msg::internal::TcParser::FastGdS1},
      {13, 3, &msg::internal::TcParser::FastGdR1},  {14, 2, &msg::internal::TcParser::FastMlS1},
      {15, 0, &msg::internal::TcParser::FastEvS1},  {16, 2, &msg::internal::TcParser::FastBiS2},
      {17, 2, &msg::internal::TcParser::FastScS2},  {18, 0, &msg::internal::TcParser::FastErR2},
      {19, 2, &msg::internal::TcParser::FastEvP2},  {20, 3, &msg::internal::TcParser::FastGdS2},
      {21, 3, &msg::internal::TcParser::FastGdR2},  {22, 2, &msg::internal::TcParser::FastMlS2},
  };
  const msg::internal::TcParseTableBase* table = Kinds::Table();
  for (const auto& c : cases) {
    CAPTURE(c.number);
    const std::string tag = Tag(c.number, c.wire);
    uint16_t coded = static_cast<uint8_t>(tag[0]);
    if (tag.size() > 1) coded |= static_cast<uint16_t>(static_cast<uint8_t>(tag[1]) << 8);
    const auto* entry = table->fast_entry((coded & table->fast_idx_mask) >> 3);
    const bool named = entry->target == c.handler;
    EXPECT(named);
    EXPECT_EQ(entry->bits.data & (tag.size() == 1 ? 0xFF : 0xFFFF), coded);
  }
}

TEST_CASE("Random messages of every schema type parse as the reference decodes them") {
  Random r(0x5EED);
  const int n = Iterations(40);
  for (int i = 0; i < n; ++i) {
    CAPTURE(i);
    ExpectAsReference(Schema::kScalars, RandomScalars(r)->SerializeAsString());
    Tree t;
    FillTree(r, &t, 0);
    ExpectAsReference(Schema::kTree, t.SerializeAsString());
    Person p;
    FillPerson(r, &p, 0);
    ExpectAsReference(Schema::kPerson, p.SerializeAsString());
    Kinds k;
    FillKinds(r, &k);
    ExpectAsReference(Schema::kKinds, k.SerializeAsString());
  }
}

TEST_CASE("Random bytes and mutated encodings parse exactly when the reference accepts them") {
  Random r(0xFADE);
  const int n = Iterations(150);
  int accepted = 0;
  for (int i = 0; i < n; ++i) {
    CAPTURE(i);
    const std::string scalars = RandomScalars(r)->SerializeAsString();
    Tree t;
    FillTree(r, &t, 0);
    const std::string tree = t.SerializeAsString();
    Person p;
    FillPerson(r, &p, 0);
    const std::string person = p.SerializeAsString();
    Kinds k;
    FillKinds(r, &k);
    const std::string kinds = k.SerializeAsString();
    ExpectAsReference(Schema::kScalars, Mutate(r, scalars, kinds), &accepted);
    ExpectAsReference(Schema::kTree, Mutate(r, tree, scalars), &accepted);
    ExpectAsReference(Schema::kPerson, Mutate(r, person, tree), &accepted);
    ExpectAsReference(Schema::kKinds, Mutate(r, kinds, person), &accepted);
    ExpectAsReference(static_cast<Schema>(r.Pick(4)), r.Bytes(40), &accepted);
  }
  // Mutations leave many inputs valid and make many invalid.
  EXPECT(accepted > n);
  EXPECT(accepted < 4 * n);
}

// Parses `bytes` as the generated class G through every entry point, on the heap and on an
// arena: it must succeed exactly when the reference accepts the input, and what it writes back,
// read by G's twin T, must hold what the reference decoded.
template <typename G, typename T>
void ExpectGeneratedAsReference(const std::string& bytes, const ref::Type& type) {
  msg::Arena arena;
  for (int way = 0; way < kParseWays; ++way) {
    bool met_extension = false;
    ref::Options options;
    options.check_required = ParseWayChecksRequired(way);
    options.eager_lazy = ParseWayDecodesLazyAtOnce(way);
    options.met_extension = &met_extension;
    const std::optional<ref::Message> want = ref::Decode(type, bytes, options);
    // Extensions are known to the twins' Person alone.
    if (met_extension) continue;
    for (msg::Arena* a : {static_cast<msg::Arena*>(nullptr), &arena}) {
      const std::string how = std::string(ParseWayName(way)) + (a != nullptr ? ", arena" : "");
      CAPTURE(how);
      CAPTURE(Hex(bytes));
      G* got = ParseWay<G>(bytes, a, way);
      EXPECT_EQ(got != nullptr, want.has_value());
      if (got != nullptr && want.has_value()) {
        T twin;
        REQUIRE(twin.ParsePartialFromCord(got->SerializePartialAsCord()));
        EXPECT_EQ(ref::Diff(*want, ref::View(twin)), "");
      }
      if (a == nullptr) delete got;
    }
  }
}

// Whether `bytes` (of Kinds) hold a field of type Odd, whose undeclared odd numbers the twin
// knows and generated code keeps as unknown.
bool HasOddField(const std::string& bytes) {
  const std::optional<ref::Message> m = ref::Decode(ref::KindsType(), bytes, {});
  if (!m.has_value()) return true;  // cannot tell: skipped
  for (int number : {10, 11, 15, 19}) {
    if (m->fields.count(number) != 0) return true;
  }
  return false;
}

void ExpectGeneratedAsReference(Schema schema, const std::string& bytes) {
  switch (schema) {
    case Schema::kScalars:
      return ExpectGeneratedAsReference<vgen::Scalars, Scalars>(bytes, ref::ScalarsType());
    case Schema::kTree:
      return ExpectGeneratedAsReference<vgen::Tree, Tree>(bytes, ref::TreeType());
    case Schema::kPerson:
      return ExpectGeneratedAsReference<vgen::Person, Person>(bytes, ref::PersonType());
    case Schema::kKinds:
      if (HasOddField(bytes)) return;
      return ExpectGeneratedAsReference<vgen::Kinds, Kinds>(bytes, ref::KindsType());
  }
}

TEST_CASE("Generated classes parse the wire-format rule cases and mutated inputs as the reference") {
  for (const RuleCase& c : RuleCases()) ExpectGeneratedAsReference(c.schema, c.bytes);
  Random r(0xD2C);
  const int n = Iterations(100);
  for (int i = 0; i < n; ++i) {
    CAPTURE(i);
    const std::string scalars = RandomScalars(r)->SerializeAsString();
    Tree t;
    FillTree(r, &t, 0);
    const std::string tree = t.SerializeAsString();
    Kinds k;
    FillKinds(r, &k);
    const std::string kinds = k.SerializeAsString();
    ExpectGeneratedAsReference(Schema::kScalars, Mutate(r, scalars, kinds));
    ExpectGeneratedAsReference(Schema::kTree, Mutate(r, tree, scalars));
    ExpectGeneratedAsReference(Schema::kKinds, Mutate(r, kinds, tree));
    ExpectGeneratedAsReference(static_cast<Schema>(r.Pick(4)), r.Bytes(40));
  }
}

}  // namespace
}  // namespace vtest
