// JvmPrimitiveArrayReader<T>: the reader of arrays of one primitive element type, T being the
// element's JNI type (unsigned char for boolean, signed char for byte, unsigned short for char,
// short, int, long, float, double). Each read copies one element with Get<Type>ArrayRegion; the
// JVM checks the index.
#ifndef ZURARADI_ZUVO_DEBUGLETS_JAVA_JVM_PRIMITIVE_ARRAY_READER_H_
#define ZURARADI_ZUVO_DEBUGLETS_JAVA_JVM_PRIMITIVE_ARRAY_READER_H_

#include <jni.h>

#include "zuraradi/zuvo/debuglets/java/array_reader.h"

namespace zuraradi::zuvo {

template <typename T>
class JvmPrimitiveArrayReader : public ArrayReader {
 public:
  ErrorOr<JVariant> ReadValue(const JVariant& array, const JVariant& index) const override;
};

extern template class JvmPrimitiveArrayReader<unsigned char>;
extern template class JvmPrimitiveArrayReader<signed char>;
extern template class JvmPrimitiveArrayReader<unsigned short>;
extern template class JvmPrimitiveArrayReader<short>;
extern template class JvmPrimitiveArrayReader<int>;
extern template class JvmPrimitiveArrayReader<long>;
extern template class JvmPrimitiveArrayReader<float>;
extern template class JvmPrimitiveArrayReader<double>;

// The JNI index of a long index: itself inside the int range, otherwise -1, which every array
// refuses, so that an index the int range cannot hold fails like any other index out of bounds.
jsize ArrayReaderJniIndex(jlong index);

}  // namespace zuraradi::zuvo

#endif  // ZURARADI_ZUVO_DEBUGLETS_JAVA_JVM_PRIMITIVE_ARRAY_READER_H_
