#include "vurevured/java/agent/perf_map.h"

#include <fcntl.h>
#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <string>

#include "base/own_file.h"
#include "core/log/log.h"
#include "util/java/jvmti_helper.h"
#include "util/java/modified_utf8.h"
#include "vurevured/java/agent/agent_helper_functions.h"
#include "vurevured/java/agent/persistent_data.h"

namespace vurevured_java_agent {

namespace {

constexpr mode_t kPerfMapMode = 0644;

std::atomic<FILE*> g_map_file{nullptr};

// "La/b/C$D;" -> "a.b.C.D".
std::string ClassNameOfSignature(const char* signature) {
  std::string name(signature);
  if (name.size() >= 2) name = name.substr(1, name.size() - 2);
  for (char& c : name) {
    if (c == '/' || c == '$') c = '.';
  }
  return name;
}

}  // namespace

namespace internal {

FILE* OpenPerfMapAt(const char* path) {
  const char* reason = nullptr;
  const int fd = base::OpenOwnFileForWriting(path, kPerfMapMode, &reason);
  if (fd < 0) return nullptr;
  // Lines go to the end of the file as it is when written: the JVM writes its own map under this
  // name (`jcmd PID Compiler.perfmap`), from the start of the file, and lines written at our old
  // offset would land in the middle of its lines.
  FILE* file = fcntl(fd, F_SETFL, O_APPEND) == 0 ? fdopen(fd, "a") : nullptr;
  if (file == nullptr) close(fd);
  return file;
}

void WritePerfMapEntry(FILE* file, jvmtiEnv* jvmti, jmethodID method, jint code_size,
                       const void* code_address) {
  util::java::ScopedJvmtiArray<char> method_name(jvmti);
  jvmtiError error = jvmti->GetMethodName(method, method_name.out_ptr(), nullptr, nullptr);
  if (error != JVMTI_ERROR_NONE) {
    LOG(INFO) << "JVMTI error " << error;
    return;
  }
  JNIEnv* jni = AgentHelperFunctions::CurrentJniEnv();
  if (jni == nullptr) {
    PersistentData* data = PersistentData::GetData();
    const jint result = data == nullptr
                            ? JNI_EDETACHED
                            : data->jvm_->GetEnv(reinterpret_cast<void**>(&jni), JNI_VERSION_1_6);
    if (result != JNI_OK) {
      LOG(INFO) << "Unexpected JNI error " << result << " in GetEnv";
      return;
    }
  }
  jclass klass = nullptr;
  error = jvmti->GetMethodDeclaringClass(method, &klass);
  if (error != JVMTI_ERROR_NONE) {
    LOG(INFO) << "JVMTI error " << error;
    return;
  }
  util::java::ScopedJvmtiArray<char> signature(jvmti);
  error = jvmti->GetClassSignature(klass, signature.out_ptr(), nullptr);
  jni->DeleteLocalRef(klass);
  if (error != JVMTI_ERROR_NONE) {
    LOG(INFO) << "JVMTI error " << error;
    return;
  }
  // JVMTI's modified UTF-8 names, written as the UTF-8 that perf shows.
  fprintf(file, "%lx %x %s.%s\n", reinterpret_cast<unsigned long>(code_address),  // NOLINT
          static_cast<unsigned>(code_size),
          util::java::ModifiedUtf8ToUtf8(ClassNameOfSignature(signature.get())).c_str(),
          util::java::ModifiedUtf8ToUtf8(method_name.get()).c_str());
  fflush(file);
}

}  // namespace internal

void OpenPerfMapFile() {
  if (g_map_file.load(std::memory_order_acquire) != nullptr) return;
  const std::string path = "/tmp/perf-" + std::to_string(getpid()) + ".map";
  FILE* file = internal::OpenPerfMapAt(path.c_str());
  if (file == nullptr) return;
  FILE* expected = nullptr;
  if (!g_map_file.compare_exchange_strong(expected, file)) fclose(file);
}

void AddPerfMapFileEntry(jvmtiEnv* jvmti, jmethodID method, jint code_size,
                         const void* code_address) {
  FILE* file = g_map_file.load(std::memory_order_acquire);
  if (file == nullptr) return;
  internal::WritePerfMapEntry(file, jvmti, method, code_size, code_address);
}

}  // namespace vurevured_java_agent
