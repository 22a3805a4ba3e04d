#include "zuraradi/zuvo/debuglets/java/jvm_instance_field_reader.h"

#include <utility>

#include "core/log/log.h"
#include "zuraradi/zuvo/debuglets/java/expression_evaluator.h"
#include "zuraradi/zuvo/debuglets/java/jvm_env.h"

namespace zuraradi::zuvo {

JvmInstanceFieldReader::JvmInstanceFieldReader(std::string name, jfieldID field_id,
                                               JSignature signature, bool is_read_error,
                                               FormatMessageModel read_error)
    : name_(std::move(name)),
      signature_(std::move(signature)),
      field_id_(field_id),
      is_read_error_(is_read_error),
      read_error_(std::move(read_error)) {}

std::unique_ptr<InstanceFieldReader> JvmInstanceFieldReader::Clone() const {
  return std::make_unique<JvmInstanceFieldReader>(*this);
}

bool JvmInstanceFieldReader::ReadValue(jobject source, JVariant* result,
                                       FormatMessageModel* error) const {
  if (is_read_error_) {
    *error = read_error_;
    return false;
  }
  JNIEnv* env = jni();
  switch (signature_.type) {
    case JType::Void:
      break;
    case JType::Boolean:
      *result = JVariant::Boolean(env->GetBooleanField(source, field_id_));
      return true;
    case JType::Byte:
      *result = JVariant::Byte(env->GetByteField(source, field_id_));
      return true;
    case JType::Char:
      *result = JVariant::Char(env->GetCharField(source, field_id_));
      return true;
    case JType::Short:
      *result = JVariant::Short(env->GetShortField(source, field_id_));
      return true;
    case JType::Int:
      *result = JVariant::Int(env->GetIntField(source, field_id_));
      return true;
    case JType::Long:
      *result = JVariant::Long(env->GetLongField(source, field_id_));
      return true;
    case JType::Float:
      *result = JVariant::Float(env->GetFloatField(source, field_id_));
      return true;
    case JType::Double:
      *result = JVariant::Double(env->GetDoubleField(source, field_id_));
      return true;
    case JType::Object:
      result->attach_ref(JVariant::ReferenceKind::Local, env->GetObjectField(source, field_id_));
      return true;
  }
  LOG(ERROR) << "'void' type is unexpected";
  *error = InternalErrorMessage("jvm_instance_field_reader", 55);
  return false;
}

}  // namespace zuraradi::zuvo
