// JvmStaticFieldReader: the static-field reader over JNI GetStatic<Type>Field. The reader owns a
// weak global reference to the declaring class, so that it never keeps the class loaded: each read
// holds the class strongly while it reads (the field id is valid as long as the class is) and
// fails once the class was unloaded. The constructor and every copy take a reference of their own,
// and destruction or ReleaseRef deletes it.
//
// Immutable except for ReleaseRef; any thread may read through a reader that is not being
// released.
#ifndef ZURARADI_ZUVO_DEBUGLETS_JAVA_JVM_STATIC_FIELD_READER_H_
#define ZURARADI_ZUVO_DEBUGLETS_JAVA_JVM_STATIC_FIELD_READER_H_

#include <jni.h>

#include <memory>
#include <string>

#include "zuraradi/zuvo/debuglets/java/static_field_reader.h"

namespace zuraradi::zuvo {

class JvmStaticFieldReader : public StaticFieldReader {
 public:
  // `cls` declares the field; the caller keeps its own reference. With `is_read_error` every read
  // yields `read_error`.
  JvmStaticFieldReader(jclass cls, std::string name, jfieldID field_id, JSignature signature,
                       bool is_read_error, FormatMessageModel read_error);
  JvmStaticFieldReader(const JvmStaticFieldReader& other);
  JvmStaticFieldReader& operator=(const JvmStaticFieldReader&) = delete;
  ~JvmStaticFieldReader() override;

  void ReleaseRef() override;
  std::unique_ptr<StaticFieldReader> Clone() const override;
  const std::string& GetName() const override { return name_; }
  const JSignature& GetStaticType() const override { return signature_; }
  // An object field's value holds the local reference JNI returned.
  bool ReadValue(JVariant* result, FormatMessageModel* error) const override;

 private:
  jweak cls_;  // weak global reference; null after ReleaseRef
  const std::string name_;
  const JSignature signature_;
  const jfieldID field_id_;
  const bool is_read_error_;
  const FormatMessageModel read_error_;
};

}  // namespace zuraradi::zuvo

#endif  // ZURARADI_ZUVO_DEBUGLETS_JAVA_JVM_STATIC_FIELD_READER_H_
