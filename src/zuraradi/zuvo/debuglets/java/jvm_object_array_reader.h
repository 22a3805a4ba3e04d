// JvmObjectArrayReader: the reader of arrays of references (objects and arrays). The element is
// returned as a JNI global reference, which the caller's value owns.
#ifndef ZURARADI_ZUVO_DEBUGLETS_JAVA_JVM_OBJECT_ARRAY_READER_H_
#define ZURARADI_ZUVO_DEBUGLETS_JAVA_JVM_OBJECT_ARRAY_READER_H_

#include "zuraradi/zuvo/debuglets/java/array_reader.h"

namespace zuraradi::zuvo {

class JvmObjectArrayReader : public ArrayReader {
 public:
  ErrorOr<JVariant> ReadValue(const JVariant& array, const JVariant& index) const override;
};

}  // namespace zuraradi::zuvo

#endif  // ZURARADI_ZUVO_DEBUGLETS_JAVA_JVM_OBJECT_ARRAY_READER_H_
