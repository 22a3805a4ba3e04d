#include "vurevured/java/agent/jvm_profile_proto_builder.h"

#include <dlfcn.h>
#include <link.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "base/internal/test_temp_dir.h"
#include "testing/child_process.h"
#include "testing/test.h"
#include "testing/test_jvm.h"
#include "vurevured/java/agent/output_stream.h"
#include "vurevured/java/agent/persistent_data.h"
#include "vurevured/java/agent/test_agent_jvm.h"

namespace vurevured_java_agent {
namespace {

using vornel::javaprofiler::JVMPI_CallFrame;
using vornel::javaprofiler::LocationBuilder;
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


// Functions laid out back to back (no alignment padding), with calls that end their line, and one
// that ends its function: that call returns to the first byte of the next function.
constexpr char kCallsSource[] = R"(
__attribute__((noinline)) int Helper(int x) {
  __asm__ volatile("" ::: "memory");
  return x + 1;
}
__attribute__((noinline, noreturn)) void Forever(void) {
  for (;;) __asm__ volatile("");
}
__attribute__((noinline)) void EndsInCall(int x) {
  Helper(x);
  Forever();
}
__attribute__((noinline)) int CallEndsLine(int x) {
  int r = Helper(x);
  return r * 3;
}
)";

// The addresses just past each call instruction of `function` (its return addresses), from the
// disassembly, relative to the image: each is the next instruction's address, in whichever
// function that lies.
std::vector<uint64_t> ReturnAddresses(const std::string& path, const std::string& function) {
  std::istringstream in(testing::RunCommand("objdump -d --no-show-raw-insn -j .text '" + path + "'"));
  std::vector<uint64_t> out;
  std::string line;
  std::string current;
  bool after_call = false;
  while (std::getline(in, line)) {
    const size_t open = line.find(" <");
    if (open != std::string::npos && line.back() == ':') {
      current = line.substr(open + 2, line.size() - open - 4);
      continue;
    }
    const size_t colon = line.find(':');
    if (line.empty() || line[0] != ' ' || colon == std::string::npos) continue;
    const uint64_t address = std::stoull(line.substr(0, colon), nullptr, 16);
    if (after_call) out.push_back(address);
    after_call = current == function && line.find("\tcall") != std::string::npos;
  }
  return out;
}

// addr2line's function and "file:line" for an image-relative address.
std::pair<std::string, std::string> Addr2Line(const std::string& path, uint64_t address) {
  char hex[32];
  snprintf(hex, sizeof(hex), "0x%lx", static_cast<unsigned long>(address));  // NOLINT
  std::istringstream in(testing::RunCommand("addr2line -f -e '" + path + "' " + hex));
  std::string function, file_line;
  std::getline(in, function);
  std::getline(in, file_line);
  file_line = file_line.substr(file_line.rfind('/') + 1);
  return {function, file_line.substr(0, file_line.find(' '))};
}

TEST_CASE("a native caller's frame is named and stored by its call instruction, the first frame "
          "by itself") {
  base_internal_testing::TestTempDir temp;
  const std::string dir = temp.path() + "/";
  {
    FILE* f = fopen((dir + "calls.c").c_str(), "w");
    fputs(kCallsSource, f);
    fclose(f);
  }
  testing::RunCommand("cd " + dir + " && gcc -g -O2 -fno-inline -falign-functions=1 -shared "
                      "-fPIC -o libcalls.so calls.c");
  const std::string library = dir + "libcalls.so";
  void* handle = dlopen(library.c_str(), RTLD_NOW | RTLD_LOCAL);
  REQUIRE(handle != nullptr);
  Dl_info info;
  REQUIRE(dladdr(dlsym(handle, "Helper"), &info) != 0);
  const auto bias = reinterpret_cast<uintptr_t>(info.dli_fbase);

  std::vector<uint64_t> returns = ReturnAddresses(library, "EndsInCall");
  const std::vector<uint64_t> line_ends = ReturnAddresses(library, "CallEndsLine");
  REQUIRE(returns.size() == 2);
  REQUIRE(line_ends.size() == 1);
  returns.insert(returns.end(), line_ends.begin(), line_ends.end());
  // The return address of the call that ends EndsInCall lies in the next function, and that of
  // the call ending its line in the next line: resolving them as they are names the wrong code.
  REQUIRE(Addr2Line(library, returns[1]).first == "CallEndsLine");
  REQUIRE(Addr2Line(library, returns[2]) != Addr2Line(library, returns[2] - 1));

  // A trace whose first frame is the first byte of a function (the byte before it is another
  // function's), then the callers.
  const uint64_t first = reinterpret_cast<uintptr_t>(dlsym(handle, "CallEndsLine")) - bias;
  std::vector<uint64_t> pcs = {first};
  pcs.insert(pcs.end(), returns.begin(), returns.end());
  std::vector<JVMPI_CallFrame> frames;
  for (uint64_t pc : pcs) {
    frames.push_back({kNativeFrameLineNumber, reinterpret_cast<jmethodID>(bias + pc)});
  }
  JVMPI_CallTrace trace = {nullptr, static_cast<jint>(frames.size()), frames.data()};
  ProfileStackTrace traces[1];
  traces[0].trace_and_labels.trace = &trace;
  FrameCache cache;
  cache.ProcessTraces(traces, 1);
  vurevured::profiles::Builder builder;
  LocationBuilder locations(&builder);
  for (size_t i = 0; i < frames.size(); ++i) {
    CAPTURE(i);
    const bool return_address = i > 0;
    const auto [function, file_line] = Addr2Line(library, pcs[i] - (return_address ? 1 : 0));
    EXPECT_EQ(cache.GetFunctionName(frames[i], return_address), function);
    const vurevured::profiles::Location* location =
        cache.GetLocation(frames[i], return_address, &locations);
    // The stored address is the one named: a reader that names it again from the file (go tool
    // pprof does) reads the same function and line.
    EXPECT_EQ(location->address(), bias + pcs[i] - (return_address ? 1 : 0));
    EXPECT(Addr2Line(library, location->address() - bias) == std::make_pair(function, file_line));
    REQUIRE(location->line_size() == 1);
    EXPECT_EQ("calls.c:" + std::to_string(location->line(0).line()), file_line);
  }
  EXPECT_EQ(cache.GetFunctionName(frames[0], false), "CallEndsLine");
  EXPECT_EQ(cache.GetFunctionName(frames[2], true), "EndsInCall");
  REQUIRE_EQ(dlclose(handle), 0);
}

}  // namespace
}  // namespace vurevured_java_agent
