// ArrayTypeEvaluator: the pretty printer of Java arrays, one instance per JNI element type (the
// eight primitives and jobject). An array shows as its "length" (an int) and its first elements,
// named "[i]", followed by the truncation note when elements were left out. The limit is
// `max_capture_expression_elements` for an array reached from a watched expression, otherwise
// `max_capture_primitive_elements` or `max_capture_object_elements` by the element type.
//
// Primitive arrays are read in one JNI critical region, inside which no other JNI call is made;
// object arrays one element at a time, each element held as a new global reference and marked
// with the classification of the array's declared element type (a String[]'s elements are
// strings, an Object[]'s are not, whatever they hold). No Java method is called.
#ifndef ZURARADI_ZUVO_DEBUGLETS_JAVA_ARRAY_TYPE_EVALUATOR_H_
#define ZURARADI_ZUVO_DEBUGLETS_JAVA_ARRAY_TYPE_EVALUATOR_H_

#include <jni.h>

#include <cstdint>
#include <string>
#include <vector>

#include "zuraradi/zuvo/debuglets/java/type_evaluator.h"

namespace zuraradi::zuvo {

template <typename TElement>
class ArrayTypeEvaluator : public TypeEvaluator {
 public:
  static constexpr int32_t kDefaultMaxCaptureExpressionElements = 200;
  static constexpr int32_t kDefaultMaxCaptureObjectElements = 10;
  static constexpr int32_t kDefaultMaxCapturePrimitiveElements = 100;

  explicit ArrayTypeEvaluator(
      int32_t max_capture_expression_elements = kDefaultMaxCaptureExpressionElements,
      int32_t max_capture_object_elements = kDefaultMaxCaptureObjectElements,
      int32_t max_capture_primitive_elements = kDefaultMaxCapturePrimitiveElements)
      : max_capture_expression_elements_(max_capture_expression_elements),
        max_capture_object_elements_(max_capture_object_elements),
        max_capture_primitive_elements_(max_capture_primitive_elements) {}

  // "ArrayTypeEvaluator<jint>" and so on.
  std::string GetEvaluatorName() override;

  // The method caller is not used; of the metadata only the array's signature (object arrays).
  void Evaluate(MethodCaller* method_caller, const ClassMetadataReader::Entry& class_metadata,
                jobject obj, bool is_watch_expression,
                std::vector<NamedJVariant>* members) override;

 private:
  int32_t Limit(bool is_watch_expression) const;

  const int32_t max_capture_expression_elements_;
  const int32_t max_capture_object_elements_;
  const int32_t max_capture_primitive_elements_;
};

extern template class ArrayTypeEvaluator<jboolean>;
extern template class ArrayTypeEvaluator<jbyte>;
extern template class ArrayTypeEvaluator<jchar>;
extern template class ArrayTypeEvaluator<jshort>;
extern template class ArrayTypeEvaluator<jint>;
extern template class ArrayTypeEvaluator<jlong>;
extern template class ArrayTypeEvaluator<jfloat>;
extern template class ArrayTypeEvaluator<jdouble>;
extern template class ArrayTypeEvaluator<jobject>;

}  // namespace zuraradi::zuvo

#endif  // ZURARADI_ZUVO_DEBUGLETS_JAVA_ARRAY_TYPE_EVALUATOR_H_
