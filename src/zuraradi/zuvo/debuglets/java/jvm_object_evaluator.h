// JvmObjectEvaluator: the object evaluator over JNI. It chooses a pretty printer (TypeEvaluator)
// for each object by its class: the array printer of the element type, then the map, iterable,
// map-entry and big-number printers for classes assignable to what they print, and the field
// printer for everything else. A printer other than the field printer whose result is unusable
// (nothing, or one error other than a Java exception thrown by the called method, such as a
// refused call or a spent quota) is replaced by the field printer's result.
//
// Built and initialised once; afterwards nothing in it or its printers changes, so any number of
// threads may call Evaluate at once.
#ifndef ZURARADI_ZUVO_DEBUGLETS_JAVA_JVM_OBJECT_EVALUATOR_H_
#define ZURARADI_ZUVO_DEBUGLETS_JAVA_JVM_OBJECT_EVALUATOR_H_

#include <jni.h>

#include <array>
#include <memory>
#include <vector>

#include "zuraradi/zuvo/debuglets/java/class_metadata_reader.h"
#include "zuraradi/zuvo/debuglets/java/object_evaluator.h"
#include "zuraradi/zuvo/debuglets/java/type_evaluator.h"

namespace zuraradi::zuvo {

class JvmObjectEvaluator : public ObjectEvaluator {
 public:
  // Which of the printers that call Java methods are built.
  struct Options {
    bool enable_iterable_printer = false;
    bool enable_map_printer = false;
    bool enable_map_entry_printer = false;
    bool enable_stringable_printer = false;
  };

  // `class_metadata_reader` is not owned and outlives the evaluator.
  explicit JvmObjectEvaluator(ClassMetadataReader* class_metadata_reader)
      : class_metadata_reader_(class_metadata_reader) {}
  JvmObjectEvaluator(const JvmObjectEvaluator&) = delete;
  JvmObjectEvaluator& operator=(const JvmObjectEvaluator&) = delete;

  // Builds the printers; once, before any Evaluate. A disabled printer stays as it was.
  void Initialize(const Options& options);

  void Evaluate(MethodCaller* method_caller, jobject obj, bool is_watch_expression,
                std::vector<NamedJVariant>* members) override;

  // The printer for objects of `cls`, described by `class_metadata`; null when the class is an
  // array of no known element kind.
  TypeEvaluator* SelectEvaluator(jclass cls, const ClassMetadataReader::Entry& class_metadata) const;

 private:
  // Slots indexed by the element's JType; 0 (void) stays empty.
  static constexpr size_t kArraySlots = 10;

  ClassMetadataReader* const class_metadata_reader_;
  std::unique_ptr<TypeEvaluator> generic_;
  std::array<std::unique_ptr<TypeEvaluator>, kArraySlots> arrays_;
  std::unique_ptr<TypeEvaluator> iterable_;
  std::unique_ptr<TypeEvaluator> map_entry_;
  std::unique_ptr<TypeEvaluator> map_;
  std::unique_ptr<TypeEvaluator> stringable_;
};

}  // namespace zuraradi::zuvo

#endif  // ZURARADI_ZUVO_DEBUGLETS_JAVA_JVM_OBJECT_EVALUATOR_H_
