/*
 * Fetches one element of a Java reference array through JNI and returns it as a global reference.
 * Operands of the wrong kind and a null array are turned away before the JNI call, and a Java
 * exception raised by that call becomes the returned error.
 */
#include "zuraradi/zuvo/debuglets/java/jvm_object_array_reader.h"

#include <jni.h>

#include "zuraradi/zuvo/debuglets/java/jvm_env.h"
#include "zuraradi/zuvo/debuglets/java/jvm_primitive_array_reader.h"
#include "zuraradi/zuvo/debuglets/java/method_call_result.h"

namespace zuraradi::zuvo {

ErrorOr<JVariant> JvmObjectArrayReader::ReadValue(const JVariant& array,
                                                  const JVariant& index) const {
  constexpr char kObjectArrayReaderUnit[] = "jvm_object_array_reader";
  jobject array_object = nullptr;
  if (!array.get(&array_object)) return InternalErrorMessage(kObjectArrayReaderUnit, 42);
  if (array_object == nullptr) return UserMessage(NullPointerDereference);
  jlong index_value = 0;
  if (!index.get(&index_value)) return InternalErrorMessage(kObjectArrayReaderUnit, 51);

  JNIEnv* env = jni();
  JVariant element =
      JVariant::AttachRef(JVariant::ReferenceKind::Local,
                          env->GetObjectArrayElement(static_cast<jobjectArray>(array_object),
                                                     ArrayReaderJniIndex(index_value)));
  // The exception check is what tells failure from success: an index out of range throws, while a
  // null element is a legal value.
  if (env->ExceptionCheck()) {
    FormatMessageModel message = MethodCallResult::PendingJniException().format_exception();
    element.ReleaseRef();
    return message;
  }
  // A local reference would end with the native frame; the global one outlives it.
  element.change_ref_type(JVariant::ReferenceKind::Global);
  return element;
}

}  // namespace zuraradi::zuvo
