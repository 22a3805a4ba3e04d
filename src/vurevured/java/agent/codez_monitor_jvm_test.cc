// The compiled-code monitor against a live JVM: bytecode queries in the binary's shared JVM; the
// machine-code queries, the load and unload bookkeeping and the agent's connection of the monitor
// (its creation, the compiled-method callbacks and the two natives) in processes of their own.
#include "vurevured/java/agent/codez_monitor.h"

#include <jni.h>
#include <jvmti.h>
#include <sys/mman.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <string>
#include <vector>

#include "core/synchronization/mutex.h"
#include "file/base/test_tree_factory.h"
#include "file/recordio/record_testing.h"
#include "testing/child_process.h"
#include "testing/log_records.h"
#include "testing/test.h"
#include "testing/test_jvm.h"
#include "vurevured/java/agent/codez.msg.h"
#include "vurevured/java/agent/persistent_data.h"
#include "vurevured/java/agent/test_agent_jvm.h"

namespace vurevured_java_agent {
namespace {

constexpr char kCodezSubject[] = "com.vornel.agenttest.CodezSubject";

std::string SubjectQuery(const char* method) { return std::string(kCodezSubject) + "." + method; }

// The one record of a machine-code answer, parsed.
CodezMethodQueryResults ReadOneCodezRecord(const std::string& bytes) {
  const recordio_testing::ReadResult read = recordio_testing::ReadRecordFile(bytes);
  CAPTURE(read.why);
  REQUIRE_EQ(read.bad_offset, -1);
  REQUIRE_EQ(read.records.size(), 1u);
  CodezMethodQueryResults results;
  REQUIRE(results.ParseFromString(std::string(read.records[0])));
  return results;
}

TEST_CASE("JVM: bytecode queries list each matching method, or say why not") {
  JNIEnv* env = AgentJvmEnv();
  PersistentData* data = PersistentData::GetData();
  REQUIRE(data != nullptr);
  CodezMonitor monitor(data->jvmti_);
  struct Case {
    std::string query;
    std::string prefix;    // the text starts with this
    std::string contains;  // and holds this
    std::string suffix;    // and ends with this
  } cases[] = {
      {"java.lang.String.hashCode", "java.lang.String.hashCode : int ()\n     0: aload_0\n",
       "getfield #", "ireturn\n\n"},
      {"no.such.Klass.method", "Error: method not found\n", "", "Error: method not found\n"},
      {SubjectQuery("noSuchMethod"), "Error: method not found\n", "", "Error: method not found\n"},
      // A signature is not part of a method's name.
      {SubjectQuery("locked(I)I"), "Error: method not found\n", "", "Error: method not found\n"},
      {SubjectQuery("nativeMethod"), SubjectQuery("nativeMethod") + " : int (int)\n",
       "", "\nError: failed to obtain bytecode.\n\n"},
      {SubjectQuery("locked"), SubjectQuery("locked") + " : synchronized int (int)\n     0: iload_0\n",
       "iadd", "ireturn\n\n"},
      {"com.vornel.agenttest.CodezSubject$Inner.run",
       "com.vornel.agenttest.CodezSubject$Inner.run : int (int)\n     0: iload_0\n", "imul",
       "ireturn\n\n"},
      {SubjectQuery("constants"), SubjectQuery("constants") + " : double (long)\n",
       "// long 123456789012l\n", "dreturn\n\n"},
      {SubjectQuery("dense"), SubjectQuery("dense") + " : int (int)\n     0: iload_0\n     1: tableswitch { // 0 to 3\n",
       "        default: ", "ireturn\n\n"},
  };
  for (const Case& c : cases) {
    CAPTURE(c.query);
    std::string out = "kept";
    // A method without bytecode (native) is no error: nothing is logged.
    testing::LogRecords records({"codez_monitor.cc", "jvmti_helper.cc"});
    monitor.DumpByteCode(env, c.query.c_str(), &out);
    EXPECT(records.Take().empty());
    CAPTURE(out);
    REQUIRE_EQ(out.compare(0, 4, "kept"), 0);
    out.erase(0, 4);
    EXPECT_EQ(out.compare(0, c.prefix.size(), c.prefix), 0);
    EXPECT_NE(out.find(c.contains), std::string::npos);
    REQUIRE_GE(out.size(), c.suffix.size());
    EXPECT_EQ(out.compare(out.size() - c.suffix.size(), c.suffix.size(), c.suffix), 0);
  }
  EXPECT_FALSE(monitor.enabled());

  // Overloads: one block each, in the order the class lists its methods.
  std::vector<std::string> expected_headers;
  {
    jclass klass = env->FindClass("com/vornel/agenttest/CodezSubject");
    REQUIRE(klass != nullptr);
    jint count = 0;
    jmethodID* methods = nullptr;
    REQUIRE_EQ(data->jvmti_->GetClassMethods(klass, &count, &methods), JVMTI_ERROR_NONE);
    for (jint i = 0; i < count; ++i) {
      char* name = nullptr;
      char* signature = nullptr;
      REQUIRE_EQ(data->jvmti_->GetMethodName(methods[i], &name, &signature, nullptr),
                 JVMTI_ERROR_NONE);
      if (std::string(name) == "overloaded") {
        expected_headers.push_back(SubjectQuery("overloaded") + " : " +
                                   (std::string(signature) == "(I)I" ? "int (int)"
                                                                     : "int (java.lang.String)") +
                                   "\n");
      }
      data->jvmti_->Deallocate(reinterpret_cast<unsigned char*>(name));
      data->jvmti_->Deallocate(reinterpret_cast<unsigned char*>(signature));
    }
    data->jvmti_->Deallocate(reinterpret_cast<unsigned char*>(methods));
    env->DeleteLocalRef(klass);
  }
  REQUIRE_EQ(expected_headers.size(), 2u);
  std::string out;
  monitor.DumpByteCode(env, SubjectQuery("overloaded").c_str(), &out);
  const size_t first = out.find(expected_headers[0]);
  const size_t second = out.find(expected_headers[1]);
  EXPECT_EQ(first, 0u);
  EXPECT_NE(second, std::string::npos);
  EXPECT_GT(second, first);
  // Each block ends in its listing and an empty line.
  EXPECT_EQ(out.compare(second - 2, 2, "\n\n"), 0);
}

// ---- Machine-code queries, on a JVMTI environment of the test's own ----

jvmtiEnv* g_codez_test_jvmti = nullptr;
// Published before the events are enabled; the JVM's own ordering is invisible to the race
// detector, so the callbacks take it with an acquiring load.
std::atomic<CodezMonitor*> g_monitor_published{nullptr};
CodezMonitor* g_monitor = nullptr;  // the test thread's view
// GenerateEvents calls through the test environment: its function table is replaced by a copy
// whose GenerateEvents counts and forwards.
std::atomic<int> g_generate_events{0};
const jvmtiInterface_1_* g_original_functions = nullptr;
jvmtiInterface_1_ g_counting_functions;

// Every load event's method, in order. Never destroyed: compiler threads may post events while
// the process exits.
struct LoadedMethods {
  core::Mutex mutex;
  std::vector<jmethodID> methods;
};
LoadedMethods& CodezTestLoads() {
  static LoadedMethods* const loads = new LoadedMethods();
  return *loads;
}

jvmtiError JNICALL CountingGenerateEvents(jvmtiEnv* env, jvmtiEvent event) {
  g_generate_events.fetch_add(1);
  return g_original_functions->GenerateEvents(env, event);
}

void JNICALL TestCompiledMethodLoad(jvmtiEnv*, jmethodID method, jint code_size,
                                    const void* code_address, jint map_length,
                                    const jvmtiAddrLocationMap* map, const void*) {
  {
    LoadedMethods& loads = CodezTestLoads();
    core::MutexLock lock(&loads.mutex);
    loads.methods.push_back(method);
  }
  g_monitor_published.load(std::memory_order_acquire)
      ->OnCompiledMethodLoad(method, code_size, code_address, map_length, map);
}

void JNICALL TestCompiledMethodUnload(jvmtiEnv*, jmethodID method, const void* code_address) {
  g_monitor_published.load(std::memory_order_acquire)->OnCompiledMethodUnload(method, code_address);
}

bool CodezWasLoaded(jmethodID method) {
  LoadedMethods& loads = CodezTestLoads();
  core::MutexLock lock(&loads.mutex);
  for (jmethodID m : loads.methods) {
    if (m == method) return true;
  }
  return false;
}

// The test JVM compiles with the first tier only and in the calling thread, so that code is
// compiled once and no compilation is still pending when a hot loop ends.
JNIEnv* StartMonitoredJvm() {
  file_testing::AllowFileCallsBeforeInit();  // the record goes through an in-memory file
  testing::TestJvmSettings settings;
  settings.class_path = VORNEL_AGENT_TEST_CLASSES;
  settings.options = {kTestAgentOption, "-XX:TieredStopAtLevel=1", "-Xbatch"};
  JavaVM* vm = testing::TestJvm(settings);
  JNIEnv* env = testing::TestJvmEnv();
  void* raw = nullptr;
  REQUIRE_EQ(vm->GetEnv(&raw, JVMTI_VERSION_1_2), JNI_OK);
  g_codez_test_jvmti = static_cast<jvmtiEnv*>(raw);
  jvmtiCapabilities caps = {};
  caps.can_generate_compiled_method_load_events = 1;
  caps.can_get_bytecodes = 1;
  caps.can_get_constant_pool = 1;
  REQUIRE_EQ(g_codez_test_jvmti->AddCapabilities(&caps), JVMTI_ERROR_NONE);
  g_original_functions = g_codez_test_jvmti->functions;
  g_counting_functions = *g_original_functions;
  g_counting_functions.GenerateEvents = CountingGenerateEvents;
  g_codez_test_jvmti->functions = &g_counting_functions;
  g_monitor = new CodezMonitor(g_codez_test_jvmti);  // lives for the process, as the callbacks may run
  g_monitor_published.store(g_monitor, std::memory_order_release);
  jvmtiEventCallbacks callbacks = {};
  callbacks.CompiledMethodLoad = TestCompiledMethodLoad;
  callbacks.CompiledMethodUnload = TestCompiledMethodUnload;
  REQUIRE_EQ(g_codez_test_jvmti->SetEventCallbacks(&callbacks, sizeof(callbacks)), JVMTI_ERROR_NONE);
  REQUIRE_EQ(g_codez_test_jvmti->SetEventNotificationMode(JVMTI_ENABLE, JVMTI_EVENT_COMPILED_METHOD_LOAD,
                                               nullptr),
             JVMTI_ERROR_NONE);
  REQUIRE_EQ(g_codez_test_jvmti->SetEventNotificationMode(JVMTI_ENABLE, JVMTI_EVENT_COMPILED_METHOD_UNLOAD,
                                               nullptr),
             JVMTI_ERROR_NONE);
  return env;
}

FRESH_PROCESS_TEST_CASE(MachineCodeQueries,
                        "JVM: machine-code queries report the compiled code of a hot method") {
  JNIEnv* env = StartMonitoredJvm();
  jclass klass = env->FindClass("com/vornel/agenttest/CodezSubject");
  REQUIRE(klass != nullptr);
  jmethodID spin = env->GetStaticMethodID(klass, "spin", "(J)J");
  REQUIRE(spin != nullptr);

  // A class that does not exist: a record of the name and lp64 alone; recording stays off.
  std::string out;
  g_monitor->DumpMachineCode(env, "no.such.Klass.spin", &out);
  CodezMethodQueryResults none = ReadOneCodezRecord(out);
  EXPECT_EQ(none.SerializeAsString(), std::string("\x0a\x12no.such.Klass.spin\x10\x01", 22));
  EXPECT_FALSE(g_monitor->enabled());
  EXPECT_EQ(g_generate_events.load(), 0);

  // Make spin hot; its load event passes while recording is off, so only the replay that the
  // first matching query asks for can tell the monitor about it.
  jlong x = 1;
  for (int round = 0; round < 20000 && !CodezWasLoaded(spin); ++round) {
    for (int i = 0; i < 50; ++i) x = env->CallStaticLongMethod(klass, spin, x);
  }
  REQUIRE(CodezWasLoaded(spin));

  out = "kept";
  g_monitor->DumpMachineCode(env, SubjectQuery("spin").c_str(), &out);
  REQUIRE_EQ(out.compare(0, 4, "kept"), 0);
  const CodezMethodQueryResults results = ReadOneCodezRecord(out.substr(4));
  EXPECT(g_monitor->enabled());
  EXPECT_EQ(g_generate_events.load(), 1);
  EXPECT_EQ(results.method_name(), SubjectQuery("spin"));
  EXPECT(results.lp64());
  REQUIRE_EQ(results.methods_size(), 1);
  const Method& method = results.methods(0);
  EXPECT_EQ(method.signature(), "long (long)");
  REQUIRE_NE(method.base_address(), 0);
  REQUIRE_FALSE(method.machine_code().empty());
  const auto* code = reinterpret_cast<const char*>(method.base_address());
  EXPECT_EQ(std::memcmp(code, method.machine_code().data(), method.machine_code().size()), 0);
  REQUIRE_GT(method.location_list_size(), 0);
  for (const Location& location : method.location_list()) {
    EXPECT_GE(location.memory_address(), method.base_address());
    EXPECT_LT(location.memory_address(),
              method.base_address() + static_cast<int64_t>(method.machine_code().size()));
    EXPECT_GE(location.method_location(), -1);
  }

  // A repeated query sees the same code without another replay.
  std::string again;
  g_monitor->DumpMachineCode(env, SubjectQuery("spin").c_str(), &again);
  EXPECT_EQ(g_generate_events.load(), 1);
  EXPECT(ReadOneCodezRecord(again).SerializeAsString() == results.SerializeAsString());
  env->DeleteLocalRef(klass);
}

FRESH_PROCESS_TEST_CASE(LoadUnloadBookkeeping,
                        "JVM: loads and unloads keep each method's newest code, read safely") {
  JNIEnv* env = StartMonitoredJvm();
  jclass klass = env->FindClass("com/vornel/agenttest/CodezSubject");
  REQUIRE(klass != nullptr);
  jmethodID by_int = env->GetStaticMethodID(klass, "overloaded", "(I)I");
  REQUIRE(by_int != nullptr);
  env->DeleteLocalRef(klass);

  // Events while recording is off are not kept.
  static const char kOlder[] = "older code bytes";
  static const char kNewer[] = "newer!";
  g_monitor->OnCompiledMethodLoad(by_int, 4, kOlder, 0, nullptr);
  std::string out;
  g_monitor->DumpMachineCode(env, SubjectQuery("overloaded").c_str(), &out);  // switches recording on
  REQUIRE(g_monitor->enabled());

  // The (int) overload's entry of a query, by signature.
  auto by_int_entry = [&env]() {
    std::string bytes;
    g_monitor->DumpMachineCode(env, SubjectQuery("overloaded").c_str(), &bytes);
    CodezMethodQueryResults results = ReadOneCodezRecord(bytes);
    REQUIRE_EQ(results.methods_size(), 2);
    for (const Method& m : results.methods()) {
      if (m.signature() == "int (int)") return m;
    }
    FAIL_TEST("no int (int) overload");
    return Method();
  };
  EXPECT_EQ(by_int_entry().base_address(), 0);  // the load before the switch was dropped

  const jvmtiAddrLocationMap map[] = {{kOlder, 0}, {kOlder + 5, 3}};
  g_monitor->OnCompiledMethodLoad(by_int, sizeof(kOlder), kOlder, 2, map);
  Method entry = by_int_entry();
  EXPECT_EQ(entry.base_address(), reinterpret_cast<int64_t>(kOlder));
  EXPECT_EQ(entry.machine_code(), std::string(kOlder, sizeof(kOlder)));
  REQUIRE_EQ(entry.location_list_size(), 2);
  EXPECT_EQ(entry.location_list(1).memory_address(), reinterpret_cast<int64_t>(kOlder + 5));
  EXPECT_EQ(entry.location_list(1).method_location(), 3);

  // Newer code replaces the older; the older's unload and an unknown unload leave it.
  g_monitor->OnCompiledMethodLoad(by_int, sizeof(kNewer), kNewer, 0, nullptr);
  g_monitor->OnCompiledMethodUnload(by_int, kOlder);
  g_monitor->OnCompiledMethodUnload(by_int, "never loaded");
  entry = by_int_entry();
  EXPECT_EQ(entry.base_address(), reinterpret_cast<int64_t>(kNewer));
  EXPECT_EQ(entry.machine_code(), std::string(kNewer, sizeof(kNewer)));
  EXPECT_EQ(entry.location_list_size(), 0);

  // Once its code is unloaded the method has its signature alone.
  g_monitor->OnCompiledMethodUnload(by_int, kNewer);
  entry = by_int_entry();
  EXPECT_EQ(entry.base_address(), 0);
  EXPECT(entry.machine_code().empty());

  // Code whose memory is gone (the JVM posts unloads after freeing) reads as no bytes.
  const long page = sysconf(_SC_PAGESIZE);
  void* gone = mmap(nullptr, static_cast<size_t>(page), PROT_READ | PROT_WRITE,
                    MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  REQUIRE(gone != MAP_FAILED);
  REQUIRE_EQ(munmap(gone, static_cast<size_t>(page)), 0);
  g_monitor->OnCompiledMethodLoad(by_int, 64, gone, 0, nullptr);
  entry = by_int_entry();
  EXPECT_EQ(entry.base_address(), reinterpret_cast<int64_t>(gone));
  EXPECT(entry.machine_code().empty());
}

TEST_CASE("CopyProcessMemory copies readable memory and refuses what is not mapped") {
  const std::string text = "machine code";
  std::string out = "old";
  EXPECT(internal::CopyProcessMemory(text.data(), static_cast<int64_t>(text.size()), &out));
  EXPECT_EQ(out, text);
  EXPECT(internal::CopyProcessMemory(text.data(), 0, &out));
  EXPECT(out.empty());

  // Two pages, the second unmapped: a copy across the end gets nothing.
  const long page = sysconf(_SC_PAGESIZE);
  auto* pages = static_cast<char*>(mmap(nullptr, static_cast<size_t>(2 * page),
                                        PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
  REQUIRE(pages != MAP_FAILED);
  REQUIRE_EQ(munmap(pages + page, static_cast<size_t>(page)), 0);
  std::memset(pages, 'x', static_cast<size_t>(page));
  out = "old";
  EXPECT_FALSE(internal::CopyProcessMemory(pages + page - 8, 16, &out));
  EXPECT(out.empty());
  EXPECT(internal::CopyProcessMemory(pages + page - 8, 8, &out));
  EXPECT_EQ(out, "xxxxxxxx");
  munmap(pages, static_cast<size_t>(page));
}

// ---- The agent's own monitor, reached through the natives ----

// Calls AgentBridge.`native`(query, stream) and returns what the stream received.
std::string CallCodezDumpNative(JNIEnv* env, const char* native, const char* query) {
  jclass bridge = env->FindClass("com/vornel/monitoring/runtime/AgentBridge");
  REQUIRE(bridge != nullptr);
  jmethodID dump = env->GetStaticMethodID(bridge, native, "(Ljava/lang/String;Ljava/lang/Object;)V");
  REQUIRE(dump != nullptr);
  jclass stream_class = env->FindClass("com/vornel/agenttest/CountingOutputStream");
  REQUIRE(stream_class != nullptr);
  jobject stream = env->NewObject(stream_class, env->GetMethodID(stream_class, "<init>", "()V"));
  jstring text = env->NewStringUTF(query);
  env->CallStaticVoidMethod(bridge, dump, text, stream);
  REQUIRE_FALSE(env->ExceptionCheck());
  EXPECT_EQ(env->GetIntField(stream, env->GetFieldID(stream_class, "arrayWrites", "I")), 1);
  auto bytes = static_cast<jbyteArray>(env->CallObjectMethod(
      stream, env->GetMethodID(stream_class, "toByteArray", "()[B")));
  std::string out(static_cast<size_t>(env->GetArrayLength(bytes)), '\0');
  env->GetByteArrayRegion(bytes, 0, env->GetArrayLength(bytes), reinterpret_cast<jbyte*>(out.data()));
  env->DeleteLocalRef(bytes);
  env->DeleteLocalRef(text);
  env->DeleteLocalRef(stream);
  env->DeleteLocalRef(stream_class);
  env->DeleteLocalRef(bridge);
  return out;
}

TEST_CASE("JVM: with codez off the dump natives write once, nothing") {
  JNIEnv* env = AgentJvmEnv();
  PersistentData* data = PersistentData::GetData();
  REQUIRE(data != nullptr);
  REQUIRE_FALSE(data->codez_);
  EXPECT(data->codez_monitor_ == nullptr);
  EXPECT_EQ(CallCodezDumpNative(env, "dumpByteCodeImpl", "java.lang.String.hashCode"), "");
  EXPECT_EQ(CallCodezDumpNative(env, "dumpMachineCodeImpl", "java.lang.String.hashCode"), "");
}

FRESH_PROCESS_TEST_CASE(AgentCodez,
                        "JVM: with codez on, the agent's monitor answers both natives") {
  file_testing::AllowFileCallsBeforeInit();
  testing::TestJvmSettings settings;
  settings.class_path = VORNEL_AGENT_TEST_CLASSES;
  settings.options = {"-agentlib:vornel3agentlib=-contentionz"};
  testing::TestJvm(settings);
  JNIEnv* env = testing::TestJvmEnv();
  PersistentData* data = PersistentData::GetData();
  REQUIRE(data != nullptr);
  REQUIRE(data->codez_monitor_ != nullptr);
  // The unloads are listed from the load on; the loads wait for the monitor's first query, which
  // has them replayed (the answers below need them).
  const std::vector<int32_t>& events = data->enabled_events_;
  REQUIRE_GE(events.size(), 1u);
  EXPECT_EQ(events.back(), 69);
  EXPECT(std::find(events.begin(), events.end(), 68) == events.end());

  const std::string text = CallCodezDumpNative(env, "dumpByteCodeImpl", "java.lang.String.hashCode");
  CAPTURE(text);
  const std::string prefix = "java.lang.String.hashCode : int ()\n     0: aload_0\n";
  EXPECT_EQ(text.compare(0, prefix.size(), prefix), 0);
  EXPECT_FALSE(data->codez_monitor_->enabled());

  const CodezMethodQueryResults results = ReadOneCodezRecord(
      CallCodezDumpNative(env, "dumpMachineCodeImpl", "java.lang.String.hashCode"));
  EXPECT(data->codez_monitor_->enabled());
  EXPECT_EQ(results.method_name(), "java.lang.String.hashCode");
  REQUIRE_EQ(results.methods_size(), 1);
  EXPECT_EQ(results.methods(0).signature(), "int ()");
}

}  // namespace
}  // namespace vurevured_java_agent
