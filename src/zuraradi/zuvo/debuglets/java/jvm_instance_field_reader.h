// JvmInstanceFieldReader: the instance-field reader over JNI Get<Type>Field. The field id is
// valid while the declaring class stays loaded; the reader holds no JNI reference, so copies are
// independent and any thread may read through one.
#ifndef ZURARADI_ZUVO_DEBUGLETS_JAVA_JVM_INSTANCE_FIELD_READER_H_
#define ZURARADI_ZUVO_DEBUGLETS_JAVA_JVM_INSTANCE_FIELD_READER_H_

#include <jni.h>

#include <memory>
#include <string>

#include "zuraradi/zuvo/debuglets/java/instance_field_reader.h"

namespace zuraradi::zuvo {

class JvmInstanceFieldReader : public InstanceFieldReader {
 public:
  // With `is_read_error` every read yields `read_error`.
  JvmInstanceFieldReader(std::string name, jfieldID field_id, JSignature signature,
                         bool is_read_error, FormatMessageModel read_error);
  JvmInstanceFieldReader(const JvmInstanceFieldReader&) = default;

  std::unique_ptr<InstanceFieldReader> Clone() const override;
  const std::string& GetName() const override { return name_; }
  const JSignature& GetStaticType() const override { return signature_; }
  // An object field's value holds the local reference JNI returned.
  bool ReadValue(jobject source, JVariant* result, FormatMessageModel* error) const override;

 private:
  const std::string name_;
  const JSignature signature_;
  const jfieldID field_id_;
  const bool is_read_error_;
  const FormatMessageModel read_error_;
};

}  // namespace zuraradi::zuvo

#endif  // ZURARADI_ZUVO_DEBUGLETS_JAVA_JVM_INSTANCE_FIELD_READER_H_
