#include "zuraradi/zuvo/debuglets/java/jvm_breakpoint.h"

#include <jni.h>
#include <jvmti.h>

#include <atomic>
#include <ctime>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "testing/test.h"
#include "zuraradi/zuvo/debuglets/java/breakpoint_events_testing.h"
#include "zuraradi/zuvo/debuglets/java/compile_expression.h"
#include "zuraradi/zuvo/debuglets/java/counting_jvmti.h"
#include "zuraradi/zuvo/debuglets/java/data_visibility_config_reader.h"
#include "zuraradi/zuvo/debuglets/java/debugger_test_jvm.h"
#include "zuraradi/zuvo/debuglets/java/default_config.h"
#include "zuraradi/zuvo/debuglets/java/jvm_breakpoints_manager.h"
#include "zuraradi/zuvo/debuglets/java/jvm_class_indexer.h"
#include "zuraradi/zuvo/debuglets/java/jvm_class_metadata_reader.h"
#include "zuraradi/zuvo/debuglets/java/jvm_env.h"
#include "zuraradi/zuvo/debuglets/java/jvm_eval_call_stack.h"
#include "zuraradi/zuvo/debuglets/java/jvm_object_evaluator.h"
#include "zuraradi/zuvo/debuglets/java/jvmti_agent.h"
#include "zuraradi/zuvo/debuglets/java/method_locals.h"
#include "zuraradi/zuvo/debuglets/java/rate_limit.h"
#include "zuraradi/zuvo/debuglets/java/safe_method_caller.h"
#include "zuraradi/zuvo/debuglets/java/structured_data_visibility_policy.h"

namespace zuraradi::zuvo {
namespace {

constexpr char kTargetPath[] = "com/vornel/zuvobp/Target.java";
constexpr char kTargetSignature[] = "Lcom/vornel/zuvobp/Target;";
// JNI form of a static method taking an int and a String and returning an int. The method lookup
// in Compute and the resolved location share it, so both mean the same overload.
constexpr char kComputeDescriptor[] = "(ILjava/lang/String;)I";
constexpr int kComputeLine = 11;  // int result = doubled + name.length();
constexpr int kBlankLine = 17;    // no code; the next line with code is 18
constexpr int kWidenLine = 46;    // long sum = ...

// Resolves every location to one configured answer; the class path holds the subjects.
class FixedClassPathLookup : public ClassPathLookup {
 public:
  void ResolveSourceLocation(const std::string&, int, ResolvedSourceLocation* location) override {
    *location = answer;
  }
  // Maps dotted names to JNI signatures. Other is listed whether or not it is loaded, which lets a
  // condition name a class that the JVM has yet to prepare.
  std::vector<std::string> FindClassesByName(const std::string& name) override {
    if (name == "com.vornel.zuvobp.Target") return {"Lcom/vornel/zuvobp/Target;"};
    if (name == "com.vornel.zuvobp.Other") return {"Lcom/vornel/zuvobp/Other;"};
    return {};
  }
  std::string ComputeDebuggeeUniquifier(const std::string&) override { return ""; }
  // Returns the same set for whatever path is asked, so a test can supply a configuration without
  // knowing the resource name.
  std::set<std::string> ReadApplicationResource(const std::string&) override { return resources; }

  ResolvedSourceLocation answer;
  std::set<std::string> resources;
};

// Counts how often label data is collected, which shows how many hits got as far as capturing. The
// count is atomic because hits can come from several Java threads, and it is borrowed, so its
// owner must outlive the provider.
class CountingLabelsProvider : public BreakpointLabelsProvider {
 public:
  explicit CountingLabelsProvider(std::atomic<int>* collected) : collected_(collected) {}
  void Collect() override { ++*collected_; }
  // The fixed label shows up in a snapshot unless the definition already carries its own "host"
  // value, which then wins.
  std::map<std::string, std::string> Format() override { return {{"host", "test-host"}}; }

 private:
  std::atomic<int>* collected_;
};

class FixedUserIdProvider : public UserIdProvider {
 public:
  void Collect() override {}
  // Returning true reports that a user is known; both outputs are set on each call.
  bool Format(std::string* kind, std::string* id) override {
    *kind = "email";
    *id = "someone@example.com";
    return true;
  }
};

// The nanosecond clock of the cost buckets, moved by the tests.
std::atomic<int64_t> bucket_clock_nanos{0};
// Reads namespace-scope state, so the clock can be installed without reference to a fixture. Time
// stands still between a test's own additions, which keeps a quota from refilling in the middle of
// a burst.
int64_t BreakpointTestBucketClock() { return bucket_clock_nanos.load(); }

// A breakpoints manager making real breakpoints over the test JVM, with a scheduler on a clock
// the test sets and a recording logger. Each fixture loads the subjects through a class loader of
// its own, so their classes are prepared afresh.
struct BreakpointFixture {
  // Order matters here: the lookup answer and the evaluators are filled in before the manager is
  // built on them, and the fixture is published last, once there is a manager to hand out. The
  // lambdas capture `this`, so a fixture has to stay at one address for its whole life.
  BreakpointFixture() {
    testing::InstallBreakpointTestCallbacks();
    env = testing::DebuggerTestEnv();
    loader = testing::DirectoryClassLoader(VORNEL_ZUVO_BREAKPOINT_CLASSES);
    lookup.answer.class_signature = kTargetSignature;
    lookup.answer.method_name = "compute";
    lookup.answer.method_descriptor = kComputeDescriptor;
    lookup.answer.adjusted_line_number = kComputeLine;
    evaluators.class_path_lookup = &lookup;
    evaluators.class_indexer = &indexer;
    evaluators.method_locals = &method_locals;
    evaluators.class_metadata_reader = &class_metadata_reader;
    evaluators.eval_call_stack = &call_stack;
    object_evaluator.Initialize(JvmObjectEvaluator::Options{});
    evaluators.object_evaluator = &object_evaluator;
    // The config is read when a caller is requested, not when the fixture is built, so each quota
    // type gets its own current limits.
    evaluators.method_caller_factory = [this](Config::MethodCallQuotaType type) {
      return std::make_unique<SafeMethodCaller>(config.get(), config->quota(type), &indexer,
                                                &class_files_cache);
    };
    evaluators.breakpoint_labels_provider_factory = [this] {
      return std::make_unique<CountingLabelsProvider>(&labels_collected);
    };
    evaluators.user_id_provider_factory = [] { return std::make_unique<FixedUserIdProvider>(); };
    manager = std::make_unique<JvmBreakpointsManager>(
        [this](BreakpointsManager* owner, std::unique_ptr<BreakpointModel> definition) {
          // The error is copied through a builder rather than moved, so `setup_error` stays set
          // and every breakpoint made later gets it too. It and `with_logger` are read at this
          // moment; changing them after Set has no effect on a breakpoint already made.
          std::unique_ptr<StatusMessageModel> error;
          if (setup_error != nullptr) error = StatusMessageBuilder(*setup_error).build();
          auto breakpoint = std::make_shared<JvmBreakpoint>(
              &scheduler, &evaluators, &format_queue, with_logger ? &logger : nullptr, owner,
              std::move(error), std::move(definition));
          // Sharing ownership here lets a test go on inspecting a breakpoint after the manager has
          // dropped it.
          made.push_back(breakpoint);
          return breakpoint;
        },
        &evaluators, &format_queue, nullptr);
    testing::PublishBreakpointTestFixture(&indexer, manager.get());
  }
  // The body of a destructor runs before the members are destroyed, so the tear-down still sees a
  // complete fixture.
  ~BreakpointFixture() { testing::TearDownBreakpointTestFixture(this); }

  // The action is left at its default, which the counters record as CAPTURE. Creation time and
  // expiry are also left unset, so the lifetime comes from the expiration flag unless a test fills
  // them in.
  static std::unique_ptr<BreakpointModel> Definition(const std::string& id, int line,
                                                     const std::string& condition = "",
                                                     std::vector<std::string> expressions = {}) {
    auto model = std::make_unique<BreakpointModel>();
    model->id = id;
    model->location = std::make_unique<SourceLocationModel>();
    model->location->path = kTargetPath;
    model->location->line = line;
    model->condition = condition;
    model->expressions = std::move(expressions);
    return model;
  }

  void Set(std::unique_ptr<BreakpointModel> definition) {
    std::vector<std::unique_ptr<BreakpointModel>> list;
    list.push_back(std::move(definition));
    // The list given to the manager is the complete set of wanted breakpoints, not an addition: an
    // empty list removes what was there. Tests that need two at once therefore build their own
    // list.
    manager->SetActiveBreakpointsList(std::move(list));
    // breakpoint() takes the last element of `made`, so this check is what makes it valid to call
    // after Set.
    REQUIRE_FALSE(made.empty());
  }

  // Loads and initialises `name` (prepared, so the class-prepare event has been delivered).
  jclass Load(const char* name) {
    jclass class_class = env->FindClass("java/lang/Class");
    // Class.forName with an explicit loader is used because JNI's FindClass would not search the
    // fixture's own loader. Passing true for the second argument runs the static initialisers, so
    // static fields hold their values before a condition or an expression reads them.
    jmethodID for_name = env->GetStaticMethodID(
        class_class, "forName", "(Ljava/lang/String;ZLjava/lang/ClassLoader;)Ljava/lang/Class;");
    JniLocalRef text = JniToJavaString(name);
    auto cls = static_cast<jclass>(
        env->CallStaticObjectMethod(class_class, for_name, text.get(), JNI_TRUE, loader.get()));
    env->DeleteLocalRef(class_class);
    // A class that cannot be loaded leaves a Java exception pending, and most JNI calls are not
    // allowed in that state, so this is checked before the result is used. The returned local
    // reference belongs to the caller and lasts no longer than the fixture's local frame.
    REQUIRE_FALSE(env->ExceptionCheck());
    REQUIRE(cls != nullptr);
    return cls;
  }

  // Remembers the class in `target`, which Compute and Loop call through; they need this to have
  // run first.
  jclass LoadTarget() { return target = Load("com.vornel.zuvobp.Target"); }

  // Runs the method on the calling thread, so its breakpoint hits have been handled by the time
  // this returns and the queue can be read straight away.
  void Compute(int i, const char* name) {
    JniLocalRef text = JniToJavaString(name);
    env->CallStaticIntMethod(target, env->GetStaticMethodID(target, "compute", kComputeDescriptor),
                             i, text.get());
    REQUIRE_FALSE(env->ExceptionCheck());
  }

  // The range is half open: Loop(32, 33) makes a single hit with i = 32, and Loop(770, 777) stops
  // at 776.
  void Loop(int from, int to) {
    env->CallStaticVoidMethod(target, env->GetStaticMethodID(target, "loop", "(II)V"), from, to);
    REQUIRE_FALSE(env->ExceptionCheck());
  }

  // Every record queued so far, formatted, oldest first.
  std::vector<std::unique_ptr<BreakpointModel>> TakeQueued() {
    // Popping until null empties the queue, so a second call returns just what was added since.
    // Taking a record is not a passive read: for a finished snapshot it is also what leads to its
    // JVMTI breakpoint being cleared.
    std::vector<std::unique_ptr<BreakpointModel>> queued;
    while (auto model = format_queue.FormatAndPop()) queued.push_back(std::move(model));
    return queued;
  }

  JvmBreakpoint& breakpoint() { return *made.back(); }

  JNIEnv* env = nullptr;
  // Declared ahead of `loader` so that it is destroyed after it; the frame's local references,
  // with room for at least 256, stay valid while the other members are taken down.
  testing::ScopedLocalFrame frame{256};
  JniLocalRef loader;
  jclass target = nullptr;
  std::unique_ptr<Config> config = DefaultConfig();
  FixedClassPathLookup lookup;
  JvmClassIndexer indexer;
  MethodLocals method_locals{nullptr};
  JvmClassMetadataReader class_metadata_reader;
  JvmEvalCallStack call_stack;
  JvmObjectEvaluator object_evaluator{&class_metadata_reader};
  ClassFilesCache class_files_cache{&indexer, 1 << 20};
  std::atomic<int> labels_collected{0};
  JvmEvaluators evaluators;
  FormatQueue format_queue;
  // The scheduler reads this through its lambda, so adding to it moves time. Nothing expires until
  // the test also calls Process.
  time_t now = time(nullptr);
  Scheduler<> scheduler{[this] { return now; }};
  testing::RecordingDynamicLogger logger;
  bool with_logger = true;
  std::unique_ptr<StatusMessageModel> setup_error;
  std::vector<std::shared_ptr<JvmBreakpoint>> made;
  // Declared last so that it is destroyed first, while the evaluators, queue, scheduler and logger
  // that its breakpoints point to still exist. `made` goes next, for the same reason.
  std::unique_ptr<JvmBreakpointsManager> manager;
};

// Flattens a status to one comparable string: the numeric reference, the raw format, then each
// parameter after a bar. The format is not expanded, so a message with one parameter reads "4
// Identifier $0 not found | missing".
std::string StatusText(const BreakpointModel& model) {
  if (model.status == nullptr) return "(none)";
  std::string text = std::to_string(static_cast<int>(model.status->refers_to)) + " " +
                     model.status->description.format;
  for (const std::string& parameter : model.status->description.parameters) {
    text += " | " + parameter;
  }
  return text;
}

// Returns the first variable of that name, or null. The pointer is borrowed from the vector and
// dies with the model that holds it.
const VariableModel* FindVariable(const std::vector<std::unique_ptr<VariableModel>>& variables,
                                  const std::string& name) {
  for (const auto& variable : variables) {
    if (variable->name == name) return variable.get();
  }
  return nullptr;
}

// Tells an absent variable from one that is present without a value, so a failed comparison shows
// which it was. String values keep their quotes: abc comes back as "abc" with the quote marks
// included.
std::string ValueOf(const std::vector<std::unique_ptr<VariableModel>>& variables,
                    const std::string& name) {
  const VariableModel* variable = FindVariable(variables, name);
  if (variable == nullptr) return "<missing>";
  if (!variable->value.has_value) return "<no value>";
  return variable->value.value;
}

TEST_CASE("Breakpoint stays pending until its class is prepared, then arms on that thread (JVM)") {
  BreakpointFixture f;
  // The counter is not part of the fixture and other tests add to it, so what is checked is the
  // difference and not the total. It rises when the breakpoint is set, even though this one is
  // still pending.
  const int64_t before = BreakpointsSetCounter().GetValue("CAPTURE");
  f.Set(BreakpointFixture::Definition("b1", kComputeLine));
  EXPECT_EQ(BreakpointsSetCounter().GetValue("CAPTURE"), before + 1);
  EXPECT_FALSE(f.breakpoint().is_active());
  f.LoadTarget();
  EXPECT(f.breakpoint().is_active());
  // Activation at the line with code sends nothing.
  EXPECT(f.TakeQueued().empty());
}

TEST_CASE(
    "Breakpoint at a line without code sends one interim update with the adjusted line "
    "(JVM)") {
  BreakpointFixture f;
  f.lookup.answer.method_name = "blank";
  f.lookup.answer.method_descriptor = "(I)I";
  f.lookup.answer.adjusted_line_number = kBlankLine + 1;
  f.LoadTarget();
  f.Set(BreakpointFixture::Definition("b1", kBlankLine));
  EXPECT(f.breakpoint().is_active());
  auto queued = f.TakeQueued();
  REQUIRE_EQ(queued.size(), 1u);
  EXPECT_FALSE(queued[0]->is_final_state);
  EXPECT_EQ(queued[0]->location->line, kBlankLine + 1);
}

TEST_CASE("Breakpoint activation failures complete it with their status (JVM)") {
  // `status` is in the form StatusText produces, so its leading number is what the message refers
  // to: 4 for the condition cases and 3 for the location case.
  struct Case {
    const char* name;
    std::string condition;
    std::vector<std::string> expressions;
    bool nodebug_class;
    std::string status;
  };
  const Case cases[] = {
      {"non-boolean condition",
       "i + 1",
       {},
       false,
       "4 Condition does not evaluate to boolean (return type: $0) | int"},
      {"unknown identifier", "missing == 1", {}, false, "4 Identifier $0 not found | missing"},
      {"syntax error", "i ==", {}, false, "4 Invalid expression syntax"},
      {"class without line numbers",
       "",
       {},
       true,
       "3 Internal error at $0:$1 | jvm_breakpoint | 663"},
  };
  for (const Case& c : cases) {
    CAPTURE(c.name);
    BreakpointFixture f;
    if (c.nodebug_class) {
      // The loader and the whole answer are replaced before anything is loaded or set, so
      // activation finds a prepared class and fails on its missing line data rather than waiting
      // for the class.
      f.loader = testing::DirectoryClassLoader(VORNEL_ZUVO_NODEBUG_CLASSES);
      f.lookup.answer.class_signature = "Lcom/vornel/zuvobp/Bare;";
      f.lookup.answer.method_name = "next";
      f.lookup.answer.method_descriptor = "(I)I";
      f.lookup.answer.adjusted_line_number = 6;
      f.Load("com.vornel.zuvobp.Bare");
    } else {
      f.LoadTarget();
    }
    f.Set(BreakpointFixture::Definition("b1", kComputeLine, c.condition, c.expressions));
    // Each failure is reported during Set itself: no hit is needed, and the one record queued is
    // final.
    EXPECT_FALSE(f.breakpoint().is_active());
    auto queued = f.TakeQueued();
    REQUIRE_EQ(queued.size(), 1u);
    EXPECT(queued[0]->is_final_state);
    EXPECT_EQ(StatusText(*queued[0]), c.status);
    EXPECT(queued[0]->status->is_error);
  }
}

TEST_CASE("Breakpoint with a condition on an unloaded class waits for that class (JVM)") {
  BreakpointFixture f;
  f.LoadTarget();
  // Target is already prepared, so the one thing holding this back is Other, which the lookup can
  // name but the JVM has not loaded. That counts as waiting, not as an error, hence the empty
  // queue.
  f.Set(BreakpointFixture::Definition("b1", kComputeLine, "com.vornel.zuvobp.Other.limit == i"));
  EXPECT_FALSE(f.breakpoint().is_active());
  EXPECT(f.TakeQueued().empty());
  f.Load("com.vornel.zuvobp.Other");
  REQUIRE(f.breakpoint().is_active());
  // The condition reads the static field: limit is 3.
  f.Compute(2, "x");
  EXPECT(f.TakeQueued().empty());
  f.Compute(3, "x");
  auto queued = f.TakeQueued();
  REQUIRE_EQ(queued.size(), 1u);
  EXPECT_EQ(ValueOf(queued[0]->stack_frames[0]->arguments, "i"), "3");
}

TEST_CASE("Breakpoint with a broken watched expression still arms and reports it (JVM)") {
  BreakpointFixture f;
  f.LoadTarget();
  // A bad watched expression is reported on its own entry and leaves the breakpoint armed, unlike
  // a bad condition, which ends it. Results keep the order of the expressions, so index 1 is the
  // broken one.
  f.Set(BreakpointFixture::Definition("b1", kComputeLine, "", {"doubled", "nothing + 1"}));
  EXPECT(f.breakpoint().is_active());
  auto queued = f.TakeQueued();
  REQUIRE_EQ(queued.size(), 1u);
  EXPECT_FALSE(queued[0]->is_final_state);
  REQUIRE_EQ(queued[0]->evaluated_expressions.size(), 2u);
  const VariableModel& good = *queued[0]->evaluated_expressions[0];
  EXPECT(good.value.has_value);
  EXPECT(good.status == nullptr);
  const VariableModel& bad = *queued[0]->evaluated_expressions[1];
  EXPECT_EQ(bad.name, "nothing + 1");
  EXPECT_FALSE(bad.value.has_value);
  REQUIRE(bad.status != nullptr);
  EXPECT_EQ(bad.status->refers_to, StatusMessageModel::Reference::kVariableName);
  EXPECT_EQ(bad.status->description.format, "Identifier $0 not found");
}

TEST_CASE("Breakpoint whose JVMTI breakpoint cannot be set completes with site 764 (JVM)") {
  BreakpointFixture f;
  f.LoadTarget();
  // Created after the class is loaded and before Set, so the forced error and the count apply to
  // this activation alone. A count of 1 shows that the failed call is not retried.
  testing::CountingJvmti counting;
  counting.set_breakpoint_error = JVMTI_ERROR_DUPLICATE;
  f.Set(BreakpointFixture::Definition("b1", kComputeLine));
  EXPECT_EQ(counting.set_breakpoint_calls.load(), 1);
  EXPECT_FALSE(f.breakpoint().is_active());
  auto queued = f.TakeQueued();
  REQUIRE_EQ(queued.size(), 1u);
  EXPECT_EQ(StatusText(*queued[0]), "0 Internal error at $0:$1 | jvm_breakpoint | 764");
}

TEST_CASE("Breakpoint expiry and setup errors complete it; counters record the outcome (JVM)") {
  {
    BreakpointFixture f;
    f.LoadTarget();
    auto definition = BreakpointFixture::Definition("b1", kComputeLine);
    definition->action = BreakpointModel::Action::kLog;
    // The creation time has to come from the fixture's clock, because the deadline is compared
    // with that clock. With a lifetime of 60 the log point survives at +59 and ends at +60, the
    // limit itself included.
    definition->create_time.seconds = f.now;
    definition->expires_in = std::make_unique<TimestampModel>(TimestampModel{60, 0});
    const int64_t before = BreakpointsCompletedCounter().GetValue("LOG", "BREAKPOINT_AGE");
    f.Set(std::move(definition));
    REQUIRE(f.breakpoint().is_active());
    f.now += 59;
    f.scheduler.Process();
    EXPECT(f.TakeQueued().empty());
    f.now += 1;
    f.scheduler.Process();
    auto queued = f.TakeQueued();
    REQUIRE_EQ(queued.size(), 1u);
    EXPECT_EQ(StatusText(*queued[0]), "8 The logpoint has expired");
    EXPECT_FALSE(f.breakpoint().is_active());
    EXPECT_EQ(BreakpointsCompletedCounter().GetValue("LOG", "BREAKPOINT_AGE"), before + 1);
  }
  {
    // Without a creation time the lifetime counts from initialisation, on the scheduler's clock.
    const int32_t saved = FLAGS_breakpoint_expiration_sec;
    // Restored right after Set, before time moves, so the lifetime must be fixed while the
    // breakpoint is being set. With 100 seconds from 1,000,000 it is still there at 1,000,099 and
    // gone at 1,000,100.
    FLAGS_breakpoint_expiration_sec = 100;
    BreakpointFixture f;
    f.now = 1'000'000;
    // Target is not loaded in this block, so it also shows that a breakpoint still waiting for its
    // class expires like an armed one.
    f.Set(BreakpointFixture::Definition("b1", kComputeLine));
    FLAGS_breakpoint_expiration_sec = saved;
    f.now += 99;
    f.scheduler.Process();
    EXPECT(f.TakeQueued().empty());
    f.now += 1;
    f.scheduler.Process();
    auto queued = f.TakeQueued();
    REQUIRE_EQ(queued.size(), 1u);
    EXPECT_EQ(StatusText(*queued[0]), "8 The snapshot has expired");
  }
  {
    BreakpointFixture f;
    // The factory hands this error to the breakpoint, which completes with it during Set instead
    // of waiting for its class. The 6 in the expected text is the numeric value of kVariableValue.
    f.setup_error = StatusMessageBuilder()
                        .set_is_error(true)
                        .set_refers_to(StatusMessageModel::Reference::kVariableValue)
                        .set_format("policy broken")
                        .build();
    f.Set(BreakpointFixture::Definition("b1", kComputeLine));
    auto queued = f.TakeQueued();
    REQUIRE_EQ(queued.size(), 1u);
    EXPECT_EQ(StatusText(*queued[0]), "6 policy broken");
    // Preparing its class later does not arm it.
    f.LoadTarget();
    EXPECT_FALSE(f.breakpoint().is_active());
  }
}

TEST_CASE("Data-visibility rules that do not parse complete breakpoints with their error (JVM)") {
  // The second round is a control: with "true" the same rules parse and there is no setup error,
  // so the failure in the first round comes from the misspelt word alone.
  for (const bool broken : {true, false}) {
    CAPTURE(broken);
    BreakpointFixture f;
    // "tru" is no boolean: the rules do not parse.
    f.lookup.resources = {std::string("packages { binary_name: \"com.vornel.zuvobp\" invisible: ") +
                          (broken ? "tru }" : "true }")};
    StructuredDataVisibilityPolicy policy;
    // The rules are read through the lookup, so `resources` must be filled before this call.
    policy.SetConfig(ReadProtoDataVisibilityConfiguration(&f.lookup));
    f.setup_error = JvmtiAgent::DataVisibilitySetupError(&policy);
    EXPECT_EQ(f.setup_error != nullptr, broken);
    if (!broken) continue;
    f.Set(BreakpointFixture::Definition("b1", kComputeLine));
    auto queued = f.TakeQueued();
    REQUIRE_EQ(queued.size(), 1u);
    EXPECT_EQ(StatusText(*queued[0]), "0 Failed to parse data visibility configuration file");
    EXPECT(queued[0]->is_final_state);
    // The breakpoint ends before any hit, so its final record carries the error and no program
    // data.
    EXPECT(queued[0]->stack_frames.empty());
    EXPECT(queued[0]->evaluated_expressions.empty());
    f.LoadTarget();
    EXPECT_FALSE(f.breakpoint().is_active());
    EXPECT(f.TakeQueued().empty());
  }
}

TEST_CASE("Breakpoint that completed or was removed is never armed again (JVM)") {
  for (const bool removed : {false, true}) {
    CAPTURE(removed);
    BreakpointFixture f;
    // Installed before Set so that it covers the breakpoint's whole life; the zero checked below
    // means that no arming was even attempted.
    testing::CountingJvmti counting;
    f.Set(BreakpointFixture::Definition("b1", kComputeLine));
    if (removed) {
      f.manager->SetActiveBreakpointsList({});
    } else {
      f.breakpoint().CompleteBreakpointWithStatus(
          StatusMessageBuilder().set_is_error(true).set_format("done").build());
    }
    // A class-prepared event already on its way when the breakpoint ended.
    f.LoadTarget();
    // Calls the breakpoint directly, so the check does not depend on whether the manager still
    // passes events to it. `made` keeps the object alive after its removal from the manager.
    f.breakpoint().OnClassPrepared("com.vornel.zuvobp.Target", kTargetSignature);
    EXPECT_EQ(counting.set_breakpoint_calls.load(), 0);
    EXPECT_FALSE(f.breakpoint().is_active());
  }
}

TEST_CASE("Snapshot captures frames, arguments, locals, watched values, labels and user (JVM)") {
  BreakpointFixture f;
  f.LoadTarget();
  const int64_t before = BreakpointsCompletedCounter().GetValue("CAPTURE", "OK");
  f.Set(BreakpointFixture::Definition("b1", kComputeLine, "",
                                      {"doubled + 1", "com.vornel.zuvobp.Target.counter", "name"}));
  f.Compute(21, "abc");
  auto queued = f.TakeQueued();
  REQUIRE_EQ(queued.size(), 1u);
  const BreakpointModel& snapshot = *queued[0];
  EXPECT(snapshot.is_final_state);
  EXPECT(snapshot.status == nullptr);
  REQUIRE(snapshot.stack_frames.size() >= 1);
  const StackFrameModel& top = *snapshot.stack_frames[0];
  EXPECT_EQ(top.function, "com.vornel.zuvobp.Target.compute");
  REQUIRE(top.location != nullptr);
  EXPECT_EQ(top.location->path, kTargetPath);
  EXPECT_EQ(top.location->line, kComputeLine);
  EXPECT_EQ(ValueOf(top.arguments, "i"), "21");
  EXPECT_EQ(ValueOf(top.arguments, "name"), "\"abc\"");
  EXPECT_EQ(ValueOf(top.locals, "doubled"), "42");
  // An object is an entry of the variable table, which the variable refers to.
  const VariableModel* box = FindVariable(top.locals, "box");
  REQUIRE(box != nullptr);
  // The index is checked for presence, then for being above 0 and below the table size, before it
  // is used as a subscript.
  REQUIRE(box->var_table_index.has_value);
  REQUIRE(box->var_table_index.value > 0);
  REQUIRE_LT(static_cast<size_t>(box->var_table_index.value), snapshot.variable_table.size());
  EXPECT_EQ(snapshot.variable_table[static_cast<size_t>(box->var_table_index.value)]->type,
            "java.lang.Object");
  EXPECT_EQ(FindVariable(top.locals, "doubled")->type, "int");
  // result is assigned by the line itself: not yet defined.
  EXPECT(FindVariable(top.locals, "result") == nullptr);
  EXPECT_EQ(ValueOf(snapshot.evaluated_expressions, "doubled + 1"), "43");
  EXPECT_EQ(ValueOf(snapshot.evaluated_expressions, "com.vornel.zuvobp.Target.counter"), "5");
  EXPECT_EQ(ValueOf(snapshot.evaluated_expressions, "name"), "\"abc\"");
  EXPECT_EQ(snapshot.labels.at("host"), "test-host");
  REQUIRE(snapshot.evaluated_user_id != nullptr);
  EXPECT_EQ(snapshot.evaluated_user_id->id, "someone@example.com");
  EXPECT_EQ(BreakpointsCompletedCounter().GetValue("CAPTURE", "OK"), before + 1);
  EXPECT_FALSE(f.breakpoint().is_active());
}

TEST_CASE("Snapshot leaves its JVMTI breakpoint to be cleared when its record is taken; hits "
          "until then are dropped (JVM)") {
  BreakpointFixture f;
  f.LoadTarget();
  testing::CountingJvmti counting;
  f.Set(BreakpointFixture::Definition("b1", kComputeLine));
  f.Compute(1, "a");
  // The first hit has already completed the snapshot, yet the JVMTI breakpoint is still set, so
  // the next call can reach the handler again. The label count staying at 1 shows that this second
  // hit captures nothing.
  EXPECT_EQ(counting.clear_breakpoint_calls.load(), 0);
  f.Compute(2, "b");
  EXPECT_EQ(f.labels_collected.load(), 1);
  auto queued = f.TakeQueued();
  REQUIRE_EQ(queued.size(), 1u);
  EXPECT_EQ(ValueOf(queued[0]->stack_frames[0]->arguments, "i"), "1");
  // The count went from 0 to 1 across TakeQueued, so clearing happens when the record is taken,
  // not at the hit.
  EXPECT_EQ(counting.clear_breakpoint_calls.load(), 1);
}

// Redefines `cls` with `bytes` through a JVMTI environment of its own that may redefine.
void Redefine(JNIEnv* env, jclass cls, const std::string& bytes) {
  JavaVM* vm = nullptr;
  REQUIRE_EQ(env->GetJavaVM(&vm), JNI_OK);
  jvmtiEnv* redefiner = nullptr;
  // GetEnv with a JVMTI version creates a new environment. Capabilities belong to an environment,
  // so adding redefinition here leaves the agent's own environment without it.
  REQUIRE_EQ(vm->GetEnv(reinterpret_cast<void**>(&redefiner), JVMTI_VERSION_1_2), JNI_OK);
  jvmtiCapabilities capabilities{};
  capabilities.can_redefine_classes = 1;
  REQUIRE_EQ(redefiner->AddCapabilities(&capabilities), JVMTI_ERROR_NONE);
  // The definition points into `bytes` without copying, so the string has to stay alive until
  // RedefineClasses returns.
  const jvmtiClassDefinition definition{cls, static_cast<jint>(bytes.size()),
                                        reinterpret_cast<const unsigned char*>(bytes.data())};
  EXPECT_EQ(redefiner->RedefineClasses(1, &definition), JVMTI_ERROR_NONE);
  // Gives up the environment and the capability it held; otherwise each call would leave one
  // behind.
  redefiner->DisposeEnvironment();
}

TEST_CASE("Breakpoints in a class the program redefines are armed again in the new code once the "
          "manager follows the redefinitions (JVM)") {
  BreakpointFixture f;
  f.LoadTarget();
  // These are the bytes the class was loaded from. Redefining with them changes neither lines nor
  // locals, so the lost hits below come from the redefinition itself.
  std::ifstream file(std::string(VORNEL_ZUVO_BREAKPOINT_CLASSES) + "/com/vornel/zuvobp/Target.class",
                     std::ios::binary);
  const std::string bytes{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
  REQUIRE_FALSE(bytes.empty());
  // Two at one location, which the JVM holds as one breakpoint.
  f.manager->SetActiveBreakpointsList([] {
    std::vector<std::unique_ptr<BreakpointModel>> list;
    // Different conditions make the two records distinguishable although they share a location: i
    // = 2 completes b1 and i = 3 completes b2. The call with 1 matches neither and leaves both
    // armed.
    list.push_back(BreakpointFixture::Definition("b1", kComputeLine, "i == 2"));
    list.push_back(BreakpointFixture::Definition("b2", kComputeLine, "i == 3"));
    return list;
  }());
  REQUIRE_EQ(f.made.size(), 2u);
  f.Compute(1, "a");
  Redefine(f.env, f.target, bytes);
  // The JVM cleared its breakpoints with the old code: no hit until the manager looks.
  f.Compute(2, "b");
  EXPECT(f.TakeQueued().empty());
  f.manager->FollowRedefinedClasses();
  // Checked in addition to the hits because both breakpoints share one JVMTI breakpoint: arming
  // the location again has to serve the two of them, not just the first.
  EXPECT(f.made[0]->is_active());
  EXPECT(f.made[1]->is_active());
  f.Compute(2, "c");
  f.Compute(3, "d");
  auto queued = f.TakeQueued();
  REQUIRE_EQ(queued.size(), 2u);
  for (size_t i = 0; i < queued.size(); ++i) {
    CAPTURE(i);
    EXPECT_EQ(queued[i]->id, i == 0 ? "b1" : "b2");
    EXPECT(queued[i]->is_final_state);
    EXPECT(queued[i]->status == nullptr);
    REQUIRE_FALSE(queued[i]->stack_frames.empty());
    EXPECT_EQ(queued[i]->stack_frames[0]->location->line, kComputeLine);
    EXPECT_EQ(ValueOf(queued[i]->stack_frames[0]->arguments, "i"), i == 0 ? "2" : "3");
  }
}

// Resolves each line of Target.compute to itself.
class ComputeLinesLookup : public FixedClassPathLookup {
 public:
  void ResolveSourceLocation(const std::string& path, int line,
                             ResolvedSourceLocation* location) override {
    // The base fills in class and method from `answer`, then the line is replaced by the requested
    // one. Without that, two definitions in one method would land on the same line.
    FixedClassPathLookup::ResolveSourceLocation(path, line, location);
    location->adjusted_line_number = line;
  }
};

TEST_CASE("A breakpoint armed in the new code of a redefined class before the manager looks "
          "leaves the older ones of its method to be armed again (JVM)") {
  BreakpointFixture f;
  ComputeLinesLookup lines;
  lines.answer = f.lookup.answer;
  // The swap must come before the first list is set, because breakpoints resolve their locations
  // through this pointer.
  f.evaluators.class_path_lookup = &lines;
  f.LoadTarget();
  std::ifstream file(std::string(VORNEL_ZUVO_BREAKPOINT_CLASSES) + "/com/vornel/zuvobp/Target.class",
                     std::ios::binary);
  const std::string bytes{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
  REQUIRE_FALSE(bytes.empty());
  constexpr int kReturnLine = kComputeLine + 1;  // return result + ...
  // The second list names b1 again, since leaving it out would remove it. `made` growing from 1 to
  // 2 shows that b1 is kept as the same object and only b2 is new.
  const auto list = [](bool with_second) {
    std::vector<std::unique_ptr<BreakpointModel>> list;
    list.push_back(BreakpointFixture::Definition("b1", kComputeLine));
    if (with_second) list.push_back(BreakpointFixture::Definition("b2", kReturnLine));
    return list;
  };
  f.manager->SetActiveBreakpointsList(list(false));
  REQUIRE_EQ(f.made.size(), 1u);
  Redefine(f.env, f.target, bytes);
  // Set in the new code, in the method whose breakpoint the JVM cleared.
  f.manager->SetActiveBreakpointsList(list(true));
  REQUIRE_EQ(f.made.size(), 2u);
  f.manager->FollowRedefinedClasses();
  EXPECT(f.made[0]->is_active());
  EXPECT(f.made[1]->is_active());
  f.Compute(2, "a");
  auto queued = f.TakeQueued();
  REQUIRE_EQ(queued.size(), 2u);
  for (size_t i = 0; i < queued.size(); ++i) {
    CAPTURE(i);
    EXPECT_EQ(queued[i]->id, i == 0 ? "b1" : "b2");
    EXPECT(queued[i]->status == nullptr);
    REQUIRE_FALSE(queued[i]->stack_frames.empty());
    EXPECT_EQ(queued[i]->stack_frames[0]->location->line, i == 0 ? kComputeLine : kReturnLine);
  }
}

TEST_CASE("Snapshot keeps its own labels and leaves out the user when told to (JVM)") {
  const bool saved = FLAGS_zuvo_capture_user_id;
  // The flag is shared by the whole process, so it is put back after the inner block, once the
  // fixture is gone.
  FLAGS_zuvo_capture_user_id = false;
  {
    BreakpointFixture f;
    f.LoadTarget();
    auto definition = BreakpointFixture::Definition("b1", kComputeLine);
    definition->labels["host"] = "from-definition";
    f.Set(std::move(definition));
    f.Compute(1, "a");
    auto queued = f.TakeQueued();
    REQUIRE_EQ(queued.size(), 1u);
    EXPECT_EQ(queued[0]->labels.at("host"), "from-definition");
    EXPECT(queued[0]->evaluated_user_id == nullptr);
  }
  FLAGS_zuvo_capture_user_id = saved;
}

TEST_CASE("Snapshot hit by eight threads at once is captured and sent once (JVM)") {
  BreakpointFixture f;
  f.LoadTarget();
  f.Set(BreakpointFixture::Definition("b1", kComputeLine));
  f.env->CallStaticVoidMethod(f.target, f.env->GetStaticMethodID(f.target, "runThreads", "(II)V"),
                              8, 5);
  REQUIRE_FALSE(f.env->ExceptionCheck());
  auto queued = f.TakeQueued();
  REQUIRE_EQ(queued.size(), 1u);
  EXPECT(queued[0]->is_final_state);
  // The threads that lose the race must not collect labels either: one collection shows that the
  // winner is chosen before the capture work starts, not when the record is sent.
  EXPECT_EQ(f.labels_collected.load(), 1);
}

TEST_CASE("Snapshot condition: only the matching hit captures; false keeps it armed (JVM)") {
  BreakpointFixture f;
  f.LoadTarget();
  f.Set(BreakpointFixture::Definition("b1", kComputeLine, "i == 777"));
  // Fewer than 32 false hits: none is charged against the cost budget.
  f.Loop(770, 777);
  EXPECT(f.TakeQueued().empty());
  EXPECT(f.breakpoint().is_active());
  // The first call, with 777, matches and completes the snapshot; 778 to 789 then add nothing, so
  // one record is left.
  f.Loop(777, 790);
  auto queued = f.TakeQueued();
  REQUIRE_EQ(queued.size(), 1u);
  EXPECT_EQ(ValueOf(queued[0]->stack_frames[0]->arguments, "i"), "777");
}

TEST_CASE("Condition sees the values of long, double, float and char locals (JVM)") {
  // Target.widen(i) for i in 0..7: each condition holds for i = 5 alone; a long above 2^32 and a
  // double are two-slot values, a float and a char the low bits of their slot.
  const char* const conditions[] = {
      "wide == 15000000000L", "precise == 0.625", "fraction < -6.0 && fraction > -6.5",
      "letter == 'f'", "wide > 12000000000L && precise < 0.7 && letter != 'e'"};
  for (const char* condition : conditions) {
    CAPTURE(condition);
    BreakpointFixture f;
    f.lookup.answer.method_name = "widen";
    f.lookup.answer.method_descriptor = "(I)J";
    f.lookup.answer.adjusted_line_number = kWidenLine;
    f.LoadTarget();
    f.Set(BreakpointFixture::Definition("b1", kWidenLine, condition));
    REQUIRE(f.breakpoint().is_active());
    const jmethodID widen_loop = f.env->GetStaticMethodID(f.target, "widenLoop", "(II)V");
    {
      // The false hits read the breakpoint frame's locals in place, not through JVMTI.
      testing::CountingJvmti counting;
      f.env->CallStaticVoidMethod(f.target, widen_loop, 0, 5);
      REQUIRE_FALSE(f.env->ExceptionCheck());
      EXPECT_EQ(counting.get_primitive_local_calls.load(), 0);
    }
    EXPECT(f.TakeQueued().empty());
    f.env->CallStaticVoidMethod(f.target, widen_loop, 5, 8);
    REQUIRE_FALSE(f.env->ExceptionCheck());
    auto queued = f.TakeQueued();
    REQUIRE_EQ(queued.size(), 1u);
    // A null status and a status that is not an error both count as success here.
    const bool failed = queued[0]->status != nullptr && queued[0]->status->is_error;
    EXPECT_FALSE(failed);
    EXPECT_EQ(ValueOf(queued[0]->stack_frames[0]->arguments, "i"), "5");
  }
}

TEST_CASE("Condition on a local not yet assigned at the line is refused (JVM)") {
  BreakpointFixture f;
  f.lookup.answer.method_name = "widen";
  f.lookup.answer.method_descriptor = "(I)J";
  f.lookup.answer.adjusted_line_number = kWidenLine;
  f.LoadTarget();
  // The line itself assigns sum, so its value does not exist yet when the breakpoint is reached.
  // The condition is refused while arming, with the same message as an unknown name, and no hit is
  // needed to learn it.
  f.Set(BreakpointFixture::Definition("b1", kWidenLine, "sum == 0"));
  EXPECT_FALSE(f.breakpoint().is_active());
  auto queued = f.TakeQueued();
  REQUIRE_EQ(queued.size(), 1u);
  EXPECT_EQ(StatusText(*queued[0]), "4 Identifier $0 not found | sum");
}

TEST_CASE("Condition dearer than the budget completes the breakpoint at its 32nd hit (JVM)") {
  const double saved = FLAGS_max_condition_cost;
  FLAGS_max_condition_cost = 1e-9;  // a budget of zero nanoseconds
  BreakpointFixture f;
  f.LoadTarget();
  f.Set(BreakpointFixture::Definition("b1", kComputeLine, "i < 0"));
  // Restored before the first hit, so the limit that applies is the one read during Set.
  FLAGS_max_condition_cost = saved;
  // Hits with i from 0 to 30 make 31 false evaluations, and no cost is charged yet. The next call,
  // with i = 31, is the 32nd; any time at all exceeds a zero budget, so it ends the breakpoint.
  f.Loop(0, 31);
  EXPECT(f.TakeQueued().empty());
  EXPECT(f.breakpoint().is_active());
  f.Loop(31, 32);
  auto queued = f.TakeQueued();
  REQUIRE_EQ(queued.size(), 1u);
  EXPECT_EQ(StatusText(*queued[0]),
            std::string("4 ") + ConditionEvaluationCostExceededPerBreakpointLimit);
  EXPECT_FALSE(f.breakpoint().is_active());
}

// A log point at the breakpoint line printing the argument i.
std::unique_ptr<BreakpointModel> LogPoint(const std::string& format) {
  auto definition = BreakpointFixture::Definition("l1", kComputeLine, "", {"i"});
  definition->action = BreakpointModel::Action::kLog;
  // $0 in the format stands for the first watched expression, here i. With "i is $0" and i = 32
  // the logger receives "LOGPOINT: i is 32".
  definition->log_message_format = format;
  return definition;
}

TEST_CASE("Log point burst writes 24 lines, one pause line, then nothing until recovery (JVM)") {
  bucket_clock_nanos = 1'000'000'000;
  // Installed before the log point exists, so its quota is measured on the frozen clock from the
  // start.
  SetCostLimiterClockForTesting(BreakpointTestBucketClock);
  const int32_t saved_recovery = FLAGS_dynamic_log_quota_recovery_ms;
  {
    BreakpointFixture f;
    f.LoadTarget();
    f.Set(LogPoint("i is $0"));
    // Thirty hits at one instant: 0 to 23 are written, 24 produces the pause line, and 25 to 29
    // leave no trace.
    f.Loop(0, 30);
    std::vector<std::string> expected;
    for (int i = 0; i < 24; ++i) expected.push_back("LOGPOINT: i is " + std::to_string(i));
    expected.push_back(std::string("LOGPOINT: ") + DynamicLogOutOfCallQuota);
    EXPECT(f.logger.Take() == expected);
    // Quota is back, but the pause holds.
    bucket_clock_nanos += 10'000'000'000;
    // An hour in milliseconds, far longer than the test runs. The flag takes effect although the
    // log point was made earlier, so it is read as hits arrive.
    FLAGS_dynamic_log_quota_recovery_ms = 3'600'000;
    f.Loop(30, 32);
    EXPECT(f.logger.Take().empty());
    // Once the pause is over the log point writes again; it never completes.
    FLAGS_dynamic_log_quota_recovery_ms = -1;
    f.Loop(32, 33);
    EXPECT(f.logger.Take() == std::vector<std::string>{"LOGPOINT: i is 32"});
    EXPECT(f.TakeQueued().empty());
    EXPECT(f.breakpoint().is_active());
  }
  FLAGS_dynamic_log_quota_recovery_ms = saved_recovery;
  // Both the flag and the clock are process-wide; passing null removes the test clock so that
  // later tests do not run on frozen time.
  SetCostLimiterClockForTesting(nullptr);
}

TEST_CASE("Log point line longer than the byte budget is never written (JVM)") {
  BreakpointFixture f;
  f.LoadTarget();
  f.Set(LogPoint(std::string(50000, 'x')));
  f.Compute(1, "a");
  // A single line too long for the budget is replaced by the pause message, not cut short. The log
  // point stays armed, as it does when it runs out of call quota.
  EXPECT(f.logger.Take() ==
         std::vector<std::string>{std::string("LOGPOINT: ") + DynamicLogOutOfBytesQuota});
  EXPECT(f.breakpoint().is_active());
}

TEST_CASE("Log point without a dynamic logger completes at its first hit (JVM)") {
  for (const bool absent : {true, false}) {
    CAPTURE(absent);
    BreakpointFixture f;
    // Covers both ways of having no logger: a null pointer given to the breakpoint, and a logger
    // that is there but reports itself unavailable. The choice is made before Set because the
    // factory reads it then.
    f.with_logger = !absent;
    f.logger.available = false;
    f.LoadTarget();
    f.Set(LogPoint("x"));
    f.Compute(1, "a");
    auto queued = f.TakeQueued();
    REQUIRE_EQ(queued.size(), 1u);
    // The record comes from the hit: the missing logger does not stop the log point from arming,
    // but the first attempt to write ends it.
    EXPECT_EQ(StatusText(*queued[0]), "0 Logpoints are not available");
  }
}

}  // namespace
}  // namespace zuraradi::zuvo
