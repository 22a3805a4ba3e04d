/*
 * Stores one Java value as a type tag and a jvalue union, plus, for objects, the kind of reference
 * held, which decides how it is deleted. Factories fill in the tag and the matching union member;
 * get and ToString read the member the tag names. Object references pass through assign_new_ref,
 * which makes a reference of its own, or attach_ref, which takes over the one given, and both drop
 * the former value through ReleaseRef. Copies duplicate owned references, while moves hand them
 * over and leave the source Void. Reference work goes through jni(), so it needs a thread attached
 * to the JVM.
 */
#include "zuraradi/zuvo/debuglets/java/jvariant.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <utility>

#include "zuraradi/zuvo/debuglets/java/jvm_env.h"

namespace zuraradi::zuvo {

namespace {

// Room for any "%.*g" text of a double at the precisions below.
constexpr int kJVariantNumberBufferSize = 25;
// Significant digits, not decimals: 3.14159274 prints as 3.14159.
constexpr int kJVariantFloatPrecision = 6;
// The longest text for a precision p is p + 7 characters: sign, point, p digits and an exponent
// such as e-308. Precision 10 needs 17, as in -1.234567891e-308, so the buffer of 25 suffices up
// to a precision of 18.
constexpr int kJVariantDoublePrecision = 10;

// A new reference of `kind` to `object`; null for a null object or a kind that makes none.
jobject NewJniReference(JVariant::ReferenceKind kind, jobject object) {
  if (object == nullptr) return nullptr;
  switch (kind) {
    case JVariant::ReferenceKind::Local:
      return jni()->NewLocalRef(object);
    case JVariant::ReferenceKind::Global:
      return jni()->NewGlobalRef(object);
    case JVariant::ReferenceKind::WeakGlobal:
      return jni()->NewWeakGlobalRef(object);
    // A borrowed reference has no owner to make one for, so the result is null. The copy
    // constructor therefore copies borrowed handles directly instead of coming here.
    case JVariant::ReferenceKind::Borrowed:
      break;
  }
  return nullptr;
}

// Deletes `object` by its kind; a borrowed reference is left alone.
void DeleteJniReference(JVariant::ReferenceKind kind, jobject object) {
  if (object == nullptr) return;
  switch (kind) {
    case JVariant::ReferenceKind::Local:
      // JNI ties a local reference to the thread that made it, so a variant of this kind must be
      // released on that thread.
      jni()->DeleteLocalRef(object);
      break;
    case JVariant::ReferenceKind::Global:
      jni()->DeleteGlobalRef(object);
      break;
    case JVariant::ReferenceKind::WeakGlobal:
      jni()->DeleteWeakGlobalRef(static_cast<jweak>(object));
      break;
    case JVariant::ReferenceKind::Borrowed:
      break;
  }
}

std::string FormatJVariantNumber(double value, int precision) {
  // Java's names: a NaN has no sign there (the C library's text may read "-nan").
  if (std::isnan(value)) return "NaN";
  // to_chars would write "inf" here, where Java says Infinity.
  if (std::isinf(value)) return value > 0 ? "Infinity" : "-Infinity";
  // As printf's "%.*g" in the C locale: a point, never the locale's comma.
  char buffer[kJVariantNumberBufferSize];
  const std::to_chars_result written = std::to_chars(
      buffer, buffer + sizeof(buffer), value, std::chars_format::general, precision);
  // to_chars writes no terminating zero, so the end of the text has to come from written.ptr.
  return std::string(buffer, written.ptr);
}

}  // namespace

JVariant::JVariant(const JVariant& other) {
  // An owned reference needs a second one, or both variants would delete the same handle.
  // Primitives, null objects and borrowed references carry nothing to delete, so their fields are
  // simply copied.
  if (other.has_non_null_object() && other.reference_kind_ != ReferenceKind::Borrowed) {
    assign_new_ref(other.reference_kind_, other.value_.l);
    return;
  }
  type_ = other.type_;
  reference_kind_ = other.reference_kind_;
  value_ = other.value_;
}

JVariant::JVariant(JVariant&& other) noexcept
    : type_(other.type_), reference_kind_(other.reference_kind_), value_(other.value_) {
  // Turning the source into Void keeps its ReleaseRef from deleting the reference that now belongs
  // here.
  other.type_ = JType::Void;
  other.value_ = jvalue{};
}

JVariant& JVariant::operator=(const JVariant& other) {
  if (this == &other) return *this;
  // The copy is made before the old value is released, and the move then passes its reference on
  // without another JNI call.
  JVariant copy(other);
  *this = std::move(copy);
  return *this;
}

JVariant& JVariant::operator=(JVariant&& other) noexcept {
  // Without this test ReleaseRef would delete the very reference about to be taken over.
  if (this == &other) return *this;
  ReleaseRef();
  type_ = other.type_;
  reference_kind_ = other.reference_kind_;
  value_ = other.value_;
  other.type_ = JType::Void;
  other.value_ = jvalue{};
  return *this;
}

// jvalue is a union, so the tag must name the member just written; the other primitive factories
// follow the same rule.
JVariant JVariant::Boolean(jboolean value) {
  JVariant v;
  v.type_ = JType::Boolean;
  v.value_.z = value;
  return v;
}

JVariant JVariant::Byte(jbyte value) {
  JVariant v;
  v.type_ = JType::Byte;
  v.value_.b = value;
  return v;
}

JVariant JVariant::Char(jchar value) {
  JVariant v;
  v.type_ = JType::Char;
  v.value_.c = value;
  return v;
}

JVariant JVariant::Short(jshort value) {
  JVariant v;
  v.type_ = JType::Short;
  v.value_.s = value;
  return v;
}

JVariant JVariant::Int(jint value) {
  JVariant v;
  v.type_ = JType::Int;
  v.value_.i = value;
  return v;
}

// The JVM computes with the small integer types as ints, so the word is narrowed to the declared
// type: 200 as a Byte becomes -56, and -1 as a Char becomes 65535. A type not listed is kept as an
// Int.
JVariant JVariant::FromIntSlot(JType type, jint word) {
  switch (type) {
    case JType::Boolean:
      // Keeps the low byte, so 0x101 becomes 1 and 0x100 becomes 0.
      return Boolean(static_cast<jboolean>(word & 0xff));
    case JType::Byte:
      return Byte(static_cast<jbyte>(word));
    case JType::Char:
      return Char(static_cast<jchar>(word));
    case JType::Short:
      return Short(static_cast<jshort>(word));
    default:
      return Int(word);
  }
}

JVariant JVariant::FromSlotWord(JType type, jlong word) {
  // Takes the low 32 bits and ignores the upper half: 0x00000001FFFFFFFF gives -1.
  const auto low = static_cast<jint>(static_cast<uint32_t>(static_cast<uint64_t>(word)));
  switch (type) {
    case JType::Boolean:
    case JType::Byte:
    case JType::Char:
    case JType::Short:
    case JType::Int:
      return FromIntSlot(type, low);
    case JType::Float: {
      jfloat value;
      static_assert(sizeof(value) == sizeof(low));
      // The word holds the float's bit pattern, so the bits are copied: 0x3F800000 gives 1.0,
      // where a numeric cast would give 1065353216.
      std::memcpy(&value, &low, sizeof(value));
      return Float(value);
    }
    case JType::Long:
      return Long(word);
    case JType::Double: {
      jdouble value;
      static_assert(sizeof(value) == sizeof(word));
      std::memcpy(&value, &word, sizeof(value));
      return Double(value);
    }
    // A raw word is not a JNI reference, so no object can be built from it; the result is a
    // default variant.
    case JType::Void:
    case JType::Object:
      break;
  }
  return JVariant();
}

JVariant JVariant::Long(jlong value) {
  JVariant v;
  v.type_ = JType::Long;
  v.value_.j = value;
  return v;
}

JVariant JVariant::Float(jfloat value) {
  JVariant v;
  v.type_ = JType::Float;
  v.value_.f = value;
  return v;
}

JVariant JVariant::Double(jdouble value) {
  JVariant v;
  v.type_ = JType::Double;
  v.value_.d = value;
  return v;
}

// An Object holding null, which differs from Void: get<jobject> succeeds with null and ToString
// gives "null".
JVariant JVariant::Null() {
  JVariant v;
  v.attach_ref(ReferenceKind::Local, nullptr);
  return v;
}

// The caller keeps ownership and must keep the reference valid for as long as this variant or a
// copy of it is used.
JVariant JVariant::BorrowedRef(jobject object) {
  JVariant v;
  v.attach_ref(ReferenceKind::Borrowed, object);
  return v;
}

// Takes over `object` without making a new reference. `kind` must match how it was created, since
// it selects the JNI delete function, and the caller must no longer delete it.
JVariant JVariant::AttachRef(ReferenceKind kind, jobject object) {
  JVariant v;
  v.attach_ref(kind, object);
  return v;
}

// The caller's reference is left alone and remains the caller's to delete.
JVariant JVariant::NewRef(ReferenceKind kind, jobject object) {
  JVariant v;
  v.assign_new_ref(kind, object);
  return v;
}

void JVariant::assign_new_ref(ReferenceKind kind, jobject object) {
  // The new reference first: `object` may be the very reference this variant holds.
  jobject reference = NewJniReference(kind, object);
  ReleaseRef();
  // Set after ReleaseRef, which resets the type to Void.
  type_ = JType::Object;
  reference_kind_ = kind;
  value_.l = reference;
}

void JVariant::attach_ref(ReferenceKind kind, jobject object) {
  // The old reference goes first here, so `object` must not be the owned reference this variant
  // already holds.
  ReleaseRef();
  type_ = JType::Object;
  reference_kind_ = kind;
  value_.l = object;
}

void JVariant::change_ref_type(ReferenceKind kind) {
  if (type_ != JType::Object || kind == reference_kind_) return;
  const ReferenceKind old_kind = reference_kind_;
  jobject old_reference = value_.l;
  // A null object changes its kind too, with no JNI call.
  reference_kind_ = kind;
  if (old_reference == nullptr) return;
  // Made before the old reference is deleted, since that one may be all that keeps the object
  // alive. If a weak reference's object has already been collected, the new reference is null and
  // the variant becomes a null object.
  value_.l = NewJniReference(kind, old_reference);
  DeleteJniReference(old_kind, old_reference);
}

void JVariant::ReleaseRef() {
  if (type_ == JType::Object) {
    DeleteJniReference(reference_kind_, value_.l);
    value_.l = nullptr;
  }
  // Primitives become Void as well, so the variant is empty afterwards whatever it held, and a
  // second call does nothing.
  type_ = JType::Void;
}

// The types must match exactly, with no widening: an Int variant asked for a jlong returns false.
// On a mismatch the primitive getters leave `*value` untouched.
template <>
bool JVariant::get<jboolean>(jboolean* value) const {
  if (type_ != JType::Boolean) return false;
  *value = value_.z;
  return true;
}

template <>
bool JVariant::get<jbyte>(jbyte* value) const {
  if (type_ != JType::Byte) return false;
  *value = value_.b;
  return true;
}

template <>
bool JVariant::get<jchar>(jchar* value) const {
  if (type_ != JType::Char) return false;
  *value = value_.c;
  return true;
}

template <>
bool JVariant::get<jshort>(jshort* value) const {
  if (type_ != JType::Short) return false;
  *value = value_.s;
  return true;
}

template <>
bool JVariant::get<jint>(jint* value) const {
  if (type_ != JType::Int) return false;
  *value = value_.i;
  return true;
}

template <>
bool JVariant::get<jlong>(jlong* value) const {
  if (type_ != JType::Long) return false;
  *value = value_.j;
  return true;
}

template <>
bool JVariant::get<jfloat>(jfloat* value) const {
  if (type_ != JType::Float) return false;
  *value = value_.f;
  return true;
}

template <>
bool JVariant::get<jdouble>(jdouble* value) const {
  if (type_ != JType::Double) return false;
  *value = value_.d;
  return true;
}

template <>
bool JVariant::get<jobject>(jobject* value) const {
  // Unlike the primitive getters, this one clears the output on a mismatch. The reference handed
  // out on success still belongs to the variant, so the caller must not delete it.
  if (type_ != JType::Object) {
    *value = nullptr;
    return false;
  }
  *value = value_.l;
  return true;
}

std::string JVariant::ToString(bool value_only) const {
  std::string prefix;
  std::string text;
  switch (type_) {
    case JType::Void:
      return "<void>";
    case JType::Boolean:
      prefix = "<boolean>";
      text = value_.z != 0 ? "true" : "false";
      break;
    case JType::Byte:
      prefix = "<byte>";
      text = std::to_string(value_.b);
      break;
    case JType::Char:
      prefix = "<char>";
      // Prints the UTF-16 unit as a number, so 'A' gives 65.
      text = std::to_string(value_.c);
      break;
    case JType::Short:
      prefix = "<short>";
      text = std::to_string(value_.s);
      break;
    case JType::Int:
      prefix = "<int>";
      text = std::to_string(value_.i);
      break;
    case JType::Long:
      prefix = "<long>";
      text = std::to_string(value_.j);
      break;
    case JType::Float:
      prefix = "<float>";
      // Widening to double is exact but exposes the float's rounding error; six digits hide it, so
      // 0.1f prints as 0.1.
      text = FormatJVariantNumber(static_cast<double>(value_.f), kJVariantFloatPrecision);
      break;
    case JType::Double:
      prefix = "<double>";
      text = FormatJVariantNumber(value_.d, kJVariantDoublePrecision);
      break;
    case JType::Object:
      // Answers without calling into Java, and `value_only` makes no difference here or for Void.
      return value_.l == nullptr ? "null" : "<Object>";
    default:
      return "";
  }
  // An Int of 42 gives "<int>42", or "42" with `value_only`.
  return value_only ? text : prefix + text;
}

}  // namespace zuraradi::zuvo
