#include "vurevured/java/agent/jvm_profile_proto_builder.h"

#include <dlfcn.h>
#include <link.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "testing/child_process.h"
#include "testing/test.h"
#include "testing/test_jvm.h"
#include "vurevured/java/agent/output_stream.h"
#include "vurevured/java/agent/persistent_data.h"
#include "vurevured/java/agent/test_agent_jvm.h"

namespace vurevured_java_agent {
namespace {

using vornel::javaprofiler::JVMPI_CallFrame;
using vornel::javaprofiler::JVMPI_CallTrace;
using vornel::javaprofiler::kNativeFrameLineNumber;
using vornel::javaprofiler::ProfileStackTrace;

[[gnu::noinline]] int ProfiledNativeWork(int x) {
  asm volatile("" ::: "memory");
  return x * 7 + 3;
}

// The program's load bias (the executable is position independent).
uintptr_t ProgramBias() {
  uintptr_t bias = 0;
  dl_iterate_phdr(
      [](dl_phdr_info* info, size_t, void* out) {
        *static_cast<uintptr_t*>(out) = info->dlpi_addr;
        return 1;  // the first entry is the program
      },
      &bias);
  return bias;
}

// The names nm -C gives at `value` in `path`.
std::string NmNamesAt(const std::string& path, uintptr_t value) {
  char hex[32];
  snprintf(hex, sizeof(hex), "%016lx", static_cast<unsigned long>(value));  // NOLINT
  return testing::RunCommand("nm -C --defined-only '" + path + "' | grep '^" + hex + " ' | cut -c20-");
}

TEST_CASE("JVM: a CPU profile with named native frames is written once and read by go tool pprof") {
  JNIEnv* env = AgentJvmEnv();
  // The agent's environment has the capabilities for source files and lines.
  jvmtiEnv* jvmti = PersistentData::GetData()->jvmti_;
  jclass probe = env->FindClass("com/vornel/agenttest/TraceProbe");
  REQUIRE(probe != nullptr);
  jmethodID outer = env->GetStaticMethodID(probe, "outer", "(IZ)[Ljava/lang/Object;");
  REQUIRE(outer != nullptr);

  // Native frames: a function of the test binary and one of the JVM library.
  void* jvm_library = dlopen(testing::TestJvmLibraryPath(), RTLD_LAZY | RTLD_NOLOAD);
  REQUIRE(jvm_library != nullptr);
  void* jvm_function = dlsym(jvm_library, "JNI_GetCreatedJavaVMs");
  REQUIRE(jvm_function != nullptr);
  Dl_info jvm_info;
  REQUIRE(dladdr(jvm_function, &jvm_info) != 0);
  const auto own_pc = reinterpret_cast<uintptr_t>(&ProfiledNativeWork) + 4;
  const auto jvm_pc = reinterpret_cast<uintptr_t>(jvm_function) + 4;
  JVMPI_CallFrame frames[] = {
      {kNativeFrameLineNumber, reinterpret_cast<jmethodID>(own_pc)},
      {kNativeFrameLineNumber, reinterpret_cast<jmethodID>(jvm_pc)},
      {5, outer},
  };
  JVMPI_CallTrace trace = {env, 3, frames};
  ProfileStackTrace traces[2];
  for (ProfileStackTrace& t : traces) {
    t.metric_value = 1000;
    t.trace_and_labels.trace = &trace;
  }
  auto builder = JvmProfileProtoBuilder::ForCpu(env, jvmti, 2000000, 1000);
  builder->AddTraces(traces, 2);
  std::unique_ptr<vurevured::profiles::Profile> profile = builder->CreateProto();
  builder.reset();

  jclass counting = env->FindClass("com/vornel/agenttest/CountingOutputStream");
  REQUIRE(counting != nullptr);
  jobject stream = env->NewObject(counting, env->GetMethodID(counting, "<init>", "()V"));
  JavaOutputStream out(env);
  REQUIRE(out.Initialize(stream));
  REQUIRE(JvmProfileProtoBuilder::WriteProfileProto(*profile, &out));
  EXPECT_EQ(env->GetIntField(stream, env->GetFieldID(counting, "arrayWrites", "I")), 1);
  auto bytes = static_cast<jbyteArray>(env->CallObjectMethod(
      stream, env->GetMethodID(counting, "toByteArray", "()[B")));
  std::string written(static_cast<size_t>(env->GetArrayLength(bytes)), '\0');
  env->GetByteArrayRegion(bytes, 0, env->GetArrayLength(bytes),
                          reinterpret_cast<jbyte*>(written.data()));
  EXPECT_EQ(written, profile->SerializeAsString());  // uncompressed
  // An empty profile is an empty write, still one call.
  REQUIRE(JvmProfileProtoBuilder::WriteProfileProto(vurevured::profiles::Profile(), &out));
  EXPECT_EQ(env->GetIntField(stream, env->GetFieldID(counting, "arrayWrites", "I")), 2);
  EXPECT_EQ(out.bytes_written(), static_cast<int64_t>(written.size()));

  const std::string path = "/tmp/agent_cpu_profile." + std::to_string(getpid());
  std::ofstream(path, std::ios::binary) << written;
  const std::string raw =
      testing::RunCommand("HOME=/tmp go tool pprof -raw -symbolize=none '" + path + "' 2>&1");
  unlink(path.c_str());
  CAPTURE(raw);
  // The native names as nm -C gives them at the functions' starts.
  const std::string exe = testing::RunCommand("readlink -f /proc/" + std::to_string(getpid()) + "/exe");
  std::string own_name = NmNamesAt(exe.substr(0, exe.size() - 1),
                                   reinterpret_cast<uintptr_t>(&ProfiledNativeWork) -
                                       ProgramBias());
  std::string jvm_name = NmNamesAt(jvm_info.dli_fname,
                                   reinterpret_cast<uintptr_t>(jvm_function) -
                                       reinterpret_cast<uintptr_t>(jvm_info.dli_fbase));
  REQUIRE_FALSE(own_name.empty());
  REQUIRE_FALSE(jvm_name.empty());
  own_name.pop_back();  // the newline
  jvm_name.pop_back();
  EXPECT(raw.find(own_name) != std::string::npos);
  EXPECT(raw.find(jvm_name) != std::string::npos);
  // The test binary has line tables: the file and line of the counter the frame holds (the
  // location's address is one less, but the line is looked up at the counter itself), as
  // addr2line reads them (the line table keeps the directory as the compiler wrote it, so only
  // the file's name is compared).
  char offset[32];
  snprintf(offset, sizeof(offset), "0x%lx",
           static_cast<unsigned long>(own_pc - ProgramBias()));  // NOLINT
  std::string file_line = testing::RunCommand("addr2line -e '" + exe.substr(0, exe.size() - 1) + "' " +
                                     offset);
  file_line.pop_back();
  CAPTURE(file_line);
  REQUIRE(file_line.find("jvm_profile_proto_builder_test.cc:") != std::string::npos);
  EXPECT(raw.find("/" + file_line.substr(file_line.rfind('/') + 1) + " s=0") !=
         std::string::npos);
  // The Java frame, with its source file and the line of bytecode index 5.
  jvmtiLineNumberEntry* table = nullptr;
  jint entries = 0;
  REQUIRE_EQ(jvmti->GetLineNumberTable(outer, &entries, &table), JVMTI_ERROR_NONE);
  int java_line = -1;
  for (jint i = 0; i < entries; ++i) {
    if (table[i].start_location <= 5) java_line = table[i].line_number;
  }
  jvmti->Deallocate(reinterpret_cast<unsigned char*>(table));
  EXPECT(raw.find("com.vornel.agenttest.TraceProbe.outer(int, boolean) TraceProbe.java:" +
                  std::to_string(java_line) + " ") != std::string::npos);
  env->DeleteLocalRef(bytes);
  env->DeleteLocalRef(stream);
  env->DeleteLocalRef(counting);
  env->DeleteLocalRef(probe);
}

}  // namespace
}  // namespace vurevured_java_agent
