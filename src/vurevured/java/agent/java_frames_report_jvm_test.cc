#include "vurevured/java/agent/java_frames_report.h"

#include <jni.h>
#include <jvmti.h>
#include <link.h>
#include <ucontext.h>

#include <chrono>
#include <cstring>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/debugging/internal/examine_stack.h"
#include "core/debugging/stacktrace.h"
#include "core/debugging/symbolize.h"
#include "testing/test.h"
#include "vurevured/java/agent/agent_helper_functions.h"
#include "vurevured/java/agent/crash_code_table.h"
#include "vurevured/java/agent/test_agent_jvm.h"

namespace vurevured_java_agent {
namespace {

void Append(const char* text, void* arg) { static_cast<std::string*>(arg)->append(text); }

// What the native below saw of its own thread: the native frames as the crash report writes
// them, and the Java frames.
std::string native_frames;
std::string java_frames;

// Bound to AgctProbe.walk: writes the calling thread's stacks as a crash report would.
jintArray JNICALL WriteReportStacks(JNIEnv* env, jclass, jint) {
  AgentHelperFunctions::SetCurrentJniEnv(env);
  void* frames[64];
  const int depth = core::GetStackTrace(frames, 64, 0);
  core::debugging_internal::DumpPCAndFrameSizesAndStackTrace(nullptr, frames, nullptr, depth, 0,
                                                             true, Append, &native_frames);
  ucontext_t context;
  getcontext(&context);
  WriteJavaFramesReport(&context, Append, &java_frames);
  return env->NewIntArray(2);
}

// Bound to AgctProbe.walk: writes the Java frames of its thread as a thread that no callback of
// the agent has seen, without a JNI environment of the agent's.
jintArray JNICALL WriteFramesUnseen(JNIEnv* env, jclass, jint) {
  AgentHelperFunctions::SetCurrentJniEnv(nullptr);
  ucontext_t context;
  getcontext(&context);
  WriteJavaFramesReport(&context, Append, &java_frames);
  AgentHelperFunctions::SetCurrentJniEnv(env);
  return env->NewIntArray(2);
}

TEST_CASE("JVM: a thread no callback of the agent has seen gets its Java frames from the JVM's "
          "JNI environment") {
  JNIEnv* env = AgentJvmEnv();
  JavaVM* vm = nullptr;
  REQUIRE_EQ(env->GetJavaVM(&vm), 0);
  SetJavaFramesReportVm(vm);
  jclass probe = env->FindClass("com/vornel/agenttest/AgctProbe");
  REQUIRE(probe != nullptr);
  JNINativeMethod native = {const_cast<char*>("walk"), const_cast<char*>("(I)[I"),
                            reinterpret_cast<void*>(&WriteFramesUnseen)};
  REQUIRE_EQ(env->RegisterNatives(probe, &native, 1), 0);
  java_frames.clear();
  env->DeleteLocalRef(
      env->CallStaticObjectMethod(probe, env->GetStaticMethodID(probe, "outer", "(I)[I"), 0));
  REQUIRE_FALSE(env->ExceptionCheck());
  EXPECT(java_frames.rfind("    Java: com.vornel.agenttest.AgctProbe.walk(I)[I (native)\n"
                           "    Java: com.vornel.agenttest.AgctProbe.outer(I)[I +",
                           0) == 0);
  env->DeleteLocalRef(probe);
}

// Whether the calling thread has the JVM library's thread-local storage: the C library allocates
// a dynamically loaded library's block in a thread at its first touch there.
bool ThreadHasJvmStorage() {
  bool has = false;
  dl_iterate_phdr(
      [](dl_phdr_info* info, size_t, void* arg) {
        if (info->dlpi_name != nullptr && strstr(info->dlpi_name, "/libjvm.so") != nullptr &&
            info->dlpi_tls_data != nullptr) {
          *static_cast<bool*>(arg) = true;
        }
        return 0;
      },
      &has);
  return has;
}

TEST_CASE("JVM: a thread the JVM has not set up is left unwalked, its JVM storage untouched") {
  JNIEnv* env = AgentJvmEnv();
  JavaVM* vm = nullptr;
  REQUIRE_EQ(env->GetJavaVM(&vm), 0);
  SetJavaFramesReportVm(vm);
  // A thread the JVM is starting may be stopped inside malloc: allocating the storage then, in
  // a crash handler, would wait for the lock that the interrupted malloc holds.
  bool before = true;
  bool after = true;
  std::string written;
  std::thread([&] {
    AgentHelperFunctions::SetCurrentJniEnv(nullptr);
    before = ThreadHasJvmStorage();
    ucontext_t context;
    getcontext(&context);
    WriteJavaFramesReport(&context, Append, &written);
    after = ThreadHasJvmStorage();
  }).join();
  REQUIRE_FALSE(before);
  EXPECT_FALSE(after);
  EXPECT_EQ(written, "");
}

// This test binary loads the JVM library without global symbols, as an embedding program may:
// the agent reads the library's tables all the same.
TEST_CASE("A frame's line: its bytecode index, a native method, or compiled code at no index") {
  struct Case {
    int bci;
    const char* line;
  };
  for (const Case& c : {Case{12, "    Java: p.C.m(J)J +12\n"}, Case{0, "    Java: p.C.m(J)J +0\n"},
                        Case{kNativeMethodBci, "    Java: p.C.m(J)J (native)\n"},
                        Case{-1, "    Java: p.C.m(J)J (bytecode index unknown)\n"}}) {
    CAPTURE(c.bci);
    char line[128];
    FormatJavaFrameLine("p.C", "m", "(J)J", c.bci, line, sizeof line);
    EXPECT_EQ(std::string(line), c.line);
  }
}

TEST_CASE("JVM: a report's native frames in the interpreter and stubs are named, and its Java "
          "frames, in a JVM loaded without global symbols") {
  core::InitializeSymbolizer(nullptr);
  JNIEnv* env = AgentJvmEnv();
  jclass probe = env->FindClass("com/vornel/agenttest/AgctProbe");
  REQUIRE(probe != nullptr);
  JNINativeMethod native = {const_cast<char*>("walk"), const_cast<char*>("(I)[I"),
                            reinterpret_cast<void*>(&WriteReportStacks)};
  REQUIRE_EQ(env->RegisterNatives(probe, &native, 1), 0);
  jmethodID outer = env->GetStaticMethodID(probe, "outer", "(I)[I");
  native_frames.clear();
  java_frames.clear();
  env->DeleteLocalRef(env->CallStaticObjectMethod(probe, outer, 0));
  REQUIRE_FALSE(env->ExceptionCheck());
  CAPTURE(native_frames);
  CAPTURE(java_frames);

  // Between the native and the JNI call that entered Java, every frame is named: the test's
  // own, the JVM library's, and the interpreter's and the call stub's by the JVM's names.
  EXPECT(native_frames.find("  JVM generated: Interpreter\n") != std::string::npos);
  EXPECT(native_frames.find("  JVM generated: call_stub\n") != std::string::npos);
  std::istringstream lines(native_frames);
  for (std::string line; std::getline(lines, line);) {
    if (line.find("jni_CallStaticObjectMethod") != std::string::npos) break;
    CAPTURE(line);
    // Without frame sizes the size column says "(unknown)"; the name follows it.
    EXPECT(line.rfind("(unknown)") == line.find("(unknown)"));
  }
  EXPECT(java_frames.rfind("    Java: com.vornel.agenttest.AgctProbe.walk(I)[I (native)\n"
                           "    Java: com.vornel.agenttest.AgctProbe.outer(I)[I +",
                           0) == 0);

  // A compiled method's code is named by its class, name and signature, read from the JVM's
  // records; code the table does not know is not named.
  static char fake_code[64];
  crash_code_table::AddCompiledMethod(outer, fake_code, sizeof fake_code);
  char name[256];
  const bool named = NameGeneratedCode(fake_code + 10, name, sizeof name);
  const bool past = NameGeneratedCode(fake_code + sizeof fake_code, name + 128, 128);
  crash_code_table::Remove(fake_code);
  EXPECT(named);
  EXPECT_EQ(std::string(name), "Java compiled: com.vornel.agenttest.AgctProbe.outer(I)[I");
  EXPECT_FALSE(past);
  EXPECT_FALSE(NameGeneratedCode(fake_code + 10, name, sizeof name));
  // The JVM's symbols are modified UTF-8: a supplementary letter (U+1D49E) reads as its UTF-8.
  jclass letters = env->FindClass("com/vornel/agenttest/TraceProbe$\xED\xA0\xB5\xED\xB2\x9E");
  REQUIRE(letters != nullptr);
  jmethodID lettered =
      env->GetStaticMethodID(letters, "h\xC3\xA9\xED\xA0\xB5\xED\xB2\x9E", "(I)I");
  REQUIRE(lettered != nullptr);
  crash_code_table::AddCompiledMethod(lettered, fake_code, sizeof fake_code);
  const bool lettered_named = NameGeneratedCode(fake_code, name, sizeof name);
  crash_code_table::Remove(fake_code);
  EXPECT(lettered_named);
  EXPECT_EQ(std::string(name),
            "Java compiled: com.vornel.agenttest.TraceProbe$\xF0\x9D\x92\x9E.h\xC3\xA9\xF0\x9D\x92\x9E(I)I");
  env->DeleteLocalRef(letters);
  env->DeleteLocalRef(probe);
}

// The compiled methods the JVM replays to a test's own environment.
struct ReplayedCode {
  jmethodID method;
  const void* address;
};
// The JVM's service thread also reports new loads while the event is on.
std::mutex replayed_mutex;
std::vector<ReplayedCode> replayed;

void JNICALL RecordReplayedLoad(jvmtiEnv*, jmethodID method, jint, const void* address, jint,
                                const jvmtiAddrLocationMap*, const void*) {
  const std::lock_guard<std::mutex> lock(replayed_mutex);
  replayed.push_back({method, address});
}

// The loads replayed to `jvmti`, with those reported meanwhile.
std::vector<ReplayedCode> Replay(jvmtiEnv* jvmti) {
  {
    const std::lock_guard<std::mutex> lock(replayed_mutex);
    replayed.clear();
  }
  if (jvmti->GenerateEvents(JVMTI_EVENT_COMPILED_METHOD_LOAD) != JVMTI_ERROR_NONE) return {};
  const std::lock_guard<std::mutex> lock(replayed_mutex);
  return replayed;
}

// "Java compiled: class.method signature" as the JVM's own interface names `method`.
std::string JvmtiCompiledName(jvmtiEnv* jvmti, jmethodID method) {
  jclass holder = nullptr;
  char* klass = nullptr;
  char* name = nullptr;
  char* signature = nullptr;
  if (jvmti->GetMethodDeclaringClass(method, &holder) != JVMTI_ERROR_NONE ||
      jvmti->GetClassSignature(holder, &klass, nullptr) != JVMTI_ERROR_NONE ||
      jvmti->GetMethodName(method, &name, &signature, nullptr) != JVMTI_ERROR_NONE) {
    return "(unnamed)";
  }
  // "Lcom/example/Foo;" reads "com.example.Foo".
  std::string dotted(klass + 1, strlen(klass) - 2);
  for (char& c : dotted) {
    if (c == '/') c = '.';
  }
  std::string out = "Java compiled: " + dotted + "." + name + signature;
  for (char* text : {klass, name, signature}) {
    jvmti->Deallocate(reinterpret_cast<unsigned char*>(text));
  }
  return out;
}

TEST_CASE("JVM: compiled code the table was not told of is named by its method from the code "
          "heaps") {
  JNIEnv* env = AgentJvmEnv();
  JavaVM* vm = nullptr;
  REQUIRE_EQ(env->GetJavaVM(&vm), 0);
  jvmtiEnv* jvmti = nullptr;
  REQUIRE_EQ(vm->GetEnv(reinterpret_cast<void**>(&jvmti), JVMTI_VERSION_1_2), JNI_OK);
  jvmtiCapabilities wanted = {};
  wanted.can_generate_compiled_method_load_events = 1;
  REQUIRE_EQ(jvmti->AddCapabilities(&wanted), JVMTI_ERROR_NONE);
  jvmtiEventCallbacks callbacks = {};
  callbacks.CompiledMethodLoad = RecordReplayedLoad;
  REQUIRE_EQ(jvmti->SetEventCallbacks(&callbacks, sizeof callbacks), JVMTI_ERROR_NONE);
  // The JVM replays compiled methods only while some environment has their event on.
  REQUIRE_EQ(jvmti->SetEventNotificationMode(JVMTI_ENABLE, JVMTI_EVENT_COMPILED_METHOD_LOAD,
                                             nullptr),
             JVMTI_ERROR_NONE);
  // A hot method gets compiled; the JVM compiles in the background, so the calls go on until the
  // replay shows it. A loaded machine or a sanitizer build may keep the compiler waiting long:
  // the bound is two minutes, far beyond any compile, not a count of rounds.
  jclass hot = env->FindClass("com/vornel/agenttest/HotLoop");
  REQUIRE(hot != nullptr);
  jmethodID spin = env->GetStaticMethodID(hot, "spin", "(J)J");
  REQUIRE(spin != nullptr);
  constexpr int kCallsPerRound = 500;
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::minutes(2);
  bool spin_compiled = false;
  std::vector<ReplayedCode> loads;
  while (!spin_compiled && std::chrono::steady_clock::now() < give_up) {
    for (int i = 0; i < kCallsPerRound; ++i) env->CallStaticLongMethod(hot, spin, jlong{i});
    loads = Replay(jvmti);
    for (const ReplayedCode& load : loads) spin_compiled |= load.method == spin;
    if (!spin_compiled) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  REQUIRE(spin_compiled);
  // The agent of the test JVM runs without the compiled-code monitor or the perf map, so it
  // asks for no compiled-method events: the table knows none of these, and every name comes
  // from the code heaps, the JVM's interface the reference.
  int checked = 0;
  for (const ReplayedCode& load : loads) {
    crash_code_table::Owner owner;
    if (crash_code_table::Find(load.address, &owner)) continue;
    ++checked;
    const std::string expected = JvmtiCompiledName(jvmti, load.method);
    char name[512];
    const bool named = NameGeneratedCode(load.address, name, sizeof name);
    CAPTURE(expected);
    EXPECT(named);
    if (named) EXPECT_EQ(std::string(name), expected);
  }
  EXPECT(checked > 0);
  jvmti->SetEventNotificationMode(JVMTI_DISABLE, JVMTI_EVENT_COMPILED_METHOD_LOAD, nullptr);
  REQUIRE_EQ(jvmti->DisposeEnvironment(), JVMTI_ERROR_NONE);
  env->DeleteLocalRef(hot);
}

}  // namespace
}  // namespace vurevured_java_agent
