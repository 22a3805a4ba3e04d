/*
 * Tests the schema compiler from the outside: schema text goes in, and the bytes, the errors or
 * the model that come back are compared with values spelled out by hand. Small encoders (Varint,
 * V, S, M, D, Fld) build the expected descriptor bytes independently of the compiler's writer, so
 * a mistake there cannot cancel itself out. One-file tests go through CompileText, which uses a
 * fresh Compiler each time and copies the outcome into a Result. Tests about imports, the model or
 * the source tree drive a Compiler directly. Expected errors carry exact lines and columns, so
 * moving text inside a schema changes them.
 */
#include "msg/compiler/compiler.h"

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <initializer_list>
#include <string>
#include <vector>

#include "msg/compiler/testing/canonical_checker.h"
#include "testing/test.h"

namespace msg::compiler {
namespace {

// An encoder of the test's own, so that expected bytes are spelled out field by field.
std::string Varint(uint64_t v) {
  std::string out;
  // Seven bits a byte, lowest group first; the high bit says more follow. The cast keeps just the
  // low eight bits of `v | 0x80`. 300 (0x12c) gives 0xac, then 300 >> 7 = 2 ends the loop and
  // gives 0x02. Zero skips the loop and still yields one byte.
  while (v >= 0x80) {
    out.push_back(static_cast<char>(v | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<char>(v));
  return out;
}
// A varint field: the tag is the number shifted left by three with wire type 0, so V(3, 1) is 0x18
// 0x01. The value is unsigned, so a negative number has to be passed as its 64-bit pattern, and a
// zigzag one already encoded.
std::string V(int n, uint64_t v) { return Varint(static_cast<uint64_t>(n) << 3) + Varint(v); }
// A length-delimited field (wire type 2), for strings and, through M, for nested messages. A
// literal passed here ends at its first NUL, because the view is made from a C string.
std::string S(int n, std::string_view s) {
  return Varint((static_cast<uint64_t>(n) << 3) | 2) + Varint(s.size()) + std::string(s);
}
// The parts are joined first because the length written in front of a nested message is that of
// its whole body. Parts stay in the order given, so callers list them in ascending field number.
std::string M(int n, std::initializer_list<std::string> parts) {
  std::string body;
  for (const std::string& p : parts) body += p;
  return S(n, body);
}
// A fixed64 field (wire type 1). Shifting the bits out lowest byte first gives the wire's
// little-endian order on a host of either byte order: 3.0 is 0x4008000000000000, hence six zero
// bytes, then 0x08 and 0x40.
std::string D(int n, double d) {
  uint64_t bits;
  std::memcpy(&bits, &d, sizeof(bits));
  std::string out = Varint((static_cast<uint64_t>(n) << 3) | 1);
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>(bits >> (8 * i)));
  return out;
}
// Joins top-level fields without a tag or length around them, since the file message itself has no
// such header.
std::string Cat(std::initializer_list<std::string> parts) {
  std::string out;
  for (const std::string& p : parts) out += p;
  return out;
}

// A field: name, number, label, type and what follows them.
std::string Fld(std::string_view name, int number, int label, int type,
                std::initializer_list<std::string> rest = {}) {
  // `rest` must hold numbers above 5 in ascending order to match canonical output. The result is
  // wrapped as field 2, a message's list of fields; extensions sit under another number and carry
  // an extendee between name and number, so the tests spell those out with M.
  std::string body = S(1, name) + V(3, number) + V(4, label) + V(5, type);
  for (const std::string& p : rest) body += p;
  return S(2, body);
}

// What is left of a compilation once its Compiler is gone; everything here is a copy, so nothing
// points into the compiler or its models.
struct Result {
  bool ok = false;
  std::string bytes;
  std::vector<std::string> errors;
};

// The file is named "t.proto", which is why expected errors start with that name and expected
// bytes with S(1, "t.proto"). No import directory is added, so a schema can import just the
// descriptor schema built into the tool.
Result CompileText(std::string_view text, CompileOptions options = {}) {
  Compiler compiler(options);
  compiler.AddSource("t.proto", std::string(text));
  Result r;
  r.ok = compiler.Compile("t.proto", &r.bytes);
  r.errors = compiler.errors();
  return r;
}

// Returns an empty string when there are no errors, so it can be captured before the test knows
// whether compilation succeeded.
std::string FirstError(const Result& r) { return r.errors.empty() ? "" : r.errors.front(); }

// One schema touches most kinds of element at once, and the whole output is compared, so a stray
// or misplaced field anywhere fails the test.
TEST_CASE("A proto2 schema gives the bytes written out by hand") {
  Result r = CompileText(R"(syntax = "proto2";
package g;
import "net/msg/proto/descriptor.proto";
extend msg.FieldOptions {
  optional sint32 weight = 50000;
}
message Outer {
  message Inner { optional int32 x = 1 [default = 0x10]; }
  enum Color { RED = 0; BLUE = 1; }
  optional Inner inner = 1 [(weight) = -1, deprecated = true];
  optional Color color = 2 [default = BLUE];
  oneof pick {
    string s = 3;
    bytes b = 4 [default = "\001a"];
  }
  optional group Item = 5 { optional double d = 6 [default = -inf]; }
  extensions 100 to max;
}
extend Outer { optional string note = 100 [default = "x\ty"]; }
service Svc { rpc Call (Outer) returns (Outer.Inner) { option deprecated = true; } }
)");
  CAPTURE(FirstError(r));
  REQUIRE(r.ok);
  // The top level follows field numbers, not source order: messages (4), the service (6), then
  // both extensions (7) in their order of declaration. No syntax field is written for proto2. The
  // group Item becomes a field named "item" of type 10 plus a nested message. `100 to max` is
  // stored with an exclusive end, 536870911 + 1 = 536870912. The default 0x10 is printed as "16";
  // the bytes default is stored escaped (`\001a`), while the string default keeps its raw tab.
  std::string expected = Cat({
      S(1, "t.proto"),
      S(2, "g"),
      S(3, "net/msg/proto/descriptor.proto"),
      M(4, {S(1, "Outer"),
            // Standard options first, then the custom one; sint32 -1 is the varint 1.
            Fld("inner", 1, 1, 11, {S(6, ".g.Outer.Inner"), M(8, {V(3, 1), V(50000, 1)})}),
            Fld("color", 2, 1, 14, {S(6, ".g.Outer.Color"), S(7, "BLUE")}),
            Fld("s", 3, 1, 9, {V(9, 0)}), Fld("b", 4, 1, 12, {S(7, "\\001a"), V(9, 0)}),
            Fld("item", 5, 1, 10, {S(6, ".g.Outer.Item")}),
            M(3, {S(1, "Inner"), Fld("x", 1, 1, 5, {S(7, "16")})}),
            M(3, {S(1, "Item"), Fld("d", 6, 1, 1, {S(7, "-inf")})}),
            M(4, {S(1, "Color"), M(2, {S(1, "RED"), V(2, 0)}), M(2, {S(1, "BLUE"), V(2, 1)})}),
            M(5, {V(1, 100), V(2, 536870912)}), M(8, {S(1, "pick")})}),
      M(6, {S(1, "Svc"),
            M(2, {S(1, "Call"), S(2, ".g.Outer"), S(3, ".g.Outer.Inner"), M(4, {V(33, 1)})})}),
      M(7, {S(1, "weight"), S(2, ".msg.FieldOptions"), V(3, 50000), V(4, 1), V(5, 17)}),
      M(7, {S(1, "note"), S(2, ".g.Outer"), V(3, 100), V(4, 1), V(5, 9), S(7, "x\ty")}),
  });
  EXPECT_EQ(r.bytes, expected);
  // Equality alone would not show that the hand-written bytes are canonical, so the checker goes
  // over them too; an empty text means it has no complaint.
  EXPECT_EQ(testing::CheckCanonicalFile(r.bytes), "");
}

TEST_CASE("A proto3 schema gives the bytes written out by hand") {
  Result r = CompileText(R"(syntax = "proto3";
package h;
message M {
  optional int32 a = 1;
  map<string, M> kids = 2;
  oneof o { int32 c = 3; }
  repeated int32 r = 4;
  repeated int32 u = 5 [packed = false, json_name = "uu"];
}
)");
  CAPTURE(FirstError(r));
  REQUIRE(r.ok);
  // The proto3 `optional` on a costs two fields: oneof index 1 (9) and the proto3_optional mark
  // (17). Index 0 belongs to o although a is declared first. The map turns into a repeated message
  // field whose nested KidsEntry has the map_entry option (7) set. For u, the json_name (10)
  // follows the options (8), again by number. Unlike proto2, the syntax is written, as field 12.
  std::string expected = Cat({
      S(1, "t.proto"),
      S(2, "h"),
      M(4, {S(1, "M"),
            // The synthetic oneof of a comes after the real one.
            Fld("a", 1, 1, 5, {V(9, 1), V(17, 1)}), Fld("kids", 2, 3, 11, {S(6, ".h.M.KidsEntry")}),
            Fld("c", 3, 1, 5, {V(9, 0)}), Fld("r", 4, 3, 5),
            Fld("u", 5, 3, 5, {M(8, {V(2, 0)}), S(10, "uu")}),
            M(3, {S(1, "KidsEntry"), Fld("key", 1, 1, 9), Fld("value", 2, 1, 11, {S(6, ".h.M")}),
                  M(7, {V(7, 1)})}),
            M(8, {S(1, "o")}), M(8, {S(1, "_a")})}),
      S(12, "proto3"),
  });
  EXPECT_EQ(r.bytes, expected);
}

// What follows the name, number, label and type of field f (int32 1), as compiled: its options.
std::string FieldOptionsOf(const Result& r) {
  // The length byte in S(1, "f") keeps longer names such as "flt" or "flag" from matching.
  const std::string head = S(1, "f") + V(3, 1) + V(4, 1) + V(5, 5);
  // The text returned runs to the end of the file's bytes, not to the end of the field, so callers
  // should compare a prefix. An f that is missing gives an empty string, which matches no expected
  // options.
  size_t at = r.bytes.find(head);
  return at == std::string::npos ? "" : r.bytes.substr(at + head.size());
}

TEST_CASE("Option values are checked and encoded by their field's type") {
  const std::string prelude = R"(syntax = "proto2";
package p;
import "net/msg/proto/descriptor.proto";
message Agg { optional int32 a = 1; repeated int32 b = 2; optional Agg sub = 3;
              optional group G = 4 { optional string s = 5; } }
enum E { E0 = 0; E1 = 1; }
enum Other { OTHER = 0; }
extend msg.FieldOptions {
  optional int32 i32 = 50001; optional sint32 s32 = 50002; optional uint32 u32 = 50003;
  optional int64 i64 = 50004; optional double dbl = 50005; optional float flt = 50006;
  optional bool flag = 50007; optional E en = 50008; optional string str = 50009;
  optional Agg agg = 50010; repeated int32 many = 50011; optional fixed32 fx = 50012;
}
message M { optional int32 f = 1 [)";
  struct Case {
    const char* options;
    std::string expected;  // the field's options message, or the first error's text
    bool ok;
  };
  // An int32 of -1 is sign-extended to 64 bits, a sint32 of -1 is zigzag 1, and a fixed32 takes
  // four bytes, whose NULs need the explicit length 4. Options come out by number, not as written:
  // packed (2), deprecated (3), flag (50007). A group value sits between start and end tags (wire
  // types 3 and 4) with no length. `(agg).a` and `(agg).b` merge into one message, but `(agg).a`
  // after a whole `(agg)` is refused, at the column of the part `a`. A negative number's error
  // points at its minus sign.
  const Case cases[] = {
      {"(i32) = -1", M(8, {V(50001, ~uint64_t{0})}), true},
      {"(s32) = -1", M(8, {V(50002, 1)}), true},
      {"(i64) = -9223372036854775808", M(8, {V(50004, uint64_t{1} << 63)}), true},
      {"(dbl) = 3", M(8, {D(50005, 3.0)}), true},
      {"(fx) = 7", M(8, {Varint(50012 << 3 | 5) + std::string("\x07\0\0\0", 4)}), true},
      {"(en) = E1", M(8, {V(50008, 1)}), true},
      {"(str) = \"a\" \"b\"", M(8, {S(50009, "ab")}), true},
      {"(many) = 1, (many) = 2", M(8, {V(50011, 1), V(50011, 2)}), true},
      {"packed = false, (flag) = true, deprecated = true", M(8, {V(2, 0), V(3, 1), V(50007, 1)}),
       true},
      {"(agg) = { a: 1 b: [2, 3] sub { a: 4 } G { s: \"x\" } }",
       M(8, {M(50010, {V(1, 1), V(2, 2), V(2, 3), M(3, {V(1, 4)}),
                       Varint(4 << 3 | 3) + S(5, "x") + Varint(4 << 3 | 4)})}),
       true},
      {"(agg).a = 1, (agg).b = 2", M(8, {M(50010, {V(1, 1), V(2, 2)})}), true},
      {"(i32) = 2147483648",
       "t.proto:14:43: Value out of range, -2147483648 to 2147483647, for int32 option "
       "\"p.i32\".",
       false},
      {"(i32) = -2147483649",
       "t.proto:14:43: Value out of range, -2147483648 to 2147483647, for int32 option "
       "\"p.i32\".",
       false},
      {"(i32) = 1.5",
       "t.proto:14:43: Value must be integer, from -2147483648 to 2147483647, for int32 option "
       "\"p.i32\".",
       false},
      {"(u32) = -1",
       "t.proto:14:43: Value must be integer, from 0 to 4294967295, for uint32 option "
       "\"p.u32\".",
       false},
      {"(i64) = 9223372036854775808",
       "t.proto:14:43: Value out of range, -9223372036854775808 to 9223372036854775807, for "
       "int64 option \"p.i64\".",
       false},
      {"(flag) = True",
       "t.proto:14:44: Value must be \"true\" or \"false\" for boolean option \"p.flag\".", false},
      {"(en) = OTHER",
       "t.proto:14:42: Enum type \"p.E\" has no value named \"OTHER\" for option \"p.en\". This "
       "appears to be a value from a sibling type.",
       false},
      {"(str) = 5", "t.proto:14:43: Value must be quoted string for string option \"p.str\".",
       false},
      {"(agg) = 5",
       "t.proto:14:43: Option \"p.agg\" is a message. To set the entire message, use syntax like "
       "\"agg = { <proto text format> }\". To set fields within it, use syntax like \"agg.foo = "
       "value\".",
       false},
      {"(agg) = { a: 1 }, (agg).a = 2", "t.proto:14:59: Option \"(agg).a\" was already set.",
       false},
      {"(agg) = { a: 1 a: 2 }",
       "t.proto:14:50: Error while parsing option value for \"agg\": Non-repeated field \"a\" is "
       "specified multiple times.",
       false},
      {"(agg) = { zz: 1 }",
       "t.proto:14:45: Error while parsing option value for \"agg\": Message type \"p.Agg\" has "
       "no field named \"zz\".",
       false},
      {"(i32).x = 1", "t.proto:14:35: Option \"(i32)\" is an atomic type, not a message.", false},
      {"(nope) = 1",
       "t.proto:14:35: Option \"(nope)\" unknown. Ensure that your proto definition file imports "
       "the proto which defines the option.",
       false},
      {"(E0.x) = 1",
       "t.proto:14:35: Option \"(E0.x)\" unknown. Ensure that your proto definition file imports "
       "the proto which defines the option.", false},
      {"(Agg.x) = 1",
       "t.proto:14:35: Option \"(Agg.x)\" is resolved to \"(p.Agg.x)\", which is not defined. The "
       "innermost scope is searched first in name resolution. Consider using a leading '.'(i.e., "
       "\"(.Agg.x)\") to start from the outermost scope.", false},
      {"uninterpreted_option = 1",
       "t.proto:14:35: Option must not use reserved name \"uninterpreted_option\".", false},
  };
  for (const Case& c : cases) {
    CAPTURE(c.options);
    Result r = CompileText(prelude + c.options + "]; }\n");
    REQUIRE_EQ(r.ok, c.ok);
    if (c.ok) {
      EXPECT_EQ(testing::CheckCanonicalFile(r.bytes), "");
      std::string options = FieldOptionsOf(r);
      // Comparing a prefix still checks the whole options message, because the expected text
      // begins with its tag and length: one extra option would change the length.
      EXPECT_EQ(options.substr(0, c.expected.size()), c.expected);
    } else {
      EXPECT_EQ(FirstError(r), c.expected);
    }
  }
}

// Most of these schemas have no syntax line and so follow proto2 rules, which is why a field
// without a label is an error here.
TEST_CASE("Bad schemas are refused with the text at the line and column") {
  struct Case {
    const char* schema;
    const char* error;
  };
  // The position is that of the offending token: the name for a duplicate, the number for a number
  // clash, the `}` where a semicolon was expected, the opening quote of an unfinished string.
  // 4294967297 is 2^32 + 1, which would pass as 1 if cut to 32 bits. In the Bar.Baz case the first
  // part binds to the inner Bar and the search does not fall back to the outer one. The
  // `deprecated = 1` and FieldOptions cases show that the descriptor schema is loaded even without
  // an import.
  const Case cases[] = {
      {"message A {}\nmessage A {}\n", "t.proto:2:9: \"A\" is already defined."},
      {"package pkg;\nmessage A {}\nenum A { X = 0; }\n",
       "t.proto:3:6: \"A\" is already defined in \"pkg\"."},
      {"message A {\n  optional int32 x = 1;\n  optional int32 y = 1;\n}\n",
       "t.proto:3:22: Field number 1 has already been used in \"A\" by field \"x\"."},
      {"package pkg;\nmessage Bar { message Baz {} }\nmessage Outer {\n"
       "  message Bar {}\n  optional Bar.Baz f = 1;\n}\n",
       "t.proto:5:12: \"Bar.Baz\" is resolved to \"pkg.Outer.Bar.Baz\", which is not defined. The "
       "innermost scope is searched first in name resolution. Consider using a leading '.'(i.e., "
       "\".Bar.Baz\") to start from the outermost scope."},
      {"message A {\n  reserved 5 to 9;\n  optional int32 x = 7;\n}\n",
       "t.proto:3:22: Field \"x\" uses reserved number 7."},
      {"message A {\n  reserved \"x\";\n  optional int32 x = 1;\n}\n",
       "t.proto:3:18: Field name \"x\" is reserved."},
      {"message A {\n  optional int32 x = 1 [default = 4294967297];\n}\n",
       "t.proto:2:35: Couldn't parse default value \"4294967297\"."},
      {"message A {\n  optional uint64 x = 1 [default = -1];\n}\n",
       "t.proto:2:36: Couldn't parse default value \"-1\"."},
      {"message A {\n  optional int32 x = 1 [default = 10abc];\n}\n",
       "t.proto:2:37: Need space between number and identifier."},
      {"message A {\n  optional bool x = 1 [default = TRUE];\n}\n",
       "t.proto:2:34: Boolean default must be true or false."},
      {"message A { optional int32 x = 1 [deprecated = 1]; }\n",
       "t.proto:1:48: Value must be identifier for boolean option "
       "\"msg.FieldOptions.deprecated\"."},
      {"message A { optional Nope x = 1; }\n", "t.proto:1:22: \"Nope\" is not defined."},
      {"message A { optional int32 x = 0; }\n",
       "t.proto:1:32: Field numbers must be positive integers."},
      {"message A { optional int32 x = 536870912; }\n",
       "t.proto:1:32: Field numbers cannot be greater than 536870911."},
      {"message A { extensions 10 to 20; optional int32 x = 15; }\n",
       "t.proto:1:53: Extension range 10 to 20 includes field \"x\" (15)."},
      {"message A { extensions 10 to 20; }\nextend A { optional int32 y = 5; }\n",
       "t.proto:2:31: \"A\" does not declare 5 as an extension number."},
      {"enum E { A = 0; B = 0; }\n",
       "t.proto:1:21: \"B\" uses the same enum value as \"A\". If this is intended, set 'option "
       "allow_alias = true;' to the enum definition."},
      {"enum E { }\n", "t.proto:1:6: Enums must contain at least one value."},
      {"message A { optional int32 x = 1 }\n", "t.proto:1:34: Expected \";\"."},
      {"message A { int32 x = 1; }\n",
       "t.proto:1:13: Expected \"required\", \"optional\", or \"repeated\"."},
      {"edition = \"2023\";\n",
       "t.proto:1:1: Edition files are not supported; use syntax \"proto2\" or \"proto3\"."},
      {"import \"missing.proto\";\n",
       "t.proto:1:8: Import \"missing.proto\" was not found or had errors."},
      {"message A { optional string s = 1 [default = \"abc]; }\n",
       "t.proto:1:46: String literals cannot cross line boundaries."},
      {"syntax = \"proto3\";\nmessage A { required int32 x = 1; }\n",
       "t.proto:2:13: Required fields are not allowed in proto3."},
      {"message A { repeated map<string, int32> m = 1; }\n",
       "t.proto:1:22: Field labels (required/optional/repeated) are not allowed on map fields."},
      {"package msg;\nmessage FieldOptions {}\n",
       "t.proto:2:9: \"msg.FieldOptions\" is already defined in file "
       "\"net/msg/proto/descriptor.proto\"."},
      {"message A { map<float, int32> m = 1; }\n",
       "t.proto:1:13: Key in map fields cannot be float/double, bytes or message types."},
  };
  for (const Case& c : cases) {
    CAPTURE(c.schema);
    Result r = CompileText(c.schema);
    EXPECT_FALSE(r.ok);
    // Just the first error is compared, so a schema may go on to produce others, but the order in
    // which the checks report matters.
    EXPECT_EQ(FirstError(r), c.error);
  }
  // 511 bytes of package name are accepted, 512 are not.
  const std::string name511 = std::string(255, 'a') + "." + std::string(255, 'b');
  // The dot counts: 255 + 1 + 255 = 511. The next check appends one letter to the second part to
  // reach 512.
  EXPECT(CompileText("package " + name511 + ";\n").ok);
  EXPECT_EQ(FirstError(CompileText("package " + name511 + "c;\n")),
            "t.proto:1:9: Package name is too long");
}

TEST_CASE("Enum values are siblings of their enum") {
  const std::string note_tail =
      ": Note that enum values use C++ scoping rules, meaning that enum values are siblings of "
      "their type, not children of it.  Therefore, \"V\" must be unique within ";
  // V is registered as "p.V" rather than "p.E2.V", so the second enum's value collides with the
  // first's. Two errors are expected at the same position, the plain one and then the explanation.
  Result r = CompileText("package p;\nenum E1 { V = 0; }\nenum E2 { V = 0; }\n");
  REQUIRE_EQ(r.errors.size(), 2u);
  EXPECT_EQ(r.errors[0], "t.proto:3:11: \"V\" is already defined in \"p\".");
  EXPECT_EQ(r.errors[1], "t.proto:3:11" + note_tail + "\"p\", not just within \"E2\".");
  // Without a package the enclosing scope has no name, so the note says "the global scope" where
  // it otherwise quotes the package.
  r = CompileText("enum E1 { V = 0; }\nenum E2 { V = 0; }\n");
  REQUIRE_EQ(r.errors.size(), 2u);
  EXPECT_EQ(r.errors[1], "t.proto:2:11" + note_tail + "the global scope, not just within \"E2\".");
}

TEST_CASE("A message at level 32 is refused; level 31 is built") {
  auto nest = [](int levels) {
    std::string text;
    for (int i = 0; i < levels; ++i) text += "message M" + std::to_string(i) + " {\n";
    text += std::string(levels, '}') + "\n";
    return text;
  };
  EXPECT(CompileText(nest(31)).ok);
  Result r = CompileText(nest(32));
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(FirstError(r), "t.proto:32:9: Reached maximum recursion limit for nested messages.");
}

TEST_CASE("\"map\" without \"<\" is a type name") {
  // The package, the message and the would-be keyword share one name. From inside A, `map` has to
  // resolve to the message map.map before the package map is reached, and `map.In` then continues
  // inside that message.
  Result r = CompileText("syntax = \"proto3\";\npackage map;\nmessage map { message In {} }\n"
                         "message A { map m = 1; map.In n = 2; }\n");
  CAPTURE(FirstError(r));
  REQUIRE(r.ok);
  // Joining the two fields before searching also checks that they are adjacent, with nothing
  // written after the first one's type name.
  EXPECT_NE(r.bytes.find(Fld("m", 1, 1, 11, {S(6, ".map.map")}) +
                         Fld("n", 2, 1, 11, {S(6, ".map.map.In")})),
            std::string::npos);
}

TEST_CASE("A message set's extension range reaches the largest int32") {
  // In a message set `max` is written as the end 2147483647, the largest int32, instead of the
  // usual 536870912. That lets the extension number 2000000000 fall inside the range.
  Result r = CompileText(
      "message Set {\n  option message_set_wire_format = true;\n  extensions 4 to max;\n}\n"
      "message Item {}\nextend Set { optional Item item = 2000000000; }\n");
  CAPTURE(FirstError(r));
  REQUIRE(r.ok);
  EXPECT_NE(r.bytes.find(M(5, {V(1, 4), V(2, 2147483647)})), std::string::npos);
  // The same range without the message set option ends at 536870912, so the same number lies
  // outside it and the extension is refused.
  r = CompileText("message Plain {\n  extensions 4 to max;\n}\n"
                  "message Item {}\nextend Plain { optional Item item = 2000000000; }\n");
  EXPECT_EQ(FirstError(r), "t.proto:5:37: \"Plain\" does not declare 2000000000 as an extension "
                           "number.");
}

TEST_CASE("A name only another file defines needs that file imported") {
  // Visibility follows public imports only. d sees a.A because c imports a publicly; b's plain
  // import of a is not passed on. All files share one Compiler, and sources may be added between
  // compilations.
  Compiler compiler;
  compiler.AddSource("a.proto", "package a; message A {}\n");
  compiler.AddSource("b.proto", "import \"a.proto\"; package b; message B {}\n");
  compiler.AddSource("c.proto", "import public \"a.proto\"; package c;\n");
  compiler.AddSource("d.proto",
                     "import \"b.proto\"; import \"c.proto\"; package d;\n"
                     "message D { optional a.A x = 1; optional b.B y = 2; }\n");
  std::string bytes;
  EXPECT(compiler.Compile("d.proto", &bytes));  // a.A through c's public import
  compiler.AddSource("e.proto",
                     "import \"b.proto\"; package e; message E { optional a.A x = 1; }\n");
  // a.proto is loaded here by way of b but not visible to e, so the error can name the defining
  // file instead of just saying the name is not defined.
  EXPECT_FALSE(compiler.Compile("e.proto", &bytes));
  EXPECT_EQ(compiler.errors().back(),
            "e.proto:1:51: \"a.A\" seems to be defined in \"a.proto\", which is not imported by "
            "\"e.proto\".  To use it here, please add the necessary import.");
}

TEST_CASE("Defaults are written as the descriptor objects print them") {
  struct Case {
    const char* field;
    const char* expected;
  };
  // Integers lose their base (010 is octal, so "8"), and floating values are printed with as few
  // digits as read back to the same value of the field's own type, so 0.1 stays "0.1" for float
  // and double alike. The last two cases take the same literal: a string keeps the raw characters,
  // whereas bytes are stored as escaped text.
  const Case cases[] = {
      {"optional int32 f = 1 [default = 0x10]", "16"},
      {"optional int32 f = 1 [default = -2147483648]", "-2147483648"},
      {"optional uint64 f = 1 [default = 18446744073709551615]", "18446744073709551615"},
      {"optional sint64 f = 1 [default = 010]", "8"},
      {"optional double f = 1 [default = 1e10]", "10000000000"},
      {"optional double f = 1 [default = 0.1]", "0.1"},
      {"optional double f = 1 [default = 0.30000000000000004]", "0.30000000000000004"},
      {"optional double f = 1 [default = nan]", "nan"},
      {"optional double f = 1 [default = 1.7976931348623157e308]", "1.7976931348623157e+308"},
      {"optional double f = 1 [default = -1.7976931348623157e308]", "-1.7976931348623157e+308"},
      {"optional float f = 1 [default = 0.1]", "0.1"},
      {"optional float f = 1 [default = 1e39]", "inf"},
      // Half a unit past the largest float still rounds to it; the next double does not.
      {"optional float f = 1 [default = 3.4028235677973366e38]", "3.4028235e+38"},
      {"optional float f = 1 [default = 3.402823567797337e38]", "inf"},
      {"optional float f = 1 [default = -3.4028235677973366e38]", "-3.4028235e+38"},
      {"optional bool f = 1 [default = false]", "false"},
      {"optional string f = 1 [default = \"a\\\"\\n\\001\"]", "a\"\n\001"},
      {"optional bytes f = 1 [default = \"a\\\"\\n\\001\"]", "a\\\"\\n\\001"},
  };
  for (const Case& c : cases) {
    CAPTURE(c.field);
    Result r = CompileText(std::string("message A { ") + c.field + "; }\n");
    CAPTURE(FirstError(r));
    REQUIRE(r.ok);
    // The search includes the tag and the length, so a value cannot match inside a longer one:
    // "inf" has length 3 and is not found in "-inf", which has length 4.
    std::string want = S(7, c.expected);
    EXPECT_NE(r.bytes.find(want), std::string::npos);
  }
}

TEST_CASE("The per-field compiler options stay out of the bytes and in the model") {
  Compiler compiler;
  compiler.AddSource("t.proto",
                     "message L { optional int32 x = 1; }\n"
                     "message A {\n"
                     "  optional bytes b = 1 [inlined = true, ctype = CORD];\n"
                     "  optional string s = 2 [utf8 = strict, split = true];\n"
                     "  repeated L l = 3 [group = true];\n"
                     "}\n");
  std::string bytes;
  REQUIRE(compiler.Compile("t.proto", &bytes));
  const FileModel* file = compiler.FindFile("t.proto");
  REQUIRE(file != nullptr);
  // Messages keep their order of declaration, so index 1 is A, after L. The reference points into
  // a model held by the compiler, which must outlive it.
  const MessageModel& a = *file->messages[1];
  EXPECT(a.fields[0].inlined);
  EXPECT(a.fields[1].utf8_strict);
  EXPECT(a.fields[1].split);
  // `group = true` changes the field's type itself, so unlike the other flags it does reach the
  // bytes, as type 10 with the type name still ".L".
  EXPECT_EQ(a.fields[2].type, kTypeGroup);
  // The lookup is keyed by the address of the element's own statement list, so it needs the member
  // of the model; a copy of the vector would not be found.
  const OptionValues* options = compiler.FindOptions(a.fields[0].options);
  REQUIRE(options != nullptr);
  // Two options were written on b, but `inlined` lives in the model alone, which leaves ctype as
  // the single entry. Its payload is the bare varint of CORD, 1, without a tag.
  REQUIRE_EQ(options->fields.size(), 1u);
  EXPECT_EQ(options->fields.begin()->first, 1);  // ctype
  EXPECT_EQ(options->fields.begin()->second.scalars, std::vector<std::string>{"\x01"});
  // s had just the compiler's own options, so it gets no options message at all, not even an empty
  // one.
  std::string expected_fields =
      Fld("b", 1, 1, 12, {M(8, {V(1, 1)})}) + Fld("s", 2, 1, 9) + Fld("l", 3, 3, 10, {S(6, ".L")});
  EXPECT_NE(bytes.find(expected_fields), std::string::npos);
}

TEST_CASE("Every schema of the tree compiles to canonical bytes") {
  const std::filesystem::path root = VORNEL_SOURCE_DIR "/src";
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
    std::string extension = entry.path().extension().string();
    if (entry.is_regular_file() && (extension == ".proto" || extension == ".schema")) {
      // Names are relative to the root because that is how imports spell them, and the same root
      // is given to the compiler as its import directory.
      names.push_back(entry.path().lexically_relative(root).string());
    }
  }
  // Guards against a walk that finds nothing, in which case the loop below would pass without
  // compiling a file.
  REQUIRE_GE(names.size(), 3u);  // the descriptor schema, the empty message, the test schema
  for (const std::string& name : names) {
    CAPTURE(name);
    // A new Compiler per schema makes each one load its own imports, so none depends on what an
    // earlier one left behind.
    Compiler compiler;
    compiler.AddImportDirectory(root.string());
    std::string bytes;
    bool ok = compiler.Compile(name, &bytes);
    CAPTURE(compiler.errors().empty() ? "" : compiler.errors().front());
    REQUIRE(ok);
    EXPECT_EQ(testing::CheckCanonicalFile(bytes), "");
  }
}

TEST_CASE("The uninterpreted switch writes options as the schema gave them") {
  CompileOptions options;
  options.interpret_options = false;
  // Neither my.opt nor o is declared anywhere. That is accepted because with interpretation off
  // the option names are not resolved.
  Result r = CompileText(
      "message A { optional int32 x = 1 [(my.opt).a = -5, deprecated = true, (o) = { a: 1 }]; }\n",
      options);
  CAPTURE(FirstError(r));
  REQUIRE(r.ok);
  // Each option is one field 999, in source order, so deprecated is not moved to the front. A name
  // is a list of parts, with the flag set for those in parentheses; `my.opt` is one part despite
  // its dot. The value's field depends on its form: 5 for a negative integer, 3 for an identifier,
  // 8 for the text between braces, spaces included.
  std::string uninterpreted =
      M(8, {
               M(999, {M(2, {S(1, "my.opt"), V(2, 1)}), M(2, {S(1, "a"), V(2, 0)}),
                       V(5, static_cast<uint64_t>(-5))}),
               M(999, {M(2, {S(1, "deprecated"), V(2, 0)}), S(3, "true")}),
               M(999, {M(2, {S(1, "o"), V(2, 1)}), S(8, " a: 1 ")}),
           });
  EXPECT_NE(r.bytes.find(uninterpreted), std::string::npos);
  EXPECT_EQ(testing::CheckCanonicalFile(r.bytes), "");

  // With source information, each option has a location with its name parts and value below it.
  options.source_code_info = true;
  r = CompileText("message A {\n  option (o).p = 5;\n}\n", options);
  CAPTURE(FirstError(r));
  REQUIRE(r.ok);
  // Path and span are packed lists: the varints are joined and written as one length-delimited
  // field each.
  auto location = [](std::initializer_list<int> path, std::initializer_list<int> span) {
    std::string p, s;
    for (int i : path) p += Varint(static_cast<uint64_t>(i));
    for (int i : span) s += Varint(static_cast<uint64_t>(i));
    return M(1, {S(1, p), S(2, s)});
  };
  // Spans count from zero with an exclusive end, and an element on one line has three numbers:
  // line, start, end. In `  option (o).p = 5;` the statement covers 2 to 19, `(o)` 9 to 12, `p` 13
  // to 14 and the value 17 to 18. Below the option's path, 2 and an index select a name part and 4
  // the positive integer.
  EXPECT_NE(r.bytes.find(location({4, 0, 7, 999, 0}, {1, 2, 19}) +
                         location({4, 0, 7, 999, 0, 2, 0}, {1, 9, 12}) +
                         location({4, 0, 7, 999, 0, 2, 1}, {1, 13, 14}) +
                         location({4, 0, 7, 999, 0, 4}, {1, 17, 18})),
            std::string::npos);
}

TEST_CASE("Source information gives paths, spans and comments") {
  CompileOptions options;
  options.source_code_info = true;
  // The comment after the opening brace counts as the message's trailing comment. Comment text is
  // stored without its slashes but with the leading space and the line break.
  Result r = CompileText(
      "package p;\n"
      "// Lead\n"
      "message A {  // Trail\n"
      "  optional int32 x = 1 [deprecated = true];\n"
      "}\n",
      options);
  CAPTURE(FirstError(r));
  REQUIRE(r.ok);
  // The message [4, 0]: lines 2 to 4 (0-based), with both comments.
  EXPECT_NE(r.bytes.find(M(1, {S(1, Varint(4) + Varint(0)),
                               S(2, Varint(2) + Varint(0) + Varint(4) + Varint(1)), S(3, " Lead\n"),
                               S(4, " Trail\n")})),
            std::string::npos);
  // The interpreted option moved to its field's path: [4, 0, 2, 0, 8, 3].
  std::string option_path = Varint(4) + Varint(0) + Varint(2) + Varint(0) + Varint(8) + Varint(3);
  // `deprecated = true` is on the fourth line, so 3 from zero, and covers columns 24 to 41,
  // without the brackets. The path ends in the number of the option's field, where the
  // uninterpreted form has 999 and an index.
  EXPECT_NE(r.bytes.find(M(1, {S(1, option_path), S(2, Varint(3) + Varint(24) + Varint(41))})),
            std::string::npos);
  EXPECT_EQ(testing::CheckCanonicalFile(r.bytes), "");
}

}  // namespace
}  // namespace msg::compiler
