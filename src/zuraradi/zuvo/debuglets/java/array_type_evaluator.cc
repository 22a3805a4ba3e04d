/*
 * Turns a Java array into a list of named members: the length, the elements up to a limit, and a
 * note when some were left out. Evaluate chooses at compile time between fetching object elements
 * one by one and reading primitive ones from a single critical region, with the traits supplying
 * the conversion. The template bodies are in this source file, so other files can use only the
 * element types instantiated at its end.
 */
#include "zuraradi/zuvo/debuglets/java/array_type_evaluator.h"

#include <algorithm>
#include <string>
#include <type_traits>
#include <utility>

#include "zuraradi/zuvo/debuglets/java/jni_utils.h"
#include "zuraradi/zuvo/debuglets/java/jvm_env.h"

namespace zuraradi::zuvo {

namespace {

// The name of each element type and how one element becomes a value.
template <typename TElement>
struct ArrayElementTraits;

// The text of element_type becomes the name shown in GetEvaluatorName. The primary template has no
// definition, so an element type without a specialization does not compile.
#define ZUVO_ARRAY_ELEMENT_TRAITS(element_type, factory)                    \
  template <>                                                               \
  struct ArrayElementTraits<element_type> {                                 \
    static constexpr char kName[] = #element_type;                          \
    static JVariant Value(element_type value) { return factory(value); }    \
  };

ZUVO_ARRAY_ELEMENT_TRAITS(jboolean, JVariant::Boolean)
ZUVO_ARRAY_ELEMENT_TRAITS(jbyte, JVariant::Byte)
ZUVO_ARRAY_ELEMENT_TRAITS(jchar, JVariant::Char)
ZUVO_ARRAY_ELEMENT_TRAITS(jshort, JVariant::Short)
ZUVO_ARRAY_ELEMENT_TRAITS(jint, JVariant::Int)
ZUVO_ARRAY_ELEMENT_TRAITS(jlong, JVariant::Long)
ZUVO_ARRAY_ELEMENT_TRAITS(jfloat, JVariant::Float)
ZUVO_ARRAY_ELEMENT_TRAITS(jdouble, JVariant::Double)

#undef ZUVO_ARRAY_ELEMENT_TRAITS

template <>
struct ArrayElementTraits<jobject> {
  // There is no Value here, as the object branch of Evaluate stores references instead of
  // converting.
  static constexpr char kName[] = "jobject";
};

NamedJVariant ArrayLengthMember(jsize length) {
  NamedJVariant member;
  member.name = "length";
  member.value = JVariant::Int(length);
  return member;
}

}  // namespace

template <typename TElement>
std::string ArrayTypeEvaluator<TElement>::GetEvaluatorName() {
  return std::string("ArrayTypeEvaluator<") + ArrayElementTraits<TElement>::kName + ">";
}

template <typename TElement>
int32_t ArrayTypeEvaluator<TElement>::Limit(bool is_watch_expression) const {
  // A watched expression has one limit for both kinds of array, so it is checked before the
  // element type.
  if (is_watch_expression) return max_capture_expression_elements_;
  return std::is_same_v<TElement, jobject> ? max_capture_object_elements_
                                           : max_capture_primitive_elements_;
}

template <typename TElement>
void ArrayTypeEvaluator<TElement>::Evaluate(MethodCaller*,
                                            const ClassMetadataReader::Entry& class_metadata,
                                            jobject obj, bool is_watch_expression,
                                            std::vector<NamedJVariant>* members) {
  members->clear();
  jarray array = static_cast<jarray>(obj);
  const jsize length = jni()->GetArrayLength(array);
  // Added ahead of the empty check, so an empty array still shows a length of 0.
  members->push_back(ArrayLengthMember(length));
  if (length < 1) return;
  // With the default limits an int[250] shows 100 elements, or 200 when watched, followed by the
  // note; an int[3] shows all three and no note.
  const int32_t count = std::min<int32_t>(length, Limit(is_watch_expression));

  if constexpr (std::is_same_v<TElement, jobject>) {
    const WellKnownJClass element_class =
        WellKnownJClassFromSignature(GetArrayElementJSignature(class_metadata.signature));
    for (int32_t i = 0; i < count; ++i) {
      JniLocalRef element(jni()->GetObjectArrayElement(static_cast<jobjectArray>(array), i));
      NamedJVariant member;
      member.name = IndexMemberName(i);
      // The local reference lasts for one turn of the loop, so the member takes a global one of
      // its own.
      member.value.assign_new_ref(JVariant::ReferenceKind::Global, element.get());
      member.well_known_jclass = element_class;
      members->push_back(std::move(member));
    }
    if (length > count) members->push_back(TruncationNote(is_watch_expression, count));
  } else {
    // Everything the list needs is allocated before the critical region, inside which the JVM
    // takes no other JNI call.
    members->reserve(static_cast<size_t>(count) + 2);
    void* elements = jni()->GetPrimitiveArrayCritical(array, nullptr);
    // On failure the list keeps just the length, and there is no region to release.
    if (elements == nullptr) return;
    const TElement* values = static_cast<const TElement*>(elements);
    for (int32_t i = 0; i < count; ++i) {
      NamedJVariant member;
      member.name = IndexMemberName(i);
      member.value = ArrayElementTraits<TElement>::Value(values[i]);
      members->push_back(std::move(member));
    }
    // Fits in the room reserved above: count elements plus two more, the length and this note.
    if (length > count) members->push_back(TruncationNote(is_watch_expression, count));
    // Only read: nothing is copied back.
    jni()->ReleasePrimitiveArrayCritical(array, elements, JNI_ABORT);
  }
}

// These pair with the extern template lines in the header, which keep including files from
// instantiating the class themselves. A further element type needs a line in both places and its
// own traits.
template class ArrayTypeEvaluator<jboolean>;
template class ArrayTypeEvaluator<jbyte>;
template class ArrayTypeEvaluator<jchar>;
template class ArrayTypeEvaluator<jshort>;
template class ArrayTypeEvaluator<jint>;
template class ArrayTypeEvaluator<jlong>;
template class ArrayTypeEvaluator<jfloat>;
template class ArrayTypeEvaluator<jdouble>;
template class ArrayTypeEvaluator<jobject>;

}  // namespace zuraradi::zuvo
