// MapEntryTypeEvaluator: the pretty printer of any java.util.Map$Entry, shown as the two members
// "key" and "value" from the entry's own getKey and getValue, called through the method caller.
// Both calls are always made; a failed one leaves its member with a void value and the error as
// its status.
#ifndef ZURARADI_ZUVO_DEBUGLETS_JAVA_MAP_ENTRY_TYPE_EVALUATOR_H_
#define ZURARADI_ZUVO_DEBUGLETS_JAVA_MAP_ENTRY_TYPE_EVALUATOR_H_

#include <jni.h>

#include <string>
#include <vector>

#include "zuraradi/zuvo/debuglets/java/type_evaluator.h"

namespace zuraradi::zuvo {

class MapEntryTypeEvaluator : public TypeEvaluator {
 public:
  MapEntryTypeEvaluator();

  // True for classes assignable to java.util.Map$Entry; false for null.
  static bool IsMapEntry(jclass cls);

  std::string GetEvaluatorName() override { return "MapEntryTypeEvaluator"; }

  // The class metadata and `is_watch_expression` are not used.
  void Evaluate(MethodCaller* method_caller, const ClassMetadataReader::Entry& class_metadata,
                jobject obj, bool is_watch_expression,
                std::vector<NamedJVariant>* members) override;
  // `members` becomes exactly the key and the value members.
  void Evaluate(MethodCaller* method_caller, jobject entry, std::vector<NamedJVariant>* members);
  // Fills the two members.
  void Evaluate(MethodCaller* method_caller, jobject entry, NamedJVariant* key,
                NamedJVariant* value);

  // The classification of the class of the entry's key: Unknown for a null entry or key, or when
  // getKey fails.
  WellKnownJClass GetKeyWellKnownJClass(MethodCaller* method_caller, jobject entry);

 private:
  const ClassMetadataReader::Method get_key_;
  const ClassMetadataReader::Method get_value_;
};

}  // namespace zuraradi::zuvo

#endif  // ZURARADI_ZUVO_DEBUGLETS_JAVA_MAP_ENTRY_TYPE_EVALUATOR_H_
