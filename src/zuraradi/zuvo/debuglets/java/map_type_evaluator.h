// MapTypeEvaluator: the pretty printer of any java.util.Map. Its entry set is listed as an
// iterable (the first 200 or 10 entries, the truncation note, or "Empty collection"); when every
// listed entry has a non-null java.lang.String key, each entry member is renamed after its quoted
// key ("[\"a\"]") and holds the entry's value instead of the entry. Any doubt (a null entry, a key
// of another class, a failed call while checking) leaves the positional list of entries.
//
// The printer holds its own iterable and map-entry printers. All Java calls go through the method
// caller: one entrySet, the iterable's calls, and for an inlined map three more per entry.
#ifndef ZURARADI_ZUVO_DEBUGLETS_JAVA_MAP_TYPE_EVALUATOR_H_
#define ZURARADI_ZUVO_DEBUGLETS_JAVA_MAP_TYPE_EVALUATOR_H_

#include <jni.h>

#include <string>
#include <vector>

#include "zuraradi/zuvo/debuglets/java/iterable_type_evaluator.h"
#include "zuraradi/zuvo/debuglets/java/map_entry_type_evaluator.h"
#include "zuraradi/zuvo/debuglets/java/type_evaluator.h"

namespace zuraradi::zuvo {

class MapTypeEvaluator : public TypeEvaluator {
 public:
  MapTypeEvaluator();

  // True for classes assignable to java.util.Map; false for null.
  static bool IsMap(jclass cls);

  std::string GetEvaluatorName() override { return "MapTypeEvaluator"; }

  // The class metadata is not used.
  void Evaluate(MethodCaller* method_caller, const ClassMetadataReader::Entry& class_metadata,
                jobject obj, bool is_watch_expression,
                std::vector<NamedJVariant>* members) override;

  // Turns a list of entry members into members keyed by the entries' keys, all or nothing.
  void TryInlineMap(MethodCaller* method_caller, std::vector<NamedJVariant>* members);

 private:
  const ClassMetadataReader::Method entry_set_;
  IterableTypeEvaluator iterable_;
  MapEntryTypeEvaluator map_entry_;
};

}  // namespace zuraradi::zuvo

#endif  // ZURARADI_ZUVO_DEBUGLETS_JAVA_MAP_TYPE_EVALUATOR_H_
