// Debugger: the services breakpoints need while the backend has the debugger enabled. The agent
// creates one on enabling and drops it on disabling; JVMTI handlers hold their own shared
// reference while they use it, so the last of them to return destroys it.
//
// It owns the class indexer, the method locals, the class-metadata reader, the class-files cache
// of safe method calls, the evaluation services lent to breakpoints (JvmEvaluators), the dynamic
// logger and the breakpoints manager, and routes the JVM's events and the backend's list of
// active breakpoints to them. It adds no lock: each owner locks for itself. Destruction needs a
// thread attached to the JVM.
#ifndef ZURARADI_ZUVO_DEBUGLETS_JAVA_DEBUGGER_H_
#define ZURARADI_ZUVO_DEBUGLETS_JAVA_DEBUGGER_H_

#include <jni.h>
#include <jvmti.h>

#include <functional>
#include <memory>
#include <vector>

#include "base/commandlineflags.h"
#include "zuraradi/zuvo/debuglets/java/breakpoint_model.h"
#include "zuraradi/zuvo/debuglets/java/breakpoints_manager.h"
#include "zuraradi/zuvo/debuglets/java/canary_control.h"
#include "zuraradi/zuvo/debuglets/java/class_files_cache.h"
#include "zuraradi/zuvo/debuglets/java/class_metadata_reader.h"
#include "zuraradi/zuvo/debuglets/java/class_path_lookup.h"
#include "zuraradi/zuvo/debuglets/java/config.h"
#include "zuraradi/zuvo/debuglets/java/dynamic_logger.h"
#include "zuraradi/zuvo/debuglets/java/eval_call_stack.h"
#include "zuraradi/zuvo/debuglets/java/format_queue.h"
#include "zuraradi/zuvo/debuglets/java/jvm_class_indexer.h"
#include "zuraradi/zuvo/debuglets/java/jvm_evaluators.h"
#include "zuraradi/zuvo/debuglets/java/jvm_object_evaluator.h"
#include "zuraradi/zuvo/debuglets/java/method_locals.h"
#include "zuraradi/zuvo/debuglets/java/scheduler.h"

VORNEL_DECLARE_int32(zuvo_class_files_cache_size);

namespace zuraradi::zuvo {

class Debugger {
 public:
  using BreakpointLabelsProviderFactory =
      std::function<std::unique_ptr<BreakpointLabelsProvider>()>;
  using UserIdProviderFactory = std::function<std::unique_ptr<UserIdProvider>()>;

  // The pointers are not owned and outlive the debugger; `setup_error` may be null, and is given
  // (as a copy) to every breakpoint created; `canary_control` may be null.
  Debugger(Scheduler<>* scheduler, Config* config, EvalCallStack* eval_call_stack,
           std::unique_ptr<MethodLocals> method_locals,
           std::unique_ptr<ClassMetadataReader> class_metadata_reader,
           std::unique_ptr<StatusMessageModel> setup_error, ClassPathLookup* class_path_lookup,
           std::unique_ptr<DynamicLogger> dynamic_logger,
           BreakpointLabelsProviderFactory breakpoint_labels_provider_factory,
           UserIdProviderFactory user_id_provider_factory, FormatQueue* format_queue,
           CanaryControl* canary_control);
  Debugger(const Debugger&) = delete;
  Debugger& operator=(const Debugger&) = delete;
  // Returns the active breakpoints to pending and ends the class index.
  ~Debugger();

  // Indexes the classes the JVM has prepared so far.
  void Initialize();

  void JvmtiOnClassPrepare(jthread thread, jclass cls);
  void JvmtiOnCompiledMethodUnload(jmethodID method, const void* code_address);
  void JvmtiOnBreakpoint(jthread thread, jmethodID method, jlocation location);
  void SetActiveBreakpointsList(std::vector<std::unique_ptr<BreakpointModel>> breakpoints);
  // Arms again the breakpoints of classes redefined since they were armed.
  void FollowRedefinedClasses();

  // Expires once the debugger's destructor, members included, has returned: a thread that drops
  // the last reference (a breakpoint hit ending its epoch section) may still be running it.
  std::weak_ptr<const void> lifetime() const { return lifetime_; }

  JvmEvaluators* evaluators() { return &evaluators_; }
  BreakpointsManager* breakpoints_manager() const { return breakpoints_manager_.get(); }
  ClassFilesCache* class_files_cache() { return &class_files_cache_; }

 private:
  // First, so destroyed last.
  const std::shared_ptr<const char> lifetime_ = std::make_shared<const char>('\0');
  Config* const config_;
  EvalCallStack* const eval_call_stack_;
  JvmClassIndexer class_indexer_;
  std::unique_ptr<MethodLocals> method_locals_;
  std::unique_ptr<ClassMetadataReader> class_metadata_reader_;
  JvmObjectEvaluator object_evaluator_;  // over class_metadata_reader_, every printer enabled
  std::unique_ptr<StatusMessageModel> setup_error_;
  ClassFilesCache class_files_cache_;
  JvmEvaluators evaluators_;
  std::unique_ptr<DynamicLogger> dynamic_logger_;
  std::unique_ptr<BreakpointsManager> breakpoints_manager_;
};

}  // namespace zuraradi::zuvo

#endif  // ZURARADI_ZUVO_DEBUGLETS_JAVA_DEBUGGER_H_
