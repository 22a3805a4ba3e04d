#include "vurevured/java/agent/perf_map.h"

#include <fcntl.h>
#include <limits.h>
#include <stdio_ext.h>
#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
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
// Whether a failed write was logged: once a process, not once a method.
std::atomic<bool> g_write_failure_logged{false};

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
  char address_and_size[48];
  snprintf(address_and_size, sizeof address_and_size, "%lx %x ",
           reinterpret_cast<unsigned long>(code_address),  // NOLINT
           static_cast<unsigned>(code_size));
  AppendPerfMapLine(file, address_and_size +
                              util::java::ModifiedUtf8ToUtf8(ClassNameOfSignature(signature.get())) +
                              "." + util::java::ModifiedUtf8ToUtf8(method_name.get()) + "\n");
}

void AppendPerfMapLine(FILE* file, const std::string& line) {
  flockfile(file);
  const int fd = fileno(file);
  const off_t end = lseek(fd, 0, SEEK_END);
  errno = 0;
  const bool written = fwrite_unlocked(line.data(), 1, line.size(), file) == line.size() &&
                       fflush_unlocked(file) == 0;
  const int error = errno;
  if (!written) {
    // A full disk may take the line's first bytes only: perf would name the code by a part of
    // its name, and the next line written once there is space would join that one.
    __fpurge(file);
    clearerr_unlocked(file);
    if (end >= 0 && ftruncate(fd, end) != 0) {
      // The part stays; nothing else can be done about it.
    }
  }
  funlockfile(file);
  if (written || g_write_failure_logged.exchange(true)) return;
  char path[PATH_MAX] = "the perf map";
  const std::string fd_link = "/proc/self/fd/" + std::to_string(fd);
  const ssize_t n = readlink(fd_link.c_str(), path, sizeof path - 1);
  if (n > 0) path[n] = '\0';
  LOG(ERROR) << "Cannot write the perf map " << path << ": " << strerror(error != 0 ? error : EIO)
             << "; the methods compiled until it can be written are left out of it";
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
