// The reference decoder: one byte at a time, every bound checked, nothing shared with the
// parsers under test.
#include "msg/testing/reference_decoder.h"

#include <cstring>

namespace vtest {
namespace reference {

namespace {

// The numeric order matters below: anything above kFixed32 is refused as a wire type, and since
// kEndGroup is kStartGroup + 1, a group's end tag is its start tag plus one.
constexpr uint32_t kVarint = 0;
constexpr uint32_t kFixed64 = 1;
constexpr uint32_t kDelimited = 2;
constexpr uint32_t kStartGroup = 3;
constexpr uint32_t kEndGroup = 4;
constexpr uint32_t kFixed32 = 5;
constexpr int kMaxVarintBytes = 10;
constexpr int kMaxTagBytes = 5;
constexpr int kMaxLengthBytes = 5;
constexpr uint64_t kMaxLength = 2147483647 - 16;

// Writes seven bits at a time, lowest first, with the top bit set on all but the last byte: 300
// becomes AC 02, and 0 still takes one byte. This shortest form is what makes kept unknown fields
// comparable.
void PutVarint(uint64_t v, std::string* out) {
  while (v >= 0x80) {
    out->push_back(static_cast<char>((v & 0x7F) | 0x80));
    v >>= 7;
  }
  out->push_back(static_cast<char>(v));
}

void PutTag(uint32_t number, uint32_t wire_type, std::string* out) {
  PutVarint(uint64_t{number} << 3 | wire_type, out);
}

// The bytes of one message body (or group body) being read.
struct Reader {
  const unsigned char* p;
  const unsigned char* end;

  bool AtEnd() const { return p == end; }
  // A base-128 number of at most `max_bytes` bytes; its value modulo 2^64.
  bool Number(int max_bytes, uint64_t* out) {
    uint64_t v = 0;
    for (int i = 0; i < max_bytes; ++i) {
      if (p == end) return false;
      const unsigned byte = *p++;
      // The tenth byte is shifted by 63, so only its lowest bit counts and the higher ones fall
      // off. Longer forms than needed are accepted: 80 00 reads as 0.
      if (i < 10) v |= static_cast<uint64_t>(byte & 0x7F) << (7 * i);
      if ((byte & 0x80) == 0) {
        *out = v;
        return true;
      }
    }
    return false;
  }
  bool Varint(uint64_t* out) { return Number(kMaxVarintBytes, out); }
  bool Tag(uint32_t* out) {
    uint64_t v;
    if (!Number(kMaxTagBytes, &v)) return false;
    *out = static_cast<uint32_t>(v);
    return true;
  }
  // A length prefix and that many bytes after it, all inside this body.
  bool Delimited(std::string_view* out) {
    const unsigned char* start = p;
    uint64_t n;
    if (!Number(kMaxLengthBytes, &n)) return false;
    // A five-byte prefix may only add bits 28 to 30.
    if (p - start == kMaxLengthBytes && p[-1] >= 8) return false;
    // Comparing with the bytes left before moving p keeps it within the body. Padded prefixes
    // pass: 85 80 80 80 00 is a length of 5.
    if (n > kMaxLength || n > static_cast<uint64_t>(end - p)) return false;
    *out = std::string_view(reinterpret_cast<const char*>(p), n);
    p += n;
    return true;
  }
  bool Bytes(size_t n, std::string_view* out) {
    if (static_cast<size_t>(end - p) < n) return false;
    *out = std::string_view(reinterpret_cast<const char*>(p), n);
    p += n;
    return true;
  }
};

Reader ReaderOf(std::string_view bytes) {
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  return Reader{p, p + bytes.size()};
}

uint64_t LittleEndian(std::string_view bytes) {
  uint64_t v = 0;
  for (size_t i = 0; i < bytes.size(); ++i) {
    v |= static_cast<uint64_t>(static_cast<unsigned char>(bytes[i])) << (8 * i);
  }
  return v;
}

uint64_t SignExtend32(uint64_t raw) {
  // FFFFFFFF becomes 64 one-bits, so -1 has the same stored bits whether the input spelled it in
  // five bytes or ten.
  return static_cast<uint64_t>(static_cast<int64_t>(static_cast<int32_t>(raw & 0xFFFFFFFF)));
}

// Well-formed UTF-8: shortest forms only, no surrogates, nothing above U+10FFFF.
bool WellFormedUtf8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    const unsigned c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      ++i;
      continue;
    }
    int extra;
    uint32_t cp;
    uint32_t min;
    if (c >= 0xC2 && c <= 0xDF) {
      extra = 1, cp = c & 0x1F, min = 0x80;
    } else if (c >= 0xE0 && c <= 0xEF) {
      extra = 2, cp = c & 0x0F, min = 0x800;
    } else if (c >= 0xF0 && c <= 0xF4) {
      extra = 3, cp = c & 0x07, min = 0x10000;
    } else {
      return false;
    }
    if (s.size() - i <= static_cast<size_t>(extra)) return false;
    for (int k = 1; k <= extra; ++k) {
      const unsigned cont = static_cast<unsigned char>(s[i + k]);
      if ((cont & 0xC0) != 0x80) return false;
      cp = cp << 6 | (cont & 0x3F);
    }
    // The minimum catches overlong forms: E0 80 80 yields 0, below 0x800. ED A0 80 yields 0xD800,
    // a surrogate, and F4 90 80 80 yields 0x110000, above the last code point.
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += static_cast<size_t>(extra) + 1;
  }
  return true;
}

bool IsVarintKind(Kind k) {
  return k == Kind::kInt32 || k == Kind::kInt64 || k == Kind::kUInt32 || k == Kind::kUInt64 ||
         k == Kind::kSInt32 || k == Kind::kSInt64 || k == Kind::kBool || k == Kind::kEnum;
}
// Bytes of a fixed-width kind; 0 for the others.
size_t FixedWidth(Kind k) {
  switch (k) {
    case Kind::kFixed32: case Kind::kSFixed32: case Kind::kFloat: return 4;
    case Kind::kFixed64: case Kind::kSFixed64: case Kind::kDouble: return 8;
    default: return 0;
  }
}
bool IsStringKind(Kind k) {
  return k == Kind::kBytes || k == Kind::kString || k == Kind::kStrictString;
}

// The value a varint kind stores for the raw number `raw`.
uint64_t VarintValue(Kind k, uint64_t raw) {
  switch (k) {
    case Kind::kInt32: case Kind::kEnum: return SignExtend32(raw);
    case Kind::kUInt32: return raw & 0xFFFFFFFF;
    case Kind::kSInt32: {
      const uint32_t n = static_cast<uint32_t>(raw);
      // Zigzag, where odd numbers are negative: 3 gives 1 ^ FFFFFFFF = FFFFFFFE, which is -2, and
      // 4 gives 2.
      return SignExtend32((n >> 1) ^ (0u - (n & 1)));
    }
    case Kind::kSInt64: return (raw >> 1) ^ (uint64_t{0} - (raw & 1));
    case Kind::kBool: return raw != 0 ? 1 : 0;
    default: return raw;
  }
}

uint64_t FixedValue(Kind k, uint64_t raw) {
  return k == Kind::kSFixed32 ? SignExtend32(raw) : raw;
}

class Decoder {
 public:
  Decoder(bool eager_lazy, bool* met_extension)
      : eager_lazy_(eager_lazy), met_extension_(met_extension) {}

  // Reads fields into `into` until the body ends: at the reader's end for a message body, at
  // the end-group tag matching `group_tag` for a group body.
  bool Body(const Type& type, Reader& in, Message* into, int depth, uint32_t group_tag) {
    // Set before any field is read, so an empty body still has the type that HasRequired and Diff
    // dereference.
    into->type = &type;
    while (!in.AtEnd()) {
      uint32_t tag;
      if (!in.Tag(&tag) || tag == 0) return false;
      const uint32_t wire = tag & 7;
      const uint32_t number = tag >> 3;
      // A message body passes group_tag 0 and so refuses any end tag. For a group in field 4 the
      // start tag is 35 and only 36 ends it.
      if (wire == kEndGroup) return group_tag != 0 && tag == group_tag + 1;
      if (number == 0 || wire > kFixed32) return false;
      const Field* field = type.Find(number);
      // Types without extensions have the range 0 to 0, which cannot match because number 0 was
      // refused above. The flag stays set even if the decoding fails later.
      if (number >= type.extensions_first && number <= type.extensions_last &&
          met_extension_ != nullptr) {
        *met_extension_ = true;
      }
      const bool ok = field != nullptr && Fits(*field, wire)
                          ? Known(*field, wire, in, into, depth)
                          : Unknown(number, wire, in, &into->unknown, depth);
      if (!ok) return false;
    }
    return group_tag == 0;  // a group must see its end tag
  }

 private:
  // Decides whether a known field number is read as that field or kept as unknown. Repeated varint
  // and fixed-width fields take both one value per tag and a packed run; a packed run for a
  // singular one is unknown, not an error.
  static bool Fits(const Field& f, uint32_t wire) {
    if (IsVarintKind(f.kind)) return wire == kVarint || (f.repeated && wire == kDelimited);
    if (const size_t w = FixedWidth(f.kind); w != 0) {
      return wire == (w == 4 ? kFixed32 : kFixed64) || (f.repeated && wire == kDelimited);
    }
    if (f.kind == Kind::kGroup) return wire == kStartGroup;
    return wire == kDelimited;
  }

  static void Store(const Field& f, Message* into, Value v) {
    // The lookup creates the entry and a value is pushed right after, so an entry never stays
    // empty. HasRequired depends on this, since it takes an entry for presence.
    std::vector<Value>& values = into->fields[f.number];
    if (!f.repeated) values.clear();
    values.push_back(std::move(v));
  }

  static void StoreScalar(const Field& f, Message* into, uint64_t bits) {
    Value v;
    v.bits = bits;
    Store(f, into, std::move(v));
  }

  // A varint element: enums outside their set become an unknown varint field.
  static void VarintElement(const Field& f, uint64_t raw, Message* into) {
    // The validity test sees the sign-extended 32-bit value, and that value is also what goes into
    // unknown. A 7 for enum field 8 of Kinds appends 40 07; in a packed run each refused value
    // gets its own tag. A valid value stored earlier in a singular field stays.
    const uint64_t value = VarintValue(f.kind, raw);
    if (f.kind == Kind::kEnum && !f.enum_valid(static_cast<int32_t>(value))) {
      PutTag(f.number, kVarint, &into->unknown);
      PutVarint(value, &into->unknown);
      return;
    }
    StoreScalar(f, into, value);
  }

  // The single-message slot of field `f`, made on first use.
  static Message* Slot(const Field& f, Message* into) {
    // A repeated field gets a new message each time; a singular one returns the message it already
    // has, so a second occurrence merges into it. The pointer stays valid when the vector grows,
    // because the message is owned through a unique_ptr.
    std::vector<Value>& values = into->fields[f.number];
    if (f.repeated || values.empty()) {
      values.emplace_back();
      values.back().message = std::make_unique<Message>();
      values.back().message->type = f.sub;
    }
    return values.back().message.get();
  }

  bool Known(const Field& f, uint32_t wire, Reader& in, Message* into, int depth) {
    if (IsVarintKind(f.kind)) {
      if (wire == kVarint) {
        uint64_t raw;
        if (!in.Varint(&raw)) return false;
        VarintElement(f, raw, into);
        return true;
      }
      std::string_view run;
      if (!in.Delimited(&run)) return false;
      // A reader of its own keeps the last varint from running past the run. An empty run stores
      // nothing, so it does not make the field present.
      Reader packed = ReaderOf(run);
      while (!packed.AtEnd()) {
        uint64_t raw;
        if (!packed.Varint(&raw)) return false;
        VarintElement(f, raw, into);
      }
      return true;
    }
    if (const size_t width = FixedWidth(f.kind); width != 0) {
      std::string_view run;
      if (wire == kDelimited) {
        // A packed run must hold whole elements: 12 bytes of doubles are refused. An unpacked
        // value is a run of one, so the loop below serves both.
        if (!in.Delimited(&run) || run.size() % width != 0) return false;
      } else if (!in.Bytes(width, &run)) {
        return false;
      }
      for (size_t at = 0; at < run.size(); at += width) {
        StoreScalar(f, into, FixedValue(f.kind, LittleEndian(run.substr(at, width))));
      }
      return true;
    }
    if (IsStringKind(f.kind)) {
      std::string_view bytes;
      if (!in.Delimited(&bytes)) return false;
      if (f.kind == Kind::kStrictString && !WellFormedUtf8(bytes)) return false;
      Value v;
      v.bytes = std::string(bytes);
      Store(f, into, std::move(v));
      return true;
    }
    // Only the kinds that nest reach this point. With depth 1 a sub-message is still allowed, but
    // its body gets 0 and can hold only fields that do not nest.
    if (depth <= 0) return false;
    if (f.kind == Kind::kGroup) {
      // A group has no length, so it reads on from the same reader until its end tag; a
      // sub-message gets a reader limited to its own bytes.
      return Body(*f.sub, in, Slot(f, into), depth - 1, (f.number << 3) | kStartGroup);
    }
    std::string_view bytes;
    if (!in.Delimited(&bytes)) return false;
    if (f.kind == Kind::kLazyMessage) {
      // Held bytes need only be well formed; decoded at once they must decode.
      static const Type kAllUnknown{"(bytes)", {}};
      // The decoded result is thrown away; only whether decoding succeeds matters. The bytes are
      // what is kept even in the eager case, and DiffValue decodes them when it needs a message.
      Message check;
      Reader sub = ReaderOf(bytes);
      if (!Body(eager_lazy_ ? *f.sub : kAllUnknown, sub, &check, depth - 1, 0)) return false;
      // Each occurrence is checked alone, then appended to the one value. Decoding the joined
      // bytes later merges the occurrences as for a plain sub-message.
      std::vector<Value>& values = into->fields[f.number];
      if (values.empty()) values.emplace_back();
      values.back().bytes.append(bytes);
      return true;
    }
    Reader sub = ReaderOf(bytes);
    return Body(*f.sub, sub, Slot(f, into), depth - 1, 0);
  }

  const bool eager_lazy_;
  bool* const met_extension_;

  // Skips an unknown field, appending it in canonical form to `out`.
  bool Unknown(uint32_t number, uint32_t wire, Reader& in, std::string* out, int depth) {
    switch (wire) {
      case kVarint: {
        uint64_t v;
        if (!in.Varint(&v)) return false;
        // Tag and number are written again in shortest form, whatever the input used: 88 00 05
        // becomes 08 05.
        PutTag(number, wire, out);
        PutVarint(v, out);
        return true;
      }
      case kFixed64:
      case kFixed32: {
        std::string_view bytes;
        if (!in.Bytes(wire == kFixed64 ? 8 : 4, &bytes)) return false;
        PutTag(number, wire, out);
        out->append(bytes);
        return true;
      }
      case kDelimited: {
        std::string_view bytes;
        if (!in.Delimited(&bytes)) return false;
        PutTag(number, wire, out);
        PutVarint(bytes.size(), out);
        out->append(bytes);
        return true;
      }
      default: {  // a group: its fields are all unknown
        if (depth <= 0) return false;
        PutTag(number, kStartGroup, out);
        const uint32_t start = (number << 3) | kStartGroup;
        while (true) {
          uint32_t tag;
          if (in.AtEnd() || !in.Tag(&tag) || tag == 0) return false;
          if ((tag & 7) == kEndGroup) {
            if (tag != start + 1) return false;
            PutTag(number, kEndGroup, out);
            return true;
          }
          if ((tag >> 3) == 0 || (tag & 7) > kFixed32) return false;
          // Nested fields go to the same string, so their bytes land between the two group tags.
          // Only groups look at the depth, so a plain field at depth 0 still passes.
          if (!Unknown(tag >> 3, tag & 7, in, out, depth - 1)) return false;
        }
      }
    }
  }
};

// Needs a finished tree, where each message has its type set. A lazy value held as bytes has no
// message, so its own required fields are not looked at.
bool HasRequired(const Message& m) {
  for (const Field& f : m.type->fields) {
    if (f.required && m.fields.count(f.number) == 0) return false;
  }
  for (const auto& [number, values] : m.fields) {
    for (const Value& v : values) {
      if (v.message != nullptr && !HasRequired(*v.message)) return false;
    }
  }
  return true;
}

std::string Hex(std::string_view bytes) {
  static const char kDigits[] = "0123456789abcdef";
  std::string s;
  for (char c : bytes) {
    s += kDigits[static_cast<unsigned char>(c) >> 4];
    s += kDigits[static_cast<unsigned char>(c) & 15];
  }
  return s;
}

std::string DiffValue(const Field& f, const Value& want, const Value& got,
                      const std::string& where) {
  if (f.kind == Kind::kLazyMessage) {
    if (want.message == nullptr && got.message == nullptr) {
      return want.bytes == got.bytes
                 ? ""
                 : where + ": held bytes " + Hex(got.bytes) + ", want " + Hex(want.bytes);
    }
    std::optional<Message> w, g;
    const Message* wm = want.message.get();
    const Message* gm = got.message.get();
    // The optionals own the decoded messages that wm and gm point to, so they must live until Diff
    // returns. The options skip the required-field check and decode nested lazy fields at once.
    if (wm == nullptr) w = Decode(*f.sub, want.bytes, Options{false, true}), wm = w ? &*w : nullptr;
    if (gm == nullptr) g = Decode(*f.sub, got.bytes, Options{false, true}), gm = g ? &*g : nullptr;
    if (wm == nullptr || gm == nullptr) return where + ": lazy bytes do not decode";
    // The nested text starts with its own type name, which gives a path such as
    // Kinds.14.Scalars.1: 5, want 6.
    const std::string d = Diff(*wm, *gm);
    return d.empty() ? "" : where + "." + d;
  }
  if (f.kind == Kind::kMessage || f.kind == Kind::kGroup) {
    const std::string d = Diff(*want.message, *got.message);
    return d.empty() ? "" : where + "." + d;
  }
  if (IsStringKind(f.kind)) {
    if (want.bytes == got.bytes) return "";
    return where + ": " + Hex(got.bytes) + ", want " + Hex(want.bytes);
  }
  // Bit patterns are compared, not numbers: a float 0 differs from -0, and equal NaN patterns
  // match. Signed values print as unsigned, so -1 shows as 18446744073709551615.
  return want.bits == got.bits ? ""
                               : where + ": " + std::to_string(got.bits) + ", want " +
                                     std::to_string(want.bits);
}

// An absent field gives a shared empty vector, so Diff can treat absence as a count of 0.
const std::vector<Value>& ValuesOf(const Message& m, uint32_t number) {
  static const std::vector<Value> kNone;
  const auto it = m.fields.find(number);
  return it == m.fields.end() ? kNone : it->second;
}

}  // namespace

const Field* Type::Find(uint32_t number) const {
  for (const Field& f : fields) {
    if (f.number == number) return &f;
  }
  return nullptr;
}

std::optional<Message> Decode(const Type& type, std::string_view bytes, Options options) {
  Message m;
  Reader in = ReaderOf(bytes);
  Decoder decoder(options.eager_lazy, options.met_extension);
  if (!decoder.Body(type, in, &m, options.depth, 0)) return std::nullopt;
  // Checked only after the whole body is read, since a required field may come last or in a later
  // occurrence that merges. The result copies its bytes from the input but points to the type,
  // which must outlive it.
  if (options.check_required && !HasRequired(m)) return std::nullopt;
  return m;
}

std::string Diff(const Message& expected, const Message& actual) {
  const std::string name = expected.type != nullptr ? expected.type->name : "?";
  if (expected.type != actual.type) return name + ": a different type";
  for (const Field& f : expected.type->fields) {
    const std::vector<Value>& want = ValuesOf(expected, f.number);
    const std::vector<Value>& got = ValuesOf(actual, f.number);
    const std::string where = name + "." + std::to_string(f.number);
    // Comparing counts first lets the loop index both vectors; for a singular field it is also the
    // presence test.
    if (want.size() != got.size()) {
      return where + ": " + std::to_string(got.size()) + " values, want " +
             std::to_string(want.size());
    }
    for (size_t i = 0; i < want.size(); ++i) {
      const std::string d =
          DiffValue(f, want[i], got[i], where + (f.repeated ? "[" + std::to_string(i) + "]" : ""));
      if (!d.empty()) return d;
    }
  }
  for (const auto& [number, values] : actual.fields) {
    if (expected.type->Find(number) == nullptr) {
      return name + ": stray field " + std::to_string(number);
    }
  }
  if (expected.unknown != actual.unknown) {
    return name + ": unknown " + Hex(actual.unknown) + ", want " + Hex(expected.unknown);
  }
  return "";
}

// ---------------------------------------------------------------------------------------------
// The test schema (test_messages.schema)

bool LevelValid(int32_t value) { return value >= -1 && value <= 2; }
bool OddValid(int32_t value) { return (value & 1) != 0; }

const Type& ScalarsType() {
  // Built on first use and never deleted, so the address stays fixed, which Diff needs because it
  // compares types by pointer. A true as third item of an entry makes the field repeated.
  static const Type* type = new Type{
      "Scalars",
      {{1, Kind::kInt32}, {2, Kind::kInt64}, {3, Kind::kUInt32}, {4, Kind::kUInt64},
       {5, Kind::kSInt32}, {6, Kind::kSInt64}, {7, Kind::kFixed32}, {8, Kind::kFixed64},
       {9, Kind::kSFixed32}, {10, Kind::kSFixed64}, {11, Kind::kFloat}, {12, Kind::kDouble},
       {13, Kind::kBool}, {14, Kind::kString}, {15, Kind::kBytes},
       {16, Kind::kInt32, true}, {17, Kind::kSInt64, true}, {18, Kind::kFixed32, true},
       {19, Kind::kDouble, true}, {20, Kind::kBool, true}, {21, Kind::kString, true}}};
  return *type;
}

// Tree and Branch refer to each other, Person to itself: they are built together.
struct Recursive {
  Type tree{"Tree", {}};
  Type branch{"Tree.Branch", {}};
  Type person{"Person", {}};
  Recursive() {
    // The members exist before their lists are filled, so their addresses can be used here. The
    // lists point back into this object: a copy would still refer to the original, so it must stay
    // in place.
    tree.fields = {{1, Kind::kInt32},
                   {2, Kind::kMessage, false, &tree},
                   {3, Kind::kMessage, true, &tree},
                   {4, Kind::kGroup, false, &branch}};
    branch.fields = {{5, Kind::kInt32}, {6, Kind::kMessage, false, &tree}};
    person.fields = {{1, Kind::kString, false, nullptr, nullptr, true},
                     {2, Kind::kInt32, false, nullptr, nullptr, true},
                     {3, Kind::kMessage, false, &person}};
    person.extensions_first = 100;
    person.extensions_last = 199;
  }
};

const Recursive& RecursiveTypes() {
  static const Recursive* types = new Recursive;
  return *types;
}

const Type& TreeType() { return RecursiveTypes().tree; }
const Type& BranchType() { return RecursiveTypes().branch; }
const Type& PersonType() { return RecursiveTypes().person; }

const Type& LeafType() {
  static const Type* type = new Type{"Kinds.Leaf", {{1, Kind::kInt32}, {2, Kind::kString}}};
  return *type;
}

const Type& KindsType() {
  // Enum entries need their validity function, because VarintElement calls it without a null test.
  // Leaf and Scalars come from their accessors, so sub-messages carry the same type pointers as
  // trees decoded on their own.
  static const Type* type = [] {
    const Type* leaf = &LeafType();
    const Type* scalars = &ScalarsType();
    return new Type{
        "Kinds",
        {{1, Kind::kBytes}, {2, Kind::kString}, {3, Kind::kStrictString},
         {4, Kind::kBytes}, {5, Kind::kString}, {6, Kind::kStrictString},
         {7, Kind::kEnum, false, nullptr, &LevelValid},
         {8, Kind::kEnum, true, nullptr, &LevelValid},
         {9, Kind::kEnum, true, nullptr, &LevelValid},
         {10, Kind::kEnum, true, nullptr, &OddValid},
         {11, Kind::kEnum, true, nullptr, &OddValid},
         {12, Kind::kGroup, false, leaf}, {13, Kind::kGroup, true, leaf},
         {14, Kind::kLazyMessage, false, scalars},
         {15, Kind::kEnum, false, nullptr, &OddValid},
         {16, Kind::kBytes}, {17, Kind::kString},
         {18, Kind::kEnum, true, nullptr, &LevelValid},
         {19, Kind::kEnum, true, nullptr, &OddValid},
         {20, Kind::kGroup, false, leaf}, {21, Kind::kGroup, true, leaf},
         {22, Kind::kLazyMessage, false, scalars}}};
  }();
  return *type;
}

}  // namespace reference
}  // namespace vtest
