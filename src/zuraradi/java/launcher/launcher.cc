#include "zuraradi/java/launcher/launcher.h"

#include <dlfcn.h>
#include <elf.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>

#include "base/internal/startup_hooks.h"
#include "base/mlock_flags.h"
#include "core/log/check.h"
#include "core/log/log.h"
#include "vurevured/java/agent/public/vm_access.h"
#include "zuraradi/java/launcher/internal/launcher_common.h"
#include "zuraradi/java/launcher/jdk_discovery.h"
#include "zuraradi/java/launcher/obsolete_flags.h"

namespace zuraradi_java_launcher {

std::atomic<internal::LauncherImpl*> Launcher::impl_{nullptr};

namespace internal {

namespace {

constexpr char kAgentInExecutableFlag[] = "VornelJvmtiInExecutable";
constexpr char kAgentInExecutableOption[] = "-XX:+VornelJvmtiInExecutable";
constexpr char kStaticAgentOption[] = "-agentlib:vornel3agentlib";

constexpr const char* kJvmLibrarySuffixes[] = {
    "jre/lib/amd64/server/libjvm.so",
    "lib/amd64/server/libjvm.so",
    "lib/server/libjvm.so",
};

}  // namespace

std::vector<std::string> JvmLibraryCandidates(const std::string& jdk_dir) {
  std::vector<std::string> candidates;
  for (const char* suffix : kJvmLibrarySuffixes) candidates.push_back(jdk_dir + suffix);
  return candidates;
}

void DropUnknownLauncherOptions(JvmOptions* options,
                                const std::function<bool(const std::string&)>& known) {
  // A JVM without the switch that loads the agent from the executable still finds it as a
  // statically linked agent library.
  int32_t index = 0;
  options->PostProcess([&](char** text) {
    if (options->IsLauncherOption(index++) && strcmp(*text, kAgentInExecutableOption) == 0 &&
        !known(kAgentInExecutableFlag)) {
      free(*text);
      *text = strdup(kStaticAgentOption);
    }
  });
  std::string dropped;
  options->RemoveLauncherOptionMatches([&](char* option) {
    const std::string_view name = XxFlagName(option);  // empty for other options
    if (name.empty() || known(std::string(name))) return false;
    if (!dropped.empty()) dropped += ' ';
    dropped += option;
    return true;
  });
  if (!dropped.empty()) {
    LOG(WARNING) << "Dropping JVM options that this JVM does not know: " << dropped;
  }
}

}  // namespace internal

namespace {

// The Java name of the process's main thread while it is attached, from Launch until main runs.
constexpr char kLauncherThreadName[] = "launcher";

// The symbols the launcher and the agent cannot do without: the JVM's entry point and the
// serviceability tables the agent reads the JVM's structures by.
constexpr const char* kJvmLibrarySymbols[] = {"JNI_CreateJavaVM", "gHotSpotVMStructs"};

// Why the file at `path` cannot be this process's library when it is an ELF file built for
// another processor, which the loader reports as "No such file or directory"; empty otherwise.
std::string OtherProcessorReason(const std::string& path) {
  unsigned char header[EI_NIDENT + 4] = {};
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::string();
  const ssize_t got = read(fd, header, sizeof(header));
  close(fd);
  if (got != static_cast<ssize_t>(sizeof(header)) || memcmp(header, ELFMAG, SELFMAG) != 0) {
    return std::string();
  }
  // e_machine follows e_ident and e_type in both classes, in the file's byte order.
  const unsigned machine = header[EI_DATA] == ELFDATA2MSB
                               ? (header[EI_NIDENT + 2] << 8) | header[EI_NIDENT + 3]
                               : header[EI_NIDENT + 2] | (header[EI_NIDENT + 3] << 8);
  if (machine == EM_X86_64) return std::string();
  return "an ELF file for another processor (machine " + std::to_string(machine) +
         "; this one is x86-64, machine " + std::to_string(EM_X86_64) + ")";
}

// Opens the JVM library: the program itself when a JVM is linked into or preloaded with it,
// otherwise the first candidate below the JDK directory, whose path `path` receives. Null when
// the open fails.
void* OpenJvmLibrary(std::string* path) {
  if (dlsym(RTLD_DEFAULT, "JNI_CreateJavaVM") != nullptr) return dlopen(nullptr, RTLD_LAZY);
  const char* jdk_dir = GetVornelWrenkJdkPath();
  CHECK(jdk_dir != nullptr) << "GetVornelWrenkJdkPath()";
  const std::vector<std::string> candidates = internal::JvmLibraryCandidates(jdk_dir);
  auto found = std::find_if(candidates.begin(), candidates.end(), internal::IsRegularFile);
  if (found == candidates.end()) {
    LOG(QFATAL) << "JDK not found (no libjvm.so at " << candidates[0] << ", " << candidates[1]
                << " or " << candidates[2] << "). Specify correct --launcher_javabase.";
  }
  VLOG(2) << "Declared libjvm.so path: " << *found;
  *path = *found;
  return dlopen(found->c_str(), RTLD_LAZY | RTLD_GLOBAL);
}

// With --mlock_style=executable, locks the executable's hot pages; a failure only logs.
void LockExecutablePagesIfAsked() {
  if (core::GetFlag(FLAGS_mlock_style) != "executable") return;
  std::string error;
  if (base::LockHotExecutablePages(&error)) {
    LOG(INFO) << "All executable pages are successfully locked.";
  } else {
    LOG(ERROR) << "base::LockExecutablePages failed: " << error;
  }
}

}  // namespace

int Launcher::Launch(JvmOptions* options, JNIEnv** env, bool hermetic) {
  InitLauncher(hermetic);
  CHECK(impl_.load(std::memory_order_acquire) == nullptr) << "Called Launch() multiple times";
  std::string path;
  void* library = OpenJvmLibrary(&path);
  if (library == nullptr) {
    // The loader's reason names the library: not one (a broken JDK), or one that cannot be
    // mapped (an address-space limit too small for it).
    const char* reason = dlerror();
    const std::string other_processor = OtherProcessorReason(path);
    if (!other_processor.empty()) {
      LOG(ERROR) << "Cannot load the JVM library: " << path << " is " << other_processor;
    } else {
      LOG(ERROR) << "Cannot load the JVM library: "
                 << (reason != nullptr ? reason : "unknown error");
    }
    return JniResult::kLoadFailed;
  }
  // A library of this machine that is no JVM of the kind the agent reads (another library put
  // in its place) is refused here: the agent's first look at the JVM's tables would fail a check.
  for (const char* symbol : kJvmLibrarySymbols) {
    if (!path.empty() && dlsym(library, symbol) == nullptr) {
      LOG(ERROR) << "Cannot load the JVM library: " << path << " defines no " << symbol
                 << ", so it is not a HotSpot JVM";
      dlclose(library);
      return JniResult::kLoadFailed;
    }
  }
  auto* impl = new internal::LauncherImpl(library);
  impl_.store(impl, std::memory_order_release);

  vurevured_java_agent::VMAccess* access = vurevured_java_agent::VMAccess::CreateInstance();
  // Obsolete options are removed, and said so once: the launcher's own heap-sizing options among
  // them where this JDK lacks them.
  std::string removed;
  const int32_t jdk_major_version = access->JdkMajorVersion();
  options->RemoveMatches([&](char* option) {
    if (!internal::MatchObsoleteFlags(jdk_major_version, option)) return false;
    if (!removed.empty()) removed += ' ';
    removed += option;
    return true;
  });
  if (!removed.empty()) {
    LOG(WARNING) << "Removing JVM options that this JDK no longer has: " << removed;
  }
  options->AddDefaultJvmOptions(access->JdkMajorVersion());
  // A stock JVM may not know every option the launcher adds of its own accord.
  internal::DropUnknownLauncherOptions(options, [access](const std::string& name) {
    return access->HotSpotFlagValueAddress(name.c_str()) != nullptr;
  });

  VLOG(2) << "Launching JVM with arguments:";
  options->VerboseLog(2);

  if (int status = impl->StartVmThread(options); status != 0) return status;
  if (int status = impl->StartAHSThread(options); status != 0) return status;
  LockExecutablePagesIfAsked();

  JavaVM* vm = impl->vm();
  // Named, so that it takes no "Thread-N": the program's first unnamed thread is Thread-0, as
  // under java -jar.
  JavaVMAttachArgs attach = {JNI_VERSION_1_6, const_cast<char*>(kLauncherThreadName), nullptr};
  const jint res = vm->AttachCurrentThread(reinterpret_cast<void**>(env), &attach);
  CHECK(res == JNI_OK) << "Failed to attach native thread to JVM. A larger -Xss value may help.";
  internal::LauncherImpl::SetThreadLocalJniEnv(*env);
  return 0;
}

JniResult Launcher::InvokeInVmThread(const JniFunction& fn) {
  internal::LauncherImpl* impl = impl_.load(std::memory_order_acquire);
  CHECK(impl != nullptr) << "impl_ != nullptr";
  return impl->InvokeInVmThread(fn);
}

void Launcher::DetachCurrentThread(JavaVM* vm) {
  CHECK(vm != nullptr);
  JNIEnv* env = nullptr;
  if (vm->GetEnv(reinterpret_cast<void**>(&env), JNI_VERSION_1_6) != JNI_EDETACHED) {
    vm->DetachCurrentThread();
  }
}

void Launcher::Shutdown() {
  internal::LauncherImpl* impl = impl_.load(std::memory_order_acquire);
  CHECK(impl != nullptr) << "impl_ != nullptr";
  impl->Shutdown();
}

JavaVM* Launcher::GetJvm() {
  internal::LauncherImpl* impl = impl_.load(std::memory_order_acquire);
  return impl == nullptr ? nullptr : impl->vm();
}

}  // namespace zuraradi_java_launcher

extern "C" {

JNIEXPORT jint JNICALL JNI_OnLoad_vornel3launcherlib(JavaVM*, void*) { return JNI_VERSION_1_8; }

JNIEXPORT jboolean JNICALL
Java_com_vornel_zuraradi_java_launcher_LauncherExport_isVornel3JavaLauncherPresent0(JNIEnv*,
                                                                                    jclass) {
  return JNI_TRUE;
}

}  // extern "C"
