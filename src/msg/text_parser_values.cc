// The text-format parser's reading of scalar values: numbers with the range of their field's type,
// booleans, enum values by name or number, quoted strings, the packed-string form of repeated
// scalar fields and the test that refuses assignments which change nothing.
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <type_traits>

#include "core/log/log.h"
#include "core/strings/ascii.h"
#include "core/strings/str_cat.h"
#include "msg/descriptor.h"
#include "msg/internal/text_parser.h"
#include "msg/io/array_input_stream.h"
#include "msg/io/coded_input_stream.h"
#include "msg/io/coded_output_stream.h"
#include "msg/io/string_output_stream.h"
#include "msg/io/strtod.h"
#include "msg/io/tokenizer.h"
#include "msg/message.h"
#include "msg/reflection.h"

namespace msg {
namespace {

// The limits are held as uint64_t because ConsumeSignedInteger raises them before use. For int32,
// 2147483647 becomes 2 * 2147483647 + 1 = 4294967295 for a 0x form and 2147483648 after a minus
// sign, and neither fits the signed type itself.
constexpr uint64_t kMaxInt32Value = std::numeric_limits<int32_t>::max();
constexpr uint64_t kMaxInt64Value = std::numeric_limits<int64_t>::max();
constexpr uint64_t kMaxUInt32Value = std::numeric_limits<uint32_t>::max();
constexpr uint64_t kMaxUInt64Value = std::numeric_limits<uint64_t>::max();
// The wire type of a length-delimited record, in the low bits of its tag.
constexpr uint32_t kLengthDelimitedWireType = 2;

}  // namespace

// Tells whether assigning value would leave the field at its default, and reports the error itself
// when so. Both the stored value and the new one must equal the default: after "n: 5", writing "n:
// 0" is a real change and passes. Call it before the setter, since it compares against what the
// message holds now.
template <typename T>
bool TextFormat::Parser::ParserImpl::IsNoOp(const Message& message, const Reflection* reflection,
                                            const FieldDescriptor* field, T value) {
  // Repeated fields grow with each element, and a field with presence changes by being set at all,
  // so neither kind can be a no-op here.
  if (!error_on_no_op_fields_ || field->is_repeated() || field->has_presence()) return false;
  bool unchanged;
  if constexpr (std::is_same_v<T, int32_t>) {
    const int32_t d = field->default_value_int32();
    unchanged = reflection->GetInt32(message, field) == d && value == d;
  } else if constexpr (std::is_same_v<T, int64_t>) {
    const int64_t d = field->default_value_int64();
    unchanged = reflection->GetInt64(message, field) == d && value == d;
  } else if constexpr (std::is_same_v<T, uint32_t>) {
    const uint32_t d = field->default_value_uint32();
    unchanged = reflection->GetUInt32(message, field) == d && value == d;
  } else if constexpr (std::is_same_v<T, uint64_t>) {
    const uint64_t d = field->default_value_uint64();
    unchanged = reflection->GetUInt64(message, field) == d && value == d;
  } else if constexpr (std::is_same_v<T, double>) {
    // Floating-point equality decides the edge cases: -0.0 equals a default of 0.0 and counts as a
    // no-op, while a NaN equals nothing, itself included, and is always stored.
    const double d = field->default_value_double();
    unchanged = reflection->GetDouble(message, field) == d && value == d;
  } else if constexpr (std::is_same_v<T, float>) {
    const float d = field->default_value_float();
    unchanged = reflection->GetFloat(message, field) == d && value == d;
  } else if constexpr (std::is_same_v<T, bool>) {
    const bool d = field->default_value_bool();
    unchanged = reflection->GetBool(message, field) == d && value == d;
  } else if constexpr (std::is_same_v<T, const EnumValueDescriptor*>) {
    // The stored side is compared by number because an open enum may hold a number with no
    // descriptor. The new value is compared by descriptor pointer.
    const EnumValueDescriptor* d = field->default_value_enum();
    unchanged = reflection->GetEnumValue(message, field) == d->number() && value == d;
  } else {
    // T has to be exactly const std::string*. Passing &value from a non-const string would deduce
    // std::string* and fail here, which is why the caller casts.
    static_assert(std::is_same_v<T, const std::string*>);
    const std::string& d = field->default_value_string();
    std::string scratch;
    unchanged = reflection->GetStringReference(message, field, &scratch) == d && *value == d;
  }
  if (!unchanged) return false;
  // The result is true even though an error is reported. Callers take it as "skip the setter" and
  // carry on, so one no-op does not stop the parse.
  ReportError(core::StrCat("Input field ", field->full_name(), " did not change resulting proto."));
  return true;
}

// Reads one value in the form that the field's C++ type calls for, then adds it to a repeated
// field or sets a singular one. False means that no value could be read; an assignment skipped by
// IsNoOp still returns true, as its tokens were consumed properly.
bool TextFormat::Parser::ParserImpl::ConsumeFieldValue(Message* message,
                                                       const Reflection* reflection,
                                                       const FieldDescriptor* field) {
  const bool repeated = field->is_repeated();
  switch (field->cpp_type()) {
    case FieldDescriptor::CPPTYPE_INT32: {
      int64_t value;
      // The int32 limit goes in as the positive bound; ConsumeSignedInteger widens it for a minus
      // sign or a 0x form. 0xFFFFFFFF thus arrives as 4294967295 and becomes -1 in the narrowing
      // below.
      if (!ConsumeSignedInteger(&value, kMaxInt32Value)) return false;
      // The low 32 bits: a hexadecimal form may give any bit pattern of the width.
      const auto narrowed = static_cast<int32_t>(static_cast<uint32_t>(value));
      if (repeated) {
        reflection->AddInt32(message, field, narrowed);
      } else if (!IsNoOp(*message, reflection, field, narrowed)) {
        reflection->SetInt32(message, field, narrowed);
      }
      return true;
    }
    case FieldDescriptor::CPPTYPE_INT64: {
      int64_t value;
      if (!ConsumeSignedInteger(&value, kMaxInt64Value)) return false;
      if (repeated) {
        reflection->AddInt64(message, field, value);
      } else if (!IsNoOp(*message, reflection, field, value)) {
        reflection->SetInt64(message, field, value);
      }
      return true;
    }
    case FieldDescriptor::CPPTYPE_UINT32: {
      uint64_t value;
      if (!ConsumeUnsignedInteger(&value, kMaxUInt32Value)) return false;
      // The cast loses nothing, since the limit passed above has already refused values over
      // 4294967295.
      const auto narrowed = static_cast<uint32_t>(value);
      if (repeated) {
        reflection->AddUInt32(message, field, narrowed);
      } else if (!IsNoOp(*message, reflection, field, narrowed)) {
        reflection->SetUInt32(message, field, narrowed);
      }
      return true;
    }
    case FieldDescriptor::CPPTYPE_UINT64: {
      uint64_t value;
      if (!ConsumeUnsignedInteger(&value, kMaxUInt64Value)) return false;
      if (repeated) {
        reflection->AddUInt64(message, field, value);
      } else if (!IsNoOp(*message, reflection, field, value)) {
        reflection->SetUInt64(message, field, value);
      }
      return true;
    }
    case FieldDescriptor::CPPTYPE_DOUBLE: {
      double value;
      if (!ConsumeDouble(&value)) return false;
      if (repeated) {
        reflection->AddDouble(message, field, value);
      } else if (!IsNoOp(*message, reflection, field, value)) {
        reflection->SetDouble(message, field, value);
      }
      return true;
    }
    case FieldDescriptor::CPPTYPE_FLOAT: {
      double value;
      if (!ConsumeDouble(&value)) return false;
      // The value is narrowed before the no-op test, so the comparison uses the float that would
      // be stored. A plain cast of a double beyond float's range is undefined behaviour; through
      // this helper 1e39 ends up infinite.
      const float narrowed = io::SafeDoubleToFloat(value);
      if (repeated) {
        reflection->AddFloat(message, field, narrowed);
      } else if (!IsNoOp(*message, reflection, field, narrowed)) {
        reflection->SetFloat(message, field, narrowed);
      }
      return true;
    }
    case FieldDescriptor::CPPTYPE_BOOL: {
      bool value;
      if (!ConsumeBool(field, &value)) return false;
      if (repeated) {
        reflection->AddBool(message, field, value);
      } else if (!IsNoOp(*message, reflection, field, value)) {
        reflection->SetBool(message, field, value);
      }
      return true;
    }
    case FieldDescriptor::CPPTYPE_ENUM:
      return ConsumeEnum(message, reflection, field);
    case FieldDescriptor::CPPTYPE_STRING: {
      std::string value;
      if (!ConsumeString(&value)) return false;
      if (repeated) {
        reflection->AddString(message, field, std::move(value));
      } else if (!IsNoOp(*message, reflection, field, static_cast<const std::string*>(&value))) {
        // The no-op test took just a pointer, so the string is still whole and can be moved here.
        reflection->SetString(message, field, std::move(value));
      }
      return true;
    }
    // Message fields have no scalar form, so a caller must handle them before coming here;
    // reaching this case ends the process.
    case FieldDescriptor::CPPTYPE_MESSAGE:
      LOG(FATAL) << "Reached an unintended state: CPPTYPE_MESSAGE";
      return false;
  }
  return false;
}

// Accepts an integer of value 0 or 1, or one of six exact spellings. Case matters: "True" is
// accepted but "TRUE" is an error.
bool TextFormat::Parser::ParserImpl::ConsumeBool(const FieldDescriptor* field, bool* value) {
  if (LookingAtType(io::Tokenizer::kTokenInteger)) {
    uint64_t number;
    // With 1 as the limit, a larger number fails as out of range: "2" gives "Integer out of range
    // (2)" and not the boolean message below.
    if (!ConsumeUnsignedInteger(&number, 1)) return false;
    *value = number != 0;
    return true;
  }
  std::string word;
  if (!ConsumeIdentifier(&word)) return false;
  if (word == "true" || word == "True" || word == "t") {
    *value = true;
    return true;
  }
  if (word == "false" || word == "False" || word == "f") {
    *value = false;
    return true;
  }
  ReportError(core::StrCat("Invalid value for boolean field \"", field->name(), "\". Value: \"",
                           word, "\"."));
  return false;
}

// Finds the value by name or by number, then settles what to do with one the enum does not
// declare: store it, warn or fail. An unknown name can be stored in no case, since it gives no
// number.
bool TextFormat::Parser::ParserImpl::ConsumeEnum(Message* message, const Reflection* reflection,
                                                 const FieldDescriptor* field) {
  const EnumDescriptor* enum_type = field->enum_type();
  std::string written;
  const EnumValueDescriptor* value = nullptr;
  bool is_number = false;
  int number = 0;
  if (LookingAtType(io::Tokenizer::kTokenIdentifier)) {
    if (!ConsumeIdentifier(&written)) return false;
    // The lookup may find nothing; that is not yet an error, because the rules for unknown values
    // further down decide.
    value = enum_type->FindValueByName(written);
  } else if (LookingAt("-") || LookingAtType(io::Tokenizer::kTokenInteger)) {
    int64_t wide;
    if (!ConsumeSignedInteger(&wide, kMaxInt32Value)) return false;
    is_number = true;
    number = static_cast<int32_t>(static_cast<uint32_t>(wide));
    // The messages show the parsed number in decimal, not the source text: 0x63 is reported as
    // "99".
    written = core::StrCat(number);
    value = enum_type->FindValueByNumber(number);
  } else {
    ReportError(core::StrCat("Expected integer or identifier, got: ", tokenizer_.current().text));
    return false;
  }

  if (value != nullptr) {
    if (field->is_repeated()) {
      reflection->AddEnum(message, field, value);
    } else if (!IsNoOp(*message, reflection, field, value)) {
      reflection->SetEnum(message, field, value);
    }
    return true;
  }
  // Names are kept out by is_number: number is still 0 for them, and storing it would turn an
  // unknown name into the value 0.
  if (is_number && !field->legacy_enum_field_treated_as_closed()) {
    // An open enum keeps numbers it does not declare; such a number never equals the default.
    if (field->is_repeated()) {
      reflection->AddEnumValue(message, field, number);
    } else {
      reflection->SetEnumValue(message, field, number);
    }
    return true;
  }
  const std::string text = core::StrCat("Unknown enumeration value of \"", written,
                                        "\" for field \"", field->name(), "\".");
  // Returning true without touching the field drops the value and lets the parse continue with the
  // next one.
  if (allow_unknown_enum_) {
    ReportWarning(text);
    return true;
  }
  ReportError(text);
  return false;
}

// Reads a magnitude with an optional minus, where max_value is the largest positive value of the
// type. For int32, "-2147483648" raises the limit to 2147483648, and 0 - magnitude wraps in 64
// bits to the pattern of -2147483648.
bool TextFormat::Parser::ParserImpl::ConsumeSignedInteger(int64_t* value, uint64_t max_value) {
  bool negative = false;
  const std::string& text = tokenizer_.current().text;
  // The text is examined before TryConsume can move the tokenizer on. Just the lowercase 0x prefix
  // widens the range, and only without a sign: "-0x80000000" starts with the "-" token, takes the
  // other branch and is held to 2147483648.
  if (text.size() >= 2 && text[0] == '0' && text[1] == 'x') {
    // Hexadecimal spells a bit pattern, so the whole unsigned range of the width is open to it.
    max_value = 2 * max_value + 1;
  } else if (TryConsume("-")) {
    negative = true;
    // Two's complement has one more negative value than positive ones.
    ++max_value;
  }
  uint64_t magnitude;
  // By now the minus has been consumed, so a range error quotes the digits alone: "-2147483649" is
  // reported as 2147483649.
  if (!ConsumeUnsignedInteger(&magnitude, max_value)) return false;
  *value = static_cast<int64_t>(negative ? 0 - magnitude : magnitude);
  return true;
}

// Takes one integer token no greater than max_value. The tokenizer advances only on success, so on
// failure the offending token is still current. A minus sign is not an integer token, which makes
// "-1" fail for unsigned fields.
bool TextFormat::Parser::ParserImpl::ConsumeUnsignedInteger(uint64_t* value, uint64_t max_value) {
  if (!LookingAtType(io::Tokenizer::kTokenInteger)) {
    ReportError(core::StrCat("Expected integer, got: ", tokenizer_.current().text));
    return false;
  }
  if (!io::Tokenizer::ParseInteger(tokenizer_.current().text, max_value, value)) {
    ReportError(core::StrCat("Integer out of range (", tokenizer_.current().text, ")"));
    return false;
  }
  tokenizer_.Next();
  return true;
}

// Accepts integer tokens, float tokens and the words for infinity and NaN, each after an optional
// minus. The sign is taken off first and applied at the end, so it works alike for all the forms.
bool TextFormat::Parser::ParserImpl::ConsumeDouble(double* value) {
  const bool negative = TryConsume("-");
  if (LookingAtType(io::Tokenizer::kTokenInteger)) {
    if (!ConsumeUnsignedDecimalAsDouble(value, kMaxUInt64Value)) return false;
  } else if (LookingAtType(io::Tokenizer::kTokenFloat)) {
    *value = io::Tokenizer::ParseFloat(tokenizer_.current().text);
    tokenizer_.Next();
  } else if (LookingAtType(io::Tokenizer::kTokenIdentifier)) {
    // A copy is lowercased, which makes the words match in any case. The error below quotes that
    // copy, so "Infinit" is reported as "infinit".
    std::string word = tokenizer_.current().text;
    core::AsciiStrToLower(&word);
    if (word == "inf" || word == "inff" || word == "infinity") {
      *value = std::numeric_limits<double>::infinity();
    } else if (word == "nan") {
      *value = std::numeric_limits<double>::quiet_NaN();
    } else {
      ReportError(core::StrCat("Expected double, got: ", word));
      return false;
    }
    tokenizer_.Next();
  } else {
    ReportError(core::StrCat("Expected double, got: ", tokenizer_.current().text));
    return false;
  }
  // Negation, unlike subtraction from zero, gives -0.0 for "-0" and flips the sign of a NaN.
  if (negative) *value = -*value;
  return true;
}

// Reads an integer token as a double and refuses the hexadecimal and octal forms that integer
// fields accept. The text is a reference to the current token, so the tokenizer must not advance
// until the last use of it.
bool TextFormat::Parser::ParserImpl::ConsumeUnsignedDecimalAsDouble(double* value,
                                                                    uint64_t max_value) {
  const std::string& text = tokenizer_.current().text;
  // The size test lets a plain "0" through, while "017" and "0x10" are refused.
  if (text.size() >= 2 && text[0] == '0' &&
      (text[1] == 'x' || text[1] == 'X' || (text[1] >= '0' && text[1] <= '7'))) {
    ReportError(core::StrCat("Expect a decimal number, got: ", text));
    return false;
  }
  uint64_t integer;
  // 18446744073709551616 is one over the 64-bit limit, so it fails here and is read as a float
  // instead of being an error.
  if (io::Tokenizer::ParseInteger(text, max_value, &integer)) {
    *value = static_cast<double>(integer);
  } else {
    // Beyond 64 bits the digits still spell a number.
    *value = io::Tokenizer::ParseFloat(text);
  }
  tokenizer_.Next();
  return true;
}

// Treats the string as the packed wire bytes of the field's elements. It wraps them in a complete
// record of tag, length and payload, then lets the message's own wire parser merge that record.
bool TextFormat::Parser::ParserImpl::ConsumePackedFieldAsString(const std::string& field_name,
                                                                const FieldDescriptor* field,
                                                                Message* message) {
  std::string payload;
  if (!ConsumeString(&payload)) return false;
  std::string record;
  {
    // The inner block destroys both streams before record's data and size are read below.
    io::StringOutputStream output(&record);
    io::CodedOutputStream coded(&output);
    // The field number sits above the three wire-type bits: field 5 would give 5 << 3 | 2 = 42.
    coded.WriteVarint32(static_cast<uint32_t>(field->number()) << 3 | kLengthDelimitedWireType);
    coded.WriteVarint32(static_cast<uint32_t>(payload.size()));
    coded.WriteString(payload);
  }
  io::ArrayInputStream input(record.data(), static_cast<int>(record.size()));
  io::CodedInputStream coded(&input);
  // Merging appends to the elements already present, so numbers and packed strings can alternate
  // for one field.
  if (!message->MergePartialFromCodedStream(&coded)) {
    ReportError(core::StrCat("Could not parse packed field \"", field_name,
                             "\" as wire-encoded string."));
    return false;
  }
  return true;
}

}  // namespace msg
