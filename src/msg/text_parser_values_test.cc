// The text parser's scalar values: integer ranges and forms, floating-point words and forms,
// booleans, enums open and closed, joined strings, packed strings and the no-op test.
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "msg/io/tokenizer.h"
#include "msg/message.h"
#include "msg/reflection.h"
#include "msg/testing/text_parse.msg.h"
#include "msg/testing/text_parse_open.msg.h"
#include "msg/text_format.h"
#include "testing/test.h"

namespace msg {
namespace {

// Keeps the text of errors and warnings in the order reported and drops the positions. The strings
// are copies, since a string_view need not outlive the call.
class ValueCollector : public io::ErrorCollector {
 public:
  void RecordError(int, int, std::string_view message) override {
    errors.emplace_back(message);
  }
  void RecordWarning(int, int, std::string_view message) override {
    warnings.emplace_back(message);
  }
  std::vector<std::string> errors;
  std::vector<std::string> warnings;
};

// Each row parses one text into a new message and checks either the resulting value or the exact
// text of the single error.
TEST_CASE("Scalar values are read by their field's type, ranges and forms") {
  struct Case {
    const char* text;
    const char* error;  // null when the text parses
    // Must be set on rows that parse, because it is then called without a null check; error rows
    // leave it null. A plain function pointer means the lambdas cannot capture.
    bool (*holds)(const tparse::Scalars&);
  };
  // Being constexpr, it can be read inside the lambdas without a capture.
  constexpr double kInf = std::numeric_limits<double>::infinity();
  // The integer rows sit on both sides of each limit: for i32, 0xFFFFFFFF fits the widened limit
  // of 4294967295 and gives -1, while 0x100000000 is one over. 0XFFFFFFFF fails because the
  // capital X leaves the limit at 2147483647.
  const Case cases[] = {
      {"i32: 0xFFFFFFFF", nullptr, [](const tparse::Scalars& s) { return s.i32() == -1; }},
      {"i32: 0XFFFFFFFF", "Integer out of range (0XFFFFFFFF)", nullptr},
      {"i32: 2147483648", "Integer out of range (2147483648)", nullptr},
      {"i32: 0x100000000", "Integer out of range (0x100000000)", nullptr},
      {"i32: -2147483648", nullptr,
       [](const tparse::Scalars& s) { return s.i32() == std::numeric_limits<int32_t>::min(); }},
      {"i32: -2147483649", "Integer out of range (2147483649)", nullptr},
      {"i32: 2147483647", nullptr, [](const tparse::Scalars& s) { return s.i32() == 2147483647; }},
      {"i32: 017", nullptr, [](const tparse::Scalars& s) { return s.i32() == 15; }},
      {"i32: 1.5", "Expected integer, got: 1.5", nullptr},
      {"i64: -9223372036854775808", nullptr,
       [](const tparse::Scalars& s) { return s.i64() == std::numeric_limits<int64_t>::min(); }},
      {"i64: 0xFFFFFFFFFFFFFFFF", nullptr, [](const tparse::Scalars& s) { return s.i64() == -1; }},
      {"u32: 4294967295", nullptr, [](const tparse::Scalars& s) { return s.u32() == 4294967295u; }},
      {"u32: -1", "Expected integer, got: -", nullptr},
      {"u32: 4294967296", "Integer out of range (4294967296)", nullptr},
      {"u64: 18446744073709551615", nullptr,
       [](const tparse::Scalars& s) { return s.u64() == UINT64_MAX; }},
      {"s32: -5", nullptr, [](const tparse::Scalars& s) { return s.s32() == -5; }},
      {"f64: 0x10", nullptr, [](const tparse::Scalars& s) { return s.f64() == 16; }},
      {"b: TRUE", "Invalid value for boolean field \"b\". Value: \"TRUE\".", nullptr},
      {"b: t", nullptr, [](const tparse::Scalars& s) { return s.b(); }},
      {"b: True", nullptr, [](const tparse::Scalars& s) { return s.b(); }},
      {"b: 1", nullptr, [](const tparse::Scalars& s) { return s.b(); }},
      {"b: f", nullptr, [](const tparse::Scalars& s) { return s.has_b() && !s.b(); }},
      {"b: 0", nullptr, [](const tparse::Scalars& s) { return s.has_b() && !s.b(); }},
      {"b: 2", "Integer out of range (2)", nullptr},
      {"d: 10", nullptr, [](const tparse::Scalars& s) { return s.d() == 10.0; }},
      {"d: 0x10", "Expect a decimal number, got: 0x10", nullptr},
      {"d: 017", "Expect a decimal number, got: 017", nullptr},
      {"d: -Infinity", nullptr, [](const tparse::Scalars& s) { return s.d() == -kInf; }},
      {"d: inff", nullptr, [](const tparse::Scalars& s) { return s.d() == kInf; }},
      {"d: nan", nullptr, [](const tparse::Scalars& s) { return std::isnan(s.d()); }},
      {"d: -NaN", nullptr,
       [](const tparse::Scalars& s) { return std::isnan(s.d()) && std::signbit(s.d()); }},
      {"d: infinit", "Expected double, got: infinit", nullptr},
      {"d: \"1\"", "Expected double, got: \"1\"", nullptr},
      {"d: 18446744073709551616", nullptr,
       [](const tparse::Scalars& s) { return s.d() == 18446744073709551616.0; }},
      {"d: -2.5e3", nullptr, [](const tparse::Scalars& s) { return s.d() == -2500.0; }},
      {"f: 1.5f", nullptr, [](const tparse::Scalars& s) { return s.f() == 1.5f; }},
      {"f: 1e39", nullptr, [](const tparse::Scalars& s) { return std::isinf(s.f()); }},
      {"color: GREEN", nullptr,
       [](const tparse::Scalars& s) { return s.color() == tparse::GREEN; }},
      {"color: 1", nullptr, [](const tparse::Scalars& s) { return s.color() == tparse::RED; }},
      {"color: 99", "Unknown enumeration value of \"99\" for field \"color\".", nullptr},
      {"color: green", "Unknown enumeration value of \"green\" for field \"color\".", nullptr},
      {"color: \"GREEN\"", "Expected integer or identifier, got: \"GREEN\"", nullptr},
      {"s: \"ab\" 'cd'\n\"e\"", nullptr, [](const tparse::Scalars& s) { return s.s() == "abcde"; }},
      {"by: \"\\000\\xff\"", nullptr,
       [](const tparse::Scalars& s) { return s.by() == std::string("\0\xff", 2); }},
      {"r_color: [RED, 2, GREEN]", nullptr,
       [](const tparse::Scalars& s) {
         // Names and numbers may be mixed in one list; the element checked is the one written as
         // 2.
         return s.r_color_size() == 3 && s.r_color(1) == tparse::GREEN;
       }},
      {"r_d: [1, -inf, 2.5]", nullptr,
       [](const tparse::Scalars& s) { return s.r_d_size() == 3 && s.r_d(1) == -kInf; }},
      {"packed_i32: \"\\001\\002\\003\"", nullptr,
       [](const tparse::Scalars& s) {
         // Each byte below 128 is a complete varint, so three bytes give three elements. In the
         // failing packed row, octal 200 is 0x80, whose high bit promises a further byte that does
         // not come.
         return s.packed_i32_size() == 3 && s.packed_i32(0) == 1 && s.packed_i32(2) == 3;
       }},
      {"r_i32: 5 r_i32: \"\\001\\177\" r_i32: 6", nullptr,
       [](const tparse::Scalars& s) {
         // The packed string adds 1 and 127 (octal 177) between the 5 and the 6, which shows that
         // it appends and does not replace.
         return s.r_i32_size() == 4 && s.r_i32(1) == 1 && s.r_i32(2) == 127 && s.r_i32(3) == 6;
       }},
      {"packed_i32: \"\\001\\200\"",
       "Could not parse packed field \"packed_i32\" as wire-encoded string.", nullptr},
      {"r_s: \"\\001\"", nullptr,
       [](const tparse::Scalars& s) { return s.r_s_size() == 1 && s.r_s(0) == "\x01"; }},
  };
  for (const Case& c : cases) {
    CAPTURE(c.text);
    // Message, collector and parser are new for each row, so no value or error carries over to the
    // next.
    tparse::Scalars scalars;
    ValueCollector collector;
    TextFormat::Parser parser;
    parser.RecordErrorsTo(&collector);
    const bool ok = parser.ParseFromString(c.text, &scalars);
    if (c.error == nullptr) {
      EXPECT(ok);
      EXPECT(collector.errors.empty());
      EXPECT(c.holds(scalars));
    } else {
      EXPECT_FALSE(ok);
      // Exactly one error is required, so a failed value must not set off further messages. The
      // check has to stop the test when it fails, as the next line indexes the first element.
      REQUIRE_EQ(collector.errors.size(), 1u);
      EXPECT_EQ(collector.errors[0], c.error);
    }
  }
}

// The first block uses an open enum, where undeclared numbers are kept but undeclared names still
// fail. The loop uses a closed one with AllowUnknownEnum, where both are dropped with a warning.
TEST_CASE("Unknown enum values: stored on open enums, a warning when allowed on closed ones") {
  {
    tparse3::Plain plain;
    ValueCollector collector;
    TextFormat::Parser parser;
    parser.RecordErrorsTo(&collector);
    REQUIRE(parser.ParseFromString("open: 7 r_open: [-3, OPEN_ONE]", &plain));
    // The cast is needed because 7 has no named constant to compare with.
    EXPECT_EQ(static_cast<int>(plain.open()), 7);
    REQUIRE_EQ(plain.r_open_size(), 2);
    EXPECT_EQ(static_cast<int>(plain.r_open(0)), -3);
    // A second collector keeps the errors of the next parse apart from those of the first.
    ValueCollector named;
    parser.RecordErrorsTo(&named);
    EXPECT_FALSE(parser.ParseFromString("open: OPEN_SEVEN", &plain));
    REQUIRE_EQ(named.errors.size(), 1u);
    EXPECT_EQ(named.errors[0], "Unknown enumeration value of \"OPEN_SEVEN\" for field \"open\".");
  }
  // One text names an undeclared value and the other numbers it, so both lookups reach the
  // warning. The i32 that follows shows that the parse goes on after it.
  for (const char* text : {"color: BLUE i32: 1", "color: 99 i32: 1"}) {
    CAPTURE(text);
    tparse::Scalars scalars;
    ValueCollector collector;
    TextFormat::Parser parser;
    parser.RecordErrorsTo(&collector);
    parser.AllowUnknownEnum(true);
    EXPECT(parser.ParseFromString(text, &scalars));
    EXPECT(collector.errors.empty());
    REQUIRE_EQ(collector.warnings.size(), 1u);
    // Only the start is compared, since the quoted value differs between the two texts.
    EXPECT_EQ(collector.warnings[0].find("Unknown enumeration value of \""), 0u);
    EXPECT_FALSE(scalars.has_color());
    EXPECT_EQ(scalars.i32(), 1);
    // The dropped value leaves no trace in the unknown fields either; the warning is the sole
    // record of it.
    EXPECT(scalars.GetReflection()->GetUnknownFields(scalars).empty());
  }
}

TEST_CASE("The no-op test refuses a default written over a default, on fields without presence") {
  struct Case {
    const char* text;
    bool ok;
    // The value that n must hold afterwards, checked on failing rows as well.
    int n;
  };
  // In "n: 5 n: 0" the second write finds 5 stored, so it is a change and passes. -0.0 compares
  // equal to the default 0.0 and is refused, whereas NaN equals nothing and is accepted. The last
  // row passes because repeated fields are exempt.
  const Case cases[] = {
      {"n: 0", false, 0},
      {"n: 5 n: 0", true, 0},
      {"n: 0 s: \"x\"", false, 0},
      {"d: -0.0", false, 0},
      {"d: nan", true, 0},
      {"open: OPEN_ZERO", false, 0},
      {"open: 0", false, 0},
      {"s: \"\"", false, 0},
      {"n: 3", true, 3},
      {"r_open: [0, 0]", true, 0},
  };
  for (const Case& c : cases) {
    CAPTURE(c.text);
    tparse3::Plain plain;
    ValueCollector collector;
    TextFormat::Parser parser;
    parser.RecordErrorsTo(&collector);
    parser.ErrorOnNoOpFields(true);
    // The row "n: 5 n: 0" writes a singular field twice and needs this to reach the no-op test.
    parser.AllowSingularOverwrites(true);
    EXPECT_EQ(parser.ParseFromString(c.text, &plain), c.ok);
    EXPECT_EQ(plain.n(), c.n);
    if (!c.ok) {
      REQUIRE_EQ(collector.errors.size(), 1u);
      // The field's name varies by row, so the message is checked by its start and its end.
      EXPECT_EQ(collector.errors[0].find("Input field tparse3.Plain."), 0u);
      EXPECT(collector.errors[0].ends_with(" did not change resulting proto."));
    }
  }
  // The parse goes on after the no-op error.
  tparse3::Plain plain;
  ValueCollector collector;
  TextFormat::Parser parser;
  parser.RecordErrorsTo(&collector);
  parser.ErrorOnNoOpFields(true);
  // The parse as a whole fails, yet s is still assigned: IsNoOp reports the error while
  // ConsumeFieldValue returns true.
  EXPECT_FALSE(parser.ParseFromString("n: 0 s: \"x\"", &plain));
  EXPECT_EQ(plain.s(), "x");
  REQUIRE_EQ(collector.errors.size(), 1u);
  EXPECT_EQ(collector.errors[0], "Input field tparse3.Plain.n did not change resulting proto.");
  // Fields with presence are never tested.
  tparse::Scalars scalars;
  // The parser keeps its no-op setting from above; only the collector is replaced.
  ValueCollector quiet;
  parser.RecordErrorsTo(&quiet);
  EXPECT(parser.ParseFromString("i32: 0", &scalars));
  // Writing zero to a field with presence has a visible effect, because the field now counts as
  // set.
  EXPECT(scalars.has_i32());
}

}  // namespace
}  // namespace msg
