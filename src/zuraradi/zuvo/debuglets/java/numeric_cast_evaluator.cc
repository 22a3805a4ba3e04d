#include "zuraradi/zuvo/debuglets/java/numeric_cast_evaluator.h"

#include <cstdint>
#include <limits>
#include <string>
#include <type_traits>
#include <utility>

namespace zuraradi::zuvo {
namespace {

constexpr char kNumericCastUnit[] = "numeric_cast_evaluator";
constexpr int kNumericCastBadKindSite = 105;
constexpr int kNumericCastReadSite = 116;

// Java's narrowing of a floating value into an integral type I (int or long): NaN gives 0, the
// rest is truncated toward zero and saturated at I's limits. The comparisons are made in double
// before any conversion, so no out-of-range conversion is ever performed.
template <typename I>
I SaturatingTruncate(double value) {
  if (value != value) return 0;
  // 2^31 or 2^63: exact in double, and the first value past I's maximum.
  constexpr double kPastMax = -static_cast<double>(std::numeric_limits<I>::min());
  if (value >= kPastMax) return std::numeric_limits<I>::max();
  // Everything above min - 1 truncates into range; below it saturates.
  if (value <= static_cast<double>(std::numeric_limits<I>::min()) - 1.0) {
    return std::numeric_limits<I>::min();
  }
  return static_cast<I>(value);
}

template <typename T, typename S>
T ConvertNumeric(S value) {
  if constexpr (std::is_floating_point_v<T> || std::is_integral_v<S>) {
    // Integral to integral keeps the low bits of the sign- or zero-extended value (modular since
    // C++20); anything into float or double rounds to nearest.
    return static_cast<T>(value);
  } else if constexpr (std::is_same_v<T, jlong>) {
    return SaturatingTruncate<jlong>(static_cast<double>(value));
  } else {
    // int directly; byte, short and char through int.
    return static_cast<T>(SaturatingTruncate<jint>(static_cast<double>(value)));
  }
}

}  // namespace

template <typename T>
NumericCastEvaluator<T>::NumericCastEvaluator(std::unique_ptr<ExpressionEvaluator> source)
    : source_(std::move(source)),
      static_type_{numeric_internal::NumericType<T>::kJType, std::string()} {}

template <typename T>
bool NumericCastEvaluator<T>::Compile(ReadersFactory*, FormatMessageModel* error_message) {
  const JType source_type = source_->GetStaticType().type;
  if (source_type == JType::Boolean || source_type == JType::Object) {
    *error_message = UserMessage(TypeMismatch);
    return false;
  }
  return true;
}

template <typename T>
template <typename S>
ErrorOr<JVariant> NumericCastEvaluator<T>::Cast(const JVariant& source) {
  S value;
  if (!source.get(&value)) return InternalErrorMessage(kNumericCastUnit, kNumericCastReadSite);
  return numeric_internal::NumericType<T>::Make(ConvertNumeric<T, S>(value));
}

template <typename T>
ErrorOr<JVariant> NumericCastEvaluator<T>::Evaluate(const EvaluationContext& context) const {
  ErrorOr<JVariant> source = source_->Evaluate(context);
  if (source.is_error()) return source;
  const JVariant& value = source.value();
  switch (value.type()) {
    case JType::Byte:
      return Cast<jbyte>(value);
    case JType::Char:
      return Cast<jchar>(value);
    case JType::Short:
      return Cast<jshort>(value);
    case JType::Int:
      return Cast<jint>(value);
    case JType::Long:
      return Cast<jlong>(value);
    case JType::Float:
      return Cast<jfloat>(value);
    case JType::Double:
      return Cast<jdouble>(value);
    case JType::Void:
    case JType::Boolean:
    case JType::Object:
      break;
  }
  return InternalErrorMessage(kNumericCastUnit, kNumericCastBadKindSite);
}

template <typename T>
bool ApplyNumericCast(std::unique_ptr<ExpressionEvaluator>* slot,
                      FormatMessageModel* error_message) {
  if ((*slot)->GetStaticType().type == numeric_internal::NumericType<T>::kJType) return true;
  auto wrapper = std::make_unique<NumericCastEvaluator<T>>(std::move(*slot));
  if (!wrapper->Compile(nullptr, error_message)) {
    *slot = wrapper->release_source();
    return false;
  }
  *slot = std::move(wrapper);
  return true;
}

#define ZUVO_NUMERIC_CAST_FROM(T, S) \
  template ErrorOr<JVariant> NumericCastEvaluator<T>::Cast<S>(const JVariant& source);
#define ZUVO_NUMERIC_CAST_INTO(T)                                                    \
  template class NumericCastEvaluator<T>;                                            \
  template bool ApplyNumericCast<T>(std::unique_ptr<ExpressionEvaluator> * slot,     \
                                    FormatMessageModel * error_message);             \
  ZUVO_NUMERIC_CAST_FROM(T, jbyte)                                                   \
  ZUVO_NUMERIC_CAST_FROM(T, jchar)                                                   \
  ZUVO_NUMERIC_CAST_FROM(T, jshort)                                                  \
  ZUVO_NUMERIC_CAST_FROM(T, jint)                                                    \
  ZUVO_NUMERIC_CAST_FROM(T, jlong)                                                   \
  ZUVO_NUMERIC_CAST_FROM(T, jfloat)                                                  \
  ZUVO_NUMERIC_CAST_FROM(T, jdouble)

ZUVO_NUMERIC_CAST_INTO(jbyte)
ZUVO_NUMERIC_CAST_INTO(jchar)
ZUVO_NUMERIC_CAST_INTO(jshort)
ZUVO_NUMERIC_CAST_INTO(jint)
ZUVO_NUMERIC_CAST_INTO(jlong)
ZUVO_NUMERIC_CAST_INTO(jfloat)
ZUVO_NUMERIC_CAST_INTO(jdouble)

#undef ZUVO_NUMERIC_CAST_INTO
#undef ZUVO_NUMERIC_CAST_FROM

}  // namespace zuraradi::zuvo
