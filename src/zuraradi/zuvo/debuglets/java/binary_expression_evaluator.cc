/*
 * Types and evaluates a Java expression with two operands for a debugger that reads live JVM
 * values. Compile compiles both operands, then hands over by operator family to a helper that may
 * replace the operands with converting wrappers, stores a member function in computer_ and sets
 * static_type_. Evaluate runs the operands and passes their values to the stored computer, which
 * switches on type_ again to select the exact operation. Compile must therefore succeed before
 * Evaluate is called, and the type a computer reads must be the one its helper converted the
 * operands to. Failures travel back as messages: through error_message while compiling, inside
 * ErrorOr while evaluating.
 */
#include "zuraradi/zuvo/debuglets/java/binary_expression_evaluator.h"

#include <jni.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <type_traits>
#include <utility>

#include "zuraradi/zuvo/debuglets/java/jvm_env.h"
#include "zuraradi/zuvo/debuglets/java/numeric_cast_evaluator.h"

namespace zuraradi::zuvo {
namespace {

using Op = BinaryJavaExpression::Type;

constexpr char kBinaryUnit[] = "binary_expression_evaluator";
constexpr char kJavaLangStringSignature[] = "Ljava/lang/String;";

// Sites of the internal errors: a value without the kind Compile established, or an operator that
// reached a computer that does not handle it.
constexpr int kShortCircuitLeftSite = 479;
constexpr int kArithmeticSites[] = {504, 509, 540};
constexpr int kBitwiseSites[] = {551, 556, 571};
constexpr int kShiftSites[] = {580, 587, 618};
constexpr int kObjectEqualitySites[] = {627, 632, 644};
constexpr int kStringEqualitySites[] = {654, 659, 674};
constexpr int kBooleanSites[] = {684, 689, 710};
constexpr int kComparisonSites[] = {721, 726, 751};
// Positions in the three-element site arrays above. Each array must keep the order left value,
// right value, operator, or an internal error would report the wrong site.
enum BinarySiteIndex { kLeftValueSite = 0, kRightValueSite = 1, kOperatorSite = 2 };

// Boolean is left out, as are Float and Double, so the bitwise and shift helpers can use this as
// their operand check.
bool IsIntegralJType(JType type) {
  return type == JType::Byte || type == JType::Char || type == JType::Short ||
         type == JType::Int || type == JType::Long;
}

// Binary numeric promotion, tested in this order before either operand is known to be numeric.
JType BinaryPromotedJType(JType left, JType right) {
  // The widest type wins whichever side it is on: long with float gives Float, byte with char
  // gives Int. Int is also the answer for boolean or object operands, so it does not prove that
  // they are numeric; rejecting them is left to the conversion that follows.
  if (left == JType::Double || right == JType::Double) return JType::Double;
  if (left == JType::Float || right == JType::Float) return JType::Float;
  if (left == JType::Long || right == JType::Long) return JType::Long;
  return JType::Int;
}

JSignature PrimitiveResultType(JType type) { return JSignature{type, std::string()}; }

// Only the static signature is compared, so an operand declared as Object does not count even if
// it holds a string at run time.
bool IsExactlyJavaString(const JSignature& signature) {
  return signature.object_signature == kJavaLangStringSignature;
}

// Two's complement arithmetic without signed overflow: computed on the unsigned twin and read back
// (the conversion back is modular).
template <typename T>
T WrappingAdd(T a, T b) {
  using U = std::make_unsigned_t<T>;
  // For jint, 2147483647 + 1 becomes 2147483648 in the unsigned type and reads back as
  // -2147483648, as Java requires.
  return static_cast<T>(static_cast<U>(a) + static_cast<U>(b));
}
template <typename T>
T WrappingSub(T a, T b) {
  using U = std::make_unsigned_t<T>;
  return static_cast<T>(static_cast<U>(a) - static_cast<U>(b));
}
template <typename T>
T WrappingMul(T a, T b) {
  using U = std::make_unsigned_t<T>;
  // T is only jint or jlong here. A 16-bit type would not do: its unsigned twin is promoted to
  // signed int before the multiplication, which could then overflow.
  return static_cast<T>(static_cast<U>(a) * static_cast<U>(b));
}

// Taking the array by reference to exactly three ints ties it to the three enumerators, so an
// array of another size does not compile.
FormatMessageModel BinaryInternalError(const int (&sites)[3], BinarySiteIndex which) {
  return InternalErrorMessage(kBinaryUnit, sites[which]);
}

}  // namespace

// Takes ownership of both operands. Until Compile succeeds computer_ is null and static_type_ is
// only a placeholder.
BinaryExpressionEvaluator::BinaryExpressionEvaluator(BinaryJavaExpression::Type type,
                                                     std::unique_ptr<ExpressionEvaluator> left,
                                                     std::unique_ptr<ExpressionEvaluator> right)
    : type_(type), left_(std::move(left)), right_(std::move(right)) {}

bool BinaryExpressionEvaluator::Compile(ReadersFactory* readers_factory,
                                        FormatMessageModel* error_message) {
  // The operands go first because the helpers below read their static types to choose conversions
  // and a computer. The first operand to fail ends the compilation with its own message.
  if (!left_->Compile(readers_factory, error_message)) return false;
  if (!right_->Compile(readers_factory, error_message)) return false;
  switch (type_) {
    case Op::Add:
    case Op::Sub:
    case Op::Mul:
    case Op::Div:
    case Op::Mod:
      return CompileArithmetical(error_message);
    case Op::ConditionalAnd:
    case Op::ConditionalOr:
    case Op::Eq:
    case Op::Ne:
    case Op::Le:
    case Op::Ge:
    case Op::Lt:
    case Op::Gt:
      return CompileConditional(error_message);
    case Op::BitwiseAnd:
    case Op::BitwiseOr:
    case Op::BitwiseXor:
      return CompileBitwise(error_message);
    case Op::ShiftLeft:
    case Op::ShiftRightS:
    case Op::ShiftRightU:
      return CompileShift(error_message);
  }
  *error_message = UserMessage(TypeMismatch);
  return false;
}

template <typename T>
bool BinaryExpressionEvaluator::ApplyNumericPromotions(FormatMessageModel* error_message) {
  // The operands are passed by address so that the owning pointer can be replaced by a conversion
  // around the old evaluator. If the left conversion fails the right one is not tried, which keeps
  // the first message.
  return ApplyNumericCast<T>(&left_, error_message) && ApplyNumericCast<T>(&right_, error_message);
}

bool BinaryExpressionEvaluator::ApplyShiftNumericPromotion(
    std::unique_ptr<ExpressionEvaluator>* operand, FormatMessageModel* error_message) {
  // Unlike the other numeric operators, a shift promotes each operand alone: byte << long becomes
  // int << long, not long << long.
  switch ((*operand)->GetStaticType().type) {
    case JType::Byte:
    case JType::Char:
    case JType::Short:
      return ApplyNumericCast<jint>(operand, error_message);
    case JType::Int:
    case JType::Long:
      return true;
    default:
      *error_message = UserMessage(TypeMismatch);
      return false;
  }
}

bool BinaryExpressionEvaluator::CompileArithmetical(FormatMessageModel* error_message) {
  const JType type =
      BinaryPromotedJType(left_->GetStaticType().type, right_->GetStaticType().type);
  // In each case the conversion and the computer must use the same T, because the computer asks
  // both values for exactly that type and reports an internal error otherwise.
  bool promoted = false;
  switch (type) {
    case JType::Double:
      promoted = ApplyNumericPromotions<jdouble>(error_message);
      computer_ = &BinaryExpressionEvaluator::ArithmeticComputer<jdouble>;
      break;
    case JType::Float:
      promoted = ApplyNumericPromotions<jfloat>(error_message);
      computer_ = &BinaryExpressionEvaluator::ArithmeticComputer<jfloat>;
      break;
    case JType::Long:
      promoted = ApplyNumericPromotions<jlong>(error_message);
      computer_ = &BinaryExpressionEvaluator::ArithmeticComputer<jlong>;
      break;
    default:
      promoted = ApplyNumericPromotions<jint>(error_message);
      computer_ = &BinaryExpressionEvaluator::ArithmeticComputer<jint>;
      break;
  }
  // static_type_ is set only once both conversions have succeeded; the computer_ chosen above is
  // of no use after a failure.
  if (!promoted) return false;
  static_type_ = PrimitiveResultType(type);
  return true;
}

bool BinaryExpressionEvaluator::CompileBooleanConditional(FormatMessageModel* error_message) {
  // Succeeds only for two booleans with an operator that has a boolean meaning. It changes
  // computer_ and static_type_ only on success, so callers can try it first and go on to numeric
  // typing if it refuses.
  const bool both_boolean = left_->GetStaticType().type == JType::Boolean &&
                            right_->GetStaticType().type == JType::Boolean;
  const bool boolean_operator = type_ == Op::ConditionalAnd || type_ == Op::ConditionalOr ||
                                type_ == Op::Eq || type_ == Op::Ne || type_ == Op::BitwiseAnd ||
                                type_ == Op::BitwiseOr || type_ == Op::BitwiseXor;
  if (!both_boolean || !boolean_operator) {
    *error_message = UserMessage(TypeMismatch);
    return false;
  }
  computer_ = &BinaryExpressionEvaluator::ConditionalBooleanComputer;
  static_type_ = PrimitiveResultType(JType::Boolean);
  return true;
}

bool BinaryExpressionEvaluator::CompileConditional(FormatMessageModel* error_message) {
  // These references are read only before the promotions below, which may replace left_ and
  // right_.
  const JSignature& left_type = left_->GetStaticType();
  const JSignature& right_type = right_->GetStaticType();
  if (left_type.type == JType::Object && right_type.type == JType::Object &&
      (type_ == Op::Eq || type_ == Op::Ne)) {
    // Contents are compared only if both sides are declared as String. With a String on one side
    // and an Object on the other, the test is object identity.
    computer_ = IsExactlyJavaString(left_type) && IsExactlyJavaString(right_type)
                    ? &BinaryExpressionEvaluator::ConditionalStringComputer
                    : &BinaryExpressionEvaluator::ConditionalObjectComputer;
    static_type_ = PrimitiveResultType(JType::Boolean);
    return true;
  }

  // A refusal here is not final, since the operands may still be numeric, so its message goes to a
  // scratch object and is dropped.
  FormatMessageModel scratch;
  if (CompileBooleanConditional(&scratch)) return true;

  // Without this check, int && int would go on to numeric promotion and be given a comparison
  // computer that has no case for &&.
  if (type_ == Op::ConditionalAnd || type_ == Op::ConditionalOr) {
    *error_message = UserMessage(TypeMismatch);
    return false;
  }

  bool promoted = false;
  // The operands are promoted to a common type, but the result is boolean whatever that type is.
  // Comparing a char 'a' with the int 97 compares two jint values and gives true for ==.
  switch (BinaryPromotedJType(left_type.type, right_type.type)) {
    case JType::Double:
      promoted = ApplyNumericPromotions<jdouble>(error_message);
      computer_ = &BinaryExpressionEvaluator::NumericalComparisonComputer<jdouble>;
      break;
    case JType::Float:
      promoted = ApplyNumericPromotions<jfloat>(error_message);
      computer_ = &BinaryExpressionEvaluator::NumericalComparisonComputer<jfloat>;
      break;
    case JType::Long:
      promoted = ApplyNumericPromotions<jlong>(error_message);
      computer_ = &BinaryExpressionEvaluator::NumericalComparisonComputer<jlong>;
      break;
    default:
      promoted = ApplyNumericPromotions<jint>(error_message);
      computer_ = &BinaryExpressionEvaluator::NumericalComparisonComputer<jint>;
      break;
  }
  if (!promoted) return false;
  static_type_ = PrimitiveResultType(JType::Boolean);
  return true;
}

bool BinaryExpressionEvaluator::CompileBitwise(FormatMessageModel* error_message) {
  // Two booleans give a boolean result for &, | and ^; other operands go on to the integral check,
  // so this message is dropped.
  FormatMessageModel scratch;
  if (CompileBooleanConditional(&scratch)) return true;

  const JType left_type = left_->GetStaticType().type;
  const JType right_type = right_->GetStaticType().type;
  // Checked before promoting because the choice below is only between long and int, and a float or
  // double operand has no bitwise meaning in Java.
  if (!IsIntegralJType(left_type) || !IsIntegralJType(right_type)) {
    *error_message = UserMessage(TypeMismatch);
    return false;
  }
  if (left_type == JType::Long || right_type == JType::Long) {
    if (!ApplyNumericPromotions<jlong>(error_message)) return false;
    computer_ = &BinaryExpressionEvaluator::BitwiseComputer<jlong>;
    static_type_ = PrimitiveResultType(JType::Long);
  } else {
    if (!ApplyNumericPromotions<jint>(error_message)) return false;
    computer_ = &BinaryExpressionEvaluator::BitwiseComputer<jint>;
    static_type_ = PrimitiveResultType(JType::Int);
  }
  return true;
}

bool BinaryExpressionEvaluator::CompileShift(FormatMessageModel* error_message) {
  if (!IsIntegralJType(left_->GetStaticType().type) ||
      !IsIntegralJType(right_->GetStaticType().type)) {
    *error_message = UserMessage(TypeMismatch);
    return false;
  }
  // The promotions come before the result type is chosen, so the left operand is by then either
  // int or long.
  if (!ApplyShiftNumericPromotion(&left_, error_message) ||
      !ApplyShiftNumericPromotion(&right_, error_message)) {
    return false;
  }
  // The left operand alone decides the result type; a long distance stays long.
  if (left_->GetStaticType().type == JType::Long) {
    // The arguments are the value type, its unsigned twin and the distance mask, which is the bit
    // width minus one; the three must change together.
    computer_ = &BinaryExpressionEvaluator::ShiftComputer<jlong, uint64_t, 63>;
    static_type_ = PrimitiveResultType(JType::Long);
  } else {
    computer_ = &BinaryExpressionEvaluator::ShiftComputer<jint, uint32_t, 31>;
    static_type_ = PrimitiveResultType(JType::Int);
  }
  return true;
}

ErrorOr<JVariant> BinaryExpressionEvaluator::Evaluate(const EvaluationContext& context) const {
  // An error on the left is returned before the right operand is touched, which keeps Java's
  // left-to-right order.
  ErrorOr<JVariant> left = left_->Evaluate(context);
  if (left.is_error()) return left;

  // When the left value does not decide, control falls through to the right operand and
  // ConditionalBooleanComputer combines the two.
  if (type_ == Op::ConditionalAnd || type_ == Op::ConditionalOr) {
    jboolean value = 0;
    if (!left.value().get(&value)) {
      return InternalErrorMessage(kBinaryUnit, kShortCircuitLeftSite);
    }
    // The left operand decides: the right one is not evaluated at all.
    if (type_ == Op::ConditionalAnd && value == 0) return JVariant::Boolean(0);
    if (type_ == Op::ConditionalOr && value == 1) return JVariant::Boolean(1);
  }

  ErrorOr<JVariant> right = right_->Evaluate(context);
  if (right.is_error()) return right;
  // computer_ is null until Compile has chosen one, and calling through a null member pointer is
  // undefined, so a successful Compile is a precondition.
  return (this->*computer_)(left.value(), right.value());
}

template <typename T>
ErrorOr<JVariant> BinaryExpressionEvaluator::ArithmeticComputer(const JVariant& left,
                                                                const JVariant& right) const {
  T a;
  T b;
  if (!left.get(&a)) return BinaryInternalError(kArithmeticSites, kLeftValueSite);
  if (!right.get(&b)) return BinaryInternalError(kArithmeticSites, kRightValueSite);
  const auto make = numeric_internal::NumericType<T>::Make;
  // The branch must be resolved at compile time: the wrapping helpers need an unsigned twin and %
  // needs integers, so neither would compile for jfloat or jdouble.
  if constexpr (std::is_integral_v<T>) {
    switch (type_) {
      case Op::Add:
        return make(WrappingAdd(a, b));
      case Op::Sub:
        return make(WrappingSub(a, b));
      case Op::Mul:
        return make(WrappingMul(a, b));
      case Op::Div:
      case Op::Mod:
        // Zero is tested first because integer division by it is undefined in C++ and could stop
        // the process being debugged.
        if (b == 0) return UserMessage(DivisionByZero);
        // For jint, -2147483648 / -1 would be 2147483648, which does not fit. C++ leaves %
        // undefined for the same pair, so both operators stop here.
        if (a == std::numeric_limits<T>::min() && b == -1) {
          return UserMessage(IntegerDivisionOverflow);
        }
        // C++ truncates toward zero as Java does: -7 / 2 gives -3 and -7 % 2 gives -1.
        return make(type_ == Op::Div ? static_cast<T>(a / b) : static_cast<T>(a % b));
      default:
        break;
    }
  } else {
    switch (type_) {
      case Op::Add:
        return make(a + b);
      case Op::Sub:
        return make(a - b);
      case Op::Mul:
        return make(a * b);
      case Op::Div:
        // No zero check is needed for floating point: 1.0 / 0.0 gives infinity and 0.0 / 0.0 gives
        // NaN, as in Java.
        return make(a / b);
      case Op::Mod:
        // fmod keeps the sign of the dividend, like Java's %: -7.5 % 2.0 gives -1.5.
        // std::remainder rounds the quotient to nearest and would give 0.5.
        return make(std::fmod(a, b));
      default:
        break;
    }
  }
  return BinaryInternalError(kArithmeticSites, kOperatorSite);
}

template <typename T>
ErrorOr<JVariant> BinaryExpressionEvaluator::NumericalComparisonComputer(
    const JVariant& left, const JVariant& right) const {
  T a;
  T b;
  if (!left.get(&a)) return BinaryInternalError(kComparisonSites, kLeftValueSite);
  if (!right.get(&b)) return BinaryInternalError(kComparisonSites, kRightValueSite);
  // The C++ comparisons are Java's, NaN and signed zeros included.
  switch (type_) {
    case Op::Eq:
      return JVariant::Boolean(a == b);
    case Op::Ne:
      // Must stay a real != and not be derived from an ordering test: with NaN on either side it
      // is true while <, > and == are all false.
      return JVariant::Boolean(a != b);
    case Op::Le:
      return JVariant::Boolean(a <= b);
    case Op::Ge:
      return JVariant::Boolean(a >= b);
    case Op::Lt:
      return JVariant::Boolean(a < b);
    case Op::Gt:
      return JVariant::Boolean(a > b);
    default:
      return BinaryInternalError(kComparisonSites, kOperatorSite);
  }
}

template <typename T>
ErrorOr<JVariant> BinaryExpressionEvaluator::BitwiseComputer(const JVariant& left,
                                                             const JVariant& right) const {
  T a;
  T b;
  if (!left.get(&a)) return BinaryInternalError(kBitwiseSites, kLeftValueSite);
  if (!right.get(&b)) return BinaryInternalError(kBitwiseSites, kRightValueSite);
  const auto make = numeric_internal::NumericType<T>::Make;
  // CompileBitwise has brought both values to the same width, with sign extension for negative
  // ones, so -1 & 255 gives 255 in jint and in jlong alike.
  switch (type_) {
    case Op::BitwiseAnd:
      return make(static_cast<T>(a & b));
    case Op::BitwiseOr:
      return make(static_cast<T>(a | b));
    case Op::BitwiseXor:
      return make(static_cast<T>(a ^ b));
    default:
      return BinaryInternalError(kBitwiseSites, kOperatorSite);
  }
}

template <typename T, typename U, int kDistanceMask>
ErrorOr<JVariant> BinaryExpressionEvaluator::ShiftComputer(const JVariant& left,
                                                           const JVariant& right) const {
  T value;
  if (!left.get(&value)) return BinaryInternalError(kShiftSites, kLeftValueSite);
  jint distance = 0;
  // The distance keeps its own type, so it is read as an int first and as a long if that fails,
  // whatever the type of the shifted value.
  if (!right.get(&distance)) {
    jlong long_distance = 0;
    if (!right.get(&long_distance)) return BinaryInternalError(kShiftSites, kRightValueSite);
    // Dropping the high half cannot change the result, because the mask below keeps at most the
    // low six bits.
    distance = static_cast<jint>(long_distance);  // the low 32 bits
  }
  // Java uses only the low bits of the distance, and C++ leaves shifts by the full width or by a
  // negative count undefined. For an int, 33 becomes 1 and -1 becomes 31.
  const int shift = distance & kDistanceMask;
  const auto make = numeric_internal::NumericType<T>::Make;
  switch (type_) {
    case Op::ShiftLeft:
      // Shifting the unsigned twin lets bits move into and past the sign bit: 1 << 31 gives
      // -2147483648 for jint.
      return make(static_cast<T>(static_cast<U>(value) << shift));
    case Op::ShiftRightS:
      return make(static_cast<T>(value >> shift));  // sign-filling since C++20
    case Op::ShiftRightU:
      // The unsigned twin makes the vacated high bits zero: for jint, -8 >>> 1 gives 2147483644,
      // where -8 >> 1 gives -4.
      return make(static_cast<T>(static_cast<U>(value) >> shift));
    default:
      return BinaryInternalError(kShiftSites, kOperatorSite);
  }
}

ErrorOr<JVariant> BinaryExpressionEvaluator::ConditionalBooleanComputer(
    const JVariant& left, const JVariant& right) const {
  jboolean a;
  jboolean b;
  if (!left.get(&a)) return BinaryInternalError(kBooleanSites, kLeftValueSite);
  if (!right.get(&b)) return BinaryInternalError(kBooleanSites, kRightValueSite);
  // One computer serves the short-circuit and the plain operators, since both values are known by
  // now; skipping the right operand is done earlier, in Evaluate.
  switch (type_) {
    case Op::ConditionalAnd:
    case Op::BitwiseAnd:
      return JVariant::Boolean(a != 0 && b != 0);
    case Op::ConditionalOr:
    case Op::BitwiseOr:
      return JVariant::Boolean(a != 0 || b != 0);
    case Op::Eq:
      return JVariant::Boolean(a == b);
    case Op::Ne:
    // Exclusive or of two booleans is the same as their being different, so it shares the case of
    // !=.
    case Op::BitwiseXor:
      return JVariant::Boolean(a != b);
    default:
      return BinaryInternalError(kBooleanSites, kOperatorSite);
  }
}

ErrorOr<JVariant> BinaryExpressionEvaluator::ConditionalObjectComputer(
    const JVariant& left, const JVariant& right) const {
  jobject a;
  jobject b;
  if (!left.get(&a)) return BinaryInternalError(kObjectEqualitySites, kLeftValueSite);
  if (!right.get(&b)) return BinaryInternalError(kObjectEqualitySites, kRightValueSite);
  if (type_ != Op::Eq && type_ != Op::Ne) {
    return BinaryInternalError(kObjectEqualitySites, kOperatorSite);
  }
  // References cannot be compared as pointers, because JNI may hand out different references to
  // one object. IsSameObject also treats two nulls as the same.
  const bool same = jni()->IsSameObject(a, b);
  return JVariant::Boolean(type_ == Op::Eq ? same : !same);
}

ErrorOr<JVariant> BinaryExpressionEvaluator::ConditionalStringComputer(
    const JVariant& left, const JVariant& right) const {
  jobject a;
  jobject b;
  if (!left.get(&a)) return BinaryInternalError(kStringEqualitySites, kLeftValueSite);
  if (!right.get(&b)) return BinaryInternalError(kStringEqualitySites, kRightValueSite);
  if (type_ != Op::Eq && type_ != Op::Ne) {
    return BinaryInternalError(kStringEqualitySites, kOperatorSite);
  }

  bool equal = false;
  // Nulls are settled first, since the string functions below need real strings: null == null is
  // true, and null against any string is false.
  if (a == nullptr || b == nullptr) {
    equal = a == nullptr && b == nullptr;
  } else {
    JNIEnv* env = jni();
    const auto left_string = static_cast<jstring>(a);
    const auto right_string = static_cast<jstring>(b);
    const jsize length = env->GetStringLength(left_string);
    // Different lengths settle the answer without fetching characters, and equal lengths let one
    // length serve for both buffers in the comparison below.
    if (length != env->GetStringLength(right_string)) {
      equal = false;
    } else if (length == 0) {
      equal = true;
    } else {
      // The characters are compared in place; no other JNI call is made while either is held.
      const jchar* left_chars = env->GetStringCritical(left_string, nullptr);
      // The right string is requested only if the left one was obtained, so a null here covers a
      // failure of either request.
      const jchar* right_chars =
          left_chars == nullptr ? nullptr : env->GetStringCritical(right_string, nullptr);
      if (right_chars == nullptr) {
        // The JVM could not give the characters: the strings were not compared, so there is no
        // answer to give.
        if (left_chars != nullptr) env->ReleaseStringCritical(left_string, left_chars);
        // Checked only after the left characters are released, since other JNI calls are not
        // allowed while they are held. A pending exception left in place would disturb later JNI
        // calls and could surface in the debugged program.
        if (env->ExceptionCheck()) env->ExceptionClear();
        return UserMessage(OutOfMemory);
      }
      // The size is in bytes, two for each UTF-16 unit, so strings of length 3 compare 6 bytes.
      // Only equality is taken from the result, so byte order does not matter.
      equal = std::memcmp(left_chars, right_chars, sizeof(jchar) * length) == 0;
      // Both buffers must be released on this path before control returns to code that may call
      // JNI or block.
      env->ReleaseStringCritical(right_string, right_chars);
      env->ReleaseStringCritical(left_string, left_chars);
    }
  }
  return JVariant::Boolean(type_ == Op::Eq ? equal : !equal);
}

}  // namespace zuraradi::zuvo
