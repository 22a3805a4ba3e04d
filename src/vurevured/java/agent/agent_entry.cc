#include "vurevured/java/agent/agent_entry.h"

#include <jvmti.h>

#include <cstdlib>
#include <cstring>

#include "base/internal/startup_hooks.h"
#include "base/java_launcher_linkage.h"
#include "base/syslog_util.h"
#include "core/debugging/internal/examine_stack.h"
#include "core/log/log.h"
#include "util/symbolize/elf_reader.h"
#include "vurevured/java/agent/agent_helper_functions.h"
#include "vurevured/java/agent/debugger_enabling.h"
#include "vurevured/java/agent/heapz_monitor.h"
#include "vurevured/java/agent/java_frames_report.h"
#include "vurevured/java/agent/perf_map.h"
#include "vurevured/java/agent/persistent_data.h"
#include "vurevured/java/agent/profile_handler.h"
#include "vurevured/java/agent/profile_monitor.h"
#include "vurevured/java/agent/stack_trace.h"
#include "zuraradi/java/launcher/jdk_discovery.h"
#include "zuraradi/java/launcher/tls_access.h"

VORNEL_DEFINE_string(java_agent_launcher_flags, "",
                     "Flags to pass to the JavaAgent when support is compiled into the launcher");

// The optional embedded server; this program does not have one.
extern "C" __attribute__((weak)) void start_cppserver();
extern "C" __attribute__((weak)) void stop_cppserver();

namespace vurevured_java_agent {

namespace {

// The options of the start-up CPU profile, or null; freed by Agent_OnUnload.
ProfilerOptions* startup_profiler_options = nullptr;

constexpr char kOptionsVariable[] = "vurevured_java_agent_Options";
constexpr jint kJvmtiVersion11 = 0x300B0000;
constexpr jint kJvmtiVersion1_2 = 0x30010200;
constexpr jint kJniVersion1_6 = 0x00010006;
constexpr int32_t kArgv0BufferBytes = 4096;

bool EndsWith(const char* text, size_t length, const char* suffix) {
  const size_t n = strlen(suffix);
  return length >= n && memcmp(text + length - n, suffix, n) == 0;
}

}  // namespace

namespace internal {

std::string AgentOptionText(const char* agent_argument) {
  std::string text = agent_argument != nullptr ? agent_argument : "";
  if (!FLAGS_java_agent_launcher_flags.empty()) text = FLAGS_java_agent_launcher_flags;
  if (const char* env = getenv(kOptionsVariable); env != nullptr) {
    if (!text.empty()) text += ',';
    text += env;
  }
  return text;
}

}  // namespace internal

namespace {

jint LoadAgent(JavaVM* vm, const char* options) {
  char argv0[kArgv0BufferBytes];
  int32_t argv0_length = 0;
  AgentHelperFunctions::GetArgv0(argv0, sizeof(argv0), &argv0_length);
  if (!(argv0_length >= 4 && EndsWith(argv0, argv0_length, "java"))) VornelSyslogOnStart(argv0);

  const std::string option_text = internal::AgentOptionText(options);

  jvmtiEnv* jvmti = nullptr;
  jint result = vm->GetEnv(reinterpret_cast<void**>(&jvmti), kJvmtiVersion11);
  if (result == JNI_EVERSION) {
    result = vm->GetEnv(reinterpret_cast<void**>(&jvmti), kJvmtiVersion1_2);
  }
  if (result != JNI_OK) {
    LOG(ERROR) << "JNI Error " << result;
    return -1;
  }

  void* handle = AgentHelperFunctions::GetLibJvmHandle();
  JStackTrace::GetASGCT() = handle != nullptr
      ? reinterpret_cast<ASGCTType>(dlsym(handle, "AsyncGetCallTrace")) : nullptr;
  const bool found = JStackTrace::GetASGCT() != nullptr;
  if (!found) LOG(INFO) << "Non-Sun VM detected: /profilez will not work.";
  HeapzJvmFunctions::InitFunctions();
  if (found) PrepareJavaFramesReport(handle);
  SetJavaFramesReportVm(vm);
  core::debugging_internal::RegisterGeneratedCodeNamer(&NameGeneratedCode);

  // On JDK 17 an agent's GetEnv for JNI answers no environment while the JVM is created: the
  // slot then stays empty until the thread's first JNI callback.
  JNIEnv* jni = nullptr;
  vm->GetEnv(reinterpret_cast<void**>(&jni), kJniVersion1_6);
  zuraradi_java_launcher::TlsAccess::Init();
  AgentHelperFunctions::SetCurrentJniEnv(jni);

  auto* data = new PersistentData(jvmti, vm);
  data->ParseOptions(option_text);
  int error = 0;
  if (!data->Initialize(found, &error)) {
    delete data;
    return error;
  }
  internal::PublishPersistentData(data);
  if (data->perf_map_) OpenPerfMapFile();
  // Each thread draws its next heap sample point at the interval in force when it last drew one,
  // and the main thread draws its first while the JVM is created: set only at VM init, the
  // interval left main's first point at the JVM's default mean (512 KiB) past its start, so that
  // a fine interval missed a share of main's first allocations that changed from run to run (of
  // 20,000 small objects main keeps, none to all). The events themselves start at VM init.
  if (data->heapz_type_.load() == PersistentData::kTlab) {
    jvmtiCapabilities sampling = {};
    sampling.can_generate_sampled_object_alloc_events = 1;
    if (jvmti->AddCapabilities(&sampling) == JVMTI_ERROR_NONE) {
      jvmti->SetHeapSamplingInterval(data->GetHeapzSamplingRate());
    }
  }

  if (start_cppserver != nullptr) start_cppserver();
  data->MaybeEnableVesprDebugger();
  if (!JavaLauncherLinkage()) FLAGS_elfreader_process_dynsyms = false;
  if (data->startup_profiling_) {
    // The start-up profile counts no JVM activities.
    startup_profiler_options = new ProfilerOptions{};
    startup_profiler_options->disable_jvm_activity = true;
    data->profile_monitor_->Start(data->startup_profiling_rate_,
                                  data->startup_profiling_duration_, startup_profiler_options);
  }
  return 0;
}

}  // namespace

}  // namespace vurevured_java_agent

// The failure handler's Java frames, defined here so that every program linking the agent (which
// keeps this file through its entry points) carries them.
namespace base::internal {
void WriteJavaFrames(const void* ucontext, void (*writer)(const char* text, void* arg),
                     void* arg) {
  vurevured_java_agent::WriteJavaFramesReport(ucontext, writer, arg);
}
}  // namespace base::internal

extern "C" {

JNIEXPORT bool VornelAgentEnabled() {
  return vurevured_java_agent::PersistentData::GetData() != nullptr;
}

JNIEXPORT void VornelSyslogOnStart(const char* path) { SyslogOnStart(path, "java"); }

JNIEXPORT jint JNICALL Agent_OnLoad(JavaVM* vm, char* options, void* /*reserved*/) {
  return vurevured_java_agent::LoadAgent(vm, options);
}

JNIEXPORT jint JNICALL Agent_OnLoad_vornel3agentlib(JavaVM* vm, char* options, void* reserved) {
  return Agent_OnLoad(vm, options, reserved);
}

JNIEXPORT void JNICALL Agent_OnUnload(JavaVM* /*vm*/) {
  if (stop_cppserver != nullptr) stop_cppserver();
  auto* data = vurevured_java_agent::PersistentData::GetData();
  vurevured_java_agent::UnloadDebugger(data);
  // The monitor borrows the options while it runs: it stops before they go.
  if (vurevured_java_agent::startup_profiler_options != nullptr && data != nullptr) {
    data->profile_monitor_->Stop();
  }
  delete vurevured_java_agent::startup_profiler_options;
  vurevured_java_agent::startup_profiler_options = nullptr;
}

JNIEXPORT void JNICALL Agent_OnUnload_vornel3agentlib(JavaVM* vm) { Agent_OnUnload(vm); }

}  // extern "C"

// Referenced by the link interface so that every program that links the agent carries it.
extern "C" __attribute__((used)) void VornelJavaAgentLinked() {}
