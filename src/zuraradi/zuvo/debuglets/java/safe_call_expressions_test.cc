// Expressions end to end through the safe method caller: compiled at a fixture frame
// (testdata/expressions/.../Frames.java, safeCalls and safeAppCalls) and evaluated with a caller
// that the debugger's caller factory makes under the default configuration, one caller per
// evaluation as a breakpoint condition gets it.
#include <jni.h>

#include <sched.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "testing/test.h"
#include "zuraradi/zuvo/debuglets/java/compile_expression.h"
#include "zuraradi/zuvo/debuglets/java/debugger.h"
#include "zuraradi/zuvo/debuglets/java/debugger_test_jvm.h"
#include "zuraradi/zuvo/debuglets/java/default_config.h"
#include "zuraradi/zuvo/debuglets/java/expression_test_frames.h"
#include "zuraradi/zuvo/debuglets/java/format_queue.h"
#include "zuraradi/zuvo/debuglets/java/jni_proxies.h"
#include "zuraradi/zuvo/debuglets/java/jni_utils.h"
#include "zuraradi/zuvo/debuglets/java/jvm_class_metadata_reader.h"
#include "zuraradi/zuvo/debuglets/java/jvm_dynamic_logger.h"
#include "zuraradi/zuvo/debuglets/java/jvm_env.h"
#include "zuraradi/zuvo/debuglets/java/jvm_eval_call_stack.h"
#include "zuraradi/zuvo/debuglets/java/method_locals.h"
#include "zuraradi/zuvo/debuglets/java/safe_method_caller.h"
#include "zuraradi/zuvo/debuglets/java/scheduler.h"

namespace zuraradi::zuvo {
namespace {

using testing::ExpressionTestClass;
using testing::FrameProbe;

constexpr const char* kSafeCallExpressionClasses[] = {
    "com.vornel.zuvoexpr.Fix",
    "com.vornel.zuvoexpr.AppList",
    "com.vornel.zuvoexpr.AppItem",
    "com.vornel.zuvoexpr.NoisyItem",
    "com.vornel.zuvoexpr.AppText",
    "com.vornel.zuvoexpr.AppWords",
};

// The fixture classes loaded and initialised before the indexes list what is loaded, and a
// debugger under the default configuration whose caller factory the evaluations use.
class SafeCallExpressionFixture {
 public:
  SafeCallExpressionFixture() {
    testing::DebuggerTestEnv();
    if (jniproxy::ClassPathLookup() == nullptr) {
      REQUIRE(jniproxy::BindClassPathLookupWithClassLoader(GetSystemClassLoader()));
    }
    for (const char* name : kSafeCallExpressionClasses) ExpressionTestClass(name);
    // The frames' maps and their entries are the first the test JVM makes of their classes: made
    // here, before the indexes list the loaded classes (the tests get no class-prepare events).
    jclass linked_hash_map = jni()->FindClass("java/util/LinkedHashMap");
    REQUIRE(linked_hash_map != nullptr);
    jobject map =
        jni()->NewObject(linked_hash_map, jni()->GetMethodID(linked_hash_map, "<init>", "()V"));
    REQUIRE(map != nullptr);
    jni()->CallObjectMethod(
        map,
        jni()->GetMethodID(linked_hash_map, "put",
                           "(Ljava/lang/Object;Ljava/lang/Object;)Ljava/lang/Object;"),
        map, map);
    REQUIRE_FALSE(jni()->ExceptionCheck());
    // Classes the safe-callback frame's objects are the first of in the test JVM.
    for (const char* name : {"java/lang/StringBuffer", "java/util/WeakHashMap$EntrySet",
                             "java/util/WeakHashMap$EntryIterator"}) {
      REQUIRE(jni()->FindClass(name) != nullptr);
    }
    probe_ = std::make_unique<FrameProbe>();
    debugger_ = std::make_unique<Debugger>(
        &scheduler_, config_.get(), &call_stack_, std::make_unique<MethodLocals>(nullptr),
        std::make_unique<JvmClassMetadataReader>(), nullptr, nullptr,
        std::make_unique<JvmDynamicLogger>(), nullptr, nullptr, &format_queue_, nullptr);
    debugger_->Initialize();
  }

  // Each expression compiled at the probe of `method` and evaluated there with a new caller of
  // kind Expression.
  // `before` runs at the probe first.
  std::vector<std::string> Evaluate(const char* method,
                                    const std::vector<std::string>& expressions,
                                    const std::function<void()>& before = nullptr) {
    std::vector<std::string> results;
    FrameProbe::Body body = [&](ReadersFactory* factory, const EvaluationContext& context) {
      if (before) before();
      for (const std::string& expression : expressions) {
        CompiledExpression compiled = CompileExpression(expression, factory);
        std::unique_ptr<MethodCaller> caller =
            debugger_->evaluators()->method_caller_factory(Config::MethodCallQuotaType::Expression);
        EvaluationContext with_caller = context;
        with_caller.method_caller = caller.get();
        results.push_back(testing::ShowCompiled(compiled, with_caller));
      }
    };
    probe_->RunStatic(method, body);
    return results;
  }

  // A static field of a fixture class, as text.
  static std::string StaticText(const char* class_name, const char* field, const char* type) {
    jclass cls = ExpressionTestClass(class_name);
    jfieldID id = jni()->GetStaticFieldID(cls, field, type);
    REQUIRE(id != nullptr);
    if (std::string(type) == "I") return std::to_string(jni()->GetStaticIntField(cls, id));
    JniLocalRef value(jni()->GetStaticObjectField(cls, id));
    if (value == nullptr) return "null";
    if (GetObjectClassSignature(value.get()) == "Ljava/lang/String;") {
      return JniToNativeString(value.get());
    }
    jclass object_class = jni()->FindClass("java/lang/Object");
    JniLocalRef text(jni()->CallObjectMethod(
        value.get(), jni()->GetMethodID(object_class, "toString", "()Ljava/lang/String;")));
    REQUIRE_FALSE(jni()->ExceptionCheck());
    return JniToNativeString(text.get());
  }

 private:
  Scheduler<> scheduler_;
  std::unique_ptr<Config> config_ = DefaultConfig();
  JvmEvalCallStack call_stack_;
  FormatQueue format_queue_;
  std::unique_ptr<FrameProbe> probe_;
  std::unique_ptr<Debugger> debugger_;
};

TEST_CASE("Conditions call JDK methods directly and application methods interpreted (JVM)") {
  SafeCallExpressionFixture f;
  const std::string kLimit = "error: Method $0 blocked (attempted to allocate $1 elements array)";
  const struct {
    const char* expression;
    std::string expected;
  } kCases[] = {
      {"items.size() > 3", "boolean true"},
      {"items.size()", "int 4"},
      // next would advance the application's own iterator.
      {"it.next()", "error: Calling $0 is not allowed java.util.ArrayList.Itr.next"},
      {"it.hasNext()", "boolean true"},
      // get would move "a" to the end of the access-ordered map; the interpreter refuses its
      // first store, into the entry's links. The insertion-ordered map reads.
      {"lru.get(k)",
       "error: Method $0 attempted to change instance field $2 of class $1 "
       "java.util.LinkedHashMap.afterNodeAccess java.util.LinkedHashMap.Entry after"},
      {"ordered.get(k)", "object java.lang.Integer"},
      {"ordered.get(\"c\") == null", "boolean false"},
      {"Fix.spin()",
       "error: Method executes too many instructions, which can affect application performance"},
      {"Fix.alloc(100000)", kLimit + " com.vornel.zuvoexpr.Fix.alloc 100000"},
      {"Fix.alloc(3)",
       "error: Method $0 is not safe (attempted to change static field $2 of "
       "class $1) com.vornel.zuvoexpr.Fix.alloc com.vornel.zuvoexpr.Fix state"},
      {"Fix.describe(app)", "string \"app=item\""},
      {"Fix.describe(noisy)",
       "error: Method $0 is not safe (attempted to change static field $2 of class $1) "
       "com.vornel.zuvoexpr.NoisyItem.toString com.vornel.zuvoexpr.NoisyItem described"},
  };
  std::vector<std::string> expressions;
  for (const auto& c : kCases) expressions.push_back(c.expression);
  const std::vector<std::string> results = f.Evaluate("safeCalls", expressions);
  REQUIRE_EQ(results.size(), std::size(kCases));
  for (size_t i = 0; i < results.size(); ++i) {
    CAPTURE(kCases[i].expression);
    EXPECT_EQ(results[i], kCases[i].expected);
  }
  // The application's iterator had not moved, the access-ordered map kept its order, and the
  // fixtures' static state is as it was.
  EXPECT_EQ(SafeCallExpressionFixture::StaticText("com.vornel.zuvoexpr.Frames", "nextAfterProbe",
                                                  "Ljava/lang/Object;"),
            "1");
  EXPECT_EQ(SafeCallExpressionFixture::StaticText("com.vornel.zuvoexpr.Frames",
                                                  "lruOrderAfterProbe", "Ljava/lang/String;"),
            "a,b,c");
  EXPECT_EQ(SafeCallExpressionFixture::StaticText("com.vornel.zuvoexpr.Fix", "state", "I"), "7");
  EXPECT_EQ(
      SafeCallExpressionFixture::StaticText("com.vornel.zuvoexpr.NoisyItem", "described", "I"),
      "0");

  // An application's list: its size is interpreted.
  EXPECT_EQ(f.Evaluate("safeAppCalls", {"items.size() > 3", "items.size()"}),
            (std::vector<std::string>{"boolean true", "int 5"}));
}

// An instance field of the frames' map `Frames.weak`, read through JNI (its own methods would
// expunge the entries of collected keys).
jint WeakMapIntField(const char* map_field_class, const char* name) {
  jclass frames = ExpressionTestClass("com.vornel.zuvoexpr.Frames");
  JniLocalRef map(jni()->GetStaticObjectField(
      frames, jni()->GetStaticFieldID(frames, "weak", "Ljava/util/WeakHashMap;")));
  jclass cls = jni()->FindClass(map_field_class);
  return jni()->GetIntField(map.get(), jni()->GetFieldID(cls, name, "I"));
}

// Whether the reference queue of `Frames.weak` holds a reference, read through JNI.
bool WeakMapQueueHoldsReference() {
  jclass frames = ExpressionTestClass("com.vornel.zuvoexpr.Frames");
  JniLocalRef map(jni()->GetStaticObjectField(
      frames, jni()->GetStaticFieldID(frames, "weak", "Ljava/util/WeakHashMap;")));
  jclass map_class = jni()->FindClass("java/util/WeakHashMap");
  JniLocalRef queue(jni()->GetObjectField(
      map.get(), jni()->GetFieldID(map_class, "queue", "Ljava/lang/ref/ReferenceQueue;")));
  jclass queue_class = jni()->FindClass("java/lang/ref/ReferenceQueue");
  JniLocalRef head(jni()->GetObjectField(
      queue.get(), jni()->GetFieldID(queue_class, "head", "Ljava/lang/ref/Reference;")));
  return head != nullptr;
}

TEST_CASE("Calls that would reach application code or wait for a lock change nothing (JVM)") {
  SafeCallExpressionFixture f;
  const std::string kRefused = "error: Calling $0 is not allowed ";
  const std::string kExpunge =
      "error: Method $0 attempted to change instance field $2 of class $1 "
      "java.lang.ref.ReferenceQueue.reallyPoll java.lang.ref.Reference queue";
  const struct {
    const char* expression;
    std::string expected;
  } kCases[] = {
      // join over an Iterable is interpreted: the application's iterator would write its field.
      {"String.join(\",\", words)",
       "error: Method $0 is not safe (attempted to change static field $2 of class $1) "
       "com.vornel.zuvoexpr.AppWords.iterator com.vornel.zuvoexpr.AppWords calls"},
      {"String.join(\"-\", names)", "string \"x-y\""},
      // The application's text would be read through its own methods.
      {"s.contains(text)", kRefused + "java.lang.String.contains"},
      {"s.contentEquals(text)", kRefused + "java.lang.String.contentEquals"},
      {"s.replace(text, \"b\")", kRefused + "java.lang.String.replace"},
      {"s.contains(\"b\")", "boolean true"},
      {"s.replace(\"a\", \"x\")", "string \"xbc\""},
      // Another thread holds the buffer's lock.
      {"buffer.length()", "int 3"},
      {"s.replace(buffer, \"x\")", kRefused + "java.lang.String.replace"},
      {"s.contains(buffer)", kRefused + "java.lang.String.contains"},
      // The map's queue holds a collected key's entry: looking at the map would drop it.
      {"map.get(kept)", kExpunge},
      {"map.size()", kExpunge},
      {"map.isEmpty()", kExpunge},
      {"map.entrySet().size()", kExpunge},
      // Refused wrongly before: a bridge method beside the method it bridges to, methods of an
      // array, and Comparable's compareTo, whose interface the JVM never initialises.
      {"s.compareTo(\"t\")", "int -19"},
      {"values.length", "int 3"},
      {"values.clone()[1]", "int 20"},
      {"values.clone().length", "int 3"},
      {"values.toString().startsWith(\"[I@\")", "boolean true"},
      {"values.hashCode() == values.hashCode()", "boolean true"},
      {"java.util.Collections.max(items).toString()", "string \"3\""},
  };
  std::vector<std::string> expressions;
  for (const auto& c : kCases) expressions.push_back(c.expression);
  // The map's own reference to the collected key reaches its queue shortly after the fixture's.
  const std::vector<std::string> results = f.Evaluate("safeCallbacks", expressions, [] {
    while (!WeakMapQueueHoldsReference()) sched_yield();
  });
  REQUIRE_EQ(results.size(), std::size(kCases));
  for (size_t i = 0; i < results.size(); ++i) {
    CAPTURE(kCases[i].expression);
    EXPECT_EQ(results[i], kCases[i].expected);
  }
  EXPECT_EQ(SafeCallExpressionFixture::StaticText("com.vornel.zuvoexpr.AppText", "calls", "I"),
            "0");
  EXPECT_EQ(SafeCallExpressionFixture::StaticText("com.vornel.zuvoexpr.AppWords", "calls", "I"),
            "0");
  EXPECT_EQ(WeakMapIntField("java/util/WeakHashMap", "size"), 2);
  EXPECT(WeakMapQueueHoldsReference());
}

TEST_CASE("A hidden static field of the superclass leaves the instance field readable (JVM)") {
  SafeCallExpressionFixture f;
  // Frames.level (20) hides the static Base.level (30); size() reads the instance field.
  EXPECT_EQ(f.Evaluate("objects", {"frames.size()"}), (std::vector<std::string>{"int 20"}));
}

TEST_CASE("toString of a JDK list fits the class budget with an empty class-file cache (JVM)") {
  SafeCallExpressionFixture f;
  EXPECT_EQ(f.Evaluate("coldToString", {"items.toString()"}),
            (std::vector<std::string>{"string \"[3, 1, 2]\""}));
}

}  // namespace
}  // namespace zuraradi::zuvo
