// How a field behaves on the wire and in generated classes, derived from plain facts about it:
// its label, type, file syntax and a few options. The schema compiler and the descriptor objects
// both answer these questions, so the rules live here once, as constexpr functions over plain
// values, with no dependency on either.
//
// Types and labels use their wire numbers (type 1 double .. 18 sint64; label 1 optional,
// 2 required, 3 repeated); syntax is 2 or 3.
#ifndef MSG_INTERNAL_FIELD_RULES_H_
#define MSG_INTERNAL_FIELD_RULES_H_

namespace msg::internal {

inline constexpr int kRuleTypeString = 9;
inline constexpr int kRuleTypeGroup = 10;
inline constexpr int kRuleTypeMessage = 11;
inline constexpr int kRuleTypeBytes = 12;
inline constexpr int kRuleTypeEnum = 14;
inline constexpr int kRuleLabelRepeated = 3;

// How strictly a string field's UTF-8 is checked when parsed.
enum class Utf8CheckMode { kStrict = 0, kVerify = 1, kNone = 2 };

constexpr bool IsMessageOrGroupType(int type) {
  return type == kRuleTypeGroup || type == kRuleTypeMessage;
}

// Repeated scalars may be packed; strings, bytes, groups and messages never.
constexpr bool IsPackable(int label, int type) {
  return label == kRuleLabelRepeated && type != kRuleTypeString && type != kRuleTypeGroup &&
         type != kRuleTypeMessage && type != kRuleTypeBytes;
}

// `packed_set` says whether the field's options carry `packed` at all, `packed` its value.
// proto2 packs only on request; proto3 packs unless asked not to.
constexpr bool IsPacked(int label, int type, int syntax, bool packed_set, bool packed) {
  if (!IsPackable(label, type)) return false;
  if (syntax == 2) return packed_set && packed;
  return !(packed_set && !packed);
}

// Whether "is this field set" can be asked of a singular field.
constexpr bool HasPresence(int label, int type, bool in_oneof, int syntax) {
  if (label == kRuleLabelRepeated) return false;
  if (IsMessageOrGroupType(type) || in_oneof) return true;
  return syntax == 2;
}

// Whether generated code gives the field a has-bit. A field in a oneof has one only when the
// oneof is the synthetic one-field oneof of a proto3 optional field.
constexpr bool HasHasbit(int label, int type, bool in_oneof, int oneof_field_count,
                         bool proto3_optional, int syntax, bool weak) {
  if (label == kRuleLabelRepeated) return false;
  if (in_oneof) {
    if (!(oneof_field_count == 1 && proto3_optional)) return false;
  } else if (!IsMessageOrGroupType(type) && syntax != 2) {
    return false;
  }
  return !weak;
}

// `enforce_utf8` is the field option (default true); `file_utf8_verification` the file option
// `cc_utf8_verification` (default true). The field's type is not consulted.
constexpr Utf8CheckMode GetUtf8CheckMode(int syntax, bool enforce_utf8, bool is_lite,
                                         bool file_utf8_verification) {
  if (syntax == 3 && enforce_utf8) return Utf8CheckMode::kStrict;
  if (is_lite || !file_utf8_verification) return Utf8CheckMode::kNone;
  return Utf8CheckMode::kVerify;
}

constexpr bool RequiresUtf8Validation(int type, bool enforce_utf8, int syntax) {
  return type == kRuleTypeString && enforce_utf8 && syntax == 3;
}

// proto2 enums are closed: an unknown number read from the wire goes to the unknown fields.
constexpr bool IsClosedEnumField(int type, int syntax) {
  return type == kRuleTypeEnum && syntax == 2;
}

// Whether unknown enum numbers are kept in the field itself (`cc_open_enum` forces it).
constexpr bool PreservesUnknownEnumValues(bool cc_open_enum, int type, int syntax) {
  return cc_open_enum || !IsClosedEnumField(type, syntax);
}

}  // namespace msg::internal

#endif  // MSG_INTERNAL_FIELD_RULES_H_
