// JVariant: the value of one Java expression or field: nothing (void), one of the eight Java
// primitive values, or a Java object held through a JNI reference of a known kind.
//
// Invariant: an object variant (type kObject) whose kind is kLocal, kGlobal or kWeakGlobal and
// whose reference is non-null owns exactly that reference, and every operation that overwrites or
// ends the variant deletes it first with the matching JNI call. A kBorrowed reference belongs to
// somebody else and is never created or deleted by the variant. A null object is type kObject with
// a null reference. Local-kind variants are valid only on the thread that made them, until it
// returns to Java; global ones may cross threads (change_ref_type is how a value caught on one
// thread stays valid for another). A variant is not synchronised.
//
// References are made and deleted through jni(). A reference the JVM fails to create is not
// reported: the variant then holds a null object of the requested kind.
#ifndef ZURARADI_ZUVO_DEBUGLETS_JAVA_JVARIANT_H_
#define ZURARADI_ZUVO_DEBUGLETS_JAVA_JVARIANT_H_

#include <jni.h>

#include <cstdint>
#include <string>

#include "zuraradi/zuvo/debuglets/java/type_util.h"

namespace zuraradi::zuvo {

class JVariant {
 public:
  enum class ReferenceKind : uint8_t {
    Local = 1,
    Global = 2,
    WeakGlobal = 3,
    Borrowed = 9,
  };

  JVariant() = default;
  JVariant(const JVariant& other);
  JVariant(JVariant&& other) noexcept;
  JVariant& operator=(const JVariant& other);
  JVariant& operator=(JVariant&& other) noexcept;
  ~JVariant() { ReleaseRef(); }

  // Primitive values.
  static JVariant Boolean(jboolean value);
  static JVariant Byte(jbyte value);
  static JVariant Char(jchar value);
  static JVariant Short(jshort value);
  static JVariant Int(jint value);
  static JVariant Long(jlong value);
  static JVariant Float(jfloat value);
  static JVariant Double(jdouble value);
  // The variable of type `type` (boolean, byte, char, short or int) that a 32-bit local slot
  // holding `word` stores: the narrower types keep their low bits.
  static JVariant FromIntSlot(JType type, jint word);
  // The variable of primitive type `type` that a frame's 64-bit slot word holds: its low 32 bits
  // for the 32-bit types and float, the whole word for long and double (the word of the second of
  // their two slots). Void and object types yield a default variant.
  static JVariant FromSlotWord(JType type, jlong word);
  // A null object (local kind).
  static JVariant Null();
  // An object variant that borrows `object` (neither created nor deleted).
  static JVariant BorrowedRef(jobject object);
  // An object variant that takes over `object`, a reference of kind `kind`.
  static JVariant AttachRef(ReferenceKind kind, jobject object);
  // An object variant holding a new reference of kind `kind` to `object`.
  static JVariant NewRef(ReferenceKind kind, jobject object);

  JType type() const { return type_; }
  ReferenceKind reference_kind() const { return reference_kind_; }

  // Makes a new reference of `kind` to `object` (null for a null object or the kind kBorrowed),
  // then releases what the variant held and becomes an object of that kind.
  void assign_new_ref(ReferenceKind kind, jobject object);
  // Releases what the variant held, then holds `object` itself as a reference of `kind`.
  void attach_ref(ReferenceKind kind, jobject object);
  // For an object variant and a different kind: a new reference of `kind` replaces the held one,
  // which is deleted by its old kind (a borrowed one is not). With a null reference only the kind
  // changes. Otherwise nothing.
  void change_ref_type(ReferenceKind kind);
  // Deletes an owned non-null reference and makes the variant void.
  void ReleaseRef();

  // Stores the value and returns true when the variant's type is exactly T's; otherwise false,
  // leaving `value` alone (except jobject, which is set to null).
  template <typename T>
  bool get(T* value) const;

  bool has_non_null_object() const { return type_ == JType::Object && value_.l != nullptr; }

  // The value as text ("42", "true", "0.3333333333", "null", "<Object>", "<void>"); with
  // `value_only` false, primitives carry their type in front ("<int>42").
  std::string ToString(bool value_only) const;

 private:
  JType type_ = JType::Void;
  ReferenceKind reference_kind_ = ReferenceKind::Local;
  jvalue value_{};
};

template <>
bool JVariant::get<jboolean>(jboolean* value) const;
template <>
bool JVariant::get<jbyte>(jbyte* value) const;
template <>
bool JVariant::get<jchar>(jchar* value) const;
template <>
bool JVariant::get<jshort>(jshort* value) const;
template <>
bool JVariant::get<jint>(jint* value) const;
template <>
bool JVariant::get<jlong>(jlong* value) const;
template <>
bool JVariant::get<jfloat>(jfloat* value) const;
template <>
bool JVariant::get<jdouble>(jdouble* value) const;
template <>
bool JVariant::get<jobject>(jobject* value) const;

}  // namespace zuraradi::zuvo

#endif  // ZURARADI_ZUVO_DEBUGLETS_JAVA_JVARIANT_H_
