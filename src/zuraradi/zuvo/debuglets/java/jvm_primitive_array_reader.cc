/*
 * Reads one element of a Java primitive array through JNI and returns it as a JVariant. ReadValue
 * unpacks the array reference and the long index, narrows the index with ArrayReaderJniIndex, and
 * lets the PrimitiveArrayElement specialization for T copy the element and wrap it. The index is
 * not compared with the array length here: the JVM raises an exception, which ReadValue turns into
 * the returned error. The explicit instantiations at the end supply the code that the header's
 * extern template declarations refer to.
 */
#include "zuraradi/zuvo/debuglets/java/jvm_primitive_array_reader.h"

#include <jni.h>

#include <cstdint>

#include "zuraradi/zuvo/debuglets/java/jvm_env.h"
#include "zuraradi/zuvo/debuglets/java/method_call_result.h"

namespace zuraradi::zuvo {

namespace {

// Goes into the internal-error messages together with a number, 43 or 52, that tells the two
// failing conversions in ReadValue apart.
constexpr char kPrimitiveArrayReaderUnit[] = "jvm_primitive_array_reader";

// The region getter and the value of each element type.
template <typename T>
struct PrimitiveArrayElement;

// Signedness separates the two 8-bit types: jboolean is unsigned char, while jbyte is signed char.
template <>
struct PrimitiveArrayElement<unsigned char> {
  static void Get(JNIEnv* env, jarray array, jsize index, jboolean* out) {
    env->GetBooleanArrayRegion(static_cast<jbooleanArray>(array), index, 1, out);
  }
  static JVariant Make(jboolean value) { return JVariant::Boolean(value); }
};
template <>
struct PrimitiveArrayElement<signed char> {
  static void Get(JNIEnv* env, jarray array, jsize index, jbyte* out) {
    env->GetByteArrayRegion(static_cast<jbyteArray>(array), index, 1, out);
  }
  static JVariant Make(jbyte value) { return JVariant::Byte(value); }
};
template <>
struct PrimitiveArrayElement<unsigned short> {
  static void Get(JNIEnv* env, jarray array, jsize index, jchar* out) {
    env->GetCharArrayRegion(static_cast<jcharArray>(array), index, 1, out);
  }
  static JVariant Make(jchar value) { return JVariant::Char(value); }
};
template <>
struct PrimitiveArrayElement<short> {
  static void Get(JNIEnv* env, jarray array, jsize index, jshort* out) {
    env->GetShortArrayRegion(static_cast<jshortArray>(array), index, 1, out);
  }
  static JVariant Make(jshort value) { return JVariant::Short(value); }
};
template <>
struct PrimitiveArrayElement<int> {
  static void Get(JNIEnv* env, jarray array, jsize index, jint* out) {
    env->GetIntArrayRegion(static_cast<jintArray>(array), index, 1, out);
  }
  static JVariant Make(jint value) { return JVariant::Int(value); }
};
template <>
struct PrimitiveArrayElement<long> {
  static void Get(JNIEnv* env, jarray array, jsize index, jlong* out) {
    env->GetLongArrayRegion(static_cast<jlongArray>(array), index, 1, out);
  }
  static JVariant Make(jlong value) { return JVariant::Long(value); }
};
template <>
struct PrimitiveArrayElement<float> {
  static void Get(JNIEnv* env, jarray array, jsize index, jfloat* out) {
    env->GetFloatArrayRegion(static_cast<jfloatArray>(array), index, 1, out);
  }
  static JVariant Make(jfloat value) { return JVariant::Float(value); }
};
template <>
struct PrimitiveArrayElement<double> {
  static void Get(JNIEnv* env, jarray array, jsize index, jdouble* out) {
    env->GetDoubleArrayRegion(static_cast<jdoubleArray>(array), index, 1, out);
  }
  static JVariant Make(jdouble value) { return JVariant::Double(value); }
};

}  // namespace

// The range is checked before the cast because narrowing alone would keep the low 32 bits:
// 4294967296 would become 0 and read the first element, whereas here it becomes -1.
jsize ArrayReaderJniIndex(jlong index) {
  if (index < INT32_MIN || index > INT32_MAX) return -1;
  return static_cast<jsize>(index);
}

template <typename T>
ErrorOr<JVariant> JvmPrimitiveArrayReader<T>::ReadValue(const JVariant& array,
                                                        const JVariant& index) const {
  jobject array_object = nullptr;
  if (!array.get(&array_object)) return InternalErrorMessage(kPrimitiveArrayReaderUnit, 43);
  // A null array must be caught before the JNI call, which needs a real array; it is reported as
  // the user's null dereference, not as an internal error.
  if (array_object == nullptr) return UserMessage(NullPointerDereference);
  jlong index_value = 0;
  if (!index.get(&index_value)) return InternalErrorMessage(kPrimitiveArrayReaderUnit, 52);

  JNIEnv* env = jni();
  T element{};
  PrimitiveArrayElement<T>::Get(env, static_cast<jarray>(array_object),
                                ArrayReaderJniIndex(index_value), &element);
  // Must come before element is used: after a refused index the region call has left an exception
  // pending and element still holds its initial zero.
  if (env->ExceptionCheck()) return MethodCallResult::PendingJniException().format_exception();
  return PrimitiveArrayElement<T>::Make(element);
}

// ReadValue is defined only in this file, so a new element type needs a specialization above, a
// line here and an extern declaration in the header.
template class JvmPrimitiveArrayReader<unsigned char>;
template class JvmPrimitiveArrayReader<signed char>;
template class JvmPrimitiveArrayReader<unsigned short>;
template class JvmPrimitiveArrayReader<short>;
template class JvmPrimitiveArrayReader<int>;
template class JvmPrimitiveArrayReader<long>;
template class JvmPrimitiveArrayReader<float>;
template class JvmPrimitiveArrayReader<double>;

}  // namespace zuraradi::zuvo
