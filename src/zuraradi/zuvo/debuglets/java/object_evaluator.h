// ObjectEvaluator: expands one captured Java object into its named members for a snapshot or a
// log line: a string stays one value, an array becomes its length and first elements, a map its
// entries, an iterable its first items, a map entry its key and value, a big number its text, and
// any other object its fields.
#ifndef ZURARADI_ZUVO_DEBUGLETS_JAVA_OBJECT_EVALUATOR_H_
#define ZURARADI_ZUVO_DEBUGLETS_JAVA_OBJECT_EVALUATOR_H_

#include <jni.h>

#include <vector>

#include "zuraradi/zuvo/debuglets/java/method_caller.h"
#include "zuraradi/zuvo/debuglets/java/named_jvariant.h"

namespace zuraradi::zuvo {

class ObjectEvaluator {
 public:
  virtual ~ObjectEvaluator() = default;

  // Replaces `members` by the members of `obj`, a reference valid on the calling thread, which
  // has a JNI environment. Java methods are called only through `method_caller`, under its rules
  // and quota. `is_watch_expression`: the object was reached from a watched expression, which
  // captures more items of a collection. The list is never left empty.
  virtual void Evaluate(MethodCaller* method_caller, jobject obj, bool is_watch_expression,
                        std::vector<NamedJVariant>* members) = 0;
};

}  // namespace zuraradi::zuvo

#endif  // ZURARADI_ZUVO_DEBUGLETS_JAVA_OBJECT_EVALUATOR_H_
