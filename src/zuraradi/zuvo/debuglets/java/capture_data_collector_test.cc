// Snapshots end to end: a JVMTI breakpoint of the test JVM stops testdata/capture's Snapshot.top,
// the watched expressions are compiled there against the frame, and a collector over the
// evaluation services of a debugger (its object evaluator and safe method callers) captures the
// hit; the tests format the capture as the transmission thread does.
#include "zuraradi/zuvo/debuglets/java/capture_data_collector.h"

#include <jni.h>
#include <jvmti.h>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "testing/log_records.h"
#include "testing/test.h"
#include "zuraradi/zuvo/debuglets/java/capture_jvmti_spy.h"
#include "zuraradi/zuvo/debuglets/java/compile_expression.h"
#include "zuraradi/zuvo/debuglets/java/data_visibility_policy.h"
#include "zuraradi/zuvo/debuglets/java/data_visibility_scrubbed_eval_call_stack.h"
#include "zuraradi/zuvo/debuglets/java/debugger.h"
#include "zuraradi/zuvo/debuglets/java/debugger_test_jvm.h"
#include "zuraradi/zuvo/debuglets/java/default_config.h"
#include "zuraradi/zuvo/debuglets/java/format_queue.h"
#include "zuraradi/zuvo/debuglets/java/jni_proxies.h"
#include "zuraradi/zuvo/debuglets/java/jni_utils.h"
#include "zuraradi/zuvo/debuglets/java/jvm_class_metadata_reader.h"
#include "zuraradi/zuvo/debuglets/java/jvm_dynamic_logger.h"
#include "zuraradi/zuvo/debuglets/java/jvm_env.h"
#include "zuraradi/zuvo/debuglets/java/jvm_eval_call_stack.h"
#include "zuraradi/zuvo/debuglets/java/jvm_readers_factory.h"
#include "zuraradi/zuvo/debuglets/java/live_frames.h"
#include "zuraradi/zuvo/debuglets/java/method_hiding_policy_testing.h"
#include "zuraradi/zuvo/debuglets/java/method_locals.h"
#include "zuraradi/zuvo/debuglets/java/scheduler.h"
#include "zuraradi/zuvo/debuglets/java/statistician.h"

namespace zuraradi::zuvo {
namespace {

// The breakpoint is set at this line of the Java source and the formatted top frame must report it
// too, so an edit above that statement in Snapshot.java has to be matched here.
constexpr int kSnapshotTopLine = 36;  // Snapshot.top: int marker = ...
// Frames of a hit with depth d: top, d + 1 of descend, enter.
constexpr int kSnapshotDepth = 6;
// With depth 6 that is one top, seven descend (depths 0 to 6) and one enter: 9 frames. The count
// must stay above kMaxFramesWithLocals (5), or no frame would be left to show that deeper ones
// carry no variables.
constexpr size_t kSnapshotFrames = kSnapshotDepth + 3;

using SnapshotHitFn = std::function<void(jthread thread, jmethodID method, jlocation location)>;

// JVMTI callbacks are plain functions without a user pointer, so they reach the current fixture
// through globals. This one points at the fixture's hit_ from the end of its constructor to its
// destructor, but hit_ is filled during Capture alone. Running top outside Capture would call an
// empty std::function, which throws.
std::atomic<const SnapshotHitFn*> snapshot_test_hit{nullptr};

void JNICALL SnapshotTestOnBreakpoint(jvmtiEnv*, JNIEnv* env, jthread thread, jmethodID method,
                                      jlocation location) {
  // The hit function does its JNI work through jni(), so the thread's environment has to be set
  // before it is called.
  set_thread_jni(env);
  if (const SnapshotHitFn* hit = snapshot_test_hit.load()) (*hit)(thread, method, location);
}

// The fixture's debugger, told of each class prepared as the agent tells it: a watched
// expression names a class (a cast) through the debugger's index of prepared classes.
std::atomic<Debugger*> snapshot_test_debugger{nullptr};

void JNICALL SnapshotTestOnClassPrepare(jvmtiEnv*, JNIEnv* env, jthread thread, jclass cls) {
  set_thread_jni(env);
  // The pointer is loaded once into a local, so the null test and the call see the same value.
  // Null means that no fixture is active, and the event is dropped.
  if (Debugger* debugger = snapshot_test_debugger.load()) {
    debugger->JvmtiOnClassPrepare(thread, cls);
  }
}

jclass SnapshotClass() {
  // The class is loaded once per process and kept as a global reference that is not deleted. Local
  // references end with the lambda, whereas the global one stays usable in later tests and keeps
  // the class, and so its method IDs, from being unloaded.
  static jclass cls = [] {
    JNIEnv* env = testing::DebuggerTestEnv();
    JniLocalRef loader = testing::DirectoryClassLoader(VORNEL_ZUVO_CAPTURE_CLASSES);
    JavaClass subject;
    REQUIRE(subject.LoadWithClassLoader(loader.get(), "com.vornel.zuvocap.Snapshot"));
    return static_cast<jclass>(env->NewGlobalRef(subject.get()));
  }();
  return cls;
}

// JNI looks a method up by its exact name and descriptor, so a changed Java signature fails at the
// REQUIRE here instead of passing a null method ID on to a call.
jmethodID SnapshotMethod(const char* name, const char* signature) {
  jmethodID method = jni()->GetStaticMethodID(SnapshotClass(), name, signature);
  REQUIRE(method != nullptr);
  return method;
}

// Labels from a fixed map.
class SnapshotLabelsProvider : public BreakpointLabelsProvider {
 public:
  explicit SnapshotLabelsProvider(std::map<std::string, std::string> labels)
      : labels_(std::move(labels)) {}
  void Collect() override { collected_ = true; }
  // Labels come out only if Collect ran first. A test that finds them in the record therefore also
  // shows that the collector called Collect on the provider.
  std::map<std::string, std::string> Format() override {
    return collected_ ? labels_ : std::map<std::string, std::string>{};
  }

 private:
  const std::map<std::string, std::string> labels_;
  bool collected_ = false;
};

class SnapshotUserIdProvider : public UserIdProvider {
 public:
  void Collect() override { collected_ = true; }
  // Without an earlier Collect this returns false and leaves both outputs untouched, which stands
  // for a hit without a user identity.
  bool Format(std::string* kind, std::string* id) override {
    if (!collected_) return false;
    *kind = "user";
    *id = "someone@example.com";
    return true;
  }

 private:
  bool collected_ = false;
};

// A collector that reads every variable through JVMTI, as where the JVM has no live frames.
class JvmtiOnlyCollector : public CaptureDataCollector {
 public:
  using CaptureDataCollector::CaptureDataCollector;

 protected:
  // Drops the walk it is given and passes null to the base class, which then reads each argument
  // and local through JVMTI. Watched expressions do not pass through this method, so they still
  // use the walk.
  void ReadLocalVariables(const EvaluationContext& context, jmethodID method, jlocation location,
                          const LiveFrames*, std::vector<NamedJVariant>* arguments,
                          std::vector<NamedJVariant>* locals) override {
    CaptureDataCollector::ReadLocalVariables(context, method, location, nullptr, arguments,
                                             locals);
  }
};

// A debugger whose evaluation services capture the hits, and a breakpoint at Snapshot.top. The
// live frames are bound, as the agent binds them.
class SnapshotFixture {
 public:
  // `call_stack` null: a plain reader of the fixture's own.
  explicit SnapshotFixture(EvalCallStack* call_stack = nullptr) {
    testing::DebuggerTestEnv();
    // The binding outlives a fixture, and tests build several fixtures in one process, so it is
    // made only when none exists yet.
    if (jniproxy::ClassPathLookup() == nullptr) {
      REQUIRE(jniproxy::BindClassPathLookupWithClassLoader(GetSystemClassLoader()));
    }
    // Without this binding the collector would fall back to JVMTI for its variables. The snapshots
    // would look the same, but the test that expects zero JVMTI local reads would fail.
    REQUIRE(BindLiveFramesWithClassLoader(GetSystemClassLoader()));
    REQUIRE(IsLiveFramesBound());
    SnapshotClass();
    // The debugger gets raw pointers to the fixture's members and to a caller's `call_stack`,
    // which must therefore outlive the fixture. The two factories capture `this`: they count each
    // provider made and copy provider_labels at the time of the call, so a test can change the
    // labels up to the hit.
    debugger_ = std::make_unique<Debugger>(
        &scheduler_, config_.get(), call_stack == nullptr ? &call_stack_ : call_stack,
        std::make_unique<MethodLocals>(nullptr), std::make_unique<JvmClassMetadataReader>(),
        nullptr, nullptr, std::make_unique<JvmDynamicLogger>(),
        [this] {
          ++labels_providers;
          return std::make_unique<SnapshotLabelsProvider>(provider_labels);
        },
        [this] {
          ++user_id_providers;
          return std::make_unique<SnapshotUserIdProvider>();
        },
        &format_queue_, nullptr);
    debugger_->Initialize();

    // SetEventCallbacks replaces the environment's whole callback table. Zeroing the struct leaves
    // the other events without a handler. The debugger pointer is published before the events are
    // enabled, so the first class prepared finds it.
    jvmtiEventCallbacks callbacks{};
    callbacks.Breakpoint = SnapshotTestOnBreakpoint;
    callbacks.ClassPrepare = SnapshotTestOnClassPrepare;
    snapshot_test_debugger = debugger_.get();
    REQUIRE_EQ(jvmti()->SetEventCallbacks(&callbacks, sizeof(callbacks)), JVMTI_ERROR_NONE);
    // The null thread enables the event for all threads, so the hit arrives on whichever thread
    // calls Snapshot.enter.
    REQUIRE_EQ(jvmti()->SetEventNotificationMode(JVMTI_ENABLE, JVMTI_EVENT_BREAKPOINT, nullptr),
               JVMTI_ERROR_NONE);
    REQUIRE_EQ(
        jvmti()->SetEventNotificationMode(JVMTI_ENABLE, JVMTI_EVENT_CLASS_PREPARE, nullptr),
        JVMTI_ERROR_NONE);
    top_ = SnapshotMethod("top", "(Ljava/lang/Object;Ljava/lang/String;)I");
    // The first location of the line comes before `marker` is stored, so `marker` is not yet
    // defined at the stop. That is why the tests expect five locals in top and no `marker`.
    top_location_ = testing::FirstLocationOfLine(top_, kSnapshotTopLine);
    REQUIRE_EQ(jvmti()->SetBreakpoint(top_, top_location_), JVMTI_ERROR_NONE);
    snapshot_test_hit = &hit_;
  }

  // The breakpoint must be cleared because JVMTI refuses a second one at the same location, and
  // the next fixture's REQUIRE_EQ would fail. The queue is emptied here, while debugger_ still
  // exists, because queued collectors borrow its evaluators.
  ~SnapshotFixture() {
    jvmti()->SetEventNotificationMode(JVMTI_DISABLE, JVMTI_EVENT_CLASS_PREPARE, nullptr);
    snapshot_test_debugger = nullptr;
    snapshot_test_hit = nullptr;
    jvmti()->ClearBreakpoint(top_, top_location_);
    format_queue_.RemoveAll();
  }

  // The globals and the provider factories hold this object's address, so a copy would leave them
  // pointing at the wrong fixture.
  SnapshotFixture(const SnapshotFixture&) = delete;
  SnapshotFixture& operator=(const SnapshotFixture&) = delete;

  // Calls Snapshot.enter (depth, text) and captures its stop at top with `expressions` compiled
  // there (and `broken`, which failed to compile, after them). With `held_weak`, also keeps a
  // weak reference to top's argument `held`.
  std::unique_ptr<CaptureDataCollector> Capture(const std::vector<std::string>& expressions,
                                                std::vector<CompiledExpression> broken = {},
                                                const std::string& text = "hello",
                                                jweak* held_weak = nullptr) {
    std::unique_ptr<CaptureDataCollector> collector;
    // The lambda captures this call's locals by reference. That works because the breakpoint event
    // runs on the thread that calls enter, before CallStaticIntMethod returns. Expressions are
    // compiled inside the hit because the readers factory needs the stopped method and location.
    hit_ = [&](jthread thread, jmethodID method, jlocation location) {
      JvmReadersFactory factory(debugger_->evaluators(), method, location);
      std::vector<CompiledExpression> watches;
      for (const std::string& expression : expressions) {
        watches.push_back(CompileExpression(expression, &factory));
      }
      // The broken expressions are moved out, so the lambda is good for one hit per Capture. A
      // second hit would find them empty and also replace the collector.
      for (CompiledExpression& compiled : broken) watches.push_back(std::move(compiled));
      // Either collector borrows the evaluators from debugger_. Tests declare the fixture before
      // the collector, so the collector is destroyed first.
      collector = jvmti_only ? std::make_unique<JvmtiOnlyCollector>(debugger_->evaluators())
                             : std::make_unique<CaptureDataCollector>(debugger_->evaluators());
      collector->Collect(watches, thread);
      if (held_weak != nullptr) {
        jobject held = nullptr;
        // Depth 0 is top, and slot 0 is its first parameter because a static method has no `this`.
        // If the read fails, the caller's weak reference stays null, which the tests check with
        // REQUIRE.
        if (jvmti()->GetLocalObject(thread, 0, 0, &held) == JVMTI_ERROR_NONE) {
          *held_weak = jni()->NewWeakGlobalRef(held);
          // GetLocalObject returns a local reference, which is strong. Left in place, it could
          // keep the object alive and spoil a test that waits for its collection.
          jni()->DeleteLocalRef(held);
        }
      }
    };
    // Local references made during the call are dropped when Capture returns, so afterwards the
    // capture itself is what keeps the objects reachable.
    testing::ScopedLocalFrame frame;
    JniLocalRef java_text(jni()->NewStringUTF(text.c_str()));
    jni()->CallStaticIntMethod(SnapshotClass(), SnapshotMethod("enter", "(ILjava/lang/String;)I"),
                               kSnapshotDepth, java_text.get());
    REQUIRE_FALSE(jni()->ExceptionCheck());
    // The lambda refers to locals that are about to go out of scope, so it is cleared before
    // returning. The check that follows proves that the breakpoint was really hit.
    hit_ = nullptr;
    REQUIRE(collector != nullptr);
    return collector;
  }

  FormatQueue* format_queue() { return &format_queue_; }

  // "host" is also a key that one test puts in the record beforehand, while "zone" is not, so the
  // pair covers both a label that is kept out and one that is added.
  std::map<std::string, std::string> provider_labels{{"host", "provider"}, {"zone", "z1"}};
  bool jvmti_only = false;  // Capture reads every variable through JVMTI
  int labels_providers = 0;
  int user_id_providers = 0;

 private:
  SnapshotHitFn hit_;
  jmethodID top_ = nullptr;
  jlocation top_location_ = -1;
  // Members are destroyed in reverse order, so debugger_ has to stay last: it goes first, while
  // the scheduler, configuration, call stack and queue it points to still exist.
  Scheduler<> scheduler_;
  std::unique_ptr<Config> config_ = DefaultConfig();
  JvmEvalCallStack call_stack_;
  FormatQueue format_queue_;
  std::unique_ptr<Debugger> debugger_;
};

// One formatted variable as text: "name=value:type", "name->#index" or "name!note|error:message",
// then its members in braces.
std::string ShowSnapshotVariable(const VariableModel& variable) {
  std::string text = variable.name;
  if (variable.value.has_value) text += "=" + variable.value.value + ":" + variable.type;
  if (variable.var_table_index.has_value) {
    text += "->#" + std::to_string(variable.var_table_index.value);
  }
  if (variable.status != nullptr) {
    // The number is refers_to as an integer. The description is the raw format string without its
    // parameters filled in, so a test that cares about parameters must compare them separately.
    text += std::string("!") + (variable.status->is_error ? "error" : "note") + ":" +
            std::to_string(static_cast<int>(variable.status->refers_to)) + ":" +
            variable.status->description.format;
  }
  // An expanded object has a type but no value, so its type is added here, as in ":byte[]
  // {length=0:int}". When there is a value, the type already follows it.
  if (!variable.value.has_value && !variable.type.empty()) text += ":" + variable.type;
  if (!variable.members.empty()) {
    text += " {";
    // The recursion ends even for objects that refer to each other, because a reference is shown
    // as a table index and not as nested members.
    for (size_t i = 0; i < variable.members.size(); ++i) {
      text += (i == 0 ? "" : ", ") + ShowSnapshotVariable(*variable.members[i]);
    }
    text += "}";
  }
  return text;
}

std::vector<std::string> ShowSnapshotVariables(
    const std::vector<std::unique_ptr<VariableModel>>& list) {
  std::vector<std::string> shown;
  for (const auto& variable : list) shown.push_back(ShowSnapshotVariable(*variable));
  return shown;
}

// The text is written out instead of being taken from OutOfBufferSpace, so a change to that
// constant fails these tests.
const std::string kBufferFull = "!error:6:Buffer full. Use an expression to see more data";

std::unique_ptr<BreakpointModel> FormatCaptured(const CaptureDataCollector& collector) {
  auto breakpoint = std::make_unique<BreakpointModel>();
  breakpoint->id = "b";
  collector.Format(breakpoint.get());
  return breakpoint;
}

TEST_CASE("A snapshot has the stack, the top five frames' variables and each object once (JVM)") {
  SnapshotFixture f;
  std::unique_ptr<CaptureDataCollector> collector = f.Capture({});
  std::unique_ptr<BreakpointModel> snapshot = FormatCaptured(*collector);

  REQUIRE_EQ(snapshot->stack_frames.size(), kSnapshotFrames);
  const StackFrameModel& top = *snapshot->stack_frames[0];
  EXPECT_EQ(top.function, "com.vornel.zuvocap.Snapshot.top");
  REQUIRE(top.location != nullptr);
  EXPECT_EQ(top.location->path, "com/vornel/zuvocap/Snapshot.java");
  EXPECT_EQ(top.location->line, kSnapshotTopLine);
  // Ids follow the order of the queue. The stack first reaches node a (1) and then the four arrays
  // (2 to 5). Node b is found only when a is expanded, so it joins behind the arrays as 6. Strings
  // are shown by value and take no entry.
  EXPECT_EQ(ShowSnapshotVariables(top.arguments),
            (std::vector<std::string>{"held->#1", "text=\"hello\":String"}));
  // Java bytes are signed: the UTF-8 bytes 104, 195, 169 of utf8 appear in the table as 104, -61,
  // -87. The two bytes of binary are not valid UTF-8, so that array has a $base64 text but no
  // $utf8, and the empty array has just its length.
  EXPECT_EQ(ShowSnapshotVariables(top.locals),
            (std::vector<std::string>{"wide=7:long", "utf8->#2", "binary->#3", "ascii->#4",
                                      "empty->#5"}));
  // Frame 1 is the innermost descend, with depth 0, so frame i shows depth i - 1. Frame 8, the
  // last, is enter.
  for (size_t i = 1; i < kSnapshotFrames; ++i) {
    CAPTURE(i);
    const StackFrameModel& frame = *snapshot->stack_frames[i];
    EXPECT_EQ(frame.function, i + 1 < kSnapshotFrames ? "com.vornel.zuvocap.Snapshot.descend"
                                                      : "com.vornel.zuvocap.Snapshot.enter");
    if (i < 5) {
      // The object held in five frames is one entry of the table.
      EXPECT_EQ(ShowSnapshotVariables(frame.arguments),
                (std::vector<std::string>{"depth=" + std::to_string(i - 1) + ":int", "held->#1",
                                          "text=\"hello\":String"}));
    } else {
      EXPECT(frame.arguments.empty());
      EXPECT(frame.locals.empty());
    }
  }

  // Entry 0 stands for what was left out; the cycle a <-> b is expanded once each, a first; each
  // byte array shows its texts before its elements.
  EXPECT_EQ(ShowSnapshotVariables(snapshot->variable_table),
            (std::vector<std::string>{
                kBufferFull,
                ":com.vornel.zuvocap.Snapshot.Node {name=\"a\":String, next->#6}",
                ":byte[] {$utf8=\"h\xC3\xA9\":String, $base64=aMOp:String, length=3:int, "
                "[0]=104:byte, [1]=-61:byte, [2]=-87:byte}",
                ":byte[] {$base64=//4=:String, length=2:int, [0]=-1:byte, [1]=-2:byte}",
                ":byte[] {$utf8=\"A\":String, $base64=QQ==:String, length=1:int, [0]=65:byte}",
                ":byte[] {length=0:int}",
                ":com.vornel.zuvocap.Snapshot.Node {name=\"b\":String, next->#1}",
            }));
  EXPECT(snapshot->evaluated_expressions.empty());
}

TEST_CASE("A snapshot reads its variables and watches in one walk, as JVMTI reads them (JVM)") {
  SnapshotFixture f;
  // Both arrays are indexed by jvmti_only: 0 is the normal collector and 1 the JVMTI-only one. The
  // counts start at -1 so that one never filled in cannot pass for zero reads.
  std::vector<std::string> shown[2];
  int local_reads[2] = {-1, -1};
  for (const bool jvmti_only : {false, true}) {
    CAPTURE(jvmti_only);
    f.jvmti_only = jvmti_only;
    // A new spy in each round keeps the two counts apart. Capture gets no held_weak here, so its
    // own GetLocalObject call does not add to them.
    testing::CaptureJvmtiSpy spy;
    std::unique_ptr<CaptureDataCollector> collector = f.Capture({"wide", "text.length()"});
    local_reads[jvmti_only] = spy.local_read_calls.load();
    std::unique_ptr<BreakpointModel> snapshot = FormatCaptured(*collector);
    std::vector<std::string>& out = shown[jvmti_only];
    for (const auto& frame : snapshot->stack_frames) {
      out.push_back(frame->function);
      for (const std::string& text : ShowSnapshotVariables(frame->arguments)) out.push_back(text);
      for (const std::string& text : ShowSnapshotVariables(frame->locals)) out.push_back(text);
    }
    for (const std::string& text : ShowSnapshotVariables(snapshot->variable_table)) {
      out.push_back(text);
    }
    // The watched expressions are appended last, so back() below is the result of the second one,
    // text.length().
    for (const std::string& text : ShowSnapshotVariables(snapshot->evaluated_expressions)) {
      out.push_back(text);
    }
  }
  EXPECT_EQ(shown[0], shown[1]);
  // One walk reads them all, watches included; the JVMTI-only collector reads top's seven and
  // three in each of the next four frames (its watches still take the walk).
  EXPECT_EQ(local_reads[0], 0);
  EXPECT_EQ(local_reads[1], 7 + 4 * 3);
  EXPECT_EQ(shown[0].back(), "=5:int");  // text.length()
}

TEST_CASE("Watched expressions are evaluated in the top frame and reach objects first (JVM)") {
  SnapshotFixture f;
  std::vector<CompiledExpression> broken(2);
  broken[0].expression = "bad one";
  broken[0].error_message = FormatMessageModel{"Invalid expression syntax", {}};
  // This one has neither an evaluator nor an error message. It is the single cause of the warning
  // expected below, and the log is taken before Format, so the warning must come from the capture.
  broken[1].expression = "silent";
  ::testing::LogRecords log({"capture_data_collector.cc"});
  std::unique_ptr<CaptureDataCollector> collector =
      f.Capture({"text.length() + wide", "((Snapshot.Node) held).next", "nosuch", "wide / 0"},
                std::move(broken));
  EXPECT_EQ(log.Take(), (std::vector<std::string>{
                            "W Unavailable error message for watched expression that failed to "
                            "compile"}));
  std::unique_ptr<BreakpointModel> snapshot = FormatCaptured(*collector);

  const std::vector<std::string> watched = ShowSnapshotVariables(snapshot->evaluated_expressions);
  REQUIRE_EQ(watched.size(), 6u);
  // "hello" has 5 characters and wide is 7; the int is widened, so the sum 12 is a long. The name
  // is empty because a collector does not name successful results.
  EXPECT_EQ(watched[0], "=12:long");
  // b, reached from a watched expression, is expanded before a and the arrays of the stack.
  EXPECT_EQ(watched[1], "->#1");
  // Only the start is compared, since rfind at position 0 is a prefix test. `nosuch` fails to
  // compile and keeps its expression as name with code 5, while `wide / 0` compiles, fails when
  // evaluated and gets code 6 without a name.
  EXPECT_EQ(watched[2].rfind("nosuch!error:5:", 0), 0u);
  EXPECT_EQ(watched[3].rfind("!error:6:", 0), 0u);
  EXPECT_EQ(watched[4], "bad one!error:5:Invalid expression syntax");
  EXPECT_EQ(watched[5], "=<void>:void");
  REQUIRE_GE(snapshot->variable_table.size(), 3u);
  EXPECT_EQ(ShowSnapshotVariable(*snapshot->variable_table[1]),
            ":com.vornel.zuvocap.Snapshot.Node {name=\"b\":String, next->#2}");
  EXPECT_EQ(ShowSnapshotVariable(*snapshot->variable_table[2]),
            ":com.vornel.zuvocap.Snapshot.Node {name=\"a\":String, next->#1}");
  // The stack reaches node a after the watches have already expanded it, so `held` points to the
  // existing entry 2 and no second entry is made.
  EXPECT_EQ(ShowSnapshotVariable(*snapshot->stack_frames[0]->arguments[0]), "held->#2");
}

TEST_CASE("Watched values over the budget leave every object out, never a variable (JVM)") {
  SnapshotFixture f;
  // Each watched string weighs 256 + 2; 255 of them pass the budget of 65535.
  const std::string text(300, 'x');
  // 254 strings weigh 254 * 258 = 65532, still within the budget; the 255th brings the weight to
  // 65790. The limit is thus passed before the first object is expanded, and the table holds just
  // its placeholder.
  const std::vector<std::string> expressions(255, "text");
  std::unique_ptr<CaptureDataCollector> collector = f.Capture(expressions, {}, text);
  std::unique_ptr<BreakpointModel> snapshot = FormatCaptured(*collector);

  REQUIRE_EQ(snapshot->evaluated_expressions.size(), 255u);
  // A watched string is shown whole, with all 300 characters, although the same string is cut when
  // it is read as an argument of top.
  EXPECT_EQ(snapshot->evaluated_expressions[254]->value.value, "\"" + text + "\"");
  EXPECT_EQ(ShowSnapshotVariables(snapshot->variable_table),
            (std::vector<std::string>{kBufferFull}));
  const StackFrameModel& top = *snapshot->stack_frames[0];
  EXPECT_EQ(ShowSnapshotVariables(top.locals),
            (std::vector<std::string>{"wide=7:long", "utf8->#0", "binary->#0", "ascii->#0",
                                      "empty->#0"}));
  REQUIRE_EQ(top.arguments.size(), 2u);
  EXPECT_EQ(ShowSnapshotVariable(*top.arguments[0]), "held->#0");
  // A local string is cut at 256 characters, with a note.
  EXPECT_EQ(top.arguments[1]->value.value, "\"" + std::string(256, 'x') + " ...\"");
  REQUIRE(top.arguments[1]->status != nullptr);
  EXPECT_EQ(top.arguments[1]->status->description.parameters,
            (std::vector<std::string>{"300"}));
  // The budget stops the expansion of objects, not the reading of variables, so the four frames
  // below top still have their three arguments each.
  for (size_t i = 1; i < 5; ++i) EXPECT_EQ(snapshot->stack_frames[i]->arguments.size(), 3u);
}

TEST_CASE("A scrubbed top frame refuses the watched expressions; frames below keep theirs (JVM)") {
  testing::MethodHidingPolicy policy;
  policy.ruled_class = "Lcom/vornel/zuvocap/Snapshot;";
  // Hiding descend empties the frame of the method it called, which is top, while top's function
  // name stays in the stack.
  policy.hidden = {"descend"};
  // The scrubbed call stack is given the policy's address, and the fixture the call stack's, so
  // the three must be declared in this order.
  DataVisibilityScrubbedEvalCallStack scrubbed(std::make_unique<JvmEvalCallStack>(), &policy);
  SnapshotFixture f(&scrubbed);
  std::unique_ptr<CaptureDataCollector> collector = f.Capture({"wide", "text"});
  std::unique_ptr<BreakpointModel> snapshot = FormatCaptured(*collector);

  const std::string refused =
      "!error:5:Expression is not allowed for this breakpoint because it may expose sensitive "
      "data";
  EXPECT_EQ(ShowSnapshotVariables(snapshot->evaluated_expressions),
            (std::vector<std::string>{"wide" + refused, "text" + refused}));
  REQUIRE_EQ(snapshot->stack_frames.size(), kSnapshotFrames);
  EXPECT_EQ(snapshot->stack_frames[0]->function, "com.vornel.zuvocap.Snapshot.top");
  EXPECT(snapshot->stack_frames[0]->arguments.empty());
  EXPECT(snapshot->stack_frames[0]->locals.empty());
  // The hidden method's own frames are captured (its policy would filter their variables).
  EXPECT_EQ(ShowSnapshotVariables(snapshot->stack_frames[1]->arguments),
            (std::vector<std::string>{"depth=0:int", "held->#1", "text=\"hello\":String"}));
}

TEST_CASE("Labels the record has are kept; the user is captured only when the flag says (JVM)") {
  // The flag is global to the process, so its value is saved here and put back after the loop for
  // the tests that follow.
  const bool saved = FLAGS_zuvo_capture_user_id;
  for (const bool capture_user : {true, false}) {
    CAPTURE(capture_user);
    // Set before the capture, since the flag decides whether a user-identity provider is made at
    // all: the count expected below is 0 when it is off, not a provider that is made and then
    // ignored.
    FLAGS_zuvo_capture_user_id = capture_user;
    SnapshotFixture f;
    std::unique_ptr<CaptureDataCollector> collector = f.Capture({});
    auto breakpoint = std::make_unique<BreakpointModel>();
    breakpoint->labels["host"] = "record";
    collector->Format(breakpoint.get());
    EXPECT_EQ(breakpoint->labels,
              (std::map<std::string, std::string>{{"host", "record"}, {"zone", "z1"}}));
    EXPECT_EQ(f.labels_providers, 1);
    EXPECT_EQ(f.user_id_providers, capture_user ? 1 : 0);
    if (capture_user) {
      REQUIRE(breakpoint->evaluated_user_id != nullptr);
      EXPECT_EQ(breakpoint->evaluated_user_id->kind, "user");
      EXPECT_EQ(breakpoint->evaluated_user_id->id, "someone@example.com");
    } else {
      EXPECT(breakpoint->evaluated_user_id == nullptr);
    }
  }
  FLAGS_zuvo_capture_user_id = saved;
}

// Runs the JVM's collector until `weak` is cleared or ten rounds have passed; true when cleared.
bool CollectedByJvm(jweak weak) {
  JNIEnv* env = jni();
  jclass system = env->FindClass("java/lang/System");
  jmethodID gc = env->GetStaticMethodID(system, "gc", "()V");
  for (int round = 0; round < 10; ++round) {
    // Comparing a weak reference with null tells whether its object has been collected. System.gc
    // is merely a request, hence the repeated rounds; an object that is still held costs all ten.
    if (env->IsSameObject(weak, nullptr)) break;
    env->CallStaticVoidMethod(system, gc);
  }
  env->DeleteLocalRef(system);
  // Asked again because the loop does not look at the result of its tenth collection.
  return env->IsSameObject(weak, nullptr);
}

TEST_CASE("The queue formats a real snapshot, names its values and lets its objects go (JVM)") {
  // The formatting statistic read below must exist while the queue works. The inner block destroys
  // the fixture, and the queue with it, before the statisticians are cleaned up.
  InitializeStatisticians();
  {
    SnapshotFixture f;
    jweak held = nullptr;
    std::unique_ptr<CaptureDataCollector> collector =
        f.Capture({"wide", "held", "text"}, {}, "hello", &held);
    REQUIRE(held != nullptr);
    auto breakpoint = std::make_unique<BreakpointModel>();
    breakpoint->id = "b";
    // The queue takes the names of the results from this list. That is why "wide=7:long" is
    // expected here, while a bare Format leaves the name empty.
    breakpoint->expressions = {"wide", "held", "text"};
    f.format_queue()->Enqueue(std::move(breakpoint), std::move(collector));
    // Queued, the capture keeps the object alive.
    EXPECT_FALSE(CollectedByJvm(held));

    const int32_t samples = statFormattingTime->count();
    std::unique_ptr<BreakpointModel> sent = f.format_queue()->FormatAndPop();
    REQUIRE(sent != nullptr);
    EXPECT_EQ(ShowSnapshotVariables(sent->evaluated_expressions),
              (std::vector<std::string>{"wide=7:long", "held->#1", "text=\"hello\":String"}));
    EXPECT_EQ(ShowSnapshotVariable(*sent->variable_table[1]),
              ":com.vornel.zuvocap.Snapshot.Node {name=\"a\":String, next->#2}");
    EXPECT(f.format_queue()->FormatAndPop() == nullptr);
    // Both FormatAndPop calls add a sample, including the one that found the queue empty.
    EXPECT_EQ(statFormattingTime->count(), samples + 2);
    // `sent` is still alive at this point, so the object can be collected only if the record holds
    // no Java reference and the queue has released the capture's.
    EXPECT(CollectedByJvm(held));
    jni()->DeleteWeakGlobalRef(held);

    // Dropped unformatted, the capture lets go all the same.
    held = nullptr;
    collector = f.Capture({"held"}, {}, "again", &held);
    REQUIRE(held != nullptr);
    auto other = std::make_unique<BreakpointModel>();
    other->id = "c";
    f.format_queue()->Enqueue(std::move(other), std::move(collector));
    EXPECT_FALSE(CollectedByJvm(held));
    // Removing an entry without formatting it must release its references as well, or the object
    // would stay alive.
    f.format_queue()->RemoveAll();
    EXPECT(CollectedByJvm(held));
    jni()->DeleteWeakGlobalRef(held);
  }
  CleanupStatisticians();
}

}  // namespace
}  // namespace zuraradi::zuvo
