#include "testing/test_jvm.h"

#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>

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
  std::vector<std::string> texts = {"-Xrs", "-Xmx64m"};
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

}  // namespace

const char* TestJvmLibraryPath() { return VORNEL_TEST_JVM_LIBRARY; }

JavaVM* TestJvm(const TestJvmSettings& settings) {
  static JavaVM* const vm = Create(settings);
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
