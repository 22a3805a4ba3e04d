/*
 * Reads one static field of a class through JNI and wraps the result in a JVariant. The
 * constructor stores the class, field id and signature; ReadValue then picks the JNI getter from
 * the signature's type, and Clone builds an independent reader from the same parts. Without a
 * class, reading gives an internal error instead of a JNI call.
 */
#include "zuraradi/zuvo/debuglets/java/static_field_reader.h"

#include <utility>

#include "zuraradi/zuvo/debuglets/java/jvm_env.h"

namespace zuraradi::zuvo {

StaticFieldReader::StaticFieldReader(jclass cls, std::string name, jfieldID field,
                                     JSignature signature)
    : name_(std::move(name)), field_(field), signature_(std::move(signature)) {
  class_.Assign(cls);
}

std::unique_ptr<StaticFieldReader> StaticFieldReader::Clone() const {
  return std::make_unique<StaticFieldReader>(class_.get(), name_, field_, signature_);
}

ErrorOr<JVariant> StaticFieldReader::ReadValue() const {
  if (class_.get() == nullptr) return InternalErrorMessage("static_field_reader", 1);
  JNIEnv* env = jni();
  jclass cls = class_.get();
  // JNI does not check the getter against the field, so the signature must be the field's real
  // declared type.
  switch (signature_.type) {
    case JType::Boolean:
      return JVariant::Boolean(env->GetStaticBooleanField(cls, field_));
    case JType::Byte:
      return JVariant::Byte(env->GetStaticByteField(cls, field_));
    case JType::Char:
      return JVariant::Char(env->GetStaticCharField(cls, field_));
    case JType::Short:
      return JVariant::Short(env->GetStaticShortField(cls, field_));
    case JType::Int:
      return JVariant::Int(env->GetStaticIntField(cls, field_));
    case JType::Long:
      return JVariant::Long(env->GetStaticLongField(cls, field_));
    case JType::Float:
      return JVariant::Float(env->GetStaticFloatField(cls, field_));
    case JType::Double:
      return JVariant::Double(env->GetStaticDoubleField(cls, field_));
    // JNI returns a new local reference here, hence the Local kind.
    case JType::Object:
      return JVariant::AttachRef(JVariant::ReferenceKind::Local,
                                 env->GetStaticObjectField(cls, field_));
    // No field has type void, so this ends in error 2, apart from error 1 for a missing class.
    case JType::Void:
      break;
  }
  return InternalErrorMessage("static_field_reader", 2);
}

}  // namespace zuraradi::zuvo
