/*
 * Compiles and runs a Java cast by settling the work in Compile and leaving Evaluate one indirect
 * call. Compile compiles the operand first, because the choice of cast depends on its static type,
 * then sets static_type_ and points computer_ at the routine that finishes the value. A numeric
 * cast rewrites source_ itself, so its routine only copies, while a reference cast keeps source_
 * and tests each value against target_class_. Evaluate must follow a Compile that returned true,
 * as computer_ starts out null.
 */
#include "zuraradi/zuvo/debuglets/java/type_cast_operator_evaluator.h"

#include <jvmti.h>

#include <utility>

#include "core/log/log.h"
#include "zuraradi/zuvo/debuglets/java/jvm_env.h"
#include "zuraradi/zuvo/debuglets/java/numeric_cast_evaluator.h"
#include "zuraradi/zuvo/debuglets/java/readers_factory.h"

namespace zuraradi::zuvo {

namespace {

constexpr char kTypeCastEvaluatorUnit[] = "type_cast_operator_evaluator";
constexpr int kTypeCastSignatureSite = 147;
constexpr int kTypeCastNotObjectSite = 222;

struct CastPrimitiveTypeName {
  const char* name;
  JType type;
};

constexpr CastPrimitiveTypeName kCastPrimitiveTypeNames[] = {
    {"boolean", JType::Boolean}, {"byte", JType::Byte},     {"char", JType::Char},
    {"short", JType::Short},     {"int", JType::Int},       {"long", JType::Long},
    {"float", JType::Float},     {"double", JType::Double},
};

// Relies on the order of JType, where Byte to Double are contiguous and Void, Boolean and Object
// lie outside that range.
bool IsCastNumericType(JType type) { return type >= JType::Byte && type <= JType::Double; }

// Inserts the conversion of the operand in `slot` into `type`, a numeric kind.
bool ApplyNumericCastTo(JType type, std::unique_ptr<ExpressionEvaluator>* slot,
                        FormatMessageModel* error_message) {
  // On success `slot` yields values already of type `type`. The default branch sets no message;
  // Compile does not reach it, because a boolean target with a numeric operand has been refused
  // before.
  switch (type) {
    case JType::Byte:
      return ApplyNumericCast<jbyte>(slot, error_message);
    case JType::Char:
      return ApplyNumericCast<jchar>(slot, error_message);
    case JType::Short:
      return ApplyNumericCast<jshort>(slot, error_message);
    case JType::Int:
      return ApplyNumericCast<jint>(slot, error_message);
    case JType::Long:
      return ApplyNumericCast<jlong>(slot, error_message);
    case JType::Float:
      return ApplyNumericCast<jfloat>(slot, error_message);
    case JType::Double:
      return ApplyNumericCast<jdouble>(slot, error_message);
    default:
      return false;
  }
}

}  // namespace

// Compile calls this with `type` preset to Void and relies on a miss leaving it so: for "String"
// the target stays Void, which matches none of its tests for a primitive target.
bool PrimitiveTypeNameToJType(const std::string& type_name, JType* type) {
  for (const CastPrimitiveTypeName& entry : kCastPrimitiveTypeNames) {
    if (type_name == entry.name) {
      *type = entry.type;
      return true;
    }
  }
  return false;
}

TypeCastOperatorEvaluator::TypeCastOperatorEvaluator(std::unique_ptr<ExpressionEvaluator> source,
                                                     const std::string& target_type_name)
    : source_(std::move(source)), target_type_name_(target_type_name) {}

TypeCastOperatorEvaluator::~TypeCastOperatorEvaluator() {
  if (target_class_ != nullptr) jni()->DeleteGlobalRef(target_class_);
}

// Reads the operand's static type, so it must run after source_ is compiled and before a numeric
// conversion replaces it. '(int) true' gives target Int and source Boolean, hence true; '(boolean)
// o' with an object operand gives false and goes on to the class lookup.
bool TypeCastOperatorEvaluator::IsInvalidPrimitiveBooleanTypeConversion() const {
  const JType source_type = source_->GetStaticType().type;
  JType target = JType::Void;
  if (!PrimitiveTypeNameToJType(target_type_name_, &target)) return false;
  if (target == JType::Boolean) return IsCastNumericType(source_type);
  return source_type == JType::Boolean;
}

bool TypeCastOperatorEvaluator::IsEitherTypeObjectArray() const {
  return IsArrayObjectType(static_type_) || IsArrayObjectType(source_->GetStaticType());
}

FormatMessageModel TypeCastOperatorEvaluator::CastMessage(const char* format) const {
  return FormatMessageModel{format,
                            {TypeNameFromSignature(source_->GetStaticType()), target_type_name_}};
}

bool TypeCastOperatorEvaluator::Compile(ReadersFactory* readers_factory,
                                        FormatMessageModel* error_message) {
  if (!source_->Compile(readers_factory, error_message)) return false;
  const JSignature source_type = source_->GetStaticType();
  // The operand's type is the starting point: a boolean cast keeps it whole, a numeric cast
  // changes just the kind, and a reference cast replaces the signature.
  static_type_ = source_type;
  if (IsInvalidPrimitiveBooleanTypeConversion()) {
    *error_message = CastMessage(TypeCastCompileInvalid);
    return false;
  }
  JType target = JType::Void;
  const bool target_is_primitive = PrimitiveTypeNameToJType(target_type_name_, &target);
  if (target == JType::Boolean && source_type.type == JType::Boolean) {
    computer_ = &TypeCastOperatorEvaluator::DoNothingComputer;
    return true;
  }
  if (target_is_primitive && IsCastNumericType(source_type.type)) {
    static_type_.type = target;
    // source_ now evaluates to the converted value, so nothing is left for the computer to do. For
    // '(int) 4294967297L' the operand is Long and the target Int; the conversion keeps the low 32
    // bits and source_ yields 1.
    if (!ApplyNumericCastTo(target, &source_, error_message)) return false;
    computer_ = &TypeCastOperatorEvaluator::DoNothingComputer;
    return true;
  }
  // Unboxing ('(int) someInteger') and boxing ('(Integer) 5') are not done.
  if ((target_is_primitive && target != JType::Boolean) || source_type.type != JType::Object) {
    *error_message = CastMessage(TypeCastUnsupported);
    return false;
  }

  computer_ = &TypeCastOperatorEvaluator::ObjectTypeComputer;
  // '(boolean) obj' looks for a class named "boolean" and fails like any unknown class.
  jclass cls = readers_factory->FindClassByName(target_type_name_, error_message);
  // The lookup has been given error_message to fill, so the failure is passed on as it is.
  if (cls == nullptr) return false;
  const bool ok = CompileReferenceCast(cls, error_message);
  // Needed on success and failure alike: CompileReferenceCast works with a global reference of its
  // own, and the local one would otherwise stay until the native frame ends.
  jni()->DeleteLocalRef(cls);
  return ok;
}

bool TypeCastOperatorEvaluator::CompileReferenceCast(jclass cls,
                                                     FormatMessageModel* error_message) {
  // A local reference would not outlive the native call that compiles the expression, yet
  // ObjectTypeComputer needs the class at every later evaluation.
  target_class_ = static_cast<jclass>(jni()->NewGlobalRef(cls));
  char* signature = nullptr;
  const jvmtiError error = jvmti()->GetClassSignature(cls, &signature, nullptr);
  if (error != JVMTI_ERROR_NONE) {
    LOG(ERROR) << "GetClassSignature failed, error: " << error;
    *error_message = InternalErrorMessage(kTypeCastEvaluatorUnit, kTypeCastSignatureSite);
    return false;
  }
  // Copies the text before the JVMTI buffer that holds it is given back. The signature comes from
  // the class found, so '(String) text' gets "Ljava/lang/String;" and not the name as written.
  static_type_.object_signature = signature;
  jvmti()->Deallocate(reinterpret_cast<unsigned char*>(signature));
  // Has to wait until here, since static_type_ carried the operand's signature until the
  // assignment above. The global reference already taken is left to the destructor.
  if (IsEitherTypeObjectArray()) {
    *error_message = CastMessage(TypeCastUnsupported);
    return false;
  }
  return true;
}

ErrorOr<JVariant> TypeCastOperatorEvaluator::Evaluate(const EvaluationContext& context) const {
  ErrorOr<JVariant> source = source_->Evaluate(context);
  // An operand that fails is reported with its own error, and the cast is not tried.
  if (source.is_error()) return source;
  return (this->*computer_)(source.value());
}

ErrorOr<JVariant> TypeCastOperatorEvaluator::DoNothingComputer(const JVariant& source) const {
  return JVariant(source);
}

ErrorOr<JVariant> TypeCastOperatorEvaluator::ObjectTypeComputer(const JVariant& source) const {
  jobject object = nullptr;
  if (!source.get(&object)) {
    LOG(ERROR) << "Couldn't extract the source value as an Object: " << source.ToString(false);
    return InternalErrorMessage(kTypeCastEvaluatorUnit, kTypeCastNotObjectSite);
  }
  // JNI counts null as an instance of every class, so null casts to null as in Java.
  if (!jni()->IsInstanceOf(object, target_class_)) return CastMessage(TypeCastEvaluateInvalid);
  // The result gets a local reference of its own because `source` belongs to a variable of
  // Evaluate that is gone once Evaluate returns.
  JVariant result;
  result.assign_new_ref(JVariant::ReferenceKind::Local, object);
  return result;
}

}  // namespace zuraradi::zuvo
