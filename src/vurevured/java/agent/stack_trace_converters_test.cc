#include "vurevured/java/agent/stack_trace_converters.h"

#include <jvmti.h>

#include <string>
#include <vector>

#include "testing/test.h"
#include "vurevured/java/agent/test_agent_jvm.h"

namespace vurevured_java_agent {
namespace {

[[gnu::noinline]] int ConvertedNative(int x) { return x * 5 + 2; }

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
  auto native = reinterpret_cast<jmethodID>(reinterpret_cast<uintptr_t>(&ConvertedNative) + 1);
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
  EXPECT(env->GetObjectArrayElement(array, 4) == nullptr);
  EXPECT(!env->ExceptionCheck());
  env->DeleteLocalRef(native_element);
  env->DeleteLocalRef(array);
  env->DeleteLocalRef(element_class);
  env->DeleteLocalRef(thread);
}

}  // namespace
}  // namespace vurevured_java_agent
