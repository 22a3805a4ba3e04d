// StaticFieldReader: reads one static field of a loaded class. The reader keeps a global
// reference to the class, so that the field id stays valid for the reader's life.
//
// Readers are immutable after construction; any attached thread may read through one at once.
#ifndef ZURARADI_ZUVO_DEBUGLETS_JAVA_STATIC_FIELD_READER_H_
#define ZURARADI_ZUVO_DEBUGLETS_JAVA_STATIC_FIELD_READER_H_

#include <jni.h>

#include <memory>
#include <string>

#include "zuraradi/zuvo/debuglets/java/expression_evaluator.h"
#include "zuraradi/zuvo/debuglets/java/jni_utils.h"
#include "zuraradi/zuvo/debuglets/java/jvariant.h"
#include "zuraradi/zuvo/debuglets/java/type_util.h"

namespace zuraradi::zuvo {

class StaticFieldReader {
 public:
  // `cls` is the declaring class (a new global reference is taken); `field` a static field of it.
  StaticFieldReader(jclass cls, std::string name, jfieldID field, JSignature signature);
  StaticFieldReader(const StaticFieldReader&) = delete;
  StaticFieldReader& operator=(const StaticFieldReader&) = delete;

  std::unique_ptr<StaticFieldReader> Clone() const;
  const std::string& GetName() const { return name_; }
  const JSignature& GetStaticType() const { return signature_; }
  // The field's present value; an object value holds a new local reference.
  ErrorOr<JVariant> ReadValue() const;

 private:
  JavaClass class_;
  const std::string name_;
  const jfieldID field_;
  const JSignature signature_;
};

}  // namespace zuraradi::zuvo

#endif  // ZURARADI_ZUVO_DEBUGLETS_JAVA_STATIC_FIELD_READER_H_
