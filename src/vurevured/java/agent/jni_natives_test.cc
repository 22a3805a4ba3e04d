// The JNI natives and exported functions, called from Java's side through the JVM: found by name
// in this (statically linked) agent's program, or bound by hand where no agent was loaded.
#include <dlfcn.h>
#include <jni.h>

#include <atomic>
#include <cstdlib>
#include <string>
#include <vector>

#include "pcmalloc/malloc_extension.h"
#include "testing/child_process.h"
#include "testing/test.h"
#include "testing/test_jvm.h"
#include "vurevured/java/agent/exported_functions.h"
#include "vurevured/java/agent/persistent_data.h"
#include "vurevured/java/agent/test_agent_jvm.h"

// Checks what Java callers get back from the agent when its features are off, when no agent is
// loaded and when it runs normally. One table pairs each native call with its two expected
// answers; Render makes the call and turns the result or exception into a short text, and
// CheckNatives compares the two and counts the writes that reached a shared stream. The remaining
// tests look closely at garbage collection data, build ids, callback lookup and out-of-memory
// callbacks. Tests that need their own JVM options or exact counts rerun themselves in a child
// process, while the others use the JVM behind AgentJvmEnv. The counter below is shared by the
// whole process, so its exact value means something only in such a child.
std::atomic<int> g_oom_callbacks{0};

// Found by the tests through "main\0executable".
extern "C" __attribute__((visibility("default"), used)) void VornelTestOomCallback() {
  g_oom_callbacks.fetch_add(1);
}
// The body stays empty because each table row that passes this name expects an
// UnsatisfiedLinkError. The function only has to be visible to a lookup by name.
extern "C" __attribute__((visibility("default"), used)) void VornelTestAllocationCallback(
    jlong, jbyte*, jint, jint, jlong) {}

namespace vurevured_java_agent {
namespace {

// The slashes suit FindClass as they are. BindByHand turns them into underscores to form a symbol
// name.
constexpr char kRuntime[] = "com/vornel/monitoring/runtime/";
// "main", U+0000, "executable" in modified UTF-8.
constexpr char kProgram[] = "main\xC0\x80" "executable";

// The string must not be null. Stopping at the first zero byte loses nothing, because JNI's
// modified UTF-8 writes U+0000 as two non-zero bytes. The copy is taken before the characters are
// released.
std::string JavaText(JNIEnv* env, jstring s) {
  const char* chars = env->GetStringUTFChars(s, nullptr);
  std::string out(chars);
  env->ReleaseStringUTFChars(s, chars);
  return out;
}

// Class.getName gives dotted names, which is why the expected texts have dots while the lookups
// use slashes. It calls into Java, so no exception may be pending on entry.
std::string ClassNameOf(JNIEnv* env, jobject obj) {
  jclass klass = env->GetObjectClass(obj);
  jclass class_class = env->FindClass("java/lang/Class");
  auto name = static_cast<jstring>(env->CallObjectMethod(
      klass, env->GetMethodID(class_class, "getName", "()Ljava/lang/String;")));
  std::string out = JavaText(env, name);
  env->DeleteLocalRef(name);
  env->DeleteLocalRef(class_class);
  env->DeleteLocalRef(klass);
  return out;
}

// The pending exception as "!Class: message", cleared; empty when none.
std::string TakeException(JNIEnv* env) {
  jthrowable thrown = env->ExceptionOccurred();
  if (thrown == nullptr) return "";
  // Clearing comes before the lookups below, since JNI allows very few calls while an exception is
  // pending. The thrown object stays usable through its local reference.
  env->ExceptionClear();
  jclass throwable = env->FindClass("java/lang/Throwable");
  auto message = static_cast<jstring>(env->CallObjectMethod(
      thrown, env->GetMethodID(throwable, "getMessage", "()Ljava/lang/String;")));
  // The text starts with a space, so that Render can put "throw" directly in front of it. Tests
  // that compare this result themselves must include that space.
  std::string out = " !" + ClassNameOf(env, thrown) + ": " +
                    (message == nullptr ? "null" : JavaText(env, message));
  env->DeleteLocalRef(message);
  env->DeleteLocalRef(throwable);
  env->DeleteLocalRef(thrown);
  return out;
}

// One static call, described as data. The arguments must match the signature in number, order and
// type, because the JNI call reads them by the signature and has no count to check against.
struct Call {
  const char* klass;      // under kRuntime
  const char* method;
  const char* signature;  // its return type picks the rendering
  std::vector<jvalue> args;
};

// What a call gave: "v", "i:N", "j:N" (a positive long shows as "j:+"), "z:0/1", "null",
// "a:0"/"a:+" for arrays by length, "s:TEXT", or "o:CLASS"; or "throw !CLASS: MESSAGE".
std::string Render(JNIEnv* env, const Call& call) {
  // Class and method are looked up afresh for each call, so a row needs only names. The lookup
  // also initializes the class if that has not happened yet.
  jclass klass = env->FindClass((std::string(kRuntime) + call.klass).c_str());
  REQUIRE(klass != nullptr);
  jmethodID method = env->GetStaticMethodID(klass, call.method, call.signature);
  REQUIRE(method != nullptr);
  const std::string signature = call.signature;
  // The character after ')' is the start of the return type: "(J)[Ljava/lang/Object;" gives '['
  // and "()J" gives 'J'. A primitive type without its own case below would be called as if it
  // returned an object, so a new one needs a new case.
  const char kind = signature[signature.find(')') + 1];
  std::string out;
  const jvalue* args = call.args.data();
  switch (kind) {
    case 'V':
      env->CallStaticVoidMethodA(klass, method, args);
      out = "v";
      break;
    case 'I':
      out = "i:" + std::to_string(env->CallStaticIntMethodA(klass, method, args));
      break;
    case 'J': {
      const jlong v = env->CallStaticLongMethodA(klass, method, args);
      // Positive values such as object sizes vary between JVMs, so only the sign is kept. Zero and
      // negative values are shown exactly.
      out = v > 0 ? "j:+" : "j:" + std::to_string(v);
      break;
    }
    case 'Z':
      // A jboolean is an unsigned char, which to_string widens to an integer, so this yields the
      // digit 0 or 1 and not a raw character.
      out = "z:" + std::to_string(env->CallStaticBooleanMethodA(klass, method, args));
      break;
    default: {
      jobject obj = env->CallStaticObjectMethodA(klass, method, args);
      // A call that threw also lands here with null; the text is then replaced by the exception at
      // the end.
      if (obj == nullptr) {
        out = "null";
      } else if (kind == '[') {
        out = env->GetArrayLength(static_cast<jarray>(obj)) > 0 ? "a:+" : "a:0";
      } else if (signature.find(")Ljava/lang/String;") != std::string::npos) {
        out = "s:" + JavaText(env, static_cast<jstring>(obj));
      } else {
        out = "o:" + ClassNameOf(env, obj);
      }
      env->DeleteLocalRef(obj);
    }
  }
  // Deleting a local reference is one of the few JNI calls allowed while an exception is pending,
  // so it may come before TakeException.
  env->DeleteLocalRef(klass);
  // With an exception pending the JVM hands Java no value.
  const std::string thrown = TakeException(env);
  return thrown.empty() ? out : "throw" + thrown;
}

// Both answers are bare pointers, so they must be literals or point into storage that outlives the
// table.
struct Expected {
  Call call;
  const char* with_state;     // every feature switched off by options
  const char* without_state;  // no agent loaded
};

// The natives in their declaring classes, for binding them by hand.
// Whether the process allocator serves this program (not in the sanitizer builds), as the
// natives see it.
bool HasOwnAllocator() {
  return pcmalloc::MallocExtension::GetNumericProperty("pcmalloc.slack_bytes").has_value();
}
// Returns literals, so the pointer can be stored in a row. The answer depends on how the program
// was built and not on the agent, so both columns use it.
const char* OwnAllocatorAnswer() { return HasOwnAllocator() ? "z:1" : "z:0"; }

// Builds the rows for one run. They share the two objects passed in, and the writes to the good
// stream add up over the whole run, so a new row that writes to it changes the totals CheckNatives
// expects.
std::vector<Expected> Table(JNIEnv* env, jobject stream, jobject not_stream) {
  jvalue none{};
  // Makes a new local reference on each call. The rows hold it and nothing here deletes it,
  // because it has to stay valid until Render has made the call.
  auto str = [&](const char* s) {
    jvalue v;
    v.l = env->NewStringUTF(s);
    return v;
  };
  jvalue good;
  good.l = stream;
  jvalue bad;
  bad.l = not_stream;
  jvalue yes;
  yes.z = JNI_TRUE;
  jvalue zero_int;
  zero_int.i = 0;
  jvalue five;
  five.i = 5;
  jvalue zero_long;
  zero_long.j = 0;
  const std::string illegal_stream =
      " !java.lang.IllegalArgumentException: OutputStream::Initialize was given a jobject that "
      "is not a java.io.OutputStream!";
  // The strings must be in place before the rows take their c_str(), because a vector that grows
  // later may move them. Calling this function again assigns the vector anew, so a table should be
  // used up before the next one is built.
  static std::vector<std::string> texts;  // keeps the expected texts built here alive
  texts = {"throw" + illegal_stream};
  const char* no_vm =
      "throw !java.lang.UnsatisfiedLinkError: VM does not support allocation instrumentation";
  const char* bridge = "AgentBridge";
  const char* alloc = "allocation/AllocationInspector";
  const char* mgmt = "management/NativeHelper";
  // The two columns differ in three rows only: the size of a real object, the loaded classes and
  // the initialized classes, which need the agent's state. Three rows write to the good stream:
  // dumpByteCodeImpl and dumpMachineCodeImpl with the name "m", and getCppMallocz. The other rows
  // given that stream, including the dump with a null name, must leave it untouched. An expected
  // text that ends in a space is compared as a prefix.
  return {
      {{bridge, "dumpByteCodeImpl", "(Ljava/lang/String;Ljava/lang/Object;)V", {none, good}},
       "v", "v"},
      {{bridge, "dumpByteCodeImpl", "(Ljava/lang/String;Ljava/lang/Object;)V",
        {str("m"), bad}}, texts[0].c_str(), texts[0].c_str()},
      {{bridge, "dumpByteCodeImpl", "(Ljava/lang/String;Ljava/lang/Object;)V",
        {str("m"), good}}, "v", "v"},
      {{bridge, "dumpMachineCodeImpl", "(Ljava/lang/String;Ljava/lang/Object;)V",
        {str("m"), good}}, "v", "v"},
      {{bridge, "exportContentionzFormatImpl", "(ZLjava/lang/Object;)I", {yes, bad}}, "i:1",
       "i:1"},
      {{bridge, "resetContentionzSummaryImpl", "()I", {}}, "i:1", "i:1"},
      {{bridge, "getTotalContentionTimeImpl", "()J", {}}, "j:0", "j:0"},
      {{bridge, "setContentionzPeriodImpl", "(I)V", {zero_int}},
       "throw !java.lang.IllegalArgumentException: contentionz period can't be <= 0",
       "throw !java.lang.IllegalArgumentException: contentionz period can't be <= 0"},
      {{bridge, "setContentionzPeriodImpl", "(I)V", {five}}, "v", "v"},
      {{bridge, "pingImpl", "()V", {}}, "v", "v"},
      {{bridge, "isDebug0", "()Z", {}}, "z:0", "z:0"},
      {{bridge, "isUsingTlabSampling0", "()Z", {}}, "z:0", "z:0"},
      {{bridge, "exportObjectHistogramImpl", "()Ljava/lang/String;", {}}, "s:", "s:"},
      {{bridge, "exportHeapzWithFeatures", "(JLjava/lang/Object;)I", {zero_long, bad}},
       texts[0].c_str(), texts[0].c_str()},
      {{bridge, "exportHeapzWithFeatures", "(JLjava/lang/Object;)I", {zero_long, good}}, "i:1",
       "i:1"},
      {{bridge, "exportGarbageHeapzWithFeatures", "(JLjava/lang/Object;)I", {zero_long, good}},
       "i:1", "i:1"},
      {{bridge, "exportMmapzImpl", "(Ljava/lang/Object;)I", {good}}, "i:4", "i:4"},
      {{bridge, "hasCachedHeapStackTraces", "()Z", {}}, "z:0", "z:0"},
      {{bridge, "hasFrequentGarbageHeapz", "()Z", {}}, "z:0", "z:0"},
      {{bridge, "startNativeHeapProfiling", "(Z)V", {yes}}, "v", "v"},
      {{bridge, "exportNativeHeapzFormatImpl", "(Ljava/lang/Object;)I", {bad}},
       texts[0].c_str(), texts[0].c_str()},
      {{bridge, "exportNativeHeapzFormatImpl", "(Ljava/lang/Object;)I", {good}}, "i:1", "i:1"},
      {{bridge, "getNativeHeapStatisticsImpl",
        "()Lcom/vornel/monitoring/runtime/NativeHeapStatistics;", {}},
       "o:com.vornel.monitoring.runtime.NativeHeapStatistics",
       "o:com.vornel.monitoring.runtime.NativeHeapStatistics"},
      {{bridge, "getProfileStatisticsImpl", "()Lcom/vornel/monitoring/runtime/ProfileStatistics;",
        {}},
       "o:com.vornel.monitoring.runtime.ProfileStatistics",
       "o:com.vornel.monitoring.runtime.ProfileStatistics"},
      {{bridge, "hasGcEventMetricPush", "()Z", {}}, "z:0", "z:0"},
      {{bridge, "waitForEvents", "(J)[Ljava/lang/Object;", {zero_long}}, "a:0", "a:0"},
      {{alloc, "addNativeInstrumentation0", "(Ljava/lang/String;Ljava/lang/String;)V",
        {str(kProgram), str("VornelTestAllocationCallback")}}, no_vm, no_vm},
      {{alloc, "removeNativeInstrumentation0", "(Ljava/lang/String;Ljava/lang/String;)V",
        {str(kProgram), str("VornelTestAllocationCallback")}}, no_vm, no_vm},
      {{alloc, "addNativeSampler0", "(Ljava/lang/String;Ljava/lang/String;)V",
        {str(kProgram), str("VornelTestAllocationCallback")}}, no_vm, no_vm},
      {{alloc, "addSamplingNativeInstrumentation0", "(Ljava/lang/String;Ljava/lang/String;)V",
        {str(kProgram), str("VornelTestAllocationCallback")}}, no_vm, no_vm},
      {{alloc, "addGarbageCollectionInstrumentation0", "(Ljava/lang/String;Ljava/lang/String;)V",
        {str(kProgram), str("NoSuchFunction")}},
       "throw !java.lang.UnsatisfiedLinkError: Unable to find function in library: ",
       "throw !java.lang.UnsatisfiedLinkError: Unable to find function in library: "},
      {{alloc, "addGarbageCollectionInstrumentation0", "(Ljava/lang/String;Ljava/lang/String;)V",
        {str("/no/such/library.so"), str("VornelTestAllocationCallback")}}, no_vm, no_vm},
      {{alloc, "addGarbageCollectionInstrumentationForTLAB0",
        "(Ljava/lang/String;Ljava/lang/String;)V", {str(kProgram), str("NoSuchFunction")}},
       "v", "v"},
      {{"instrumentation/LockInstrumenter", "onMonitorContendedEnter", "()V", {}}, "v", "v"},
      {{"instrumentation/LockInstrumenter", "onMonitorContendedEntered", "()V", {}}, "v", "v"},
      {{mgmt, "getGcData0", "(I)Ljava/lang/Object;", {zero_int}},
       "o:com.vornel.monitoring.runtime.management.GarbageCollectionHistory",
       "o:com.vornel.monitoring.runtime.management.GarbageCollectionHistory"},
      {{mgmt, "getGcJfrData0", "()Ljava/lang/Object;", {}}, "null", "null"},
      {{mgmt, "getInternedStrings0", "()Ljava/lang/Object;", {}}, "null", "null"},
      {{mgmt, "getHistogram0", "()[J", {}}, "a:0", "a:0"},
      {{mgmt, "getLastOccurrences0", "()Ljava/lang/Object;", {}}, "null", "null"},
      {{mgmt, "getObjectSize0", "(Ljava/lang/Object;)J", {none}}, "j:0", "j:0"},
      {{mgmt, "getObjectSize0", "(Ljava/lang/Object;)J", {str("sized")}}, "j:+", "j:0"},
      {{mgmt, "getLoadedClasses0", "()[Ljava/lang/Class;", {}}, "a:+", "a:0"},
      {{mgmt, "getInitializedClasses0", "()[Ljava/lang/Class;", {}}, "a:+", "a:0"},
      {{"periodic/NativeHelper", "stopSigQuits0", "()V", {}}, "v", "v"},
      {{"hooks/CppHelper", "isPcMalloc0", "()Z", {}}, OwnAllocatorAnswer(), OwnAllocatorAnswer()},
      {{"hooks/CppHelper", "getCppMallocz", "(Ljava/lang/Object;)V", {bad}}, texts[0].c_str(),
       texts[0].c_str()},
      {{"hooks/CppHelper", "getCppMallocz", "(Ljava/lang/Object;)V", {good}}, "v", "v"},
  };
}

// Binds every native of the table by its exported name (no agent library to find them in).
void BindByHand(JNIEnv* env, const std::vector<Expected>& table) {
  for (const Expected& e : table) {
    // For "hooks/CppHelper" and isPcMalloc0 this becomes
    // Java_com_vornel_monitoring_runtime_hooks_CppHelper_isPcMalloc0. Replacing slashes is enough
    // because no name in the table contains an underscore, which JNI would escape as "_1", and no
    // native is overloaded, which could call for a signature suffix.
    std::string name = std::string("Java_") + kRuntime + e.call.klass + "_" + e.call.method;
    for (char& c : name) {
      if (c == '/') c = '_';
    }
    // Searches the program and the libraries in global scope, so a native is found only if its
    // symbol is exported dynamically.
    void* function = dlsym(RTLD_DEFAULT, name.c_str());
    CAPTURE(name);
    REQUIRE(function != nullptr);
    jclass klass = env->FindClass((std::string(kRuntime) + e.call.klass).c_str());
    const JNINativeMethod native = {const_cast<char*>(e.call.method),
                                    const_cast<char*>(e.call.signature), function};
    // Natives with several rows, such as dumpByteCodeImpl, are registered once per row, which
    // merely sets the same function again.
    REQUIRE_EQ(env->RegisterNatives(klass, &native, 1), 0);
    env->DeleteLocalRef(klass);
  }
}

// Runs the table, checking each answer and what reached the counting stream.
void CheckNatives(JNIEnv* env, bool with_state) {
  jclass counting = env->FindClass("com/vornel/agenttest/CountingOutputStream");
  REQUIRE(counting != nullptr);
  // This one stream serves the table and the profiler exports further down, so its write count
  // covers everything in this function.
  jobject stream = env->NewObject(counting, env->GetMethodID(counting, "<init>", "()V"));
  jobject not_stream = env->NewStringUTF("not a stream");
  const std::vector<Expected> table = Table(env, stream, not_stream);
  // Binding has to precede the first Render, because without an agent library the JVM would have
  // nowhere to find the natives.
  if (!with_state) BindByHand(env, table);
  for (const Expected& e : table) {
    CAPTURE(e.call.klass);
    CAPTURE(e.call.method);
    const std::string want = with_state ? e.with_state : e.without_state;
    const std::string got = Render(env, e.call);
    // A dlerror text follows "library: ": only its start is fixed.
    EXPECT_EQ(got.substr(0, want.size()), want);
    // Any expected text not ending in a space must match in full, so "s:" demands an empty string.
    // The texts must not be empty, since back() needs a character.
    if (want.back() != ' ') EXPECT_EQ(got, want);
  }
  // Three writes, nothing else: byte code and machine code of zero bytes, then the allocator's
  // statistics (the allocator's report, or that of the process's malloc_info in a program without
  // the allocator).
  EXPECT_EQ(env->GetIntField(stream, env->GetFieldID(counting, "arrayWrites", "I")), 3);
  {
    auto bytes = static_cast<jbyteArray>(
        env->CallObjectMethod(stream, env->GetMethodID(counting, "toByteArray", "()[B")));
    std::string written(static_cast<size_t>(env->GetArrayLength(bytes)), '\0');
    env->GetByteArrayRegion(bytes, 0, env->GetArrayLength(bytes),
                            reinterpret_cast<jbyte*>(written.data()));
    env->DeleteLocalRef(bytes);
    // The closing text "</malloc>\n" is 10 characters long. A shorter output would make size() -
    // 10 wrap around below, so it stops here.
    REQUIRE_GE(written.size(), 10u);
    if (HasOwnAllocator()) {
      EXPECT_NE(written.find("\nMALLOC:   "), std::string::npos);
    } else {
      // Searching backwards from position 0 can match only at the start. The report begins there
      // because the two earlier writes were of zero bytes.
      EXPECT_EQ(written.rfind("<malloc", 0), 0u);
      EXPECT_EQ(written.substr(written.size() - 10), "</malloc>\n");
    }
  }

  // The exports.
  EXPECT(VornelEqStackTrace(nullptr, nullptr));
  jclass probe = env->FindClass("com/vornel/agenttest/TraceProbe");
  REQUIRE(probe != nullptr);
  JVMPI_CallFrame frame = {5, env->GetStaticMethodID(probe, "outer", "(IZ)[Ljava/lang/Object;")};
  // The trace holds a single frame, hence the expected array length of 1 when the agent has state.
  // Without state the result is null.
  JVMPI_CallTrace agct = {env, 1, &frame};
  jobjectArray resolved = VornelResolveAgct(env, &agct);
  EXPECT_EQ(resolved != nullptr, with_state);
  if (resolved != nullptr) EXPECT_EQ(env->GetArrayLength(resolved), 1);
  jstring program = env->NewStringUTF(kProgram);
  jstring callback = env->NewStringUTF("VornelTestOomCallback");
  // Adding and removing both report success only with agent state. The removal also leaves no test
  // callback registered behind.
  EXPECT_EQ(VornelAddOOMCallback(env, program, callback), with_state);
  EXPECT_EQ(VornelRemoveOOMCallback(env, program, callback), with_state);
  // Neither call may start a profiler in either mode. The stop, clear and event calls after them
  // return nothing to check, so the test is that they come back normally.
  EXPECT_FALSE(VornelStartProfilerWithOptions(100, 1, nullptr));
  EXPECT_FALSE(VornelInitializeProfilerWithOptions(100, 1, nullptr));
  VornelStopProfiler();
  VornelClearSampleProfiles();
  VornelSendGcEvent(1, nullptr);
  VornelPrintProfilerResults(env, 0, stream);
  EXPECT_FALSE(env->ExceptionCheck());
  // A wrong object must raise the exception even though there are no results to print.
  // TakeException also clears it, which the field read below depends on.
  VornelPrintProfilerResults(env, 0, not_stream);
  EXPECT_EQ(TakeException(env).rfind(" !java.lang.IllegalArgumentException", 0), 0u);
  EXPECT_EQ(env->GetIntField(stream, env->GetFieldID(counting, "arrayWrites", "I")), 3);
}

// All features go into one option string, since the JVM hands the agent everything after '=' as a
// single text. The with_state column is written for exactly this set, so leaving a feature on may
// call for other answers.
const char kAllOff[] =
    "-agentlib:vornel3agentlib=-contentionz,-codez,-histogram,-gcz,-profilez,-native_heapz,"
    "-mmapz,-event_metric_fetch";

TEST_CASE("JVM: every native answers as switched off, found by name in the agent's program "
          "(fresh process)") {
  // The parent only starts the child and judges its result; the child skips this block and runs
  // the real test. The name is passed as text, so it must be changed together with the one in
  // TEST_CASE.
  if (!testing::InFreshProcess()) {
    const testing::ChildResult r = testing::RunTestCaseInFreshProcess(
        "JVM: every native answers as switched off, found by name in the agent's program "
        "(fresh process)");
    CAPTURE(r.output);
    EXPECT(testing::PassedInFreshProcess(r));
    return;
  }
  testing::TestJvmSettings settings;
  settings.class_path = VORNEL_AGENT_TEST_CLASSES;
  settings.options = {kAllOff};
  testing::TestJvm(settings);
  // Proves that the agent was loaded, without which the with_state column would be the wrong one
  // to compare against.
  REQUIRE(PersistentData::GetData() != nullptr);
  CheckNatives(testing::TestJvmEnv(), true);
}

TEST_CASE("JVM: every native answers as switched off without an agent state (fresh process)") {
  // A separate process is needed because HotSpot supports one JVM per process, and this one must
  // start without the agent option.
  if (!testing::InFreshProcess()) {
    const testing::ChildResult r = testing::RunTestCaseInFreshProcess(
        "JVM: every native answers as switched off without an agent state (fresh process)");
    CAPTURE(r.output);
    EXPECT(testing::PassedInFreshProcess(r));
    return;
  }
  testing::TestJvmSettings settings;
  settings.class_path = VORNEL_AGENT_TEST_CLASSES;
  testing::TestJvm(settings);
  // Confirms that no agent state exists, so that the natives really take their stateless path.
  REQUIRE(PersistentData::GetData() == nullptr);
  CheckNatives(testing::TestJvmEnv(), false);
}

TEST_CASE("JVM: without the JVM's GC export functions the GC natives give the collections the "
          "JVMTI events reported") {
  JNIEnv* env = AgentJvmEnv();  // GC statistics on
  jvmtiEnv* jvmti = PersistentData::GetData()->jvmti_;
  constexpr int kCollections = 3;
  // Other collections may happen in this JVM as well, so the checks below use this count as a
  // lower bound.
  for (int i = 0; i < kCollections; ++i) {
    REQUIRE_EQ(jvmti->ForceGarbageCollection(), JVMTI_ERROR_NONE);
  }
  jclass helper = env->FindClass("com/vornel/monitoring/runtime/management/NativeHelper");
  REQUIRE(helper != nullptr);
  jclass history_class =
      env->FindClass("com/vornel/monitoring/runtime/management/GarbageCollectionHistory");
  jclass event_class =
      env->FindClass("com/vornel/monitoring/runtime/management/DetailedGarbageCollectionEvent");
  REQUIRE(history_class != nullptr);
  REQUIRE(event_class != nullptr);
  // Copies a Java long array field into a vector and drops the array reference, so callers can
  // index the values without further JNI calls. A null field fails the test.
  auto longs = [&](jobject object, jclass klass, const char* field) {
    auto array = static_cast<jlongArray>(
        env->GetObjectField(object, env->GetFieldID(klass, field, "[J")));
    REQUIRE(array != nullptr);
    std::vector<jlong> out(static_cast<size_t>(env->GetArrayLength(array)));
    env->GetLongArrayRegion(array, 0, static_cast<jsize>(out.size()), out.data());
    env->DeleteLocalRef(array);
    return out;
  };
  // Event arguments (format 2): 0 the number, 1 the start, 6 the length, 11 the end.
  auto check_events = [&](jobjectArray events, jsize at_least) {
    REQUIRE(events != nullptr);
    const jsize n = env->GetArrayLength(events);
    EXPECT_GE(n, at_least);
    // Starting from 0 requires the first number to be at least 1, and each later one must be
    // larger than the one before, so a repeated or misordered event fails.
    jlong previous_number = 0;
    for (jsize i = 0; i < n; ++i) {
      jobject event = env->GetObjectArrayElement(events, i);
      const std::vector<jlong> v = longs(event, event_class, "values");
      // Fixes the layout before index 11 is read below.
      REQUIRE_EQ(v.size(), 12u);
      EXPECT_GT(v[0], previous_number);
      previous_number = v[0];
      EXPECT_GT(v[1], 0);
      // End minus start must equal the length: a start of 1000 and an end of 1007 need a length of
      // 7. A length of 0 is accepted.
      EXPECT_EQ(v[11] - v[1], v[6]);
      EXPECT_GE(v[6], 0);
      // Released on each pass, so local references do not pile up with the number of events.
      env->DeleteLocalRef(event);
    }
  };

  jvalue cycle;
  // This argument must come back as values[0]. It is a separate number from kCollections, though
  // both are 3.
  cycle.i = 3;
  jobject history = env->CallStaticObjectMethodA(
      helper, env->GetStaticMethodID(helper, "getGcData0", "(I)Ljava/lang/Object;"), &cycle);
  REQUIRE_FALSE(env->ExceptionCheck());
  REQUIRE(history != nullptr);
  // History arguments: the cycle, the number of collections, their summed length, the start.
  const std::vector<jlong> values = longs(history, history_class, "values");
  REQUIRE_EQ(values.size(), 4u);
  EXPECT_EQ(values[0], 3);
  EXPECT_GE(values[1], kCollections);
  EXPECT_GT(values[3], 0);
  auto events = static_cast<jobjectArray>(env->GetObjectField(
      history, env->GetFieldID(history_class, "events",
                               "[Lcom/vornel/monitoring/runtime/management/"
                               "DetailedGarbageCollectionEvent;")));
  check_events(events, kCollections);
  env->DeleteLocalRef(events);
  env->DeleteLocalRef(history);

  // This native returns the event array itself, while getGcData0 wraps its events in a history
  // object. The same order and length checks apply to both.
  auto last = static_cast<jobjectArray>(env->CallStaticObjectMethod(
      helper, env->GetStaticMethodID(helper, "getLastOccurrences0", "()Ljava/lang/Object;")));
  REQUIRE_FALSE(env->ExceptionCheck());
  check_events(last, kCollections);
  env->DeleteLocalRef(last);
  env->DeleteLocalRef(event_class);
  env->DeleteLocalRef(history_class);
  env->DeleteLocalRef(helper);
  const char* mgmt = "management/NativeHelper";
  // These two answers are the same as in the table, even with garbage collection statistics on.
  EXPECT_EQ(Render(env, {mgmt, "getGcJfrData0", "()Ljava/lang/Object;", {}}), "null");
  EXPECT_EQ(Render(env, {mgmt, "getHistogram0", "()[J", {}}), "a:0");
}

TEST_CASE("JVM: getLinkerBuildIDs0 lists libjvm.so with its build id, without a trailing ';'") {
  JNIEnv* env = AgentJvmEnv();
  jclass bridge = env->FindClass("com/vornel/monitoring/runtime/AgentBridge");
  REQUIRE(bridge != nullptr);
  auto ids = static_cast<jstring>(env->CallStaticObjectMethod(
      bridge, env->GetStaticMethodID(bridge, "getLinkerBuildIDs0", "()Ljava/lang/String;")));
  REQUIRE(ids != nullptr);
  const std::string text = JavaText(env, ids);
  CAPTURE(text);
  // The expected id is read from the library file by a separate tool, so the native is not checked
  // against itself. The quotes keep a path with spaces in one piece.
  const std::string notes =
      testing::RunCommand(std::string("readelf -n '") + testing::TestJvmLibraryPath() + "'");
  const size_t at = notes.find("Build ID: ");
  REQUIRE(at != std::string::npos);
  // "Build ID: " is 10 characters long. With the match at 50 and the line end at 100, the id
  // starts at 60 and has 100 - 50 - 10 = 40 characters. If no newline follows, the count is still
  // huge and the rest of the text is taken.
  const std::string id = notes.substr(at + 10, notes.find('\n', at) - at - 10);
  EXPECT(text.find(std::string(testing::TestJvmLibraryPath()) + ":" + id) != std::string::npos);
  EXPECT_NE(text.back(), ';');
  // Entries are separated by ';', so two in a row would mean an empty entry.
  EXPECT_EQ(text.find(";;"), std::string::npos);
  env->DeleteLocalRef(ids);
  env->DeleteLocalRef(bridge);
}

TEST_CASE("JVM: a library named from Java is found only when loaded, and never loaded") {
  JNIEnv* env = AgentJvmEnv();
  jstring unloaded = env->NewStringUTF(VORNEL_UNLOADED_LIBRARY);
  jstring function = env->NewStringUTF("UnloadedCallback");
  EXPECT_FALSE(VornelAddOOMCallback(env, unloaded, function));
  // Besides supplying the text, this clears the exception, so the JNI calls that follow are
  // allowed.
  EXPECT_EQ(TakeException(env), " !java.lang.UnsatisfiedLinkError: Unable to find library");
  EXPECT(getenv("VORNEL_UNLOADED_LIBRARY_RAN") == nullptr);
  // RTLD_NOLOAD returns a handle only for a library already in the process and does not load it,
  // so the check cannot cause what it tests for.
  EXPECT(dlopen(VORNEL_UNLOADED_LIBRARY, RTLD_LAZY | RTLD_NOLOAD) == nullptr);
  // The program itself, by its special name; a missing function names the loader's error.
  jstring program = env->NewStringUTF(kProgram);
  jstring missing = env->NewStringUTF("NoSuchFunctionAnywhere");
  EXPECT_FALSE(VornelAddOOMCallback(env, program, missing));
  const std::string error = TakeException(env);
  EXPECT_EQ(error.rfind(" !java.lang.UnsatisfiedLinkError: Unable to find function in library: ",
                        0),
            0u);
  EXPECT(error.find("NoSuchFunctionAnywhere") != std::string::npos);
  // A null function name has its own message, distinct from that of a name which was looked up and
  // not found.
  EXPECT_FALSE(VornelAddOOMCallback(env, program, nullptr));
  EXPECT_EQ(TakeException(env),
            " !java.lang.UnsatisfiedLinkError: Could not construct function name");
  for (jstring s : {unloaded, function, program, missing}) env->DeleteLocalRef(s);
}

TEST_CASE("JVM: an out-of-memory callback added twice runs twice; one remove deletes both "
          "(fresh process)") {
  // The exact counts below need a counter at zero and no callbacks left by other tests, which a
  // new process provides.
  if (!testing::InFreshProcess()) {
    const testing::ChildResult r = testing::RunTestCaseInFreshProcess(
        "JVM: an out-of-memory callback added twice runs twice; one remove deletes both "
        "(fresh process)");
    CAPTURE(r.output);
    EXPECT(testing::PassedInFreshProcess(r));
    return;
  }
  JNIEnv* env = AgentJvmEnv();  // a 64 MiB heap
  jstring program = env->NewStringUTF(kProgram);
  jstring callback = env->NewStringUTF("VornelTestOomCallback");
  REQUIRE(VornelAddOOMCallback(env, program, callback));
  REQUIRE(VornelAddOOMCallback(env, program, callback));
  // 256 << 20 is 268,435,456 elements of 8 bytes each, or 2 GiB, which cannot fit in the heap. The
  // number still fits in a jsize.
  const jsize kTooLarge = 256 << 20;
  // Each run causes one failed allocation and clears its exception, so it can be repeated.
  auto exhaust = [&] {
    jlongArray array = env->NewLongArray(kTooLarge);
    EXPECT(array == nullptr);
    EXPECT_EQ(TakeException(env).rfind(" !java.lang.OutOfMemoryError", 0), 0u);
  };
  exhaust();
  EXPECT_EQ(g_oom_callbacks.load(), 2);
  REQUIRE(VornelRemoveOOMCallback(env, program, callback));
  exhaust();
  // The count must stay at 2. Had the removal taken out only one of the two registrations, this
  // second failure would have made it 3.
  EXPECT_EQ(g_oom_callbacks.load(), 2);
}

}  // namespace
}  // namespace vurevured_java_agent
