// The native half of the packed profiling program, loaded by Java with System.load: a thread the
// JVM never hears of that burns CPU in one known C++ function, the process's CPU clock, and the
// agent's CPU profile written to a Java stream through the function the agent exports, looked up
// by name as any library of the process would; and a native method that holds many local
// references while its JNI calls allocate, wait for a monitor and load a class.
#include <dlfcn.h>
#include <jni.h>
#include <pthread.h>
#include <time.h>

#include <atomic>
#include <cstdint>

namespace {

int64_t CpuNanos(clockid_t clock) {
  timespec ts;
  clock_gettime(clock, &ts);
  return int64_t{ts.tv_sec} * 1000000000 + ts.tv_nsec;
}

pthread_t burner;
int64_t burn_nanos = 0;

}  // namespace

namespace agent_e2e {

// Spins until this thread has used `nanos` of CPU time.
__attribute__((noinline)) uint64_t BurnCpuInNativeThread(int64_t nanos) {
  const int64_t end = CpuNanos(CLOCK_THREAD_CPUTIME_ID) + nanos;
  uint64_t x = 1;
  while (CpuNanos(CLOCK_THREAD_CPUTIME_ID) < end) {
    for (int i = 0; i < 10000; ++i) x = x * 2862933555777941757ULL + 3037000493ULL;
    asm volatile("" : "+r"(x));
  }
  return x;
}

}  // namespace agent_e2e

extern "C" {

JNIEXPORT void JNICALL Java_com_vornel_agenttest_NativeBurner_start(JNIEnv*, jclass,
                                                                    jlong nanos) {
  burn_nanos = nanos;
  pthread_create(
      &burner, nullptr,
      [](void*) -> void* {
        static std::atomic<uint64_t> sink;
        sink = agent_e2e::BurnCpuInNativeThread(burn_nanos);
        return nullptr;
      },
      nullptr);
}

JNIEXPORT void JNICALL Java_com_vornel_agenttest_NativeBurner_join(JNIEnv*, jclass) {
  pthread_join(burner, nullptr);
}

JNIEXPORT jlong JNICALL Java_com_vornel_agenttest_NativeBurner_processCpuNanos(JNIEnv*, jclass) {
  return CpuNanos(CLOCK_PROCESS_CPUTIME_ID);
}

JNIEXPORT jlong JNICALL Java_com_vornel_agenttest_NativeBurner_threadCpuNanos(JNIEnv*, jclass) {
  return CpuNanos(CLOCK_THREAD_CPUTIME_ID);
}

// False when the program does not export the function.
JNIEXPORT jboolean JNICALL Java_com_vornel_agenttest_NativeBurner_writeCpuProfile(JNIEnv* env,
                                                                                jclass,
                                                                                jobject stream) {
  using Print = void (*)(JNIEnv*, jlong, jobject);
  auto print = reinterpret_cast<Print>(dlsym(RTLD_DEFAULT, "VornelPrintProfilerResults"));
  if (print == nullptr) return JNI_FALSE;
  print(env, 0, stream);
  return JNI_TRUE;
}

// Makes `count` local strings (with room asked for them), then, while holding them all, makes
// an array of them, enters `lock` and finds the class `name` (slashed); answers the array's length,
// -1 when a call failed.
JNIEXPORT jint JNICALL Java_com_vornel_agenttest_NativeBurner_holdReferences(JNIEnv* env, jclass,
                                                                           jint count,
                                                                           jobject lock,
                                                                           jstring name) {
  if (env->EnsureLocalCapacity(count + 8) != JNI_OK) return -1;
  jclass string_class = env->FindClass("java/lang/String");
  if (string_class == nullptr) return -1;
  jobjectArray strings = env->NewObjectArray(count, string_class, nullptr);
  if (strings == nullptr) return -1;
  for (jint i = 0; i < count; ++i) {
    jstring text = env->NewStringUTF("held");
    if (text == nullptr) return -1;
    env->SetObjectArrayElement(strings, i, text);
  }
  jobjectArray copy = env->NewObjectArray(count, string_class, nullptr);
  if (copy == nullptr || env->MonitorEnter(lock) != JNI_OK) return -1;
  if (env->MonitorExit(lock) != JNI_OK) return -1;
  const char* chars = env->GetStringUTFChars(name, nullptr);
  if (chars == nullptr) return -1;
  jclass found = env->FindClass(chars);
  env->ReleaseStringUTFChars(name, chars);
  if (found == nullptr) return -1;
  return env->GetArrayLength(copy);
}

}  // extern "C"
