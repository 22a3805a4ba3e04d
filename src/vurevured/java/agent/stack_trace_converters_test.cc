/*
 * Checks, inside a running JVM, how the agent turns its own frames into Java StackTraceElement
 * objects. The first test hands the converter five hand-made frames and reads the resulting
 * elements back through JNI. The second registers a native method on a Java probe class, so that
 * one call yields both the agent's trace and Java's own. It then compares the two element by
 * element for several start depths, with the asynchronous walker and with JVMTI alone. The JVMTI
 * run clears the process's walker pointer for one grab and puts it back straight after.
 */
#include "vurevured/java/agent/stack_trace_converters.h"

#include <jvmti.h>

#include <memory>
#include <string>
#include <vector>

#include "testing/test.h"
#include "vurevured/java/agent/persistent_data.h"
#include "vurevured/java/agent/test_agent_jvm.h"

namespace vurevured_java_agent {
namespace {

// Kept out of line so that the function has code of its own for the symbol lookup to find by
// address.
[[gnu::noinline]] int ConvertedNative(int x) { return x * 5 + 2; }

// Calls a no-argument String getter and copies the result. A null String comes back as the text
// "<null>", so callers can tell a missing file name from an empty one. The characters must be
// copied before they are released, because the pointer is not valid afterwards.
std::string CallString(JNIEnv* env, jobject obj, const char* name) {
  jclass klass = env->GetObjectClass(obj);
  jmethodID m = env->GetMethodID(klass, name, "()Ljava/lang/String;");
  auto s = static_cast<jstring>(env->CallObjectMethod(obj, m));
  env->DeleteLocalRef(klass);
  if (s == nullptr) return "<null>";
  const char* chars = env->GetStringUTFChars(s, nullptr);
  std::string out(chars);
  env->ReleaseStringUTFChars(s, chars);
  env->DeleteLocalRef(s);
  return out;
}

TEST_CASE("JVM: frames convert to StackTraceElements: Java, unloaded, GC, native and null") {
  JNIEnv* env = AgentJvmEnv();
  JavaVM* vm = nullptr;
  REQUIRE_EQ(env->GetJavaVM(&vm), JNI_OK);
  jvmtiEnv* jvmti = nullptr;
  REQUIRE_EQ(vm->GetEnv(reinterpret_cast<void**>(&jvmti), JVMTI_VERSION_1_2), JNI_OK);
  jclass thread = env->FindClass("java/lang/Thread");
  jmethodID current = env->GetStaticMethodID(thread, "currentThread", "()Ljava/lang/Thread;");
  REQUIRE(current != nullptr);
  // A native frame carries a code address in the method id field. Adding 1 gives an address inside
  // the function rather than its first byte, as a program counter in a running function would be.
  auto native = reinterpret_cast<jmethodID>(reinterpret_cast<uintptr_t>(&ConvertedNative) + 1);
  // The first two rows name the same method and differ only in the class reference: the fake one
  // lets the method be described, while null stands for a class that has been unloaded. The last
  // row has no method at all and must still take up a slot in the array.
  const std::vector<FrameInfo> frames = {
      {current, 0, JStackTrace::kFakeClassRef},
      {current, 0, nullptr},
      {JStackTrace::GetFakeGCMethod(), -1, JStackTrace::kFakeClassRef},
      {native, vornel::javaprofiler::kNativeFrameLineNumber, JStackTrace::kFakeClassRef},
      {nullptr, 0, JStackTrace::kFakeClassRef},
  };
  ElfMemoryMap map;
  StackTracePrinter printer;
  jobjectArray array =
      stack_converters::TraceToStackTraceElements(env, jvmti, &printer, &map, &frames);
  REQUIRE(array != nullptr);
  REQUIRE_EQ(env->GetArrayLength(array), 5);
  // Expected texts for the first three elements. A file of "<null>" means that the file name is
  // not compared for that row.
  struct Want {
    const char* class_name;
    const char* method_prefix;
    const char* file;
    int line;
  } want[] = {
      {"java.lang.Thread", "currentThread", "<null>", -1},
      {"Unloaded", "unloaded", "", 0},
      {"", "GC", "<null>", -1},
  };
  jclass element_class = env->FindClass("java/lang/StackTraceElement");
  jmethodID line_of = env->GetMethodID(element_class, "getLineNumber", "()I");
  for (int i = 0; i < 3; ++i) {
    CAPTURE(i);
    jobject e = env->GetObjectArrayElement(array, i);
    REQUIRE(e != nullptr);
    EXPECT_EQ(CallString(env, e, "getClassName"), want[i].class_name);
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    // The converter appends text such as a parameter list to the name, which rules out comparing
    // for equality.
    EXPECT_EQ(CallString(env, e, "getMethodName").rfind(want[i].method_prefix, 0), 0u);
    if (std::string(want[i].file) != "<null>") {
      EXPECT_EQ(CallString(env, e, "getFileName"), want[i].file);
    }
    EXPECT_EQ(env->CallIntMethod(e, line_of), want[i].line);
    env->DeleteLocalRef(e);
  }
  jobject native_element = env->GetObjectArrayElement(array, 3);
  REQUIRE(native_element != nullptr);
  EXPECT(CallString(env, native_element, "getMethodName").find("ConvertedNative") !=
         std::string::npos);
  // The null method becomes a null element instead of shortening the array, so the other indexes
  // still line up with the input frames.
  EXPECT(env->GetObjectArrayElement(array, 4) == nullptr);
  EXPECT(!env->ExceptionCheck());
  env->DeleteLocalRef(native_element);
  env->DeleteLocalRef(array);
  env->DeleteLocalRef(element_class);
  env->DeleteLocalRef(thread);
}

// TraceProbe.grab: the agent's trace of this call from `depth` on (through the agent state's hooks,
// or JVMTI alone with the asynchronous walker unset) beside Thread.getStackTrace() of the same
// call, as Object[]{StackTraceElement[], StackTraceElement[]}.
jobjectArray JNICALL ProbeGrab(JNIEnv* env, jclass, jint depth, jboolean jvmti_only) {
  PersistentData* data = PersistentData::GetData();
  std::unique_ptr<JStackTrace> trace;
  // With the walker null, the grab has to fall back to JVMTI. The pointer is shared by the whole
  // process, so it is restored before anything else can ask for a trace.
  if (jvmti_only) {
    const ASGCTType walker = JStackTrace::GetASGCT();
    JStackTrace::GetASGCT() = nullptr;
    trace.reset(JStackTrace::GrabStackTrace(data->jvmti_, env, nullptr, depth, true, true));
    JStackTrace::GetASGCT() = walker;
  } else {
    trace.reset(data->GrabStackTrace(depth, true));
  }
  // A grab that gives no trace leaves null in slot 0 of the result, which the test checks for
  // depths that JVMTI refuses.
  jobjectArray ours = trace == nullptr ? nullptr : data->ResolveStackTrace(env, trace.get());
  jclass thread_class = env->FindClass("java/lang/Thread");
  jobject thread = env->CallStaticObjectMethod(
      thread_class, env->GetStaticMethodID(thread_class, "currentThread", "()Ljava/lang/Thread;"));
  jobject theirs = env->CallObjectMethod(
      thread, env->GetMethodID(thread_class, "getStackTrace", "()[Ljava/lang/StackTraceElement;"));
  jclass object_class = env->FindClass("java/lang/Object");
  jobjectArray both = env->NewObjectArray(2, object_class, nullptr);
  env->SetObjectArrayElement(both, 0, ours);
  env->SetObjectArrayElement(both, 1, theirs);
  return both;
}

// A StackTraceElement copied into C++ strings, so the comparisons need no live Java references.
struct Element {
  std::string class_name, method, file;
  int line;
};

std::vector<Element> Elements(JNIEnv* env, jobjectArray array) {
  std::vector<Element> out;
  jclass element_class = env->FindClass("java/lang/StackTraceElement");
  jmethodID line_of = env->GetMethodID(element_class, "getLineNumber", "()I");
  // Each element's local reference is dropped within its own round, so the number held does not
  // grow with the length of the trace.
  for (jsize i = 0; i < env->GetArrayLength(array); ++i) {
    jobject e = env->GetObjectArrayElement(array, i);
    out.push_back({CallString(env, e, "getClassName"), CallString(env, e, "getMethodName"),
                   CallString(env, e, "getFileName"), env->CallIntMethod(e, line_of)});
    env->DeleteLocalRef(e);
  }
  env->DeleteLocalRef(element_class);
  return out;
}

TEST_CASE("JVM: a trace grabbed in a JNI native equals Thread.getStackTrace(), by both walkers") {
  JNIEnv* env = AgentJvmEnv();
  jclass probe = env->FindClass("com/vornel/agenttest/TraceProbe");
  REQUIRE(probe != nullptr);
  // The name and descriptor must match the Java declaration exactly. "(IZ)" corresponds to the
  // jint and jboolean that ProbeGrab takes after the environment and the class.
  const JNINativeMethod native = {const_cast<char*>("grab"),
                                  const_cast<char*>("(IZ)[Ljava/lang/Object;"),
                                  reinterpret_cast<void*>(&ProbeGrab)};
  REQUIRE_EQ(env->RegisterNatives(probe, &native, 1), 0);
  jmethodID outer = env->GetStaticMethodID(probe, "outer", "(IZ)[Ljava/lang/Object;");
  // The probe's frames, innermost first, with the parameters the agent appends to the name.
  const char* const kSignatures[] = {"(int, boolean)", "(int, boolean, java.lang.String)",
                                     "(int, long, boolean)", "(int, boolean)"};
  for (const bool jvmti_only : {false, true}) {
    // Depths 0, 1 and 3 start inside the probe's four frames, 4 is the first depth past them, and
    // 9 is well beyond.
    for (const int depth : {0, 1, 3, 4, 9}) {
      CAPTURE(jvmti_only);
      CAPTURE(depth);
      auto both = static_cast<jobjectArray>(
          env->CallStaticObjectMethod(probe, outer, depth, static_cast<jboolean>(jvmti_only)));
      REQUIRE(!env->ExceptionCheck());
      REQUIRE(both != nullptr);
      auto ours_array = static_cast<jobjectArray>(env->GetObjectArrayElement(both, 0));
      auto theirs_array = static_cast<jobjectArray>(env->GetObjectArrayElement(both, 1));
      // The number of Java's elements to pass over: one for Thread.getStackTrace, which the
      // agent's trace lacks, plus the requested depth. Depth 1 gives 2, so the agent's first
      // element is compared with theirs[2], which is inner.
      const size_t skipped = static_cast<size_t>(depth) + 1;
      // The asynchronous walker's trace from beyond its end is empty; JVMTI refuses such a depth
      // and the grab gives no trace.
      if (jvmti_only && skipped >= 5) {
        EXPECT(ours_array == nullptr);
        env->DeleteLocalRef(theirs_array);
        env->DeleteLocalRef(both);
        continue;
      }
      REQUIRE(ours_array != nullptr);
      const std::vector<Element> ours = Elements(env, ours_array);
      const std::vector<Element> theirs = Elements(env, theirs_array);
      // Theirs starts with Thread.getStackTrace itself, then grab, inner, middle and outer.
      REQUIRE_EQ(theirs.size(), 5u);
      REQUIRE_EQ(theirs[0].method, "getStackTrace");
      // The sizes are unsigned, so the comparison comes before the subtraction: at depth 9, 5 - 10
      // would wrap round instead of giving 0.
      REQUIRE_EQ(ours.size(), theirs.size() > skipped ? theirs.size() - skipped : 0);
      for (size_t i = 0; i < ours.size(); ++i) {
        const Element& want = theirs[i + skipped];
        CAPTURE(want.method);
        EXPECT_EQ(ours[i].class_name, want.class_name);
        // kSignatures has no entry for getStackTrace, hence the - 1. At depth 3, skipped is 4 and
        // the only element left uses index 3, the signature of outer.
        EXPECT_EQ(ours[i].method, want.method + kSignatures[i + skipped - 1]);
        EXPECT_EQ(ours[i].file, want.file);
        // A native method has no line: Java says -2, the agent's elements -1.
        EXPECT_EQ(ours[i].line, want.line == -2 ? -1 : want.line);
      }
      env->DeleteLocalRef(ours_array);
      env->DeleteLocalRef(theirs_array);
      env->DeleteLocalRef(both);
    }
  }
  // Removes the binding to ProbeGrab, so the class does not keep it after the test.
  env->UnregisterNatives(probe);
  env->DeleteLocalRef(probe);
}

}  // namespace
}  // namespace vurevured_java_agent
