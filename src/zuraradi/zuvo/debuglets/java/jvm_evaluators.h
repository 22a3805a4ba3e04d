// JvmEvaluators: the services that breakpoints and their expressions use to look into the JVM,
// owned by the debugger and lent to the breakpoints manager and every breakpoint. None of the
// pointers is owned.
#ifndef ZURARADI_ZUVO_DEBUGLETS_JAVA_JVM_EVALUATORS_H_
#define ZURARADI_ZUVO_DEBUGLETS_JAVA_JVM_EVALUATORS_H_

namespace zuraradi::zuvo {

class ClassPathLookup;
class ClassIndexer;
class EvalCallStack;
class MethodLocals;
class ClassMetadataReader;
class JvmObjectEvaluator;

struct JvmEvaluators {
  ClassPathLookup* class_path_lookup = nullptr;
  ClassIndexer* class_indexer = nullptr;
  EvalCallStack* eval_call_stack = nullptr;
  MethodLocals* method_locals = nullptr;
  ClassMetadataReader* class_metadata_reader = nullptr;
  JvmObjectEvaluator* object_evaluator = nullptr;
};

}  // namespace zuraradi::zuvo

#endif  // ZURARADI_ZUVO_DEBUGLETS_JAVA_JVM_EVALUATORS_H_
