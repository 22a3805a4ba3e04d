/*
 * Feeds hand-built wire-format bytes to the verify functions and compares the outcome with
 * expected flags. Small wrappers fix one policy each for int32 checks, length-delimited fields and
 * required fields, and Run turns the returned pointer and the context's state into an Outcome.
 * Later cases cover MessageSet items and extension ranges, whose functions come from extensions
 * registered during static initialization. The last case compares VerifySimple with WalkUnknown on
 * mutated and random input, so there the expected result is computed instead of written down.
 */
#include "msg/internal/wire_format_verify.h"

#include <random>
#include <string>
#include <vector>

#include "msg/internal/extension_set.h"
#include "msg/internal/field_parsers.h"
#include "msg/internal/wire_format_lite.h"
#include "msg/testing/test_messages.h"
#include "testing/test.h"

namespace msg {
namespace internal {
namespace {

// The flags are kept apart from acceptance because they answer different questions: a message
// without a required field is accepted with missing_required set, while a bad int32 also makes the
// verification fail.
struct Outcome {
  bool accepted;
  bool bad_int32;
  bool missing_required;
};

// Runs `verify` over `bytes` as a whole message, with `depth` levels of nesting.
Outcome Run(VerifyFunction verify, const std::string& bytes, int depth = 100) {
  // Left unset here: the context's constructor stores the start position through &ptr. The context
  // gets only a view, so `bytes` must outlive it.
  const char* ptr;
  ParseContext ctx(depth, false, &ptr, std::string_view(bytes));
  ptr = verify(ptr, &ctx);
  // A non-null pointer alone is not enough. A walk that stops at a tag 0 or a stray end-group tag
  // can return a valid position, and only EndedAtLimit tells that apart from reaching the end of
  // the bytes.
  return {ptr != nullptr && ctx.EndedAtLimit(), ctx.bad_int32(), ctx.missing_required()};
}

// Takes ints because a braced list of char would refuse constants such as 0xff as narrowing where
// char is signed.
std::string Str(std::initializer_list<int> bytes) {
  std::string s;
  for (int b : bytes) s.push_back(static_cast<char>(b));
  return s;
}

const char* VerifyBitmaskField1(const char* ptr, ParseContext* ctx) {
  // Bit n of the mask stands for field n, so 1 << 1 has the check applied to field 1 and leaves
  // field 2 alone.
  return WireFormatVerifyBody(ptr, ctx, VerifyInt32Bitmask{uint64_t{1} << 1},
                              VerifyLengthDelimitedNoOp{}, VerifyRequiredNoOp{});
}
// Field 3 (a sub-message, or a group with tag 27) is verified with the int32 check.
const char* VerifySubField3(const char* ptr, ParseContext* ctx) {
  // 26 is 3 << 3 | 2, field 3 as length-delimited. The outer level uses the no-op int32 policy, so
  // a reported bad int32 can only come from inside field 3.
  return WireFormatVerifyBody(ptr, ctx, VerifyInt32NoOp{},
                              VerifyLengthDelimitedOneTag{26, &VerifySimpleAlwaysCheckInt32},
                              VerifyRequiredNoOp{});
}
// Field 3 holds the same message again.
const char* VerifyRecursive(const char* ptr, ParseContext* ctx) {
  return WireFormatVerifyBody(ptr, ctx, VerifyInt32NoOp{},
                              VerifyLengthDelimitedOneTag{26, &VerifyRecursive},
                              VerifyRequiredNoOp{});
}
// 27 is 3 << 3 | 3, the start-group tag of field 3; the matching end tag in the cases is 28, or
// 0x1c.
const char* VerifyGroupField3(const char* ptr, ParseContext* ctx) {
  return WireFormatVerifyBody(ptr, ctx, VerifyInt32NoOp{},
                              VerifyLengthDelimitedOneTag{27, &VerifySimpleAlwaysCheckInt32},
                              VerifyRequiredNoOp{});
}
// Required fields 1 (string) and 2 (varint), as in vtest.Person.
const char* VerifyPersonRequired(const char* ptr, ParseContext* ctx) {
  // The tags are 1 << 3 | 2 = 10 and 2 << 3 | 0 = 16, and 0b110 has the bits of fields 1 and 2.
  // The mask alone cannot tell field 2 from field 66, since 66 mod 64 is 2, so the full tags are
  // needed as well.
  static constexpr uint32_t kTags[] = {10, 16};
  return WireFormatVerifyBody(ptr, ctx, VerifyInt32NoOp{}, VerifyLengthDelimitedNoOp{},
                              VerifyRequiredFilteredLookup{0b110, kTags, 2});
}

// An int32 of -1 is sign-extended to 64 bits before encoding: nine bytes of 0xff carry 63 bits and
// the final 0x01 carries the last.
const std::string kTenByteMinusOne = Str({0x08, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x01});
// Four bytes of 0xff and a 0x0f give 32 one bits, which as a 64-bit value is 4294967295 and not
// -1. The int32 check must refuse it.
const std::string kFiveByteMinusOne = Str({0x08, 0xff, 0xff, 0xff, 0xff, 0x0f});

TEST_CASE("Verification edge cases") {
  struct Case {
    const char* name;
    VerifyFunction verify;
    std::string bytes;
    bool accepted;
    // Separates a failed int32 check from malformed bytes, as both leave `accepted` false.
    bool bad_int32;
  };
  // Tags are number << 3 | wire type: 0x0b opens group 1 and 0x0c closes it, while 0x14 closes
  // group 2 and so cannot end it. In "sub-message ending early" the third payload byte is a tag 0,
  // which stops the inner message before its length is properly used up. The pairs of checked and
  // unchecked cases share the same bytes, so only the policy can explain a different result.
  const Case cases[] = {
      {"empty message", &VerifySimple, "", true, false},
      {"varint cut off", &VerifySimple, Str({0x08, 0x80}), false, false},
      {"length past the end", &VerifySimple, Str({0x0a, 0x05, 'a', 'b'}), false, false},
      {"malformed length", &VerifySimple, Str({0x0a, 0xff, 0xff, 0xff, 0xff, 0xff, 0x01}), false, false},
      {"eleven-byte varint", &VerifySimple, Str({0x08, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x01}), false, false},
      {"fixed64 cut off", &VerifySimple, Str({0x09, 1, 2, 3}), false, false},
      {"fixed32", &VerifySimple, Str({0x0d, 1, 2, 3, 4}), true, false},
      {"field number 0", &VerifySimple, Str({0x02, 0x00}), false, false},
      {"five-byte tag of field 0", &VerifySimple, Str({0x80, 0x80, 0x80, 0x80, 0x00}), false, false},
      {"wire type 6", &VerifySimple, Str({0x0e}), false, false},
      {"wire type 7", &VerifySimple, Str({0x0f}), false, false},
      {"group", &VerifySimple, Str({0x0b, 0x08, 0x01, 0x0c}), true, false},
      {"group closed by another field's end", &VerifySimple, Str({0x0b, 0x08, 0x01, 0x14}), false, false},
      {"group never closed", &VerifySimple, Str({0x0b, 0x08, 0x01}), false, false},
      {"stray end-group tag", &VerifySimple, Str({0x0c}), false, false},
      {"-1 in ten bytes, checked", &VerifySimpleAlwaysCheckInt32, kTenByteMinusOne, true, false},
      {"-1 in five bytes, checked", &VerifySimpleAlwaysCheckInt32, kFiveByteMinusOne, false, true},
      {"-1 in five bytes, unchecked", &VerifySimple, kFiveByteMinusOne, true, false},
      {"2^31 - 1 in five bytes, checked", &VerifySimpleAlwaysCheckInt32, Str({0x08, 0xff, 0xff, 0xff, 0xff, 0x07}), true, false},
      {"bitmask selects field 1", &VerifyBitmaskField1, kFiveByteMinusOne, false, true},
      {"bitmask skips field 2", &VerifyBitmaskField1, Str({0x10, 0xff, 0xff, 0xff, 0xff, 0x0f}), true, false},
      {"sub-message checked", &VerifySubField3, Str({0x1a, 0x06}) + kFiveByteMinusOne, false, true},
      {"sub-message ending early", &VerifySubField3, Str({0x1a, 0x03, 0x08, 0x01, 0x00}), false, false},
      {"sub-message of another field unchecked", &VerifySubField3, Str({0x22, 0x06}) + kFiveByteMinusOne, true, false},
      {"group checked", &VerifyGroupField3, Str({0x1b}) + kFiveByteMinusOne + Str({0x1c}), false, true},
      {"group checked and fine", &VerifyGroupField3, Str({0x1b}) + kTenByteMinusOne + Str({0x1c}), true, false},
  };
  for (const Case& c : cases) {
    CAPTURE(c.name);
    const Outcome o = Run(c.verify, c.bytes);
    EXPECT_EQ(o.accepted, c.accepted);
    EXPECT_EQ(o.bad_int32, c.bad_int32);
  }
}

TEST_CASE("Nesting deeper than the context's depth fails") {
  // With a depth of 3, three levels are the deepest input that passes and four the shallowest that
  // fails, which pins the limit from both sides.
  for (int levels : {3, 4}) {
    // All start-group tags of field 1 come first, then as many end tags, so each group holds the
    // next one.
    std::string groups(static_cast<size_t>(levels), '\x0b');
    groups += std::string(static_cast<size_t>(levels), '\x0c');
    EXPECT_EQ(Run(&VerifySimple, groups, 3).accepted, levels <= 3);
    // Sub-messages verified with a function take a level each.
    std::string nested;
    // Built from the inside out: 1a 00, then 1a 02 1a 00, then 1a 04 1a 02 1a 00. The length is
    // written as one byte, which holds only while `nested` stays under 128 bytes.
    for (int i = 0; i < levels; ++i) nested = Str({0x1a, static_cast<int>(nested.size())}) + nested;
    EXPECT_EQ(Run(&VerifyRecursive, nested, 3).accepted, levels <= 3);
  }
}

TEST_CASE("Required fields are tracked without failing the verification") {
  vtest::Person p;
  p.set_name("n");
  // Taken before the id is set, so the two strings differ only in the second required field.
  const std::string name_only = p.SerializeAsString();
  p.id = 4, p.has_id = true;
  const std::string both = p.SerializeAsString();
  Outcome o = Run(&VerifyPersonRequired, name_only);
  EXPECT(o.accepted);
  // The absence is reported through the context alone; the pointer stays valid and the message is
  // accepted.
  EXPECT(o.missing_required);
  o = Run(&VerifyPersonRequired, both);
  EXPECT(o.accepted);
  EXPECT_FALSE(o.missing_required);
  // Fields in any order, repeated, and mixed with others.
  o = Run(&VerifyPersonRequired, Str({0x10, 0x01, 0x18, 0x02, 0x0a, 0x00, 0x10, 0x03}));
  // The empty string 0a 00 counts as present, the second field 2 changes nothing, and field 3 (tag
  // 0x18) has no part in the mask.
  EXPECT_FALSE(o.missing_required);
  // Field 66 shares field 2's bit but is not required.
  o = Run(&VerifyPersonRequired, Str({0x0a, 0x00, 0x90, 0x04, 0x01}));
  // The tag bytes 90 04 decode to 0x10 + (4 << 7) = 528, which is 66 << 3. Field 1 is present, so
  // the flag can only be due to field 2.
  EXPECT(o.missing_required);
}

TEST_CASE("UTF-8 strings and packed int32 runs") {
  // The functions under test read up to the current limit, so the value is wrapped in a
  // length-delimited field that sets one. The length is a single byte, so values must stay under
  // 128 bytes.
  const auto in_field = [](VerifyFunction f, const std::string& value) {
    // A one-field message whose field 1 is verified with `f` as a sub-message.
    const std::string bytes = Str({0x0a, static_cast<int>(value.size())}) + value;
    const char* ptr;
    ParseContext ctx(100, false, &ptr, std::string_view(bytes));
    ptr = WireFormatVerifyBody(ptr, &ctx, VerifyInt32NoOp{}, VerifyLengthDelimitedOneTag{10, f},
                               VerifyRequiredNoOp{});
    // Required fields are not tracked by this wrapper, hence the fixed false.
    return Outcome{ptr != nullptr && ctx.EndedAtLimit(), ctx.bad_int32(), false};
  };
  EXPECT(in_field(&VerifyUtf8String, "h\xc3\xa9llo").accepted);
  // 0xc3 starts a two-byte sequence, but the 'l' after it is not a continuation byte.
  EXPECT_FALSE(in_field(&VerifyUtf8String, "h\xc3llo").accepted);
  EXPECT(in_field(&VerifyUtf8String, "").accepted);
  EXPECT(in_field(&VerifyPackedVarintInt32, Str({0x01, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x01})).accepted);
  // The first element, 1, is fine; the second is -1 in the five-byte form, so the check must reach
  // past the start of the run.
  const Outcome bad = in_field(&VerifyPackedVarintInt32, Str({0x01, 0xff, 0xff, 0xff, 0xff, 0x0f}));
  EXPECT_FALSE(bad.accepted);
  EXPECT(bad.bad_int32);
  // The last varint still has its continuation bit set where the run ends.
  EXPECT_FALSE(in_field(&VerifyPackedVarintInt32, Str({0x01, 0x80})).accepted);
}

// ---------------------------------------------------------------------------------------------
// MessageSet items and extensions

const vtest::Tree& Extendee() {
  // Created on first use, so it exists when the registration below runs during static
  // initialization, and never deleted, so no destructor runs at exit. Registration and lookup must
  // use this same object.
  static const vtest::Tree* extendee = new vtest::Tree;
  return *extendee;
}
constexpr int kChecked = 1000;    // its messages are verified with the int32 check
constexpr int kUnchecked = 1001;  // no verify function

// The initializer runs the registrations once, before the test cases use them. The second one
// passes no verify function, which gives the cases a known extension with an unchecked payload.
const bool verify_extensions_registered = [] {
  ExtensionSet::RegisterMessageExtension(&Extendee(), kChecked, WireFormatLite::TYPE_MESSAGE,
                                         false, false, &Extendee(),
                                         &VerifySimpleAlwaysCheckInt32);
  ExtensionSet::RegisterMessageExtension(&Extendee(), kUnchecked, WireFormatLite::TYPE_MESSAGE,
                                         false, false, &Extendee());
  return true;
}();

const char* VerifyAsMessageSet(const char* ptr, ParseContext* ctx) {
  return WireFormatVerifyMessageSet(&VerifyAsMessageSet, &Extendee(), ptr, ctx);
}

// Writes seven bits at a time, lowest first, with the high bit set on all but the last byte: 1000
// becomes e8 07, and 0 becomes a single zero byte.
std::string IndependentVarint(uint64_t v) {
  std::string s;
  while (v >= 0x80) s.push_back(static_cast<char>(v | 0x80)), v >>= 7;
  s.push_back(static_cast<char>(v));
  return s;
}
// Inside an item, 0x10 is field 2 as a varint (the type id) and 0x1a is field 3 as
// length-delimited (the message). The item itself is group 1, from 0x0b to 0x0c.
std::string TypeId(int id) { return "\x10" + IndependentVarint(static_cast<uint64_t>(id)); }
std::string Payload(const std::string& m) { return "\x1a" + IndependentVarint(m.size()) + m; }
std::string Item(const std::string& body) { return "\x0b" + body + "\x0c"; }

TEST_CASE("MessageSet items are verified with their extension's function") {
  REQUIRE(verify_extensions_registered);
  struct Case {
    const char* name;
    std::string bytes;
    bool accepted;
  };
  // Both orders of type id and message must give the same result, although with the message first
  // its function is not yet known when the payload is met. A payload with no function to check it,
  // under 1001 or the unregistered 77, passes even with the five-byte -1. In the last case c2 3e
  // is the tag 1000 << 3 | 2 = 8002, so the extension is also checked when it appears as an
  // ordinary field.
  const Case cases[] = {
      {"type id first", Item(TypeId(kChecked) + Payload(kTenByteMinusOne)), true},
      {"type id first, bad int32", Item(TypeId(kChecked) + Payload(kFiveByteMinusOne)), false},
      {"message first", Item(Payload(kTenByteMinusOne) + TypeId(kChecked)), true},
      {"message first, bad int32", Item(Payload(kFiveByteMinusOne) + TypeId(kChecked)), false},
      {"no verify function", Item(TypeId(kUnchecked) + Payload(kFiveByteMinusOne)), true},
      {"unknown type id", Item(Payload(kFiveByteMinusOne) + TypeId(77)), true},
      {"two items", Item(TypeId(kChecked) + Payload("")) + Item(TypeId(kUnchecked)), true},
      {"item closed by another end-group tag", "\x0b" + TypeId(kChecked) + "\x14", false},
      {"item never closed", "\x0b" + TypeId(kChecked), false},
      {"payload cut off", Item(TypeId(kChecked) + "\x1a\x09\x08"), false},
      {"other field of the extendee", Str({0x08, 0x05}) + Item(TypeId(kChecked)), true},
      {"extension field outside items", "\xc2\x3e" + IndependentVarint(6) + kFiveByteMinusOne, false},
  };
  for (const Case& c : cases) {
    CAPTURE(c.name);
    EXPECT_EQ(Run(&VerifyAsMessageSet, c.bytes).accepted, c.accepted);
  }
}

TEST_CASE("Extension ranges take their verify functions from the registry") {
  static constexpr int32_t kRanges[] = {1000, 1100};
  // Captures nothing, so it converts to the plain function pointer Run takes; kRanges is static
  // and can be used without a capture.
  const auto verify = [](const char* ptr, ParseContext* ctx) {
    return WireFormatVerifyBody(
        ptr, ctx, VerifyInt32NoOp{},
        VerifyLengthDelimitedExtension<false>{nullptr, 0, kRanges, 1, &Extendee()},
        VerifyRequiredNoOp{});
  };
  const std::string checked_tag = IndependentVarint((kChecked << 3) | 2);
  const std::string unchecked_tag = IndependentVarint((kUnchecked << 3) | 2);
  // The outer int32 policy is a no-op, so the refusal comes from the function registered for 1000.
  // The lengths 6 and 11 are the sizes of the two encodings of -1 with their tag byte.
  EXPECT_FALSE(Run(verify, checked_tag + IndependentVarint(6) + kFiveByteMinusOne).accepted);
  EXPECT(Run(verify, unchecked_tag + IndependentVarint(6) + kFiveByteMinusOne).accepted);
  EXPECT(Run(verify, checked_tag + IndependentVarint(11) + kTenByteMinusOne).accepted);
}

// ---------------------------------------------------------------------------------------------
// Differential: VerifySimple accepts exactly what a walk over the unknown-field parser accepts.

const char* WalkUnknown(const char* ptr, ParseContext* ctx) {
  while (!ctx->Done(&ptr)) {
    uint32_t tag;
    ptr = ReadTag(ptr, &tag);
    if (ptr == nullptr) return nullptr;
    // Stops as a message parser does and records the tag, so that Run can tell this early stop
    // from the end of the input.
    if (tag == 0 || (tag & 7) == 4) {
      ctx->SetLastTag(tag);
      return ptr;
    }
    // No unknown field set is given, as only the position and the validity of the bytes matter
    // here.
    ptr = UnknownFieldParse(tag, nullptr, ptr, ctx);
    if (ptr == nullptr) return nullptr;
  }
  return ptr;
}

// Returns 60 valid encodings, two per round. It draws from the caller's generator, so a change in
// the number of draws here also changes all the mutations that follow.
std::vector<std::string> SampleEncodings(std::mt19937* rng) {
  std::vector<std::string> out;
  for (int i = 0; i < 30; ++i) {
    vtest::Scalars s;
    s.i32 = static_cast<int32_t>((*rng)()), s.Mark(1);
    s.u64 = (*rng)(), s.Mark(4);
    // Widened to 64 bits before the negation, because negating the generator's unsigned result
    // would wrap.
    s.s64 = -static_cast<int64_t>((*rng)()), s.Mark(6);
    s.db = 1.5, s.Mark(12);
    s.set_str(std::string((*rng)() % 40, 'q'));
    // Adds at most four elements, with values from -2 to 1, so negative numbers occur in the
    // packed run too.
    for (int k = 0; k < static_cast<int>((*rng)() % 5); ++k) s.packed_i32.Add(k - 2);
    out.push_back(s.SerializeAsString());
    vtest::Tree t;
    t.value = static_cast<int32_t>((*rng)() % 1000), t.has_value = true;
    auto* child = t.mutable_child();
    child->value = 3, child->has_value = true;
    auto* branch = t.mutable_branch();
    branch->leaf = 9, branch->has_leaf = true;
    branch->mutable_tree()->add_children()->value = 1;
    out.push_back(t.SerializeAsString());
  }
  return out;
}

TEST_CASE("VerifySimple agrees with the unknown-field walk on random and mutated encodings") {
  // The seed is fixed, so a failing input comes up again on the next run.
  std::mt19937 rng(4242);
  int accepted = 0, rejected = 0;
  for (const std::string& encoding : SampleEncodings(&rng)) {
    for (int m = 0; m < 200; ++m) {
      std::string bytes = encoding;
      // The first round leaves the encoding untouched; the others make one to three edits.
      const int edits = m == 0 ? 0 : 1 + static_cast<int>(rng() % 3);
      // An erase or a cut can empty the string, and the modulo below would then divide by zero.
      for (int e = 0; e < edits && !bytes.empty(); ++e) {
        const size_t at = rng() % bytes.size();
        switch (rng() % 4) {
          case 0: bytes[at] = static_cast<char>(rng()); break;
          // Removes one to four bytes; erase stops at the end of the string when fewer are left.
          case 1: bytes.erase(at, 1 + rng() % 4); break;
          case 2: bytes.insert(at, 1, static_cast<char>(rng())); break;
          case 3: bytes.resize(at); break;
        }
      }
      CAPTURE(bytes);
      const bool expected = Run(&WalkUnknown, bytes).accepted;
      EXPECT_EQ(Run(&VerifySimple, bytes).accepted, expected);
      // The conditional names one of the two counters, which is then incremented.
      ++(expected ? accepted : rejected);
    }
  }
  // Both outcomes occur often enough for the comparison to mean something.
  EXPECT_GT(accepted, 1000);
  EXPECT_GT(rejected, 1000);
  for (int i = 0; i < 3000; ++i) {
    std::string bytes(rng() % 24, '\0');
    // About a quarter of the bytes are drawn below 0x20, which as tags mean fields 0 to 3, so
    // short tags turn up more often than in uniform noise.
    for (char& c : bytes) c = static_cast<char>(rng() % 4 == 0 ? rng() % 0x20 : rng());
    CAPTURE(bytes);
    EXPECT_EQ(Run(&VerifySimple, bytes).accepted, Run(&WalkUnknown, bytes).accepted);
  }
}

}  // namespace
}  // namespace internal
}  // namespace msg
