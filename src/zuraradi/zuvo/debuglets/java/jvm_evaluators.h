// JvmEvaluators: the services that breakpoints and their expressions use to look into the JVM,
// owned by the debugger and lent to the breakpoints manager and every breakpoint. None of the
// pointers is owned; the factories make a new owned object at each call.
#ifndef ZURARADI_ZUVO_DEBUGLETS_JAVA_JVM_EVALUATORS_H_
#define ZURARADI_ZUVO_DEBUGLETS_JAVA_JVM_EVALUATORS_H_

#include <functional>
#include <memory>

#include "zuraradi/zuvo/debuglets/java/breakpoint_labels_provider.h"
#include "zuraradi/zuvo/debuglets/java/config.h"
#include "zuraradi/zuvo/debuglets/java/method_caller.h"
#include "zuraradi/zuvo/debuglets/java/user_id_provider.h"

namespace zuraradi::zuvo {

class ClassPathLookup;
class ClassIndexer;
class EvalCallStack;
class MethodLocals;
class ClassMetadataReader;
class ObjectEvaluator;

struct JvmEvaluators {
  ClassPathLookup* class_path_lookup = nullptr;
  ClassIndexer* class_indexer = nullptr;
  EvalCallStack* eval_call_stack = nullptr;
  MethodLocals* method_locals = nullptr;
  ClassMetadataReader* class_metadata_reader = nullptr;
  ObjectEvaluator* object_evaluator = nullptr;
  // A method caller for one evaluation of the given call-site kind.
  std::function<std::unique_ptr<MethodCaller>(Config::MethodCallQuotaType)> method_caller_factory;
  // A provider for one snapshot.
  std::function<std::unique_ptr<BreakpointLabelsProvider>()> breakpoint_labels_provider_factory;
  std::function<std::unique_ptr<UserIdProvider>()> user_id_provider_factory;
};

}  // namespace zuraradi::zuvo

#endif  // ZURARADI_ZUVO_DEBUGLETS_JAVA_JVM_EVALUATORS_H_
