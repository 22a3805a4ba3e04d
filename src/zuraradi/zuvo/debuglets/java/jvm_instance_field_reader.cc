/*
 * Reads one field of a Java object through JNI, choosing the getter by the field's declared type,
 * or hands back the failure that was fixed when the reader was made.
 */
#include "zuraradi/zuvo/debuglets/java/jvm_instance_field_reader.h"

#include <utility>

#include "core/log/log.h"
#include "zuraradi/zuvo/debuglets/java/expression_evaluator.h"
#include "zuraradi/zuvo/debuglets/java/jni_field_value.h"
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
  // Tested before any JNI call, so a reader made with an error touches neither `source` nor the
  // field id, and `result` stays as the caller left it.
  if (is_read_error_) {
    *error = read_error_;
    return false;
  }
  if (ReadJniFieldValue(jni(), kInstanceFieldGetters, source, field_id_, signature_.type, result)) {
    return true;
  }
  // Java fields cannot be declared void, so this points to a bad signature rather than a bad
  // object.
  LOG(ERROR) << "'void' type is unexpected";
  *error = InternalErrorMessage("jvm_instance_field_reader", 55);
  return false;
}

}  // namespace zuraradi::zuvo
