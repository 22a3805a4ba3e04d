/*
 * Reads one Java field into a JVariant, with a single switch that serves both instance and static
 * fields. The caller passes the table of JNI getters that fits its holder, and the field's type
 * selects the entry to call. `Holder` is deduced from the table and from the holder argument
 * together, so the static table with a plain jobject does not compile.
 */
#ifndef ZURARADI_ZUVO_DEBUGLETS_JAVA_JNI_FIELD_VALUE_H_
#define ZURARADI_ZUVO_DEBUGLETS_JAVA_JNI_FIELD_VALUE_H_

#include <jni.h>

#include "zuraradi/zuvo/debuglets/java/jvariant.h"
#include "zuraradi/zuvo/debuglets/java/type_util.h"

namespace zuraradi::zuvo {

// The JNI functions that read a field of each type, from an object (`Holder` jobject) or from
// a class (`Holder` jclass, static fields).
template <typename Holder>
struct JniFieldGetters {
  // The two tables below fill these members by position, so a change of order here must be made in
  // both.
  jboolean (JNIEnv::*get_boolean)(Holder, jfieldID);
  jbyte (JNIEnv::*get_byte)(Holder, jfieldID);
  jchar (JNIEnv::*get_char)(Holder, jfieldID);
  jshort (JNIEnv::*get_short)(Holder, jfieldID);
  jint (JNIEnv::*get_int)(Holder, jfieldID);
  jlong (JNIEnv::*get_long)(Holder, jfieldID);
  jfloat (JNIEnv::*get_float)(Holder, jfieldID);
  jdouble (JNIEnv::*get_double)(Holder, jfieldID);
  jobject (JNIEnv::*get_object)(Holder, jfieldID);
};

// The return types all differ, so two getters listed in the wrong order are a compile error and
// not a wrong read.
inline constexpr JniFieldGetters<jobject> kInstanceFieldGetters{
    &JNIEnv::GetBooleanField, &JNIEnv::GetByteField,   &JNIEnv::GetCharField,
    &JNIEnv::GetShortField,   &JNIEnv::GetIntField,    &JNIEnv::GetLongField,
    &JNIEnv::GetFloatField,   &JNIEnv::GetDoubleField, &JNIEnv::GetObjectField};

// The same order as above, with getters that take the class instead of an object.
inline constexpr JniFieldGetters<jclass> kStaticFieldGetters{
    &JNIEnv::GetStaticBooleanField, &JNIEnv::GetStaticByteField,   &JNIEnv::GetStaticCharField,
    &JNIEnv::GetStaticShortField,   &JNIEnv::GetStaticIntField,    &JNIEnv::GetStaticLongField,
    &JNIEnv::GetStaticFloatField,   &JNIEnv::GetStaticDoubleField, &JNIEnv::GetStaticObjectField};

// Reads the field of type `type` into `result` (an object as a local reference). False for
// `JType::Void`, which no field has.
template <typename Holder>
bool ReadJniFieldValue(JNIEnv* env, const JniFieldGetters<Holder>& get, Holder holder,
                       jfieldID field, JType type, JVariant* result) {
  // JNI getters do not convert: `type` must be the declared type of `field`, for example Int for
  // an int field and not Long.
  switch (type) {
    case JType::Void:
      return false;
    case JType::Boolean:
      *result = JVariant::Boolean((env->*get.get_boolean)(holder, field));
      return true;
    case JType::Byte:
      *result = JVariant::Byte((env->*get.get_byte)(holder, field));
      return true;
    case JType::Char:
      *result = JVariant::Char((env->*get.get_char)(holder, field));
      return true;
    case JType::Short:
      *result = JVariant::Short((env->*get.get_short)(holder, field));
      return true;
    case JType::Int:
      *result = JVariant::Int((env->*get.get_int)(holder, field));
      return true;
    case JType::Long:
      *result = JVariant::Long((env->*get.get_long)(holder, field));
      return true;
    case JType::Float:
      *result = JVariant::Float((env->*get.get_float)(holder, field));
      return true;
    case JType::Double:
      *result = JVariant::Double((env->*get.get_double)(holder, field));
      return true;
    case JType::Object:
      // JNI returns a new local reference here, or null when the field is null, and `result` is
      // told that the reference is a local one.
      result->attach_ref(JVariant::ReferenceKind::Local, (env->*get.get_object)(holder, field));
      return true;
  }
  // Reached when `type` matches none of the cases; `*result` is then left as it was.
  return false;
}

}  // namespace zuraradi::zuvo

#endif  // ZURARADI_ZUVO_DEBUGLETS_JAVA_JNI_FIELD_VALUE_H_
