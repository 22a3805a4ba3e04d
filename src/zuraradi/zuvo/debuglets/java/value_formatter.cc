/*
 * Treats strings apart from all other values, whose text comes from JVariant::ToString. Format
 * hands a non-null string to FormatJavaString, which fixes where to cut, copies that many units
 * through JNI, rewrites them as standard UTF-8 and adds the closing suffix. IsValue and
 * GetTotalDataSize classify and weigh a value without reading a string's characters. Null strings
 * are settled before any JNI call is made on them.
 */
#include "zuraradi/zuvo/debuglets/java/value_formatter.h"

#include <jni.h>

#include <algorithm>
#include <cstring>

#include "core/log/log.h"
#include "zuraradi/zuvo/debuglets/java/jni_utils.h"
#include "zuraradi/zuvo/debuglets/java/jvm_env.h"

namespace zuraradi::zuvo {

namespace {

constexpr char kFormatterNullText[] = "null";
constexpr char kFormatterMalformedString[] = "<malformed string>";
constexpr char kFormatterStringType[] = "String";
constexpr char kFormatterNulEscape[] = "\\u0000";
constexpr int32_t kFormatterNonStringWeight = 8;
constexpr int32_t kFormatterNullStringWeight = 4;
constexpr int32_t kFormatterStringQuotesWeight = 2;
// GetStringUTFRegion writes at most three bytes per UTF-16 unit and a terminating zero.
constexpr size_t kFormatterModifiedUtf8BytesPerUnit = 4;

// Also true for a null reference of class String, so callers must test the result of StringOf for
// null.
bool IsStringValue(const NamedJVariant& source) {
  return source.value.type() == JType::Object &&
         source.well_known_jclass == WellKnownJClass::String;
}

// Call it only after IsStringValue, since the cast to jstring is unchecked. If get writes nothing,
// the result is null.
jstring StringOf(const NamedJVariant& source) {
  jobject object = nullptr;
  source.value.get(&object);
  return static_cast<jstring>(object);
}

bool IsHighSurrogateUnit(jchar unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
bool IsLowSurrogateUnit(jchar unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

}  // namespace

// For the units 'a', D83D, DE00 and a cut of 2, D83D would be kept and DE00 dropped, so the cut
// moves to 1. A high surrogate followed by any other unit stays, as there is no pair to split.
jsize ValueFormatter::CutBeforeSurrogatePair(jsize cut, jchar last_kept, jchar first_dropped) {
  return cut > 0 && IsHighSurrogateUnit(last_kept) && IsLowSurrogateUnit(first_dropped) ? cut - 1
                                                                                          : cut;
}

namespace {

// The text of a non-null string and, when it was cut, its status.
std::unique_ptr<StatusMessageModel> FormatJavaString(jstring string,
                                                     const ValueFormatter::Options& options,
                                                     std::string* formatted_value) {
  JNIEnv* env = jni();
  const jsize length = env->GetStringLength(string);
  // Without this check a negative length would be clamped to 0 below and shown as an empty string.
  if (length < 0) {
    LOG(ERROR) << "Bad string length: " << length;
    *formatted_value = kFormatterMalformedString;
    return nullptr;
  }
  // The outer max turns a negative limit into 0, because the count also sizes the buffer below.
  jsize copied = std::max<jsize>(std::min<jsize>(length, options.max_string_length), 0);
  // Compared with the limit rather than with the copied count, so a string of exactly 256 units
  // under a limit of 256 is whole.
  const bool cut = options.max_string_length < length;
  if (cut && copied > 0) {
    // Never between the two halves of a pair: the character is left out whole.
    jchar around[2] = {0, 0};
    // Both units exist, since a cut means that copied is less than length. With length 300 and
    // limit 256 this reads units 255 and 256.
    env->GetStringRegion(string, copied - 1, 2, around);
    // If the read failed, the cut stays at the limit.
    if (JniCheckNoException("GetStringRegion")) {
      copied = ValueFormatter::CutBeforeSurrogatePair(copied, around[0], around[1]);
    }
  }

  // Zero-filled, so the copy ends at the first zero byte whatever the call managed to write.
  std::string modified(static_cast<size_t>(copied) * kFormatterModifiedUtf8BytesPerUnit + 1, '\0');
  // The result of the exception check is not used: whatever was written before a failure is still
  // shown.
  env->GetStringUTFRegion(string, 0, copied, modified.data());
  JniCheckNoException("GetStringUTFRegion");
  // Drops the unused tail. A U+0000 in the string does not end the text early, because modified
  // UTF-8 encodes it as two nonzero bytes.
  modified.resize(std::strlen(modified.c_str()));

  std::string text;
  // The escape of U+0000 takes six bytes for the JVM's two; reserve for the common case only.
  text.reserve(modified.size() + sizeof(kTruncatedStringSuffix));
  if (options.quote_string) text.push_back('"');
  AppendModifiedUtf8AsUtf8(modified, kFormatterNulEscape, &text);
  if (cut) {
    text.append(options.quote_string ? kTruncatedStringSuffix : kTruncatedStringSuffixNoQuotes);
  } else {
    text.append(options.quote_string ? kNormalStringSuffix : kNormalStringSuffixNoQuotes);
  }
  *formatted_value = std::move(text);
  // A null status tells the caller that the text is complete.
  if (!cut) return nullptr;

  auto status = std::make_unique<StatusMessageModel>();
  status->is_error = false;
  status->refers_to = StatusMessageModel::Reference::kVariableValue;
  // The wording depends on the limit alone: a cut at 2048 gives the bare length, any other limit
  // adds the hint to use an expression.
  status->description.format =
      options.max_string_length == ValueFormatter::kMaxExpressionStringLength
          ? FormatTrimmedExpressionString
          : FormatTrimmedLocalString;
  // The full length in UTF-16 units, not the part shown: 300 for a string cut at 256.
  status->description.parameters = {std::to_string(length)};
  return status;
}

}  // namespace

bool ValueFormatter::IsImmutableValueObject(WellKnownJClass well_known_jclass) {
  return well_known_jclass == WellKnownJClass::String;
}

bool ValueFormatter::IsValue(const NamedJVariant& source) {
  // An error counts as inline whatever value comes with it. The null test comes last and matters
  // only for objects that are not strings.
  return source.status.is_error || source.value.type() != JType::Object ||
         source.well_known_jclass == WellKnownJClass::String || !source.value.has_non_null_object();
}

int32_t ValueFormatter::GetTotalDataSize(const NamedJVariant& source) {
  auto size = static_cast<int32_t>(source.name.size());
  const FormatMessageModel& description = source.status.description;
  // A description replaces the value's weight, so the function returns before it looks at the
  // value.
  if (!description.format.empty()) {
    size += static_cast<int32_t>(description.format.size());
    for (const std::string& parameter : description.parameters) {
      size += static_cast<int32_t>(parameter.size());
    }
    return size;
  }
  if (!IsStringValue(source)) return size + kFormatterNonStringWeight;
  jstring string = StringOf(source);
  if (string == nullptr) return size + kFormatterNullStringWeight;
  // With the name "abc", a string of 300 units weighs 3 + 256 + 2 = 261, a null string 3 + 4 = 7
  // and an int 3 + 8 = 11.
  return size + std::min<int32_t>(jni()->GetStringLength(string), kMaxBudgetStringLength) +
         kFormatterStringQuotesWeight;
}

std::unique_ptr<StatusMessageModel> ValueFormatter::Format(const NamedJVariant& source,
                                                           const Options& options,
                                                           std::string* formatted_value,
                                                           std::string* type) {
  if (IsStringValue(source)) {
    jstring string = StringOf(source);
    if (type != nullptr) *type = string == nullptr ? "" : kFormatterStringType;
    if (string == nullptr) {
      *formatted_value = kFormatterNullText;
      return nullptr;
    }
    return FormatJavaString(string, options, formatted_value);
  }
  *formatted_value = source.value.ToString(true);
  // Strings have returned by now, so Object means some other class or null. Only other kinds reach
  // TypeNameFromSignature, which is why the signature's second field can stay empty.
  if (type != nullptr) {
    *type = source.value.type() == JType::Object
                ? std::string()
                : TypeNameFromSignature(JSignature{source.value.type(), {}});
  }
  return nullptr;
}

}  // namespace zuraradi::zuvo
