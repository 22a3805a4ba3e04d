/*
 * Checks the field rules one table at a time. Each row holds the arguments of a call and the
 * expected answer, and the loop captures inputs before checking so that a failure shows which row
 * it came from. The rules take labels, types and the syntax (2 or 3) as plain integers, so no
 * schema has to be compiled here.
 */
#include "msg/internal/field_rules.h"

#include "testing/test.h"

namespace msg::internal {
namespace {

// Label and type numbers as the descriptor schema defines them.
constexpr int kOptional = 1, kRepeated = 3;
constexpr int kInt32 = 5, kString = 9, kGroup = 10, kMessage = 11, kBytes = 12, kEnum = 14;

TEST_CASE("IsPacked follows the syntax and an explicit packed option") {
  struct Case {
    int label, type, syntax;
    // packed_set tells an absent option from an explicit one: a repeated int32 in syntax 3 is
    // packed when the option is absent, but not with packed = false.
    bool packed_set, packed, expected;
  };
  // Strings, bytes, messages and groups stay unpacked even where a row sets packed = true, and so
  // does a field that isn't repeated.
  const Case cases[] = {
      {kRepeated, kInt32, 3, false, false, true}, {kRepeated, kInt32, 2, false, false, false},
      {kRepeated, kInt32, 2, true, true, true},   {kRepeated, kInt32, 3, true, false, false},
      {kRepeated, kInt32, 3, true, true, true},   {kRepeated, kString, 3, false, false, false},
      {kRepeated, kBytes, 2, true, true, false},  {kRepeated, kMessage, 3, false, false, false},
      {kRepeated, kGroup, 2, true, true, false},  {kOptional, kInt32, 3, false, false, false},
      {kRepeated, kEnum, 3, false, false, true},
  };
  for (const Case& c : cases) {
    CAPTURE(c.label);
    CAPTURE(c.type);
    CAPTURE(c.syntax);
    CAPTURE(c.packed_set);
    EXPECT_EQ(IsPacked(c.label, c.type, c.syntax, c.packed_set, c.packed), c.expected);
  }
}

// The two answers differ for real oneof members and weak fields: these have presence but no
// has-bit.
TEST_CASE("HasHasbit and HasPresence") {
  struct Case {
    int label, type;
    bool in_oneof;
    int oneof_count;
    bool proto3_optional;
    int syntax;
    bool weak, hasbit, presence;
  };
  // A oneof with a single field is not proof of a proto3 optional: the row with count 1 and
  // proto3_optional false expects no has-bit.
  const Case cases[] = {
      {kOptional, kInt32, true, 1, true, 3, false, true, true},      // proto3 optional
      {kOptional, kInt32, false, 0, false, 3, false, false, false},  // plain proto3 scalar
      {kOptional, kInt32, true, 2, false, 3, false, false, true},    // real oneof member
      {kOptional, kInt32, true, 1, false, 2, false, false, true},    // one-field real oneof
      {kOptional, kMessage, false, 0, false, 2, true, false, true},  // weak
      {kOptional, kInt32, false, 0, false, 2, false, true, true},    // proto2 scalar
      {kOptional, kMessage, false, 0, false, 3, false, true, true},  // proto3 message
      {kOptional, kGroup, false, 0, false, 2, false, true, true},
      {kRepeated, kInt32, false, 0, false, 2, false, false, false},
      {kRepeated, kMessage, false, 0, false, 3, false, false, false},
  };
  for (const Case& c : cases) {
    CAPTURE(c.type);
    CAPTURE(c.in_oneof);
    CAPTURE(c.oneof_count);
    CAPTURE(c.syntax);
    CAPTURE(c.weak);
    EXPECT_EQ(
        HasHasbit(c.label, c.type, c.in_oneof, c.oneof_count, c.proto3_optional, c.syntax, c.weak),
        c.hasbit);
    EXPECT_EQ(HasPresence(c.label, c.type, c.in_oneof, c.syntax), c.presence);
  }
}

TEST_CASE("UTF-8 check mode, validation and closed enums") {
  struct Case {
    int syntax;
    bool enforce, lite, file_verification;
    Utf8CheckMode mode;
  };
  // Syntax 3 with enforcement is strict even for lite. Otherwise the rows give kVerify only when
  // the file is not lite and file_verification is on.
  const Case cases[] = {
      {3, true, true, false, Utf8CheckMode::kStrict},
      {3, false, false, true, Utf8CheckMode::kVerify},
      {3, false, true, true, Utf8CheckMode::kNone},
      {2, true, false, true, Utf8CheckMode::kVerify},
      {2, true, false, false, Utf8CheckMode::kNone},
      {2, true, true, true, Utf8CheckMode::kNone},
  };
  for (const Case& c : cases) {
    CAPTURE(c.syntax);
    CAPTURE(c.enforce);
    CAPTURE(c.lite);
    CAPTURE(c.file_verification);
    EXPECT(GetUtf8CheckMode(c.syntax, c.enforce, c.lite, c.file_verification) == c.mode);
  }
  // Validation needs all three: a string type, enforcement and syntax 3. Each of the false cases
  // changes just one of them.
  EXPECT(RequiresUtf8Validation(kString, true, 3));
  EXPECT_FALSE(RequiresUtf8Validation(kBytes, true, 3));
  EXPECT_FALSE(RequiresUtf8Validation(kString, false, 3));
  EXPECT_FALSE(RequiresUtf8Validation(kString, true, 2));
  EXPECT(IsClosedEnumField(kEnum, 2));
  EXPECT_FALSE(IsClosedEnumField(kEnum, 3));
  EXPECT_FALSE(IsClosedEnumField(kInt32, 2));
  // Either a true first argument or syntax 3 is enough; with neither, unknown values are not
  // preserved.
  EXPECT(PreservesUnknownEnumValues(true, kEnum, 2));
  EXPECT_FALSE(PreservesUnknownEnumValues(false, kEnum, 2));
  EXPECT(PreservesUnknownEnumValues(false, kEnum, 3));
}

}  // namespace
}  // namespace msg::internal
