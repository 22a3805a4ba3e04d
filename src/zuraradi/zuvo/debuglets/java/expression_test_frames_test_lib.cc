/*
 * Runs test code against a live Java frame. A run publishes its body and services in two globals
 * and calls a fixture method; that method calls the native probe, which builds a readers factory
 * and a context for its caller's frame and hands them to the body. The globals have no lock, so
 * one run at a time is assumed. Fixture classes are loaded once and kept as global references,
 * while each FrameProbe brackets its own local references with a JNI local frame.
 */
#include <jvmti.h>

#include <mutex>
#include <string>
#include <utility>

#include "testing/test.h"
#include "zuraradi/zuvo/debuglets/java/compile_expression.h"
#include "zuraradi/zuvo/debuglets/java/debugger_test_jvm.h"
#include "zuraradi/zuvo/debuglets/java/evaluator_testing.h"
#include "zuraradi/zuvo/debuglets/java/expression_test_frames.h"
#include "zuraradi/zuvo/debuglets/java/jni_utils.h"
#include "zuraradi/zuvo/debuglets/java/jvm_env.h"
#include "zuraradi/zuvo/debuglets/java/jvm_readers_factory.h"

namespace zuraradi::zuvo::testing {

namespace {

// Binary names, the form Class.forName takes: a nested class is joined with $, not a dot.
constexpr const char* kExpressionFixtureClasses[] = {
    "com.vornel.zuvoexpr.Frames",
    "com.vornel.zuvoexpr.Frames$Inner",
    "com.vornel.zuvoexpr.Frames$Inner$Deeper",
    "com.vornel.zuvoexpr.Frames$Link",
    "com.vornel.zuvoexpr.Constants",
    "com.vornel.zuvoexpr.Helper",
    "com.vornel.zuvoexpr.sub.Widget",
    "Process",
};

// The body of the probe that is running, if any (the probe runs on the test's own thread).
const FrameProbe::Body* active_probe_body = nullptr;
// Read only after active_probe_body was found set, so a run replaces it but does not clear it.
JvmEvaluators* active_probe_evaluators = nullptr;

void JNICALL ExpressionProbeNative(JNIEnv* env, jclass) {
  // A fixture method that reaches probe() outside a run simply carries on.
  if (active_probe_body == nullptr) return;
  set_thread_jni(env);
  // Checks here never throw: an exception must not cross the JVM's frames.
  jmethodID method = nullptr;
  jlocation location = 0;
  jthread thread = nullptr;
  // Depth 0 is the native probe itself, so depth 1 is the fixture method that called it.
  const bool located =
      jvmti()->GetFrameLocation(nullptr, 1, &method, &location) == JVMTI_ERROR_NONE &&
      jvmti()->GetCurrentThread(&thread) == JVMTI_ERROR_NONE;
  EXPECT(located);
  if (!located) return;
  // Pushed after `thread` was obtained: the pop below frees what the body created, while `thread`
  // belongs to the outer frame and is deleted separately.
  env->PushLocalFrame(256);
  {
    // The inner scope destroys the factory before the local frame is popped, so local references
    // it may hold are still valid in its destructor.
    JvmReadersFactory factory(active_probe_evaluators, method, location);
    // The method caller is null, so expressions evaluated with this context must not call Java
    // methods. The two frame readers keep their null defaults, which sends every local through
    // JVMTI.
    const EvaluationContext context{thread, 1, nullptr};
    (*active_probe_body)(&factory, context);
  }
  env->PopLocalFrame(nullptr);
  env->DeleteLocalRef(thread);
}

jobject ExpressionClassLoader() {
  static jobject loader = [] {
    DebuggerTestEnv();
    JniLocalRef local = DirectoryClassLoader(VORNEL_ZUVO_EXPRESSION_CLASSES);
    // The local reference ends with this lambda; the global one keeps the loader usable for later
    // calls.
    return jni()->NewGlobalRef(local.get());
  }();
  return loader;
}

void LoadExpressionFixtures() {
  static std::once_flag once;
  // A failed REQUIRE leaves by exception, which keeps the flag unset, so the next probe tries the
  // loading again.
  std::call_once(once, [] {
    for (const char* name : kExpressionFixtureClasses) ExpressionTestClass(name);
    JNINativeMethod probe{const_cast<char*>("probe"), const_cast<char*>("()V"),
                          reinterpret_cast<void*>(&ExpressionProbeNative)};
    REQUIRE_EQ(jni()->RegisterNatives(ExpressionTestClass("com.vornel.zuvoexpr.Frames"), &probe, 1),
               0);
  });
}

}  // namespace

// Looks the name up in a cache first and otherwise calls Class.forName with the fixture loader.
// The map is never destroyed, so the returned classes stay valid until the process ends.
jclass ExpressionTestClass(const char* name) {
  static auto* classes = new std::map<std::string, jclass>();
  auto found = classes->find(name);
  if (found != classes->end()) return found->second;
  JNIEnv* env = DebuggerTestEnv();
  JniLocalRef class_class(env->FindClass("java/lang/Class"));
  jmethodID for_name =
      env->GetStaticMethodID(static_cast<jclass>(class_class.get()), "forName",
                             "(Ljava/lang/String;ZLjava/lang/ClassLoader;)Ljava/lang/Class;");
  JniLocalRef text = JniToJavaString(name);
  // JNI_TRUE makes forName run the static initialisers, so static fields have their values before
  // a test reads them.
  JniLocalRef cls(env->CallStaticObjectMethod(static_cast<jclass>(class_class.get()), for_name,
                                              text.get(), JNI_TRUE, ExpressionClassLoader()));
  REQUIRE_FALSE(env->ExceptionCheck());
  REQUIRE(cls != nullptr);
  auto global = static_cast<jclass>(env->NewGlobalRef(cls.get()));
  // Reached only after both checks, so a failed load is not cached.
  classes->emplace(name, global);
  return global;
}

std::vector<std::string> CandidatesClassPathLookup::FindClassesByName(
    const std::string& class_name) {
  auto found = candidates.find(class_name);
  // Uses find rather than operator[], so asking for an unknown name does not add an entry to the
  // test's map.
  return found == candidates.end() ? std::vector<std::string>{} : found->second;
}

// The class index takes a local reference of every loaded class at once.
constexpr jint kFrameProbeLocalCapacity = 8192;

// The order matters: the local frame comes first so that it takes in the references made by
// indexing, and the fixtures are loaded before the index is initialised so that it records them.
FrameProbe::FrameProbe() {
  DebuggerTestEnv()->PushLocalFrame(kFrameProbeLocalCapacity);
  LoadExpressionFixtures();
  indexer.Initialize();
  evaluators.class_path_lookup = &class_path_lookup;
  evaluators.class_indexer = &indexer;
  evaluators.method_locals = &method_locals;
  evaluators.class_metadata_reader = &class_metadata_reader;
}

// The pop frees the local references made since the constructor's push, so a probe must be
// destroyed on the thread that made it, and nested probes in reverse order.
FrameProbe::~FrameProbe() {
  indexer.Cleanup();
  jni()->PopLocalFrame(nullptr);
}

void FrameProbe::RunStatic(const char* method, const Body& body) {
  JNIEnv* env = jni();
  jclass frames = ExpressionTestClass("com.vornel.zuvoexpr.Frames");
  jmethodID id = env->GetStaticMethodID(frames, method, "()V");
  const bool takes_int = id == nullptr;
  if (takes_int) {
    // The failed lookup left a NoSuchMethodError pending, which must be cleared before the next
    // JNI lookup.
    env->ExceptionClear();
    id = env->GetStaticMethodID(frames, method, "(I)V");
  }
  REQUIRE(id != nullptr);
  // Only borrowed: the call below is synchronous, so the caller's body outlives its use.
  active_probe_body = &body;
  active_probe_evaluators = &evaluators;
  if (takes_int) {
    env->CallStaticVoidMethod(frames, id, 0);
  } else {
    env->CallStaticVoidMethod(frames, id);
  }
  // Cleared before the check below, which can throw and would otherwise leave a pointer to a dead
  // body.
  active_probe_body = nullptr;
  REQUIRE_FALSE(env->ExceptionCheck());
}

void FrameProbe::RunInstance(const char* method, const Body& body) {
  JNIEnv* env = jni();
  jclass frames = ExpressionTestClass("com.vornel.zuvoexpr.Frames");
  // A new object for each run, so changes to instance fields do not carry over to the next.
  JniLocalRef instance(env->NewObject(frames, env->GetMethodID(frames, "<init>", "()V")));
  REQUIRE(instance != nullptr);
  jmethodID id = env->GetMethodID(frames, method, "()V");
  REQUIRE(id != nullptr);
  active_probe_body = &body;
  active_probe_evaluators = &evaluators;
  env->CallVoidMethod(instance.get(), id);
  active_probe_body = nullptr;
  REQUIRE_FALSE(env->ExceptionCheck());
}

namespace {

std::vector<std::string> EvaluateAtProbe(FrameProbe* probe, bool is_static, const char* method,
                                         const std::vector<std::string>& expressions) {
  std::vector<std::string> results;
  // Runs at each probe() call the method reaches, so there is one text per expression only when
  // the method calls it once. Compiling and evaluating both happen here, while the frame is still
  // on the stack.
  FrameProbe::Body body = [&](ReadersFactory* factory, const EvaluationContext& context) {
    for (const std::string& expression : expressions) {
      results.push_back(ShowCompiled(CompileExpression(expression, factory), context));
    }
  };
  if (is_static) {
    probe->RunStatic(method, body);
  } else {
    probe->RunInstance(method, body);
  }
  return results;
}

}  // namespace

std::vector<std::string> FrameProbe::EvaluateStatic(const char* method,
                                                    const std::vector<std::string>& expressions) {
  return EvaluateAtProbe(this, true, method, expressions);
}

std::vector<std::string> FrameProbe::EvaluateInstance(const char* method,
                                                      const std::vector<std::string>& expressions) {
  return EvaluateAtProbe(this, false, method, expressions);
}

jmethodID FrameProbe::FramesMethod(const char* method, const char* signature, bool is_static) {
  JNIEnv* env = jni();
  jclass frames = ExpressionTestClass("com.vornel.zuvoexpr.Frames");
  jmethodID id = is_static ? env->GetStaticMethodID(frames, method, signature)
                           : env->GetMethodID(frames, method, signature);
  REQUIRE(id != nullptr);
  return id;
}

std::string ShowJavaValue(const ErrorOr<JVariant>& value) {
  if (value.is_error() || value.value().type() != JType::Object) return Show(value);
  jobject object = nullptr;
  value.value().get(&object);
  // Handled first because a null has no class whose signature could be read.
  if (object == nullptr) return "object null";
  const std::string signature = GetObjectClassSignature(object);
  if (signature == "Ljava/lang/String;") return "string \"" + JniToNativeString(object) + "\"";
  return "object " + TypeNameFromSignature(JSignature{JType::Object, signature});
}

std::string ShowCompiled(const CompiledExpression& compiled, const EvaluationContext& context) {
  if (compiled.evaluator == nullptr) {
    // Placeholders are not filled in: format "Identifier $0 not found" with parameter "x" gives
    // "compile error: Identifier $0 not found x".
    std::string text = "compile error: " + compiled.error_message.format;
    for (const std::string& parameter : compiled.error_message.parameters) text += " " + parameter;
    return text;
  }
  std::string text = ShowJavaValue(compiled.evaluator->Evaluate(context));
  if (jni()->ExceptionCheck()) {
    // Cleared so that the next expression of the same run does not start with an exception
    // pending, when most JNI calls are not allowed.
    jni()->ExceptionClear();
    text += " +pending";
  }
  return text;
}

}  // namespace zuraradi::zuvo::testing
