// The allocator as a whole process's allocator: a process that starts up as programs do and then
// hosts the JVM, whose allocations (its compilers' included) come through the per-CPU caches,
// with the background thread running and sampling at a fine rate while compiled Java code runs.
#include <dirent.h>
#include <jni.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "base/init_vornel.h"
#include "core/base/internal/malloc_extension.h"
#include "core/base/internal/malloc_hook.h"
#include "pcmalloc/malloc_entry_points.h"
#include "testing/child_process.h"
#include "testing/temp_dir.h"
#include "testing/test.h"
#include "testing/test_jvm.h"

namespace {

// The sanitizer builds leave malloc, and with it the JVM's allocations, to the sanitizer.
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)

using core::base_internal::MallocHook;

std::atomic<int64_t> jvm_host_samples{0};

void JvmHostCountSample(const MallocHook::SampledAlloc&) {
  jvm_host_samples.fetch_add(1, std::memory_order_relaxed);
}

// Whether a thread of this process carries the kernel name `name`.
bool JvmHostHasThreadNamed(const std::string& name) {
  DIR* dir = opendir("/proc/self/task");
  if (dir == nullptr) return false;
  bool found = false;
  while (dirent* e = readdir(dir)) {
    if (e->d_name[0] == '.') continue;
    const std::string path = std::string("/proc/self/task/") + e->d_name + "/comm";
    FILE* f = fopen(path.c_str(), "r");
    if (f == nullptr) continue;
    char comm[64] = {};
    if (fgets(comm, sizeof(comm), f) != nullptr && std::string(comm) == name + "\n") found = true;
    fclose(f);
  }
  closedir(dir);
  return found;
}

size_t JvmHostProperty(const char* name) {
  const std::optional<size_t> v = pcmalloc::MallocExtension::GetNumericProperty(name);
  REQUIRE(v.has_value());
  return *v;
}

// The JVM's total time in its just-in-time compilers, in milliseconds.
jlong JvmHostCompilationMillis(JNIEnv* env) {
  jclass factory = env->FindClass("java/lang/management/ManagementFactory");
  REQUIRE(factory != nullptr);
  jmethodID get_bean = env->GetStaticMethodID(factory, "getCompilationMXBean",
                                              "()Ljava/lang/management/CompilationMXBean;");
  jobject bean = env->CallStaticObjectMethod(factory, get_bean);
  REQUIRE(bean != nullptr);
  jclass bean_class = env->FindClass("java/lang/management/CompilationMXBean");
  jmethodID total = env->GetMethodID(bean_class, "getTotalCompilationTime", "()J");
  const jlong ms = env->CallLongMethod(bean, total);
  REQUIRE_FALSE(env->ExceptionCheck());
  env->DeleteLocalRef(bean);
  return ms;
}

// Java work hot enough to be compiled: regular expressions compiled and matched, strings formatted
// and sorted, so that the interpreter hands the library's methods to the compilers.
void JvmHostJavaWork(JNIEnv* env, int rounds) {
  jclass pattern = env->FindClass("java/util/regex/Pattern");
  jmethodID matches = env->GetStaticMethodID(pattern, "matches",
                                             "(Ljava/lang/String;Ljava/lang/CharSequence;)Z");
  jclass integer = env->FindClass("java/lang/Integer");
  jmethodID to_string = env->GetStaticMethodID(integer, "toString", "(II)Ljava/lang/String;");
  jclass arrays = env->FindClass("java/util/Arrays");
  jmethodID sort = env->GetStaticMethodID(arrays, "sort", "([Ljava/lang/Object;)V");
  jclass string_class = env->FindClass("java/lang/String");
  REQUIRE((matches != nullptr && to_string != nullptr && sort != nullptr));
  jstring regex = env->NewStringUTF("([a-f0-9]+)-(\\d*)[xyz]?");
  for (int i = 0; i < rounds; ++i) {
    constexpr int kWords = 64;
    jobjectArray words = env->NewObjectArray(kWords, string_class, nullptr);
    for (int w = 0; w < kWords; ++w) {
      jstring s = static_cast<jstring>(
          env->CallStaticObjectMethod(integer, to_string, (i * 7919 + w * 104729) & 0xffffff, 16));
      env->SetObjectArrayElement(words, w, s);
      env->CallStaticBooleanMethod(pattern, matches, regex, s);
      env->DeleteLocalRef(s);
    }
    env->CallStaticVoidMethod(arrays, sort, words);
    env->DeleteLocalRef(words);
    REQUIRE_FALSE(env->ExceptionCheck());
  }
  env->DeleteLocalRef(regex);
}

FRESH_PROCESS_TEST_CASE(JvmHostedOnTheAllocator,
                        "A started process hosting the JVM runs it on the per-CPU caches, with "
                        "the background thread and sampling at 4 KiB during compiled Java work") {
  const testing::TempDir dir;
  static std::vector<std::string> storage;
  storage = {"jvm_host_test", "--log_dir=" + dir.path(), "--uid=", "--syslog_on_start=false"};
  static std::vector<char*> args;
  for (std::string& a : storage) args.push_back(a.data());
  args.push_back(nullptr);
  int argc = static_cast<int>(storage.size());
  char** argv = args.data();
  InitVornel("jvm host test", &argc, &argv, true);

  JNIEnv* env = nullptr;
  testing::TestJvm()->AttachCurrentThread(reinterpret_cast<void**>(&env), nullptr);
  REQUIRE(env != nullptr);
  JvmHostJavaWork(env, 2000);
  EXPECT_EQ(JvmHostProperty("pcmalloc.per_cpu_caches_active"), 1u);
  EXPECT_GT(JvmHostProperty("pcmalloc.cpu_free"), 0u);
  bool releaser = false;
  for (int i = 0; i < 500 && !releaser; ++i) {
    releaser = JvmHostHasThreadNamed("MemoryReleaser");
    if (!releaser) usleep(10000);
  }
  EXPECT(releaser);

  // A window of sampling at 4 KiB while the compilers and the compiled code run.
  REQUIRE(MallocHook::AddSampledNewHook(&JvmHostCountSample));
  const int64_t saved_rate = pcmalloc::MallocExtension::GetProfileSamplingRate();
  PCMalloc_Internal_SetProfileSamplingRate(4096);
  const jlong compiled_before = JvmHostCompilationMillis(env);
  const int64_t samples_before = jvm_host_samples.load();
  JvmHostJavaWork(env, 20000);
  const int64_t samples = jvm_host_samples.load() - samples_before;
  const jlong compiled_after = JvmHostCompilationMillis(env);
  PCMalloc_Internal_SetProfileSamplingRate(static_cast<size_t>(saved_rate));
  CAPTURE(samples);
  EXPECT_GT(samples, 0);
  EXPECT_GT(compiled_after, compiled_before);
  EXPECT_GT(JvmHostProperty("pcmalloc.cpu_free"), 0u);
}

#endif

}  // namespace
