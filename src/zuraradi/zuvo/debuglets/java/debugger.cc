/*
 * Wires the services that breakpoints share into one JvmEvaluators object and builds the
 * breakpoints manager around a factory that lends them to each new breakpoint. Initialize then
 * indexes the classes already prepared, while later JVM events and breakpoint lists are forwarded
 * to the members that handle them. The factories capture `this` and the evaluators hold raw
 * pointers to members, so nothing may use them once the debugger is gone.
 */
#include "zuraradi/zuvo/debuglets/java/debugger.h"

#include <utility>

#include "core/log/log.h"
#include "zuraradi/zuvo/debuglets/java/jvm_breakpoint.h"
#include "zuraradi/zuvo/debuglets/java/jvm_breakpoints_manager.h"
#include "zuraradi/zuvo/debuglets/java/safe_method_caller.h"
#include "zuraradi/zuvo/debuglets/java/statistician.h"
#include "zuraradi/zuvo/debuglets/java/stopwatch.h"

VORNEL_DEFINE_int32(zuvo_class_files_cache_size, 1048576,
                    "Cache size for class files used in safe method caller");

namespace zuraradi::zuvo {

// Members initialize in the header's order, not this list's: the metadata reader is set before the
// object evaluator takes its pointer, and the class indexer exists before the cache built on it.
// Reordering the fields would break this. The cache size flag is read here once, so a later change
// does not reach this debugger.
Debugger::Debugger(Scheduler<>* scheduler, Config* config, EvalCallStack* eval_call_stack,
                   std::unique_ptr<MethodLocals> method_locals,
                   std::unique_ptr<ClassMetadataReader> class_metadata_reader,
                   std::unique_ptr<StatusMessageModel> setup_error,
                   ClassPathLookup* class_path_lookup,
                   std::unique_ptr<DynamicLogger> dynamic_logger,
                   BreakpointLabelsProviderFactory breakpoint_labels_provider_factory,
                   UserIdProviderFactory user_id_provider_factory, FormatQueue* format_queue,
                   CanaryControl* canary_control)
    : config_(config),
      eval_call_stack_(eval_call_stack),
      method_locals_(std::move(method_locals)),
      class_metadata_reader_(std::move(class_metadata_reader)),
      object_evaluator_(class_metadata_reader_.get()),
      setup_error_(std::move(setup_error)),
      class_files_cache_(&class_indexer_, FLAGS_zuvo_class_files_cache_size),
      dynamic_logger_(std::move(dynamic_logger)) {
  evaluators_.class_path_lookup = class_path_lookup;
  evaluators_.class_indexer = &class_indexer_;
  evaluators_.eval_call_stack = eval_call_stack_;
  evaluators_.method_locals = method_locals_.get();
  evaluators_.class_metadata_reader = class_metadata_reader_.get();
  object_evaluator_.Initialize(JvmObjectEvaluator::Options{true, true, true, true});
  evaluators_.object_evaluator = &object_evaluator_;
  // The quota is looked up by kind each time a caller is made, while all the callers share one
  // class-files cache.
  evaluators_.method_caller_factory =
      [this](Config::MethodCallQuotaType type) -> std::unique_ptr<MethodCaller> {
    return std::make_unique<SafeMethodCaller>(config_, config_->quota(type), &class_indexer_,
                                              &class_files_cache_);
  };
  evaluators_.breakpoint_labels_provider_factory = std::move(breakpoint_labels_provider_factory);
  evaluators_.user_id_provider_factory = std::move(user_id_provider_factory);

  auto breakpoint_factory = [this, scheduler, format_queue](
                                BreakpointsManager* manager,
                                std::unique_ptr<BreakpointModel> definition)
      -> std::shared_ptr<Breakpoint> {
    std::unique_ptr<StatusMessageModel> error;
    // Copied rather than moved, because the factory runs once per breakpoint and a move would
    // leave the error to the first one alone.
    if (setup_error_ != nullptr) error = std::make_unique<StatusMessageModel>(*setup_error_);
    return std::make_shared<JvmBreakpoint>(scheduler, &evaluators_, format_queue,
                                           dynamic_logger_.get(), manager, std::move(error),
                                           std::move(definition));
  };
  breakpoints_manager_ = std::make_unique<JvmBreakpointsManager>(
      std::move(breakpoint_factory), &evaluators_, format_queue, canary_control);
}

Debugger::~Debugger() {
  // Goes before the indexer's cleanup: breakpoints reach the class index through evaluators_, so
  // it has to stay usable until they are taken down.
  breakpoints_manager_->Cleanup();
  class_indexer_.Cleanup();
}

void Debugger::Initialize() {
  Stopwatch stopwatch;
  LOG(INFO) << "Initializing Java debuglet";
  class_indexer_.Initialize();
  LOG(INFO) << "Debugger::Initialize initialization time: " << stopwatch.GetElapsedMillis()
            << " ms";
}

void Debugger::JvmtiOnClassPrepare(jthread, jclass cls) {
  Stopwatch stopwatch;
  class_indexer_.JvmtiOnClassPrepare(cls);
  // Without a statistic to add to, the time is dropped, but the class has been indexed already.
  if (statClassPrepareTime != nullptr) {
    statClassPrepareTime->add(static_cast<double>(stopwatch.GetElapsedMicros()));
  }
}

void Debugger::JvmtiOnCompiledMethodUnload(jmethodID method, const void* code_address) {
  // A method can have more than one compiled body, which the address tells apart; only the call
  // stack is given it.
  eval_call_stack_->JvmtiOnCompiledMethodUnload(method, code_address);
  method_locals_->JvmtiOnCompiledMethodUnload(method);
  breakpoints_manager_->JvmtiOnCompiledMethodUnload(method);
}

void Debugger::JvmtiOnBreakpoint(jthread thread, jmethodID method, jlocation location) {
  breakpoints_manager_->JvmtiOnBreakpoint(thread, method, location);
}

void Debugger::FollowRedefinedClasses() { breakpoints_manager_->FollowRedefinedClasses(); }

void Debugger::SetActiveBreakpointsList(
    std::vector<std::unique_ptr<BreakpointModel>> breakpoints) {
  breakpoints_manager_->SetActiveBreakpointsList(std::move(breakpoints));
}

}  // namespace zuraradi::zuvo
