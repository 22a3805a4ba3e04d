// Tests of the debugger over the test JVM: what it hands the breakpoints it creates.
#include "zuraradi/zuvo/debuglets/java/debugger.h"

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "testing/test.h"
#include "zuraradi/zuvo/debuglets/java/debugger_test_jvm.h"
#include "zuraradi/zuvo/debuglets/java/default_config.h"
#include "zuraradi/zuvo/debuglets/java/jvm_breakpoints_manager.h"
#include "zuraradi/zuvo/debuglets/java/jvm_class_metadata_reader.h"
#include "zuraradi/zuvo/debuglets/java/jvm_dynamic_logger.h"
#include "zuraradi/zuvo/debuglets/java/jvm_eval_call_stack.h"
#include "zuraradi/zuvo/debuglets/java/safe_method_caller.h"

namespace zuraradi::zuvo {
namespace {

// A debugger over the test JVM, without class path lookup, provider factories or canary control.
// Initialize is not called, so a test that needs the already prepared classes indexed has to call
// it.
struct DebuggerFixture {
  explicit DebuggerFixture(std::unique_ptr<StatusMessageModel> setup_error) {
    // Creates the JVM and sets this thread's JNI environment before the debugger and its
    // Java-facing services are built.
    testing::DebuggerTestEnv();
    debugger = std::make_unique<Debugger>(
        &scheduler, config.get(), &call_stack, std::make_unique<MethodLocals>(nullptr),
        std::make_unique<JvmClassMetadataReader>(), std::move(setup_error), nullptr,
        std::make_unique<JvmDynamicLogger>(), nullptr, nullptr, &format_queue, nullptr);
  }

  // Leaves the status unset, so one found on a completed breakpoint was put there after the model
  // was handed over.
  static std::unique_ptr<BreakpointModel> Model(const std::string& id) {
    auto model = std::make_unique<BreakpointModel>();
    model->id = id;
    model->location = std::make_unique<SourceLocationModel>();
    model->location->path = "com/example/Absent.java";
    model->location->line = 10;
    return model;
  }

  // The debugger keeps raw pointers to the four members declared before it. Being last, it is
  // destroyed first, while they are still alive.
  Scheduler<> scheduler;
  std::unique_ptr<Config> config = DefaultConfig();
  JvmEvalCallStack call_stack;
  FormatQueue format_queue;
  std::unique_ptr<Debugger> debugger;
};

TEST_CASE("Every breakpoint the debugger creates gets its own copy of the setup error (JVM)") {
  std::unique_ptr<StatusMessageModel> error = std::make_unique<StatusMessageModel>();
  error->is_error = true;
  error->description.format = "policy broken";
  error->description.parameters = {"p"};
  DebuggerFixture f(std::move(error));

  std::vector<std::unique_ptr<BreakpointModel>> list;
  list.push_back(DebuggerFixture::Model("b1"));
  list.push_back(DebuggerFixture::Model("b2"));
  f.debugger->SetActiveBreakpointsList(std::move(list));

  std::vector<std::string> completed;
  // No breakpoint has to be hit: with a setup error each one completes as soon as the list is set,
  // so the results are already queued. The loop ends when the queue gives null.
  while (std::unique_ptr<BreakpointModel> done = f.format_queue.FormatAndPop()) {
    REQUIRE(done->status != nullptr);
    EXPECT(done->status->is_error);
    // The test never sets this field on the error, so the copy has to carry the default value
    // through.
    EXPECT_EQ(static_cast<int>(done->status->refers_to), 0);
    EXPECT_EQ(done->status->description.format, "policy broken");
    EXPECT(done->status->description.parameters == std::vector<std::string>{"p"});
    completed.push_back(done->id);
  }
  // Both ids, in list order. Had the factory moved the error instead of copying it, b2 would not
  // have completed with it.
  EXPECT(completed == (std::vector<std::string>{"b1", "b2"}));
  auto* manager = dynamic_cast<JvmBreakpointsManager*>(f.debugger->breakpoints_manager());
  REQUIRE(manager != nullptr);
  // Completed breakpoints must also have left the manager's active set.
  EXPECT(manager->GetActiveBreakpoints().empty());
}

TEST_CASE("The class-files cache is sized by the flag; method callers are safe callers (JVM)") {
  const int32_t saved = FLAGS_zuvo_class_files_cache_size;
  FLAGS_zuvo_class_files_cache_size = 4096;
  DebuggerFixture f(nullptr);
  // The flag is read only while the debugger is constructed, so it can be put back at once, before
  // a failing check could leave the changed value to other tests.
  FLAGS_zuvo_class_files_cache_size = saved;
  EXPECT_EQ(f.debugger->class_files_cache()->max_size(), 4096);
  JvmEvaluators* evaluators = f.debugger->evaluators();
  // The evaluators and the cache must share one index, not merely equal ones, hence the comparison
  // of pointers.
  EXPECT(evaluators->class_indexer == f.debugger->class_files_cache()->class_indexer());
  // Each kind of caller gets the configuration's quota of that kind.
  struct QuotaCase {
    Config::MethodCallQuotaType type;
    int32_t classes;
    int32_t instructions;
  };
  // The numbers differ in every row, so a factory that mixed up the kinds or ignored them would
  // fail: DynamicLog, for example, must give 7 classes and 3000 instructions.
  const std::vector<QuotaCase> cases = {
      {Config::MethodCallQuotaType::Expression, 5, 1000},
      {Config::MethodCallQuotaType::PrettyPrinters, 6, 2000},
      {Config::MethodCallQuotaType::DynamicLog, 7, 3000},
  };
  Config::Builder builder;
  for (const QuotaCase& c : cases) builder.SetQuota(c.type, {c.classes, c.instructions});
  std::unique_ptr<Config> config = builder.Build();
  DebuggerFixture g(nullptr);
  // The fixture's first debugger points at the configuration about to be replaced, so it is
  // destroyed before that configuration is freed.
  g.debugger.reset();
  g.config = std::move(config);
  g.debugger = std::make_unique<Debugger>(
      &g.scheduler, g.config.get(), &g.call_stack, std::make_unique<MethodLocals>(nullptr),
      std::make_unique<JvmClassMetadataReader>(), nullptr, nullptr,
      std::make_unique<JvmDynamicLogger>(), nullptr, nullptr, &g.format_queue, nullptr);
  for (const QuotaCase& c : cases) {
    CAPTURE(static_cast<int>(c.type));
    std::unique_ptr<MethodCaller> caller = g.debugger->evaluators()->method_caller_factory(c.type);
    // The factory returns the base type; the cast proves the concrete class and gives access to
    // its quota.
    auto* safe = dynamic_cast<SafeMethodCaller*>(caller.get());
    REQUIRE(safe != nullptr);
    EXPECT_EQ(safe->quota().max_classes_load, c.classes);
    EXPECT_EQ(safe->quota().max_interpreter_instructions, c.instructions);
  }
}

}  // namespace
}  // namespace zuraradi::zuvo
