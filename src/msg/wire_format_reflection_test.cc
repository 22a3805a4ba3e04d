// The reflection-based wire format held against the generated code of the same schema: random
// messages of every field kind written, sized and read both ways, and the edges of reading and
// writing that the generated code does not show.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "msg/descriptor.h"
#include "msg/internal/parse_context.h"
#include "msg/io/eps_copy_output_stream.h"
#include "msg/io/string_output_stream.h"
#include "msg/map_field.h"
#include "msg/map_key_value.h"
#include "msg/message.h"
#include "msg/reflection.h"
#include "msg/reflection_ops.h"
#include "msg/testing/chunked_input_stream.h"
#include "msg/testing/random_messages.h"
#include "msg/testing/wire_kinds.msg.h"
#include "msg/testing/wire_kinds_open.msg.h"
#include "msg/unknown_field_set.h"
#include "msg/wire_format.h"
#include "testing/test.h"

namespace msg {
namespace wire_reflection_test {
namespace {

using internal::WireFormat;

// Each byte becomes two uppercase digits with one space between bytes, so 08 FF gives "08 FF" and
// an empty input gives "". The map tests compare these strings by prefix, so the spacing is part
// of the contract.
std::string Hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  // The loop variable is unsigned on purpose: on platforms where char is signed, 0xFF would be
  // read as -1, and the shift would give a negative index into kDigits.
  for (unsigned char c : bytes) {
    if (!out.empty()) out += ' ';
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

// Taking ints lets callers list values such as 0xFF without a narrowing error in the braces. Zero
// bytes are kept, since the string grows by append and does not stop at a terminator.
std::string Bytes(std::initializer_list<int> values) {
  std::string out;
  for (int v : values) out += static_cast<char>(v);
  return out;
}

// Writes through a stream-backed output (so that a writer that outruns its size shows as extra
// bytes rather than an overflow).
template <typename Write>
std::string WriteWith(Write write, bool deterministic) {
  std::string out;
  {
    // The stream's constructor sets ptr to the place where writing starts. The writer returns the
    // end of what it wrote, and Trim passes that end on to the stream. The block ends both the
    // stream and the sink before `out` is returned, so neither can still hold on to the string.
    io::StringOutputStream sink(&out);
    uint8_t* ptr;
    io::EpsCopyOutputStream stream(&sink, deterministic, &ptr);
    stream.Trim(write(ptr, &stream));
  }
  return out;
}

std::string ReflectiveBytes(const Message& m, bool deterministic = true) {
  WireFormat::ByteSize(m);  // caches the sub-messages' sizes
  return WriteWith([&](uint8_t* p, io::EpsCopyOutputStream* s) {
    return WireFormat::_InternalSerialize(m, p, s);
  }, deterministic);
}

// The virtual calls reach the generated class's own code, which makes this the reference side of
// the comparisons. ByteSizeLong is called for its effect, as its result is dropped: the sizes of
// sub-messages must be cached before their length prefixes can be written.
std::string GeneratedBytes(const Message& m) {
  m.ByteSizeLong();
  return WriteWith([&](uint8_t* p, io::EpsCopyOutputStream* s) { return m._InternalSerialize(p, s); },
                   true);
}

// Reads `bytes` into `m` through reflection, flat or in 1-byte chunks; true when the whole input
// parsed and ended cleanly.
bool ReflectiveParse(std::string_view bytes, Message* m, bool one_byte_chunks,
                     bool check_required = false, bool* missing_required = nullptr) {
  // Built even for a flat parse, so that it outlives the context that may read from it.
  vtest::ChunkedInputStream input(bytes, {1});
  const char* ptr;
  // Both constructors set ptr to the first byte to read, which is why it can be declared without a
  // value and why the context must exist before the parse starts.
  internal::ParseContext ctx =
      one_byte_chunks
          ? internal::ParseContext(100, false, &ptr, static_cast<io::ZeroCopyInputStream*>(&input))
          : internal::ParseContext(100, false, &ptr, bytes);
  ctx.set_check_required(check_required);
  ptr = WireFormat::_InternalParse(m, ptr, &ctx);
  // Copied out before the null check, so the caller gets the flag for a failed parse as well.
  if (missing_required != nullptr) *missing_required = ctx.missing_required();
  if (ptr == nullptr) return false;
  // A non-null pointer alone does not prove success, because a parse can stop early. A stream must
  // have reached its end and flat input its limit; the stray zero tag in the malformed cases shows
  // why both parts are needed.
  return one_byte_chunks ? ctx.EndedAtEndOfStream() : ctx.EndedAtLimit();
}

// ---- Random messages, filled through reflection. ----

class Filler {
 public:
  // The seed alone decides the message, so a captured seed is enough to build a failing message
  // again.
  explicit Filler(uint64_t seed) : r_(seed) {}

  // `depth` is the number of message levels still allowed below `m`. A call with 3 fills
  // sub-messages with 2, then 1, then 0, and at 0 the message fields are skipped, which ends the
  // recursion for types that contain themselves.
  void Fill(Message* m, int depth) {
    const Descriptor* d = m->GetDescriptor();
    const Reflection* refl = m->GetReflection();
    std::vector<const FieldDescriptor*> fields;
    for (int i = 0; i < d->field_count(); ++i) fields.push_back(d->field(i));
    for (int i = 0; i < d->extension_range_count(); ++i) {
      // The range end is exclusive, and the cap at 200 keeps the scan short for a range that
      // reaches very high numbers. An extension numbered 200 or more would not be filled.
      for (int n = d->extension_range(i)->start; n < d->extension_range(i)->end && n < 200; ++n) {
        if (const FieldDescriptor* e = refl->FindKnownExtensionByNumber(n)) fields.push_back(e);
      }
    }
    for (const FieldDescriptor* f : fields) {
      // Some fields are left unset, so that absent fields are covered along with present ones.
      if (r_.Pick(3) == 0) continue;
      // This also catches maps, since their entries are messages. FillMap therefore runs only with
      // a depth of at least 1, and it must stay ahead of the map branch for that to hold.
      if (f->cpp_type() == FieldDescriptor::CPPTYPE_MESSAGE && depth == 0) continue;
      if (f->is_map()) {
        FillMap(m, refl, f, depth);
        continue;
      }
      if (!f->is_repeated()) {
        SetOne(m, refl, f, depth, false);
        continue;
      }
      // Adds zero to three elements; with zero the field is chosen but stays empty.
      for (int n = static_cast<int>(r_.Pick(4)); n > 0; --n) SetOne(m, refl, f, depth, true);
    }
    if (r_.Coin()) AddUnknown(refl->MutableUnknownFields(m));
  }

 private:
  int64_t Signed() {
    const int64_t v = static_cast<int64_t>(r_.Bits());
    return r_.Coin() ? -v : v;
  }
  // Text goes to string fields, which are checked as UTF-8 on reading, and arbitrary bytes go to
  // bytes fields. The rare larger maximum allows lengths above 127, where the length prefix takes
  // two bytes instead of one.
  std::string Str(bool text) {
    const size_t max = r_.Pick(8) == 0 ? 300 : 12;
    return text ? r_.Text(max) : r_.Bytes(max);
  }
  // Adds one field for each wire type that can carry a value: varint, fixed32, fixed64,
  // length-delimited and group. Number 150 comes after 501, so the set is deliberately not in
  // number order, and a writer that sorted it would show up in the byte comparison.
  void AddUnknown(UnknownFieldSet* u) {
    // Numbers unknown to every type here, and one in Kinds' extension range that names no
    // extension.
    u->AddVarint(500, r_.Bits());
    u->AddFixed32(501, static_cast<uint32_t>(r_.Next()));
    u->AddFixed64(150, r_.Next());
    *u->AddLengthDelimited(502) = r_.Bytes(20);
    u->AddGroup(503)->AddVarint(1, r_.Bits());
  }

  // A map filled through its entries (the repeated view) or through its map view; keys come
  // from a small range so that some repeat.
  void FillMap(Message* m, const Reflection* refl, const FieldDescriptor* f, int depth) {
    const FieldDescriptor* key_field = f->message_type()->map_key();
    const FieldDescriptor* value_field = f->message_type()->map_value();
    const int entries = static_cast<int>(r_.Pick(5));
    if (r_.Coin()) {
      for (int i = 0; i < entries; ++i) {
        // Each entry is appended without a lookup, so a key drawn twice leaves two entries with
        // that key. In the map view below, the second draw finds the first one's value and changes
        // that instead.
        Message* entry = refl->AddMessage(m, f);
        SetKey(entry, key_field);
        SetOne(entry, entry->GetReflection(), value_field, depth, false);
      }
      return;
    }
    internal::MapFieldBase* map = refl->MutableMapData(m, f);
    for (int i = 0; i < entries; ++i) {
      MapKey key;
      const uint64_t small = r_.Pick(8);
      switch (key_field->cpp_type()) {
        case FieldDescriptor::CPPTYPE_INT32:
          // Keys run from -4 to 3, which mixes one-byte varints with negative keys of ten bytes.
          key.SetInt32Value(static_cast<int32_t>(small) - 4);
          break;
        case FieldDescriptor::CPPTYPE_INT64:
          key.SetInt64Value(static_cast<int64_t>(small) - 4);
          break;
        case FieldDescriptor::CPPTYPE_UINT32:
          // The product wraps at 32 bits: 5 gives 0xF0000000 and 6 gives 0x20000000. Keys made
          // from 3, 4 and 5 have the top bit set, so sorting them as signed numbers would put them
          // in the wrong place.
          key.SetUInt32Value(static_cast<uint32_t>(small) * 0x30000000u);
          break;
        case FieldDescriptor::CPPTYPE_BOOL:
          key.SetBoolValue(small % 2 == 0);
          break;
        default:
          // Gives zero to seven letters, the empty key included. Any key type without a case above
          // lands here too, so a map keyed by another integer type needs its own case in this
          // switch and in SetKey.
          key.SetStringValue(std::string(small, 'k'));
          break;
      }
      MapValueRef value;
      // Points `value` at the slot for this key, new or already there, so the setters below write
      // straight into the map.
      map->InsertOrLookupMapValue(key, &value);
      switch (value_field->cpp_type()) {
        case FieldDescriptor::CPPTYPE_INT32:
          value.SetInt32Value(static_cast<int32_t>(Signed()));
          break;
        case FieldDescriptor::CPPTYPE_ENUM:
          // Uses the first declared value, so this route adds no undefined enum values. The entry
          // route goes through SetOne, which can pick 77.
          value.SetEnumValue(value_field->enum_type()->value(0)->number());
          break;
        case FieldDescriptor::CPPTYPE_STRING:
          value.SetStringValue(Str(value_field->type() == FieldDescriptor::TYPE_STRING));
          break;
        case FieldDescriptor::CPPTYPE_MESSAGE:
          if (depth > 0) Fill(value.MutableMessageValue(), depth - 1);
          break;
        default:
          // A schema change that adds another value type fails here loudly rather than leaving
          // default values untested.
          FAIL_TEST("a map value type the filler does not know");
      }
    }
  }

  // Uses the same key ranges as the switch in FillMap, through the entry's reflection instead of a
  // MapKey. Keep the two in step so that both routes cover the same keys.
  void SetKey(Message* entry, const FieldDescriptor* key_field) {
    const Reflection* refl = entry->GetReflection();
    const uint64_t small = r_.Pick(8);
    switch (key_field->cpp_type()) {
      case FieldDescriptor::CPPTYPE_INT32:
        refl->SetInt32(entry, key_field, static_cast<int32_t>(small) - 4);
        break;
      case FieldDescriptor::CPPTYPE_INT64:
        refl->SetInt64(entry, key_field, static_cast<int64_t>(small) - 4);
        break;
      case FieldDescriptor::CPPTYPE_UINT32:
        refl->SetUInt32(entry, key_field, static_cast<uint32_t>(small) * 0x30000000u);
        break;
      case FieldDescriptor::CPPTYPE_BOOL:
        refl->SetBool(entry, key_field, small % 2 == 0);
        break;
      default:
        refl->SetString(entry, key_field, std::string(small, 'k'));
        break;
    }
  }

  // Appends to a repeated field when `add` is set, otherwise sets a singular one; `refl` must
  // belong to `m`. A message field needs a depth of at least 1: with 0 the nested Fill would get
  // -1, which its test for 0 does not stop, and the recursion would lose its bound.
  void SetOne(Message* m, const Reflection* refl, const FieldDescriptor* f, int depth, bool add) {
    switch (f->cpp_type()) {
      case FieldDescriptor::CPPTYPE_INT32: {
        const int32_t v = static_cast<int32_t>(Signed());
        add ? refl->AddInt32(m, f, v) : refl->SetInt32(m, f, v);
        break;
      }
      case FieldDescriptor::CPPTYPE_INT64:
        // Only the chosen arm of the conditional runs, so one number is drawn whichever call is
        // made. The arms in the other cases work the same way.
        add ? refl->AddInt64(m, f, Signed()) : refl->SetInt64(m, f, Signed());
        break;
      case FieldDescriptor::CPPTYPE_UINT32: {
        const uint32_t v = static_cast<uint32_t>(r_.Bits());
        add ? refl->AddUInt32(m, f, v) : refl->SetUInt32(m, f, v);
        break;
      }
      case FieldDescriptor::CPPTYPE_UINT64:
        add ? refl->AddUInt64(m, f, r_.Bits()) : refl->SetUInt64(m, f, r_.Bits());
        break;
      case FieldDescriptor::CPPTYPE_FLOAT: {
        // Dividing gives values with fractions as well as whole ones. The result stays finite, so
        // no NaN or infinity reaches the comparisons.
        const float v = static_cast<float>(Signed()) / 7.0f;
        add ? refl->AddFloat(m, f, v) : refl->SetFloat(m, f, v);
        break;
      }
      case FieldDescriptor::CPPTYPE_DOUBLE: {
        const double v = static_cast<double>(Signed()) / 3.0;
        add ? refl->AddDouble(m, f, v) : refl->SetDouble(m, f, v);
        break;
      }
      case FieldDescriptor::CPPTYPE_BOOL:
        add ? refl->AddBool(m, f, r_.Coin()) : refl->SetBool(m, f, r_.Coin());
        break;
      case FieldDescriptor::CPPTYPE_ENUM: {
        const EnumDescriptor* e = f->enum_type();
        // Mostly declared values; now and then one the enum does not declare.
        const int v = r_.Pick(6) == 0 ? 77
                                      : e->value(static_cast<int>(r_.Pick(
                                                     static_cast<uint64_t>(e->value_count()))))
                                            ->number();
        add ? refl->AddEnumValue(m, f, v) : refl->SetEnumValue(m, f, v);
        break;
      }
      case FieldDescriptor::CPPTYPE_STRING: {
        std::string v = Str(f->type() == FieldDescriptor::TYPE_STRING);
        add ? refl->AddString(m, f, std::move(v)) : refl->SetString(m, f, std::move(v));
        break;
      }
      case FieldDescriptor::CPPTYPE_MESSAGE:
        Fill(add ? refl->AddMessage(m, f) : refl->MutableMessage(m, f), depth - 1);
        break;
    }
  }

  // Every choice above draws from this one generator, so adding, dropping or reordering a draw
  // changes the rest of the message for every seed.
  vtest::Random r_;
};

// `m` without its map fields. The generated writer puts maps out in the map's own order on any
// stream, so byte-for-byte comparisons leave maps out; maps are compared by content instead.
wkinds::Kinds WithoutMaps(const wkinds::Kinds& m) {
  wkinds::Kinds copy;
  copy.CopyFrom(m);
  const Descriptor* d = copy.GetDescriptor();
  for (int i = 0; i < d->field_count(); ++i) {
    // Only the top message's own maps are cleared. Sub-messages are copied as they are, so a map
    // inside one of them would still take part in the byte comparisons.
    if (d->field(i)->is_map()) copy.GetReflection()->ClearField(&copy, d->field(i));
  }
  return copy;
}

// A form of the contents that does not depend on map order: read by the generated parser (which
// keeps the last of equal keys), written deterministically through reflection (keys sorted).
std::string Canonical(std::string_view bytes) {
  wkinds::Kinds read;
  REQUIRE(read.ParseFromString(bytes));
  return Hex(ReflectiveBytes(read));
}

TEST_CASE("Reflection writes, sizes and reads random messages as the generated code does") {
  constexpr int kMessages = 300;
  for (int seed = 1; seed <= kMessages; ++seed) {
    CAPTURE(seed);
    wkinds::Kinds m;
    // Depth 3 allows three levels of sub-messages below the top one.
    Filler(static_cast<uint64_t>(seed)).Fill(&m, 3);

    // Byte for byte without maps; by content with them.
    const wkinds::Kinds plain = WithoutMaps(m);
    REQUIRE_EQ(Hex(ReflectiveBytes(plain)), Hex(GeneratedBytes(plain)));
    const std::string generated = GeneratedBytes(m);
    const std::string reflective = ReflectiveBytes(m);
    EXPECT_EQ(Canonical(reflective), Canonical(generated));
    // The computed size must match what the writer really put out, as enclosing length prefixes
    // are taken from such sizes. The next check repeats this without determinism, where map order
    // may change but the length may not.
    EXPECT_EQ(WireFormat::ByteSize(m), reflective.size());
    EXPECT_EQ(WireFormat::ByteSize(m), ReflectiveBytes(m, false).size());

    // The generated parse keeps lazy fields as bytes: writing that message through reflection
    // takes the lazy fields' own writer.
    wkinds::Kinds by_generated;
    REQUIRE(by_generated.ParseFromString(generated));
    const wkinds::Kinds by_generated_plain = WithoutMaps(by_generated);
    EXPECT_EQ(Hex(ReflectiveBytes(by_generated_plain)), Hex(GeneratedBytes(by_generated_plain)));
    // The parse has already reduced equal keys to one, so both writers have the same entries to
    // write. Only their order can differ, and the total size does not depend on it.
    EXPECT_EQ(WireFormat::ByteSize(by_generated), GeneratedBytes(by_generated).size());

    // One-byte chunks put a buffer boundary inside every tag, length and value longer than a byte,
    // so the same input also tests reading across boundaries.
    for (const bool chunks : {false, true}) {
      CAPTURE(chunks);
      wkinds::Kinds by_reflection;
      REQUIRE(ReflectiveParse(generated, &by_reflection, chunks));
      // The expected bytes come from the generated parse and not from `plain`: reading moves
      // undefined closed-enum values to the unknown fields, so a message that has been read can
      // differ in layout from the one that was filled.
      EXPECT_EQ(Hex(GeneratedBytes(WithoutMaps(by_reflection))),
                Hex(GeneratedBytes(by_generated_plain)));
      EXPECT_EQ(Canonical(GeneratedBytes(by_reflection)), Canonical(generated));
    }
  }
}

TEST_CASE("Message parses through the reflection's own table as the generated code does") {
  // The reflection-built table has no field entries: every field goes to the reflection fallback.
  for (int seed = 1; seed <= 50; ++seed) {
    CAPTURE(seed);
    wkinds::Kinds m;
    // The offset gives seeds 1001 to 1050, which do not overlap the 1 to 300 of the test above.
    Filler(static_cast<uint64_t>(seed) + 1000).Fill(&m, 2);
    const std::string bytes = GeneratedBytes(m);
    wkinds::Kinds through_table;
    const char* ptr;
    internal::ParseContext ctx(100, false, &ptr, std::string_view(bytes));
    // The qualified name turns off virtual dispatch, so Message's own parse runs on a Kinds
    // object. A plain call would run the generated override and test nothing new.
    ptr = through_table.Message::_InternalParse(ptr, &ctx);
    REQUIRE(ptr != nullptr);
    EXPECT(ctx.EndedAtLimit());
    EXPECT_EQ(Canonical(GeneratedBytes(through_table)), Canonical(bytes));
  }
}

// ---- Reading edges. ----

const FieldDescriptor* KindsField(const char* name) {
  return wkinds::Kinds::default_instance().GetDescriptor()->FindFieldByName(name);
}

TEST_CASE("A packed closed enum keeps defined values and diverts the others as varints") {
  // p_color (54, packed): 1, 99, 2, then -5 (undefined, ten bytes).
  std::string bytes = Bytes({0xB2, 0x03, 13, 0x01, 0x63, 0x02});
  bytes += Bytes({0xFB, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01});
  for (const bool chunks : {false, true}) {
    CAPTURE(chunks);
    wkinds::Kinds m;
    REQUIRE(ReflectiveParse(bytes, &m, chunks));
    REQUIRE_EQ(m.p_color_size(), 2);
    EXPECT_EQ(m.p_color(0), wkinds::RED);
    EXPECT_EQ(m.p_color(1), wkinds::GREEN);
    const UnknownFieldSet& u = m.unknown_fields();
    REQUIRE_EQ(u.field_count(), 2);
    EXPECT_EQ(u.field(0).number(), 54);
    EXPECT_EQ(u.field(0).varint(), 99u);
    // A negative enum number is sign-extended to 64 bits before it is stored, which is also why it
    // takes ten bytes on the wire.
    EXPECT_EQ(u.field(1).varint(), static_cast<uint64_t>(int64_t{-5}));
    // Written back: the defined values packed, then the two unknown varints (the negative one in
    // ten bytes).
    EXPECT_EQ(Hex(ReflectiveBytes(m)),
              Hex(Bytes({0xB2, 0x03, 0x02, 0x01, 0x02, 0xB0, 0x03, 0x63, 0xB0, 0x03, 0xFB, 0xFF,
                         0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01})));
  }
}

TEST_CASE("A value whose wire type does not fit its field is kept unknown and written back") {
  // i32 (1) as two length-delimited bytes; then a good i32.
  const std::string bytes = Bytes({0x0A, 0x02, 'a', 'b', 0x08, 0x07});
  wkinds::Kinds m;
  REQUIRE(ReflectiveParse(bytes, &m, false));
  EXPECT_EQ(m.i32(), 7);
  REQUIRE_EQ(m.unknown_fields().field_count(), 1);
  EXPECT_EQ(m.unknown_fields().field(0).length_delimited(), "ab");
  // The known field is written first and the unknown one after it, so the order is the reverse of
  // the input.
  EXPECT_EQ(Hex(ReflectiveBytes(m)), Hex(Bytes({0x08, 0x07, 0x0A, 0x02, 'a', 'b'})));
}

TEST_CASE("A repeated scalar accepts packed and unpacked runs mixed, in arrival order") {
  // r_i32 (21, declared unpacked): 5, packed [6, 7], 8; p_i32 (41, declared packed): 1 unpacked,
  // packed [2].
  const std::string bytes = Bytes({0xA8, 0x01, 0x05, 0xAA, 0x01, 0x02, 0x06, 0x07, 0xA8, 0x01,
                                   0x08, 0xC8, 0x02, 0x01, 0xCA, 0x02, 0x01, 0x02});
  for (const bool chunks : {false, true}) {
    wkinds::Kinds m;
    REQUIRE(ReflectiveParse(bytes, &m, chunks));
    REQUIRE_EQ(m.r_i32_size(), 4);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(m.r_i32(i), 5 + i);
    REQUIRE_EQ(m.p_i32_size(), 2);
    EXPECT_EQ(m.p_i32(0), 1);
    EXPECT_EQ(m.p_i32(1), 2);
    // Neither form may be treated as a wire type mismatch and moved to the unknown fields.
    EXPECT(m.unknown_fields().empty());
  }
}

TEST_CASE("Invalid UTF-8 fails a validated string and passes bytes") {
  // C3 announces a two-byte character, but 28 is not a continuation byte. The valid case below
  // uses C3 A9, which is complete.
  const std::string bad = Bytes({0xC3, 0x28});
  struct Case {
    const char* name;
    std::string bytes;
    bool ok;
  };
  const Case cases[] = {
      {"text", Bytes({0x0A, 0x02}) + bad, false},
      {"repeated text", Bytes({0x1A, 0x02}) + bad, false},
      {"raw", Bytes({0x12, 0x02}) + bad, true},
      {"valid text", Bytes({0x0A, 0x02, 0xC3, 0xA9}), true},
  };
  for (const Case& c : cases) {
    CAPTURE(c.name);
    wkinds::Texts m;
    EXPECT_EQ(ReflectiveParse(c.bytes, &m, false), c.ok);
  }
  wkinds::Texts m;
  // Parsing again shows that the bytes field holds the input unchanged, not merely that the parse
  // succeeds.
  REQUIRE(ReflectiveParse(Bytes({0x12, 0x02}) + bad, &m, false));
  EXPECT_EQ(m.raw(), bad);
}

TEST_CASE("Malformed input fails the parse") {
  struct Case {
    const char* name;
    std::string bytes;
  };
  // Some cases fail only at an inner limit. In the packed one, the single byte 80 promises another
  // byte that its run does not have. In the sub-message one, the length is 2 but the content 08 96
  // 01 takes 3; the last byte is there in the input, so only the sub-message's own limit can
  // reject it. The varint case has ten bytes with the continuation bit set and then an eleventh.
  const Case cases[] = {
      // grp (18) closed by the end tag of field 19.
      {"wrong end-group", Bytes({0x93, 0x01, 0x98, 0x01, 0x01, 0x9C, 0x01})},
      {"field number 0", Bytes({0x02, 0x01, 0x00})},
      {"zero tag in the data", Bytes({0x08, 0x01, 0x00, 0x08, 0x02})},
      {"eleven-byte varint", Bytes({0x08, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                                    0xFF, 0x01})},
      {"length past the end", Bytes({0x72, 0x05, 'a', 'b'})},
      {"packed run cut inside a varint", Bytes({0xCA, 0x02, 0x01, 0x80})},
      {"sub-message past its length", Bytes({0x8A, 0x01, 0x02, 0x08, 0x96, 0x01})},
  };
  for (const Case& c : cases) {
    for (const bool chunks : {false, true}) {
      CAPTURE(c.name);
      CAPTURE(chunks);
      wkinds::Kinds m;
      EXPECT_FALSE(ReflectiveParse(c.bytes, &m, chunks));
    }
  }
}

TEST_CASE("The reflection parse marks missing required fields only when asked") {
  // Root without its required id; its sub-message's own required name missing as well.
  const std::string bytes = Bytes({0x0A, 0x02, 0x12, 0x00});
  for (const bool check : {false, true}) {
    CAPTURE(check);
    wkinds::Root m;
    bool missing = false;
    // The parse itself succeeds either way. Missing required fields are reported through the flag
    // and do not turn into a parse failure.
    REQUIRE(ReflectiveParse(bytes, &m, false, check, &missing));
    EXPECT_EQ(missing, check);
  }
  wkinds::Root complete;
  // Starts as true so that the final check proves the parse really reported false.
  bool missing = true;
  REQUIRE(ReflectiveParse(Bytes({0x10, 0x01}), &complete, false, true, &missing));
  EXPECT_FALSE(missing);
}

// ---- Message sets. ----

// An item of `type_id` holding ItemA { a: value }, type id first or message first.
std::string Item(int type_id_low, int type_id_high, int value, bool type_first) {
  const std::string type = Bytes({0x10, type_id_low, type_id_high});
  const std::string message = Bytes({0x1A, 0x02, 0x08, value});
  return Bytes({0x0B}) + (type_first ? type + message : message + type) + Bytes({0x0C});
}

TEST_CASE("Message-set items read alike in either order; the first type id and message win") {
  // 1001 is item_a (E9 07), 1002 item_b (EA 07).
  const std::string type_id_a = Bytes({0x10, 0xE9, 0x07});
  const std::string type_id_b = Bytes({0x10, 0xEA, 0x07});
  const std::string message5 = Bytes({0x1A, 0x02, 0x08, 0x05});
  const std::string message6 = Bytes({0x1A, 0x02, 0x08, 0x06});
  struct Case {
    const char* name;
    std::string item;
  };
  // When the message comes first, its bytes must be held until a type id says which extension they
  // belong to. Later type ids and messages in the same item are ignored, and so is the field 4
  // varint in the last case.
  const Case cases[] = {
      {"type id first", type_id_a + message5},
      {"message first", message5 + type_id_a},
      {"two type ids, type first", type_id_a + type_id_b + message5},
      {"two type ids, message first", message5 + type_id_a + type_id_b},
      {"two messages, type first", type_id_a + message5 + message6},
      {"two messages, message first", message5 + message6 + type_id_a},
      {"an unknown field inside", Bytes({0x20, 0x01}) + type_id_a + message5},
  };
  for (const Case& c : cases) {
    for (const bool chunks : {false, true}) {
      CAPTURE(c.name);
      CAPTURE(chunks);
      wkinds::ItemSet set;
      REQUIRE(ReflectiveParse(Bytes({0x0B}) + c.item + Bytes({0x0C}), &set, chunks));
      EXPECT(set.HasExtension(wkinds::item_a));
      // A type id or message that loses must leave no trace, neither as a second extension nor
      // among the unknown fields.
      EXPECT_FALSE(set.HasExtension(wkinds::item_b));
      EXPECT_EQ(set.GetExtension(wkinds::item_a).a(), 5);
      EXPECT(set.unknown_fields().empty());
    }
  }
}

TEST_CASE("A message-set item of an unknown type id is kept and written back as an item") {
  // 2002 (D2 0F) names no extension.
  for (const bool type_first : {true, false}) {
    CAPTURE(type_first);
    const std::string bytes = Item(0xD2, 0x0F, 7, type_first);
    wkinds::ItemSet set;
    REQUIRE(ReflectiveParse(bytes, &set, false));
    REQUIRE_EQ(set.unknown_fields().field_count(), 1);
    // The item is stored as a length-delimited unknown field whose number is the type id and whose
    // bytes are the message, without the group around it. The order it arrived in is not kept, so
    // it goes out with the type id first in both passes.
    EXPECT_EQ(set.unknown_fields().field(0).number(), 2002);
    EXPECT_EQ(Hex(set.unknown_fields().field(0).length_delimited()), Hex(Bytes({0x08, 0x07})));
    EXPECT_EQ(Hex(ReflectiveBytes(set)), Hex(Item(0xD2, 0x0F, 7, true)));
  }
}

TEST_CASE("A message set writes its extensions as items in number order, then unknown items") {
  wkinds::ItemSet set;
  // Set in the reverse of number order, so the expected output cannot come from insertion order.
  set.MutableExtension(wkinds::item_b)->set_b(2);
  set.MutableExtension(wkinds::item_a)->set_a(1);
  set.mutable_unknown_fields()->AddVarint(9, 1);  // not an item: dropped
  *set.mutable_unknown_fields()->AddLengthDelimited(2002) = Bytes({0x08, 0x03});
  const std::string expected = Item(0xE9, 0x07, 1, true) +
                               Bytes({0x0B, 0x10, 0xEA, 0x07, 0x1A, 0x02, 0x08, 0x02, 0x0C}) +
                               Item(0xD2, 0x0F, 3, true);
  EXPECT_EQ(Hex(ReflectiveBytes(set)), Hex(expected));
  // The dropped varint must be left out of the size as well as the output, or the two would
  // disagree.
  EXPECT_EQ(WireFormat::ByteSize(set), expected.size());
  EXPECT_EQ(Hex(GeneratedBytes(set)), Hex(expected));

  // The generated class reads its items through its table's reflection fallback.
  wkinds::ItemSet parsed;
  REQUIRE(parsed.ParseFromString(expected));
  EXPECT_EQ(parsed.GetExtension(wkinds::item_a).a(), 1);
  EXPECT_EQ(parsed.GetExtension(wkinds::item_b).b(), 2);
  EXPECT_EQ(Hex(GeneratedBytes(parsed)), Hex(expected));
}

TEST_CASE("A message-set item closed by another end-group tag fails the parse") {
  // The last byte, 14, is the end-group tag of field 2, while the item was opened as group 1. The
  // rest of the item is well formed, so the mismatch alone has to fail it.
  const std::string bytes = Bytes({0x0B, 0x10, 0xE9, 0x07, 0x1A, 0x02, 0x08, 0x05, 0x14});
  wkinds::ItemSet set;
  EXPECT_FALSE(ReflectiveParse(bytes, &set, false));
  // Here the input simply stops after the type id, with no end-group tag at all.
  wkinds::ItemSet unended;
  EXPECT_FALSE(ReflectiveParse(Bytes({0x0B, 0x10, 0xE9, 0x07}), &unended, false));
}

// ---- Maps. ----

MapKey Int32Key(int32_t v) {
  MapKey k;
  k.SetInt32Value(v);
  return k;
}
MapKey UInt32Key(uint32_t v) {
  MapKey k;
  k.SetUInt32Value(v);
  return k;
}
MapKey StringKey(std::string v) {
  MapKey k;
  k.SetStringValue(std::move(v));
  return k;
}
MapKey BoolKey(bool v) {
  MapKey k;
  k.SetBoolValue(v);
  return k;
}

// Inserts `key` into map field `name` of `m` through its map view; the value is returned.
MapValueRef InsertKey(wkinds::Kinds* m, const char* name, const MapKey& key) {
  MapValueRef value;
  m->GetReflection()->MutableMapData(m, KindsField(name))->InsertOrLookupMapValue(key, &value);
  return value;
}

// The payload of each entry in `bytes` (a Kinds written with one map only), in order.
std::vector<std::string> EntryPayloads(std::string_view bytes) {
  UnknownFieldSet set;
  REQUIRE(set.ParseFromArray(bytes.data(), static_cast<int>(bytes.size())));
  std::vector<std::string> out;
  for (int i = 0; i < set.field_count(); ++i) out.push_back(Hex(set.field(i).length_delimited()));
  return out;
}

TEST_CASE("Deterministic output sorts map keys, in the map view and in the entries alike") {
  struct Case {
    const char* name;
    std::vector<MapKey> inserted;  // in this order
    std::vector<std::string> keys_out;  // the entries' key bytes, in output order
  };
  // Order follows the key's value and not its encoding: -1 comes before 0 although its varint is
  // longer, while 4294967295 sorts last as unsigned. Strings compare as unsigned bytes, so FF
  // follows "b", and "a" comes before its extension "ab". False comes before true.
  const Case cases[] = {
      {"m_i32", {Int32Key(1), Int32Key(-1), Int32Key(0)},
       {"08 FF FF FF FF FF FF FF FF FF 01", "08 00", "08 01"}},
      {"m_u32", {UInt32Key(4294967295u), UInt32Key(1)}, {"08 01", "08 FF FF FF FF 0F"}},
      {"m_leaf", {StringKey("b"), StringKey("\xFF"), StringKey("ab"), StringKey("a")},
       {"0A 01 61", "0A 02 61 62", "0A 01 62", "0A 01 FF"}},
      {"m_color", {BoolKey(true), BoolKey(false)}, {"08 00", "08 01"}},
  };
  for (const Case& c : cases) {
    CAPTURE(c.name);
    const FieldDescriptor* field = KindsField(c.name);
    const FieldDescriptor* key_field = field->message_type()->map_key();
    for (const bool entries : {false, true}) {
      CAPTURE(entries);
      wkinds::Kinds m;
      const Reflection* refl = m.GetReflection();
      for (const MapKey& key : c.inserted) {
        if (!entries) {
          InsertKey(&m, c.name, key);
          continue;
        }
        Message* entry = refl->AddMessage(&m, field);
        const Reflection* er = entry->GetReflection();
        switch (key.type()) {
          case FieldDescriptor::CPPTYPE_INT32:
            er->SetInt32(entry, key_field, key.GetInt32Value());
            break;
          case FieldDescriptor::CPPTYPE_UINT32:
            er->SetUInt32(entry, key_field, key.GetUInt32Value());
            break;
          case FieldDescriptor::CPPTYPE_BOOL:
            er->SetBool(entry, key_field, key.GetBoolValue());
            break;
          default:
            er->SetString(entry, key_field, key.GetStringValue());
            break;
        }
      }
      // Checks that each pass tests the route it claims: adding entries leaves the map form out of
      // date, while inserting through the map view keeps it valid. The writer has to sort in both
      // states.
      REQUIRE_EQ(refl->GetMapData(m, field)->IsMapValid(), !entries);
      const std::string out = ReflectiveBytes(m);
      EXPECT_EQ(WireFormat::ByteSize(m), out.size());
      const std::vector<std::string> payloads = EntryPayloads(out);
      REQUIRE_EQ(payloads.size(), c.keys_out.size());
      for (size_t k = 0; k < payloads.size(); ++k) {
        // Only the start of each payload is compared, since the key comes first in an entry and
        // the default value after it is not of interest here.
        EXPECT_EQ(payloads[k].substr(0, c.keys_out[k].size()), c.keys_out[k]);
      }
    }
  }
}

TEST_CASE("Entries of equal keys keep their storage order in deterministic output") {
  wkinds::Kinds m;
  const Reflection* refl = m.GetReflection();
  const FieldDescriptor* field = KindsField("m_u32");
  // Key 0 is added last, so sorting must move it to the front without swapping "x" and "y". That
  // order carries meaning: a reader keeps the last of equal keys, so a swap would change the value
  // read.
  const struct {
    uint32_t key;
    const char* value;
  } entries[] = {{1, "x"}, {1, "y"}, {0, "z"}};
  for (const auto& e : entries) {
    Message* entry = refl->AddMessage(&m, field);
    entry->GetReflection()->SetUInt32(entry, field->message_type()->map_key(), e.key);
    entry->GetReflection()->SetString(entry, field->message_type()->map_value(), e.value);
  }
  const std::vector<std::string> payloads = EntryPayloads(ReflectiveBytes(m));
  const std::vector<std::string> expected = {"08 00 12 01 7A", "08 01 12 01 78", "08 01 12 01 79"};
  EXPECT_EQ(payloads, expected);
}

TEST_CASE("Map entries carry both key and value, defaults and negatives included") {
  wkinds::Kinds m;
  InsertKey(&m, "m_leaf", StringKey(""));  // an empty key and an empty message
  InsertKey(&m, "m_i32", Int32Key(1)).SetInt32Value(-1);
  InsertKey(&m, "m_color", BoolKey(false)).SetEnumValue(wkinds::SHADE_NEG);
  // The tags are fields 80, 81 and 83. Each length of 0D is 2 bytes for the key, 1 for the value's
  // tag and 10 for a negative value. The empty key and empty message still write 0A 00 12 00.
  const std::string expected =
      Bytes({0x82, 0x05, 0x0D, 0x08, 0x01, 0x10, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
             0xFF, 0x01}) +
      Bytes({0x8A, 0x05, 0x04, 0x0A, 0x00, 0x12, 0x00}) +
      Bytes({0x9A, 0x05, 0x0D, 0x08, 0x00, 0x10, 0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
             0xFF, 0x01});
  // Each map holds a single entry, so there is no order to vary and one expected string serves
  // both modes and the generated writer. A second entry in any map would break that.
  for (const bool deterministic : {true, false}) {
    EXPECT_EQ(Hex(ReflectiveBytes(m, deterministic)), Hex(expected));
  }
  EXPECT_EQ(WireFormat::ByteSize(m), expected.size());
  EXPECT_EQ(Hex(GeneratedBytes(m)), Hex(expected));
}

TEST_CASE("A map entry with an undefined closed-enum value goes whole to the unknown fields") {
  // m_color (83): {true: 99} undefined, then {false: 2} defined.
  const std::string undefined = Bytes({0x9A, 0x05, 0x04, 0x08, 0x01, 0x10, 0x63});
  const std::string defined = Bytes({0x9A, 0x05, 0x04, 0x08, 0x00, 0x10, 0x02});
  for (const bool chunks : {false, true}) {
    CAPTURE(chunks);
    wkinds::Kinds m;
    REQUIRE(ReflectiveParse(undefined + defined, &m, chunks));
    EXPECT_EQ(m.m_color().size(), 1u);
    const int* light = m.m_color().Find(false);
    REQUIRE(light != nullptr);
    EXPECT_EQ(*light, wkinds::SHADE_LIGHT);
    EXPECT(m.m_color().Find(true) == nullptr);
    REQUIRE_EQ(m.unknown_fields().field_count(), 1);
    EXPECT_EQ(m.unknown_fields().field(0).number(), 83);
    EXPECT_EQ(Hex(m.unknown_fields().field(0).length_delimited()),
              Hex(Bytes({0x08, 0x01, 0x10, 0x63})));
    // The defined entry is written with its field and the undefined one after it with the unknown
    // fields, so the two swap places compared with the input.
    EXPECT_EQ(Hex(ReflectiveBytes(m)), Hex(defined + undefined));
  }
}

TEST_CASE("Reflection merge joins maps and checks the messages in them") {
  wkinds::Kinds from, to;
  InsertKey(&from, "m_i32", Int32Key(1)).SetInt32Value(10);
  InsertKey(&from, "m_i32", Int32Key(2)).SetInt32Value(20);
  InsertKey(&to, "m_i32", Int32Key(2)).SetInt32Value(5);
  InsertKey(&to, "m_i32", Int32Key(3)).SetInt32Value(30);
  // Key 2 is in both maps, and the value from `from` replaces the one in `to`: 20 and not 5. Keys
  // found on one side only are kept.
  internal::ReflectionOps::Merge(from, &to);
  EXPECT_EQ(to.m_i32().size(), 3u);
  EXPECT_EQ(*to.m_i32().Find(1), 10);
  EXPECT_EQ(*to.m_i32().Find(2), 20);
  EXPECT_EQ(*to.m_i32().Find(3), 30);

  // A map of messages with required fields: through the map view and through the entries.
  const FieldDescriptor* named = wkinds::Root::default_instance().GetDescriptor()
                                     ->FindFieldByName("named_by_id");
  for (const bool entries : {false, true}) {
    CAPTURE(entries);
    wkinds::Root root;
    // With the root's own required id set, the missing name in the map value is the only thing
    // left that can make the check below fail.
    root.set_id(1);
    const Reflection* refl = root.GetReflection();
    Message* value;
    if (entries) {
      Message* entry = refl->AddMessage(&root, named);
      entry->GetReflection()->SetInt32(entry, named->message_type()->map_key(), 4);
      value = entry->GetReflection()->MutableMessage(entry, named->message_type()->map_value());
    } else {
      MapValueRef ref;
      refl->MutableMapData(&root, named)->InsertOrLookupMapValue(Int32Key(4), &ref);
      value = ref.MutableMessageValue();
    }
    EXPECT_FALSE(internal::ReflectionOps::IsInitialized(root));
    value->GetReflection()->SetString(value, value->GetDescriptor()->FindFieldByName("name"), "n");
    EXPECT(internal::ReflectionOps::IsInitialized(root));
  }
}

// ---- Writing edges. ----

TEST_CASE("Fields go out in number order, extensions among them, unknown fields last") {
  wkinds::Kinds m;
  m.set_high(3);
  m.set_u32(2);
  m.SetExtension(wkinds::ext_i32, 5);
  m.set_i32(1);
  m.mutable_unknown_fields()->AddVarint(150, 9);
  // The tags decode to fields 1, 3, 100 (the extension), 300 and 150. Unknown field 150 follows
  // 300, so unknown fields are appended as a block and not merged in by number.
  const std::string expected =
      Bytes({0x08, 0x01, 0x18, 0x02, 0xA0, 0x06, 0x05, 0xE0, 0x12, 0x03, 0xB0, 0x09, 0x09});
  EXPECT_EQ(Hex(ReflectiveBytes(m)), Hex(expected));
  EXPECT_EQ(WireFormat::ByteSize(m), expected.size());
}

TEST_CASE("Packed fields: nothing when empty, tag and length and values otherwise") {
  const Reflection* refl = wkinds::Kinds::default_instance().GetReflection();
  const FieldDescriptor* packed = KindsField("p_i32");
  wkinds::Kinds m;
  // Asks for mutable access without adding a value, so the field has been touched but is still
  // empty. Touching it must not make a tag with a zero length appear.
  refl->MutableRepeatedFieldInternal<int32_t>(&m, packed);
  EXPECT_EQ(WireFormat::FieldByteSize(packed, m), 0u);
  EXPECT_EQ(WriteWith([&](uint8_t* p, io::EpsCopyOutputStream* s) {
              return WireFormat::InternalSerializeField(packed, m, p, s);
            }, false), "");
  m.add_p_i32(3);
  EXPECT_EQ(Hex(ReflectiveBytes(m)), Hex(Bytes({0xCA, 0x02, 0x01, 0x03})));
}

TEST_CASE("A negative int32 takes ten bytes packed and unpacked, and the sizes agree") {
  struct Case {
    const char* field;
    size_t bytes;
  };
  // The value itself is ten bytes in each case. i32 adds a one-byte tag for 11, r_i32 a two-byte
  // tag for 12, and the packed fields a two-byte tag and a length byte for 13.
  const Case cases[] = {{"i32", 11}, {"r_i32", 12}, {"p_i32", 13}, {"p_color", 13}};
  for (const Case& c : cases) {
    CAPTURE(c.field);
    wkinds::Kinds m;
    const FieldDescriptor* f = KindsField(c.field);
    const Reflection* refl = m.GetReflection();
    if (f->cpp_type() == FieldDescriptor::CPPTYPE_ENUM) {
      refl->AddEnumValue(&m, f, wkinds::DEEP);
    } else if (f->is_repeated()) {
      refl->AddInt32(&m, f, -1);
    } else {
      refl->SetInt32(&m, f, -1);
    }
    const std::string out = ReflectiveBytes(m);
    EXPECT_EQ(out.size(), c.bytes);
    EXPECT_EQ(WireFormat::ByteSize(m), c.bytes);
    // Equals the size of the whole message because this is the only field set.
    EXPECT_EQ(WireFormat::FieldByteSize(f, m), c.bytes);
    EXPECT_EQ(Hex(out), Hex(GeneratedBytes(m)));
  }
}

TEST_CASE("A string field with invalid UTF-8 is written all the same") {
  wkinds::Texts m;
  m.set_text(Bytes({0xFF, 0x41}));
  // The check is one-sided: the writer passes the bytes through, while reading invalid UTF-8 into
  // this same field fails the parse, as the test of validated strings shows.
  EXPECT_EQ(Hex(ReflectiveBytes(m)), Hex(Bytes({0x0A, 0x02, 0xFF, 0x41})));
}

}  // namespace
}  // namespace wire_reflection_test
}  // namespace msg
