#include "testing/test_jvm.h"

#include <dlfcn.h>
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <iterator>

#if defined(__SANITIZE_THREAD__)
// The JVM library is not instrumented: what its threads do through the C library (files,
// locks, threads) stays out of ThreadSanitizer's reports, which then speak of this program's code.
extern "C" const char* __tsan_default_suppressions() { return "called_from_lib:libjvm.so\n"; }
#endif

namespace testing {

namespace {

[[noreturn]] void Die(const char* what, const char* detail) {
  fprintf(stderr, "test JVM: %s: %s\n", what, detail == nullptr ? "" : detail);
  abort();
}

JavaVM* Create(const TestJvmSettings& settings) {
  void* library =
      dlopen(TestJvmLibraryPath(), RTLD_NOW | (settings.global_scope ? RTLD_GLOBAL : RTLD_LOCAL));
  if (library == nullptr) Die("cannot load the JVM library", dlerror());
  using CreateFn = jint (*)(JavaVM**, void**, void*);
  auto create = reinterpret_cast<CreateFn>(dlsym(library, "JNI_CreateJavaVM"));
  if (create == nullptr) Die("no JNI_CreateJavaVM in", TestJvmLibraryPath());
  // -Xrs makes the JVM open its attach socket (/tmp/.java_pid<pid>) at start; it removes it only
  // in an orderly exit, which a test process that ends in _exit or a signal skips. No test
  // attaches to its own JVM, so the mechanism is off and no socket is left behind.
  std::vector<std::string> texts = {"-Xrs", "-XX:+DisableAttachMechanism", "-Xmx64m"};
  if (!settings.class_path.empty()) texts.push_back("-Djava.class.path=" + settings.class_path);
  texts.insert(texts.end(), settings.options.begin(), settings.options.end());
  std::vector<JavaVMOption> options;
  for (std::string& text : texts) options.push_back({text.data(), nullptr});
  JavaVMInitArgs args{};
  args.version = JNI_VERSION_1_6;
  args.nOptions = static_cast<jint>(options.size());
  args.options = options.data();
  JavaVM* vm = nullptr;
  JNIEnv* env = nullptr;
  if (create(&vm, reinterpret_cast<void**>(&env), &args) != JNI_OK) {
    Die("JNI_CreateJavaVM failed", nullptr);
  }
  return vm;
}

// The JVM takes these signals for its own use (null checks and safepoints in compiled code). The
// test framework installs its crash handlers around every test case and puts back, at the end,
// what was there at the start: after the test that created the JVM, a later test would run with the
// framework's handler in front, and the first null check in compiled Java code would end the
// process as a crash. Each test that asks for the JVM puts the JVM's handlers back in front.
constexpr int kJvmSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL};

struct JvmSignalHandlers {
  struct sigaction actions[std::size(kJvmSignals)];
};

JvmSignalHandlers SaveJvmSignalHandlers() {
  JvmSignalHandlers saved{};
  for (size_t i = 0; i < std::size(kJvmSignals); ++i) {
    sigaction(kJvmSignals[i], nullptr, &saved.actions[i]);
  }
  return saved;
}

void RestoreJvmSignalHandlers(const JvmSignalHandlers& saved) {
  for (size_t i = 0; i < std::size(kJvmSignals); ++i) {
    sigaction(kJvmSignals[i], &saved.actions[i], nullptr);
  }
}

}  // namespace

const char* TestJvmLibraryPath() { return VORNEL_TEST_JVM_LIBRARY; }

JavaVM* TestJvm(const TestJvmSettings& settings) {
  static JavaVM* const vm = Create(settings);
  static const JvmSignalHandlers jvm_handlers = SaveJvmSignalHandlers();
  RestoreJvmSignalHandlers(jvm_handlers);
  return vm;
}

JNIEnv* TestJvmEnv() {
  JavaVM* vm = TestJvm();
  JNIEnv* env = nullptr;
  if (vm->GetEnv(reinterpret_cast<void**>(&env), JNI_VERSION_1_6) == JNI_OK) return env;
  if (vm->AttachCurrentThread(reinterpret_cast<void**>(&env), nullptr) != JNI_OK) {
    Die("cannot attach the thread", nullptr);
  }
  return env;
}

}  // namespace testing
