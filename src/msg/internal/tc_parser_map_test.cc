/*
 * Feeds hand-encoded map entries to the table-driven parser and compares the maps and unknown
 * bytes it leaves with expected ones. The Holder message has no generated code: its parse table is
 * put together here from kDescriptions, and its destructor frees the nodes by the same
 * descriptions, so their order must match the fields. Fixed cases run on the heap and on an arena,
 * from a flat string and from a cord. Random inputs are checked against a simple decoder that
 * shares no code with the parser, and the last tests cover arena key buffers, nesting depth and
 * sign extension.
 */
#include <cstring>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "core/strings/cord.h"
#include "msg/arena.h"
#include "msg/internal/tc_parser.h"
#include "msg/internal/untyped_map.h"
#include "msg/internal/varint_parse.h"
#include "msg/internal/wire_test_util.h"
#include "msg/message_lite.h"
#include "msg/tablegen/parse_table_builder.h"
#include "testing/test.h"

namespace msg {
namespace internal {
namespace {

namespace fl = field_layout;
using Info = MapAuxInfo;
using Aux = TcParseTableBase::FieldAux;

using wire_testing::Varint;
using wire_testing::Tag;
using wire_testing::VarintField;
using wire_testing::OddIsValid;
std::string Len(uint32_t number, const std::string& payload) {
  return Tag(number, 2) + Varint(payload.size()) + payload;
}
// Copies the integer's bytes as they lie in memory, which is the wire order only on a
// little-endian host.
std::string Fixed64Field(uint32_t number, uint64_t v) {
  std::string s = Tag(number, 1);
  s.append(reinterpret_cast<const char*>(&v), 8);
  return s;
}
// Maps small negatives to small numbers: -5 becomes -10 ^ -1 = 9. The right shift copies the sign
// bit, giving a mask of all ones or zero.
uint64_t ZigZag(int64_t v) { return (static_cast<uint64_t>(v) << 1) ^ static_cast<uint64_t>(v >> 63); }

// Five map fields: 1 int32 -> string (UTF-8 enforced), 2 string (UTF-8 enforced) -> sint64,
// 3 fixed64 -> enum of odd values, 4 bool -> Holder, 5 int32 -> int32 with an unsupported
// description.
class Holder final : public MessageLite {
 public:
  Holder() : Holder(nullptr) {}
  // The maps must get the same arena as the message, because the parser asks the map, not the
  // message, where to allocate nodes.
  explicit Holder(Arena* arena)
      : MessageLite(arena), names(arena), counts(arena), colors(arena), children(arena),
        plain(arena) {}
  ~Holder() override;

  static const TcParseTableBase* Table();
  // Lives until the process ends, since the parse table keeps its address. It must not call
  // Table(), whose initialiser calls back here.
  static const Holder& Default() {
    static const Holder* instance = new Holder();
    return *instance;
  }

  std::string GetTypeName() const override { return "vtest.Holder"; }
  MessageLite* New(Arena* arena) const override { return Arena::Create<Holder>(arena, arena); }
  // Removes nothing, so each test parses into a fresh Holder; entries of an earlier parse would
  // otherwise stay.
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
  const std::string& unknown() const { return _internal_metadata_.unknown_fields(); }

  KeyMapBase<unsigned int> names;
  KeyMapBase<std::string> counts;
  KeyMapBase<unsigned long> colors;
  KeyMapBase<bool> children;
  KeyMapBase<unsigned int> plain;
};

// The value starts at offset 16, and the total is rounded up to a multiple of 8. The cast to 16
// bits limits how large Holder may grow.
constexpr uint16_t kHolderNode = static_cast<uint16_t>((16 + sizeof(Holder) + 7) & ~size_t{7});
// Entry i describes field i + 1. The last two numbers are the value's offset and the node's size.
// For `counts` the key starts at 8 and its string takes 32 bytes, so the value is at 40 and the
// node ends at 48. A 4-byte key is padded, which puts the value at 16. The last description lacks
// kSupported, which sends `plain` to the fallback.
const uint64_t kDescriptions[5] = {
    Info::Make(Info::MakeCard(0, Info::kKind32, Info::kSigned),
               Info::MakeCard(2, Info::kKindString, Info::kZigZagOrUtf8),
               Info::kSupported | Info::kLite | Info::kFailOnUtf8, 16, 48),
    Info::Make(Info::MakeCard(2, Info::kKindString, Info::kZigZagOrUtf8),
               Info::MakeCard(0, Info::kKind64, Info::kZigZagOrUtf8 | Info::kSigned),
               Info::kSupported | Info::kLite | Info::kFailOnUtf8, 40, 48),
    Info::Make(Info::MakeCard(1, Info::kKind64), Info::MakeCard(0, Info::kKind32, Info::kSigned),
               Info::kSupported | Info::kLite | Info::kValidatedEnum, 16, 24),
    Info::Make(Info::MakeCard(0, Info::kKindBool), Info::MakeCard(2, Info::kKindMessage),
               Info::kSupported | Info::kLite, 16, kHolderNode),
    Info::Make(Info::MakeCard(0, Info::kKind32), Info::MakeCard(0, Info::kKind32), Info::kLite,
               16, 24),
};

template <typename M>
uint32_t OffsetOf(M Holder::*member) {
  // Measured on a real object, because Holder has virtual functions and offsetof isn't guaranteed
  // to work for such a class.
  const Holder& h = Holder::Default();
  return static_cast<uint32_t>(reinterpret_cast<const char*>(&(h.*member)) -
                               reinterpret_cast<const char*>(&h));
}

const TcParseTableBase* Holder::Table() {
  static const internal::ParseTable* table = [] {
    internal::TableLayout layout;
    layout.fast_entry_count = 4;
    layout.default_instance = &Default();
    layout.fallback = &TcParser::GenericFallbackLite;
    layout.empty_slot = &TcParser::MiniParse;
    layout.message_name = "vtest.Holder";
    layout.aux.resize(8);
    // Even slots hold the descriptions of the first four fields, and the slot after each is for
    // its helper, which the parser reads as aux[1]: 5 = 4 + 1 is the validator for `colors`, 7 = 6
    // + 1 the constructor for `children`. `names` needs no helper, so `plain` can use slot 1. The
    // fourth number of each field below is its slot.
    for (int i = 0; i < 4; ++i) layout.aux[2 * i].map_info = kDescriptions[i];
    layout.aux[5].enum_validator = &OddIsValid;
    layout.aux[7].create_in_place = [](Arena* arena, void* place) { new (place) Holder(arena); };
    layout.aux[1].map_info = kDescriptions[4];
    const uint16_t map = fl::kFkMap | fl::kFcRepeated;
    layout.fields = {
        {1, OffsetOf(&Holder::names), -1, 0, map, "names"},
        {2, OffsetOf(&Holder::counts), -1, 2, map, "counts"},
        {3, OffsetOf(&Holder::colors), -1, 4, map, "colors"},
        {4, OffsetOf(&Holder::children), -1, 6, map, "children"},
        {5, OffsetOf(&Holder::plain), -1, 1, map, "plain"},
    };
    return new internal::ParseTable(internal::BuildParseTable(layout));
  }();
  return table->get();
}

// Every node of `map`, in no particular order.
template <typename Key>
std::vector<NodeBase*> Nodes(const KeyMapBase<Key>& map) {
  std::vector<NodeBase*> out;
  for (size_t b = 0; b < map.num_buckets(); ++b) {
    const TableEntryPtr e = map.table()[b];
    NodeBase* n = nullptr;
    if (UntypedMapBase::TableEntryIsList(e)) n = UntypedMapBase::TableEntryToNode(e);
    // For a tree only the first node is looked up; the rest are reached through `next`, just as in
    // a list bucket.
    if (UntypedMapBase::TableEntryIsTree(e)) {
      n = static_cast<typename KeyMapBase<Key>::Tree*>(UntypedMapBase::TableEntryToTree(e))
              ->begin()
              ->second;
    }
    for (; n != nullptr; n = n->next) out.push_back(n);
  }
  return out;
}

Holder::~Holder() {
  // On an arena the nodes belong to the arena, and destroying them here would run the destructors
  // of string values twice.
  if (GetArena() != nullptr) return;
  auto destroy = [](auto& map, int i) {
    // Nodes() collects the pointers first, because reading `next` from a node that has just been
    // freed would be invalid. Child Holders free their own nodes through the same destructor.
    // `plain` is left out, as the parser never inserts into it.
    for (NodeBase* n : Nodes(map)) TcParser::DestroyMapNode(n, MapAuxInfo{kDescriptions[i]}, map);
  };
  destroy(names, 0);
  destroy(counts, 1);
  destroy(colors, 2);
  destroy(children, 3);
  _internal_metadata_.Delete();
}

template <typename V, typename Key>
const V* Find(const KeyMapBase<Key>& map, const Key& key, size_t value_offset) {
  // `value_offset` must repeat the one in the field's description; nothing checks it.
  NodeBase* n = map.FindHelper(key).node;
  return n == nullptr ? nullptr
                      : reinterpret_cast<const V*>(reinterpret_cast<const char*>(n) + value_offset);
}

// What a parse must leave; the child maps are given by the size of their `names`.
struct Expected {
  std::map<uint32_t, std::string> names;
  std::map<std::string, int64_t> counts;
  std::map<uint64_t, int32_t> colors;
  std::map<bool, size_t> children;
  std::string unknown;
};

void CheckHolder(const Holder& h, const Expected& e) {
  // Equal sizes plus a hit for each expected key mean that the map holds no extra entries. For
  // children only the number of `names` is compared.
  EXPECT_EQ(h.names.num_elements(), e.names.size());
  for (const auto& [k, v] : e.names) {
    const std::string* got = Find<std::string>(h.names, k, 16);
    REQUIRE(got != nullptr);
    EXPECT_EQ(*got, v);
  }
  EXPECT_EQ(h.counts.num_elements(), e.counts.size());
  for (const auto& [k, v] : e.counts) {
    const int64_t* got = Find<int64_t>(h.counts, k, 40);
    REQUIRE(got != nullptr);
    EXPECT_EQ(*got, v);
  }
  EXPECT_EQ(h.colors.num_elements(), e.colors.size());
  for (const auto& [k, v] : e.colors) {
    // The cast makes both arguments give the same Key: uint64_t and unsigned long are different
    // types on some platforms, and deduction would fail.
    const int32_t* got = Find<int32_t>(h.colors, static_cast<unsigned long>(k), 16);
    REQUIRE(got != nullptr);
    EXPECT_EQ(*got, v);
  }
  EXPECT_EQ(h.children.num_elements(), e.children.size());
  for (const auto& [k, v] : e.children) {
    const Holder* got = Find<Holder>(h.children, k, 16);
    REQUIRE(got != nullptr);
    EXPECT_EQ(got->names.num_elements(), v);
  }
  EXPECT_EQ(h.plain.num_elements(), 0u);
  EXPECT_EQ(h.unknown(), e.unknown);
}

TEST_CASE("Map entries parse into the map, heap and arena, flat and in chunks") {
  const std::string long_key(100, 'k');
  // An overlong encoding of the zero character, which UTF-8 forbids.
  const std::string bad_utf8 = "\xC0\x80";
  struct Case {
    const char* name;
    std::string input;
    bool ok;
    Expected expected;
  };
  // An absent key or value is expected as zero or empty. Enum value 4 is even and so rejected, and
  // its entry comes back with the key 0 that the input never had. Failing cases also list what
  // must remain: when the second entry has a bad string, the first is still in the map.
  const std::vector<Case> cases = {
      {"key and value", Len(1, VarintField(1, 7) + Len(2, "seven")), true, {{{7, "seven"}}, {}, {}, {}, ""}},
      {"only a value", Len(1, Len(2, "v")), true, {{{0, "v"}}, {}, {}, {}, ""}},
      {"empty entry", Len(1, ""), true, {{{0, ""}}, {}, {}, {}, ""}},
      {"key after value", Len(1, Len(2, "x") + VarintField(1, 3)), true, {{{3, "x"}}, {}, {}, {}, ""}},
      {"two-byte key tag", Len(1, std::string("\x88\x00", 2) + Varint(5) + Len(2, "y")), true, {{{5, "y"}}, {}, {}, {}, ""}},
      {"negative int32 key", Len(1, VarintField(1, static_cast<uint64_t>(int64_t{-2})) + Len(2, "m")), true, {{{0xFFFFFFFEu, "m"}}, {}, {}, {}, ""}},
      {"second entry replaces", Len(1, VarintField(1, 1) + Len(2, std::string(40, 'a'))) + Len(1, VarintField(1, 1) + Len(2, "b")), true, {{{1, "b"}}, {}, {}, {}, ""}},
      {"last occurrence in an entry wins", Len(1, VarintField(1, 1) + Len(2, "a") + VarintField(1, 2) + Len(2, "c")), true, {{{2, "c"}}, {}, {}, {}, ""}},
      {"unknown field 3 skipped", Len(1, VarintField(3, 9) + VarintField(1, 4) + Len(2, "z")), true, {{{4, "z"}}, {}, {}, {}, ""}},
      {"entries then another field", Len(1, VarintField(1, 1)) + Len(1, VarintField(1, 2)) + Len(2, Len(1, "s") + VarintField(2, ZigZag(-5))), true, {{{1, ""}, {2, ""}}, {{"s", -5}}, {}, {}, ""}},
      {"long string keys replace", Len(2, Len(1, long_key) + VarintField(2, ZigZag(1))) + Len(2, Len(1, long_key) + VarintField(2, ZigZag(-9))) + Len(2, Len(1, std::string(200, 'q'))), true, {{}, {{long_key, -9}, {std::string(200, 'q'), 0}}, {}, {}, ""}},
      {"fixed64 key, valid enum", Len(3, Fixed64Field(1, 1ull << 40) + VarintField(2, 3)), true, {{}, {}, {{1ull << 40, 3}}, {}, ""}},
      {"rejected enum kept with its key", Len(3, VarintField(2, 4)), true, {{}, {}, {}, {}, Len(3, Fixed64Field(1, 0) + VarintField(2, 4))}},
      {"rejected negative enum", Len(3, Fixed64Field(1, 6) + VarintField(2, static_cast<uint64_t>(int64_t{-2}))), true, {{}, {}, {}, {}, Len(3, Fixed64Field(1, 6) + VarintField(2, static_cast<uint64_t>(int64_t{-2})))}},
      {"message values merge", Len(4, VarintField(1, 1) + Len(2, Len(1, VarintField(1, 1))) + Len(2, Len(1, VarintField(1, 2)))) + Len(4, Len(2, "")), true, {{}, {}, {}, {{true, 2}, {false, 0}}, ""}},
      {"unsupported map kept unknown", Len(5, VarintField(1, 1) + VarintField(2, 2)), true, {{}, {}, {}, {}, Len(5, VarintField(1, 1) + VarintField(2, 2))}},
      {"map field as varint goes to fallback", VarintField(1, 5), true, {{}, {}, {}, {}, VarintField(1, 5)}},
      {"invalid UTF-8 value", Len(1, VarintField(1, 1)) + Len(1, VarintField(1, 2) + Len(2, bad_utf8)), false, {{{1, ""}}, {}, {}, {}, ""}},
      {"invalid UTF-8 key", Len(2, Len(1, bad_utf8)), false, {{}, {}, {}, {}, ""}},
      {"end-group tag inside", Len(1, VarintField(1, 1) + Tag(7, 4)), false, {{}, {}, {}, {}, ""}},
      {"zero tag inside", Len(1, std::string(1, '\0')), false, {{}, {}, {}, {}, ""}},
      {"string runs past the entry", Len(1, Tag(2, 2) + Varint(5) + "ab") + "xyz", false, {{}, {}, {}, {}, ""}},
      {"varint of 11 bytes", Len(1, Tag(1, 0) + std::string(10, '\x80') + std::string(1, '\0')), false, {{}, {}, {}, {}, ""}},
      {"truncated entry", Tag(1, 2) + Varint(10) + VarintField(1, 1), false, {{}, {}, {}, {}, ""}},
  };
  for (const Case& c : cases) {
    for (int use_arena = 0; use_arena < 2; ++use_arena) {
      for (int way = 0; way < 2; ++way) {
        CAPTURE(c.name);
        CAPTURE(use_arena);
        CAPTURE(way);
        Arena arena;
        Arena* a = use_arena ? &arena : nullptr;
        Holder* h = Arena::Create<Holder>(a, a);
        bool ok;
        if (way == 0) {
          ok = h->ParseFromString(c.input);
        } else {
          core::Cord cord;
          // Appended byte by byte, so that the parser takes its input from a cord and not from one
          // flat string.
          for (char ch : c.input) cord.Append(std::string(1, ch));
          ok = h->ParsePartialFromCord(cord);
        }
        EXPECT_EQ(ok, c.ok);
        // A parse that fails as expected is checked too. The contents are skipped only when a
        // parse that should succeed didn't.
        if (ok || c.ok == false) CheckHolder(*h, c.expected);
        if (a == nullptr) delete h;
      }
    }
  }
}

// A slow reference: decodes the top-level fields 1 and 2 and their entries byte by byte.
struct Reader {
  std::string_view in;
  size_t pos = 0;
  // Has no bounds check and no length limit, so it may be used only on the well-formed input the
  // random test builds.
  uint64_t ReadVarint() {
    uint64_t v = 0;
    for (int shift = 0;; shift += 7) {
      const uint8_t b = static_cast<uint8_t>(in[pos++]);
      v |= uint64_t{b & 0x7Fu} << shift;
      if ((b & 0x80) == 0) return v;
    }
  }
  std::string ReadBytes() {
    const size_t n = ReadVarint();
    std::string s(in.substr(pos, n));
    pos += n;
    return s;
  }
  bool done() const { return pos >= in.size(); }
};

Expected ReferenceDecode(const std::string& bytes) {
  Expected e;
  Reader top{bytes};
  while (!top.done()) {
    const uint64_t tag = top.ReadVarint();
    Reader entry{};
    // Needs a name of its own: Reader keeps just a view, which would dangle if it pointed into a
    // temporary.
    const std::string body = top.ReadBytes();
    entry.in = body;
    std::string skey, svalue;
    // Reset for each entry, so a missing part counts as zero or empty, and a repeated part
    // overwrites the one before. Field 3 is read to move past it, then ignored.
    uint64_t ikey = 0, ivalue = 0;
    while (!entry.done()) {
      const uint64_t t = entry.ReadVarint();
      if ((t & 7) == 0) {
        const uint64_t v = entry.ReadVarint();
        if (t >> 3 == 1) ikey = v;
        if (t >> 3 == 2) ivalue = v;
      } else {
        const std::string v = entry.ReadBytes();
        if (t >> 3 == 1) skey = v;
        if (t >> 3 == 2) svalue = v;
      }
    }
    if (tag >> 3 == 1) e.names[static_cast<uint32_t>(ikey)] = svalue;
    if (tag >> 3 == 2) e.counts[skey] = static_cast<int64_t>((ivalue >> 1) ^ (~(ivalue & 1) + 1));
  }
  return e;
}

TEST_CASE("Random map inputs agree with a slow reference decoder") {
  uint64_t state = 0x2545F4914F6CDD1D;
  auto next = [&](uint64_t n) {
    // The seed is fixed, so a failing round can be repeated. It must not be zero, because these
    // shifts would then yield zero for ever.
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return state % n;
  };
  // Lengths are 0 to 3 or 16 to 75, all of one letter out of three. So few short strings exist
  // that keys often repeat and entries replace each other.
  auto text = [&]() {
    // Short keys stay inline; long ones take heap or arena buffers.
    return std::string(next(3) == 0 ? 16 + next(60) : next(4), static_cast<char>('a' + next(3)));
  };
  for (int round = 0; round < 300; ++round) {
    std::string input;
    const int entries = static_cast<int>(next(12));
    for (int i = 0; i < entries; ++i) {
      std::vector<std::string> parts;
      const bool names = next(2) == 0;
      // May be 0, which makes an empty entry, and up to 3, so that keys or values can occur twice
      // in one entry.
      const int occurrences = static_cast<int>(next(4));
      for (int k = 0; k < occurrences; ++k) {
        if (names) {
          parts.push_back(next(2) ? VarintField(1, next(6)) : Len(2, text()));
        } else {
          parts.push_back(next(2) ? Len(1, text())
                                  : VarintField(2, ZigZag(static_cast<int64_t>(next(9)) - 4)));
        }
        if (next(8) == 0) parts.push_back(VarintField(3, next(100)));
      }
      std::string body;
      for (const std::string& p : parts) body += p;
      input += Len(names ? 1 : 2, body);
    }
    const Expected expected = ReferenceDecode(input);
    for (int use_arena = 0; use_arena < 2; ++use_arena) {
      CAPTURE(round);
      Arena arena;
      Arena* a = use_arena ? &arena : nullptr;
      Holder* h = Arena::Create<Holder>(a, a);
      EXPECT(h->ParseFromString(input));
      CheckHolder(*h, expected);
      if (a == nullptr) delete h;
    }
  }
}

TEST_CASE("A long string key on an arena lives in an arena buffer of length rounded up") {
  const std::string key(100, 'k');
  Arena arena;
  Holder* h = Arena::Create<Holder>(&arena, &arena);
  REQUIRE(h->ParseFromString(Len(2, Len(1, key) + VarintField(2, 2))));
  // Looks at the node itself, because the capacity shows which path stored the key; equal text
  // alone wouldn't.
  NodeBase* n = h->counts.FindHelper(key).node;
  REQUIRE(n != nullptr);
  const std::string& stored = KeyMapBase<std::string>::NodeKey(n);
  EXPECT_EQ(stored, key);
  EXPECT_EQ(stored.capacity(), 103u);  // a 104-byte buffer holding the terminator
  const char* data = stored.data();
  EXPECT(std::memcmp(data, key.data(), key.size()) == 0);
}

TEST_CASE("Entries nested deeper than the context allows fail") {
  std::string input = Len(4, VarintField(1, 1) + Len(2, ""));
  // Each round wraps the input as the child of a new entry, which gives 121 nested entries. On
  // failure every level frees its own unfinished node, so the outer Holder is left with nothing
  // half built.
  for (int i = 0; i < 120; ++i) input = Len(4, VarintField(1, 1) + Len(2, input));
  Holder h;
  EXPECT(!h.ParseFromString(input));
}

TEST_CASE("WriteVarintToUnknown sign-extends a negative value") {
  Holder h;
  TcParser::WriteVarintToUnknown(&h, 1, -1);
  // 08 is the tag of field 1 as a varint. As a 64-bit number -1 takes ten bytes, nine of FF and a
  // final 01, and with the tag that makes 11.
  EXPECT_EQ(h.unknown(), std::string("\x08\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\x01", 11));
}

}  // namespace
}  // namespace internal
}  // namespace msg
